// A profile page: one profile's FTP server with its session handlers, the
// administration server (behind an interface: server/admin builds on this
// layer and plugs it in), the timers (statistics, log clean-up, retry
// start), the keep-alive check, the logs and statistics of the profile, and
// the hooks of the event rules.
#pragma once
#include "server/host/activitylog.h"
#include "server/host/eventactions.h"
#include "server/host/profilepage.h"
#include "server/session/handlers.h"
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellom {

class TFtpServer;
class TfrmActivity;

// The profile's HTTP administration server (the web administration).
class IAdminServer {
public:
    virtual ~IAdminServer() = default;
    // Listens on addr:port; throws on failure. Nothing happens when it
    // already listens.
    virtual void Start(const std::string& addr, const std::string& port) = 0;
    virtual void Stop() = 0;
    virtual bool Listening() const = 0;
    virtual std::optional<std::string> ConnectionInfoText(const std::string&) { return std::nullopt; }
};

// The profile's event rules and their folder monitors.
class IEventRules {
public:
    virtual ~IEventRules() = default;
    // Loads the rules of the profile and starts the folder monitors of its
    // folder rules; throws when the rules can't be loaded.
    virtual void Load(int profile) = 0;
    virtual void FireEvent(int Kind, TMyFtpConnection* Connection, const std::string& Text) = 0;
    // The same for a session on another thread, as taken there (null: none).
    virtual void FireSessionEvent(int, const TEventSession*, const std::string&) { }
};

// The machine's IPv4 addresses (loopback included).
std::vector<std::string> LocalAddressList();
bool IsLocalAddress(const std::string& addr);

class TfrmActivity : public TActivityHandlers, public IProfilePage {
    Q_OBJECT
public:
    explicit TfrmActivity(QObject* parent = nullptr);
    ~TfrmActivity() override; // FormDestroy

    // Seams set by the program (the web and event-rule parts plug in here).
    static std::function<std::unique_ptr<IAdminServer>(TfrmActivity&)> AdminServerFactory;
    static std::function<std::unique_ptr<IEventRules>(TfrmActivity&)> EventRulesFactory;

    // ---- start and stop ----
    void StartFtpServer(int N) override;
    void StartAdminServer(int N) override;
    void StopFtpServer() override;
    void StopAdminServer() override;
    bool FtpListening() const override;
    bool RetryArmed() const override { return timRetry.isActive(); }
    bool PortHeldElsewhere() const override { return portHeld_; }
    bool Started() const { return started_; }

    // Handlers of the listener's start and stop.
    void FtpServerStart();
    void FtpServerStop();
    void timRetryStartTimer();
    // The keep-alive check (every 60 s while the listener runs).
    void KeepAliveCheck();
    // An event rule's run ended (message 32769).
    void EventResult(int Kind, bool Failed);

    // ---- logs and statistics ----
    void LogActivity(int Type, TMyFtpConnection* Connection, const std::string& Text, int Category) override;
    void LogTransfer(int Direction, const std::string& User, const std::string& Peer, const std::string& FileName,
                     int64_t Size, int Category) override;
    void FireEvent(int Kind, TMyFtpConnection* Connection, const std::string& Text) override;
    void PageLogActivity(int Type, const std::string& Text, int Category) override
    {
        LogActivity(Type, nullptr, Text, Category);
    }
    void timUpdateStatisticsTimer();
    void UpdateStatistics() override { timUpdateStatisticsTimer(); }
    void CleanUpLogs();

    // ---- administration ----
    void Reinitialize() override;
    std::optional<std::string> GetConnectionInfoText(const std::string& sessionId) override;
    void CloseAllSessions();

    TActivityLog Log;
    std::unique_ptr<TFtpServer> Server;
    std::unique_ptr<IAdminServer> AdminServer;
    std::unique_ptr<IEventRules> Events;
    std::string AdminAddr = "0.0.0.0";
    std::string AdminPort = "8880";
    std::string HeaderText;
    std::string Caption = "  Server Idle...";
    // Why the last start of the FTP listener failed; empty after a success.
    std::string LastStartError;
    // Where the last start put the web administration, or why it is not
    // there: one line for the administrator.
    std::string AdminStartNote;
    void LogAdminStartNote(bool warning);
    // Where the FTP listener listens (or was to listen): "<address> port <port>".
    std::string ListenPlace() const;

    QTimer timStatistics; // item 1
    QTimer timCleanUp;    // item 2
    QTimer timRetry;      // item 3
    QTimer timKeepAlive;  // the keep-alive check

    static constexpr int KeepAliveInterval = 60000;

signals:
    void CaptionChanged(const QString& caption);

private:
    void LoadOptions(int N);
    void ApplyLogSettings();
    void NoteBlock(const std::string& first, const std::string& port, const std::string& addr);
    void StartKeepAlive();
    void StopKeepAlive();
    bool started_ = false;
    bool keepAlive_ = false;
    bool portHeld_ = false;
};

} // namespace pellom
