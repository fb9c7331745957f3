#include "server/host/servermain.h"
#include "common/profile_options.h"
#include "platform/ini.h"
#include "server/host/dirmon.h"
#include <QProcess>
#include <QSysInfo>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

int RestartCountFromArguments(const QStringList& args)
{
    for (const QString& a : args)
        if (a.startsWith(QLatin1String("/restarts=")))
            return std::max(0, a.mid(10).toInt());
    return 0;
}

TServerMainSrv::TServerMainSrv(Config config, QObject* parent)
    : QObject(parent), Now(SystemClock()), EventLog(ServerEventLog()), config_(std::move(config)), requests_(*this)
{
    StartDetached = [](const QString& program, const QStringList& args) {
        return QProcess::startDetached(program, args);
    };
    restarts_ = RestartCountFromArguments(config_.Arguments);

    timClose.setInterval(1000);
    timClose.setSingleShot(true);
    connect(&timClose, &QTimer::timeout, this, [this] { Guard([this] { CloseApplication(); }); });
    timCheckService.setInterval(30000);
    connect(&timCheckService, &QTimer::timeout, this, [this] { Guard([this] { timCheckServiceTimer(); }); });
}

TServerMainSrv::~TServerMainSrv()
{
    timCheckService.stop();
    timClose.stop();
    if (stopServerMonitor_) {
        try {
            stopServerMonitor_->Stop();
        } catch (...) {
            // A monitor that never started has nothing to stop.
        }
    }
    pages_.clear();
    // The window's destruction ends the event log with an empty entry.
    if (closingEntry_)
        WriteEventLog("");
}

void TServerMainSrv::Guard(const std::function<void()>& work)
{
    try {
        work();
    } catch (...) {
        AppException(std::current_exception(), config_.ServerPath + "Data/Errors.log", EventLog);
    }
}

void TServerMainSrv::FormCreate()
{
    IniFile ini(config_.ProfilesFile, 0600); // the file holds the admin passwords
    std::string toFile = ini.ReadString("GeneralRegistry", "EventToFile");
    if (toFile.empty()) {
        try {
            ini.WriteString("GeneralRegistry", "EventToFile", "0");
        } catch (...) {
            // Only a default: an unwritten value reads as "0" all the same.
        }
        toFile = "0";
    }
    const bool forced = toFile == "1";
    EventLog.Configure(config_.ServerPath + "EventLog.log", forced);

    WriteEventLog("");
    WriteEventLog("Pellom starting...");
    WriteEventLog("Detected Operating System: " + QSysInfo::prettyProductName().toStdString());
    if (forced)
        WriteEventLog("Eventlogs are forced to file " + EventLog.FileName());
    for (const std::string& w : config_.StartWarnings)
        WriteEventLog(w, true);

    bool started = false;
    std::string why; // what the message server's start threw
    try {
        started = StartMessageServer && StartMessageServer(config_.MessagePort, [this](const std::string& line) {
                      return requests_.MsgServerInfoRequest(line, RequestPeer);
                  });
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        started = false;
    }
    if (started)
        WriteEventLog("Message server Started on port " + std::to_string(config_.MessagePort));
    else
        WriteEventLog(why.empty() ? std::string("Unable to start message server!")
                                  : "Unable to start message server! " + why,
                      false, true);

    QTimer::singleShot(0, this, [this] { Guard([this] { StartAllProfiles(); }); });
}

void TServerMainSrv::ReadProfileCount()
{
    IniFile ini(config_.ProfilesFile);
    profileCount_ = static_cast<int>(std::clamp<int64_t>(ini.ReadInteger("General", "NumServers", 1), 0, 1000));
}

void TServerMainSrv::StartAllProfiles()
{
    // No pause before the start: the instance probe has already made sure no
    // other server (a restarting predecessor included) still answers.
    ReadProfileCount();
    for (int i = 1; i <= profileCount_ && !closing_; ++i) {
        // One profile's failure never keeps the others from starting.
        IProfilePage* page = nullptr;
        Guard([&] {
            auto created = PageFactory ? PageFactory(i) : nullptr;
            if (!created)
                throw std::runtime_error("No page for profile " + std::to_string(i));
            page = created.get();
            pages_.push_back(std::move(created));
        });
        if (!page)
            continue;
        emit PageCreated(i);
        Guard([&] { page->StartFtpServer(i); });
        Guard([&] { page->StartAdminServer(i); });
    }
    if (closing_)
        return;
    ShowPage(1);
    WriteEventLog("Pellom started...");
    const std::string dir = config_.ServerPath.size() > 1 && config_.ServerPath.back() == '/'
                                ? config_.ServerPath.substr(0, config_.ServerPath.size() - 1)
                                : config_.ServerPath;
    try {
        stopServerMonitor_ = std::make_unique<TDirMon>();
        stopServerMonitor_->SetDirectory(dir);
        stopServerMonitor_->SetNotifyFilter(dmcFileName);
        stopServerMonitor_->SetNested(false);
        stopServerMonitor_->OnDirChange = [this](TDirMon&) { Guard([this] { StopServerMonitorDirChange(); }); };
        stopServerMonitor_->OnError = [this](TDirMon&, const std::string& text) { WriteEventLog(text, true, false); };
        stopServerMonitor_->Start();
    } catch (const std::exception& e) {
        WriteEventLog("Unable to watch " + dir + " for the \"stopserver\" file: " + e.what(), true, false);
    }
    timCheckService.start();
    emit StartCompleted();
}

IProfilePage* TServerMainSrv::Page(int n) const
{
    if (n < 1 || n > static_cast<int>(pages_.size()))
        return nullptr;
    return pages_[static_cast<size_t>(n - 1)].get();
}

void TServerMainSrv::StopAllProfiles()
{
    // Only what runs is stopped: the program's end is no place for "already
    // inactive" errors about a profile that never started or was stopped.
    for (auto& page : pages_) {
        if (page->FtpListening())
            page->StopFtpServer();
        page->StopAdminServer();
    }
}

void TServerMainSrv::Finish(int code)
{
    closing_ = true;
    timCheckService.stop();
    timClose.stop();
    if (stopServerMonitor_) {
        try {
            stopServerMonitor_->Stop();
        } catch (...) {
            // A monitor that never started has nothing to stop.
        }
    }
    emit Finished(code);
}

void TServerMainSrv::CloseFromUser()
{
    if (closing_)
        return;
    WriteEventLog("User forced Pellom down.");
    Guard([this] { StopAllProfiles(); });
    Finish(0);
}

void TServerMainSrv::CloseFromStopFile()
{
    if (closing_)
        return;
    WriteEventLog("Pellom forced down by \"StopServer\" file...");
    Guard([this] { StopAllProfiles(); });
    Finish(0);
}

void TServerMainSrv::CloseApplication()
{
    if (closing_)
        return;
    Guard([this] { StopAllProfiles(); });
    // An asked-for end is no error: it is recorded as information.
    WriteEventLog("Closing application");
    closingEntry_ = false;
    Finish(0);
}

void TServerMainSrv::TerminateFromSignal()
{
    Terminate();
}

void TServerMainSrv::ReinitializeFromSignal()
{
    if (closing_)
        return;
    for (int n = 1; n <= PageCount(); ++n)
        Guard([&] {
            requests_.msMessageNewMessage("Localhost", "SIGHUP",
                                          std::to_string(n) + ";reinitialize;" + SerialStamp(Now()));
        });
}

void TServerMainSrv::StopServerMonitorDirChange()
{
    if (closing_)
        return;
    const std::string path = config_.ServerPath + "stopserver";
    struct stat st { };
    // Only a plain file of the server folder itself counts (not a link, not
    // a folder or pipe of that name).
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Deleted when acted on, so a server started later does not close again.
    unlink(path.c_str());
    CloseFromStopFile();
}

void TServerMainSrv::timCheckServiceTimer()
{
    timCheckService.stop();
    struct Rearm {
        TServerMainSrv* self;
        ~Rearm()
        {
            if (!self->closing_)
                self->timCheckService.start();
        }
    } rearm{this};

    const bool ntService = RunsUnderService(config_.ProfilesFile);
    for (int n = 1; n <= PageCount(); ++n) {
        IProfilePage* page = Page(n);
        if (!page->RetryArmed() || page->FtpListening() || page->PortHeldElsewhere()) {
            // Healthy, stopped on purpose, or waiting for another program to
            // free its port (a restart would not help): the retry timer
            // takes care of it.
            failingSince_.erase(n);
            serviceRestartIssued_.erase(n);
            continue;
        }
        const QDateTime now = Now();
        const QDateTime since = failingSince_.emplace(n, now).first->second;
        // Under the service module the server restarts itself through it:
        // the service user may not restart system services.
        if (ntService && !StartedByServiceModule()) {
            if (!serviceRestartIssued_[n]) {
                serviceRestartIssued_[n] = true;
                WriteEventLog("FTP Service Inactive - Restarting Service", false, true);
                StartDetached(
                    QString::fromStdString(config_.ServerPath + "Quorvane"),
                    {QString::fromLatin1(ServiceDisplayName), QStringLiteral("restart"), QStringLiteral("wait")});
            }
            return;
        }
        // A restarted program waits longer before the next restart
        // (30 s, 60 s, ... up to an hour), so a failure that a restart
        // does not cure never turns into a restart loop.
        const int64_t backoff = restarts_ == 0 ? 0 : std::min<int64_t>(int64_t(30) << std::min(restarts_, 7), 3600);
        if (since.secsTo(now) >= backoff) {
            WriteEventLog("FTP Service Inactive - Restarting Service", false, true);
            RunRestart(restarts_ + 1);
        }
        return;
    }
}

int TServerMainSrv::AnswerProfileState(int profile)
{
    IProfilePage* page = Page(profile);
    if (!page)
        return 0;
    return page->FtpListening() ? 8002 : 8003;
}

bool TServerMainSrv::IsListening(int n)
{
    IProfilePage* page = Page(n);
    return page && page->FtpListening();
}

std::optional<std::string> TServerMainSrv::ConnectionInfoText(int n, const std::string& sessionId)
{
    IProfilePage* page = Page(n);
    if (!page)
        return std::nullopt;
    return page->GetConnectionInfoText(sessionId);
}

void TServerMainSrv::LogActivity(int n, int Type, const std::string& Text, int Category)
{
    if (IProfilePage* page = Page(n))
        page->PageLogActivity(Type, Text, Category);
}

void TServerMainSrv::ShowPage(int n)
{
    emit PageShown(n);
}

void TServerMainSrv::StopFtpServer(int n)
{
    if (IProfilePage* page = Page(n))
        page->StopFtpServer();
}

void TServerMainSrv::WriteStatistics(int n)
{
    if (IProfilePage* page = Page(n))
        page->UpdateStatistics();
}

void TServerMainSrv::Reinitialize(int n)
{
    if (IProfilePage* page = Page(n))
        page->Reinitialize();
}

void TServerMainSrv::StartFtpServer(int n)
{
    // The administration side follows the profile's RemoteAdmin switch
    // too, so a stop and start applies a change of it.
    if (IProfilePage* page = Page(n)) {
        page->StartFtpServer(n);
        page->StartAdminServer(n);
    }
}

void TServerMainSrv::RunRestart(int restarts)
{
    if (StartedByServiceModule()) {
        if (!closing_)
            WriteEventLog("Restart: the service module starts the server again", false, false);
        EndWith(restarts > 0 ? kServiceRetryExitCode : kServiceRestartExitCode);
        return;
    }
    // The program ends and then runs itself again in the same process: a
    // server started from a terminal stays in it (Ctrl-C, its output), and
    // whoever watches its process id keeps watching the new one.
    QStringList command{QString::fromStdString(config_.ProgramPath), QStringLiteral("/delay")};
    if (restarts > 0)
        command << QStringLiteral("/restarts=%1").arg(restarts);
    if (!closing_)
        restartCommand_ = command;
    Terminate();
}

void TServerMainSrv::Restart()
{
    // Deferred: the reply to the request goes out first.
    QTimer::singleShot(0, this, [this] { Guard([this] { RunRestart(0); }); });
}

void TServerMainSrv::Terminate()
{
    EndWith(0);
}

void TServerMainSrv::EndWith(int code)
{
    if (closing_)
        return;
    closing_ = true;
    // The end of the message loop: every page stops its servers as it goes.
    QTimer::singleShot(0, this, [this, code] {
        Guard([this] { StopAllProfiles(); });
        pages_.clear();
        Finish(code);
    });
}

void TServerMainSrv::TerminateSoon()
{
    timClose.start();
}

} // namespace pellom
