// LvFTPSrv: the server program. Runs every profile of PellomProfiles.dat;
// shows its window when a display is available and runs windowless
// otherwise, with the same behaviour. SIGTERM and SIGINT end it like the
// administration command "closeserver".
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "net/messages.h"
#include "net/probe.h"
#include "server/app/mainwindow.h"
#include "server/host/activity.h"
#include "server/host/eventactions.h"
#include "server/host/pageevents.h"
#include "server/host/servermain.h"
#include "platform/paths.h"
#include "server/quorvane/quorvaneimage.h"
#include "server/views/splash.h"
#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <unistd.h>

using namespace pellom;

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = write(gSignalPipe[1], &c, 1);
}

std::string ErrorsLog()
{
    return ServerPath + "Data/Errors.log";
}

// Exceptions that escape a handler end up here instead of ending the program.
template <typename Base>
class TServerApplication : public Base {
public:
    TServerApplication(int& argc, char** argv) : Base(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return Base::notify(receiver, event);
        } catch (...) {
            AppException(std::current_exception(), ErrorsLog());
            return false;
        }
    }
};

bool HasDisplay()
{
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (qpa && std::string(qpa) == "offscreen")
        return false;
    return (x && *x) || (w && *w);
}

int MessagePort()
{
    // The message channel's port is fixed; a test or a second server folder
    // on one machine may move it.
    if (const char* p = std::getenv("PELLOM_MESSAGE_PORT")) {
        const int v = std::atoi(p);
        if (v > 0 && v < 65536)
            return v;
    }
    return 8701;
}

// The folders and the user file that every start expects.
void PrepareServerFolder()
{
    for (const char* sub : {"Data", "Log", "Admin", "Temp"})
        ForceDirectoriesEx(ServerPath + sub, true);
    ForceDirectoriesEx(LogPath, true);
    // Creates an empty user file (mode 0600) when missing and runs the
    // one-time conversion to scrambled lines.
    MigrateUsersFile();
}

} // namespace

int main(int argc, char** argv)
{
    const bool gui = HasDisplay();
    std::unique_ptr<QCoreApplication> app;
    if (gui)
        app = std::make_unique<TServerApplication<QApplication>>(argc, argv);
    else
        app = std::make_unique<TServerApplication<QCoreApplication>>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Pellom FTP Server"));

    InitServerGlobals();
    SetErrorSink([](const std::string& text) { ServerEventLog().WriteEventLog(text, true, false); });
    PrepareServerFolder();

    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (gui)
        ShowSplashScreen(QStringLiteral(PELLOM_VERSION));
    const int port = MessagePort();
    const std::string programIni = ServerPath + "LvFTPSrv.ini";

    // The instance probe: a server answering on the message port means this
    // one ends at once. A restarted program gives its predecessor a few
    // seconds to go away.
    {
        TCheckInstanceObject probe(programIni, ProfilesFileName());
        probe.MessagePort = port;
        const int attempts = (!args.isEmpty() && args.first() == QLatin1String("/delay")) ? 5 : 1;
        bool running = true;
        for (int i = 0; i < attempts && running; ++i)
            running = probe.ServerRunning();
        if (running) {
            CloseSplashScreen();
            std::cerr << "LvFTPSrv: a server already runs on this machine.\n";
            return 0;
        }
    }

    TServerMainSrv::Config config;
    config.ServerPath = ServerPath;
    config.ProfilesFile = ProfilesFileName();
    config.ProgramPath = QCoreApplication::applicationFilePath().toStdString();
    config.Arguments = args;
    config.MessagePort = port;
    TServerMainSrv core(config);

    std::unique_ptr<TLVMessageServer> msgServer;
    core.StartMessageServer = [&](int p, std::function<std::string(const std::string&)> handler) {
        msgServer = std::make_unique<TLVMessageServer>(programIni);
        msgServer->Timeout = 60;
        msgServer->Port = p;
        msgServer->OnInfoRequest = [handler](TLVMessageServer*, const std::string& text, std::string& answer) {
            answer = handler(text);
        };
        msgServer->SaveSettings();
        msgServer->Start();
        return msgServer->Listening();
    };
    TPageEventRules::Install();
    core.PageFactory = [](int) -> std::unique_ptr<IProfilePage> { return std::make_unique<TfrmActivity>(); };
    // Until the upgrade of the user file has run once, it runs at start.
    UpgradeUserServerLists("4800");

    // SIGTERM and SIGINT: the end of the message loop, as "closeserver".
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, app.get());
        QObject::connect(notifier, &QSocketNotifier::activated, [&core] {
            char buf[16];
            while (read(gSignalPipe[0], buf, sizeof buf) > 0) {
            }
            core.TerminateFromSignal();
        });
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    QObject::connect(&core, &TServerMainSrv::Finished, app.get(), [&](int code) {
        exitCode = code;
        QCoreApplication::exit(code);
    });

    std::unique_ptr<TfrmServerMainSrv> window;
    if (gui) {
        window = std::make_unique<TfrmServerMainSrv>(core);
        QObject::connect(&core, &TServerMainSrv::StartCompleted, [] { CloseSplashScreen(); });
    }

    try {
        core.FormCreate();
        // The service check runs Quorvane; a build or an install that lacks it gets the carried one.
        WriteQuorvaneIfMissing(ProgramFolder(), [](const std::string& text) { ServerEventLog().WriteEventLog(text, true); });
    } catch (...) {
        CloseSplashScreen();
        AppException(std::current_exception(), ErrorsLog());
        return 1;
    }
    app->exec();
    // Event actions still running (a mail, an upload) get a bounded time to
    // finish instead of being cut off mid-way.
    WaitForEventActions(30000);
    window.reset();
    msgServer.reset();
    return exitCode;
}
