// LvFTPSrv: the server program. Runs every profile of PellomProfiles.dat;
// shows its window when a display is available and runs windowless
// otherwise, with the same behaviour. SIGTERM and SIGINT end it like the
// administration command "closeserver", SIGHUP reloads every profile like
// "reinitialize".
#include "common/builtin.h"
#include "common/dialup.h"
#include "common/groups.h"
#include "common/messageport.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/settingsguard.h"
#include "common/users.h"
#include "net/messages.h"
#include "net/probe.h"
#include "platform/atomicfile.h"
#include "platform/fdreserve.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/peercred.h"
#include "platform/trustedfolder.h"
#include "server/admin/adminserver.h"
#include "server/app/mainwindow.h"
#include "server/engine/protocolthreads.h"
#include "server/host/activity.h"
#include "server/host/eventactions.h"
#include "server/host/pageevents.h"
#include "server/host/servermain.h"
#include "server/session/ban_kick_counters.h"
#include "tools/quorvane/quorvaneimage.h"
#include "views/splash.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef PELLOM_VERSION
#define PELLOM_VERSION "0"
#endif

using namespace pellom;

namespace {

int gSignalPipe[2] = {-1, -1};

// The signal travels through the pipe as its own number.
void OnSignal(int sig)
{
    // A stop must not wait on a lock another program keeps: the thread
    // that handles the pipe may be the one waiting.
    if (sig == SIGTERM || sig == SIGINT)
        EndLockWaits();
    const char c = static_cast<char>(sig);
    [[maybe_unused]] auto n = write(gSignalPipe[1], &c, 1);
}

const char kUsage[] = "Usage: LvFTPSrv [/delay]\n"
                      "Runs the Pellom FTP server: every profile of PellomProfiles.dat in the settings\n"
                      "folder ($PELLOM_WINDIR, else $XDG_CONFIG_HOME/pellom or ~/.config/pellom).\n"
                      "\n"
                      "  /delay      wait for a server that is still ending (used by restarts)\n"
                      "  --help      show this text and exit\n"
                      "  --version   show the version and exit\n"
                      "\n"
                      "Runs in the foreground; SIGTERM or SIGINT stops it, SIGHUP reloads every\n"
                      "profile's options, event rules and groups.\n";

enum class CommandLine { Run, Help, Version, Bad };

// The documented switches, plus the restart count a restarted server is
// given by its predecessor.
CommandLine ParseCommandLine(int argc, char** argv, std::string& bad)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
            return CommandLine::Help;
        if (a == "--version")
            return CommandLine::Version;
        if ((a == "/delay" && i == 1) || a.rfind("/restarts=", 0) == 0)
            continue;
        bad = a;
        return CommandLine::Bad;
    }
    return CommandLine::Run;
}

// A start that can't go on: the message is the one line the user sees.
struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The settings file must be readable; a missing one is written by this
// start (its event-log switch), so its folder must take it.
void CheckSettingsFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st { };
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        if (!regular)
            throw StartError("settings file " + path + ": not a regular file");
        return;
    }
    if (errno != ENOENT)
        throw StartError("settings file " + path + ": " + std::strerror(errno));
    try {
        IniFile(path).WriteString("GeneralRegistry", "EventToFile", "0");
    } catch (const std::exception& e) {
        throw StartError(std::string("settings file ") + path + " is missing and can't be created: " + e.what());
    }
}

std::string ErrorsLog()
{
    return ServerPath + "Data/Errors.log";
}

// Exceptions that escape a handler end up here instead of ending the program.
template <typename Base>
class TServerApplication : public Base {
public:
    TServerApplication(int& argc, char** argv) : Base(argc, argv) { }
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

// The ban and kick counters decide only who is kept out: a refused file is
// not read (the counters start empty), said once, and replaced by the
// server's own at the next change. (A refused event rule file is skipped
// where the rules load, said by its page.)
std::vector<std::string> SkipUntrustedCounters()
{
    std::vector<std::string> lines;
    for (const std::string& path : {BannCtrlFileName(), KickCtrlFileName()})
        if (const std::string why = UntrustedSettingsFileAt(path); !why.empty())
            lines.push_back("File " + path + " refused: " + why +
                            "; its counters are not read, and the server writes the file anew at the next change.");
    return lines;
}

// A folder the server writes its files into that another user can change
// (its owner, or anyone who may write into it or a folder above it) gets
// nothing written into it for this run, and one line says so: that user
// could swap a log for a link to a file of root's. FTP goes on. (The
// server folder and Data/ are checked before: they end the start.)
std::vector<std::string> RefuseUntrustedFolders()
{
    std::vector<std::string> lines;
    const struct {
        std::string folder;
        const char* what;
    } folders[] = {
        {ServerPath + "Temp", "temporary files are"},
        {LogPath, "the activity, referer and transfer logs are"},
    };
    for (const auto& f : folders) {
        const std::string why = UntrustedFolderReason(f.folder);
        if (why.empty())
            continue;
        RefuseWritesIn(f.folder);
        lines.push_back("Folder " + f.folder + " refused: " + why + "; " + f.what + " not written there.");
    }
    return lines;
}

// The folders and the user file that every start expects; the warnings
// for the event log.
std::vector<std::string> PrepareServerFolder()
{
    RefuseUntrustedSettings(ServerDir, "the server's settings");
    RefuseUntrustedSettingsFile(ServerPath + "LvFTPSrv.ini", "the message channel's settings (who may command it)");
    // Accounts, rules and temporary files are for the server's user (and
    // its group) alone.
    for (const char* sub : {"Data", "Temp"})
        CreateFolders(ServerPath + sub, true, 0750);
    for (const char* sub : {"Log", "Admin"})
        ForceDirectoriesEx(ServerPath + sub, true);
    ForceDirectoriesEx(LogPath, true);
    // Again, for a server folder this start has just made.
    RefuseUntrustedServerSettings();
    std::vector<std::string> warnings = RefuseUntrustedFolders();
    for (std::string& line : SkipUntrustedCounters())
        warnings.push_back(std::move(line));
    // Creates an empty user file (mode 0600) when missing and runs the
    // one-time conversion to scrambled lines.
    if (!WritesRefused(UsersFileName()))
        MigrateUsersFile();
    return warnings;
}

// Descriptors the profiles may take at once: per FTP session its control
// and data connections, a passive listener, a file and its folder, and its
// home folder and an alias target held open (shared between sessions of
// one account); the administration's connections; the rest of the
// program. A profile without a session limit may take all there are.
uint64_t DescriptorsWanted(const std::string& profilesFile)
{
    const IniFile ini(profilesFile);
    const int64_t profiles = ini.ReadInteger("General", "NumServers", 1);
    uint64_t wanted = 256;
    for (int64_t n = 1; n <= profiles && n <= 1000; ++n) {
        const int64_t users = ini.ReadInteger("FTP_" + std::to_string(n), "MaxConnections", 0);
        if (users <= 0)
            return UINT64_MAX;
        wanted += static_cast<uint64_t>(users) * 7 + 80;
    }
    return wanted;
}

// One line per profile: where it listens, or why it can't.
void PrintListenLines(TServerMainSrv& core)
{
    for (int n = 1; n <= core.PageCount(); ++n) {
        auto* page = dynamic_cast<TfrmActivity*>(core.Page(n));
        if (!page)
            continue;
        const std::string where = page->ListenPlace();
        if (page->FtpListening())
            std::cout << "LvFTPSrv: profile " << n << " listens on " << where << std::endl;
        else
            std::cout << "LvFTPSrv: profile " << n << " can't listen on " << where << ": "
                      << (page->LastStartError.empty() ? std::string("stopped") : page->LastStartError)
                      << (page->RetryArmed() ? " (retried every 10 s)" : "") << std::endl;
        if (!page->AdminStartNote.empty())
            std::cout << "LvFTPSrv: " << page->AdminStartNote << std::endl;
    }
}

int Run(int argc, char** argv);

// The administrator's restart: set by Run once the program has ended.
std::optional<QStringList> gRestartCommand;

// Runs the program again in this process. Returns only when that fails.
void ExecRestart(const QStringList& command)
{
    std::vector<std::string> args;
    for (const QString& a : command)
        args.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    // Nothing of this run (sockets, files, pipes) reaches the next one.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3, max = int(std::min<long>(::sysconf(_SC_OPEN_MAX), 65536)); fd < max; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execv(argv[0], argv.data());
    std::cerr << "LvFTPSrv: unable to restart " << args[0] << ": " << std::strerror(errno) << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    std::string bad;
    switch (ParseCommandLine(argc, argv, bad)) {
    case CommandLine::Help: std::cout << kUsage; return 0;
    case CommandLine::Version: std::cout << "LvFTPSrv (Pellom FTP server) " PELLOM_VERSION "\n"; return 0;
    case CommandLine::Bad: std::cerr << "LvFTPSrv: unknown option '" << bad << "'\n" << kUsage; return 2;
    case CommandLine::Run: break;
    }
    try {
        const int code = Run(argc, argv);
        if (gRestartCommand) {
            ExecRestart(*gRestartCommand);
            return 1;
        }
        return code;
    } catch (const std::exception& e) {
        std::cerr << "LvFTPSrv: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "LvFTPSrv: start failed" << std::endl;
    }
    return 1;
}

namespace {

int Run(int argc, char** argv)
{
    ::umask(022); // homes, uploads and logs nobody else may change, whatever the caller's umask
    // What the start can't do without, before anything else is touched.
    RefuseUntrustedProfileSettings();
    try {
        BuiltIns();
    } catch (const BuiltInDefaultsError& e) {
        throw StartError(e.what());
    }
    CheckSettingsFile(ProfilesFileName());

    const bool gui = HasDisplay();
    std::unique_ptr<QCoreApplication> app;
    if (gui)
        app = std::make_unique<TServerApplication<QApplication>>(argc, argv);
    else
        app = std::make_unique<TServerApplication<QCoreApplication>>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Pellom FTP Server"));

    // Without a window, the warnings and errors an administrator must see
    // go to standard error too (a terminal, or a service manager's journal).
    ServerEventLog().EchoToStderr = !gui;
    InitServerGlobals();
    SetErrorSink([](const std::string& text) { ServerEventLog().WriteEventLog(text, true, false); });
    InitDialUpSupport();
    std::vector<std::string> startWarnings = PrepareServerFolder();
    // Enough descriptors for the profiles, as far as the hard limit allows,
    // and a spare one for the listeners to shed connections with when they
    // run out all the same.
    if (const uint64_t wanted = DescriptorsWanted(ProfilesFileName()),
        got = RaiseDescriptorLimit(wanted);
        wanted != UINT64_MAX && got < wanted)
        std::cerr << "LvFTPSrv: " << got << " descriptors allowed, the profiles' session limits may need " << wanted
                  << std::endl;
    ReserveSpareDescriptors();

    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (gui)
        ShowSplashScreen(QStringLiteral(PELLOM_VERSION));
    const std::optional<int> portOverride = MessagePortOverride();
    const int port = portOverride.value_or(kDefaultMessagePort);
    const std::string programIni = ServerPath + "LvFTPSrv.ini";

    // The message channel's socket goes into a folder of this server's user
    // that no one else may write; without one there is no safe channel.
    if (std::string why; MessageServerFolder(&why).empty()) {
        CloseSplashScreen();
        throw StartError("no folder for the message channel's socket: " + why);
    }

    // The instance probe: a server answering on the message socket means
    // this one ends at once. A restarted program ("/delay") gives its
    // predecessor up to 10 s to go away, asking again every quarter of a
    // second.
    {
        TCheckInstanceObject probe(programIni);
        probe.MessagePort = port;
        probe.OnUntrusted = [](const std::string& text) {
            // Windowless, the event log's warnings reach standard error already.
            if (!ServerEventLog().EchoToStderr)
                std::cerr << "LvFTPSrv: " << text << "\n";
            ServerEventLog().WriteEventLog(text, true, false);
        };
        const bool delayed = !args.isEmpty() && args.first() == QLatin1String("/delay");
        QElapsedTimer waited;
        waited.start();
        bool running = probe.ServerRunning();
        while (running && delayed && waited.elapsed() < 10000) {
            QThread::msleep(250);
            running = probe.ServerRunning();
        }
        if (running) {
            CloseSplashScreen();
            std::cerr << "LvFTPSrv: a server already runs on this machine.\n";
            return 1;
        }
    }

    // FTP sessions are spread over protocol threads; they end after the
    // profiles (declared first, destroyed last).
    std::unique_ptr<TProtocolThreads> protocolThreads;
    if (const int n = TProtocolThreads::DefaultCount(); n > 1) {
        protocolThreads = std::make_unique<TProtocolThreads>(n);
        TProtocolThreads::SetShared(protocolThreads.get());
    }
    // Worker threads start now, not when a command first needs one.
    StartPoolThreads(*QThreadPool::globalInstance());
    StartEventWorkers();

    TServerMainSrv::Config config;
    config.ServerPath = ServerPath;
    config.ProfilesFile = ProfilesFileName();
    config.ProgramPath = QCoreApplication::applicationFilePath().toStdString();
    config.Arguments = args;
    config.MessagePort = port;
    config.StartWarnings = std::move(startWarnings);
    TServerMainSrv core(config);

    std::unique_ptr<TLVMessageServer> msgServer;
    bool channelTaken = false;
    core.StartMessageServer = [&](int p, std::function<std::string(const std::string&)> handler) {
        msgServer = std::make_unique<TLVMessageServer>(programIni);
        msgServer->OnInfoRequest = [handler](TLVMessageServer*, const std::string& text, std::string& answer) {
            answer = handler(text);
        };
        // Requests that change state come only through the local socket,
        // from root, this server's own user or a member of
        // [LVMessageServer] AdminGroup of LvFTPSrv.ini (the kernel names the
        // sender). Over TCP, where any byte stream of the machine can arrive
        // (an FTP data connection of any server aimed at the port), only
        // questions are answered. Refusals are quiet.
        TLVMessageServer* server = msgServer.get();
        TMessageRequests& requests = core.Requests();
        requests.OnRefused = [](const std::string& text) { ServerEventLog().WriteEventLog(text, true, false); };
        core.RequestPeer.MayChangeState = [server, programIni] {
            const auto uid = server->CurrentLocalUid();
            if (!uid)
                return false;
            // Root and this server's user need no look-up, so nothing that
            // can fail (a shortage of descriptors) keeps them out.
            if (*uid == 0 || *uid == ::geteuid())
                return true;
            try {
                return UidMayAdminister(*uid, IniFile(programIni).ReadString("LVMessageServer", "AdminGroup"));
            } catch (const std::exception&) {
                return false; // the group can't be told now: refused, not left unanswered
            }
        };
        core.RequestPeer.Key = [server] {
            const auto uid = server->CurrentLocalUid();
            if (uid)
                return "uid " + std::to_string(*uid);
            const std::string at = server->CurrentPeer();
            return "TCP " + at.substr(0, at.rfind(':'));
        };
        core.RequestPeer.Describe = [server] {
            const auto uid = server->CurrentLocalUid();
            if (uid)
                return "uid " + std::to_string(*uid) + " on the local socket";
            return "a TCP peer at " + server->CurrentPeer() + " (commands are taken only on " +
                   server->SocketFile() + ")";
        };
        msgServer->ReadSettings();
        msgServer->Timeout = 60;
        msgServer->Port = p;
        // The port of the environment is this run's alone and stays out of
        // the file; the file is only a record, so a write it refuses (a
        // read-only install) never keeps the channel from listening.
        if (!portOverride) {
            try {
                msgServer->SaveSettings();
            } catch (const std::exception& e) {
                ServerEventLog().WriteEventLog(std::string("The message server settings were not saved: ") + e.what(),
                                               true, false);
            }
        }
        try {
            msgServer->Listen();
        } catch (const EWinsockError& e) {
            // Another server took the socket since the probe asked.
            if (e.Code() == WinsockCodeFromErrno(EADDRINUSE))
                channelTaken = true;
            throw std::runtime_error(std::string("The message channel: ") + e.what());
        }
        if (!msgServer->TcpError().empty()) {
            const std::string text = "The message port " + msgServer->TcpError() +
                                     ": questions over TCP go unanswered; the local socket " +
                                     msgServer->SocketFile() + " takes every request.";
            ServerEventLog().WriteEventLog(text, true, false); // on standard error too when windowless
        }
        ServerEventLog().WriteEventLog("Message requests are taken on " + msgServer->SocketFile() +
                                       (msgServer->TcpError().empty()
                                            ? "; questions also on " + msgServer->LocalAddress() + " port " +
                                                  std::to_string(msgServer->LocalPort())
                                            : std::string()));
        return msgServer->Listening();
    };
    TPageEventRules::Install();
    TAdminServer::Install(core);
    core.PageFactory = [](int) -> std::unique_ptr<IProfilePage> { return std::make_unique<TfrmActivity>(); };
    // Until the upgrade of the user file has run once, it runs at start.
    UpgradeUserServerLists("4800");

    // SIGTERM and SIGINT: the end of the message loop, as "closeserver";
    // SIGHUP: "reinitialize" for every profile.
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, app.get());
        QObject::connect(notifier, &QSocketNotifier::activated, [&core] {
            char buf[16];
            bool end = false, reload = false;
            for (ssize_t n; (n = read(gSignalPipe[0], buf, sizeof buf)) > 0;)
                for (ssize_t i = 0; i < n; ++i)
                    (buf[i] == SIGHUP ? reload : end) = true;
            if (end)
                core.TerminateFromSignal();
            else if (reload)
                core.ReinitializeFromSignal();
        });
        struct sigaction sa { };
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    QObject::connect(&core, &TServerMainSrv::Finished, app.get(), [&](int code) {
        exitCode = code;
        QCoreApplication::exit(code);
    });

    QObject::connect(&core, &TServerMainSrv::StartCompleted, app.get(), [&core] { PrintListenLines(core); });

    std::unique_ptr<TfrmServerMainSrv> window;
    if (gui) {
        window = std::make_unique<TfrmServerMainSrv>(core);
        QObject::connect(&core, &TServerMainSrv::StartCompleted, [] { CloseSplashScreen(); });
    }

    try {
        core.FormCreate();
        if (channelTaken) {
            CloseSplashScreen();
            std::cerr << "LvFTPSrv: a server already runs on this machine.\n";
            return 1;
        }
        // The service check runs Quorvane; a build or an install that lacks it gets the carried one.
        WriteQuorvaneIfMissing(ProgramFolder(),
                               [](const std::string& text) { ServerEventLog().WriteEventLog(text, true); });
    } catch (const std::exception& e) {
        CloseSplashScreen();
        AppException(std::current_exception(), ErrorsLog());
        throw StartError(e.what());
    }
    app->exec();
    // Event actions still running (a mail, an upload) get a bounded time to
    // finish instead of being cut off mid-way.
    WaitForEventActions(30000);
    window.reset();
    msgServer.reset();
    gRestartCommand = core.RestartCommand();
    return exitCode;
}

} // namespace
