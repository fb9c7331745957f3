#include "server/host/activity.h"
#include "common/groups.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "platform/datetime.h"
#include "platform/localaddresses.h"
#include "platform/report.h"
#include "platform/socket.h"
#include "server/engine/ftpserver.h"
#include "server/engine/protocolthreads.h"
#include "common/eventrules.h"
#include "server/host/statistics.h"
#include "server/session/ban_kick_counters.h"
#include "server/session/connection.h"
#include "common/log_kinds.h"
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <optional>

namespace pellom {

std::function<std::unique_ptr<IAdminServer>(TfrmActivity&)> TfrmActivity::AdminServerFactory;
std::function<std::unique_ptr<IEventRules>(TfrmActivity&)> TfrmActivity::EventRulesFactory;

namespace {

std::string Quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

// Listen errors that a new process would meet again: the port held by
// another program, or one below 1024 without the right to bind it.
bool RestartWouldNotHelp(int error)
{
    return error == EADDRINUSE || error == EACCES || error == EPERM;
}

} // namespace

std::vector<std::string> LocalAddressList()
{
    const auto list = LocalIPv4Addresses();
    if (!list)
        return {"127.0.0.1"};
    std::vector<std::string> out;
    for (const TLocalAddress& a : *list)
        if (std::find(out.begin(), out.end(), a.Address) == out.end())
            out.push_back(a.Address);
    return out;
}

bool IsLocalAddress(const std::string& addr)
{
    const auto list = LocalAddressList();
    return std::find(list.begin(), list.end(), addr) != list.end();
}

TfrmActivity::TfrmActivity(QObject* parent) : TActivityHandlers(parent), Server(std::make_unique<TFtpServer>())
{
    // FormCreate
    BindFtpServer(*Server);
    // Sessions spread over the program's protocol threads, when it has them.
    Server->ProtocolThreads = TProtocolThreads::Shared();
    Server->OnStart = [this](TFtpServer*) { FtpServerStart(); };
    Server->OnStop = [this](TFtpServer*) { FtpServerStop(); };
    Server->Addr = "0.0.0.0";
    Server->Port = "21";
    Server->MaxClients = 0;
    if (AdminServerFactory)
        AdminServer = AdminServerFactory(*this);
    Log.Settings.LogFolder = LogPath;

    timStatistics.setInterval(30000);
    connect(&timStatistics, &QTimer::timeout, this, [this] { timUpdateStatisticsTimer(); });
    timStatistics.start();
    timCleanUp.setInterval(60000);
    connect(&timCleanUp, &QTimer::timeout, this, [this] { CleanUpLogs(); });
    timRetry.setInterval(10000);
    connect(&timRetry, &QTimer::timeout, this, [this] { timRetryStartTimer(); });
    timKeepAlive.setInterval(KeepAliveInterval);
    connect(&timKeepAlive, &QTimer::timeout, this, [this] { KeepAliveCheck(); });
}

TfrmActivity::~TfrmActivity()
{
    // FormDestroy: sessions closed, servers stopped, rules dropped.
    try {
        {
            std::lock_guard<std::mutex> g(CountersLock);
            DownloadKeys.clear();
            DownloadKeySet.clear();
        }
        CloseAllSessions();
        // A page that was stopped already (the program's closing stops every
        // page first) has nothing more to stop and nothing to report.
        if (FtpListening())
            StopFtpServer();
        StopAdminServer();
    } catch (...) {
        ReportCaught("closing a server page");
    }
    Events.reset();
    Server->OnStart = nullptr;
    Server->OnStop = nullptr;
    Server.reset();
    FtpServer = nullptr;
}

std::string TfrmActivity::ListenPlace() const
{
    return Server ? Server->Addr + " port " + Server->Port : std::string();
}

bool TfrmActivity::FtpListening() const
{
    return Server && Server->IsListening();
}

void TfrmActivity::LoadOptions(int N)
{
    // Lines written while the options load (a folder that can't be made)
    // already belong to this profile's log.
    ProfileNumber = N;
    ApplyLogSettings();
    auto options = std::make_shared<TFtpOptionsObject>();
    options->OnLoadError = [this](const std::string& text) { LogActivity(ltError, nullptr, text, lcSystemErrors); };
    options->LoadOptions(N);
    Options = options;
    ProfileNumber = N;
    ApplyLogSettings();
}

void TfrmActivity::ApplyLogSettings()
{
    TActivityLogSettings settings = Log.Settings;
    settings.Profile = ProfileNumber;
    settings.LogFolder = LogPath;
    if (const auto options = Options.load()) {
        settings.SystemLogs = options->SystemLogsText();
        settings.KeepLogsDays = static_cast<int>(options->KeepLogsDays);
        settings.KeepMonthLogsDays = static_cast<int>(options->KeepMonthLogsDays);
    }
    Log.SetSettings(settings);
}

void TfrmActivity::NoteBlock(const std::string& first, const std::string& port, const std::string& addr)
{
    const std::string stars = "   **********************************************************";
    LogActivity(ltError, nullptr, first, lcSystemErrors);
    // The first line says it all on a terminal; the frame is for the logs.
    TServerEventLog::EchoPause quiet(ServerEventLog());
    LogActivity(ltError, nullptr, stars, lcSystemErrors);
    LogActivity(ltError, nullptr, "   *                         N O T E                        *", lcSystemErrors);
    LogActivity(ltError, nullptr, stars, lcSystemErrors);
    LogActivity(ltError, nullptr, "   --> Check if another application instance is", lcSystemErrors);
    LogActivity(ltError, nullptr, "       using port " + port + " on IP number " + addr, lcSystemErrors);
    LogActivity(ltError, nullptr, stars, lcSystemErrors);
    LogActivity(ltError, nullptr, "", lcSystemErrors);
}

void TfrmActivity::StartFtpServer(int N)
{
    if (FtpListening()) {
        LogActivity(ltError, nullptr, "FTP Server is already active.", lcSystemInfo);
        return;
    }
    // New rules before new options, as the page always did; a rule file
    // that can't be loaded reaches the caller.
    Events.reset();
    if (EventRulesFactory) {
        auto rules = EventRulesFactory(*this);
        if (rules) {
            rules->Load(N);
            Events = std::move(rules);
        }
    }
    LoadOptions(N);
    // The bind address is taken at every start: a profile whose first start
    // failed binds its corrected address the next time.
    Server->Addr = Options->Addr.empty() ? "0.0.0.0" : Options->Addr;
    Server->Port = std::to_string(Options->Port);
    Server->Banner = "220 " + Options->Banner + " [***]";
    Server->MaxClients = static_cast<int>(Options->MaxConnections);
    Server->UserData = N;
    try {
        if (Options->Addr != "0.0.0.0" && !IsLocalAddress(Options->Addr))
            throw std::runtime_error("Illegal IP Address for FTP Service: " + Quoted(Options->Addr));
        portHeld_ = false;
        LastStartError.clear();
        PreloadBanKickCounters(); // a big ban list is read while the listener opens
        Server->Start();
        StartKeepAlive();
    } catch (const SocketError& e) {
        portHeld_ = RestartWouldNotHelp(e.code());
        LastStartError = e.what();
        NoteBlock(std::string("Unable to activate FTP server: ") + e.what(), Server->Port, Server->Addr);
        timRetry.start();
    } catch (const std::exception& e) {
        LastStartError = e.what();
        NoteBlock(std::string("Unable to activate FTP server: ") + e.what(), Server->Port, Server->Addr);
        timRetry.start();
    }
    started_ = true;
}

void TfrmActivity::StartAdminServer(int N)
{
    ProfileNumber = N;
    LoadOptions(N);
    const std::string profile = "profile " + std::to_string(N);
    const std::string howToSet = "set one with \"PellomKit /AdminPassword /p:" + std::to_string(N) + "\"";
    if (!Options->RemoteAdmin) {
        // Switched off since it started: a start of the profile takes it down.
        StopAdminServer();
        AdminStartNote = profile + ": web administration off (RemoteAdmin=0)";
        LogAdminStartNote(false);
        return;
    }
    AdminPort = std::to_string(Options->AdminPort);
    AdminAddr = Options->AdminAddr;
    HeaderText = Options->ServerName;
    // Without a password of its own the administration is not offered to
    // the network: the shipped one is the same on every install.
    const bool open = Options->AdminPasswordIsOpen();
    if (open && AdminAddr.rfind("127.", 0) != 0)
        AdminAddr = "127.0.0.1";
    try {
        if (AdminAddr != "0.0.0.0" && !IsLocalAddress(AdminAddr))
            throw std::runtime_error("Illegal IP Address for Admin Service: " + Quoted(AdminAddr));
        if (AdminServer)
            AdminServer->Start(AdminAddr, AdminPort);
        AdminStartNote = profile + ": web administration on http://" + AdminAddr + ":" + AdminPort + "/";
        if (open)
            AdminStartNote += " only, on this machine: the administrator password is not set (" + howToSet + ")";
        else
            AdminStartNote += " (login \"" + Options->AdminLogin + "\")";
        LogAdminStartNote(open);
    } catch (const std::exception& e) {
        AdminStartNote = profile + ": web administration can't listen on " + AdminAddr + " port " + AdminPort +
                         ": " + e.what();
        NoteBlock(std::string("Unable to activate Administrator server: ") + e.what(), AdminPort, AdminAddr);
        LogAdminStartNote(true);
    }
}

void TfrmActivity::LogAdminStartNote(bool warning)
{
    // The program prints the note itself once the start is complete.
    TServerEventLog::EchoPause quiet(ServerEventLog());
    ServerEventLog().WriteEventLog(AdminStartNote, warning);
}

void TfrmActivity::StopAdminServer()
{
    if (AdminServer) {
        try {
            AdminServer->Stop();
        } catch (...) {
            ReportCaught("stopping the administrator server");
        }
    }
}

void TfrmActivity::StartKeepAlive()
{
    keepAlive_ = true;
    timKeepAlive.start();
}

void TfrmActivity::StopKeepAlive()
{
    keepAlive_ = false;
    timKeepAlive.stop();
}

void TfrmActivity::CloseAllSessions()
{
    if (!Server)
        return;
    Server->ForEachClient([](TFtpCtrlSocket* c) {
        try {
            c->close();
        } catch (...) {
            ReportCaught("closing a session");
        }
    });
}

void TfrmActivity::StopFtpServer()
{
    timRetry.stop();
    if (!FtpListening()) {
        LogActivity(ltError, nullptr, "FTP Server is already inactive.", lcSystemInfo);
        return;
    }
    StopKeepAlive();
    CloseAllSessions();
    try {
        Server->Stop();
    } catch (...) {
        ReportCaught("stopping the FTP server");
    }
    // A connection accepted while the sessions closed became a session
    // after the first round; none can after the stop.
    CloseAllSessions();
    started_ = false;
}

void TfrmActivity::FtpServerStart()
{
    Groups = std::make_shared<TUserGroups>(TUserGroups::DefaultFileName());
    LogActivity(ltHighlight, nullptr, "Server " + Quoted(Server->Addr) + " started on port " + Server->Port + ".",
                lcStartStop);
    Caption = (Options ? Options->ServerName : std::string()) + " - Active on " + Server->Port + "...";
    emit CaptionChanged(QString::fromStdString(Caption));
    FireEvent(ekServerStarted, nullptr, "");
    if (Options && (Options->KeepLogsDays > 0 || Options->KeepMonthLogsDays > 0)) {
        // The daily clean-up runs with the listener (the page's timer item 2).
        timCleanUp.start();
        Log.CleanUpNow();
    }
}

void TfrmActivity::FtpServerStop()
{
    LogActivity(ltNotice, nullptr, "Server " + Quoted(Server->Addr) + " Stopped.", lcStartStop);
    Caption = (Options ? Options->ServerName : std::string()) + " - Server Inactive...";
    emit CaptionChanged(QString::fromStdString(Caption));
    try {
        FireEvent(ekServerStopped, nullptr, "");
    } catch (const std::exception& e) {
        LogActivity(ltError, nullptr, "Problem executing the \"On-Server-Stop\" event...", lcSystemInfo);
        LogActivity(ltError, nullptr, std::string("  >> ") + e.what(), lcSystemInfo);
    }
    if (keepAlive_) {
        LogActivity(ltNotice, nullptr, "The \"Keep-Alive-Watcher\" is preparing re-activation.", lcSystemInfo);
        LogActivity(ltNotice, nullptr, "  >> Re-activation takes maximum 60 seconds...", lcSystemInfo);
    }
    Groups.reset();
}

void TfrmActivity::KeepAliveCheck()
{
    if (!keepAlive_ || FtpListening())
        return;
    // The listener went down without being asked to: retry every 10 s.
    StopKeepAlive();
    timRetry.start();
}

void TfrmActivity::timRetryStartTimer()
{
    timRetry.stop();
    if (!FtpListening()) {
        try {
            if (!Options)
                LoadOptions(ProfileNumber > 0 ? ProfileNumber : 1);
            if (Options->Addr != "0.0.0.0" && !IsLocalAddress(Options->Addr))
                throw std::runtime_error("Illegal IP Address for FTP Service: " + Quoted(Options->Addr));
            try {
                Server->Stop();
            } catch (...) {
                // Only a precaution before the restart below.
            }
            Server->Addr = Options->Addr.empty() ? "0.0.0.0" : Options->Addr;
            portHeld_ = false;
            Server->Start();
            LogActivity(ltHighlight, nullptr,
                        "Server " + Quoted(Server->Addr) + " RE-Started on port " + Server->Port + ".", lcStartStop);
            LastStartError.clear();
            StartKeepAlive();
        } catch (const std::exception& e) {
            LastStartError = e.what();
            if (const auto* se = dynamic_cast<const SocketError*>(&e))
                portHeld_ = RestartWouldNotHelp(se->code());
            LogActivity(ltError, nullptr, "Retry Start of FTP Server failed: " + Quoted(e.what()), lcSystemInfo);
            timRetry.start();
        }
    }
    // The administration server only when the profile allows remote
    // administration.
    if (Options && Options->RemoteAdmin && AdminServer && !AdminServer->Listening()) {
        try {
            if (Options->AdminAddr != "0.0.0.0" && !IsLocalAddress(Options->AdminAddr))
                throw std::runtime_error("Illegal IP Address for Admin Service: " + Quoted(Options->AdminAddr));
            AdminServer->Start(AdminAddr, AdminPort);
            LogActivity(ltHighlight, nullptr, "Server " + Quoted(AdminAddr) + " RE-Started on port " + AdminPort + ".",
                        lcStartStop);
        } catch (const std::exception& e) {
            LogActivity(ltError, nullptr, "Retry Start of Remote Admin Server failed: " + Quoted(e.what()),
                        lcSystemInfo);
            timRetry.start();
        }
    }
}

void TfrmActivity::EventResult(int Kind, bool Failed)
{
    const std::string name = EventName(Kind);
    LogActivity(Failed ? ltError : ltPlain, nullptr,
                std::string(Failed ? "[ FAILED ] " : "Issued ") + " Event " + Quoted(name), lcSystemInfo);
}

void TfrmActivity::LogActivity(int Type, TMyFtpConnection* Connection, const std::string& Text, int Category)
{
    if (!Connection) {
        Log.LogActivity(Type, Text, Category);
        return;
    }
    const std::string prefix = "[" + Connection->PeerAddress + "] [" + Connection->UserName + "] [" +
                               Connection->SessionIdText() + "] ";
    // Before a login the lines of all the address's connections share one
    // ration: reconnecting gives no fresh one.
    if (!Connection->IsLoggedIn() && !PreLoginLine(Connection->PeerAddress, Category))
        return;
    Log.LogActivity(Type, prefix + Text, Category);
}

void TfrmActivity::LogTransfer(int Direction, const std::string& User, const std::string& Peer,
                               const std::string& FileName, int64_t Size, int Category)
{
    Log.LogTransfer(Direction, User, Peer, FileName, Size, Category);
}

void TfrmActivity::FireEvent(int Kind, TMyFtpConnection* Connection, const std::string& Text)
{
    if (QThread::currentThread() == thread()) {
        if (Events)
            Events->FireEvent(Kind, Connection, Text);
        return;
    }
    // A session on a protocol thread: what the rules need of it is taken
    // here, on its thread; the rules themselves (replaced by a reinitialize)
    // are only used on the page's thread.
    std::optional<TEventSession> session;
    if (Connection)
        session = EventSessionOf(*Connection);
    QMetaObject::invokeMethod(
        this,
        [this, Kind, session = std::move(session), Text] {
            if (Events)
                Events->FireSessionEvent(Kind, session ? &*session : nullptr, Text);
        },
        Qt::QueuedConnection);
}

void TfrmActivity::timUpdateStatisticsTimer()
{
    timStatistics.stop();
    THourSeries downloads, uploads, logins;
    {
        std::lock_guard<std::mutex> g(CountersLock);
        downloads = DownloadsPerHour;
        uploads = UploadsPerHour;
        logins = LoginsPerHour;
    }
    WriteStatisticsFiles(ReadGeneralRegistry("ConfigLocation"), Server->Addr, ProfileNumber > 0 ? ProfileNumber : 1,
                         downloads, uploads, logins);
    timStatistics.start();
}

void TfrmActivity::CleanUpLogs()
{
    ApplyLogSettings();
    Log.CleanUpLogs();
}

void TfrmActivity::Reinitialize()
{
    const int n = ProfileNumber > 0 ? ProfileNumber : 1;
    // Everything new is loaded first; a failure keeps the old rules, groups
    // and options.
    auto options = std::make_shared<TFtpOptionsObject>();
    options->OnLoadError = [this](const std::string& text) { LogActivity(ltError, nullptr, text, lcSystemErrors); };
    options->LoadOptions(n);
    std::unique_ptr<IEventRules> rules;
    if (EventRulesFactory) {
        rules = EventRulesFactory(*this);
        if (rules)
            rules->Load(n);
    }
    auto groups = std::make_shared<TUserGroups>(TUserGroups::DefaultFileName());
    Options = options;
    ApplyLogSettings();
    if (rules)
        Events = std::move(rules);
    Groups = groups;
    FireEvent(ekServerRefreshed, nullptr, "");
}

std::optional<std::string> TfrmActivity::GetConnectionInfoText(const std::string& sessionId)
{
    if (AdminServer)
        return AdminServer->ConnectionInfoText(sessionId);
    return std::nullopt;
}

} // namespace pellom
