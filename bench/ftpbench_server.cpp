// A small FTP server on the engine alone, for the benchmarks and the
// end-to-end tests: one account, one home folder, the engine's defaults
// for everything else. Prints "PORT <n>" once it listens.
//
//   ftpbench_server --user U --pass P --home DIR [--port N] [--addr A]
//                   [--max-clients N] [--block BYTES]
#include "server/engine/ftpserver.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace pellom;

namespace {
// A self-pipe: the signal handler writes to [1], and the event loop watches [0].
int gSignalPipe[2] = {-1, -1};
void OnSignal(int)
{
    char c = 1;
    // The handler does only a one-byte write, which may be done from a signal handler; the quit
    // itself runs later from the event loop.
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &c, 1);
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string user, pass, home, port = "0", addr = "127.0.0.1";
    int maxClients = 0, block = 0;
    // Options come in flag-value pairs, and a last flag with no value is dropped: '--user u
    // --home' leaves home empty and ends in the usage message.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--user")
            user = v;
        else if (k == "--pass")
            pass = v;
        else if (k == "--home")
            home = v;
        else if (k == "--port")
            port = v;
        else if (k == "--addr")
            addr = v;
        else if (k == "--max-clients")
            maxClients = std::atoi(v.c_str());
        else if (k == "--block")
            block = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (user.empty() || home.empty()) {
        std::fprintf(stderr,
                     "usage: %s --user U --pass P --home DIR [--port N] [--addr A] "
                     "[--max-clients N] [--block BYTES]\n",
                     argv[0]);
        return 2;
    }
    if (::pipe(gSignalPipe) != 0)
        return 1;
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    QSocketNotifier quit(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quit, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

    TFtpServer server;
    server.Addr = addr;
    server.Port = port;
    server.MaxClients = maxClients;
    // Captures main's locals by reference, and they live until exec returns. The home folder and
    // block size are set only for an accepted login, and a block of 0 or less keeps the engine's
    // size.
    server.OnAuthenticate = [&](TFtpServer*, TFtpCtrlSocket* c, const std::string& u, const std::string& p, bool& ok) {
        ok = u == user && p == pass;
        if (ok) {
            c->HomeDirectory = home;
            if (block > 0)
                c->XferBlockSize = block;
        }
    };
    try {
        server.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "listen failed: %s\n", e.what());
        return 1;
    }
    // Prints the port actually bound, which matters when --port is left at 0; the flush sends the
    // line at once even when stdout is a pipe and so fully buffered.
    std::printf("PORT %u\n", server.ListeningPort());
    std::fflush(stdout);
    return app.exec();
}
