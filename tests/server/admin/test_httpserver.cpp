// The HTTP server component on its own, with short limits, driven by plain
// sockets from a client thread while the test's loop serves.
#include "tests/server/host/qt_loop.h"
#include "platform/http/httpserver.h"

#include <QHostInfo>

#include <arpa/inet.h>
#include <atomic>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace pellom;

namespace {

// A blocking client connection from a chosen loopback address.
struct Client {
    int fd = -1;
    Client(int port, const char* from = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void Send(const std::string& s) const { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // Closes with a reset (SO_LINGER 0) instead of an orderly close.
    void Reset()
    {
        if (fd < 0)
            return;
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        fd = -1;
    }
    // What arrives until the peer closes, until arrives or ms pass; "<EOF>"
    // marks a close.
    std::string Read(int ms, const std::string& until = {}) const
    {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return out;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return out + "<EOF>";
            out.append(buf, static_cast<size_t>(n));
            if (!until.empty() && out.find(until) != std::string::npos)
                return out;
        }
    }
};

class HttpServerTest : public ::testing::Test {
protected:
    THttpServer server;
    std::atomic<int> handled{0};
    // "/held" replies are made on workers that wait for heldRelease.
    std::atomic<int> heldStarted{0};
    std::atomic<bool> heldRelease{false};

    void SetUp() override
    {
        EnsureQtApp();
        server.IdleTimeoutMs = 400;
        server.HeadTimeoutMs = 400;
        server.BodyTimeoutMs = 400;
        server.MaxHeadBytes = 4096;
        server.MaxConnectionsPerPeer = 3;
        server.MaxConnections = 5;
        server.Route(QStringLiteral("/slow"), false, [](const THttpRequest&) {
            // Made on a worker for longer than any of the time-outs.
            return THttpResponse::FromWorker([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                return std::function<THttpResponse()>([] { return THttpResponse::Html("made late"); });
            });
        });
        server.Route(QStringLiteral("/held"), false, [this](const THttpRequest&) {
            return THttpResponse::FromWorker([this] {
                ++heldStarted;
                while (!heldRelease)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return std::function<THttpResponse()>([] { return THttpResponse::Html("made late"); });
            });
        });
        server.SetFallback([this](const THttpRequest& r) {
            ++handled;
            return THttpResponse::Html("page " + r.EncodedPath());
        });
        server.Listen("127.0.0.1", 0);
    }

    void TearDown() override { heldRelease = true; }

    // Runs client on a thread while the loop serves; its result. ms is a
    // hang deadline (the client's reads have their own).
    template <typename Fn>
    auto Drive(Fn client, int ms = 300000)
    {
        auto f = std::async(std::launch::async, client);
        WaitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, ms);
        return f.get();
    }
};

} // namespace

TEST_F(HttpServerTest, SlowAndOversizedRequestsAreCutOffWhileARequestMadeLateStillGetsItsReply)
{
    const int port = server.Port();
    const std::string fill(1000, 'x');
    struct Case {
        const char* name;
        std::function<std::string()> run;
        const char* expect; // the start of what the client sees
        bool closed;
    };
    const Case cases[] = {
        {"head trickled past its deadline",
         [&] {
             // Cut while the lines still come (for a minute if need be): a
             // deadline that each line started anew would never end it.
             Client c(port);
             std::string got;
             c.Send("GET /a HTTP/1.1\r\n");
             for (int i = 0; i < 400 && got.empty(); ++i) {
                 c.Send("X-Line: " + std::to_string(i) + "\r\n");
                 got = c.Read(150);
             }
             return got.empty() ? std::string("still open after a minute of lines") : got + c.Read(30000);
         },
         "<EOF>", true},
        {"head larger than the cap",
         [&] {
             Client c(port);
             c.Send("GET /a HTTP/1.1\r\n");
             for (int i = 0; i < 6; ++i)
                 c.Send("X-Fill: " + fill + "\r\n");
             return c.Read(30000);
         },
         "HTTP/1.1 431 ", true},
        {"silent connection",
         [&] {
             Client c(port);
             return c.Read(30000);
         },
         "<EOF>", true},
        {"reply made on a worker outlasts the idle and head time-outs",
         [&] {
             Client c(port);
             c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
             return c.Read(30000, "made late");
         },
         "HTTP/1.1 200 ", false},
        {"HEAD is GET without the body",
         [&] {
             // All the connection brings until the idle time-out closes it:
             // the head alone.
             Client c(port);
             c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n");
             return c.Read(30000);
         },
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n<EOF>", true},
    };
    for (const Case& c : cases) {
        const std::string got = Drive(c.run);
        EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.name << ": " << got.substr(0, 200);
        EXPECT_EQ(got.size() >= 5 && got.compare(got.size() - 5, 5, "<EOF>") == 0, c.closed) << c.name;
    }
    // The HEAD reply had no body: the page text came with the GET only.
    const std::string get = Drive([&] {
        Client c(port);
        c.Send("GET /h HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.Read(30000, "page /h");
    });
    EXPECT_NE(get.find("\r\n\r\npage /h"), std::string::npos) << get;
}

namespace {

// A local IPv4 address that is not loopback, or "" when the machine has
// none.
std::string OtherLocalAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

TEST_F(HttpServerTest, AtACapTheAddressHoldingTheMostMakesRoomAndLoopbackCountsAsOneAddress)
{
    // No time-out closes anything here: every close seen is the cap's.
    server.IdleTimeoutMs = 3600000;
    server.HeadTimeoutMs = 3600000;
    const std::string other = OtherLocalAddress();
    const std::string get = "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";
    // The same steps against either cap, every connection from loopback. A
    // peer holding half-sent requests (one address, or one each from many)
    // only ever closes its own connections; the administrator's (the
    // preferred address) are never closed for another's; connections whose
    // reply is being made are never closed, and when only such are left the
    // new connection is closed as it comes.
    const struct {
        const char* cap;
        int total, perPeer;
    } caps[] = {{"per address", 10, 3}, {"in all", 3, 10}};
    for (const auto& cap : caps) {
        // A fresh start: the connections of the last round are all gone.
        server.Stop();
        server.Listen("127.0.0.1", 0);
        const int port = server.Port();
        server.MaxConnections = cap.total;
        server.MaxConnectionsPerPeer = cap.perPeer;
        server.Preferred = {};
        const auto seen = Drive([&] {
            std::map<std::string, std::string> seen;
            Client admin(port, "127.0.0.1");
            admin.Send(get);
            seen["admin"] = admin.Read(30000, "page /p").substr(0, 12);
            // One address floods with half-sent requests.
            Client f1(port, "127.0.0.2"), f2(port, "127.0.0.2");
            f1.Send("GET /p HTTP/1.1\r\n");
            f2.Send("GET /p HTTP/1.1\r\n");
            Client f3(port, "127.0.0.2");
            f3.Send("GET /p HTTP/1.1\r\n");
            seen["oldest of the flood"] = f1.Read(30000);
            admin.Send(get);
            seen["admin's waiting connection"] = admin.Read(30000, "page /p").substr(0, 12);
            Client second(port, "127.0.0.1");
            second.Send(get);
            seen["admin's new connection"] = second.Read(30000, "page /p").substr(0, 12);
            seen["next of the flood"] = f2.Read(30000);
            // The flood from an address each: the administrator, logged in,
            // keeps its connections.
            server.Preferred = [](const QHostAddress& a) { return a == QHostAddress("127.0.0.1"); };
            Client g1(port, "127.0.0.3");
            g1.Send("GET /p HTTP/1.1\r\n");
            Client g2(port, "127.0.0.4");
            g2.Send("GET /p HTTP/1.1\r\n");
            admin.Send(get);
            seen["admin after the spread flood"] = admin.Read(30000, "page /p").substr(0, 12);
            for (Client* c : {&f3, &g1, &g2})
                c->Send("Host: x\r\n\r\n");
            std::string rest;
            for (Client* c : {&f3, &g1, &g2})
                rest += c->Read(30000, "page /p").substr(0, 12) + ";";
            seen["flood finished"] = rest;
            return seen;
        });
        const std::map<std::string, std::string> want = {
            {"admin", "HTTP/1.1 200"},
            {"oldest of the flood", "<EOF>"},
            {"admin's waiting connection", "HTTP/1.1 200"},
            {"admin's new connection", "HTTP/1.1 200"},
            {"next of the flood", "<EOF>"},
            {"admin after the spread flood", "HTTP/1.1 200"},
            // Only the newest of the flood is left.
            {"flood finished", "<EOF>;<EOF>;HTTP/1.1 200;"},
        };
        EXPECT_EQ(seen, want) << cap.cap;
    }
    // Replies being made are never closed for a new connection: at the cap
    // of those, the new one is closed. The two replies are held on their
    // workers until the new connection has had its answer.
    server.MaxConnections = 2;
    server.MaxConnectionsPerPeer = 2;
    const int port = server.Port();
    const auto slow = Drive([this, port] {
        Client a(port), b(port);
        a.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
        b.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
        for (int i = 0; i < 12000 && heldStarted < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Client c(port);
        std::string seen = c.Read(30000) + ";";
        heldRelease = true;
        seen += a.Read(30000, "made late").substr(0, 12) + ";" + b.Read(30000, "made late").substr(0, 12);
        return seen;
    });
    EXPECT_EQ(slow, "<EOF>;HTTP/1.1 200;HTTP/1.1 200");
    EXPECT_EQ(PeerGroup("127.45.6.7"), "127.0.0.1");
    EXPECT_EQ(PeerGroup("::ffff:127.0.0.9"), "127.0.0.1");
    EXPECT_EQ(PeerGroup("::1"), "127.0.0.1");
    EXPECT_EQ(PeerGroup("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(PeerGroup("192.0.2.7"), "192.0.2.7");
}

TEST_F(HttpServerTest, ARefusalFollowedByAResetLeavesTheServerServing)
{
    // Each refusal (and the cut-offs) with the peer resetting the
    // connection at once: the reply is still queued then, and the socket
    // goes while it is. Run under the sanitizer build too.
    const int port = server.Port();
    server.MaxRequestBytes = 8192;
    server.HeadTimeoutMs = 100;
    server.MaxConnections = 40;
    server.MaxConnectionsPerPeer = 40;
    const std::string fill(5000, 'x');
    const struct {
        const char* name;
        std::string bytes; // sent, then the reset
    } kinds[] = {
        {"400 length and chunked", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"413 too large", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + std::string(12000, 'b')},
        {"431 head too large", "GET /p HTTP/1.1\r\nX-Fill: " + fill + "\r\n"},
        {"head time-out", "GET /p HTTP/1.1\r\n"},
    };
    for (const auto& kind : kinds) {
        const bool waitForCut = std::string(kind.name) == "head time-out";
        Drive([&] {
            for (int i = 0; i < 25; ++i) {
                Client c(port);
                c.Send(kind.bytes);
                if (waitForCut)
                    std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 100 : 90));
                c.Reset();
            }
            return 0;
        });
    }
    // At the cap: the new connection is closed as it comes, and reset.
    server.MaxConnections = 2;
    Drive([port] {
        Client a(port), b(port);
        a.Send("GET /p HTTP/1.1\r\n");
        b.Send("GET /p HTTP/1.1\r\n");
        for (int i = 0; i < 25; ++i) {
            Client c(port);
            c.Reset();
        }
        return 0;
    });
    server.MaxConnections = 40;
    // The server goes on serving (the resets are handled while it does).
    const std::string after = Drive([port] {
        Client c(port);
        c.Send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.Read(30000, "page /p");
    });
    EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
}

namespace {

// Waits until the server has read what the client sent (its end of the
// connection holds nothing unread: /proc/net/tcp), for up to 5 s.
void WaitUntilRead(const Client& c, int serverPort)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&a), &len);
    char local[16], remote[16];
    std::snprintf(local, sizeof local, ":%04X", serverPort);
    std::snprintf(remote, sizeof remote, ":%04X", ntohs(a.sin_port));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        bool unread = true;
        while (std::getline(tcp, line)) {
            std::istringstream f(line);
            std::string slot, l, r, state, queues;
            f >> slot >> l >> r >> state >> queues;
            if (l.size() >= 5 && r.size() >= 5 && l.substr(l.size() - 5) == local && r.substr(r.size() - 5) == remote)
                unread = queues.substr(queues.find(':') + 1) != "00000000";
        }
        if (!unread)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

TEST(HttpHost, NamedByTheListenersAddressPortAndOwnNames)
{
    const QHostAddress lo4("127.0.0.1"), lo6("::1"), lan("192.0.2.10");
    const TOwnHost v4{lo4, lo4, 8880}, v6{lo6, lo6, 8880}, other{lan, lan, 8880}, web{lo4, lo4, 80},
        every{QHostAddress(QHostAddress::AnyIPv4), lo4, 8880};
    const std::string hostName = QHostInfo::localHostName().toLower().toStdString();
    using V = THostVerdict;
    const struct {
        std::string authority;
        const TOwnHost& own;
        V verdict;
    } rows[] = {
        {"127.0.0.1:8880", v4, V::Own},
        {"127.0.0.1", v4, V::Foreign}, // no port is port 80
        {"127.0.0.1", web, V::Own},
        {"127.0.0.1:80", web, V::Own},
        {"127.0.0.1:8881", v4, V::Foreign},
        {"LOCALHOST:8880", v4, V::Own},
        {"localhost.:8880", v4, V::Own},
        {"127.0.0.1.:8880", v4, V::Own},
        {"localhost..:8880", v4, V::Foreign},
        {"evil.test:8880", v4, V::Foreign}, // a name that resolves here: rebinding
        {"127.0.0.2:8880", v4, V::Foreign},
        {"127.1:8880", v4, V::Foreign},
        {"2130706433:8880", v4, V::Foreign},
        {"0x7f.0.0.1:8880", v4, V::Foreign},
        {"127.000.000.001:8880", v4, V::Foreign},
        {"[::ffff:127.0.0.1]:8880", v4, V::Own},
        {"[::1]:8880", v6, V::Own},
        {"[0:0:0:0:0:0:0:1]:8880", v6, V::Own},
        {"[::1]", v6, V::Foreign},
        {"localhost:8880", v6, V::Own},
        {"::1:8880", v6, V::Malformed},
        {"[::1%lo]:8880", v6, V::Malformed},
        {"[::1]x:8880", v6, V::Malformed},
        {"[127.0.0.1]:8880", v4, V::Malformed},
        {"192.0.2.10:8880", other, V::Own},
        {"localhost:8880", other, V::Foreign}, // not reached over loopback
        {"127.0.0.1:8880", other, V::Foreign},
        {"127.0.0.1:8880", every, V::Own},
        {hostName + ":8880", every, V::Own},
        {hostName + ".:8880", every, V::Own},
        {hostName + ":8880", v4, V::Foreign}, // a listener of one address answers to it only
        {"evil.test:8880", every, V::Foreign},
        {"", v4, V::Malformed},
        {":8880", v4, V::Malformed},
        {"127.0.0.1:", v4, V::Malformed},
        {"127.0.0.1:08880", v4, V::Malformed},
        {"127.0.0.1:+8880", v4, V::Malformed},
        {"127.0.0.1:0", v4, V::Malformed},
        {"127.0.0.1:65536", v4, V::Malformed},
        {"user@127.0.0.1:8880", v4, V::Malformed},
        {"a b:8880", v4, V::Malformed},
        {"127.0.0.1:8880:8880", v4, V::Malformed},
    };
    for (const auto& r : rows)
        EXPECT_EQ(JudgeHost(r.authority, r.own), r.verdict)
            << r.authority << " at " << r.own.Listen.toString().toStdString() << ":" << r.own.Port;
}

TEST(HttpRequestLine, OnlyCleanHttpOneLinesAreRead)
{
    const struct {
        const char* line;
        bool whole;
        int status;
    } rows[] = {
        {"GET / HTTP/1.1", true, 0},
        {"POST /login HTTP/1.0", true, 0},
        {"OPTIONS * HTTP/1.1", true, 0},
        {"GET http://127.0.0.1:8880/x HTTP/1.1", true, 0},
        {"HELLO THERE", true, 400},
        {"GET", true, 400},
        {"GET /", true, 400},
        {"GET  / HTTP/1.1", true, 400},
        {"GET / HTTP/1.1 ", true, 400},
        {"GET x HTTP/1.1", true, 400},
        {"GET * HTTP/1.1", true, 400},
        {"GET https://127.0.0.1/ HTTP/1.1", true, 400},
        {"CONNECT 127.0.0.1:443 HTTP/1.1", true, 400},
        {"GET /\r HTTP/1.1", true, 400},
        {"GET /\x80 HTTP/1.1", true, 400},
        {"GET / FOO/1.1", true, 400},
        {"GET / HTTP/1.10", true, 400},
        {"GET / HTTP/2.0", true, 505},
        {"GET / HTTP/0.9", true, 505},
        {"get / HTTP/1.1", true, 501},
        {"BREW /pot HTTP/1.1", true, 501},
        {"GE", false, 0},
        {"GET /a", false, 0},
        {"GET /a HTTP/1", false, 0},
        {"HEL", false, 501}, // no method begins so: refused before its end comes
        {"G\x01", false, 400},
        {"GET /a HTTPS", false, 400},
    };
    for (const auto& r : rows)
        EXPECT_EQ(RequestLineStatus(r.line, r.whole), r.status) << r.line << (r.whole ? "" : " (so far)");
}

TEST_F(HttpServerTest, RequestsThatAreNoCleanHttpOrForAnotherHostRunNothing)
{
    server.OnlyOwnHost = true;
    std::vector<THttpRefusal> refusals;
    server.OnRefused = [&refusals](const THttpRefusal& r) { refusals.push_back(r); };
    const int port = server.Port();
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string host = "Host: " + own + "\r\n";
    const std::string post = "POST /p HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* what;
        std::string bytes;
        int status; // what comes back; the handler runs exactly for 200
    } rows[] = {
        {"own address", "GET /a HTTP/1.1\r\n" + host + "\r\n", 200},
        {"localhost", "GET /a HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", 200},
        {"name in capitals, trailing dot", "GET /a HTTP/1.1\r\nHost: LocalHost.:" + std::to_string(port) + "\r\n\r\n", 200},
        {"HTTP/1.0 with its Host", "GET /a HTTP/1.0\r\n" + host + "\r\n", 200},
        {"own absolute target", "GET http://" + own + "/a HTTP/1.1\r\n" + host + "\r\n", 200},
        {"another name", "GET /a HTTP/1.1\r\nHost: evil.test:" + std::to_string(port) + "\r\n\r\n", 421},
        {"no port (80)", "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421},
        {"another name in the target", "GET http://evil.test:" + std::to_string(port) + "/a HTTP/1.1\r\n" + host + "\r\n", 421},
        {"no Host", "GET /a HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", 400},
        {"Host twice, the same", "GET /a HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"Host twice, another second", "GET /a HTTP/1.1\r\n" + host + "Host: evil.test\r\n\r\n", 400},
        {"Host that is no host", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"no request line", "HELLO THERE\r\n\r\n", 400},
        {"a method alone", "GET\r\n\r\n", 400},
        {"unknown method", "BREW /pot HTTP/1.1\r\n" + host + "\r\n", 501},
        {"HTTP/2.0", "GET /a HTTP/2.0\r\n" + host + "\r\n", 505},
        {"header without a colon", "GET /a HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", 400},
        {"control byte in a header", "GET /a HTTP/1.1\r\n" + host + "X-A: b\x01c\r\n\r\n", 400},
        {"folded header", "GET /a HTTP/1.1\r\n" + host + "X-A: b\r\n c\r\n\r\n", 400},
        {"chunks", post + "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n", 200},
        {"chunk size no hex number", post + "zz\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size negative", post + "-3\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size empty", post + "\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size 0x", post + "0x3\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk longer than its size", post + "3\r\nabcd\r\n0\r\n\r\n", 400},
        {"chunk size of 16 digits", post + "000000000000000f\r\n", 400},
        {"chunk beyond the cap", post + "fffffff\r\n", 413},
        {"coding other than chunked", "POST /p HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400},
        {"length with a sign", "POST /p HTTP/1.1\r\n" + host + "Content-Length: +3\r\n\r\nabc", 400},
        {"length list", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 3, 3\r\n\r\nabc", 400},
        {"length in hex", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 0x3\r\n\r\nabc", 400},
        {"two lengths", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
    };
    for (const auto& r : rows) {
        const int before = handled;
        const size_t refusedBefore = refusals.size();
        const std::string got = Drive([&] {
            Client c(port);
            c.Send(r.bytes);
            return c.Read(30000, "page /");
        });
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(r.status)) << r.what << ": " << got.substr(0, 80);
        EXPECT_EQ(handled - before, r.status == 200 ? 1 : 0) << r.what;
        EXPECT_EQ(refusals.size() - refusedBefore, r.status == 200 ? 0u : 1u) << r.what;
        if (r.status != 200 && refusals.size() > refusedBefore)
            EXPECT_EQ(refusals.back().Status, r.status) << r.what;
    }
    // A request line sent a byte at a time is refused as soon as it can't
    // become HTTP, not dropped without a word.
    const std::string trickled = Drive([port] {
        Client c(port);
        for (const char ch : std::string("XY"))
            c.Send(std::string(1, ch));
        return c.Read(30000);
    });
    EXPECT_EQ(trickled.substr(0, 12), "HTTP/1.1 501") << trickled;
    // A clean request in pieces that end between a CR and its LF, each
    // read by the server before the next is sent, is served.
    const std::string pieces = Drive([port, &host] {
        Client c(port);
        for (const std::string& piece : {std::string("GET /bytes HTTP/1.1\r"), "\n" + host + "\r", std::string("\n")}) {
            c.Send(piece);
            WaitUntilRead(c, port);
        }
        return c.Read(30000, "page /bytes");
    });
    EXPECT_EQ(pieces.substr(0, 12), "HTTP/1.1 200") << pieces;
}
