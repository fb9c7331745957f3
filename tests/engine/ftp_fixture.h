// A running engine on its own thread and a blocking scripted FTP client
// for the engine tests.
#pragma once

#include "server/engine/ftpserver.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ftptest {

// Creates one QCoreApplication per process if none exists; argc and argv are static because Qt
// requires them to stay valid for the whole life of the application object, which is never
// deleted.
inline void EnsureApp()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "pellom_tests_engine";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

// The engine lives on its own thread so the tests can use plain blocking sockets.
class EngineThread {
public:
    // ctx_ is moved to the started thread so each Run executes there; the server is created,
    // configured and started on that thread. Port "0" lets the system choose, and ListeningPort
    // reads back the port actually bound.
    explicit EngineThread(const std::function<void(pellom::TFtpServer&)>& setup)
    {
        EnsureApp();
        thread_.start();
        ctx_.moveToThread(&thread_);
        // Capturing by reference is fine because Run blocks until the lambda has returned.
        Run([&] {
            server = new pellom::TFtpServer();
            server->Addr = "127.0.0.1";
            server->Port = "0";
            setup(*server);
            server->Start();
            port = server->ListeningPort();
        });
    }
    ~EngineThread()
    {
        // The server is destroyed on its own thread before that thread is stopped.
        Run([&] { delete server; });
        thread_.quit();
        thread_.wait();
    }
    // Runs fn on the engine's thread and waits for it.
    void Run(const std::function<void()>& fn)
    {
        // BlockingQueuedConnection blocks the caller until fn has run on ctx_'s thread, so Run
        // must not be called from the engine thread itself or it deadlocks.
        QMetaObject::invokeMethod(&ctx_, fn, Qt::BlockingQueuedConnection);
    }
    pellom::TFtpServer* server = nullptr;
    uint16_t port = 0;

private:
    QThread thread_;
    QObject ctx_;
};

// Blocking loopback connect with 10 s send and receive timeouts; from binds the local address
// first. Returns -1 when the connect fails.
inline int ConnectTo(uint16_t port, const char* from = nullptr)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (from) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &b.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void WriteAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE;
        // an error or timeout ends the loop with the rest unsent.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

// Reads until the peer closes, an error, or the socket's receive timeout, and returns whatever
// arrived.
inline std::string ReadAll(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Control connection.
class Ctrl {
public:
    explicit Ctrl(uint16_t port) : fd(ConnectTo(port)) {}
    ~Ctrl()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void Send(const std::string& raw) { WriteAll(fd, raw); }
    // One reply line without CR LF; "<closed>" at the end of the connection.
    std::string Line()
    {
        for (;;) {
            size_t lf = buf.find('\n');
            if (lf != std::string::npos) {
                std::string l = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                if (!l.empty() && l.back() == '\r')
                    l.pop_back();
                return l;
            }
            char b[4096];
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0)
                return "<closed>";
            buf.append(b, static_cast<size_t>(n));
        }
    }
    std::string Cmd(const std::string& c)
    {
        Send(c + "\r\n");
        return Line();
    }
    // The USER reply is discarded; success means the PASS reply starts with "230".
    bool Login(const std::string& u = "u", const std::string& p = "p")
    {
        Line();   // banner
        Cmd("USER " + u);
        return Cmd("PASS " + p).rfind("230", 0) == 0;
    }
    // PASV: the port offered (0 on failure).
    uint16_t PasvPort()
    {
        std::string r = Cmd("PASV");
        int h1, h2, h3, h4, p1, p2;
        size_t open = r.find('(');
        // Only the numbers after the first '(' are parsed; (127,0,0,1,195,80) gives 195*256+80 =
        // 50000. The host numbers are ignored and Pasv connects to loopback.
        if (open == std::string::npos
            || std::sscanf(r.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
            return 0;
        return static_cast<uint16_t>(p1 * 256 + p2);
    }
    // PASV and a connected data socket (-1 on failure).
    int Pasv(const char* from = nullptr)
    {
        uint16_t p = PasvPort();
        return p ? ConnectTo(p, from) : -1;
    }
    // PORT to a fresh listener; returns the listener (accept after the command).
    int Port()
    {
        // Binding to port 0 lets the kernel choose and getsockname reads it back; 50000 is sent as
        // "195,80".
        int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        socklen_t len = sizeof a;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        int p = ntohs(a.sin_port);
        std::string r = Cmd("PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256));
        EXPECT_EQ(r, "200 Port command successful.");
        return l;
    }
    // The listener's receive timeout bounds accept to 10 s; the listener is closed either way and
    // the accepted socket gets the same timeouts as ConnectTo.
    static int Accept(int listener)
    {
        timeval tv{10, 0};
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int d = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (d >= 0) {
            ::setsockopt(d, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(d, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        return d;
    }
    int fd;
    std::string buf;
};

// A temporary folder tree removed at the end.
struct TempDir {
    TempDir()
    {
        char t[] = "/tmp/pellom_engXXXXXX";
        // mkdtemp fills in the XXXXXX in place and creates the folder.
        path = ::mkdtemp(t);
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

inline void WriteFile(const std::string& p, const std::string& data)
{
    std::ofstream(p, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Linear congruential bytes, taking bits 16 to 23 of each state: seed 7 gives state 3429651764 and
// first byte 108. The same n and seed always give the same string, so data can be regenerated to
// compare transfers.
inline std::string Pattern(size_t n, uint32_t seed = 7)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// The usual server: one account "u"/"p" with the given home.
inline std::function<void(pellom::TFtpServer&)> WithHome(const std::string& home,
                                                         std::function<void(pellom::TFtpServer&)> more = {})
{
    // Only "u"/"p" is accepted, but HomeDirectory is set on every attempt; more runs afterwards
    // and can add settings or replace OnAuthenticate.
    return [home, more](pellom::TFtpServer& s) {
        s.OnAuthenticate = [home](pellom::TFtpServer*, pellom::TFtpCtrlSocket* c, const std::string& u,
                                  const std::string& p, bool& ok) {
            ok = u == "u" && p == "p";
            c->HomeDirectory = home;
        };
        if (more)
            more(s);
    };
}

} // namespace ftptest
