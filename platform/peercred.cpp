/*
 * Finds the local user behind a socket. For TCP, getsockname and getpeername are turned into
 * Endpoints, and one SOCK_DIAG netlink request asks the kernel for the peer's socket, returning
 * its owner uid and inode; ListenerOwner asks for the listening socket instead. For Unix sockets
 * SO_PEERCRED gives the uid directly. UidMayAdminister checks a uid against root, the effective
 * user and a named group through the reentrant passwd and group look-ups.
 */
#include "platform/peercred.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pellom {

namespace {

// addr uses 4 bytes for IPv4 and 16 for IPv6; the port stays raw because the diag request takes it
// in network order.
struct Endpoint {
    int family = 0;
    unsigned char addr[16] = {};
    uint16_t port = 0; // network byte order
};

bool ToEndpoint(const sockaddr_storage& ss, Endpoint& e)
{
    if (ss.ss_family == AF_INET) {
        const auto& s = reinterpret_cast<const sockaddr_in&>(ss);
        e.family = AF_INET;
        std::memcpy(e.addr, &s.sin_addr, 4);
        e.port = s.sin_port;
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(ss);
        e.port = s.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr)) {
            // The peer of a dual-stack listener: its own socket is IPv4.
            e.family = AF_INET;
            std::memcpy(e.addr, s.sin6_addr.s6_addr + 12, 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.addr, &s.sin6_addr, 16);
        }
        return true;
    }
    return false;
}

// One exact look-up: the socket whose local end is `peer` and whose remote
// end is `self`; with listener, the socket listening at `peer` (self then
// names no connection, so the kernel's look-up falls back to it).
std::optional<PeerSocket> Lookup(int family, const Endpoint& peer, const Endpoint& self, bool listener = false)
{
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // All states are requested; the state is checked on the reply instead.
    msg.req.idiag_states = ~0u;
    // The peer's own socket has the peer as its source and us as its destination, hence the
    // swapped ends.
    msg.req.id.idiag_sport = peer.port;
    msg.req.id.idiag_dport = self.port;
    const size_t len = family == AF_INET ? 4 : 16;
    std::memcpy(msg.req.id.idiag_src, peer.addr, len);
    std::memcpy(msg.req.id.idiag_dst, self.addr, len);
    // Without a cookie the kernel matches by addresses and ports alone.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<PeerSocket> out;
    if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n;
        do
            n = ::recv(nl, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        // A failed recv leaves n negative, and the loop's n > 0 test then ends it at once.
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                break; // NLMSG_ERROR: no such socket
            // A reply too short to hold an inet_diag_msg is ignored.
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto* r = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The look-up falls back to listeners; only the connected peer
            // counts, and only while a process holds it: an orphan (closed by
            // its program, its FIN sent) has inode 0 and reads as root's.
            if (listener ? r->idiag_state == TCP_LISTEN && r->idiag_inode != 0 && r->id.idiag_sport == peer.port
                         : r->idiag_state == TCP_ESTABLISHED && r->idiag_inode != 0 &&
                               r->id.idiag_dport == self.port && r->id.idiag_sport == peer.port &&
                               std::memcmp(r->id.idiag_dst, self.addr, len) == 0)
                out = PeerSocket{r->idiag_uid, r->idiag_inode};
            // Only the first reply is examined; the request names a single socket.
            break;
        }
    }
    ::close(nl);
    return out;
}

} // namespace

std::optional<PeerSocket> LivePeerSocket(int fd)
{
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
        return std::nullopt;
    Endpoint self, peer;
    // Both ends must share a family after mapped addresses are unwrapped, since one request covers
    // one family.
    if (!ToEndpoint(local, self) || !ToEndpoint(remote, peer) || self.family != peer.family)
        return std::nullopt;
    return Lookup(peer.family, peer, self);
}

std::optional<uid_t> ListenerOwner(int fd)
{
    sockaddr_storage remote{};
    socklen_t rl = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
        return std::nullopt;
    Endpoint peer;
    if (!ToEndpoint(remote, peer))
        return std::nullopt;
    Endpoint nobody;
    // Ports and addresses stay zero, so no connection matches and the kernel falls back to the
    // listener at the peer's port.
    nobody.family = peer.family; // no address, no port: no connection matches
    if (auto p = Lookup(peer.family, peer, nobody, true))
        return p->uid;
    return std::nullopt;
}

std::optional<uid_t> PeerSocketOwner(int fd)
{
    if (auto p = LivePeerSocket(fd))
        return p->uid;
    return std::nullopt;
}

std::optional<uid_t> LocalSocketPeerUid(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_UNIX)
        return std::nullopt;
    ucred cred{};
    socklen_t cl = sizeof cred;
    // The reported size must match, and a pid of 0 is treated as no credentials.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cl != sizeof cred || cred.pid == 0)
        return std::nullopt;
    return cred.uid;
}

bool UidMayAdminister(uid_t uid, const std::string& adminGroup)
{
    // Root and this process's own effective user pass without a group look-up.
    if (uid == 0 || uid == ::geteuid())
        return true;
    if (adminGroup.empty())
        return false;
    std::vector<char> buf(16384);
    group gr{};
    group* grp = nullptr;
    // Entries larger than the 16384-byte buffer fail the look-up and count as not allowed.
    if (::getgrnam_r(adminGroup.c_str(), &gr, buf.data(), buf.size(), &grp) != 0 || !grp)
        return false;
    const gid_t gid = grp->gr_gid;
    std::vector<char> pbuf(16384);
    passwd pw{};
    passwd* pwp = nullptr;
    if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || !pwp)
        return false;
    if (pwp->pw_gid == gid)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // With more than 64 groups, getgrouplist fails and sets count to the needed size; for 80
    // groups the list grows to 80 and the second call succeeds.
    if (::getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    // Only the first count entries are valid after getgrouplist.
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    return false;
}

} // namespace pellom
