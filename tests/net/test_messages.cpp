#include "net/messages.h"
#include "net/probe.h"
#include "peer.h"
#include "tests/support/qt_app.h"
#include "platform/ini.h"
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <memory>

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellom;
using namespace testpeer;
using Clock = std::chrono::steady_clock;

namespace {

using pellom::testsupport::WaitUntil;

// Sends bytes on the blocking connection fd, reads until the peer ends it
// (or 5 s pass) and closes fd; "<reset>"/"<timeout>" mark how it ended.
std::string SendAndReadToEnd(int fd, const std::string& bytes)
{
    SendAll(fd, bytes);
    std::string got;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
            got.append(buf, size_t(r));
            continue;
        }
        if (r < 0)
            got += errno == ECONNRESET ? "<reset>" : "<timeout>";
        break;
    }
    ::close(fd);
    return got;
}

// Raw client: sends bytes, reads until the server closes; "<reset>" when it
// reset the connection, "<timeout>" when nothing ended it in 5 s.
std::string RawExchange(uint16_t port, const std::string& bytes)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return "<refused>";
    }
    return SendAndReadToEnd(fd, bytes);
}

// The same over the local socket at path.
std::string RawLocalExchange(const std::string& path, const std::string& bytes)
{
    const int fd = ConnectLocalStream(path);
    if (fd < 0)
        return "<refused>";
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return SendAndReadToEnd(fd, bytes);
}

// A Unix socket that listens and never accepts: connects succeed, nothing answers.
int SilentLocalListener(const std::string& path)
{
    const int fd = OpenLocalListeningSocket(path, 0600, 8);
    EXPECT_GE(fd, 0) << path;
    return fd;
}

struct ServerFixture : ::testing::Test {
    QTemporaryDir dir;
    std::string ini;
    std::unique_ptr<TLVMessageServer> server;
    std::vector<std::string> seen;

    void SetUp() override
    {
        App();
        ini = dir.filePath("LvFTPSrv.ini").toStdString();
        IniFile(ini).WriteInteger("LVMessageServer", "Port", 0); // any free port
        IniFile(ini).WriteInteger("LVMessageServer", "Timeout", 1);
        server = std::make_unique<TLVMessageServer>(ini);
        server->SocketFolder = dir.path().toStdString();
        // Stub handler: the replies of the request kinds.
        server->OnInfoRequest = [this](TLVMessageServer*, const std::string& text, std::string& answer) {
            seen.push_back(text);
            if (text == "8001|1|AreYouThere?")
                answer = "answeryes";
            else if (text == "8001|2|AreYouActive?")
                answer = "answerno";
            else if (text == "9998|1|stopit" || text == "0|1|PlmTerminate")
                answer = "-OK";
            else if (text.rfind("9999|1|", 0) == 0)
                answer = "info for " + text.substr(7);
            else if (text == "boom")
                throw std::runtime_error("handler failed");
        };
        server->Start();
        ASSERT_TRUE(server->Listening());
    }

    // One raw exchange while this thread runs the server's loop, over TCP
    // or over the local socket.
    std::string Exchange(const std::string& bytes, bool local = false)
    {
        const uint16_t port = server->LocalPort();
        const std::string path = server->SocketFile();
        auto f = std::async(std::launch::async, [=] {
            return local ? RawLocalExchange(path, bytes) : RawExchange(port, bytes);
        });
        WaitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return f.get();
    }
};

// True once the server has closed (or reset) the connection of fd.
bool Ended(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_PEEK) <= 0;
}

// A non-blocking loopback connection to port.
int ConnectSilent(uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
}

} // namespace

TEST_F(ServerFixture, ReplyBytesPerRequestKind)
{
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"8001|1|AreYouThere?\r\n", "answeryes\r\n"},
        {"8001|2|AreYouActive?\r\n", "answerno\r\n"},
        {"9998|1|stopit\r\n", "-OK\r\n"},
        {"9999|1|46000.123456789012345\r\n", "info for 46000.123456789012345\r\n"},
        {"0|1|PlmTerminate\r\n", "-OK\r\n"},
        {"|||\r\n", "\r\n"},
        {"77|1|whatever\r\n", "\r\n"},
        {"bare LF\n", "\r\n"},
        // a second line on the same connection is never read
        {"9998|1|stopit\r\n9998|1|startit\r\n", "-OK\r\n"},
        // closed without a reply
        {"boom\r\n", ""},
        {"no line end", ""},
        {std::string(40000, 'x'), "<none>"},
    };
    for (const bool local : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE((local ? "local: " : "TCP: ") + c.request.substr(0, 40));
            std::string got = Exchange(c.request, local);
            if (c.reply == "<none>")
                EXPECT_TRUE(got == "" || got == "<reset>") << got;
            else
                EXPECT_EQ(got, c.reply);
        }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "9998|1|startit"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "bare LF"), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "no line end"), 0);
    WaitUntil([&] { return server->ConnectionCount() == 0; });
    EXPECT_EQ(server->ConnectionCount(), 0);
}

TEST_F(ServerFixture, ListensOnLoopbackByDefault)
{
    EXPECT_EQ(server->LocalAddress(), "127.0.0.1");
    EXPECT_EQ(IniFile(ini).ReadString("LVMessageServer", "Address"), "127.0.0.1");
    EXPECT_EQ(server->SocketFile(), dir.filePath("msg-" + QString::number(server->LocalPort()) + ".sock").toStdString());
    EXPECT_EQ(server->TcpError(), "");
    IniFile(ini).WriteInteger("LVMessageServer", "Port", server->LocalPort());

    // A second server of the same port and folder: its socket is taken.
    TLVMessageServer second(ini);
    second.SocketFolder = server->SocketFolder;
    try {
        second.Start();
        FAIL() << "two servers on one socket";
    } catch (const EWinsockError& e) {
        EXPECT_EQ(std::string(e.what()), "[10048] Address already in use (" + server->SocketFile() + ")");
    }
    EXPECT_FALSE(second.Listening());

    // In another folder it listens there alone: the TCP port is told as lost.
    QTemporaryDir other;
    second.SocketFolder = other.path().toStdString();
    second.Start();
    EXPECT_TRUE(second.Listening());
    EXPECT_EQ(second.TcpError(), "127.0.0.1:" + std::to_string(server->LocalPort()) + ": [10048] Address already in use");
    second.Stop();
    EXPECT_FALSE(std::filesystem::exists(other.filePath("msg-" + QString::number(server->LocalPort()) + ".sock").toStdString()));
}

// What lies at the socket's path when a server starts: a file left by a
// server that ended is replaced, anything that is no socket is refused.
TEST_F(ServerFixture, WhatTheSocketPathHoldsAtTheStart)
{
    const std::string path = server->SocketFile();
    const std::string port = std::to_string(server->LocalPort());
    server->Stop();
    EXPECT_FALSE(std::filesystem::exists(path));

    // A socket nobody answers on any more.
    ::close(SilentLocalListener(path));
    ASSERT_TRUE(std::filesystem::is_socket(path));
    IniFile(ini).WriteString("LVMessageServer", "Port", port);
    server->Start();
    EXPECT_EQ(Exchange("8001|1|AreYouThere?\r\n", true), "answeryes\r\n");
    server->Stop();

    // A plain file, a folder, a link: refused, left as they are.
    struct Row {
        const char* what;
        std::function<void()> make;
    } rows[] = {
        {"file", [&] { std::ofstream(path) << "x"; }},
        {"folder", [&] { std::filesystem::create_directory(path); }},
        {"link", [&] { std::filesystem::create_symlink("/etc/passwd", path); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.make();
        try {
            server->Start();
            ADD_FAILURE() << "listened over a " << r.what;
        } catch (const EmsError& e) {
            EXPECT_EQ(std::string(e.what()), path + " exists and is not a socket");
        }
        EXPECT_FALSE(server->Listening());
        EXPECT_FALSE(std::filesystem::is_socket(std::filesystem::symlink_status(path)));
        std::filesystem::remove(path);
    }
}

// The question port on IPv6 addresses as configured; an address that is
// none leaves the local socket alone answering.
TEST_F(ServerFixture, QuestionPortOnIPv6)
{
    struct Row {
        const char* address;
        const char* listening; // "" when the TCP port fails
    } rows[] = {{"::1", "::1"}, {"::", "::"}, {"::1::2", ""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        const uint16_t port = FreePort();
        IniFile(ini).WriteString("LVMessageServer", "Address", r.address);
        IniFile(ini).WriteInteger("LVMessageServer", "Port", port);
        server->Start();
        ASSERT_TRUE(server->Listening());
        EXPECT_EQ(server->LocalAddress(), r.listening);
        EXPECT_EQ(server->TcpError().empty(), *r.listening != 0) << server->TcpError();
        if (*r.listening) {
            auto f = std::async(std::launch::async, [port] {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHostIPv6, port);
                if (!s.waitForConnected(60000))
                    return std::string("<refused>");
                s.write("8001|1|AreYouThere?\r\n");
                QByteArray got;
                while (!got.contains('\n') && s.waitForReadyRead(60000))
                    got += s.readAll();
                return got.toStdString();
            });
            WaitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
            EXPECT_EQ(f.get(), "answeryes\r\n");
        } else {
            EXPECT_EQ(server->TcpError(), std::string(r.address) + ":" + std::to_string(port) + ": Not an IPv6 address");
        }
        EXPECT_EQ(Exchange("8001|1|AreYouThere?\r\n", true), "answeryes\r\n");
    }
}

// The local socket names the user who connected; TCP names nobody.
TEST_F(ServerFixture, LocalSocketTellsWhoAsks)
{
    std::vector<std::optional<uid_t>> asked;
    server->OnInfoRequest = [&](TLVMessageServer* sender, const std::string&, std::string& answer) {
        asked.push_back(sender->CurrentLocalUid());
        answer = sender->CurrentPeer();
    };
    EXPECT_EQ(Exchange("x|1|y\r\n", true), "local socket\r\n");
    EXPECT_EQ(Exchange("x|1|y\r\n", false).rfind("127.0.0.1:", 0), 0u);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(asked[1], std::nullopt);

    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's request needs root to switch users";
    const std::string path = server->SocketFile();
    ::chmod(dir.path().toLocal8Bit().constData(), 0711); // the other user may reach the socket
    auto f = std::async(std::launch::async, [path] {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(1);
            ::_exit(RawLocalExchange(path, "x|1|y\r\n") == "local socket\r\n" ? 0 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    });
    WaitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(f.get(), 0);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2], std::optional<uid_t>(65534));
}

// Silent clients are dropped at the time-out; descriptors come back.
TEST_F(ServerFixture, FiftySilentClientsDropped)
{
    const int before = OpenFdCount();
    int started = 0, stopped = 0, most = 0;
    server->OnMessageServerStarted = [&](TLVMessageServer* s) {
        ++started;
        most = std::max(most, s->ConnectionCount());
    };
    server->OnMessageServerStopped = [&](TLVMessageServer*) { ++stopped; };
    std::vector<int> clients;
    const auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) {
        const int fd = ConnectSilent(server->LocalPort());
        clients.push_back(fd);
        // Taken by the server: held, or closed at once.
        const int had = started;
        ASSERT_TRUE(WaitUntil([&] { return started > had || Ended(fd); })) << i;
    }
    EXPECT_EQ(most, server->MaxPerPeer); // all from one user
    // Every client sees its connection end (closed or reset): the held ones
    // at the time-out, not before.
    auto ended = [&] { return std::all_of(clients.begin(), clients.end(), Ended); };
    EXPECT_TRUE(WaitUntil(ended));
    EXPECT_GE(Seconds(t0), 0.9);
    for (int fd : clients)
        ::close(fd);
    EXPECT_TRUE(WaitUntil(
        [&] { return server->ConnectionCount() == 0 && started == stopped && OpenFdCount() == before; }));
    EXPECT_EQ(server->ConnectionCount(), 0);
    EXPECT_EQ(started, stopped);
    EXPECT_EQ(OpenFdCount(), before);
}

// Silent peers can't hold the channel: each gets a few slots, which come
// back after RequestTimeout however long Timeout is (an hour: any wait
// for it would hit the deadline); another user's flood of silent
// connections, held for an hour, leaves the server's own user answered.
TEST_F(ServerFixture, SilentPeersCannotHoldTheChannel)
{
    IniFile(ini).WriteInteger("LVMessageServer", "Timeout", 3600);
    server->RequestTimeout = 1;
    server->Start();
    int started = 0, most = 0;
    server->OnMessageServerStarted = [&](TLVMessageServer* s) {
        ++started;
        most = std::max(most, s->ConnectionCount());
    };
    auto openSilent = [this](int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i)
            fds.push_back(ConnectSilent(server->LocalPort()));
        return fds;
    };

    // Each new one takes the slot of the one that waited longest: all ten
    // are taken, never more than a peer's share held at once, and the six
    // oldest were closed for the newer ones. The rest go at RequestTimeout,
    // not before.
    const auto t0 = Clock::now();
    auto mine = openSilent(10);
    ASSERT_TRUE(WaitUntil([&] { return started == 10; }));
    EXPECT_EQ(most, server->MaxPerPeer);
    EXPECT_TRUE(std::all_of(mine.begin(), mine.begin() + 6, Ended));
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
    EXPECT_GE(Seconds(t0), 0.9);
    EXPECT_TRUE(std::all_of(mine.begin(), mine.end(), Ended));
    for (int fd : mine)
        ::close(fd);

    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's flood needs root to switch users";
    // The flood's connections would hold their slots for an hour.
    server->RequestTimeout = 3600;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    most = 0;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        auto fds = openSilent(300);
        (void)!::write(ready[1], "x", 1);
        ::sleep(600);
        ::_exit(0);
    }
    // The server keeps accepting while the child floods it.
    EXPECT_TRUE(WaitUntil(
        [&] {
            pollfd p{ready[0], POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        }));
    // Answered while the flood holds its slots, and the flood never held
    // more than its own slots (the one more is this request's).
    EXPECT_EQ(Exchange("8001|1|AreYouThere?\r\n"), "answeryes\r\n");
    EXPECT_LE(most, server->MaxPerPeer + 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Connections held open by a user, by another user or by anyone up to the
// server's cap never keep a new request from being answered: at a cap the
// connection that has waited longest is closed for the new one.
TEST_F(ServerFixture, HeldConnectionsMakeRoomForANewRequest)
{
    IniFile(ini).WriteInteger("LVMessageServer", "Timeout", 60);
    server->Start(); // RequestTimeout stays at 5 s: the held ones outlive the test's waits
    struct Case {
        const char* what;
        int maxConnections;
        int maxPerPeer;
        int held;
        bool overTcp; // held on the TCP port, which has slots of its own
    } cases[] = {
        {"the user's own share", 32, 4, 4, false},
        {"more than the user's share", 32, 4, 12, false},
        {"the whole socket", 6, 32, 6, false},
        {"the whole TCP port", 6, 32, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->MaxConnections = c.maxConnections;
        server->MaxPerPeer = c.maxPerPeer;
        int started = 0;
        server->OnMessageServerStarted = [&](TLVMessageServer*) { ++started; };
        std::vector<int> held;
        for (int i = 0; i < c.held; ++i) {
            held.push_back(c.overTcp ? ConnectSilent(server->LocalPort()) : ConnectLocalStream(server->SocketFile()));
            ASSERT_TRUE(WaitUntil([&] { return started == i + 1; })) << i;
        }
        EXPECT_EQ(Exchange("8001|1|AreYouThere?\r\n", true), "answeryes\r\n");
        // The one that waited longest went for it (none of the TCP port's),
        // the newest still wait.
        EXPECT_EQ(Ended(held.front()), !c.overTcp);
        EXPECT_FALSE(Ended(held.back()));
        for (int fd : held)
            ::close(fd);
        ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
    }
}

// A listener of another user on the message socket is not taken for a
// running server: the probe says so and answers no.
TEST_F(ServerFixture, ProbeTrustsOnlyOwnOrRootListeners)
{
    UseQtEventsInWaits();
    TCheckInstanceObject probe(dir.filePath("probe.ini").toStdString());
    std::vector<std::string> said;
    probe.OnUntrusted = [&](const std::string& text) { said.push_back(text); };
    EXPECT_TRUE(probe.ProbeSocket(server->SocketFile()));
    EXPECT_TRUE(said.empty());

    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's listener needs root to switch users";
    QTemporaryDir theirs;
    ::chmod(theirs.path().toLocal8Bit().constData(), 0777);
    const std::string path = theirs.filePath("msg.sock").toStdString();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        const int l = OpenLocalListeningSocket(path, 0666, 8);
        if (l < 0)
            ::_exit(1);
        const int flags = ::fcntl(l, F_GETFL);
        ::fcntl(l, F_SETFL, flags & ~O_NONBLOCK);
        (void)!::write(ready[1], "x", 1);
        for (;;) {
            int c = ::accept(l, nullptr, nullptr);
            char buf[64];
            (void)!::recv(c, buf, sizeof buf, 0);
            (void)!::send(c, "answeryes\r\n", 11, MSG_NOSIGNAL);
            ::close(c);
        }
    }
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    EXPECT_FALSE(probe.ProbeSocket(path));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "The message socket " + path + " is held by user 65534, not by this server's user; starting anyway.");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(MessageSettings, DefaultsWrittenOnFirstRun)
{
    QTemporaryDir dir;
    const std::string ini = dir.filePath("PlmTray.ini").toStdString();
    TLVMessageClient client(ini);
    IniFile f(ini);
    EXPECT_EQ(f.ReadString("LVMessageClient", "Host"), "127.0.0.1");
    EXPECT_EQ(f.ReadString("LVMessageClient", "Port"), "1081");
    EXPECT_EQ(f.ReadString("LVMessageClient", "Timeout"), "60");
    EXPECT_EQ(client.Server(), "127.0.0.1");
    EXPECT_EQ(client.Port, 1081);
    client.SetServer("10.1.2.3:8701");
    EXPECT_EQ(client.Server(), "10.1.2.3");
    EXPECT_EQ(client.Port, 8701);

    TLVMessageServer server(ini);
    server.ReadSettings();
    EXPECT_EQ(server.Port, 1081);
    EXPECT_EQ(server.Timeout, 60);
    server.Port = 8701;
    server.SaveSettings();
    EXPECT_EQ(f.ReadString("LVMessageServer", "Port"), "8701");
    EXPECT_EQ(f.ReadString("LVMessageServer", "Timeout"), "60");

}

TEST(MessageSettings, AFileThatCantBeWrittenStillGivesTheDefaults)
{
    // Nothing can create this file, not even root: a read-only install.
    const std::string ini = "/proc/self/no-such-folder/LvFTPSrv.ini";
    std::unique_ptr<TLVMessageClient> client;
    ASSERT_NO_THROW(client = std::make_unique<TLVMessageClient>(ini));
    EXPECT_EQ(client->Server(), "127.0.0.1");
    EXPECT_EQ(client->Port, 1081);
    TLVMessageServer server(ini);
    ASSERT_NO_THROW(server.ReadSettings());
    EXPECT_EQ(server.Port, 1081);
    EXPECT_EQ(server.Address, "127.0.0.1");
    // A value to record that can't be written is the caller's to report.
    server.Port = 8701;
    EXPECT_THROW(server.SaveSettings(), std::exception);
}

// The client in the server's own thread: its waits keep the loop running.
TEST_F(ServerFixture, ClientRoundTripInOneThread)
{
    UseQtEventsInWaits();
    TLVMessageClient client(dir.filePath("LvFTPCfg.ini").toStdString());
    client.SocketPath = server->SocketFile();
    client.Timeout = 5;
    std::string reply;
    client.SendRequest("8001|1|AreYouThere?", reply);
    EXPECT_EQ(reply, "answeryes");
    client.SendRequest("|||", reply);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(client.Socket().Handle(), -1);
    SetThreadWaitHook(nullptr);
}

TEST(MessageClient, FailuresCloseTheSocket)
{
    App();
    QTemporaryDir dir;
    TLVMessageClient client(dir.filePath("c.ini").toStdString());
    client.Timeout = 1;
    const int before = OpenFdCount();
    std::string reply;
    // No socket at all, and one that nobody listens on any more.
    const std::string path = dir.filePath("msg.sock").toStdString();
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale);
        if (stale)
            ::close(SilentLocalListener(path));
        client.SocketPath = path;
        try {
            client.SendRequest("|||", reply);
            ADD_FAILURE();
        } catch (const EWinsockError& e) {
            EXPECT_STREQ(e.what(), "[10061] Connection refused");
        }
        EXPECT_EQ(OpenFdCount(), before);
    }
    std::filesystem::remove(path);

    const int silent = SilentLocalListener(path);
    EXPECT_THROW(client.SendRequest("|||", reply), EmsTimedOutError);
    EXPECT_EQ(client.Socket().Handle(), -1);
    ::close(silent);
}

// The probe: no socket, a dead one, a silent listener, a live server, one
// that closes without a word; ServerRunning finds the socket as clients do.
TEST_F(ServerFixture, InstanceProbe)
{
    UseQtEventsInWaits();
    TCheckInstanceObject probe(dir.filePath("probe.ini").toStdString());
    QTemporaryDir other;
    const std::string path = other.filePath("msg.sock").toStdString();
    EXPECT_FALSE(probe.ProbeSocket(path));
    ::close(SilentLocalListener(path));
    EXPECT_FALSE(probe.ProbeSocket(path));
    std::filesystem::remove(path);
    // Waits of the probe, seen by the wait hook (which keeps the loop
    // running too).
    int waits = 0;
    SetThreadWaitHook([&] {
        ++waits;
        QCoreApplication::processEvents();
    });
    {
        const int silent = SilentLocalListener(path);
        auto t0 = Clock::now();
        EXPECT_FALSE(probe.ProbeSocket(path));
        EXPECT_GE(Seconds(t0), 1.5); // its time-out, not sooner
        EXPECT_GT(waits, 0);
        ::close(silent);
        std::filesystem::remove(path);
    }
    {
        // Accepts, reads the line, closes without a reply.
        const int l = SilentLocalListener(path);
        auto closer = std::async(std::launch::async, [l] {
            pollfd p{l, POLLIN, 0};
            ::poll(&p, 1, 60000);
            const int c = ::accept(l, nullptr, nullptr);
            char buf[16];
            (void)!::recv(c, buf, sizeof buf, 0);
            ::close(c);
        });
        EXPECT_TRUE(probe.ProbeSocket(path));
        closer.get();
        ::close(l);
    }
    EXPECT_TRUE(probe.ProbeSocket(server->SocketFile()));
    EXPECT_EQ(seen.back(), "|||");

    // ServerRunning asks the socket that MessageSocketPath finds: here the
    // settings folder's (no other server of this port anywhere).
    const char* windir = std::getenv("PELLOM_WINDIR");
    const std::string savedWindir = windir ? windir : "";
    ::setenv("PELLOM_WINDIR", server->SocketFolder.c_str(), 1);
    probe.MessagePort = server->LocalPort();
    EXPECT_TRUE(probe.ServerRunning());
    // Where no server is, the probe finds that without waiting.
    probe.MessagePort = FreePort();
    waits = 0;
    EXPECT_FALSE(probe.ServerRunning());
    EXPECT_EQ(waits, 0);
    if (windir)
        ::setenv("PELLOM_WINDIR", savedWindir.c_str(), 1);
    else
        ::unsetenv("PELLOM_WINDIR");
    SetThreadWaitHook(nullptr);
}
