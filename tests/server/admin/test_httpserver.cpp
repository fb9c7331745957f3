// The HTTP server component on its own, with short limits, driven by plain
// sockets from a client thread while the test's loop serves.
#include "tests/server/host/qt_loop.h"
#include "platform/http/httpserver.h"

#include <arpa/inet.h>
#include <atomic>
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

    // Runs client on a thread while the loop serves; its result.
    template <typename Fn>
    auto Drive(Fn client, int ms = 8000)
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
             Client c(port);
             std::string got;
             c.Send("GET /a HTTP/1.1\r\n");
             for (int i = 0; i < 8 && got.empty(); ++i) {
                 c.Send("X-Line: " + std::to_string(i) + "\r\n");
                 got = c.Read(150);
             }
             return got + c.Read(1000);
         },
         "<EOF>", true},
        {"head larger than the cap",
         [&] {
             Client c(port);
             c.Send("GET /a HTTP/1.1\r\n");
             for (int i = 0; i < 6; ++i)
                 c.Send("X-Fill: " + fill + "\r\n");
             return c.Read(2000);
         },
         "HTTP/1.1 431 ", true},
        {"silent connection",
         [&] {
             Client c(port);
             return c.Read(2000);
         },
         "<EOF>", true},
        {"reply made on a worker outlasts the idle and head time-outs",
         [&] {
             Client c(port);
             c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
             return c.Read(2500, "made late");
         },
         "HTTP/1.1 200 ", false},
        {"HEAD is GET without the body",
         [&] {
             Client c(port);
             c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n");
             return c.Read(300);
         },
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string got = Drive(c.run);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.name << ": " << got.substr(0, 200);
        EXPECT_EQ(got.size() >= 5 && got.compare(got.size() - 5, 5, "<EOF>") == 0, c.closed) << c.name;
        EXPECT_LT(ms, 2600) << c.name;
    }
    // The HEAD reply had no body: the page text came with the GET only.
    const std::string get = Drive([&] {
        Client c(port);
        c.Send("GET /h HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.Read(300);
    });
    EXPECT_NE(get.find("\r\n\r\npage /h"), std::string::npos) << get;
}

TEST_F(HttpServerTest, ConnectionsAreCappedPerPeerAndInAll)
{
    const int port = server.Port();
    // Three from one address are taken, a fourth is closed at once; two
    // more from another address fill the server; a sixth from a third
    // address is closed too. Those taken still get their pages.
    const auto outcome = Drive([port] {
        std::vector<std::unique_ptr<Client>> held;
        std::vector<std::string> seen;
        for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2",
                                 "127.0.0.3"}) {
            held.push_back(std::make_unique<Client>(port, from));
            held.back()->Send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        for (auto& c : held)
            seen.push_back(c->Read(300).substr(0, 12));
        return seen;
    });
    const std::vector<std::string> want = {"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 200", "<EOF>",
                                           "HTTP/1.1 200", "HTTP/1.1 200", "<EOF>"};
    EXPECT_EQ(outcome, want);
    // Once they are gone there is room again.
    RunFor(200);
    const std::string again = Drive([port] {
        Client c(port, "127.0.0.3");
        c.Send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.Read(300);
    });
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again;
}
