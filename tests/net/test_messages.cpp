#include "net/messages.h"
#include "net/probe.h"
#include "peer.h"
#include "tests/support/qt_app.h"
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <memory>

#include <QEventLoop>
#include <QTemporaryDir>

#include <fcntl.h>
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

    // One raw exchange while this thread runs the server's loop.
    std::string Exchange(const std::string& bytes)
    {
        const uint16_t port = server->LocalPort();
        auto f = std::async(std::launch::async, [port, bytes] { return RawExchange(port, bytes); });
        WaitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8000);
        return f.get();
    }
};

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        std::string got = Exchange(c.request);
        if (c.reply == "<none>")
            EXPECT_TRUE(got == "" || got == "<reset>") << got;
        else
            EXPECT_EQ(got, c.reply);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "9998|1|startit"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "bare LF"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "no line end"), 0);
    WaitUntil([&] { return server->ConnectionCount() == 0; }, 2000);
    EXPECT_EQ(server->ConnectionCount(), 0);
}

TEST_F(ServerFixture, ListensOnLoopbackByDefault)
{
    EXPECT_EQ(server->LocalAddress(), "127.0.0.1");
    EXPECT_EQ(IniFile(ini).ReadString("LVMessageServer", "Address"), "127.0.0.1");
    TLVMessageServer second(ini);
    IniFile(ini).WriteInteger("LVMessageServer", "Port", server->LocalPort());
    try {
        second.Start();
        FAIL() << "two servers on one port";
    } catch (const EWinsockError& e) {
        EXPECT_STREQ(e.what(), "[10048] Address already in use");
    }
}

// Silent clients are dropped at the time-out; descriptors come back.
TEST_F(ServerFixture, FiftySilentClientsDropped)
{
    WaitUntil([] { return false; }, 50); // settle
    const int before = OpenFdCount();
    int started = 0, stopped = 0;
    server->OnMessageServerStarted = [&](TLVMessageServer*) { ++started; };
    server->OnMessageServerStopped = [&](TLVMessageServer*) { ++stopped; };
    std::vector<int> clients;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->LocalPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 50; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        clients.push_back(fd);
        WaitUntil([] { return false; }, 5); // let the server accept
    }
    EXPECT_LE(server->ConnectionCount(), server->MaxConnections);
    // Every client sees its connection end (closed or reset) within the time-out.
    auto ended = [&] {
        int n = 0;
        for (int fd : clients) {
            pollfd p{fd, POLLIN, 0};
            char b;
            if (::poll(&p, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_PEEK) <= 0)
                ++n;
        }
        return n == int(clients.size());
    };
    auto t0 = Clock::now();
    EXPECT_TRUE(WaitUntil(ended, 4000));
    EXPECT_LT(Seconds(t0), 3.0);
    for (int fd : clients)
        ::close(fd);
    WaitUntil([&] { return server->ConnectionCount() == 0; }, 1000);
    WaitUntil([] { return false; }, 50);
    EXPECT_EQ(server->ConnectionCount(), 0);
    EXPECT_EQ(started, stopped);
    EXPECT_EQ(OpenFdCount(), before);
}

// Silent peers can't hold the channel: each gets a few slots, which come
// back after RequestTimeout however long Timeout is; another user's flood
// of silent connections leaves the server's own user answered at once.
TEST_F(ServerFixture, SilentPeersCannotHoldTheChannel)
{
    IniFile(ini).WriteInteger("LVMessageServer", "Timeout", 60);
    server->RequestTimeout = 1;
    server->Start();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->LocalPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto openSilent = [&sa](int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            fds.push_back(fd);
        }
        return fds;
    };

    auto mine = openSilent(10);
    WaitUntil([] { return false; }, 200);
    EXPECT_EQ(server->ConnectionCount(), server->MaxPerPeer);
    auto t0 = Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }, 3000));
    EXPECT_LT(Seconds(t0), 2.0);
    for (int fd : mine)
        ::close(fd);

    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's flood needs root to switch users";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        auto fds = openSilent(300);
        (void)!::write(ready[1], "x", 1);
        ::sleep(30);
        ::_exit(0);
    }
    // The server keeps accepting while the child floods it.
    EXPECT_TRUE(WaitUntil(
        [&] {
            pollfd p{ready[0], POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        },
        10000));
    WaitUntil([] { return false; }, 300);
    EXPECT_LE(server->ConnectionCount(), server->MaxPerPeer);
    t0 = Clock::now();
    EXPECT_EQ(Exchange("8001|1|AreYouThere?\r\n"), "answeryes\r\n");
    EXPECT_LT(Seconds(t0), 1.0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A listener of another user on the message port is not taken for a
// running server: the probe says so and answers no.
TEST_F(ServerFixture, ProbeTrustsOnlyOwnOrRootListeners)
{
    UseQtEventsInWaits();
    TCheckInstanceObject probe(dir.filePath("probe.ini").toStdString(),
                               dir.filePath("PellomProfiles.dat").toStdString());
    std::vector<std::string> said;
    probe.OnUntrusted = [&](const std::string& text) { said.push_back(text); };
    EXPECT_TRUE(probe.ProbeAddress("127.0.0.1", server->LocalPort()));
    EXPECT_TRUE(said.empty());

    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's listener needs root to switch users";
    const uint16_t port = FreePort();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        int l = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 8) != 0)
            ::_exit(1);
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
    EXPECT_FALSE(probe.ProbeAddress("127.0.0.1", port));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("held by user 65534"), std::string::npos) << said[0];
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

    EXPECT_EQ(MessageServerAddress(ini), "127.0.0.1");
    f.WriteString("LVMessageServer", "Address", "0.0.0.0");
    EXPECT_EQ(MessageServerAddress(ini), "127.0.0.1");
    f.WriteString("LVMessageServer", "Address", "10.0.0.7");
    EXPECT_EQ(MessageServerAddress(ini), "10.0.0.7");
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
    client.SetServer("127.0.0.1");
    client.Port = server->LocalPort();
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
    client.Port = FreePort();
    const int before = OpenFdCount();
    std::string reply;
    try {
        client.SendRequest("|||", reply);
        FAIL();
    } catch (const EWinsockError& e) {
        EXPECT_STREQ(e.what(), "[10061] Connection refused");
    }
    EXPECT_EQ(OpenFdCount(), before);

    ScriptedPeer silent({}, 3000);
    client.Port = silent.Port();
    EXPECT_THROW(client.SendRequest("|||", reply), EmsTimedOutError);
    EXPECT_EQ(client.Socket().Handle(), -1);
}

// The probe: a refusing port, a silent listener, a live server, one that
// closes without a word; and ServerRunning's order of waits.
TEST_F(ServerFixture, InstanceProbe)
{
    UseQtEventsInWaits();
    TCheckInstanceObject probe(dir.filePath("probe.ini").toStdString(),
                               dir.filePath("PellomProfiles.dat").toStdString());
    EXPECT_FALSE(probe.ProbeAddress("127.0.0.1", FreePort()));
    {
        ScriptedPeer silent({}, 4000);
        auto t0 = Clock::now();
        EXPECT_FALSE(probe.ProbeAddress("127.0.0.1", silent.Port()));
        EXPECT_GE(Seconds(t0), 1.5);
        EXPECT_LT(Seconds(t0), 3.5);
    }
    {
        ScriptedPeer closer({});
        EXPECT_TRUE(probe.ProbeAddress("127.0.0.1", closer.Port()));
    }
    EXPECT_TRUE(probe.ProbeAddress("127.0.0.1", server->LocalPort()));
    EXPECT_EQ(seen.back(), "|||");

    // No pauses: with nobody on the port every profile is asked at once.
    auto quick = [&](bool expected) {
        auto t0 = Clock::now();
        EXPECT_EQ(probe.ServerRunning(), expected);
        EXPECT_LT(Seconds(t0), 0.5);
    };
    IniFile profiles(dir.filePath("PellomProfiles.dat").toStdString());
    profiles.WriteInteger("General", "NumServers", 0);
    quick(false);

    IniFile(dir.filePath("probe.ini").toStdString()).WriteString("LVMessageServer", "Address", "0.0.0.0");
    profiles.WriteInteger("General", "NumServers", 2);
    profiles.WriteString("FTP_2", "AdminAddr", "127.0.0.1");
    probe.MessagePort = FreePort();
    quick(false);

    // A live server on its configured loopback address.
    IniFile(dir.filePath("probe.ini").toStdString()).WriteString("LVMessageServer", "Address", "127.0.0.1");
    profiles.WriteString("FTP_1", "AdminAddr", "0.0.0.0");
    probe.MessagePort = server->LocalPort();
    quick(true);

    // A server on all addresses: each profile's AdminAddr, "0.0.0.0" being
    // the local address.
    IniFile(dir.filePath("probe.ini").toStdString()).WriteString("LVMessageServer", "Address", "0.0.0.0");
    profiles.WriteString("FTP_1", "AdminAddr", "127.0.0.2"); // nobody there
    profiles.WriteString("FTP_2", "AdminAddr", "0.0.0.0");
    probe.LocalAddress = "127.0.0.1";
    quick(true);
    SetThreadWaitHook(nullptr);
}
