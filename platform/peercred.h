// Who is on the other end of a local TCP connection: the owner of the
// peer's socket, found through the kernel's socket diagnostics (the same
// table `ss` reads), and whether that user may administer this process.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

namespace pellom {

// The uid that owns the other end of the connected TCP socket fd, when that
// end is a socket of this machine (any local address, IPv4 or IPv6);
// nullopt for a remote peer, a vanished one, or when the kernel can't say.
std::optional<uid_t> PeerSocketOwner(int fd);

// The uid that owns the listening socket that accepted the connected TCP
// socket fd, when that listener is on this machine; nullopt otherwise. Stays
// right when the accepted socket itself is already closed.
std::optional<uid_t> PeerListenerOwner(int fd);

// root, the effective user of this process, or a member (primary or
// supplementary) of adminGroup when that names a group of this machine.
bool UidMayAdminister(uid_t uid, const std::string& adminGroup);

} // namespace pellom
