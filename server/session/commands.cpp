// The command handler: every command line passes here first. It logs the
// line (passwords masked), answers the file-system commands itself with the
// session's virtual paths, rights and abuse counting, gates PASV, LIST,
// NLST and RETR, and runs the SITE set. Whatever it leaves unanswered goes
// on to the engine's command table.
#include "server/session/commands.h"
#include "platform/containment.h"
#include "platform/pathparts.h"

#include "common/accountrules.h"
#include "common/fields.h"
#include "common/listing.h"
#include "common/profile_options.h"
#include "common/users.h"
#include "platform/datetime.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"
#include "server/session/file_operations.h"
#include "server/session/handlers.h"
#include "server/session/quota_zip_workers.h"

#include <QDateTime>
#include <QTimeZone>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

namespace pellom {

namespace {

constexpr int64_t kMiB = 1 << 20;

std::string Two(int v)
{
    return (v < 10 ? "0" : "") + std::to_string(v);
}

// "yyyymmddhhnnss" of a date-time (and ".zzz" when the milliseconds are not 0).
std::string Stamp14(double dt)
{
    int64_t ms = DateTimeToUnixMs(dt, true);
    QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
    std::string s = std::to_string(t.date().year()) + Two(t.date().month()) + Two(t.date().day()) +
                    Two(t.time().hour()) + Two(t.time().minute()) + Two(t.time().second());
    int z = t.time().msec();
    if (z != 0) {
        std::string zz = std::to_string(z);
        s += "." + std::string(3 - zz.size(), '0') + zz;
    }
    return s;
}

} // namespace

// ------------------------------------------------------------ helpers

bool IsDriveOrUncParam(const std::string& p)
{
    return (p.size() >= 2 && p[1] == ':') ||
           (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}

std::string Slashed(std::string s)
{
    for (char& c : s)
        if (c == '\\')
            c = '/';
    return s;
}

// After a look-up of the session's files failed for want of descriptors
// or memory: the command fails with the system's reason (the general error
// reply), never "does not exist".
void ThrowIfOutOfResources()
{
    const int err = errno;
    if (OutOfResources(err))
        throw TResourceShortage(err);
}

std::string SafeErrorText(const std::string& text, const std::string& fallback)
{
    if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos)
        return fallback;
    return text;
}

std::vector<std::string> SiteWords(const std::string& args)
{
    std::vector<std::string> out;
    if (args.empty())
        return out;
    size_t start = 0;
    for (;;) {
        size_t k = args.find(' ', start);
        if (k == std::string::npos) {
            out.push_back(args.substr(start));
            break;
        }
        out.push_back(args.substr(start, k - start));
        start = k + 1;
    }
    return out;
}

std::string GetSiteOption(const std::string& Prefix, const std::vector<std::string>& Words, int Position)
{
    for (const std::string& w : Words)
        if (w.size() >= Prefix.size() && SameText(w.substr(0, Prefix.size()), Prefix))
            return Trim(w.substr(Prefix.size()));
    if (Position > 0 && static_cast<size_t>(Position) <= Words.size()) {
        const std::string& w = Words[static_cast<size_t>(Position) - 1];
        bool isSwitch = !w.empty() && w[0] == '/' && (w.size() == 2 || (w.size() > 2 && w[2] == ':'));
        return isSwitch ? std::string() : w;
    }
    return {};
}

bool HasSiteOption(const std::string& Prefix, const std::vector<std::string>& Words)
{
    for (const std::string& w : Words)
        if (w.size() >= Prefix.size() && SameText(w.substr(0, Prefix.size()), Prefix))
            return true;
    return false;
}

double StrToFloatAnySep(const std::string& Text)
{
    std::string t = Trim(Text);
    for (char& c : t)
        if (c == ',')
            c = '.';
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(t, &used);
    } catch (const std::exception&) {
        used = 0; // no number, or one past the range of a double
    }
    // "nan" and "inf" parse but are no value any caller can use.
    if (used == 0 || used != t.size() || !std::isfinite(v))
        throw std::invalid_argument("'" + Text + "' is not a valid floating point value");
    return v;
}

bool ParseTimestamp14(const std::string& Text, double& DateTime)
{
    if (Text.size() < 14)
        return false;
    for (int i = 0; i < 14; ++i)
        if (!std::isdigit(static_cast<unsigned char>(Text[static_cast<size_t>(i)])))
            return false;
    auto num = [&](size_t pos, size_t len) { return std::stoi(Text.substr(pos, len)); };
    QDate d(num(0, 4), num(4, 2), num(6, 2));
    QTime t(num(8, 2), num(10, 2), num(12, 2));
    if (!d.isValid() || !t.isValid())
        return false;
    int ms = 0;
    if (Text.size() >= 18 && Text[14] == '.') {
        ms = static_cast<int>(ParseInteger(Text.substr(15, 3), kDigitsOnly).value_or(0));
    }
    QDateTime u(d, t.addMSecs(ms), QTimeZone::utc());
    DateTime = DateTimeFromUnixMs(u.toMSecsSinceEpoch(), true);
    return true;
}

bool SetFileDateTime(const std::string& Path, double DateTime, bool utc, const TConfinedFs* Fs, bool* SecondName)
{
    // Years 1 to 9999 only: anything else overflows the conversion.
    constexpr double kFirstDay = -693593.0, kAfterLastDay = 2958466.0;
    if (!std::isfinite(DateTime) || DateTime < kFirstDay || DateTime >= kAfterLastDay)
        return false;
    // The file's folder, held (beneath the roots when given), and its name.
    TFd held;
    int dir = AT_FDCWD;
    std::string name = Path;
    if (Fs) {
        held = Fs->OpenParent(Path, name);
        if (!held)
            return false;
        dir = held.get();
    }
    struct stat before;
    if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A file with a second name is never changed, as transfers never write
    // one: the other name may be anywhere (a hard link to a file of root's).
    if (S_ISREG(before.st_mode) && before.st_nlink > 1) {
        if (SecondName)
            *SecondName = true;
        return false;
    }
    int64_t ms = DateTimeToUnixMs(DateTime, utc);
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = 0;
    times[1].tv_sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    times[1].tv_nsec = static_cast<long>((ms - static_cast<int64_t>(times[1].tv_sec) * 1000) * 1000000);
    if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A file system clamps what it cannot store (ext4 ends in 2446): such a
    // time is refused and the old one put back rather than silently changed.
    struct stat after;
    if (::fstatat(dir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 && after.st_mtim.tv_sec == times[1].tv_sec)
        return true;
    times[1] = before.st_mtim;
    ::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return false;
}

std::vector<std::string> SessionRoots(TMyFtpConnection* Connection)
{
    std::vector<std::string> roots;
    if (!Connection)
        return roots;
    roots.push_back(Connection->HomeDirectory);
    if (Connection->UserObject)
        for (int i = 0; i < Connection->UserObject->AliasCount(); ++i)
            roots.push_back(Connection->UserObject->GetAlias(i).Link);
    return roots;
}

bool IsSessionRoot(TMyFtpConnection* Connection, const std::string& Path)
{
    struct stat st, root;
    const TConfinedFs& files = *Connection->Fs();
    if (!files.Stat(Path, st, false))
        return false;
    for (const std::string& r : SessionRoots(Connection))
        if (!r.empty() && files.Stat(r, root, true) && root.st_dev == st.st_dev && root.st_ino == st.st_ino)
            return true;
    return false;
}

// ------------------------------------------------------------ handler

bool TActivityHandlers::CheckPasv(std::string& Answer)
{
    if (Options && !Options->AllowPASV) {
        Answer = "500 PASV mode denied.";
        return false;
    }
    return true;
}

void TActivityHandlers::FtpServerAnswerToClient(TFtpServer*, TFtpCtrlSocket* Client, std::string& Answer)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    // A reply never carries a client's control characters raw: a CR or LF
    // would forge reply or listing lines.
    Answer = ShownName(Answer);
    conn->AddLogLine(">  [" + DateTimeText(NowDateTime()) + "]  " + Answer);
    LogActivity(ltCommand, conn, " | answered: " + Answer, lcAnswers);
}

// ------------------------------------------------------------ command table

namespace {

struct TCommandRow;

// One command line on its way through the table.
struct TCommandCall {
    TActivityHandlers& H;
    const TCommandRow& Row;
    TMyFtpConnection* Conn;
    std::string& Params;
    std::string& Answer;
    std::string Word;    // lower case, letters only
    std::string Shown;   // Params with '/' separators, as replies show it
    std::string Checked; // what the validation gave back (RNFR: the local path)
};

// Who may send a command: anyone (before a login too) or a logged-in session.
enum class TGate { Open, LoggedIn };
// What a path above the root gets: the mapping's own outcome, or the
// command's own uncounted refusal.
enum class TClimb { Mapped, CwdRefusal, AccessDenied };

using TStep = bool (*)(TCommandCall&); // false: answered (refused)
using THandler = void (*)(TCommandCall&);

struct TCommandRow {
    const char* Word;
    TGate Gate;
    // The user check's and the path check's kinds, for the steps that take
    // them from the row (RowRightsGranted); RETR, STOR, RNFR, RNTO, MKD and
    // DELE are checked by their validation handlers instead.
    std::optional<TRight> UserRight;
    std::optional<TRight> PathRight;
    const char* PathName; // takes a path: drive and share refused as "500 Wrong parameters: <name>."
    TClimb Climb;
    int CommandCode;         // -1: left as it is
    TStep Validate;          // the rights step (null: none or inside the handler)
    const char* SyntaxReply; // the reply to an empty parameter after validation (null: none)
    THandler Handler;        // null: no answer, the engine's own handler runs
    // A path holding a control byte gets the command's own permission
    // refusal before anything else (null: the command takes no path, or it
    // creates names and gets the 553 of such names).
    TStep PathRefusal = nullptr;
};

// The row's rights: the user check and the path check of Params.
bool RowRightsGranted(TCommandCall& c)
{
    if (c.Row.UserRight && !c.H.HasUserRight(c.Conn, *c.Row.UserRight, c.Params))
        return false;
    return !c.Row.PathRight || c.H.CheckPathRight(c.Conn, c.Params, *c.Row.PathRight);
}

// ---- permission refusals, shared by the rights steps and the refusal of
// paths holding control bytes

bool RefuseList(TCommandCall& c)
{
    c.Answer = "500 Wrong parameters or permission denied: LIST/NLST.";
    c.H.CountAbuse(c.Conn, "LIST");
    return false;
}

bool RefuseRetr(TCommandCall& c)
{
    c.Answer = "500 Cannot RETR.";
    return false;
}

bool RefuseSize(TCommandCall& c)
{
    // A refusal is answered here, never by the engine's own SIZE.
    c.Answer = "550 Command failed: File " + c.Shown + " is not accessible.";
    return false;
}

bool RefuseRnfr(TCommandCall& c)
{
    c.Answer = "500 Cannot RNFR.";
    return false;
}

bool RefuseCwd(TCommandCall& c)
{
    c.Answer = "550 CWD failed. " + c.Shown + ": No permission";
    c.H.CountAbuse(c.Conn, "CWD");
    return false;
}

bool RefuseRmd(TCommandCall& c)
{
    c.Answer = "500 Permission denied: " + c.Word + ".";
    c.H.CountAbuse(c.Conn, "RMD");
    return false;
}

bool RefuseDele(TCommandCall& c)
{
    c.Answer = "500 Permission denied: DELE.";
    c.H.CountAbuse(c.Conn, "DELE");
    return false;
}

bool RefuseMdtm(TCommandCall& c)
{
    c.Answer = "550 Not allowed.";
    return false;
}

// ---- validation steps: the rights and the refusal of each file command

bool ValidateRnfr(TCommandCall& c)
{
    bool allowed = true;
    std::string path = c.Params, ans;
    errno = 0;
    c.H.FtpServerValidateRnFr(nullptr, c.Conn, path, allowed, ans);
    if (!allowed) {
        // A look that failed for want of descriptors is no refusal.
        ThrowIfOutOfResources();
        c.Answer = "500 Cannot RNFR.";
    }
    c.Checked = path;
    return allowed;
}

bool ValidateRnto(TCommandCall& c)
{
    bool allowed = true;
    std::string path = c.Params, ans;
    c.H.FtpServerValidateRnTo(nullptr, c.Conn, path, allowed, ans);
    if (!allowed)
        c.Answer = ans.empty() ? "500 Cannot RNTO." : ans;
    return allowed;
}

bool ValidateDele(TCommandCall& c)
{
    bool allowed = true;
    std::string path = c.Params, ans;
    c.H.FtpServerValidateDele(nullptr, c.Conn, path, allowed, ans);
    if (!allowed)
        c.Answer = ans.empty() ? "500 Permission denied: DELE." : ans;
    return allowed;
}

bool ValidateMkd(TCommandCall& c)
{
    bool allowed = true;
    c.H.FtpServerMakeDirectory(nullptr, c.Conn, c.Params, allowed);
    if (!allowed) {
        c.Answer = "550 '" + c.Shown + "': can't create directory.";
        c.H.CountAbuse(c.Conn, "MKD");
    }
    return allowed;
}

bool ValidateRmd(TCommandCall& c)
{
    return RowRightsGranted(c) || RefuseRmd(c);
}

bool ValidateList(TCommandCall& c)
{
    return RowRightsGranted(c) || RefuseList(c);
}

bool ValidateSize(TCommandCall& c)
{
    return RowRightsGranted(c) || RefuseSize(c);
}

// ---- handlers

void CmdUser(TCommandCall& c)
{
    const std::string name = Trim(c.Params);
    if (name.empty() || name == "(none)")
        c.Params = "anonymous";
}

void CmdPwd(TCommandCall& c)
{
    // A '"' inside the quoted path is doubled: clients read up to a lone one.
    c.Answer = "257 \"" + ReplaceAllText(c.Conn->CurrentPath, "\"", "\"\"") + "\" is current directory.";
}

void CmdPasv(TCommandCall& c)
{
    c.H.CheckPasv(c.Answer);
}

void CmdList(TCommandCall& c)
{
    if (c.Params == "*")
        c.Params = "*.*";
}

void CmdRetr(TCommandCall& c)
{
    TMyFtpConnection* conn = c.Conn;
    const std::string local = MapFileName(conn, c.Params);
    // Opened once: the validation that follows sends this very file.
    TFd fd(conn->Fs()->Open(local, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (!fd)
            ThrowIfOutOfResources();
        c.Answer = "451 Files does not exist.";
        return;
    }
    conn->RetrLocal = local;
    conn->RetrFile = std::move(fd);
}

void CmdStor(TCommandCall& c)
{
    MapFileName(c.Conn, c.Params);
}

void CmdSize(TCommandCall& c)
{
    std::string target = c.Params;
    if (size_t arrow = target.find("->"); arrow != std::string::npos)
        target.resize(arrow);
    std::string local = MapFileName(c.Conn, target);
    const TConfinedFs& files = *c.Conn->Fs();
    struct stat st;
    if (!files.Stat(local, st, false) && !HasWildcards(local)) {
        // A missing file with a shortcut beside it: the shortcut's target.
        const std::optional<std::string> t = ShortcutTarget(files, local + ".lnk");
        if (t && IsInsideSessionRoots(c.Conn->Paths(), *t))
            local = *t;
    }
    TFd fd;
    const bool found = files.Stat(local, st, true);
    if (!found && OutOfResources(errno))
        c.Answer = "550 Command failed: File " + c.Shown + " is not accessible.";
    else if (!found || !S_ISREG(st.st_mode))
        c.Answer = "550 Command failed: File " + c.Shown + " does not exist.";
    else if (fd.reset(files.Open(local, O_RDONLY | O_NONBLOCK)), !fd)
        c.Answer = "550 Command failed: File " + c.Shown + " is not accessible.";
    else
        c.Answer = "213 " + std::to_string(static_cast<int64_t>(st.st_size));
}

void CmdRnfr(TCommandCall& c)
{
    struct stat st;
    if (c.Checked.find('/') != std::string::npos && c.Conn->Fs()->Stat(c.Checked, st)) {
        c.Conn->RenameFrom = c.Checked;
        c.Answer = "350 File exists, ready for destination name.";
    } else {
        ThrowIfOutOfResources();
        c.Answer = "550 '" + NamePart(c.Shown) + "': no such file or directory.";
    }
}

void CmdRnto(TCommandCall& c)
{
    TMyFtpConnection* conn = c.Conn;
    std::string target = MapFileName(conn, c.Params);
    const bool link = HasLinkExtension(conn->RenameFrom);
    if (link)
        target += ".lnk";
    auto shownName = [&](const std::string& p) {
        std::string n = NamePart(p);
        return link && n.size() > 4 ? n.substr(0, n.size() - 4) : n;
    };
    const TConfinedFs& fs = *conn->Fs();
    struct stat st;
    if (fs.Stat(target, st)) {
        c.Answer = "553 '" + c.Shown + "': file already exists.";
    } else if (!conn->RenameFrom.empty() && fs.Stat(conn->RenameFrom, st)) {
        conn->RenameTo = target;
        const std::string from = conn->RenameFrom;
        conn->RenameFrom.clear();
        const std::string refused = "450 File '" + shownName(from) + "' can't be renamed.";
        // A file moved here can't be run as a program: its execute and
        // set-id bits go first, and one whose bits can't be cleared (a file
        // of another user, when the server isn't root) is not moved.
        TFd file;
        if (!MayTakeOut(fs, from, st) || !ClearExecuteBitsBeforeMove(fs, from, st, file)) {
            c.Answer = refused;
            return;
        }
        // A move across the edge of the home folder (to or from an alias
        // outside it) moves its bytes into or out of the quota count, in one
        // step with the rename; one within a side moves none, but still
        // tells a size scan running meanwhile that names changed under it.
        const bool fromHome = CountsTowardQuota(conn->HomeDirectory, from);
        const bool toHome = CountsTowardQuota(conn->HomeDirectory, target);
        TQuotaDraw draw(conn->Quota > 0 ? conn->QuotaStatus.Count() : nullptr, conn->Quota * kMiB, false);
        bool renamed = false;
        ForgetPathChecks();
        auto bytes = [&](const std::string& path, bool counts) {
            return fromHome != toHome && counts ? TreeSize(path, nullptr, &fs) : 0;
        };
        const bool room = draw.Apply(
            [&] { return renamed ? bytes(target, toHome) : bytes(from, fromHome); },
            [&](int64_t before) { return bytes(from, toHome) - before; },
            [&] {
                // Never over an entry that appeared meanwhile.
                renamed = fs.Rename(from, target, false);
                if (renamed && S_ISREG(st.st_mode))
                    draw.MovedWhileLocked(st.st_dev, st.st_ino, toHome);
            });
        if (!room) {
            c.H.QuotaKnown(conn);
            c.Answer = "501 Maximum quota of " + std::to_string(conn->Quota) + " MB exceeded";
            return;
        }
        // Another entry swapped in under the name between the check and
        // the rename goes back: it was never judged.
        if (!renamed || !MovedWhatWasJudged(fs, from, target, st)) {
            c.Answer = refused;
            return;
        }
        // Still none, whoever changed them meanwhile.
        if (S_ISREG(st.st_mode))
            ClearExecuteBitsAfterMove(fs, target, file);
        c.Answer = "250 File '" + shownName(from) + "' renamed to '" + shownName(target) + "'.";
    } else {
        c.Answer = "550 '" + c.Shown + "': no such file or directory.";
    }
}

void CmdCwd(TCommandCall& c)
{
    TMyFtpConnection* conn = c.Conn;
    const std::string savedDir = conn->PhysicalDirectory, savedPath = conn->CurrentPath;
    try {
        bool allowed = RowRightsGranted(c);
        if (allowed)
            c.H.FtpServerChangeDirectory(nullptr, conn, c.Params, allowed);
        if (allowed) {
            conn->SetCurrentPath(c.Params);
            c.Answer = "250 CWD command successful. \"" + conn->CurrentPath + "\" is current directory.";
        } else {
            conn->PhysicalDirectory = savedDir;
            conn->CurrentPath = savedPath;
            RefuseCwd(c);
        }
    } catch (const std::exception&) {
        conn->PhysicalDirectory = savedDir;
        conn->CurrentPath = savedPath;
        c.Answer = "550 CWD failed. Directory " + c.Shown + " is not reachable.";
    }
}

void CmdMkd(TCommandCall& c)
{
    const std::string folder = MapDirectory(c.Conn, c.Params);
    struct stat st;
    if (c.Conn->Fs()->Stat(folder, st)) {
        c.Answer = "550 '" + c.Shown + "': file or directory already exists.";
        return;
    }
    ForgetPathChecks();
    c.Answer = MakeFoldersGiven(*c.Conn->Fs(), folder) ? "257 '" + c.Shown + "': directory created."
                                                       : "550 '" + c.Shown + "': can't create directory.";
}

void CmdRmd(TCommandCall& c)
{
    const std::string folder = MapDirectory(c.Conn, c.Params);
    struct stat st;
    if (!c.Conn->Fs()->Stat(folder, st)) {
        ThrowIfOutOfResources();
        c.Answer = "550 '" + c.Shown + "': no such directory.";
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        c.Answer = "550 '" + c.Shown + "': no such directory.";
        return;
    }
    ForgetPathChecks();
    if (IsSessionRoot(c.Conn, folder) || !c.Conn->Fs()->RemoveFolder(folder)) {
        c.Answer = "550 'Directory " + c.Shown + " is not removable': can't remove directory.";
        return;
    }
    c.Answer = "250 '" + c.Shown + "': directory removed.";
    std::string shownFolder = folder;
    try {
        shownFolder = MapListedFileName(c.Conn, c.Params);
    } catch (const std::exception&) {
        // The event then names the local folder.
    }
    c.H.FireEvent(ekDeleteFolder, c.Conn, shownFolder);
}

void CmdDele(TCommandCall& c)
{
    TMyFtpConnection* conn = c.Conn;
    const std::string local = MapFileName(conn, c.Params);
    struct stat st;
    // Only a file below the home folder was counted (not one in an alias
    // outside it).
    const bool counted = conn->Quota > 0 && CountsTowardQuota(conn->HomeDirectory, local);
    ForgetPathChecks();
    if (!conn->Fs()->Stat(local, st)) {
        ThrowIfOutOfResources();
        c.Answer = "550 '" + c.Shown + "': no such file or directory.";
        return;
    }
    // Its bytes leave the count as it goes, in one step: other sessions of
    // the account may be writing or replacing it.
    TQuotaDraw draw(conn->Quota > 0 ? conn->QuotaStatus.Count() : nullptr, conn->Quota * kMiB, false);
    std::string name;
    TFd dir = S_ISDIR(st.st_mode) ? TFd() : conn->Fs()->OpenParent(local, name);
    if (dir && draw.Unlink(dir.get(), name, counted)) {
        c.Answer = "250 File '" + c.Shown + "' deleted.";
        c.H.FireEvent(ekDelete, conn, local);
        c.H.FireEvent(ekDeleteFromLocation, conn, local);
    } else {
        c.Answer = "450 File '" + c.Shown + "' can't be deleted.";
    }
}

void CmdMdtm(TCommandCall& c)
{
    TMyFtpConnection* conn = c.Conn;
    const std::string p = Trim(c.Params);
    const std::string first = p.substr(0, p.find(' '));
    double when = 0;
    if (ParseTimestamp14(first, when) && p.find(' ') != std::string::npos) {
        const std::string rest = Trim(p.substr(p.find(' ')));
        // Setting a time changes the file: the write right is needed.
        if (!c.H.HasUserRight(conn, TRight::Write, rest) || !c.H.CheckPathRight(conn, rest, TRight::Write)) {
            c.Answer = "550 Not allowed.";
            return;
        }
        const std::string local = MapFileName(conn, rest);
        bool secondName = false;
        if (SetFileDateTime(local, when, true, conn->Fs().get(), &secondName)) {
            c.Answer = "299 " + rest + " date/time set to " +
                       DateTimeText(DateTimeFromUnixMs(DateTimeToUnixMs(when, true), false));
        } else if (secondName) {
            c.H.LogActivity(ltPlain, conn, " | MDTM refused: " + NamePart(local) + " has more than one name (a hard link)",
                            lcDenials);
            c.Answer = "500 Permission denied: File has more than one name.";
        } else {
            c.Answer = "550 Not allowed.";
        }
        return;
    }
    if (!c.H.HasUserRight(conn, TRight::Read, p) || !c.H.CheckPathRight(conn, p, TRight::List)) {
        c.Answer = "550 Not allowed.";
        return;
    }
    struct stat st;
    if (conn->Fs()->Stat(MapFileName(conn, p), st, true)) {
        int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        c.Answer = "213 " + Stamp14(DateTimeFromUnixMs(ms, true));
    } else {
        c.Answer = "550 Not allowed.";
    }
}

void CmdSite(TCommandCall& c)
{
    c.H.SiteCommand(c.Conn, c.Params, c.Answer);
}

using R = TRight;
constexpr TGate kOpen = TGate::Open, kIn = TGate::LoggedIn;
constexpr TClimb kMapped = TClimb::Mapped, kDenied = TClimb::AccessDenied;
const char* const kSyntax = "501 Syntax error in parameter.";

// The session's commands. Words not here go to the engine's table unanswered
// (after the login gate: nothing but the Open rows passes before a login).
// RETR and STOR are checked by the engine's validation handlers; MDTM and
// SITE check each of their forms themselves.
const TCommandRow kCommands[] = {
    // word   gate   user right     path right      path    climb  code      validate      syntax      handler  path refusal
    {"user", kOpen, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, CmdUser},
    {"pass", kOpen, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, nullptr},
    {"spwd", kOpen, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, nullptr},
    {"quit", kOpen, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, nullptr},
    {"noop", kOpen, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, nullptr},
    {"over", kOpen, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, nullptr},
    // Answered in any state: an abort touches only the session's own data
    // connection, a structure is only acknowledged.
    {"abor", kOpen, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, nullptr},
    {"stru", kOpen, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, nullptr},
    {"pwd", kIn, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, CmdPwd},
    {"xpwd", kIn, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, CmdPwd},
    {"pasv", kIn, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, CmdPasv},
    {"list", kIn, R::List, {}, "LIST", kMapped, -1, ValidateList, nullptr, CmdList, RefuseList},
    {"nlst", kIn, R::List, {}, "LIST", kMapped, -1, ValidateList, nullptr, CmdList, RefuseList},
    {"retr", kIn, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, CmdRetr, RefuseRetr},
    {"stor", kIn, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, CmdStor},
    {"size", kIn, R::Read, R::List, "SIZE", kMapped, ftpcSIZE, ValidateSize, kSyntax, CmdSize, RefuseSize},
    {"rnfr",
     kIn,
     {},
     {},
     "RNFR",
     kMapped,
     ftpcRNFR,
     ValidateRnfr,
     "501 Syntax error is parameter.",
     CmdRnfr,
     RefuseRnfr},
    {"rnto", kIn, {}, {}, "RNTO", kDenied, ftpcRNTO, ValidateRnto, kSyntax, CmdRnto},
    {"cwd", kIn, {}, R::List, "CWD", TClimb::CwdRefusal, -1, nullptr, nullptr, CmdCwd, RefuseCwd},
    {"mkd", kIn, {}, {}, "MKD", kDenied, ftpcMKD, ValidateMkd, kSyntax, CmdMkd},
    {"xmkd", kIn, {}, {}, "MKD", kDenied, ftpcMKD, ValidateMkd, kSyntax, CmdMkd},
    {"rmd", kIn, R::RemoveFolder, R::RemoveFolder, "RMD", kDenied, ftpcRMD, ValidateRmd, kSyntax, CmdRmd, RefuseRmd},
    {"xrmd", kIn, R::RemoveFolder, R::RemoveFolder, "RMD", kDenied, ftpcRMD, ValidateRmd, kSyntax, CmdRmd, RefuseRmd},
    {"dele", kIn, {}, {}, "DELE", kDenied, ftpcDELE, ValidateDele, kSyntax, CmdDele, RefuseDele},
    {"xdel", kIn, {}, {}, "DELE", kDenied, ftpcDELE, ValidateDele, kSyntax, CmdDele, RefuseDele},
    {"mdtm", kIn, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, CmdMdtm, RefuseMdtm},
    {"site", kIn, {}, {}, nullptr, kMapped, -1, nullptr, nullptr, CmdSite},
};

const TCommandRow* FindCommand(const std::string& word)
{
    for (const TCommandRow& row : kCommands)
        if (word == row.Word)
            return &row;
    return nullptr;
}

// The command word: lower case, letters only.
std::string CommandWord(const std::string& keyword)
{
    std::string word;
    for (char ch : AsciiLower(Trim(keyword)))
        if (ch >= 'a' && ch <= 'z')
            word += ch;
    return word;
}

// Commands that create files, folders or names from their parameters.
bool CreatesNames(const std::string& word, const std::string& Params)
{
    static const std::set<std::string> commands = {"stor", "appe", "stou", "mkd", "xmkd", "rnto"};
    static const std::set<std::string> site = {"copy", "zip", "unzip", "multicopy", "multimove", "buildtree"};
    if (commands.count(word))
        return true;
    if (word != "site")
        return false;
    size_t k = 0;
    while (k < Params.size() && static_cast<unsigned char>(Params[k]) > ' ')
        ++k;
    return site.count(AsciiLower(Params.substr(0, k))) > 0;
}

// The session log and activity-log text of a command line: passwords never
// reach either.
std::string ShownCommand(const TMyFtpConnection* conn, const std::string& Keyword, const std::string& Params)
{
    // Words are split at any blank or control character: a tab between
    // them must not let a password through.
    const std::string line = Keyword + " " + Params;
    auto blank = [](char ch) { return static_cast<unsigned char>(ch) <= ' '; };
    std::vector<std::pair<size_t, size_t>> words; // start, end
    for (size_t i = 0; i < line.size() && words.size() < 2;) {
        while (i < line.size() && blank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        if (i > start)
            words.push_back({start, i});
    }
    auto word = [&](size_t k) {
        return k < words.size() ? CommandWord(line.substr(words[k].first, words[k].second - words[k].first))
                                : std::string();
    };
    const std::string first = word(0), second = word(1);
    if ((first == "pass" || first == "spwd") && !conn->Anonymous)
        return line.substr(0, words[0].second) + " *************";
    if (first == "site" && (second == "passwd" || second == "pass"))
        return line.substr(0, words[1].second) + " *************";
    return Keyword + " " + Params;
}

} // namespace

bool TActivityHandlers::LoginGate(TMyFtpConnection* Connection, const std::string& Keyword, std::string&,
                                  std::string& Answer)
{
    if (!Connection)
        return false;
    const std::string word = AsciiLower(Trim(Keyword));
    if (word.empty())
        return false;
    const TCommandRow* row = FindCommand(word);
    if (word == "user")
        Connection->ClearAccount(); // a new USER starts a new login: the earlier account goes
    if ((row && row->Gate == TGate::Open) || Connection->IsLoggedIn())
        return false;
    Answer = "530 Please login with USER and PASS.";
    return true;
}

void TActivityHandlers::FtpServerClientCommand(TFtpServer*, TFtpCtrlSocket* Client, std::string& Keyword,
                                               std::string& Params, std::string& Answer)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    // A file an earlier RETR found is not held past its command.
    conn->RetrLocal.clear();
    conn->RetrFile.reset();
    const std::string shown = ShownCommand(conn, Keyword, Params);
    conn->AddLogLine("<  [" + DateTimeText(NowDateTime()) + "]  " + shown);
    conn->AlreadyAuthenticated = false;
    conn->LastCommandAt = NowDateTime();
    LogActivity(ltCommand, conn, " | Command: " + shown, lcClientInfo);
    if (LoginGate(conn, Keyword, Params, Answer))
        return;

    std::string word = CommandWord(Keyword);
    // C1 and format characters too: a name must read as what it is.
    if (CreatesNames(word, Params) && HasControlOrHidingCharacters(Params)) {
        Answer = "553 File name not allowed: it holds control characters.";
        return;
    }
    if (word == "cdup") {
        word = "cwd";
        Params = "..";
    }
    const TCommandRow* row = FindCommand(word);
    if (!row || !row->Handler)
        return;
    TCommandCall call{*this, *row, conn, Params, Answer, word, Slashed(Params), {}};
    if (row->PathRefusal && HasControlBytes(Params)) {
        row->PathRefusal(call);
        return;
    }
    try {
        if (row->PathName && IsDriveOrUncParam(Params)) {
            Answer = std::string("500 Wrong parameters: ") + row->PathName + ".";
            return;
        }
        // A path above the root is a slip, not an attack: the command's own
        // refusal, never counted.
        if (row->Climb != TClimb::Mapped && conn->UserObject && ClimbsAboveRoot(conn->Paths(), Params)) {
            Answer = row->Climb == TClimb::CwdRefusal ? "550 CWD failed. Directory " + call.Shown + " is not reachable."
                                                      : "451 Internal Error: \"Access Denied.\"";
            return;
        }
        if (row->CommandCode >= 0)
            conn->CommandCode = static_cast<uint8_t>(row->CommandCode);
        if (row->Validate && !row->Validate(call))
            return;
        if (row->SyntaxReply && Trim(Params).empty()) {
            Answer = row->SyntaxReply;
            return;
        }
        row->Handler(call);
    } catch (const std::exception& e) {
        Answer = "451 Internal Error: \"" + SafeErrorText(e.what(), "Request unsuccessful") + "\"";
    }
}

} // namespace pellom
