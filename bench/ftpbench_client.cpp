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
//   ftpbench_client list   PORT USER PASS WORKERS COUNT [DIR]
//       every session logs in and lists DIR (LIST, PASV) COUNT times
//       prints: list <seconds> <listings> <entries>
//   ftpbench_client upload PORT USER PASS LOCAL REMOTE
//       one binary STOR of the file LOCAL, sent with sendfile (a client that
//       copies nothing, so that the server, not the client, sets the pace)
//       prints: upload <seconds> <bytes>
//   ftpbench_client download PORT USER PASS REMOTE
//       one binary RETR of REMOTE, its bytes dropped in the kernel
//       (MSG_TRUNC: nothing copied, so that the server sets the pace)
//       prints: download <seconds> <bytes>
//   ftpbench_client idle   PORT USER PASS SESSIONS FILE SERVERPID
//       logs SESSIONS sessions in and keeps them idle, then times one more
//       session (login, RETR FILE, QUIT); the server's memory is the sum
//       over SERVERPID and its descendants, before and with the sessions
//       prints: idle <seconds of the extra session> <sessions held>
//               <PSS KiB before> <PSS KiB with> <RSS KiB before> <RSS KiB with>
#include "tests/support/ftp_test_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using pellom::testsupport::FtpTestClient;

// Children of each process, from /proc/<pid>/stat.
std::vector<int> ProcessTree(int root)
{
    std::map<int, std::vector<int>> children;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(f, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            int ppid = 0;
            rest >> state >> ppid;
            children[ppid].push_back(pid);
        }
        ::closedir(d);
    }
    std::vector<int> out{root};
    for (size_t i = 0; i < out.size(); ++i)
        for (int c : children[out[i]])
            out.push_back(c);
    return out;
}

// Pss and Rss in KiB, summed over the process tree.
std::pair<long long, long long> TreeMemory(int root)
{
    long long pss = 0, rss = 0;
    for (int pid : ProcessTree(root)) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        std::getline(f, key); // the address range line
        long long kb;
        std::string unit;
        while (f >> key >> kb >> unit) {
            if (key == "Pss:")
                pss += kb;
            else if (key == "Rss:")
                rss += kb;
        }
    }
    return {pss, rss};
}

void RaiseFileLimit()
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Counts a failure and says what failed (the first few only).
void Fail(std::atomic<long long>& failures, const std::string& what)
{
    if (++failures <= 5)
        std::fprintf(stderr, "failure: %s\n", what.c_str());
}

// Logs in, and starts one binary transfer (command) over a passive data
// connection; returns its socket, or -1 after saying what failed. t0 is
// when the transfer began, after the login.
int StartTransfer(FtpTestClient& k, const std::string& user, const std::string& pass, const std::string& command,
                  std::chrono::steady_clock::time_point& t0)
{
    if (!k.Ok() || !k.Login(user, pass) || k.Code("TYPE I") != 200) {
        std::fprintf(stderr, "failure: login\n");
        return -1;
    }
    t0 = std::chrono::steady_clock::now();
    std::string why;
    const int d = k.Pasv(nullptr, &why);
    if (d < 0) {
        std::fprintf(stderr, "failure: %s\n", why.c_str());
        return -1;
    }
    const int c = k.Code(command);
    if (c != 150 && c != 125) {
        ::close(d);
        std::fprintf(stderr, "failure: %s reply %d\n", command.substr(0, 4).c_str(), c);
        return -1;
    }
    return d;
}

int Upload(int port, const std::string& user, const std::string& pass, const char* local, const std::string& remote)
{
    const int file = ::open(local, O_RDONLY | O_CLOEXEC);
    struct stat st { };
    if (file < 0 || ::fstat(file, &st) != 0) {
        std::fprintf(stderr, "failure: cannot read %s\n", local);
        return 1;
    }
    FtpTestClient k(static_cast<uint16_t>(port), nullptr, 30);
    std::chrono::steady_clock::time_point t0;
    const int d = StartTransfer(k, user, pass, "STOR " + remote, t0);
    if (d < 0)
        return 1;
    off_t off = 0;
    while (off < st.st_size) {
        const ssize_t n = ::sendfile(d, file, &off, static_cast<size_t>(st.st_size - off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
    ::close(d);
    ::close(file);
    const int end = k.Reply();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    k.Code("QUIT");
    if (end != 226 || off != st.st_size) {
        std::fprintf(stderr, "failure: upload ended with %d after %lld bytes\n", end, static_cast<long long>(off));
        return 1;
    }
    std::printf("upload %.3f %lld\n", secs, static_cast<long long>(off));
    return 0;
}

int Download(int port, const std::string& user, const std::string& pass, const std::string& remote)
{
    FtpTestClient k(static_cast<uint16_t>(port), nullptr, 30);
    std::chrono::steady_clock::time_point t0;
    const int d = StartTransfer(k, user, pass, "RETR " + remote, t0);
    if (d < 0)
        return 1;
    long long got = 0;
    for (;;) {
        const ssize_t n = ::recv(d, nullptr, 1 << 30, MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(d);
    const int end = k.Reply();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    k.Code("QUIT");
    if (end != 226) {
        std::fprintf(stderr, "failure: download ended with %d after %lld bytes\n", end, got);
        return 1;
    }
    std::printf("download %.3f %lld\n", secs, got);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "download")
        return Download(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
    if (argc == 7 && std::string(argv[1]) == "upload")
        return Upload(std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6]);
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: %s files PORT USER PASS SESSIONS NFILES [DIR]\n"
                     "       %s logins PORT USER PASS WORKERS COUNT\n"
                     "       %s list PORT USER PASS WORKERS COUNT [DIR]\n"
                     "       %s upload PORT USER PASS LOCAL REMOTE\n"
                     "       %s download PORT USER PASS REMOTE\n"
                     "       %s idle PORT USER PASS SESSIONS FILE SERVERPID\n",
                     argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    int port = std::atoi(argv[2]);
    std::string user = argv[3], pass = argv[4];
    int workers = std::atoi(argv[5]);
    int count = std::atoi(argv[6]);
    std::string dir = argc > 7 ? argv[7] : "small";
    std::atomic<long long> bytes{0}, done{0}, failures{0};
    if (mode == "idle") {
        if (argc < 8)
            return 2;
        RaiseFileLimit();
        const std::string file = argv[6];
        const int serverPid = std::atoi(argv[7]);
        const auto before = TreeMemory(serverPid);
        // Logged in by 16 threads (forking peers are slow to log in).
        constexpr int kOpeners = 16;
        std::vector<std::vector<std::unique_ptr<FtpTestClient>>> heldBy(kOpeners);
        std::vector<std::thread> openers;
        for (int t = 0; t < kOpeners; ++t)
            openers.emplace_back([&, t] {
                for (int i = t; i < workers; i += kOpeners) {
                    auto k = std::make_unique<FtpTestClient>(static_cast<uint16_t>(port), nullptr, 60);
                    if (!k->Ok() || !k->Login(user, pass)) {
                        Fail(failures, "idle login " + std::to_string(i));
                        continue;
                    }
                    heldBy[t].push_back(std::move(k));
                }
            });
        for (auto& t : openers)
            t.join();
        std::vector<std::unique_ptr<FtpTestClient>> held;
        for (auto& v : heldBy)
            for (auto& k : v)
                held.push_back(std::move(k));
        std::this_thread::sleep_for(std::chrono::seconds(1)); // let the server settle
        const auto with = TreeMemory(serverPid);
        auto t0 = std::chrono::steady_clock::now();
        FtpTestClient k(static_cast<uint16_t>(port), nullptr, 30);
        if (!k.Ok() || !k.Login(user, pass) || k.Code("TYPE I") != 200) {
            Fail(failures, "extra login");
        } else {
            int d = k.Pasv();
            const int c = d < 0 ? 0 : k.Code("RETR " + file);
            if (c != 150 && c != 125) {
                Fail(failures, "extra RETR");
            } else {
                char buf[65536];
                ssize_t r;
                while ((r = ::recv(d, buf, sizeof buf, 0)) > 0)
                    bytes += r;
                if (k.Reply() != 226)
                    Fail(failures, "extra end reply");
            }
            if (d >= 0)
                ::close(d);
            k.Code("QUIT");
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("idle %.4f %zu %lld %lld %lld %lld\n", secs, held.size(), before.first, with.first, before.second,
                    with.second);
        return failures > 0 ? 1 : 0;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            if (mode == "files") {
                FtpTestClient k(static_cast<uint16_t>(port), nullptr, 30);
                if (!k.Ok() || !k.Login(user, pass) || k.Code("TYPE I") != 200) {
                    Fail(failures, "login");
                    return;
                }
                std::vector<char> buf(1 << 16);
                for (int i = 0; i < count; ++i) {
                    int n = (i + w * 37) % count; // sessions start at different files
                    char name[64];
                    std::snprintf(name, sizeof name, "%s/f%04d", dir.c_str(), n);
                    std::string why;
                    int d = k.Pasv(nullptr, &why);
                    if (d < 0) {
                        Fail(failures, why);
                        return;
                    }
                    int c = k.Code(std::string("RETR ") + name);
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
                k.Code("QUIT");
            } else if (mode == "list") {
                FtpTestClient k(static_cast<uint16_t>(port), nullptr, 30);
                if (!k.Ok() || !k.Login(user, pass)) {
                    Fail(failures, "login");
                    return;
                }
                std::vector<char> buf(1 << 16);
                for (int i = 0; i < count; ++i) {
                    std::string why;
                    int d = k.Pasv(nullptr, &why);
                    if (d < 0) {
                        Fail(failures, why);
                        return;
                    }
                    int c = k.Code("LIST " + dir);
                    if (c != 150 && c != 125) {
                        ::close(d);
                        Fail(failures, "LIST reply " + std::to_string(c));
                        continue;
                    }
                    long long lines = 0;
                    ssize_t r;
                    while ((r = ::recv(d, buf.data(), buf.size(), 0)) > 0)
                        lines += std::count(buf.data(), buf.data() + r, '\n');
                    ::close(d);
                    if (int e = k.Reply(); e != 226) {
                        Fail(failures, "end reply " + std::to_string(e));
                    } else {
                        ++done;
                        bytes += lines;
                    }
                }
                k.Code("QUIT");
            } else {
                for (int i = 0; i < count; ++i) {
                    FtpTestClient k(static_cast<uint16_t>(port), nullptr, 30);
                    if (!k.Ok() || !k.Login(user, pass)) {
                        Fail(failures, "login");
                        continue;
                    }
                    k.Code("QUIT");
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
    else if (mode == "list")
        std::printf("list %.3f %lld %lld\n", secs, done.load(), bytes.load());
    else
        std::printf("logins %.3f %lld\n", secs, done.load());
    if (failures > 0)
        std::fprintf(stderr, "%lld failures\n", failures.load());
    return failures > 0 ? 1 : 0;
}
