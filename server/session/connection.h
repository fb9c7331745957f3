// The server's control connection: the engine's connection plus the
// session's virtual path, account, quota, throttle, id, session log and
// transfer counters and histories.
#pragma once
#include "platform/confinedfs.h"
#include "server/engine/ftpserver.h"
#include "server/session/quota_count.h"
#include "server/session/throttle.h"
#include "server/session/virtual_paths.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace pellom {

class TUserProfile;

// The bytes an account uses below its home folder. Its sessions share one
// count (Share), so parallel sessions can't each fill the quota.
class TQuotaStatus {
public:
    operator int64_t() const { return count_->Used(); }
    TQuotaStatus& operator=(int64_t v)
    {
        count_->Set(v);
        return *this;
    }
    TQuotaStatus& operator+=(int64_t v)
    {
        count_->Add(v);
        return *this;
    }
    // The one count of the account with this home folder.
    void Share(const std::string& Login, const std::string& Home);
    // A count of its own again (the account left the session).
    void Unshare() { count_ = std::make_shared<TQuotaCount>(); }
    const std::shared_ptr<TQuotaCount>& Count() const { return count_; }

private:
    std::shared_ptr<TQuotaCount> count_ = std::make_shared<TQuotaCount>();
};

// One of a session's transfer histories: entries such as ";0|<path>"
// (done), ";1|<path>" (failed) or ";<date-time>", joined as the
// administration pages read them. Only the newest kMaxEntries are kept, as
// the session log keeps its newest lines: a session transferring in a loop
// must not grow the server.
class TSessionHistory {
public:
    static constexpr size_t kMaxEntries = 500;
    // Appends one entry (a path may hold ';': entries are counted as added).
    TSessionHistory& operator+=(const std::string& entry);
    operator const std::string&() const { return text_; }
    const std::string& Text() const { return text_; }
    size_t Count() const { return lengths_.size(); }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
    std::deque<size_t> lengths_;
};

class TMyFtpConnection : public TFtpCtrlSocket {
public:
    explicit TMyFtpConnection(TFtpServer* server);
    ~TMyFtpConnection() override;

    bool Anonymous = false;            // logged in as exactly "anonymous"
    bool AlreadyAuthenticated = false; // validation passes everything while set
    std::string SavedDirectory;
    // Virtual current folder, "/" = the home folder. Written through
    // SetCurrentPath (checked).
    std::string CurrentPath = "/";
    void SetCurrentPath(const std::string& path);

    int64_t Quota = 0;          // MB, 0 = none
    TQuotaStatus QuotaStatus;   // bytes in use below the home folder
    bool QuotaUnknown = false;  // the last size scan failed or timed out: nothing may be added until one succeeds
    bool QuotaScanning = false; // a size scan of the home folder runs
    int QuotaRescans = 0;       // scans repeated because writers overlapped them
    // The upload under way with a quota: its draw on the count, the file's
    // size before it (-1: none), whether its old bytes stay (APPE, REST),
    // whether the quota stopped it.
    std::shared_ptr<TQuotaDraw> UploadDraw;
    int64_t UploadBefore = -1;
    bool UploadKeeps = false;
    bool UploadOverQuota = false;
    bool UploadHeldForScan = false; // its data waits for the size scan
    TSMThrottle Throttler;
    std::unique_ptr<TUserProfile> UserObject;
    bool Downloading = false;
    std::string CurrFile;
    double SessionID = 0;
    // Creation date-time of the session. (The engine's Boolean of the same
    // name, set by a successful login, is TFtpCtrlSocket::LoggedIn.)
    double LoggedIn = 0;
    // Session log: "<  [time]  COMMAND args" and ">  [time]  reply" lines,
    // the oldest dropped beyond kMaxLogLines.
    std::deque<std::string> Log;
    static constexpr size_t kMaxLogLines = 500;
    void AddLogLine(const std::string& line);
    std::string TheMessage;
    bool Busy = false; // a quota scan or zip job of the session runs

    // Results of the path mapping.
    std::string WorkFilename;
    std::string WorkDirectory;
    void SetWorkFilename(const std::string& path) { WorkFilename = MapWorkFilename(Paths(), path); }
    void SetWorkFilenameInvalidate(const std::string& path) { SetWorkFilename(path); }
    void SetWorkDirectory(const std::string& path) { WorkDirectory = MapWorkDirectory(Paths(), path); }
    std::string CheckVirtualPath(const std::string& path) const { return pellom::CheckVirtualPath(Paths(), path); }
    std::string HomeSubPath(const std::string& virtualPath) const { return pellom::HomeSubPath(Paths(), virtualPath); }
    std::string LocalDirectory() const { return pellom::LocalDirectory(Paths()); }
    std::string ResolveFolderLinks(const std::string& p, bool mustExist) const
    {
        return pellom::ResolveFolderLinks(Paths(), p, mustExist);
    }
    std::string ResolveFileLinks(const std::string& p, bool mustExist) const
    {
        return pellom::ResolveFileLinks(Paths(), p, mustExist);
    }
    TPathContext Paths() const;
    // The home folder and the alias targets held open: every file the
    // session reads, writes, lists or removes is reached beneath them
    // (made again when the account's roots change).
    const std::shared_ptr<const TConfinedFs>& Fs() const;
    // A root is missing from Fs() because the process was out of
    // descriptors (or memory) when it was opened: what lies below it can't
    // be told missing (it is tried again at the next use).
    bool RootsShortOfResources() const { return fsShort_; }

    int64_t DownloadStartTick = 0;
    int64_t DownloadBytes = 0;
    int64_t DownloadMillis = 0;
    TSessionHistory DownloadHistory;    // ";0|<path>" done, ";1|<path>" failed
    TSessionHistory DownloadStartTimes; // ";<date-time>"
    TSessionHistory DownloadEndTimes;
    int64_t UploadStartTick = 0;
    int64_t UploadBytes = 0;
    int64_t UploadMillis = 0;
    TSessionHistory UploadHistory;
    std::string UploadStartTimes; // kept empty
    TSessionHistory UploadEndTimes;

    // The last path the engine mapped for the current command, in both
    // forms, so that validation of that local path checks the client's path.
    std::string MappedLocal;
    std::string MappedVirtual;
    // The client path behind a local path the engine passes on.
    std::string ClientPathOf(const std::string& path) const;

    // Closes the session once the reply being prepared has gone out.
    void CloseAfterReply();
    // Frees the data stream (owned or not, it is forgotten).
    void DropDataStream();

    // Drops the account of the session (a new USER, a refused login).
    void ClearAccount();
    // Logged in: the engine's state is ready and a login succeeded.
    bool IsLoggedIn() const;

private:
    mutable std::shared_ptr<const TConfinedFs> fs_;
    mutable std::vector<std::string> fsRoots_;
    mutable bool fsMissing_ = false; // a root could not be opened
    mutable bool fsShort_ = false;   // ... for want of descriptors or memory
    mutable int64_t fsMade_ = 0;     // TickCount when fs_ was made
};

// Mapping routines of the command and validation handlers. They raise
// EPathError (or the file system's errors) when a path can't be mapped.
// MapFileName: the local file of a client path (WorkFilename).
std::string MapFileName(TMyFtpConnection* Connection, const std::string& ClientPath);
// MapDirectory: the local folder of a client path (WorkDirectory).
std::string MapDirectory(TMyFtpConnection* Connection, const std::string& ClientPath);
// A listed name ("Docs->Archive") mapped as the entry it stands for.
std::string MapListedFileName(TMyFtpConnection* Connection, const std::string& ClientPath);
// The logins of the sessions, readable from every thread (a session's own
// fields are read only on its thread). ReserveLogin counts the other
// logins of the same account from the same peer on the same server and,
// when Allow(count) agrees, holds the session's place at once, so two
// sessions logging in together on different threads can't both pass a
// limit. ForgetLogin drops it (a new USER, a refused login, the end).
bool ReserveLogin(TMyFtpConnection* Connection, const std::string& UserName, const std::string& Peer,
                  const std::function<bool(int Count)>& Allow);
void ForgetLogin(TMyFtpConnection* Connection);

// True when a transfer of this server has the file open (false when missing).
bool IsFileInUse(const std::string& Path);

} // namespace pellom
