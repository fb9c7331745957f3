/*
 * Checks how the user behind a socket is found: PeerSocketOwner and LivePeerSocket for loopback
 * TCP on IPv4 and IPv6, LocalSocketPeerUid for Unix sockets, and UidMayAdminister for whether a
 * uid, directly or through a group, may administer. Listen and Connect build both ends inside the
 * process. Another user's connection needs a forked child that switches to kOther, so that case
 * runs only as root.
 */
#include "platform/peercred.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellom;

namespace {

// Used both as the uid and as the gid the child switches to.
constexpr uid_t kOther = 65534; // "nobody" on Debian

// A listener on the loopback address of the family; returns its fd and port.
int Listen(int family, uint16_t& port)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto& s = reinterpret_cast<sockaddr_in&>(ss);
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof s;
    } else {
        auto& s = reinterpret_cast<sockaddr_in6&>(ss);
        s.sin6_family = AF_INET6;
        s.sin6_addr = in6addr_loopback;
        len = sizeof s;
    }
    // Port 0 was left in the address, so the kernel picks a free port, read back with getsockname;
    // -1 tells the caller the family has no loopback here.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    return fd;
}

// A blocking connect: it completes once the kernel queues the connection on the listener, before
// anyone calls accept, and gives -1 when refused.
int Connect(int family, uint16_t port)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto& s = reinterpret_cast<sockaddr_in&>(ss);
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s.sin_port = htons(port);
        len = sizeof s;
    } else {
        auto& s = reinterpret_cast<sockaddr_in6&>(ss);
        s.sin6_family = AF_INET6;
        s.sin6_addr = in6addr_loopback;
        s.sin6_port = htons(port);
        len = sizeof s;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(PeerCred, OwnConnectionsOnBothFamilies)
{
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        uint16_t port = 0;
        int l = Listen(family, port);
        // Only IPv6 may be missing; a failed IPv4 listener fails the test.
        if (l < 0) {
            EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
            continue; // no IPv6 on this machine
        }
        int c = Connect(family, port);
        ASSERT_GE(c, 0);
        int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(a, 0);
        EXPECT_EQ(PeerSocketOwner(a), ::geteuid());
        ::close(c);
        ::close(a);
        ::close(l);
    }
    EXPECT_EQ(PeerSocketOwner(-1), std::nullopt);
    int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(PeerSocketOwner(unconnected), std::nullopt);
    ::close(unconnected);
}

TEST(PeerCred, OnlyAPeerStillHeldCounts)
{
    uint16_t port = 0;
    int l = Listen(AF_INET, port);
    ASSERT_GE(l, 0);
    int c = Connect(AF_INET, port);
    ASSERT_GE(c, 0);
    int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    // The client end's inode is what LivePeerSocket must report as the accepted end's peer.
    struct stat st { };
    ASSERT_EQ(::fstat(c, &st), 0);
    const auto held = LivePeerSocket(a);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->uid, ::geteuid());
    EXPECT_EQ(held->inode, uint64_t(st.st_ino));

    // Sent and closed: the kernel keeps the closing socket without an owner.
    ASSERT_EQ(::write(c, "x\n", 2), 2);
    ::close(c);
    char buf[4];
    // Two bytes, then end of stream: the client has closed, so no live owner remains and both
    // lookups come back empty.
    EXPECT_EQ(::read(a, buf, sizeof buf), 2);
    EXPECT_EQ(::read(a, buf, sizeof buf), 0); // its FIN is in
    EXPECT_FALSE(LivePeerSocket(a));
    EXPECT_EQ(PeerSocketOwner(a), std::nullopt);
    ::close(a);
    ::close(l);
}

TEST(PeerCred, AnotherUsersConnection)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    uint16_t port = 0;
    int l = Listen(AF_INET, port);
    ASSERT_GE(l, 0);
    // The child blocks reading this pipe until the parent closes the write end, which keeps its
    // connection open while the parent inspects it.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        // The group is dropped first, since setgid is refused once the uid is no longer root; exit
        // codes 2 and 3 tell a failed switch from a failed connect.
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0)
            ::_exit(2);
        int c = Connect(AF_INET, port);
        char b;
        [[maybe_unused]] auto n = ::read(hold[0], &b, 1); // until the parent is done
        ::_exit(c >= 0 ? 0 : 3);
    }
    ::close(hold[0]);
    int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    EXPECT_EQ(PeerSocketOwner(a), kOther);
    const auto peer = LivePeerSocket(a);
    ASSERT_TRUE(peer);
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(a);
    ::close(l);
}

// A Unix socket names the user the kernel recorded at the connect; no
// other kind of socket names one that way.
TEST(PeerCred, LocalSocketPeer)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends belong to this process, so the recorded peer is its own effective uid.
    EXPECT_EQ(LocalSocketPeerUid(pair[0]), std::optional<uid_t>(::geteuid()));
    ::close(pair[0]);
    ::close(pair[1]);
    const int lone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(LocalSocketPeerUid(lone), std::nullopt);
    ::close(lone);
    uint16_t port = 0;
    const int l = Listen(AF_INET, port);
    const int c = Connect(AF_INET, port);
    EXPECT_EQ(LocalSocketPeerUid(c), std::nullopt);
    EXPECT_EQ(LocalSocketPeerUid(-1), std::nullopt);
    ::close(c);
    ::close(l);
}

TEST(PeerCred, WhoMayAdminister)
{
    const passwd* nobody = ::getpwuid(kOther);
    // The name of kOther's primary group, empty when the user or the group does not exist.
    const group* nobodyGroup = nobody ? ::getgrgid(nobody->pw_gid) : nullptr;
    const std::string primary = nobodyGroup ? nobodyGroup->gr_name : "";
    struct Case {
        uid_t uid;
        std::string group;
        bool may;
    } cases[] = {
        {0, "", true},
        {::geteuid(), "", true},
        {kOther, "", ::geteuid() == kOther},
        {kOther, "no-such-group-here", ::geteuid() == kOther},
    };
    // Root and this process's uid may; kOther may only when the tests themselves run as kOther,
    // with no group or with one that does not exist.
    for (const auto& c : cases)
        EXPECT_EQ(UidMayAdminister(c.uid, c.group), c.may) << c.uid << " " << c.group;
    // Membership through the primary group counts even though the group's member list need not
    // name the user.
    if (!primary.empty())
        EXPECT_TRUE(UidMayAdminister(kOther, primary)) << "member through the primary group " << primary;
}
