// Who is on the other end of a local connection: for TCP the owner of the
// peer's socket, found through the kernel's socket diagnostics (the same
// table `ss` reads); for a Unix socket the user the kernel recorded at the
// connect; and whether that user may administer this process.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace pellom {

// The other end of a connected TCP socket when it is a live socket of this
// machine: its connection established and the socket still held by some
// process. A socket whose program already closed it lingers in the kernel's
// table without an owner (reported as uid 0): that is no peer to trust.
struct PeerSocket {
    uid_t uid = 0;
    uint64_t inode = 0;
};
std::optional<PeerSocket> LivePeerSocket(int fd);

// The uid of LivePeerSocket(fd) (any local address, IPv4 or IPv6); nullopt
// for a remote peer, a vanished or closing one, or when the kernel can't say.
std::optional<uid_t> PeerSocketOwner(int fd);

// The owner of the socket listening where the connected TCP socket fd
// leads (a connection it has not accepted yet has no owner of its own);
// nullopt for a remote peer or when the kernel names none.
std::optional<uid_t> ListenerOwner(int fd);

// The user of the process that connected the Unix-domain socket fd (the
// kernel's record of the connect, SO_PEERCRED; for a client, the server
// that listens); nullopt for any other kind of socket.
std::optional<uid_t> LocalSocketPeerUid(int fd);

// root, the effective user of this process, or a member (primary or
// supplementary) of adminGroup when that names a group of this machine.
bool UidMayAdminister(uid_t uid, const std::string& adminGroup);

} // namespace pellom
