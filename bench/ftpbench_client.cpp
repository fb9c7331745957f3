// Load client for the FTP benchmarks: many sessions in threads with plain
// blocking sockets, so the client side stays cheap and the same for every
// server.
//
//   ftpbench_client files  PORT USER PASS SESSIONS NFILES [DIR]
//       every session logs in and downloads DIR/f0000 .. f<NFILES-1> (PASV)
//       prints: files <seconds> <transfers> <bytes>
//   ftpbench_client logins PORT USER PASS WORKERS COUNT
//       WORKERS threads each do COUNT connect/USER/PASS/QUIT rounds
//       prints: logins <seconds> <count>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int Connect(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

struct Ctrl {
    int fd = -1;
    std::string buf;
    bool ok = true;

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
            if (n <= 0) {
                ok = false;
                return "";
            }
            buf.append(b, static_cast<size_t>(n));
        }
    }
    // A whole reply (multi-line aware); returns its code.
    int Reply()
    {
        std::string l = Line();
        if (l.size() < 3)
            return ok = false, 0;
        if (l.size() > 3 && l[3] == '-') {
            std::string end = l.substr(0, 3) + " ";
            for (;;) {
                std::string m = Line();
                if (!ok)
                    return 0;
                if (m.compare(0, 4, end) == 0)
                    break;
            }
        }
        return std::atoi(l.substr(0, 3).c_str());
    }
    void Send(const std::string& s)
    {
        std::string line = s + "\r\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            ok = false;
    }
    int Cmd(const std::string& s)
    {
        Send(s);
        return Reply();
    }
    bool Login(int port, const std::string& user, const std::string& pass)
    {
        fd = Connect(port);
        if (fd < 0)
            return false;
        if (Reply() != 220)
            return false;
        int c = Cmd("USER " + user);
        if (c == 331)
            c = Cmd("PASS " + pass);
        return c == 230;
    }
    ~Ctrl()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens the data connection of a PASV; on failure says why in `why`.
int Pasv(Ctrl& k, std::string& why)
{
    k.Send("PASV");
    std::string l = k.Line();
    while (l.size() > 3 && l[3] == '-')
        l = k.Line();
    size_t open = l.find('(');
    int h[4], p1, p2;
    if (open == std::string::npos
        || std::sscanf(l.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &p1, &p2) != 6) {
        why = "PASV reply \"" + l + "\"";
        return -1;
    }
    int d = Connect(p1 * 256 + p2);
    if (d < 0)
        why = "connect to PASV port " + std::to_string(p1 * 256 + p2) + ": " + std::strerror(errno);
    return d;
}

// Counts a failure and says what failed (the first few only).
void Fail(std::atomic<long long>& failures, const std::string& what)
{
    if (++failures <= 5)
        std::fprintf(stderr, "failure: %s\n", what.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s files PORT USER PASS SESSIONS NFILES [DIR]\n"
                             "       %s logins PORT USER PASS WORKERS COUNT\n", argv[0], argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    int port = std::atoi(argv[2]);
    std::string user = argv[3], pass = argv[4];
    int workers = std::atoi(argv[5]);
    int count = std::atoi(argv[6]);
    std::string dir = argc > 7 ? argv[7] : "small";
    std::atomic<long long> bytes{0}, done{0}, failures{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            if (mode == "files") {
                Ctrl k;
                if (!k.Login(port, user, pass) || k.Cmd("TYPE I") != 200) {
                    Fail(failures, "login");
                    return;
                }
                std::vector<char> buf(1 << 16);
                for (int i = 0; i < count; ++i) {
                    int n = (i + w * 37) % count;   // sessions start at different files
                    char name[64];
                    std::snprintf(name, sizeof name, "%s/f%04d", dir.c_str(), n);
                    std::string why;
                    int d = Pasv(k, why);
                    if (d < 0) {
                        Fail(failures, why);
                        return;
                    }
                    int c = k.Cmd(std::string("RETR ") + name);
                    if (c != 150 && c != 125) {
                        ::close(d);
                        Fail(failures, "RETR reply " + std::to_string(c));
                        continue;
                    }
                    ssize_t r;
                    while ((r = ::recv(d, buf.data(), buf.size(), 0)) > 0)
                        bytes += r;
                    ::close(d);
                    if (int e = k.Reply(); e != 226)
                        Fail(failures, "end reply " + std::to_string(e));
                    else
                        ++done;
                }
                k.Cmd("QUIT");
            } else {
                for (int i = 0; i < count; ++i) {
                    Ctrl k;
                    if (!k.Login(port, user, pass)) {
                        Fail(failures, "login");
                        continue;
                    }
                    k.Cmd("QUIT");
                    ++done;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (mode == "files")
        std::printf("files %.3f %lld %lld\n", secs, done.load(), bytes.load());
    else
        std::printf("logins %.3f %lld\n", secs, done.load());
    if (failures > 0)
        std::fprintf(stderr, "%lld failures\n", failures.load());
    return failures > 0 ? 1 : 0;
}
