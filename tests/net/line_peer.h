// A scripted line-protocol server for client tests: accepts one connection
// on 127.0.0.1, sends a greeting and hands every received line to a handler
// that answers. Records the lines. Every wait is bounded; the destructor
// closes everything and joins.
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pellom::linepeer {

// Listening socket on addr with a free port.
inline int Listen(const char* addr, uint16_t& port)
{
    // SOCK_CLOEXEC keeps the socket from leaking into child processes such as the Python helpers.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR allows binding while earlier test sockets on the address still linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    // Port 0 lets the kernel pick a free port. getsockname then reads back the one chosen, in
    // network byte order, which is why ntohs follows.
    sa.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 8);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// Accepts one connection within timeoutMs; -1 when none came.
inline int AcceptWithin(int lfd, int timeoutMs)
{
    pollfd p{lfd, POLLIN, 0};
    // Both a time-out (0) and a poll error return -1 without calling accept.
    if (::poll(&p, 1, timeoutMs) <= 0)
        return -1;
    return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Connects from `from` (a loopback address) to 127.0.0.1:port.
inline int ConnectFrom(const char* from, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    inet_pton(AF_INET, from, &la.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void SendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. Partial sends loop until all bytes are out.
        ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        // On error or a zero-byte send the rest of the string is dropped without a report.
        if (r <= 0)
            return;
        off += size_t(r);
    }
}

// Reads everything until the peer closes (bounded by timeoutMs).
inline std::string ReadAll(int fd, int timeoutMs = 10000)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    // Polls in 100 ms slices so the deadline is checked. Whatever arrived is returned when the
    // peer closes or time runs out.
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        out.append(buf, size_t(r));
    }
    return out;
}

// One worker thread accepts, reads and calls the handler. The test thread reads the recorded lines
// through Lines(), which shares `lines_` with the worker under `m_`.
class LinePeer {
public:
    // Returns false to close the connection after the answer.
    using Handler = std::function<bool(LinePeer&, const std::string& line)>;

    // The socket is listening before the thread starts, so Port() is valid as soon as the
    // constructor returns.
    LinePeer(std::string greeting, Handler handler) : handler_(std::move(handler))
    {
        lfd_ = Listen("127.0.0.1", port_);
        th_ = std::thread([this, greeting] { Run(greeting); });
    }
    ~LinePeer()
    {
        // Setting `stop_` ends the read loop within one 100 ms poll, and Join then waits for the
        // thread. The descriptors are closed only after it has stopped.
        stop_ = true;
        Join();
        if (conn_ >= 0)
            ::close(conn_);
        ::close(lfd_);
    }
    uint16_t Port() const { return port_; }
    // Appends CRLF and is meant to be called from the handler on the worker thread.
    void Reply(const std::string& text) { SendAll(conn_, text + "\r\n"); }
    // Waits for the conversation to end (the client closed, or 20 s).
    void Join()
    {
        if (th_.joinable())
            th_.join();
    }
    // Returns a copy taken under the lock, so the caller can iterate while the worker keeps
    // appending.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    bool Saw(const std::string& prefix)
    {
        for (const auto& l : Lines())
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

private:
    // The connection has to arrive within 20 s. After that, the conversation lasts until the
    // handler returns false, the client closes, `stop_` is set or the link stays silent for 20 s.
    void Run(const std::string& greeting)
    {
        conn_ = AcceptWithin(lfd_, 20000);
        if (conn_ < 0)
            return;
        if (!greeting.empty())
            Reply(greeting);
        std::string buf;
        // The idle deadline is pushed back by 20 s after each chunk received.
        auto idleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && std::chrono::steady_clock::now() < idleEnd) {
            size_t lf;
            // Handles every complete line already buffered before reading more. A trailing partial
            // line waits for its LF.
            while ((lf = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                // Dropping a final CR makes CRLF and bare LF lines look the same.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                {
                    // Recorded before the handler runs, so even the line that ends the
                    // conversation appears in Lines().
                    std::lock_guard<std::mutex> g(m_);
                    lines_.push_back(line);
                }
                // shutdown in both directions gives the client end-of-file at once. The descriptor
                // itself is closed by the destructor.
                if (!handler_(*this, line)) {
                    ::shutdown(conn_, SHUT_RDWR);
                    return;
                }
            }
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char tmp[65536];
            ssize_t r = ::recv(conn_, tmp, sizeof tmp, 0);
            // Zero means the client closed. Either zero or an error ends the conversation.
            if (r <= 0)
                return;
            buf.append(tmp, size_t(r));
            idleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        }
    }

    Handler handler_;
    int lfd_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

} // namespace pellom::linepeer
