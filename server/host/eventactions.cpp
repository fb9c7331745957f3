/*
 * Runs the rules of a fired event on a thread pool and returns their results to the owning window
 * on the main thread. FireEvent copies the active rules of the event's kind into a TEventJob and
 * queues it unless kEventQueueLimit jobs are already waiting. Each pool task runs RunEventJob,
 * where Run matches every rule's target and performs its action (mail, copy or move, FTP upload,
 * delete, program start or sound) through the job's services. Files named by the event text are
 * reached by a checked walk from "/" and, for a transfer, must still be the transferred file at
 * its size. Failures become log lines and problem notification mails; for folder-monitor events a
 * shared TEventFailureGate logs only the first failure of each streak.
 */
#include "server/host/eventactions.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/fields.h"
#include "common/log_kinds.h"
#include "common/profile_options.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/confinedfs.h"
#include "platform/report.h"
#include "platform/trustedfolder.h"
#include "server/engine/protocolthreads.h"
#include "server/session/connection.h"

namespace pellom {

namespace {

// Subject of the mail sent to the supervisor when an action fails.
constexpr const char* kProblemSubject = "FTP Server problem notification";
// Longer mail subjects are cut to this many bytes.
constexpr size_t kMaxSubject = 255;

std::string DateTimeText(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
}

// Unlike StripTrailingSlashes the root becomes "": folder + "/" + name
// and the folder parts of event texts compare with it.
std::string FolderForJoin(std::string s)
{
    // For example "/in//" becomes "/in" and "/" becomes "".
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// The stored line-break marker of a field becomes CR LF.
std::string FieldBreaksToCRLF(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == kFieldLineBreak)
            out += "\r\n";
        else
            out.push_back(c);
    }
    return out;
}

// Text with CR LF, CR or LF as line breaks, as lines.
std::vector<std::string> TextLines(const std::string& text)
{
    // Starts with one empty line, so "" gives one line; "a\r\nb\n" gives "a", "b" and "".
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    return lines;
}

// One header line: control characters become blanks.
std::string OneLine(std::string s)
{
    // Used on subjects and log lines so that no value can add lines to them.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return s;
}

// Port fields of a rule: white space before the number is let through.
int PortOr(const std::string& s, int def)
{
    // If ParseInteger gives no value, def is used; for example, " 2121" may carry leading blanks,
    // and an empty field gives 21 for the callers here.
    constexpr IntegerSyntax kPort =
        IntegerSyntax{.around = IntegerSyntax::Around::LeadingSpace}.In(INT32_MIN, INT32_MAX);
    return static_cast<int>(ParseInteger(s, kPort).value_or(def));
}

// Same device and inode means the same file, whatever its names.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A folder reached from "/" by the walk the sessions use: a link on the way
// is followed only where nobody but root and the server's user can change
// it. Throws the reason.
TFd WalkToFolder(const std::string& path)
{
    // An empty path is walked as "/". The error is the walk's refusal text when it gives one,
    // otherwise the errno text.
    TRootWalk w;
    if (!WalkToRoot(path.empty() ? std::string("/") : path, ::geteuid(), false, w))
        throw std::runtime_error(!w.Refusal.empty() ? w.Refusal : std::strerror(errno));
    // A walk that ends on a file rather than a folder is refused.
    if (!w.File.empty())
        throw std::runtime_error("not a folder");
    return std::move(w.Dir);
}

// The event's file, opened once beneath its folder without following its
// last part: a plain file with one name and, for a transfer's event, still
// the file the transfer handled at the size it left.
struct TEventFile {
    TFd Dir;
    std::string Name;
    TFd Fd;
    struct stat St { };
};

// Walks to the folder part and opens the last part beneath that descriptor. It then checks who
// could change the folder. For a transfer (id.Known), it also checks the identity and size against
// the transfer.
TEventFile OpenEventFile(const std::string& path, const TEventFileId& id)
{
    TEventFile f;
    f.Dir = WalkToFolder(EventFolderPart(path));
    f.Name = EventFileNamePart(path);
    // The errno values are turned into readable reasons: ELOOP for a link, EMLINK for a second
    // hard link, EINVAL for anything not a regular file.
    f.Fd = TFd(OpenEntryForReading(f.Dir.get(), f.Name));
    if (!f.Fd) {
        const int err = errno;
        throw std::runtime_error(err == ELOOP    ? "it is a link"
                                 : err == EMLINK ? "it has another name (a hard link)"
                                 : err == EINVAL ? "not a regular file"
                                                 : std::strerror(err));
    }
    if (::fstat(f.Fd.get(), &f.St) != 0)
        throw std::runtime_error(std::strerror(errno));
    // In a folder another local user can change (a watched folder of hers,
    // a 1777 one) the name may be one she put there for a file she can't
    // read: handled only when she (anyone, for a folder others may write
    // to) could read it, as a session would send it.
    struct stat folder { };
    TWayChangers way;
    if (::fstat(f.Dir.get(), &folder) != 0)
        throw std::runtime_error(std::strerror(errno));
    way.Note(folder, &f.St, ::geteuid());
    // The check uses the opened file's own stat, so a name swapped after the open does not change
    // what is checked.
    if (!way.May(f.St, R_OK))
        throw std::runtime_error("it lies where another user can change it, and that user can't read it");
    // Device, inode and size must all still match what the transfer recorded.
    if (id.Known && (f.St.st_dev != id.Device || f.St.st_ino != id.Inode))
        throw std::runtime_error("it is no longer the file that was transferred");
    if (id.Known && f.St.st_size != id.Size)
        throw std::runtime_error("its size changed since the transfer");
    return f;
}

// Removes the event file's name, only while it still names that file.
void RemoveEventFile(const TEventFile& f)
{
    // The name is looked up again without following links and must still be the opened file;
    // otherwise nothing is unlinked.
    struct stat now { };
    if (::fstatat(f.Dir.get(), f.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, f.St))
        throw std::runtime_error("the file is gone");
    if (::unlinkat(f.Dir.get(), f.Name.c_str(), 0) != 0)
        throw std::runtime_error(std::strerror(errno));
}

// An action's failure: the problem notification's lines 12 to 14 and what
// the page logs.
struct ActionFailure {
    std::string ProblemLine;
    std::string Line13;
    bool HasLine14 = false;
    std::string Line14;
    std::string LogText;
};

// Runs one job's rules in order, collecting lines and counts in result_; one Run serves a single
// Execute call.
class Run {
public:
    // The time is taken once, so every macro, mail and notification of a run shows the same
    // moment.
    explicit Run(const TEventJob& job)
        : job_(job), now_(job.Services && job.Services->Now ? job.Services->Now() : QDateTime::currentDateTime())
    { }

    TEventResult Execute()
    {
        result_.Kind = job_.Kind;
        // Inactive rules and rules of another kind are skipped here too, since RunEventJob can be
        // given any job.
        for (const TEventItem& rule : job_.Rules) {
            if (rule.Inactive || rule.Kind != job_.Kind)
                continue;
            // A user counts only with a connection and a non-empty user name.
            if (!EventTargetMatches(rule, job_.Text, job_.HasConnection && !job_.Session.UserName.empty(),
                                    job_.Session.UserName))
                continue;
            RunAction(rule);
        }
        return std::move(result_);
    }

private:
    // ruleFailed_ is reset for each rule. After a success, Worked gives the number of failures
    // that were counted but not logged, or -1 when the rule was not failing, so a note appears
    // only on recovery.
    void RunAction(const TEventItem& rule)
    {
        ruleFailed_ = false;
        RunActionOnce(rule);
        if (ruleFailed_ || !job_.Gate)
            return;
        const int64_t left = job_.Gate->Worked(GateKey(rule));
        if (left >= 0)
            result_.Notes.push_back(OneLine("Event \"" + rule.Name + "\" (" + EventActionName(rule.Action) +
                                            ") works again; failures not logged meanwhile: " + std::to_string(left)));
    }

    static std::string GateKey(const TEventItem& rule)
    {
        // Number, name, action and target together identify a rule for the gate, so changing any
        // of them starts a new streak.
        return std::to_string(rule.Number) + '\n' + rule.Name + '\n' + std::to_string(rule.Action) + '\n' + rule.Target;
    }

    void RunActionOnce(const TEventItem& rule)
    {
        try {
            switch (rule.Action) {
            case eaSendMail: MailAction(rule, false); break;
            case eaMoveFile:
            case eaCopyFile: CopyAction(rule, rule.Action == eaMoveFile); break;
            case eaFtpTransfer: TransferFile(rule); break;
            case eaDeleteFile: DeleteAction(rule); break;
            case eaMailFile: MailAction(rule, true); break;
            case eaExecute: ExecuteAction(rule); break;
            case eaPlaySound:
                // A failing sound is reported on its own and never fails the rule.
                try {
                    if (job_.Services->PlaySound)
                        job_.Services->PlaySound(rule.SoundFile);
                } catch (...) {
                    ReportCaught("playing an event sound");
                }
                break;
            default: break;
            }
        } catch (const std::exception& e) {
            // Any exception that escapes an action is logged as an undetermined problem.
            Undetermined(rule, e.what());
        } catch (...) {
            Undetermined(rule, "unknown error");
        }
    }

    void Undetermined(const TEventItem& rule, const std::string& message)
    {
        ActionFailure f;
        f.ProblemLine = "Problem: !! Undetermined !!:";
        f.Line13 = "            Problem message: " + message;
        f.LogText = message;
        Fail(rule, f);
    }

    void Fail(const TEventItem& rule, const ActionFailure& f, bool notify = true)
    {
        ruleFailed_ = true;
        // Failed is true only for the first failure of a streak; later failures raise Unreported
        // and add no line and no mail.
        if (job_.Gate && !job_.Gate->Failed(GateKey(rule))) {
            ++result_.Unreported; // no line, no notice mail
            return;
        }
        result_.Failed = true;
        std::string line = "Event \"" + rule.Name + "\" (" + EventActionName(rule.Action) + ") failed: " + f.LogText;
        result_.Problems.push_back(OneLine(line));
        if (job_.Gate)
            result_.Problems.push_back("  >> its next failures are counted, not logged, until it works again");
        // Mail actions pass false, so their failures are logged without a notification mail.
        if (!notify)
            return;
        if (job_.Options.SupervisorEmail.empty()) {
            result_.Problems.push_back("  >> no supervisor e-mail address: problem notification not sent");
            return;
        }
        TEventMail m = BaseMail();
        m.To = {job_.Options.SupervisorEmail};
        m.Subject = kProblemSubject;
        m.Body = ProblemNotificationBody(job_, rule, f.ProblemLine, f.Line13, f.HasLine14 ? &f.Line14 : nullptr, now_);
        // A notification that can't be sent only adds a line; Fail is not entered again.
        try {
            Send(m);
        } catch (const std::exception& e) {
            result_.Problems.push_back(OneLine(std::string("  >> problem notification not sent: ") + e.what()));
        } catch (...) {
            result_.Problems.push_back("  >> problem notification not sent");
        }
    }

    TEventMail BaseMail() const
    {
        TEventMail m;
        m.Host = job_.Options.SmtpServer;
        m.Port = job_.Options.SmtpPort;
        m.FromName = job_.Options.SupervisorName;
        m.FromAddress = job_.Options.SupervisorEmail;
        return m;
    }

    void Send(const TEventMail& m)
    {
        if (!job_.Services->SendMail)
            throw std::runtime_error("no mail client");
        job_.Services->SendMail(m);
    }

    void MailAction(const TEventItem& rule, bool withFile)
    {
        TEventMail m = BaseMail();
        m.To = EventAddressList(rule.Recipients);
        m.CC = EventAddressList(rule.CC);
        // OneLine runs after macro replacement, so no value can break the subject into several
        // header lines.
        std::string subject = OneLine(ReplaceEventMacros(rule.Subject, job_, rule, now_));
        if (subject.size() > kMaxSubject)
            subject.resize(kMaxSubject);
        m.Subject = subject;
        // The lines are split after macro replacement, so a value holding line breaks adds lines
        // to the body.
        m.Body = TextLines(ReplaceEventMacros(FieldBreaksToCRLF(rule.Message), job_, rule, now_));
        try {
            TEventFile f;
            // With an empty event text the mail is sent without an attachment.
            if (withFile && !job_.Text.empty()) {
                try {
                    f = OpenEventFile(job_.Text, job_.Session.File);
                } catch (const std::exception& e) {
                    throw std::runtime_error("Unable to read " + job_.Text + ": " + e.what());
                }
                // The attachment is passed as the open descriptor; f keeps it open until Send
                // returns.
                m.AttachedFiles.push_back({f.Name, f.Fd.get(), static_cast<int64_t>(f.St.st_size)});
            }
            Send(m);
        } catch (const std::exception& e) {
            ActionFailure f;
            f.LogText = std::string("unable to send the mail: ") + e.what();
            Fail(rule, f, false);
        }
    }

    // Destination of move and copy: the rule's folder and the event file's
    // own name, never anything outside that folder.
    bool TargetPath(const TEventItem& rule, std::string& target) const
    {
        // For example, DestFolder "/backup/" and text "/in/a.txt" give "/backup/a.txt"; DestFolder
        // "/" gives "/a.txt".
        const std::string name = EventFileNamePart(job_.Text);
        const std::string dest = FolderForJoin(rule.DestFolder);
        // A name of "." or ".." would reach a folder rather than a file, so it gets no target.
        if (rule.DestFolder.empty() || name.empty() || name == "." || name == "..")
            return false;
        target = dest + "/" + name;
        return true;
    }

    void CopyAction(const TEventItem& rule, bool move)
    {
        std::string target;
        std::string error;
        bool ok = TargetPath(rule, target);
        if (!ok)
            error = "no destination folder or file name";
        if (ok) {
            // The file and the folder are reached as the sessions reach
            // them; the copy is made beside the target (a new file of a
            // random name) and renamed over it, so an existing target (even
            // a link) is replaced, never written through.
            try {
                const TEventFile src = OpenEventFile(job_.Text, job_.Session.File);
                const TFd dir = WalkToFolder(FolderForJoin(rule.DestFolder));
                if (WritesRefused(target))
                    throw std::runtime_error("its folder is not trusted");
                struct stat there { };
                // Catches a destination folder that already holds this very file under the same
                // name, for example when it is the file's own folder.
                if (::fstatat(dir.get(), src.Name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(there, src.St))
                    throw std::runtime_error("the destination is the file itself"); // moving it would delete it
                CopyIntoFolder(src.Fd.get(), src.St.st_size, src.St.st_mode, dir.get(), src.Name, target);
                // A move is a copy followed by removing the source name, and only while that name
                // is still the source.
                if (move)
                    RemoveEventFile(src);
            } catch (const std::exception& e) {
                ok = false;
                const std::string what = e.what();
                // Keeps the text after the last ": ", for example "Unable to read x: Permission
                // denied" gives "Permission denied".
                error = what.substr(what.rfind(": ") == std::string::npos ? 0 : what.rfind(": ") + 2);
            }
        }
        if (ok)
            return;
        ActionFailure f;
        f.ProblemLine = move ? "Problem: Unable to MOVE FILE:" : "Problem: Unable to COPY FILE:";
        f.Line13 = "         From: " + job_.Text;
        f.HasLine14 = true;
        f.Line14 = "           To: " + rule.DestFolder;
        f.LogText = std::string(move ? "Unable to MOVE FILE " : "Unable to COPY FILE ") + "\"" + job_.Text +
                    "\" to \"" + rule.DestFolder + "\": " + error;
        Fail(rule, f);
    }

    // Unlike a copy, the delete failure keeps the whole exception text.
    bool DeleteFile(const std::string& path, std::string& error)
    {
        try {
            RemoveEventFile(OpenEventFile(path, job_.Session.File));
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }

    void DeleteFailure(const TEventItem& rule, const std::string& error)
    {
        ActionFailure f;
        f.ProblemLine = "Problem: Unable to DELETE FILE:";
        f.Line13 = "         From: " + job_.Text;
        f.HasLine14 = true;
        f.Line14 = "";
        f.LogText = "Unable to DELETE FILE \"" + job_.Text + "\": " + error;
        Fail(rule, f);
    }

    void DeleteAction(const TEventItem& rule)
    {
        std::string error;
        if (!DeleteFile(job_.Text, error))
            DeleteFailure(rule, error);
    }

    void TransferFile(const TEventItem& rule)
    {
        TEventUpload u;
        u.Host = rule.FtpHost;
        // Missing or unreadable ports fall back to 21, for both the server and the proxy.
        u.Port = PortOr(rule.FtpPort, 21);
        u.User = rule.FtpUser;
        u.Password = rule.FtpPassword;
        u.Passive = rule.Passive;
        // A proxy host shorter than two characters counts as no proxy.
        u.ProxyHost = rule.ProxyHost.size() < 2 ? std::string() : rule.ProxyHost;
        u.ProxyPort = PortOr(rule.ProxyPort, 21);
        u.ProxyLogin = EventProxyLogin(rule.ProxyType);
        u.Folder = rule.FtpFolder;
        u.LocalFile = job_.Text;
        u.RemoteName = EventFileNamePart(job_.Text);
        if (!job_.Services->PutFile)
            throw std::runtime_error("no FTP client");
        TEventFile file;
        // The checked file is handed over as the open descriptor and size, so the upload reads
        // what was checked and not whatever the name holds later.
        try {
            file = OpenEventFile(job_.Text, job_.Session.File);
        } catch (const std::exception& e) {
            throw std::runtime_error("Unable to read " + job_.Text + ": " + e.what());
        }
        u.LocalFd = file.Fd.get();
        u.LocalSize = file.St.st_size;
        job_.Services->PutFile(u); // throws unless the server confirmed the file
        // The delete is tried only after PutFile returns; a failed delete fails the rule even
        // though the upload was done.
        if (rule.DeleteAfter) {
            try {
                RemoveEventFile(file);
            } catch (const std::exception& e) {
                DeleteFailure(rule, e.what());
            }
        }
    }

    void ExecuteAction(const TEventItem& rule)
    {
        // Each argument is replaced on its own, so a macro value can't add or split arguments; the
        // first argument is the program.
        std::vector<std::string> args = rule.CommandArgs();
        if (args.empty())
            throw std::runtime_error("no command line");
        for (std::string& a : args)
            a = ReplaceEventMacros(a, job_, rule, now_);
        const std::string program = args.front();
        args.erase(args.begin());
        if (!job_.Services->StartProgram)
            throw std::runtime_error("no program starter");
        job_.Services->StartProgram(program, args);
    }

    // A reference, so the job must outlive the Run.
    const TEventJob& job_;
    QDateTime now_;
    TEventResult result_;
    bool ruleFailed_ = false;
};

// ---- workers ----

std::atomic<int> g_pending{0};

QThreadPool& Pool()
{
    // Made on first use and never deleted; idle threads end after 30 seconds.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(kEventWorkers);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

// Lives in the main thread for the whole program; results reach the page
// through it, so a worker never touches a page that may be gone.
QObject* Relay()
{
    // Made on first use; FireEvent calls it on the main thread so that it lives there.
    static QObject* relay = new QObject;
    return relay;
}

// Results are queued to Relay and so handled on the main thread; nothing is queued when there is
// no callback.
void Deliver(const QPointer<QObject>& window, const std::function<void(const TEventResult&)>& onResult,
             TEventResult result)
{
    if (!onResult)
        return;
    QMetaObject::invokeMethod(
        Relay(),
        [window, onResult, r = std::move(result)] {
            // The QPointer is checked on the main thread, so a window closed in the meantime gets
            // nothing.
            if (window)
                onResult(r);
        },
        Qt::QueuedConnection);
}

} // namespace

// The first failure of a key stores 0 and returns true; later ones return false and count up.
// Three failures give true, false, false and a count of 2.
bool TEventFailureGate::Failed(const std::string& rule)
{
    std::lock_guard<std::mutex> l(m_);
    auto [it, first] = failing_.try_emplace(rule, 0);
    if (!first)
        ++it->second;
    return first;
}

// Returns the count of failures that were not logged and forgets the key, or -1 for a key that was
// not failing.
int64_t TEventFailureGate::Worked(const std::string& rule)
{
    std::lock_guard<std::mutex> l(m_);
    auto it = failing_.find(rule);
    if (it == failing_.end())
        return -1;
    const int64_t left = it->second;
    failing_.erase(it);
    return left;
}

void TEventFailureGate::Clear()
{
    std::lock_guard<std::mutex> l(m_);
    failing_.clear();
}

// Only the SMTP server and supervisor fields are copied; the others keep their defaults.
TEventOptions EventOptionsOf(const TFtpOptionsObject& options)
{
    TEventOptions o;
    o.SmtpServer = options.SmtpServer;
    o.SupervisorEmail = options.SupervisorEmail;
    o.SupervisorName = options.SupervisorName;
    return o;
}

// Without a user profile only the name and peer are set, and the other fields stay empty.
TEventSession EventSessionOf(const std::string& userName, const std::string& peer, const TUserProfile* user)
{
    TEventSession s;
    s.UserName = userName;
    s.Peer = peer;
    if (user) {
        s.Email = user->EmailAddress;
        s.Phone = user->Phone;
        s.Fax = user->Fax;
        s.Address = user->Address;
        s.HomeDir = user->HomeDir;
        s.Quota = std::to_string(user->Quota);
        s.SpeedLimit = std::to_string(user->SpeedLimit);
        s.Group = user->UserGroup;
    }
    return s;
}

TEventSession EventSessionOf(const TMyFtpConnection& connection)
{
    return EventSessionOf(connection.UserName, connection.PeerAddress, connection.UserObject.get());
}

std::string EventFolderPart(const std::string& path)
{
    // "/a/b.txt" gives "/a", while "/b.txt" and "b.txt" both give "".
    const size_t p = path.rfind('/');
    return p == std::string::npos ? std::string() : path.substr(0, p);
}

std::string EventFileNamePart(const std::string& path)
{
    // "/a/b.txt" gives "b.txt", and a path ending in '/' gives "".
    const size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

bool EventTargetMatches(const TEventItem& rule, const std::string& text, bool hasUser, const std::string& userName)
{
    switch (rule.Kind) {
    case ekDownload:
    case ekUpload:
    // File events match only the exact path.
    case ekDelete: return text == rule.Target;
    case ekDownloadFromLocation:
    case ekUploadFromLocation:
    case ekDeleteFromLocation:
    // The file's folder must equal the rule's folder: a rule for "/in/" matches "/in/x" but not
    // "/in/sub/x".
    case ekMonitorDirectory: return EventFolderPart(text) == FolderForJoin(rule.Target);
    case ekDeleteFolder: return FolderForJoin(text) == FolderForJoin(rule.Target);
    case ekUserKicked:
    case ekUserBanned:
    case ekServerStarted:
    case ekServerStopped:
    case ekServerRefreshed:
    case ekAdminLoggedIn: return true;
    case ekUserLoggedIn:
    case ekUserLoggedOut:
        if (!hasUser)
            return false;
        // A blank target matches every logged-in user.
        if (Trim(rule.Target).empty())
            return true;
        // The target is a comma-separated list of names, compared without regard to ASCII case.
        for (int i = 1, n = CountFields(rule.Target, ','); i <= n; ++i)
            if (AsciiUpper(GetField(rule.Target, i, ',')) == AsciiUpper(userName))
                return true;
        return false;
    default: return false;
    }
}

std::vector<std::pair<std::string, std::string>> EventMacroTable(const TEventJob& job, const TEventItem& rule,
                                                                 const QDateTime& now)
{
    const bool c = job.HasConnection;
    const TEventSession& s = job.Session;
    std::string f1 = GetField(job.Text, 1, '|');
    std::string f2 = GetField(job.Text, 2, '|');
    // Kick and ban texts are "user|peer|reason" and only the user name comes
    // from the client: one holding '|' must not choose the peer a rule sees
    // (and bans), so the peer is the second field from the end.
    if (job.Kind == ekUserKicked || job.Kind == ekUserBanned) {
        const size_t reason = job.Text.rfind('|');
        const size_t peer =
            reason == std::string::npos || reason == 0 ? std::string::npos : job.Text.rfind('|', reason - 1);
        if (peer != std::string::npos) {
            f1 = Trim(job.Text.substr(0, peer));
            f2 = Trim(job.Text.substr(peer + 1, reason - peer - 1));
        }
    }
    const std::string folder = EventFolderPart(job.Text);
    // Profile macros are empty without a connection.
    auto user = [&](const std::string& v) { return c ? v : std::string(); };
    return {
        {"%%User%%", c ? s.UserName + " (" + s.Peer + ")" : f1 + " (" + f2 + ")"},
        {"%%Username%%", c ? s.UserName : f1},
        {"%%Peer%%", c ? s.Peer : f2},
        {"%%UserEmail%%", user(s.Email)},
        {"%%UserPhone%%", user(s.Phone)},
        {"%%UserFax%%", user(s.Fax)},
        {"%%UserAddress%%", user(s.Address)},
        {"%%UserHomedir%%", user(s.HomeDir)},
        {"%%UserQuota%%", user(s.Quota)},
        {"%%UserSpeedLimit%%", user(s.SpeedLimit)},
        {"%%UserGroup%%", user(s.Group)},
        {"%%Location%%", folder},
        {"%%File%%", job.Text},
        {"%%Filename%%", EventFileNamePart(job.Text)},
        {"%%Time%%", DateTimeText(now)},
        {"%%Reason%%", EventReasonText(job.Kind)},
        {"%%Source%%", folder},
        {"%%Destination%%", rule.DestFolder},
    };
}

std::string ReplaceEventMacros(const std::string& text, const TEventJob& job, const TEventItem& rule,
                               const QDateTime& now)
{
    // A text without "%%" is returned unchanged.
    if (text.find("%%") == std::string::npos)
        return text;
    // Each macro claims its places in the template in table order; the
    // values go in afterwards, so a value (a file or user name from a
    // client) is never read as a macro, nor joined with the text around it
    // into one.
    const auto table = EventMacroTable(job, rule, now);
    const std::string low = AsciiLower(text);
    // claimed marks bytes taken by a macro; valueAt and lengthAt are set only at each claimed
    // span's first byte.
    std::vector<bool> claimed(text.size(), false);
    std::vector<const std::string*> valueAt(text.size(), nullptr);
    std::vector<size_t> lengthAt(text.size(), 0);
    for (const auto& [name, value] : table) {
        const std::string find = AsciiLower(name);
        // Matching is case-insensitive. A hit that overlaps a span already claimed is skipped, and
        // the search goes on from the next byte.
        for (size_t hit = low.find(find); hit != std::string::npos;) {
            if (std::find(claimed.begin() + hit, claimed.begin() + hit + find.size(), true) !=
                claimed.begin() + hit + find.size()) {
                hit = low.find(find, hit + 1);
                continue;
            }
            std::fill(claimed.begin() + hit, claimed.begin() + hit + find.size(), true);
            valueAt[hit] = &value;
            lengthAt[hit] = find.size();
            hit = low.find(find, hit + find.size());
        }
    }
    std::string out;
    out.reserve(text.size());
    // Values are written out and never scanned again, so a user name "%%Time%%" appears literally.
    for (size_t i = 0; i < text.size();) {
        if (valueAt[i]) {
            out += *valueAt[i];
            i += lengthAt[i];
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// Addresses are split at ';', field breaks, CR and LF, and trimmed. Empty entries are dropped, so
// "a@x; ;b@y" gives two addresses; commas don't split.
std::vector<std::string> EventAddressList(const std::string& field)
{
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        std::string t = Trim(cur);
        if (!t.empty())
            out.push_back(t);
        cur.clear();
    };
    for (char ch : field) {
        if (ch == ';' || ch == kFieldLineBreak || ch == '\r' || ch == '\n')
            flush();
        else
            cur.push_back(ch);
    }
    flush();
    return out;
}

std::vector<std::string> ProblemNotificationBody(const TEventJob& job, const TEventItem& rule,
                                                 const std::string& problemLine, const std::string& line13,
                                                 const std::string* line14, const QDateTime& now)
{
    // Thirteen fixed lines, with the problem line at 12 and line13 at 13; line14 follows only when
    // given.
    std::vector<std::string> b = {
        "",
        "Date/Time: " + DateTimeText(now),
        "",
        "Event details: ",
        "         Name: " + rule.Name,
        "         Type: " + EventReasonText(rule.Kind),
        "       Action: " + EventActionName(rule.Action),
        "",
        "User: " + job.Session.UserName + " (" + job.Session.Peer + ")",
        "Item/File: " + job.Text,
        "",
        problemLine,
        line13,
    };
    if (line14)
        b.push_back(*line14);
    return b;
}

TEventResult RunEventJob(const TEventJob& job)
{
    TEventJob local;
    const TEventJob* j = &job;
    // The job is copied only when it has no services, so Run always has them.
    if (!job.Services) {
        local = job;
        local.Services = DefaultEventServices();
        j = &local;
    }
    try {
        return Run(*j).Execute();
    } catch (const std::exception& e) {
        // An error escaping Run as a whole becomes one problem line for the job's kind.
        TEventResult r;
        r.Kind = job.Kind;
        r.Failed = true;
        r.Problems.push_back(std::string("Event run failed: ") + e.what());
        return r;
    }
}

// Returns false when no active rule has this kind, and then nothing is queued or delivered.
// Otherwise it returns true, even when the job is dropped.
bool TEventRunner::FireEvent(const TEvents& Rules, QObject* Window, const TEventSession* Connection,
                             const TEventOptions& Options, int Kind, const std::string& Text)
{
    window_ = Window;
    TEventJob job;
    for (int i = 0; i < Rules.Count(); ++i) {
        const TEventItem& item = Rules.GetItem(i);
        if (!item.Inactive && item.Kind == Kind)
            job.Rules.push_back(item);
    }
    if (job.Rules.empty())
        return false;
    job.Kind = Kind;
    job.Text = Text;
    job.HasConnection = Connection != nullptr;
    if (Connection)
        job.Session = *Connection;
    job.Options = Options;
    // Only folder-monitor events use the gate, so other events log every failure.
    job.Services = services_ ? services_ : DefaultEventServices();
    if (Kind == ekMonitorDirectory)
        job.Gate = gate_;

    QPointer<QObject> window(Window);
    // Must run before any worker's Deliver, which would otherwise create the relay on a pool
    // thread.
    Relay(); // made in this (the main) thread
    // Over the limit, a failed result is delivered in place of running the rules.
    if (g_pending.load() >= kEventQueueLimit) {
        TEventResult r;
        r.Kind = Kind;
        r.Failed = true;
        r.Problems.push_back("Too many event actions waiting: event \"" + EventName(Kind) + "\" dropped");
        Deliver(window, OnResult, std::move(r));
        return true;
    }
    ++g_pending;
    // The job and a copy of OnResult move into the task, so later changes to the runner don't
    // affect it.
    Pool().start([job = std::move(job), window, onResult = OnResult]() mutable {
        TEventResult r = RunEventJob(job);
        Deliver(window, onResult, std::move(r));
        // The count drops only after the result is queued.
        --g_pending;
    });
    return true;
}

void StartEventWorkers()
{
    StartPoolThreads(Pool());
}

bool WaitForEventActions(int ms)
{
    // False when the actions did not finish within ms.
    return Pool().waitForDone(ms);
}

int PendingEventActions()
{
    return g_pending.load();
}

} // namespace pellom
