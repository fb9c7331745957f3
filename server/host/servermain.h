// The server program's core (the non-visual half of its main window): the
// event log set-up, the message server's requests, the start of every
// profile page, the "stopserver" trigger file, the service check, the
// restart and the closing paths. The window in server/app is a view on it.
#pragma once
#include "common/eventlog.h"
#include "common/messageport.h"
#include "server/host/msgrequests.h"
#include "server/host/profilepage.h"
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

class TDirMon;

class TServerMainSrv : public QObject, public IProfilePages {
    Q_OBJECT
public:
    struct Config {
        std::string ServerPath;   // server folder with trailing '/'
        std::string ProfilesFile; // PellomProfiles.dat
        std::string ProgramPath;  // this program, for the restart
        QStringList Arguments;    // command-line arguments after the program name
        int MessagePort = kDefaultMessagePort;
        // Warnings of the start that the event log was not ready for
        // (folders refused); written as its first warnings.
        std::vector<std::string> StartWarnings;
    };
    static constexpr const char* ServiceDisplayName = "Pellom - FTP Service";

    explicit TServerMainSrv(Config config, QObject* parent = nullptr);
    ~TServerMainSrv() override;

    // ---- seams ----
    std::function<std::unique_ptr<IProfilePage>(int profile)> PageFactory;
    // Starts the message server with the request handler; false on failure.
    std::function<bool(int port, std::function<std::string(const std::string&)> handler)> StartMessageServer;
    std::function<bool(const QString& program, const QStringList& args)> StartDetached;
    NowFunc Now;
    TServerEventLog& EventLog;
    // Who sent the message request being answered (set by the program).
    TRequestPeer RequestPeer;

    // ---- start-up ----
    // Event log, exception handler, message server; then queues the start
    // of all profiles.
    void FormCreate();
    // The start of all profiles (queued by FormCreate).
    void StartAllProfiles();
    void ReadProfileCount();
    int ProfileCount() const { return profileCount_; }

    // ---- the server event log ----
    void WriteEventLog(const std::string& Text, bool Warning = false, bool Error = false)
    {
        EventLog.WriteEventLog(Text, Warning, Error);
    }

    // ---- closing ----
    void StopAllProfiles();
    // Exit from the menu and the trigger file: all profiles stopped, then the end.
    void CloseFromUser();
    void CloseFromStopFile();
    // The terminate request's delayed end (after timClose): stop all, log, end.
    void CloseApplication();
    // SIGTERM and SIGINT: as "closeserver".
    void TerminateFromSignal();
    // SIGHUP: "reinitialize" for every profile, as if each had been sent on
    // the message channel.
    void ReinitializeFromSignal();
    bool Closing() const { return closing_; }

    // ---- the trigger file and the service check ----
    void StopServerMonitorDirChange();
    void timCheckServiceTimer();
    // Window message 8001 (nothing on this system sends it): 8002 when the
    // profile's FTP listener is listening, 8003 when not, 0 for no such page.
    int AnswerProfileState(int profile);

    // ---- IProfilePages ----
    int PageCount() const override { return static_cast<int>(pages_.size()); }
    bool IsListening(int n) override;
    std::optional<std::string> ConnectionInfoText(int n, const std::string& sessionId) override;
    void LogActivity(int n, int Type, const std::string& Text, int Category) override;
    void ShowPage(int n) override;
    void StopFtpServer(int n) override;
    void WriteStatistics(int n) override;
    void Reinitialize(int n) override;
    void StartFtpServer(int n) override;
    void Restart() override;
    void Terminate() override;
    void TerminateSoon() override;

    IProfilePage* Page(int n) const;
    TMessageRequests& Requests() { return requests_; }
    QTimer timClose;
    QTimer timCheckService;
    int RestartCount() const { return restarts_; }
    // After a restart outside the service module: the program and the
    // arguments to run in this process once the program has ended.
    const std::optional<QStringList>& RestartCommand() const { return restartCommand_; }

signals:
    void PageCreated(int profile);
    void PageShown(int profile);
    void StartCompleted();
    // The program is to end with this exit code.
    void Finished(int exitCode);

private:
    void Guard(const std::function<void()>& work);
    void RunRestart(int restarts);
    void Finish(int code);
    // Stops every profile after the current event, then ends with code.
    void EndWith(int code);

    Config config_;
    TMessageRequests requests_;
    std::vector<std::unique_ptr<IProfilePage>> pages_;
    int profileCount_ = 1;
    int restarts_ = 0;
    std::optional<QStringList> restartCommand_;
    bool closing_ = false;
    // The closing sequence of the terminate request ends the program without
    // the window's last entry; every other end writes it.
    bool closingEntry_ = true;
    std::unique_ptr<TDirMon> stopServerMonitor_;
    // Per page: when its current failure was first seen by the service check.
    std::map<int, QDateTime> failingSince_;
    std::map<int, bool> serviceRestartIssued_;
};

// "/restarts=<n>" among the arguments (0 when absent).
int RestartCountFromArguments(const QStringList& args);

} // namespace pellom
