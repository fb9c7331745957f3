// PellomService: the service module. systemd runs it in the foreground
// (pellom.service); it runs LvFTPSrv and stops it again.
//   SIGTERM, SIGINT  stop (the service ends)
//   SIGUSR1          pause: the server is stopped, the service stays
//   SIGUSR2          continue: the server is started again
#include "common/profile_options.h"
#include "common/settingsguard.h"
#include "net/messages.h"
#include "tools/service/servicemain.h"
#include "common/messageport.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <iostream>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace pellom;

namespace {

// A self-pipe: the signal handler writes to [1], and the Qt loop reads from [0].
int gSignalPipe[2] = {-1, -1};

void OnSignal(int sig)
{
    const char c = static_cast<char>(sig);
    // Only write() runs inside the handler. The pipe is non-blocking, so when it is full the
    // signal is dropped instead of blocking the handler.
    [[maybe_unused]] auto n = write(gSignalPipe[1], &c, 1);
}

int EnvMs(const char* name, int def)
{
    if (const char* v = std::getenv(name)) {
        // Falls back to def when the variable is unset or ParseInteger, limited to 1 through
        // INT32_MAX, does not accept it.
        if (const auto n = ParseInteger(v, kLeadingInteger.In(1, INT32_MAX)))
            return static_cast<int>(*n);
    }
    return def;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(TsvServiceMain::DisplayName));
    // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // The server it starts is named by the profiles: settings another user
    // could change are not read.
    try {
        // A refusal here ends the service with exit code 1 before any profile is read.
        RefuseUntrustedSettingsEverywhere();
    } catch (const std::exception& e) {
        std::cerr << "PellomService: " << e.what() << std::endl;
        return 1;
    }

    TsvServiceMain::Config config;
    config.ProfilesFile = ProfilesFileName();
    config.MessagePort = ConfiguredMessagePort();
    config.ServiceUid = ::geteuid();
    config.StopWaitMs = EnvMs("PELLOM_SERVICE_STOP_WAIT_MS", config.StopWaitMs);
    config.TermWaitMs = EnvMs("PELLOM_SERVICE_TERM_WAIT_MS", config.TermWaitMs);
    TsvServiceMain service(config);

    // Each request opens a new message client. Any exception becomes std::nullopt, so the caller
    // sees "no reply" instead of an error.
    service.SendRequest = [&config](const std::string& request, int timeout) -> std::optional<std::string> {
        try {
            TLVMessageClient client;
            client.Port = config.MessagePort;
            client.Timeout = timeout;
            std::string reply;
            client.SendRequest(request, reply);
            return reply;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };

    // If the pipe cannot be made, the service exits with code 1 before any handler is installed.
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &service, [&service] {
        char sig;
        // Drains every queued byte, since several signals can arrive before the notifier fires;
        // the non-blocking read ends the loop when the pipe is empty.
        while (read(gSignalPipe[0], &sig, 1) == 1) {
            if (sig == SIGUSR1)
                service.ServicePause();
            else if (sig == SIGUSR2)
                service.ServiceContinue();
            else
                service.ServiceStop();
        }
    });
    // sa_flags stays zero, and no signals are blocked while the handler runs.
    struct sigaction sa { };
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        sigaction(sig, &sa, nullptr);

    // The code from Finished becomes the process exit code.
    QObject::connect(&service, &TsvServiceMain::Finished, &app, [](int code) { QCoreApplication::exit(code); });
    // If the first start fails, the process returns 1 without entering the event loop.
    if (!service.ServiceStart())
        return 1;
    return app.exec();
}
