#include "platform/socket.h"
#include "tests/support/qt_app.h"

#include "platform/iothreads.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pellom;

namespace {

// Every socket test runs twice: system calls on the caller's loop, and on
// the I/O threads (callbacks still on the caller's loop).
bool gThreaded = false;
const int gGroupKey = 0;
const void* Group()
{
    return gThreaded ? &gGroupKey : nullptr;
}

using pellom::testsupport::EnsureApp;

using pellom::testsupport::WaitUntil;

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A blocking connection to a loopback port, made (the handshake done) when
// this returns; -1 when refused.
int ConnectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on loopback with one accepted server-side socket and one
// client-side socket connected to it.
struct Pair {
    TcpListener listener;
    std::unique_ptr<TcpSocket> server;
    TcpSocket client;
    std::string serverGot, clientGot;
    int serverClosed = 0, clientClosed = 0;
    int serverSent = 0;

    Pair()
    {
        EnsureApp();
        listener.onAccept = [this](int fd, int) {
            server = std::make_unique<TcpSocket>();
            server->setIoGroup(Group());
            server->onDataAvailable = [this] {
                char b[65536];
                int64_t n;
                while ((n = server->receive(b, sizeof b)) > 0)
                    serverGot.append(b, static_cast<size_t>(n));
            };
            server->onSessionClosed = [this](int) { ++serverClosed; };
            server->onDataSent = [this](int) { ++serverSent; };
            server->adopt(fd);
        };
        listener.setIoGroup(Group());
        client.setIoGroup(Group());
        listener.listen("127.0.0.1", "0");
        client.onDataAvailable = [this] {
            char b[65536];
            int64_t n;
            while ((n = client.receive(b, sizeof b)) > 0)
                clientGot.append(b, static_cast<size_t>(n));
        };
        client.onSessionClosed = [this](int) { ++clientClosed; };
        EXPECT_EQ(client.connectTo("127.0.0.1", listener.localPort()), 0);
        EXPECT_TRUE(WaitUntil([&] { return server && client.isConnected(); }));
    }
};

// A second connection on the same loop and I/O thread. Descriptors ready
// together are served in one turn of the loop (and of the pool thread of
// the group), so once a byte sent through it after something happened has
// arrived, that something has been served too: what it did not report by
// then it did not report at all.
struct Witness {
    Pair p;
    // Sends one byte through per turn and waits for it.
    void Turns(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            const size_t want = p.serverGot.size() + 1;
            p.client.send("w");
            ASSERT_TRUE(WaitUntil([&] { return p.serverGot.size() == want; }));
        }
    }
};

class Socket : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { gThreaded = GetParam(); }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, Socket, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "IoThreads" : "LoopThread"; });

// The start lock of a local socket is a private file beside it: a lock
// held on the folder (which every user who may enter it can open) keeps
// nobody from listening.
TEST(LocalSocket, StartLockIsAPrivateFileBesideTheSocket)
{
    char tmpl[] = "/tmp/pellom-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl, path = folder + "/msg-1.sock";
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const int folderLock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderLock, 0);
    ASSERT_EQ(::flock(folderLock, LOCK_EX), 0);
    std::atomic<int> fd{INT_MIN};
    std::thread opener([&] { fd = OpenLocalListeningSocket(path, 0600, 4); });
    // A hang deadline, not a time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fd == INT_MIN && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool opened = fd != INT_MIN;
    ::close(folderLock); // lets a waiting opener go on
    opener.join();
    EXPECT_TRUE(opened) << "waited on the folder's lock";
    EXPECT_GE(fd.load(), 0);
    struct stat st { };
    ASSERT_EQ(::lstat((path + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (fd >= 0)
        ::close(fd);
    std::filesystem::remove_all(folder);
}

TEST(SocketNames, ServicePorts)
{
    struct {
        const char* in;
        int port;
    } cases[] = {
        {"ftp", 21},      {"ftp-data", 20}, {"2121", 2121}, {"0", 0},
        {"65535", 65535}, {"65536", -1},    {"", -1},       {"no-such-service-here", -1},
        {"123456", -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(ResolveServicePort(c.in), c.port) << c.in;
    uint32_t a = 1;
    EXPECT_TRUE(ResolveIPv4("0.0.0.0", a));
    EXPECT_EQ(a, 0u);
    EXPECT_TRUE(ResolveIPv4("127.0.0.1", a));
    EXPECT_EQ(IPv4ToText(a), "127.0.0.1");
}

TEST_P(Socket, ExchangeBothWaysAndAddresses)
{
    Pair p;
    EXPECT_EQ(p.server->peerAddress(), "127.0.0.1");
    EXPECT_EQ(p.server->localPort(), p.listener.localPort());
    EXPECT_EQ(p.client.peerPort(), p.listener.localPort());
    EXPECT_EQ(p.server->peerPort(), p.client.localPort());
    p.client.send("hello\r\n");
    p.server->send("220 hi\r\n");
    ASSERT_TRUE(WaitUntil([&] { return p.serverGot == "hello\r\n" && p.clientGot == "220 hi\r\n"; }));
    // data-sent comes from the loop, once for the send
    ASSERT_TRUE(WaitUntil([&] { return p.serverSent == 1; }));
    EXPECT_TRUE(p.server->allSent());
}

TEST_P(Socket, LargeStreamsMemoryAndFile)
{
    for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(25u << 20)}) {
        Pair p;
        std::string data = Pattern(size);
        // the first half from memory, the second from a file with sendfile
        char path[] = "/tmp/pellom_sockXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        size_t half = size / 2;
        p.server->send(data.data(), half);
        p.server->sendFile(fd, static_cast<int64_t>(half), static_cast<int64_t>(size - half));
        p.server->closeWhenSent();
        ASSERT_TRUE(WaitUntil([&] { return p.clientClosed == 1; })) << size;
        // the server's own report may come a turn later than the client's
        ASSERT_TRUE(WaitUntil([&] { return p.serverClosed == 1; })) << size;
        EXPECT_EQ(p.clientGot.size(), data.size());
        EXPECT_TRUE(p.clientGot == data) << size;
        close(fd);
        unlink(path);
    }
}

// With a low-water mark the sender hears while output is still queued, and
// a sender that queues one block per report keeps the order and loses
// nothing; without one it hears only once everything is out.
TEST_P(Socket, LowWaterMarkReportsWhileOutputIsStillQueued)
{
    const int64_t block = 1 << 20;
    const std::string data = Pattern(24 * block + 5);
    char path[] = "/tmp/pellom_sockXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    for (int64_t lowWater : {int64_t(0), 8 * block - 65536}) {
        Pair p;
        std::vector<int64_t> seen; // output still queued at each report
        int64_t queued = 0;
        auto queueBlock = [&] {
            const int64_t n = std::min<int64_t>(block, static_cast<int64_t>(data.size()) - queued);
            if (n > 0) {
                p.server->sendFile(fd, queued, n);
                queued += n;
            } else {
                p.server->closeWhenSent();
            }
        };
        // The reader pauses: the kernel takes far less than eight blocks.
        p.client.setReadEnabled(false);
        p.server->setSentLowWater(lowWater);
        p.server->onDataSent = [&](int) { seen.push_back(p.server->pendingOutput()); };
        for (int i = 0; i < 8; ++i)
            queueBlock();
        if (lowWater > 0) {
            ASSERT_TRUE(WaitUntil([&] { return !seen.empty(); }));
            EXPECT_GT(seen[0], 0);
            EXPECT_LE(seen[0], lowWater);
        } else {
            Witness w;
            w.Turns();
            EXPECT_TRUE(seen.empty());
        }
        p.server->onDataSent = [&](int) {
            seen.push_back(p.server->pendingOutput());
            queueBlock();
        };
        if (!seen.empty())
            queueBlock(); // the report before the switch queued nothing
        p.client.setReadEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return p.clientClosed == 1; })) << lowWater;
        EXPECT_EQ(p.clientGot.size(), data.size()) << lowWater;
        EXPECT_TRUE(p.clientGot == data) << lowWater;
        for (int64_t pending : seen)
            EXPECT_LE(pending, lowWater);
    }
    close(fd);
}

TEST_P(Socket, UploadDirectionIsReadUntilEmpty)
{
    Pair p;
    std::string data = Pattern(8u << 20);
    p.client.send(data);
    p.client.closeWhenSent();
    ASSERT_TRUE(WaitUntil([&] { return p.serverClosed == 1; }));
    EXPECT_TRUE(p.serverGot == data);
    ASSERT_TRUE(WaitUntil([&] { return p.clientClosed == 1; }));
}

// An upload that comes in bursts: reading pauses and resumes mid-stream,
// the reader waits quietly between bursts, and the end comes after the data.
TEST_P(Socket, StreamInBurstsWithPausesArrivesWholeWithoutSpinning)
{
    Pair p;
    Witness w;
    int calls = 0;
    auto read = p.server->onDataAvailable;
    p.server->onDataAvailable = [&] {
        ++calls;
        read();
    };
    const std::string burst = Pattern(1u << 20);
    std::string sent;
    for (int i = 0; i < 6; ++i) {
        p.client.send(burst);
        sent += burst;
        if (i == 2) {
            p.server->setReadEnabled(false);
            w.Turns();
            p.server->setReadEnabled(true);
        }
        ASSERT_TRUE(WaitUntil([&] { return p.serverGot.size() == sent.size(); })) << i;
        int before = calls;
        w.Turns(10); // idle: no data, and no call for each turn of the loop
        EXPECT_LE(calls - before, 1) << i;
    }
    p.client.close();
    ASSERT_TRUE(WaitUntil([&] { return p.serverClosed == 1; }));
    EXPECT_TRUE(p.serverGot == sent);
}

TEST_P(Socket, HalfCloseSendsQueuedOutputFirst)
{
    Pair p;
    std::string data = Pattern(4u << 20);
    p.server->send(data);
    p.server->shutdownWrite();
    // the client reads everything, then the end; the server is still open
    // until the client's own close reaches it
    ASSERT_TRUE(WaitUntil([&] { return p.clientClosed == 1; }));
    EXPECT_TRUE(p.clientGot == data);
    ASSERT_TRUE(WaitUntil([&] { return p.serverClosed == 1; }));
}

TEST_P(Socket, CloseReportsOnceAndSynchronously)
{
    Pair p;
    int before = p.serverClosed;
    p.server->close();
    EXPECT_EQ(p.serverClosed, before + 1);
    p.server->close();
    p.server->abort();
    EXPECT_EQ(p.serverClosed, before + 1);
    ASSERT_TRUE(WaitUntil([&] { return p.clientClosed == 1; }));
}

TEST_P(Socket, DeleteInsideCallbackIsSafe)
{
    Pair p;
    p.server->onDataAvailable = [&] { p.server.reset(); };
    p.client.send("x");
    ASSERT_TRUE(WaitUntil([&] { return !p.server; }));
    ASSERT_TRUE(WaitUntil([&] { return p.clientClosed == 1; }));
}

TEST_P(Socket, RefusedConnectReportsConnectedThenClosed)
{
    EnsureApp();
    // A port held bound but not listening: connects to it are refused, and
    // no other test can start listening on it meanwhile.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t port = ntohs(a.sin_port);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{holder};
    TcpSocket s;
    s.setIoGroup(Group());
    std::vector<std::string> seen;
    s.onConnected = [&](int e) { seen.push_back("connected " + std::to_string(e != 0)); };
    s.onSessionClosed = [&](int e) { seen.push_back("closed " + std::to_string(e != 0)); };
    ASSERT_EQ(s.connectTo("127.0.0.1", port), 0);
    ASSERT_TRUE(WaitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0], "connected 1");
    EXPECT_EQ(seen[1], "closed 1");
    EXPECT_EQ(s.state(), TcpSocket::State::Closed);
}

TEST_P(Socket, BindBeforeConnectUsesTheLocalPort)
{
    EnsureApp();
    TcpListener l;
    l.setIoGroup(Group());
    uint16_t peerPort = 0;
    std::unique_ptr<TcpSocket> accepted;
    l.onAccept = [&](int fd, int) {
        accepted = std::make_unique<TcpSocket>();
        accepted->setIoGroup(Group());
        accepted->adopt(fd);
        peerPort = accepted->peerPort();
    };
    l.listen("127.0.0.1", "0");
    uint16_t want;
    {
        TcpListener probe;
        probe.listen("127.0.0.1", "0");
        want = probe.localPort();
    }
    TcpSocket s;
    s.setIoGroup(Group());
    ASSERT_EQ(s.bind("127.0.0.1", want), 0);
    ASSERT_EQ(s.connectTo("127.0.0.1", l.localPort()), 0);
    ASSERT_TRUE(WaitUntil([&] { return accepted != nullptr; }));
    EXPECT_EQ(peerPort, want);
    // a port in use by a listener can't be bound
    TcpSocket t;
    EXPECT_NE(t.bind("127.0.0.1", l.localPort()), 0);
}

TEST_P(Socket, AcceptFilterRefusesOtherPeers)
{
    EnsureApp();
    TcpListener l;
    l.setIoGroup(Group());
    int accepted = 0;
    l.onAccept = [&](int fd, int) {
        ++accepted;
        close(fd);
    };
    l.acceptFilter = [](uint32_t, uint16_t) { return false; };
    l.listen("127.0.0.1", "0");
    TcpSocket s;
    s.setIoGroup(Group());
    int closed = 0;
    s.onSessionClosed = [&](int) { ++closed; };
    s.onDataAvailable = [&] {
        char b[16];
        while (s.receive(b, sizeof b) > 0) { }
    };
    s.connectTo("127.0.0.1", l.localPort());
    ASSERT_TRUE(WaitUntil([&] { return closed == 1; }));
    EXPECT_EQ(accepted, 0);
}

TEST_P(Socket, ListenErrorsThrow)
{
    EnsureApp();
    TcpListener a, b;
    a.setIoGroup(Group());
    b.setIoGroup(Group());
    a.listen("127.0.0.1", "0");
    EXPECT_THROW(b.listen("127.0.0.1", std::to_string(a.localPort())), SocketError);
    EXPECT_THROW(b.listen("127.0.0.1", "no-such-service-here"), SocketError);
}

TEST_P(Socket, PausedReadingHoldsData)
{
    Pair p;
    Witness w;
    p.server->setReadEnabled(false);
    p.client.send("abc");
    w.Turns();
    EXPECT_EQ(p.serverGot, "");
    p.server->setReadEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return p.serverGot == "abc"; }));
}

TEST_P(Socket, SendThenCloseStillDelivers)
{
    // A refusal line followed by an immediate close must reach the peer.
    Pair p;
    p.server->send("421 Too many users connected.\r\n");
    p.server->close();
    ASSERT_TRUE(WaitUntil([&] { return p.clientClosed == 1; }));
    EXPECT_EQ(p.clientGot, "421 Too many users connected.\r\n");
}

TEST_P(Socket, PeerResetWhileReadingIsPausedIsSeenLater)
{
    Pair p;
    Witness w;
    p.server->setReadEnabled(false);
    p.client.send("tail");
    w.Turns(); // the tail is out before the reset
    p.client.abort();
    // nothing is reported while reading is paused
    w.Turns();
    EXPECT_EQ(p.serverClosed, 0);
    p.server->setReadEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return p.serverClosed == 1; }));
}

TEST_P(Socket, AnyPortListenersAreDistinctAndAccept)
{
    EnsureApp();
    // Many in a row: the threaded side hands out listeners made ahead.
    std::vector<std::unique_ptr<TcpListener>> ls;
    std::set<uint16_t> ports;
    int accepted = 0;
    for (int i = 0; i < 24; ++i) {
        auto l = std::make_unique<TcpListener>();
        l->setIoGroup(Group());
        l->onAccept = [&](int fd, int) {
            ++accepted;
            ::close(fd);
        };
        l->listenAnyPort("127.0.0.1");
        ASSERT_TRUE(l->isListening());
        ASSERT_NE(l->localPort(), 0);
        ports.insert(l->localPort());
        ls.push_back(std::move(l));
    }
    EXPECT_EQ(ports.size(), ls.size());
    std::vector<std::unique_ptr<TcpSocket>> cs;
    for (auto& l : ls) {
        auto c = std::make_unique<TcpSocket>();
        c->setIoGroup(Group());
        ASSERT_EQ(c->connectTo("127.0.0.1", l->localPort()), 0);
        cs.push_back(std::move(c));
    }
    ASSERT_TRUE(WaitUntil([&] { return accepted == static_cast<int>(ls.size()); }));
}

TEST_P(Socket, ClosedListenerPortCanBeListenedOnAgainAtOnce)
{
    EnsureApp();
    TcpListener a;
    a.setIoGroup(Group());
    a.listen("127.0.0.1", "0");
    std::string port = std::to_string(a.localPort());
    for (int i = 0; i < 5; ++i) {
        a.close();
        ASSERT_NO_THROW(a.listen("127.0.0.1", port)) << i;
    }
}

// A file region still queued when the socket is closed is never read after
// close() returns: the caller closes the file then, and its number may at once
// name another file (dup2 stands in for the next open).
TEST_P(Socket, ClosedSocketNeverSendsFromTheFileAfterwards)
{
    EnsureApp();
    const size_t kSize = 64u << 20;
    auto makeFile = [&](char ch) {
        char path[] = "/tmp/pellom_review2_XXXXXX";
        int fd = ::mkstemp(path);
        ::unlink(path);
        std::string block(1 << 20, ch);
        for (size_t i = 0; i < kSize; i += block.size())
            EXPECT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        return fd;
    };
    int fa = makeFile('A'), fb = makeFile('B');
    TcpListener l;
    std::unique_ptr<TcpSocket> s;
    l.setIoGroup(Group());
    l.onAccept = [&](int fd, int) {
        s = std::make_unique<TcpSocket>();
        s->setIoGroup(Group());
        s->adopt(fd);
    };
    l.listen("127.0.0.1", "0");
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(l.localPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(WaitUntil([&] { return s && s->isConnected(); }));
    std::atomic<size_t> got{0};
    std::string data;
    std::thread reader([&] {
        char b[65536];
        for (;;) {
            ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0)
                break;
            data.append(b, static_cast<size_t>(n));
            got += static_cast<size_t>(n);
        }
    });
    s->sendFile(fa, 0, static_cast<int64_t>(kSize));
    ASSERT_TRUE(WaitUntil([&] { return got.load() > (1u << 20); }));
    {
        io::Batch batch; // as inside any engine callback
        s->close();
        ::dup2(fb, fa); // the caller closed the file; the number is reused
    }
    reader.join();
    ::close(c);
    ::close(fa);
    ::close(fb);
    size_t bs = std::count(data.begin(), data.end(), 'B');
    EXPECT_EQ(bs, 0u) << "bytes of another file sent after close, of " << data.size();
}

// A listener whose thread has ended accepts nothing more: waiting connections
// stay in the kernel's backlog, no descriptors pile up.
TEST_P(Socket, ListenerOfAnEndedThreadHoldsNoDescriptors)
{
    EnsureApp();
    auto openFds = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (::fcntl(fd, F_GETFD) >= 0)
                ++n;
        return n;
    };
    QThread t;
    QObject ctx;
    ctx.moveToThread(&t);
    t.start();
    TcpListener* l = nullptr;
    uint16_t port = 0;
    QMetaObject::invokeMethod(
        &ctx,
        [&] {
            l = new TcpListener;
            l->setIoGroup(Group());
            l->listen("127.0.0.1", "0");
            port = l->localPort();
        },
        Qt::BlockingQueuedConnection);
    ASSERT_NE(port, 0);
    t.quit();
    t.wait();
    // A listener of this loop and the same I/O group: once it has taken a
    // connection made after the twenty, they have been seen to wait too.
    TcpListener live;
    live.setIoGroup(Group());
    int taken = 0;
    live.onAccept = [&](int fd, int) {
        ++taken;
        ::close(fd);
    };
    live.listen("127.0.0.1", "0");
    int before = openFds();
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(ConnectLoopback(port));
        ASSERT_GE(clients.back(), 0);
    }
    const int last = ConnectLoopback(live.localPort());
    ASSERT_GE(last, 0);
    ASSERT_TRUE(WaitUntil([&] { return taken == 1; }));
    ::close(last);
    int grown = openFds() - before;
    for (int c : clients)
        ::close(c);
    delete l; // its thread is gone; nothing else touches it now
    EXPECT_EQ(grown, 20) << "descriptors accepted for nobody";
}

namespace {
// Ports of this process's listening sockets on 127.0.0.1.
std::set<uint16_t> OwnLoopbackListeners()
{
    std::set<std::string> inodes;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<uint16_t> ports;
    FILE* f = std::fopen("/proc/self/net/tcp", "r");
    if (!f)
        return ports;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char local[64], remote[64], state[8];
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4)
            continue;
        const std::string l = local;
        if (std::string(state) == "0A" && l.rfind("0100007F:", 0) == 0 && inodes.count(std::to_string(inode)))
            ports.insert(static_cast<uint16_t>(std::stoul(l.substr(9), nullptr, 16)));
    }
    std::fclose(f);
    return ports;
}
} // namespace

// A listener made ahead by the I/O threads is open before anyone owns it:
// a local process that connects to all of them early must not get the
// connection meant for the listener's new owner.
TEST_P(Socket, ListenerMadeAheadDropsWhatArrivedBeforeIt)
{
    EnsureApp();
    if (!gThreaded || !io::Enabled())
        GTEST_SKIP() << "listeners are made ahead only by the I/O threads";
    {
        TcpListener warm; // the first take starts the refill
        warm.setIoGroup(Group());
        warm.listenAnyPort("127.0.0.1");
    }

    // Connect to every listener there is, then take one; when the one taken
    // was made after the look (so nobody connected to it early), again.
    std::vector<int> early;
    std::unique_ptr<TcpListener> l;
    std::vector<uint16_t> acceptedFrom;
    auto attempt = [&] {
        for (int fd : early)
            ::close(fd);
        early.clear();
        const std::set<uint16_t> ahead = OwnLoopbackListeners();
        for (uint16_t port : ahead) {
            const int fd = ConnectLoopback(port);
            if (fd >= 0)
                early.push_back(fd);
        }
        l = std::make_unique<TcpListener>();
        l->setIoGroup(Group());
        l->onAccept = [&](int fd, int) {
            if (fd < 0)
                return;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
            acceptedFrom.push_back(ntohs(peer.sin_port));
            ::close(fd);
        };
        l->listenAnyPort("127.0.0.1");
        return ahead.count(l->localPort()) != 0;
    };
    bool taken = false;
    ASSERT_TRUE(WaitUntil([&] { return taken || (taken = attempt()); })) << "no listener made ahead was taken";

    // A connection made now comes after the early ones in the listener's
    // queue: when it is taken, any early one would have been taken first.
    const int later = ConnectLoopback(l->localPort());
    ASSERT_GE(later, 0);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ::getsockname(later, reinterpret_cast<sockaddr*>(&own), &len);
    EXPECT_TRUE(WaitUntil([&] { return !acceptedFrom.empty(); }));
    EXPECT_EQ(acceptedFrom, std::vector<uint16_t>{ntohs(own.sin_port)});
    ::close(later);
    for (int fd : early)
        ::close(fd);
}

// A program may end its application object and make another (the tests do,
// and so may a tool that restarts its loop): threaded sockets made under the
// second one must still report their events.
TEST(SocketApplications, ThreadedSocketsWorkUnderASecondApplication)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto exchange = [] {
        int argc = 1;
        char arg0[] = "socket-test";
        char* argv[] = {arg0, nullptr};
        QCoreApplication app(argc, argv);
        static const int key = 0;
        TcpListener l;
        l.setIoGroup(&key);
        std::unique_ptr<TcpSocket> server;
        std::string got;
        l.onAccept = [&](int fd, int) {
            server = std::make_unique<TcpSocket>();
            server->setIoGroup(&key);
            server->onDataAvailable = [&] {
                char b[256];
                int64_t n;
                while ((n = server->receive(b, sizeof b)) > 0)
                    got.append(b, static_cast<size_t>(n));
            };
            server->adopt(fd);
        };
        l.listen("127.0.0.1", "0");
        TcpSocket client;
        client.setIoGroup(&key);
        if (client.connectTo("127.0.0.1", l.localPort()) != 0)
            return false;
        QElapsedTimer t;
        t.start();
        bool sent = false;
        while (got != "ping" && t.elapsed() < 60000) {
            if (!sent && client.isConnected()) {
                client.send("ping");
                sent = true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return got == "ping";
    };
    EXPECT_EXIT(
        {
            if (!exchange())
                std::_Exit(1);
            if (!exchange())
                std::_Exit(2);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SocketApplications, ThreadCountsFollowTheCoresTheProcessMayUse)
{
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(UsableCores(), CPU_COUNT(&all));
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCores(), 1);
    ::sched_setaffinity(0, sizeof all, &all);
}
