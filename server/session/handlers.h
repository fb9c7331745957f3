// The non-visual half of a profile page: the handlers that the page binds to
// its FTP server (connect, login, commands, listings, validation, transfer
// accounting, the idle check) and the state they share. The calls these
// handlers make into the host (logs, statistics, event rules) are virtual,
// with quiet defaults, so the engine side runs and is tested alone; the
// server program's page overrides them.
#pragma once
#include <QObject>
#include <QTimer>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/log_kinds.h"
#include "server/session/ban_kick_counters.h"
#include "server/session/rights.h"
#include "server/session/throttle.h"

namespace pellom {

class TFtpServer;
class TFtpCtrlSocket;
class TMyFtpConnection;
struct TFtpOptionsObject;
class TUserGroups;
class TUserProfile;
class TcpSocket;
class TConfinedFs;

// A shared object that the main thread replaces (options and groups at a
// reinitialize) while sessions on other threads use it: every use takes a
// reference of its own, so an object in use is never freed under it.
template <class T>
class TSharedSlot {
public:
    TSharedSlot& operator=(std::shared_ptr<T> p)
    {
        std::lock_guard<std::mutex> g(m_);
        p_.swap(p);
        return *this; // the old one goes after the lock, in p
    }
    std::shared_ptr<T> load() const
    {
        std::lock_guard<std::mutex> g(m_);
        return p_;
    }
    // Slot->Field: the reference lives until the end of the expression.
    std::shared_ptr<T> operator->() const { return load(); }
    explicit operator bool() const { return load() != nullptr; }
    operator std::shared_ptr<T>() const { return load(); }
    void reset() { *this = std::shared_ptr<T>(); }

private:
    mutable std::mutex m_;
    std::shared_ptr<T> p_;
};

// One series of hourly counters: bucket h counts hour h of the day since that
// hour last began (the bucket is cleared when the hour changes).
struct THourSeries {
    std::array<uint64_t, 24> Buckets{};
    int LastHour = -1;
    void Count(uint64_t amount, int hour);
};

class TActivityHandlers : public QObject {
    Q_OBJECT
public:
    explicit TActivityHandlers(QObject* parent = nullptr);
    ~TActivityHandlers() override;

    // ---- calls into the host (overridden by the server program) ----
    // Type a TLogType, Category a TLogCategory; Connection may be null.
    virtual void LogActivity(int Type, TMyFtpConnection* Connection, const std::string& Text, int Category);
    // Direction 0 download, 1 upload; Size the bytes the transfer moved.
    virtual void LogTransfer(int Direction, const std::string& User, const std::string& Peer,
                             const std::string& FileName, int64_t Size, int Category);
    // Event kind 0-15 (TEventKind); Connection may be null.
    virtual void FireEvent(int Kind, TMyFtpConnection* Connection, const std::string& Text);
    // Hourly statistics: bytes sent (Upload false) or received, and logins.
    // The defaults apply the counting rule to the series below.
    virtual void CountHourBytes(bool Upload, int64_t Bytes);
    virtual void CountHourLogin();

    // ---- profile state ----
    int ProfileNumber = 0;
    TSharedSlot<TFtpOptionsObject> Options; // replaced at starts and reinitialize
    TSharedSlot<TUserGroups> Groups;        // loaded when the listener starts
    TFtpServer* FtpServer = nullptr;

    // The ban and kick switches of the current options.
    TBanOptions BanOptions() const;

    // Log lines before a login, per peer address across its connections.
    TPreLoginLogRation PreLoginLogs;
    // Whether a line of Peer before its login may go to the logs now; when
    // lines were left out and telling them is due, that line goes first (in
    // Category, the category of the line it comes with).
    bool PreLoginLine(const std::string& Peer, int Category);

    // Guards the hourly counters and the download keys: sessions on every
    // protocol thread count into them.
    mutable std::mutex CountersLock;
    // Hourly counters (statistics read them, under CountersLock).
    THourSeries DownloadsPerHour;
    THourSeries UploadsPerHour;
    THourSeries LoginsPerHour;

    // Downloads already logged and evented: "<days>|<peer>|<local path>".
    std::deque<std::string> DownloadKeys;
    std::unordered_set<std::string> DownloadKeySet;
    static constexpr size_t kMaxDownloadKeys = 5000;

    // The web administrator's login (address, monotonic tick of last use).
    std::string AdminPeer;
    int64_t AdminTick = 0;

    // ---- FTP server handlers ----
    // Binds every handler below to the server's events and makes
    // TMyFtpConnection its client class.
    void BindFtpServer(TFtpServer& server);

    // Connect, login, disconnect.
    void FtpServerClientConnect(TFtpServer* Sender, TFtpCtrlSocket* Client, int Error);
    void FtpServerAuthenticate(TFtpServer* Sender, TFtpCtrlSocket* Client, const std::string& UserName,
                               const std::string& Password, bool& Authenticated);
    void FtpServerClientDisconnect(TFtpServer* Sender, TFtpCtrlSocket* Client, int Error);
    bool SessionLimitReached(TMyFtpConnection* Connection, const std::string& UserName, double SessionID,
                             const std::string& Peer);
    // A login that failed while no descriptor can be opened says nothing
    // about the account: the client is told to come back later (421, the
    // connection closes) and nothing counts against it. False when
    // descriptors are not short.
    bool PutOffForShortage(TMyFtpConnection* Connection);
    // A welcome line with its macros (the account's login, name and quota)
    // replaced, at most Limit bytes long, cut at a character's start.
    std::string ExpandGreeting(TMyFtpConnection* Connection, const std::string& Line, const TUserProfile* Profile,
                               size_t Limit) const;
    // Starts the background size scan of the home folder (quota).
    void StartQuotaScan(TMyFtpConnection* Connection, const std::string& Folder);
    // Opens the session's home folder (made when missing) and alias targets
    // once, for the whole session (TConfinedFs). A home that can't be
    // opened throws, naming why; an alias whose target can't be is left out
    // of the session's account, one log line saying why.
    void OpenSessionRoots(TMyFtpConnection* Connection, const std::string& Home);
    // True when the session's quota total is known (or it has no quota).
    // An unknown total starts a new scan of the home folder when none runs.
    bool QuotaKnown(TMyFtpConnection* Connection);
    int QuotaScanTimeoutMs = 15000;

    // Every command line first passes here.
    void FtpServerClientCommand(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                                std::string& Answer);
    // Every reply of the engine: into the session log and the activity log.
    void FtpServerAnswerToClient(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Answer);
    bool CheckPasv(std::string& Answer);
    // SITE sub-commands; Answer empty leaves the command to the engine.
    void SiteCommand(TMyFtpConnection* Connection, const std::string& Params, std::string& Answer);
    // The files below Folder whose names match Mask, walked from Folder's
    // descriptor beneath the roots of Fs (links never followed).
    static bool CollectTree(std::vector<std::string>& List, const std::string& Mask, const std::string& Folder,
                            const TConfinedFs& Fs);
    // The login gate: before a successful login only USER, PASS, QUIT and
    // NOOP (and the engine's PASS twin SPWD and its over-long-line OVER)
    // pass; every other command is answered "530 Please login with USER
    // and PASS." and touches nothing. A USER drops the session's account.
    // Returns true when the command was answered here.
    bool LoginGate(TMyFtpConnection* Connection, const std::string& Keyword, std::string& Params, std::string& Answer);

    // Rights and validation.
    bool HasUserRight(TMyFtpConnection* Connection, TRight Kind, const std::string& Path);
    bool CheckPathRight(TMyFtpConnection* Connection, const std::string& Path, TRight Kind);
    // Counts a refused command of the session's address and kicks the
    // session when the limit is reached ("Repeated <What> abuse attempts").
    void CountAbuse(TMyFtpConnection* Connection, const std::string& What);
    void FtpServerValidateDele(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                               std::string& Answer);
    void FtpServerValidateGet(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                              std::string& Answer);
    void FtpServerValidatePut(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                              std::string& Answer);
    void FtpServerValidateRnFr(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                               std::string& Answer);
    void FtpServerValidateRnTo(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                               std::string& Answer);
    void FtpServerChangeDirectory(TFtpServer* Sender, TFtpCtrlSocket* Client, const std::string& Directory,
                                  bool& Allowed);
    void FtpServerMakeDirectory(TFtpServer* Sender, TFtpCtrlSocket* Client, const std::string& Directory,
                                bool& Allowed);
    void FtpServerNeedDisplayPath(TFtpCtrlSocket* Client, const std::string& Original, std::string& Display);

    // Listings.
    void FtpServerBuildDirectory(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Directory, bool Detailed);
    void FtpServerAlterDirectory(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Directory, bool Detailed);
    // The listing text of one LIST (Detailed) or NLST argument.
    std::string BuildListing(TMyFtpConnection* Connection, const std::string& Directory, bool Detailed);

    // Transfer accounting.
    void FtpServerStorSessionConnected(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data, int Error);
    void FtpServerRetrSessionConnected(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data, int Error);
    void FtpServerStorDataAvailable(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data, const char* Buf,
                                    int64_t Len, int Error);
    void FtpServerRetrDataSent(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data, int64_t Len, int Error);
    void FtpServerStorSessionClosed(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data, int Error);
    void FtpServerRetrSessionClosed(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data, int Error);

    // ---- idle check (every 60 s by default) ----
    // Closes sessions idle longer than IdleTimeout (also those that never
    // sent USER) and expires the web administrator's login.
    void timCheckTimeoutTimer();
    void SetIdleCheckInterval(int ms);
    QTimer IdleTimer;
};

} // namespace pellom
