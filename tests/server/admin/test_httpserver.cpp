// The HTTP server component on its own, with short limits, driven by plain
// sockets from a client thread while the test's loop serves.
#include "tests/server/host/qt_loop.h"
#include "platform/http/httpserver.h"

#include <arpa/inet.h>
#include <atomic>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
        server.SetFallback([this](const THttpRequest& r) {
            ++handled;
            return THttpResponse::Html("page " + r.EncodedPath());
        });
        server.Listen("127.0.0.1", 0);
    }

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

TEST_F(HttpServerTest, AtACapTheConnectionWaitingLongestMakesRoomAndLoopbackCountsAsOneAddress)
{
    // No time-out closes anything here: every close seen is the cap's.
    server.IdleTimeoutMs = 3600000;
    server.HeadTimeoutMs = 3600000;
    const std::string other = OtherLocalAddress();
    // The same steps against either cap, each connection from a loopback
    // address of its own: the one waiting for its next request goes for a
    // new one; connections in the middle of a request stay, and when no
    // connection waits, the new one is closed.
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
        const auto seen = Drive([port, &other, &cap] {
            const std::string get = "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";
            std::map<std::string, std::string> seen;
            Client waiting(port, "127.0.0.1");
            waiting.Send(get);
            seen["first reply"] = waiting.Read(30000, "page /p").substr(0, 12);
            Client busy1(port, "127.0.0.2"), busy2(port, "127.0.0.3");
            busy1.Send("GET /p HTTP/1.1\r\n");
            busy2.Send("GET /p HTTP/1.1\r\n");
            Client fourth(port, "127.0.0.4");
            fourth.Send(get);
            seen["fourth"] = fourth.Read(30000, "page /p").substr(0, 12);
            seen["waiting one after the fourth"] = waiting.Read(30000);
            Client fifth(port, "127.0.0.5");
            fifth.Send("GET /p HTTP/1.1\r\n");
            seen["fourth after the fifth"] = fourth.Read(30000);
            Client sixth(port, "127.0.0.6");
            seen["sixth"] = sixth.Read(30000);
            for (Client* c : {&busy1, &busy2, &fifth})
                c->Send("Host: x\r\n\r\n");
            for (Client* c : {&busy1, &busy2, &fifth})
                seen["busy ones"] += c->Read(30000, "page /p").substr(0, 12) + ";";
            if (!other.empty() && cap.total > 3) {
                Client elsewhere(port, other.c_str());
                elsewhere.Send(get);
                seen["another address"] = elsewhere.Read(30000, "page /p").substr(0, 12);
            }
            return seen;
        });
        std::map<std::string, std::string> want = {
            {"first reply", "HTTP/1.1 200"},
            {"fourth", "HTTP/1.1 200"},
            {"waiting one after the fourth", "<EOF>"},
            {"fourth after the fifth", "<EOF>"},
            {"sixth", "<EOF>"},
            {"busy ones", "HTTP/1.1 200;HTTP/1.1 200;HTTP/1.1 200;"},
        };
        if (!other.empty() && cap.total > 3)
            want["another address"] = "HTTP/1.1 200";
        EXPECT_EQ(seen, want) << cap.cap;
    }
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
