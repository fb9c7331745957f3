// The SITE command set, and the file work of the folder commands.
#include "common/fields.h"
#include "common/listing.h"
#include "common/users.h"
#include "platform/containment.h"
#include "platform/datetime.h"
#include "platform/pathparts.h"
#include "platform/trustedprogram.h"
#include "server/engine/ftpserver.h"
#include "server/session/commands.h"
#include "server/session/connection.h"
#include "server/session/file_operations.h"
#include "server/session/handlers.h"

#include "server/session/quota_zip_workers.h"
#include <QThread>
#include <QTimer>
#include <mutex>

#include <QDate>

#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace pellom {

namespace {

// Bytes per MB of the account's quota, which is set in MB: a Quota of 50 gives a draw limit of 50
// * 1048576 = 52428800 bytes.
constexpr int64_t kMiB = 1 << 20;

// A job's draw on the account's quota count (null: no quota). While no
// scan could tell the total, nothing may be added.
std::shared_ptr<TQuotaDraw> QuotaDrawOf(TMyFtpConnection* c)
{
    // A Quota of zero or below means the account has no quota: the job gets no draw and may write
    // without a limit.
    if (c->Quota <= 0)
        return nullptr;
    // The draw shares the account's count object. While the total is unknown its limit is 0, so a
    // job started then can add no bytes. With a Quota of 100 and a known total, the limit is
    // 104857600 bytes.
    return std::make_shared<TQuotaDraw>(c->QuotaStatus.Count(), c->QuotaUnknown ? 0 : c->Quota * kMiB);
}

// Returned without a reply code; callers put it after "451 <COMMAND> failed with: ".
std::string QuotaText(TMyFtpConnection* c)
{
    return "Maximum quota of " + std::to_string(c->Quota) + " MB exceeded";
}

// Turns the session id held by a worker back into a session. The result is null when the server is
// gone or no session on the calling thread has that id, and the caller then drops the report.
TMyFtpConnection* FindSession(TFtpServer* server, double id)
{
    if (!server)
        return nullptr;
    // Called on the thread of the session that started a job: a session
    // found here with that id is that one, so it can be used.
    for (TFtpCtrlSocket* c : server->Clients())
        if (c->thread() == QThread::currentThread())
            if (auto* conn = dynamic_cast<TMyFtpConnection*>(c); conn && conn->SessionID == id)
                return conn;
    return nullptr;
}

// The zip jobs that run, one per session (sessions of every thread).
std::mutex g_zipJobsLock;
// Each key is the handler's address paired with a session id. ZIP, UNZIP and every job started
// through RunDeferred share this set, so a session runs at most one job of any of these kinds at a
// time. The mutex guards it because sessions live on several threads.
std::set<std::pair<const void*, double>> g_zipJobs;

// False when the session runs a job already.
bool ZipJobBegin(const std::pair<const void*, double>& key)
{
    std::lock_guard<std::mutex> g(g_zipJobsLock);
    // insert reports false when the key is already present; the caller then answers "Busy" and
    // starts nothing.
    return g_zipJobs.insert(key).second;
}

void ZipJobEnd(const std::pair<const void*, double>& key)
{
    std::lock_guard<std::mutex> g(g_zipJobsLock);
    // Both a job's done callback and the session's destroyed hook call this. Erasing a key that is
    // already gone does nothing, so whichever runs second is harmless.
    g_zipJobs.erase(key);
}

// A path as the session sees it: below the home folder or an alias root.
// A copy of the roots, so a worker can use it without the session.
struct TVirtualRoots {
    // Kept as the session had it; Of strips trailing slashes each time it compares.
    std::string Home;
    std::vector<std::pair<std::string, std::string>> Aliases; // link, alias name

    // Copied when built, so a worker that holds this copy never touches the session or its user
    // object.
    explicit TVirtualRoots(TMyFtpConnection* c) : Home(c->HomeDirectory)
    {
        if (c->UserObject)
            for (int i = 0; i < c->UserObject->AliasCount(); ++i)
                Aliases.emplace_back(c->UserObject->GetAlias(i).Link, c->UserObject->GetAlias(i).Alias);
    }

    // With Home "/srv/ann/" and local "/srv/ann/docs/a.txt", home becomes "/srv/ann" and the
    // result is "/docs/a.txt". An alias with link "/data/pub" and name "pub" turns "/data/pub/x"
    // into "/pub/x".
    std::string Of(const std::string& local) const
    {
        const std::string home = StripTrailingSlashes(Home);
        // The '/' after the prefix keeps "/srv/annex/f" from matching the home "/srv/ann". A local
        // path equal to the home itself fails the size test and matches nothing.
        if (local.size() > home.size() && local.compare(0, home.size(), home) == 0 && local[home.size()] == '/')
            return local.substr(home.size());
        for (const auto& [linkText, alias] : Aliases) {
            const std::string link = StripTrailingSlashes(linkText);
            if (local.size() > link.size() && local.compare(0, link.size(), link) == 0 && local[link.size()] == '/')
                return "/" + alias + local.substr(link.size());
        }
        // A path under no root shows only its last name part, so the list never shows a local path
        // outside the roots.
        return NamePart(local);
    }
};

} // namespace

// ------------------------------------------------------------ quota scan

void TActivityHandlers::StartQuotaScan(TMyFtpConnection* Connection, const std::string& Folder)
{
    if (!Connection)
        return;
    // Busy and QuotaScanning stay set until the callback clears them. QuotaScanning keeps
    // QuotaKnown and the rescan timer from starting a second scan.
    Connection->Busy = true;
    Connection->QuotaScanning = true;
    TFtpServer* server = FtpServer;
    // The mark lets ScanDone tell whether writers of the account changed the count while the scan
    // ran.
    const uint64_t mark = Connection->QuotaStatus.Count()->ScanBegins();
    TCancelFlag cancel = TCalcSizeThread::Start(
        this, Connection->SessionID, Folder,
        [this, server, mark, Folder](double id, std::optional<int64_t> total) {
            // The callback carries only the id; a session that closed during the scan is not found
            // and the result is dropped.
            TMyFtpConnection* s = FindSession(server, id);
            if (!s)
                return;
            s->Busy = false;
            s->QuotaScanning = false;
            const std::shared_ptr<TQuotaCount> count = s->QuotaStatus.Count();
            if (total) {
                s->QuotaUnknown = false;
                // Writers of the account overlapped the scan: the count
                // keeps a safe estimate and a later scan tells exactly.
                if (count->ScanDone(mark, *total)) {
                    // An exact total ends the run of retries.
                    s->QuotaRescans = 0;
                } else if (++s->QuotaRescans <= 3) {
                    // The id, not the session pointer, goes into the timer, because the session
                    // may be gone by the time it fires.
                    const double sid = s->SessionID;
                    QTimer::singleShot(1000 * s->QuotaRescans, this, [this, server, sid, Folder] {
                        TMyFtpConnection* again = FindSession(server, sid);
                        // A scan that is already running, for example one that QuotaKnown started,
                        // is not doubled.
                        if (again && !again->QuotaScanning)
                            StartQuotaScan(again, Folder);
                    });
                }
            } else {
                // Unknown: nothing is added until a later scan succeeds.
                count->ScanFailed();
                // While unknown, QuotaDrawOf gives a limit of 0 and QuotaKnown answers false.
                s->QuotaUnknown = true;
                LogActivity(ltPlain, s, " | Quotastatus: unknown (the size scan did not finish)", lcClientInfo);
            }
            // An upload that waited for the total goes on (or is refused).
            if (s->UploadHeldForScan) {
                s->UploadHeldForScan = false;
                s->ReleaseData();
            }
        },
        QuotaScanTimeoutMs, Connection->Fs());
    // The lambda holds its own share of the flag, so the flag outlives the connection. A session
    // that closes stops its scan between entries.
    QObject::connect(Connection, &QObject::destroyed, this, [cancel] { cancel->store(true); });
}

// Gives true when there is no quota or the total is known. Otherwise it starts a scan of the home
// folder, if none is running, and gives false. The SITE handlers below ignore the answer; they
// rely on the zero-limit draw instead.
bool TActivityHandlers::QuotaKnown(TMyFtpConnection* Connection)
{
    if (!Connection || Connection->Quota <= 0 || !Connection->QuotaUnknown)
        return true;
    if (!Connection->QuotaScanning)
        StartQuotaScan(Connection, Connection->HomeDirectory);
    return false;
}

// ------------------------------------------------------------ file work

namespace {

// Appends every non-folder entry whose name matches Mask as Path + "/" + name. Folders are always
// entered, and the mask is never tested on them. Within one folder the names are sorted, and a
// folder's own files come before those of its subfolders.
void CollectAt(std::vector<std::string>& List, const std::string& Mask, int Folder, const std::string& Path)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it. Working on a
    // duplicate keeps the caller's Folder open.
    const int fd = ::fcntl(Folder, F_DUPFD_CLOEXEC, 0);
    if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    } else {
        // Saved before close, which may change errno.
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        // Out of descriptors a folder is not empty: the list would be short.
        if (OutOfResources(err))
            throw TResourceShortage(err);
    }
    // Sorted so that the order does not depend on the order readdir returns.
    std::sort(names.begin(), names.end());
    std::vector<std::string> subs;
    for (const std::string& n : names) {
        struct stat st;
        // The stat does not follow a link. A name that vanished since readdir, or that is a link,
        // is skipped.
        if (::fstatat(Folder, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
            continue; // links are never followed
        if (S_ISDIR(st.st_mode))
            subs.push_back(n);
        else if (MatchFileName(n, Mask))
            List.push_back(Path + "/" + n);
    }
    for (const std::string& n : subs) {
        // O_NOFOLLOW and O_DIRECTORY refuse a subfolder that was swapped for a link or a file
        // after the stat. A subfolder that can't be opened for another reason is skipped.
        TFd sub(::openat(Folder, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub && OutOfResources(errno))
            throw TResourceShortage(errno);
        if (sub)
            CollectAt(List, Mask, sub.get(), Path + "/" + n);
    }
}

} // namespace

bool TActivityHandlers::CollectTree(std::vector<std::string>& List, const std::string& Mask, const std::string& Folder,
                                    const TConfinedFs& Fs)
{
    // Opened beneath the session's roots through Fs, so the walk starts only where the session may
    // reach.
    TFd folder(Fs.Open(Folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    if (!folder && OutOfResources(errno))
        throw TResourceShortage(errno);
    // For Folder "/" the prefix is empty, so file "a" is listed as "/a" rather than "//a". A
    // folder that could not be opened for a reason other than a shortage leaves List as it was.
    if (folder)
        CollectAt(List, Mask, folder.get(), Folder == "/" ? "" : Folder);
    return true;
}

// ------------------------------------------------------------ SITE

namespace {

// One SITE command line: the sub-command word and its blank-separated words.
struct TSiteCall {
    TActivityHandlers& H;
    TMyFtpConnection* Conn;
    std::string Sub; // lower case
    std::string Args;
    std::vector<std::string> Words;
    // A reference to the Answer of SiteCommand: writing it sets the reply. RunDeferred leaves it
    // untouched when it starts a job, and that reply is sent later through ResumeReply.
    std::string& Answer;
    bool Climbs = false; // a path argument climbs above the root
};

// A refusal of the rights; counted unless a path argument climbs above the
// root, which is a slip, not an attack.
void Denied(TSiteCall& s, const std::string& what)
{
    // The client sees the same text whether the refusal is counted or not.
    s.Answer = "501 Permission denied.";
    if (!s.Climbs)
        s.H.CountAbuse(s.Conn, what);
}

// The words of a SITE command that are paths (switch prefixes dropped,
// ';' lists split).
std::vector<std::string> SitePathWords(const std::string& sub, const std::vector<std::string>& words)
{
    std::vector<std::string> paths;
    // Strips a switch prefix, whatever its case: "/F:a.txt;b.txt" yields "a.txt" and "b.txt".
    auto add = [&](std::string w) {
        for (const char* pre : {"/x:", "/f:", "/d:"})
            if (w.size() >= 3 && SameText(w.substr(0, 3), pre))
                w = w.substr(3);
        for (const std::string& p : SplitPathList(w))
            paths.push_back(p);
    };
    const size_t n = words.size();
    // ZIP takes switches and positions. "SITE ZIP /x:a.zip /f:*.txt" gives paths from both switch
    // words. "SITE ZIP a.zip *.txt" gives a.zip and *.txt from the positional loop. "/s" is
    // shorter than three characters and is never taken.
    if (sub == "zip") {
        for (const std::string& w : words)
            if (w.size() >= 3 && w[0] == '/' && w[2] == ':')
                add(w);
        // Positional: the archive, then the masks.
        for (size_t i = 0; i < std::min<size_t>(n, 2); ++i)
            if (words[i].empty() || words[i][0] != '/')
                add(words[i]);
    } else if (sub == "copy" || sub == "multicopy" || sub == "multimove" || sub == "buildtree") {
        // The first two words are the source and the target.
        for (size_t i = 0; i < std::min<size_t>(n, 2); ++i)
            add(words[i]);
    } else if (n > 0) {
        add(words[0]);
        // For UNZIP the third word is the destination. The second word holds masks that match
        // names in the archive.
        if (sub == "unzip" && n >= 3)
            add(words[2]);
    }
    return paths;
}

// Runs a SITE command's file work on a worker, one job per session; the
// session's reply waits for it (no further command is read meanwhile).
// Apply runs on the server's thread with the result before it is sent.
void RunDeferred(TSiteCall& s, const std::string& BusyAnswer, TSiteJob::TWork Work,
                 std::function<void(TMyFtpConnection*, TJobResult&)> Apply)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    // This key is the same kind as the one SiteZip uses, so a session running a ZIP gets "Busy"
    // for COPY, and the other way round.
    const auto key = std::make_pair(static_cast<const void*>(&h), c->SessionID);
    if (!ZipJobBegin(key)) {
        s.Answer = BusyAnswer;
        return;
    }
    c->Busy = true;
    // The reply waits, and no further command is read until ResumeReply.
    c->DeferReply();
    TFtpServer* server = h.FtpServer;
    TCancelFlag cancel =
        TSiteJob::Start(&h, c->SessionID, std::move(Work), [server, key, Apply](double id, const TJobResult& result) {
            // The job's slot is freed first, so it is freed even when the session has gone.
            ZipJobEnd(key);
            TMyFtpConnection* session = FindSession(server, id);
            if (!session)
                return;
            // A copy, because the result arrives const and Apply may change it.
            TJobResult r = result;
            if (Apply)
                Apply(session, r);
            // The collected lines go out only now, each as a continuation line under the code of
            // the final reply.
            for (const std::string& line : r.Lines)
                SendClientLine(session, WithReplyCode(line, r.Answer));
            session->TheMessage = r.Answer;
            session->Busy = false;
            session->ResumeReply(r.Answer);
        });
    // A session that closes mid-job sets the cancel flag, so the worker stops between entries, and
    // frees the slot at once.
    QObject::connect(c, &QObject::destroyed, &h, [cancel, key] {
        cancel->store(true);
        ZipJobEnd(key);
    });
}

void SiteHelp(TSiteCall& s)
{
    TMyFtpConnection* c = s.Conn;
    std::string& Answer = s.Answer;
    // The "214-" lines continue a multi-line reply; the final "214 " Answer ends it.
    for (const char* line :
         {"214- Pellom supports the following SITE commands:", "214-   Shell commands:",
          "214-       COPY       DELETE     ZIP      UNZIP", "214-       DELTREE    MULTICOPY    MULTIMOVE",
          "214-       BUILDTREE  ", "214-   Other commands:", "214-       EXEC       PASSWD"})
        SendClientLine(c, line);
    Answer = "214  End of command list!";
}

void SiteCopy(TSiteCall& s)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    const std::vector<std::string>& words = s.Words;
    const size_t n = s.Words.size();
    std::string& Answer = s.Answer;
    if (n != 2) {
        Answer = "550 Wrong number of parameters - expected 2.";
        return;
    }
    // The source needs the account's copy right and its path check; the target needs only the
    // write check on its path.
    if (!h.HasUserRight(c, TRight::Copy, words[0]) || !h.CheckPathRight(c, words[0], TRight::Copy) ||
        !h.CheckPathRight(c, words[1], TRight::Write)) {
        Denied(s, "SITE COPY");
        return;
    }
    const std::string src = MapFileName(c, words[0]);
    std::string dst = MapFileName(c, words[1]);
    const std::shared_ptr<const TConfinedFs> files = c->Fs();
    struct stat st;
    // A target naming an existing folder gets the source's name added: target "/up" with source
    // ".../a.txt" becomes ".../up/a.txt".
    if (files->Stat(dst, st, true) && S_ISDIR(st.st_mode))
        dst += "/" + NamePart(src);
    struct stat ss;
    const bool found = files->Stat(src, ss);
    // A shortage of resources is reported with its system text, not as a missing source.
    if (!found && OutOfResources(errno)) {
        Answer = "451 COPY failed with: " + std::string(std::strerror(errno));
        return;
    }
    // Only a regular file or a folder is copied. Links and special files are refused before any
    // job starts.
    if (!found || S_ISLNK(ss.st_mode) || (!S_ISREG(ss.st_mode) && !S_ISDIR(ss.st_mode))) {
        Answer = "451 COPY failed with: Error Opening Source File " + NamePart(src) + ".";
        return;
    }
    // A folder is copied as the whole tree below it.
    const bool folder = S_ISDIR(ss.st_mode);
    // Starts a size scan if the total is unknown. The draw taken next then has a limit of 0, so
    // such a copy can add nothing until a scan succeeds.
    h.QuotaKnown(c);
    const std::shared_ptr<TQuotaDraw> quota = QuotaDrawOf(c);
    // The quota draw, the text and Fs are taken on the session's thread; the worker gets only
    // these copies.
    const std::string quotaText = QuotaText(c);
    RunDeferred(
        s, "451 COPY failed with: Busy",
        [src, dst, folder, quota, quotaText, files](const std::atomic<bool>* cancel) {
            TJobResult r;
            if (folder) {
                // Copying "/a" into "/a/b" would copy the job's own output, so it is refused
                // before anything is made.
                if (LiesInside(dst, src)) {
                    r.Answer = "451 COPY failed with: Can't copy a folder into itself.";
                    return r;
                }
                struct stat ds;
                ForgetPathChecks();
                // An existing target must be a folder. A missing one is made, and failing to make
                // it ends the job.
                if (files->Stat(dst, ds) ? !S_ISDIR(ds.st_mode) : !MakeFolderGiven(*files, dst)) {
                    r.Answer = "451 COPY failed with: Error Creating Target  File " + NamePart(dst) + ".";
                    return r;
                }
            }
            TFileCopyNew fc;
            fc.Fs = files;
            fc.IncludeSubFolders = true;
            fc.ShowProgressOnMemo = false;
            fc.Quota = quota.get();
            fc.Cancel = cancel;
            std::string failure;
            // Collected in r.Lines and sent as continuation lines when the job ends, not as each
            // file is copied.
            fc.OnFileCopied = [&r](TFileCopyNew*, const std::string& name) { r.Lines.push_back("Copied: " + name); };
            // A skip still lets the copy go on; the last reason is kept for the final answer.
            fc.OnFileSkipped = [&r, &failure](TFileCopyNew*, const std::string& source, const std::string& reason) {
                r.Lines.push_back("SKIPPED: " + NamePart(source));
                r.Lines.push_back("       : " + reason);
                failure = reason;
            };
            // An error throws out of Execute and is caught below, becoming the failure text.
            fc.OnError = [](TFileCopyNew*, const std::string& m) { throw std::runtime_error(m); };
            fc.SourceFile = folder ? src + "/*.*" : src;
            fc.TargetFile = folder ? dst + "/" : dst;
            try {
                fc.Execute();
                // A quota refusal is reported first, then any failed file, and only then success.
                if (fc.QuotaExceeded)
                    r.Answer = "451 COPY failed with: " + quotaText;
                else if (fc.FailedCount > 0)
                    r.Answer = "451 COPY failed with: " + SafeErrorText(failure, "Copy error");
                else
                    r.Answer = "226 COPY succeeded";
            } catch (const std::exception& e) {
                r.Answer = "451 COPY failed with: " + SafeErrorText(e.what(), "Copy error");
            }
            return r;
        },
        nullptr);
}

void SiteZip(TSiteCall& s)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    const std::string& sub = s.Sub;
    const std::vector<std::string>& words = s.Words;
    const size_t n = s.Words.size();
    std::string& Answer = s.Answer;
    if (n < 1) {
        Answer = "550 Wrong number of parameters - expected 1 or more.";
        return;
    }
    TZipJob job;
    if (sub == "zip") {
        const std::string zipName = GetSiteOption("/X:", words, 1);
        // The archive name must be non-empty, hold none of "*", "?" or "+", and not name a link
        // file.
        if (zipName.empty() || zipName.find_first_of("*?+") != std::string::npos ||
            NamesLinkFile(c->Paths(), zipName)) {
            Answer = "550 Wrong filename format.";
            return;
        }
        std::string masks = GetSiteOption("/f:", words, 2);
        if (masks.empty())
            masks = "*.*";
        // Zip is an account-wide right, so the path check only confirms that the name maps inside
        // the session's roots.
        if (!h.HasUserRight(c, TRight::Zip, zipName) || !h.CheckPathRight(c, zipName, TRight::Zip)) {
            Denied(s, "SITE ZIP");
            return;
        }
        for (const std::string& m : SplitPathList(masks)) {
            // A refused mask throws out of SiteZip instead of replying through Denied.
            if (!h.CheckPathRight(c, m, TRight::Zip))
                throw std::runtime_error("Access denied: \"" + m + "\"");
            // For ZIP each mask is mapped to a local path whose name part may hold wildcards. For
            // UNZIP the masks are kept as given, because they match names inside the archive.
            job.FileList.push_back(MapFileName(c, m));
        }
        job.Mode = 0;
        job.ZipFile = MapFileName(c, zipName);
        // One "/s" switch turns on storing paths, relative paths and recursion together.
        job.StorePaths = job.RelativePaths = job.Recurse = HasSiteOption("/s", words);
        const std::string root = GetSiteOption("/d:", words, 0);
        // Stored paths are relative to the "/d:" folder, or else to the session's current local
        // folder.
        job.RootFolder = root.empty() ? c->LocalDirectory() : MapDirectory(c, root);
    } else {
        const std::string zipName = words[0];
        std::string masks = n >= 2 ? words[1] : std::string();
        if (masks.size() >= 3 && SameText(masks.substr(0, 3), "/f:"))
            masks = masks.substr(3);
        if (masks.empty())
            masks = "*.*";
        if (!h.HasUserRight(c, TRight::Unzip, zipName) || !h.CheckPathRight(c, zipName, TRight::Unzip)) {
            Denied(s, "SITE UNZIP");
            return;
        }
        for (const std::string& m : SplitPathList(masks)) {
            if (!h.CheckPathRight(c, m, TRight::Unzip))
                throw std::runtime_error("Invalid file location for \"" + m + "\"");
            job.FileList.push_back(m);
        }
        // The destination is the third word, with an optional "/d:" prefix, or else the session's
        // current folder.
        std::string dest = n >= 3 ? words[2] : c->CurrentPath;
        if (dest.size() >= 3 && SameText(dest.substr(0, 3), "/d:"))
            dest = dest.substr(3);
        // Unzip is account-wide, so this check refuses only a destination that cannot be mapped,
        // or an account without the unzip right.
        if (!h.CheckPathRight(c, dest, TRight::Unzip)) {
            Denied(s, "SITE UNZIP");
            return;
        }
        job.Mode = 1;
        job.ZipFile = MapFileName(c, zipName);
        job.DestFolder = MapDirectory(c, dest);
    }
    // Archives and extracted files both count toward the quota.
    h.QuotaKnown(c);
    job.Quota = QuotaDrawOf(c);
    job.Fs = c->Fs();
    // Only for the refusal text; a negative Quota shows as 0.
    job.QuotaMB = static_cast<uint32_t>(std::max<int64_t>(0, c->Quota));
    const auto key = std::make_pair(static_cast<const void*>(&h), c->SessionID);
    if (!ZipJobBegin(key)) {
        Answer = sub == "zip" ? "451 ZIP failed with: Busy" : "451 UNZIP failed with: Busy";
        return;
    }
    c->Busy = true;
    c->DeferReply();
    TFtpServer* server = h.FtpServer;
    // Each progress line goes to the client as soon as it arrives, unlike the deferred SITE jobs.
    auto progress = [server](double id, const std::string& line) {
        if (TMyFtpConnection* s = FindSession(server, id))
            SendClientLine(s, ShownName(line)); // names from the archive or the disk
    };
    // The byte count is dropped here; the job's quota draw has already counted those bytes.
    auto done = [server, key](double id, const std::string& result, int64_t) {
        ZipJobEnd(key);
        if (TMyFtpConnection* s = FindSession(server, id)) {
            s->TheMessage = result;
            s->Busy = false;
            s->ResumeReply(result);
        }
    };
    // The job is moved into the worker; from here on its copies of Quota and Fs are all the worker
    // uses.
    TCancelFlag cancel = TZipControlThread::Start(&h, c->SessionID, std::move(job), progress, done);
    // The job stops when its session goes.
    QObject::connect(c, &QObject::destroyed, &h, [cancel, key] {
        cancel->store(true);
        ZipJobEnd(key);
    });
}

void SiteDelete(TSiteCall& s)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    const std::string& sub = s.Sub;
    const std::vector<std::string>& words = s.Words;
    const size_t n = s.Words.size();
    std::string& Answer = s.Answer;
    const bool tree = sub == "deltree";
    if (n != 1) {
        Answer = tree ? "550 Wrong number of parameters - expected 1. (12)"
                      : "550 Wrong number of parameters - expected 1. (5)";
        return;
    }
    if (!h.HasUserRight(c, TRight::Delete, words[0]) || !h.CheckPathRight(c, words[0], TRight::Delete)) {
        Denied(s, tree ? "DELTREE" : "SITE DELETE");
        return;
    }
    const std::string failed = tree ? "451 Unable to delete tree " : "451 Unable to delete";
    try {
        const std::string path = tree ? FolderPart(MapFileName(c, words[0] + "/*.*")) : MapFileName(c, words[0]);
        // ';' separates entries in the list the file operation takes (SiteMulti joins with it), so
        // a path holding one is refused.
        if (path.find(';') != std::string::npos) {
            Answer = failed;
            return;
        }
        // Each file removed leaves the count with its bytes (only what lies
        // below the home folder was counted).
        const std::shared_ptr<TQuotaDraw> quota = QuotaDrawOf(c);
        RunDeferred(
            s, failed,
            [path, tree, failed, quota, roots = SessionRoots(c), files = c->Fs()](const std::atomic<bool>* cancel) {
                TJobResult r;
                TFileOperation op;
                op.Operation = foDelete;
                op.Flags = {fofNoConfirmation};
                // The session's roots are handed over as protected paths.
                op.ProtectedPaths = roots;
                op.Fs = files;
                op.Quota = quota.get();
                op.FilesFrom = path;
                op.Cancel = cancel;
                // The operation gives only success or failure, and a failure is answered with the
                // same text whatever its cause.
                r.Answer = op.Execute() ? (tree ? "226 Deltree succeeded." : "226 Delete succeeded.") : failed;
                return r;
            },
            nullptr);
    } catch (const std::exception&) {
        Answer = failed;
    }
}

void SiteMulti(TSiteCall& s)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    const std::string& sub = s.Sub;
    const std::vector<std::string>& words = s.Words;
    const size_t n = s.Words.size();
    std::string& Answer = s.Answer;
    if (n != 2) {
        Answer = "550 Wrong number of parameters - expected 2.";
        return;
    }
    const bool move = sub == "multimove";
    try {
        // The target is checked before any source, and its refusal is reported like any other
        // failure, not through Denied.
        if (!h.CheckPathRight(c, words[1], TRight::Write))
            throw std::runtime_error("Service denied.");
        std::vector<std::string> files;
        // The first word is a ';' list. Each entry needs the account's copy right and the write
        // check on its path, for a copy as for a move.
        for (const std::string& f : SplitPathList(words[0])) {
            if (!h.HasUserRight(c, TRight::Copy, f) || !h.CheckPathRight(c, f, TRight::Write))
                throw std::runtime_error("Service denied.");
            files.push_back(MapFileName(c, f));
        }
        // As in DELTREE, this yields the mapped target folder.
        const std::string target = FolderPart(MapFileName(c, words[1] + "/*.*"));
        if (files.empty()) {
            Answer = "451 No files specified for Multi* operation.";
            return;
        }
        std::string from;
        for (const std::string& f : files) {
            if (f.find(';') != std::string::npos)
                throw std::runtime_error("Error: Could not Copy/Move file: Wrong filename format.");
            // The entries are joined back with ';': "a", "b" becomes "a;b".
            from += (from.empty() ? "" : ";") + f;
        }
        h.QuotaKnown(c);
        const std::shared_ptr<TQuotaDraw> quota = QuotaDrawOf(c);
        const std::string quotaText = QuotaText(c);
        const std::string failed = std::string(move ? "451 MULTIMOVE" : "451 MULTICOPY") + " failed with: ";
        RunDeferred(
            s, failed + "Busy",
            [from, target, move, quota, quotaText, failed, roots = SessionRoots(c),
             files = c->Fs()](const std::atomic<bool>* cancel) {
                TJobResult r;
                TFileOperation op;
                op.Operation = move ? foMove : foCopy;
                op.Flags = {fofNoConfirmation};
                op.ProtectedPaths = roots;
                op.Fs = files;
                op.Quota = quota.get();
                op.FilesFrom = from;
                op.FilesTo = target;
                op.Cancel = cancel;
                const bool ok = op.Execute();
                // A quota refusal gets the quota text; any other failure gets the operation's own
                // error text.
                r.Answer =
                    ok ? "226 Multi operation succeeded."
                       : failed + "Error: Could not Copy/Move file: " +
                             (op.QuotaExceeded ? quotaText : SafeErrorText(op.ErrorText, "File operation failed."));
                return r;
            },
            nullptr);
    } catch (const std::exception& e) {
        static const std::string prefix = "Error: Could not Copy/Move file: ";
        std::string m = e.what();
        // When the message starts with the prefix, only the rest passes through SafeErrorText, so
        // the prefix is kept as written.
        m = m.rfind(prefix, 0) == 0 ? prefix + SafeErrorText(m.substr(prefix.size()), "File operation failed.")
                                    : SafeErrorText(m, "File operation failed.");
        Answer = std::string(move ? "451 MULTIMOVE" : "451 MULTICOPY") + " failed with: " + m;
    }
}

void SiteBuildTree(TSiteCall& s)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    const std::vector<std::string>& words = s.Words;
    const size_t n = s.Words.size();
    std::string& Answer = s.Answer;
    if (n != 2) {
        Answer = "550 Wrong number of parameters - expected 2.";
        return;
    }
    // The list file is written: it needs the write right.
    if (!h.HasUserRight(c, TRight::Read, words[0]) || !h.CheckPathRight(c, words[0], TRight::Read) ||
        !h.CheckPathRight(c, words[1], TRight::Read) || !h.HasUserRight(c, TRight::Write, words[1]) ||
        !h.CheckPathRight(c, words[1], TRight::Write) || NamesLinkFile(c->Paths(), words[1])) {
        Denied(s, "SITE BUILDTREE");
        return;
    }
    try {
        const std::string source = MapFileName(c, words[0]);
        const std::string listFile = MapFileName(c, words[1]);
        h.QuotaKnown(c);
        const std::shared_ptr<TQuotaDraw> quota = QuotaDrawOf(c);
        const std::string quotaText = QuotaText(c);
        RunDeferred(
            s, "451 BuildTree failed with: Busy",
            [source, listFile, quota, quotaText, roots = TVirtualRoots(c), files = c->Fs()](const std::atomic<bool>*) {
                TJobResult r;
                try {
                    std::vector<std::string> list;
                    std::string mask = NamePart(source);
                    std::string folder = FolderPart(source);
                    struct stat st;
                    if (files->Stat(source, st) && S_ISDIR(st.st_mode)) {
                        folder = source;
                        mask = "*.*";
                    }
                    if (!TActivityHandlers::CollectTree(list, mask, folder, *files))
                        throw std::runtime_error("Cannot read the folder.");
                    // CollectTree sorts each folder on its own; this sort orders the whole list by
                    // full path.
                    std::sort(list.begin(), list.end());
                    std::string text;
                    // Each entry is written as the session sees it, one per CRLF line.
                    for (const std::string& e : list)
                        text += roots.Of(e) + "\r\n";
                    std::string name;
                    TFd dir = files->OpenParent(listFile, name);
                    struct stat old { };
                    // The size of an existing regular file at the list file's name, or 0
                    // otherwise. Reserve gets it together with the new size.
                    const int64_t replaced =
                        dir && ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISREG(old.st_mode)
                            ? old.st_size
                            : 0;
                    TFileBytes bytes(quota.get(), !quota || quota->Counts(listFile));
                    if (!bytes.Reserve(static_cast<int64_t>(text.size()), replaced))
                        throw std::runtime_error(quotaText);
                    ForgetPathChecks();
                    TWayChangers way;
                    TFd(files->WayTo(listFile, false, way));
                    // With no parent folder the descriptor is -1, and the job fails as "Cannot
                    // create".
                    TFd fd(dir ? OpenForWriting(dir.get(), name, 0644, false, nullptr, way) : -1);
                    if (!fd || !bytes.Open(dir.get(), name, fd.get()))
                        throw std::runtime_error("Cannot create " + NamePart(listFile) + ".");
                    if (!bytes.Write(text.data(), text.size()))
                        throw std::runtime_error(bytes.QuotaRefused() ? quotaText
                                                                      : "Cannot write " + NamePart(listFile) + ".");
                    // Closing is checked because a write error may show only there. release keeps
                    // TFd from closing the file a second time.
                    if (::close(fd.release()) != 0)
                        throw std::runtime_error("Cannot write " + NamePart(listFile) + ".");
                    // Done is called only after the write and the close both succeeded.
                    bytes.Done();
                    r.Answer = "226 BuildTree succeeded";
                } catch (const std::exception& e) {
                    r.Answer = "451 BuildTree failed with: " + SafeErrorText(e.what(), "Request unsuccessful");
                }
                return r;
            },
            nullptr);
    } catch (const std::exception& e) {
        Answer = "451 BuildTree failed with: " + SafeErrorText(e.what(), "Request unsuccessful");
    }
}

// Why SITE EXEC won't run the program at path (0: it may; 2: no such
// program; 5: refused), with the program opened once in fd: that file is
// judged and that file runs, whatever its name leads to meanwhile. Only
// what the administrator placed runs: a regular executable file with one
// name that only root or the server's user can change or replace (it and
// every folder above it, as the service's own program), lying outside
// every tree the account can write (its home folder, an alias it may
// write, any alias when it may zip or unzip, which aliases don't limit).
// Nothing an FTP command writes keeps an execute bit, so the account's own
// files never qualify.
int ExecRefusal(TMyFtpConnection* c, const std::string& path, TFd& fd)
{
    // What the checks look at is what the name leads to beneath the roots.
    fd = TFd(c->Fs()->Open(path, O_PATH));
    struct stat st { };
    // A missing name, or anything but a regular file, answers 2.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 2;
    std::string real;
    // The resolved path goes into real and is used for the tree checks below. The trust result is
    // checked only after those checks.
    const bool untrusted = WhyProgramFdUntrusted(fd.get(), ::geteuid(), &real).has_value();
    const TUserProfile& user = *c->UserObject;
    std::vector<std::string> writable{c->HomeDirectory};
    for (int i = 0; i < user.AliasCount(); ++i) {
        const TAliasObject& a = user.GetAlias(i);
        if (a.CanWrite || user.CanZip || user.CanUnzip)
            writable.push_back(a.Link);
    }
    // A program inside any writable tree is refused with 5, whether or not it is trusted.
    for (const std::string& tree : writable)
        if (LiesInside(real, tree))
            return 5;
    if (untrusted || ::access(real.c_str(), X_OK) != 0)
        return 5;
    return 0;
}

void SiteExec(TSiteCall& s)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    const std::vector<std::string>& words = s.Words;
    const size_t n = s.Words.size();
    std::string& Answer = s.Answer;
    if (n < 1) {
        Answer = "550 Wrong number of parameters - expected at least 1.";
        return;
    }
    if (!h.HasUserRight(c, TRight::Execute, words[0]) || !h.CheckPathRight(c, words[0], TRight::Execute)) {
        Denied(s, "SITE EXEC");
        return;
    }
    // The program runs from an argument list (no shell), in the
    // session's folder. It must lie inside the user's tree and be one the
    // account could not have written: see ExecRefusal.
    const std::string program = MapFileName(c, words[0]);
    TFd fd;
    // A program outside the session's roots is never opened, and answers 2.
    int code = IsInsideSessionRoots(c->Paths(), program) ? ExecRefusal(c, program, fd) : 2;
    if (code == 0) {
        // The program's mapped path is the first argument, and the remaining words follow
        // unchanged.
        std::vector<std::string> arguments{program};
        for (size_t i = 1; i < n; ++i)
            arguments.push_back(words[i]);
        const TFd dir(c->Fs()->Open(c->LocalDirectory(), O_PATH | O_DIRECTORY));
        // The descriptor opened by ExecRefusal is what runs, in the session's local folder.
        // Failing to open that folder or to start the program answers 8.
        if (!dir || !RunDetached(fd.get(), arguments, dir.get()))
            code = 8;
    }
    Answer = code == 0 ? "226 EXEC succeeded" : "451 EXEC failed - code: " + std::to_string(code);
}

void SitePassword(TSiteCall& s)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    const std::vector<std::string>& words = s.Words;
    const size_t n = s.Words.size();
    std::string& Answer = s.Answer;
    if (n != 2) {
        Answer = "550 Wrong number of parameters - expected 2.";
        return;
    }
    try {
        // Anonymous sessions are refused. The first word must equal the session's password
        // exactly.
        if (c->Anonymous || !c->UserObject || !h.HasUserRight(c, TRight::ChangePassword, "") ||
            words[0] != c->UserObject->GetPassword()) {
            Denied(s, "SITE PASS");
            return;
        }
        // A record separator or a control character would break the
        // user's line: such a password is refused.
        for (unsigned char ch : words[1])
            if (ch == '|' || ch < 0x20 || ch == 0xFA || ch == 0x7F) {
                Answer = "501 Permission denied.";
                return;
            }
        // The stored account (not the session's copy with its group
        // additions) gets the new password.
        const std::string line = FindUserLine(c->UserObject->Login);
        if (line.empty())
            throw std::runtime_error("User not found.");
        TUserProfile stored;
        stored.LoadFromLine(line);
        stored.SetPassword(words[1]);
        if (!UpdateUser(stored.Login, &stored))
            throw std::runtime_error("User not found.");
        // The session's copy is updated too, so later checks in this session see the new password.
        c->UserObject->SetPassword(words[1]);
        Answer = "226 PASS succeeded";
    } catch (const std::exception& e) {
        Answer = "451 PASS failed with: " + SafeErrorText(e.what(), "Request unsuccessful");
    }
}

void SiteStamp(TSiteCall& s)
{
    TActivityHandlers& h = s.H;
    TMyFtpConnection* c = s.Conn;
    const std::string& sub = s.Sub;
    const std::string& args = s.Args;
    const std::vector<std::string>& words = s.Words;
    const size_t n = s.Words.size();
    std::string& Answer = s.Answer;
    if (n != 2) {
        Answer = sub == "sett" ? "550 Wrong number of parameters - expected 2. (" + args + ")"
                               : "550 Wrong number of parameters - expected 2.";
        return;
    }
    // "%20" in the file word stands for a space.
    const std::string file = ReplaceAllText(words[0], "%20", " ");
    // Changing a file's time needs the write right on it.
    if (!h.HasUserRight(c, TRight::Write, file) || !h.CheckPathRight(c, file, TRight::Write)) {
        Answer = "501 Permission denied.";
        return;
    }
    const std::string local = MapFileName(c, file);
    const std::string name = NamePart(local);
    h.LogActivity(ltPlain, c, name + " stamped to " + words[1], lcSystemInfo);
    double when = 0;
    if (sub == "stmp") {
        // STMP takes the time as a number, read with either decimal separator.
        when = StrToFloatAnySep(words[1]);
    } else {
        const std::string& t = words[1];
        // SETT reads fixed places: year at 0–3, month 5–6, day 8–9, hour 11–12, minute 14–15,
        // second 17–18, milliseconds 20–22. The separators are never checked. A field that is
        // missing or not all digits reads as 0, so missing milliseconds are 0 and a missing day
        // makes the date invalid.
        auto part = [&](size_t pos, size_t len) {
            if (t.size() < pos + len)
                return 0;
            return static_cast<int>(ParseInteger(t.substr(pos, len), kDigitsOnly).value_or(0));
        };
        QDate d(part(0, 4), part(5, 2), part(8, 2));
        QTime tm(part(11, 2), part(14, 2), part(17, 2), part(20, 3));
        // Thrown out of SiteStamp; nothing is changed on disk.
        if (!d.isValid() || !tm.isValid())
            throw std::runtime_error("'" + t + "' is not a valid date and time");
        when = DateTimeFromParts(d.year(), d.month(), d.day(), tm.msecsSinceStartOfDay());
    }
    if (!SetFileDateTime(local, when, false, c->Fs().get()))
        throw std::runtime_error("Cannot set the time of " + name + ".");
    Answer = "226 " + name + " stamped to " + DateTimeText(when);
}

struct TSiteRow {
    const char* Word;
    bool TakesPaths;             // drive and share parameters are refused before anything is mapped
    std::optional<TRight> Right; // the user right it needs (the handler checks it with the paths)
    void (*Handler)(TSiteCall&);
    // Its permission refusal counts as this abuse (null: not counted). A
    // path holding a control byte gets that refusal before anything else.
    const char* Abuse;
};

// The first row whose word matches handles the line. "help" and "site" both show the help, and
// "rexec" runs as "exec".
const TSiteRow kSiteCommands[] = {
    {"help", false, {}, SiteHelp, nullptr},
    {"site", false, {}, SiteHelp, nullptr},
    {"copy", true, TRight::Copy, SiteCopy, "SITE COPY"},
    {"zip", true, TRight::Zip, SiteZip, "SITE ZIP"},
    {"unzip", true, TRight::Unzip, SiteZip, "SITE UNZIP"},
    {"delete", true, TRight::Delete, SiteDelete, "SITE DELETE"},
    {"deltree", true, TRight::Delete, SiteDelete, "DELTREE"},
    {"multicopy", true, TRight::Copy, SiteMulti, "SITE MULTICOPY"},
    {"multimove", true, TRight::Copy, SiteMulti, "SITE MULTIMOVE"},
    {"buildtree", true, TRight::Read, SiteBuildTree, "SITE BUILDTREE"},
    {"exec", true, TRight::Execute, SiteExec, "SITE EXEC"},
    {"rexec", true, TRight::Execute, SiteExec, "SITE EXEC"},
    {"passwd", false, TRight::ChangePassword, SitePassword, "SITE PASS"},
    {"pass", false, TRight::ChangePassword, SitePassword, "SITE PASS"},
    {"stmp", true, TRight::Write, SiteStamp, nullptr},
    {"sett", true, TRight::Write, SiteStamp, nullptr},
};

// Looks at every word, not only the path words, after stripping one switch prefix and splitting
// ';' lists.
bool HasDriveOrShare(const std::vector<std::string>& words)
{
    for (const std::string& w : words) {
        std::string v = w;
        for (const char* pre : {"/x:", "/f:", "/d:"})
            if (v.size() >= 3 && SameText(v.substr(0, 3), pre))
                v = v.substr(3);
        for (const std::string& part : SplitPathList(v))
            if (IsDriveOrUncParam(part))
                return true;
    }
    return false;
}

} // namespace

void TActivityHandlers::SiteCommand(TMyFtpConnection* c, const std::string& Params, std::string& Answer)
{
    const std::string p = Trim(Params);
    // The first blank splits off the sub-command. "COPY a b" gives Sub "copy" and Args "a b"; with
    // no blank, Args is empty.
    const size_t blank = p.find(' ');
    TSiteCall call{*this,
                   c,
                   AsciiLower(Trim(p.substr(0, blank))),
                   blank == std::string::npos ? std::string() : Trim(p.substr(blank)),
                   {},
                   Answer};
    // An empty sub-command leaves Answer untouched.
    if (call.Sub.empty())
        return;
    call.Words = SiteWords(call.Args);
    for (const TSiteRow& row : kSiteCommands) {
        if (call.Sub != row.Word)
            continue;
        // The line as sent: trimming must not hide a control byte at an end.
        if (row.TakesPaths && HasControlBytes(Params)) {
            if (row.Abuse)
                Denied(call, row.Abuse);
            else
                Answer = "501 Permission denied.";
            return;
        }
        // A drive or share parameter is refused before any path is mapped, and is not counted as
        // abuse.
        if (row.TakesPaths && HasDriveOrShare(call.Words)) {
            Answer = "500 Wrong parameters: SITE " + AsciiUpper(call.Sub) + ".";
            return;
        }
        // Climbs is set only after the control-byte and drive checks have passed, so Denied in a
        // handler knows whether to count the refusal.
        if (row.TakesPaths)
            for (const std::string& p : SitePathWords(call.Sub, call.Words))
                call.Climbs = call.Climbs || ClimbsAboveRoot(c->Paths(), p);
        row.Handler(call);
        return;
    }
    // Words this server knows of but does not offer, and any other word.
    Answer = "500 '\"SITE\" ( Command syntax )': command not understood.";
}

} // namespace pellom
