// Who is on the other end of a local TCP connection: the owner of the
// peer's socket, found through the kernel's socket diagnostics (the same
// table `ss` reads), and whether that user may administer this process.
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

// Whether this process holds the socket with that inode (its own outgoing
// connection looped back to one of its listeners).
bool ProcessHoldsSocket(uint64_t inode);

// The uid that owns the listening socket that accepted the connected TCP
// socket fd, when that listener is on this machine; nullopt otherwise. Stays
// right when the accepted socket itself is already closed.
std::optional<uid_t> PeerListenerOwner(int fd);

// root, the effective user of this process, or a member (primary or
// supplementary) of adminGroup when that names a group of this machine.
bool UidMayAdminister(uid_t uid, const std::string& adminGroup);

} // namespace pellom
