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
#include "tests/support/ftp_test_client.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using pellom::testsupport::FtpTestClient;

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
        std::fprintf(stderr,
                     "usage: %s files PORT USER PASS SESSIONS NFILES [DIR]\n"
                     "       %s logins PORT USER PASS WORKERS COUNT\n",
                     argv[0], argv[0]);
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
    else
        std::printf("logins %.3f %lld\n", secs, done.load());
    if (failures > 0)
        std::fprintf(stderr, "%lld failures\n", failures.load());
    return failures > 0 ? 1 : 0;
}
