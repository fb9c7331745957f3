// PlmTray's behaviour without widgets: the profiles' state, polled every
// 10 s without ever blocking, the menu entries built from the last known
// state, server commands, the configuration program's toggle, and the
// browser and daily-log launches.
#pragma once
#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

// What one exchange came to: the reply line, or none; NotRunning only when
// the system said that no server listens (no socket, refused). A time-out
// or a socket held busy is no answer: the server may run and may have done
// what was asked.
struct TTrayReply {
    std::optional<std::string> Line;
    bool NotRunning = false;
    TTrayReply(std::optional<std::string> line = std::nullopt) : Line(std::move(line)) { }
    TTrayReply(std::nullopt_t) { }
    TTrayReply(std::string line) : Line(std::move(line)) { }
    TTrayReply(const char* line) : Line(std::string(line)) { }
    static TTrayReply ServerGone()
    {
        TTrayReply r;
        r.NotRunning = true;
        return r;
    }
};

// One request line and one reply line over a connection of their own, so
// no answer can reach another request.
class TAsyncMessageAsker {
public:
    using Done = std::function<void(TTrayReply reply)>;
    virtual ~TAsyncMessageAsker() = default;
    virtual void Ask(const std::string& request, Done done) = 0;
};

// The real one: the message server's local socket of port (the one
// MessageSocketPath finds at each question, or socketPath), each exchange
// ended after timeoutMs.
class TMessageSocketAsker : public TAsyncMessageAsker {
public:
    TMessageSocketAsker(int port, int timeoutMs, std::string socketPath = std::string());
    ~TMessageSocketAsker() override;
    void Ask(const std::string& request, Done done) override;

private:
    struct Exchange;
    void Finish(Exchange* x, TTrayReply reply);
    int port_;
    int timeoutMs_;
    std::string socketPath_;
    std::map<Exchange*, std::unique_ptr<Exchange>> live_;
};

// The configuration program's per-user local channel: "ping" ("pong"),
// "show" and "close" ("ok").
class TConfigChannel {
public:
    using Done = std::function<void(std::optional<QString> reply)>;
    virtual ~TConfigChannel() = default;
    virtual void Ask(const QString& command, int timeoutMs, Done done) = 0;
};

struct TTrayProfile {
    int Number = 0;
    std::string Name;
    std::optional<bool> Active; // nullopt until an answer, and while none comes
};

struct TTrayMenuEntry {
    int Tag = 0;
    QString Caption; // "<name> [Active]" / "<name> [Inactive]" / "<name> [Unknown]"
    bool StopEnabled = false;
    bool StartEnabled = false;
};

struct TProfileRow {
    QString Caption; // "<ServerName> (<Addr>)"
    int Number = 0;
};

enum class TTrayIconKind { Default, Red, White };

class TPlmTrayCore : public QObject {
    Q_OBJECT
public:
    static constexpr int PollInterval = 10000;

    TPlmTrayCore(TAsyncMessageAsker& asker, TConfigChannel& config, QObject* parent = nullptr);

    // ---- Seams ----
    QString ProgramFolder; // where LvFTPCfg and PlmBrws lie
    QString LogFolder;     // the configured log folder
    std::function<QDate()> Today;
    // Starts a program from an argument list; false when it could not start.
    std::function<bool(const QString& program, const QStringList& args)> StartProgram;
    // Offers to fetch the missing browser; afterwards runs when it is done.
    std::function<void(std::function<void()> afterwards)> OfferMissingBrowser;
    // Lets the user pick a profile; chosen gets its number or -1.
    std::function<void(const std::vector<TProfileRow>& rows, std::function<void(int)> chosen)> PickProfile;
    std::function<void(const QString& text)> ShowError;

    // ---- State ----
    const std::vector<TTrayProfile>& Profiles() const { return profiles_; }
    TTrayIconKind IconKind() const { return icon_; }
    std::vector<TTrayMenuEntry> MenuEntries() const;
    // Requests sent and not yet answered.
    int Pending() const { return pending_; }

    // Reads the profile count (at most kMaxProfiles) and names, and keeps
    // the known states. The names are read again only when the profile file
    // changed. A file naming more profiles (or a number too long for 64
    // bits), or a count that is no decimal number (read as the server reads
    // it), is told once through ShowError.
    void LoadProfiles();
    // Starts the 10-s poll and polls once now.
    void Start();
    // One round of state questions, one per profile; returns at once. A
    // profile whose question is still unanswered is not asked twice: it is
    // asked again once the answer (or its time-out) comes.
    void Poll();

    // ---- Menu actions ----
    void StopServer(int n);
    void StartServer(int n);
    void OpenRemoteAdministrator(int n);
    void ViewCurrentLogFile();
    void ToggleVisibility();
    // then gets whether the server confirmed it ("-OK").
    void SendServerCommand(const std::string& command, int n, std::function<void(bool ok)> then = {});
    // done gets the chosen number: 1 without asking when there is one
    // profile, -1 on cancel.
    void SelectProfileNumber(std::function<void(int)> done);

    // The daily HTML log of profile n: today's, else yesterday's.
    QString CurrentLogPath(int n) const;
    QString BrowserProgram() const;
    QString ConfigProgram() const;

signals:
    void StateChanged();

private:
    struct Slot {
        uint64_t seq = 0;     // the request whose answer the state holds
        bool asking = false;  // a question is out
        bool again = false;   // a poll came meanwhile: ask once more
    };
    void Ask(int n);
    // A server command whose "-OK" makes the profile's state active.
    void Command(const std::string& command, int n, bool active);
    void Answer(int n, uint64_t seq, std::optional<bool> active);
    void UpdateIcon();
    void WithBrowser(std::function<void()> then);
    void Launch(const QStringList& args, const QString& failure);

    TAsyncMessageAsker& asker_;
    TConfigChannel& config_;
    QTimer timWatcher_;
    std::vector<TTrayProfile> profiles_;
    std::map<int, Slot> slots_;
    uint64_t seq_ = 0;
    int pending_ = 0;
    TTrayIconKind icon_ = TTrayIconKind::Default;
    std::string fileStamp_;  // the profile file as last read (device, inode, size, time)
    std::string capNoted_;   // the NumServers text the cap note was given for
};

// A profile's name or address as the menus and the picker show it: without
// control and text-direction characters, at most kMaxMenuNameLength
// characters, the rest cut with an ellipsis.
constexpr int kMaxMenuNameLength = 80;
QString MenuName(const std::string& text);

} // namespace pellom
