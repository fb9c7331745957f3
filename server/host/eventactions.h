// Running event rules: which rules match an event, the %%...%% macros, and
// the actions (mail, move, copy, FTP upload, delete, mail with the file,
// execute, sound). Runs happen on a small, bounded pool of workers; each run
// owns copies of everything it reads, so the page may replace its rules and
// options (start, "reinitialize") or go away while actions still run.
//
// A profile page uses it so: at each start and "reinitialize" it makes a new
// TEvents(N), logs its LoadProblems, sets its runner's OnResult (one activity
// line with EventResultTitle(kind, failed), type 2 or 6, category 9, plus one
// line per problem) and restarts its TFolderMonitors; its FireEvent override
// calls TEventRunner::FireEvent(rules, this, connection ?
// &EventSessionOf(*connection) : null, EventOptionsOf(options), kind, text).
// At program end WaitForEventActions lets running actions finish.
#pragma once
#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/eventrules.h"

namespace pellom {

// The file a transfer event is about, as the transfer left it: the file
// actions act only on that file at that size.
struct TEventFileId {
    bool Known = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    int64_t Size = 0;
};

// The session data an event carries (copied when the event is fired).
struct TEventSession {
    std::string UserName;
    std::string Peer;
    std::string Email;
    std::string Phone;
    std::string Fax;
    std::string Address;
    std::string HomeDir;
    std::string Quota;      // decimal text
    std::string SpeedLimit; // decimal text
    std::string Group;
    TEventFileId File; // set for upload and download events
};

// What a run needs of the profile's options.
struct TEventOptions {
    std::string SmtpServer;
    int SmtpPort = 25;
    std::string SupervisorEmail;
    std::string SupervisorName;
};

struct TFtpOptionsObject;
class TUserProfile;
// The options a run reads, from the page's options (SMTP port 25).
TEventOptions EventOptionsOf(const TFtpOptionsObject& options);
// A session's event data from its user name, peer address and user record
// (may be null).
TEventSession EventSessionOf(const std::string& userName, const std::string& peer, const TUserProfile* user);
class TMyFtpConnection;
// The same from a session's connection (its login name, peer and account).
TEventSession EventSessionOf(const TMyFtpConnection& connection);

// What the page hears of a run: its kind, whether it failed, and the problem
// lines to log (never with a password).
struct TEventResult {
    int Kind = 0;
    bool Failed = false;
    std::vector<std::string> Problems;
    // Lines that are no problem (a rule that works again).
    std::vector<std::string> Notes;
    // Failures only counted (a rule that was failing already); a run with
    // these alone has nothing to log.
    int Unreported = 0;
};

// The rules that keep failing, shared by the runs of a rule set: their first
// failure is reported, the next ones only counted until the rule works again.
class TEventFailureGate {
public:
    // Whether to report this failure of the rule (it was working till now).
    bool Failed(const std::string& rule);
    // The failures left unreported since the rule's reported one, or -1 when
    // it was not failing.
    int64_t Worked(const std::string& rule);
    void Clear();

private:
    std::mutex m_;
    std::map<std::string, int64_t> failing_; // rule -> failures not reported
};

struct TEventMail {
    std::string Host;
    int Port = 25;
    std::string FromName;
    std::string FromAddress;
    std::vector<std::string> To;
    std::vector<std::string> CC;
    std::string Subject;           // one line
    std::vector<std::string> Body; // lines
    std::vector<std::string> Attachments;
    // Open files (name, descriptor, the bytes sent): the event's file is
    // attached so, as it was judged; the descriptor lives while SendMail runs.
    struct TOpenFile {
        std::string Name;
        int Fd = -1;
        int64_t Size = 0;
    };
    std::vector<TOpenFile> AttachedFiles;
};

struct TEventUpload {
    std::string Host;
    int Port = 21;
    std::string User;
    std::string Password;
    bool Passive = false;
    std::string ProxyHost; // empty: none
    int ProxyPort = 21;
    TEventProxyLogin ProxyLogin = TEventProxyLogin::UserAtHost;
    std::string Folder; // changed to first when not empty; errors ignored
    std::string LocalFile; // names the file
    // The file opened and judged, and how much of it is sent (-1: read
    // LocalFile to its end).
    int LocalFd = -1;
    int64_t LocalSize = -1;
    std::string RemoteName;
};

// The actions' contacts with the outside world. Each throws on failure.
struct TEventServices {
    std::function<void(const TEventMail&)> SendMail;
    // Returns only after the server confirmed the stored file.
    std::function<void(const TEventUpload&)> PutFile;
    // Starts a program detached, with an argument list (never a shell).
    std::function<void(const std::string& program, const std::vector<std::string>& args)> StartProgram;
    std::function<void(const std::string& file)> PlaySound;
    std::function<QDateTime()> Now;
};
// The real ones (mail and FTP clients, QProcess, the sound player, the clock).
std::shared_ptr<const TEventServices> DefaultEventServices();

// Fires a profile's rules on the event workers.
class TEventRunner {
public:
    // Receives the result of each run, in the window's thread, while the
    // window lives.
    std::function<void(const TEventResult&)> OnResult;

    // Runs the matching active rules of Kind on the event workers. Copies
    // what the run reads (rules, options, session) now; returns at once.
    // Returns false when no active rule of the kind exists (nothing runs).
    bool FireEvent(const TEvents& Rules, QObject* Window, const TEventSession* Connection,
                   const TEventOptions& Options, int Kind, const std::string& Text);
    QObject* ResultWindow() const { return window_.data(); }

    // Replaceable outside contacts of the actions (tests).
    void SetServices(std::shared_ptr<const TEventServices> services) { services_ = std::move(services); }
    // Forgets which watched-folder rules were failing (new rules).
    void ResetFailures() { gate_->Clear(); }

private:
    QPointer<QObject> window_;
    std::shared_ptr<const TEventServices> services_;
    // Watched-folder rules fire for whatever anyone drops there: one that
    // keeps failing is reported once, not once per file.
    std::shared_ptr<TEventFailureGate> gate_ = std::make_shared<TEventFailureGate>();
};

// ---- the steps of one run, public for tests ----

// Everything a run reads, owned by the run.
struct TEventJob {
    int Kind = 0;
    std::string Text;
    bool HasConnection = false;
    TEventSession Session;
    TEventOptions Options;
    std::vector<TEventItem> Rules; // active rules of the kind, in list order
    std::shared_ptr<const TEventServices> Services;
    std::shared_ptr<TEventFailureGate> Gate; // null: every failure is reported
};

// Folder part of a path (before the last '/') and its file-name part.
std::string EventFolderPart(const std::string& path);
std::string EventFileNamePart(const std::string& path);

// Whether a rule's target matches the event (its kind must already agree).
bool EventTargetMatches(const TEventItem& rule, const std::string& text, bool hasUser, const std::string& userName);

// The macros in table order: name and value.
std::vector<std::pair<std::string, std::string>> EventMacroTable(const TEventJob& job, const TEventItem& rule,
                                                                 const QDateTime& now);
// Replaces every macro (ASCII case ignored) of the template in table order,
// in one pass: the values put in are never scanned for macros again.
std::string ReplaceEventMacros(const std::string& text, const TEventJob& job, const TEventItem& rule,
                               const QDateTime& now);

// ';'-separated addresses of an address field (0xFA also separates), empty
// ones dropped.
std::vector<std::string> EventAddressList(const std::string& field);

// The problem notification mail's body lines.
std::vector<std::string> ProblemNotificationBody(const TEventJob& job, const TEventItem& rule,
                                                 const std::string& problemLine, const std::string& line13,
                                                 const std::string* line14, const QDateTime& now);

// Runs the job's matching rules one after the other, here and now.
TEventResult RunEventJob(const TEventJob& job);

// ---- the worker pool ----
constexpr int kEventWorkers = 4;
constexpr int kEventQueueLimit = 256;
// Starts the workers now (at start-up), not with the first event.
void StartEventWorkers();
// Waits for the queued and running runs; false on time-out (ms < 0: no limit).
bool WaitForEventActions(int ms = -1);
// Runs queued or running now.
int PendingEventActions();

} // namespace pellom
