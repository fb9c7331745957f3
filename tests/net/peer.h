// Test helpers: a scripted loopback peer and a descriptor counter.
#pragma once
#include "tests/support/qt_app.h"
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>

namespace testpeer {

inline int OpenFdCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// A listening socket on 127.0.0.1 with a free port.
inline int ListenLoopback(uint16_t& port, int backlog = 16)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, backlog);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// A port where nothing listens (bound, then released).
inline uint16_t FreePort()
{
    uint16_t p;
    int fd = ListenLoopback(p);
    ::close(fd);
    return p;
}

inline void SendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        off += size_t(r);
    }
}

// A pause that lasts until the test calls Release(): what follows comes
// after an event the test saw, not after a time.
constexpr int kUntilReleased = -1;

// One step of a peer's script: send bytes, then wait `pauseMs` (or until
// released).
struct Step {
    std::string bytes;
    int pauseMs = 0;
};

// Accepts one connection and plays the script; closes unless keepOpenMs > 0,
// in which case it holds the connection that long first (kUntilReleased:
// until Release()).
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<Step> script, int keepOpenMs = 0)
    {
        lfd_ = ListenLoopback(port_);
        th_ = std::thread([this, script = std::move(script), keepOpenMs] {
            int c = ::accept(lfd_, nullptr, nullptr);
            if (c < 0)
                return;
            for (const auto& s : script) {
                if (!s.bytes.empty())
                    SendAll(c, s.bytes);
                Pause(s.pauseMs);
            }
            Pause(keepOpenMs);
            // read what the client sent, for the record
            char buf[4096];
            timeval tv{0, 100000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            for (;;) {
                ssize_t r = ::recv(c, buf, sizeof buf, 0);
                if (r <= 0)
                    break;
                received.append(buf, size_t(r));
            }
            ::close(c);
        });
    }
    ~ScriptedPeer()
    {
        Release();
        ::shutdown(lfd_, SHUT_RDWR);
        if (th_.joinable())
            th_.join();
        ::close(lfd_);
    }
    uint16_t Port() const { return port_; }
    // Ends every pause of kUntilReleased, the one under way and later ones.
    void Release()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::string received;

private:
    void Pause(int ms)
    {
        if (ms == kUntilReleased) {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [this] { return released_; });
        } else if (ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::thread th_;
};

// One QCoreApplication for the whole test program.
inline QCoreApplication* App()
{
    pellom::testsupport::EnsureApp();
    return QCoreApplication::instance();
}

inline double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace testpeer
