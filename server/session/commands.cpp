// The command handler: every command line passes here first. It logs the
// line (passwords masked), answers the file-system commands itself with the
// session's virtual paths, rights and abuse counting, gates PASV, LIST,
// NLST and RETR, and runs the SITE set. Whatever it leaves unanswered goes
// on to the engine's command table.
#include "server/session/commands.h"

#include "common/fields.h"
#include "common/listing.h"
#include "common/profile_options.h"
#include "common/users.h"
#include "server/session/handlers.h"
#include "server/session/file_operations.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"
#include "platform/datetime.h"
#include "server/session/quota_zip_workers.h"

#include <QDateTime>
#include <QTimeZone>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace pellom {

namespace {

constexpr int64_t kMiB = 1 << 20;
const QDate kEpoch(1899, 12, 30);

bool StatOf(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

bool Exists(const std::string& p)
{
    struct stat st;
    return StatOf(p, st);
}

std::string NamePart(const std::string& p)
{
    std::string s = p;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    size_t k = s.rfind('/');
    return k == std::string::npos ? s : s.substr(k + 1);
}

double UnixMsToDateTime(int64_t ms, bool utc)
{
    QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, utc ? QTimeZone::utc() : QTimeZone::systemTimeZone());
    double days = static_cast<double>(kEpoch.daysTo(t.date()));
    double frac = t.time().msecsSinceStartOfDay() / 86400000.0;
    return days + frac;
}

int64_t DateTimeToUnixMs(double dt, bool utc)
{
    double days = std::floor(dt);
    int64_t msOfDay = std::llround((dt - days) * 86400000.0);
    QDate d = kEpoch.addDays(static_cast<qint64>(days));
    QDateTime t(d, QTime(0, 0), utc ? QTimeZone::utc() : QTimeZone::systemTimeZone());
    return t.toMSecsSinceEpoch() + msOfDay;
}

std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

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
    double v = std::stod(t, &used);
    if (used != t.size())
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
        std::string z = Text.substr(15, 3);
        if (z.find_first_not_of("0123456789") == std::string::npos)
            ms = std::stoi(z);
    }
    QDateTime u(d, t.addMSecs(ms), QTimeZone::utc());
    DateTime = UnixMsToDateTime(u.toMSecsSinceEpoch(), true);
    return true;
}

int MillisecondOfTime(double DateTime)
{
    int64_t ms = std::llround((DateTime - std::floor(DateTime)) * 86400000.0);
    return static_cast<int>(ms % 1000);
}

bool SetFileDateTime(const std::string& Path, double DateTime, bool utc)
{
    int64_t ms = DateTimeToUnixMs(DateTime, utc);
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = 0;
    times[1].tv_sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    times[1].tv_nsec = static_cast<long>((ms - static_cast<int64_t>(times[1].tv_sec) * 1000) * 1000000);
    return ::utimensat(AT_FDCWD, Path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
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
    conn->AddLogLine(">  [" + DateTimeText(NowDateTime()) + "]  " + Answer);
    LogActivity(ltCommand, conn, " | answered: " + Answer, lcAnswers);
}

void TActivityHandlers::FtpServerClientCommand(TFtpServer*, TFtpCtrlSocket* Client, std::string& Keyword,
                                               std::string& Params, std::string& Answer)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    conn->MappedLocal.clear();
    conn->MappedVirtual.clear();

    // 1-3: the session log and the activity log; secrets never reach either.
    const std::string upper = AsciiUpper(Trim(Keyword));
    const bool secret = ((upper == "PASS" || upper == "SPWD") && !conn->Anonymous) ||
                        (upper == "SITE" && [&] {
                            std::string sub = AsciiLower(Trim(Params.substr(0, Params.find(' '))));
                            return sub == "passwd" || sub == "pass";
                        }());
    std::string shown = Keyword + " " + Params;
    if (secret)
        shown = upper == "SITE" ? Keyword + " " + Trim(Params.substr(0, Params.find(' '))) + " *************"
                                : Keyword + " *************";
    conn->AddLogLine("<  [" + DateTimeText(NowDateTime()) + "]  " + shown);
    conn->AlreadyAuthenticated = false;
    conn->LastCommandAt = NowDateTime();
    LogActivity(ltCommand, conn, " | Command: " + shown, lcClientInfo);

    if (LoginGate(conn, Keyword, Params, Answer))
        return;

    // 4: the command word.
    std::string word;
    for (char c : AsciiLower(Trim(Keyword)))
        if (c >= 'a' && c <= 'z')
            word += c;
    if (word == "cdup") {
        word = "cwd";
        Params = "..";
    }
    const std::string P2 = Slashed(Params);
    auto wrong = [&](const char* cmd) {
        if (!IsDriveOrUncParam(Params))
            return false;
        Answer = std::string("500 Wrong parameters: ") + cmd + ".";
        return true;
    };
    // A path above the root is a slip, not an attack: the command's own
    // refusal, never counted.
    auto aboveRoot = [&](const std::string& reply) {
        if (!conn->UserObject || !ClimbsAboveRoot(conn->Paths(), Params))
            return false;
        Answer = reply;
        return true;
    };
    const std::string accessDenied = "451 Internal Error: \"Access Denied.\"";

    try {
        if (word == "user") {
            const std::string name = Trim(Params);
            if (name.empty() || name == "(none)")
                Params = "anonymous";
        } else if (word == "pwd" || word == "xpwd") {
            Answer = "257 \"" + conn->CurrentPath + "\" is current directory.";
        } else if (word == "pasv") {
            CheckPasv(Answer);
        } else if (word == "list" || word == "nlst") {
            if (wrong("LIST"))
                return;
            if (Params == "*")
                Params = "*.*";
            if (!HasUserRight(conn, TRight::List, Params)) {
                Answer = "500 Wrong parameters or permission denied: LIST/NLST.";
                CountAbuse(conn, "LIST");
            }
        } else if (word == "retr") {
            const std::string local = MapFileName(conn, Params);
            struct stat st;
            if (!StatOf(local, st) || !S_ISREG(st.st_mode))
                Answer = "451 Files does not exist.";
        } else if (word == "stor") {
            MapFileName(conn, Params);
        } else if (word == "size") {
            if (wrong("SIZE"))
                return;
            conn->CommandCode = ftpcSIZE;
            std::string target = Params;
            if (size_t arrow = target.find("->"); arrow != std::string::npos)
                target.resize(arrow);
            if (!HasUserRight(conn, TRight::Read, Params) || !CheckPathRight(conn, Params, TRight::List)) {
                // A refusal is answered here, never by the engine's own SIZE.
                Answer = "550 Command failed: File " + P2 + " is not accessible.";
                return;
            }
            if (Trim(Params).empty()) {
                Answer = "501 Syntax error in parameter.";
                return;
            }
            std::string local = MapFileName(conn, target);
            if (!Exists(local) && !HasWildcards(local) && Exists(local + ".lnk")) {
                try {
                    std::string t = ResolveShortcut(local + ".lnk");
                    if (IsInsideSessionRoots(conn->Paths(), t))
                        local = t;
                } catch (const std::exception&) {
                }
            }
            struct stat st;
            if (!StatOf(local, st) || S_ISDIR(st.st_mode))
                Answer = "550 Command failed: File " + P2 + " does not exist.";
            else if (!IsInsideSessionRoots(conn->Paths(), local) || ::access(local.c_str(), R_OK) != 0)
                Answer = "550 Command failed: File " + P2 + " is not accessible.";
            else
                Answer = "213 " + std::to_string(static_cast<int64_t>(st.st_size));
        } else if (word == "rnfr") {
            if (wrong("RNFR"))
                return;
            conn->CommandCode = ftpcRNFR;
            std::string path = Params;
            bool allowed = true;
            std::string ans;
            FtpServerValidateRnFr(nullptr, conn, path, allowed, ans);
            if (!allowed) {
                Answer = "500 Cannot RNFR.";
                return;
            }
            if (Trim(Params).empty()) {
                Answer = "501 Syntax error is parameter.";
                return;
            }
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && path.find('/') != std::string::npos) {
                conn->RenameFrom = path;
                Answer = "350 File exists, ready for destination name.";
            } else {
                Answer = "550 '" + NamePart(P2) + "': no such file or directory.";
            }
        } else if (word == "rnto") {
            if (wrong("RNTO") || aboveRoot(accessDenied))
                return;
            conn->CommandCode = ftpcRNTO;
            std::string path = Params;
            bool allowed = true;
            std::string ans;
            FtpServerValidateRnTo(nullptr, conn, path, allowed, ans);
            if (!allowed) {
                Answer = ans.empty() ? "500 Cannot RNTO." : ans;
                return;
            }
            if (Trim(Params).empty()) {
                Answer = "501 Syntax error in parameter.";
                return;
            }
            std::string target = MapFileName(conn, Params);
            const bool link = HasLinkExtension(conn->RenameFrom);
            if (link)
                target += ".lnk";
            auto shownName = [&](const std::string& p) {
                std::string n = NamePart(p);
                return link && n.size() > 4 ? n.substr(0, n.size() - 4) : n;
            };
            struct stat st;
            if (::lstat(target.c_str(), &st) == 0) {
                Answer = "553 '" + P2 + "': file already exists.";
            } else if (!conn->RenameFrom.empty() && ::lstat(conn->RenameFrom.c_str(), &st) == 0) {
                conn->RenameTo = target;
                if (::rename(conn->RenameFrom.c_str(), target.c_str()) == 0)
                    Answer = "250 File '" + shownName(conn->RenameFrom) + "' renamed to '" + shownName(target) + "'.";
                else
                    Answer = "450 File '" + shownName(conn->RenameFrom) + "' can't be renamed.";
                conn->RenameFrom.clear();
            } else {
                Answer = "550 '" + P2 + "': no such file or directory.";
            }
        } else if (word == "cwd") {
            if (wrong("CWD") || aboveRoot("550 CWD failed. Directory " + P2 + " is not reachable."))
                return;
            const std::string savedDir = conn->PhysicalDirectory, savedPath = conn->CurrentPath;
            try {
                bool allowed = CheckPathRight(conn, Params, TRight::List);
                if (allowed)
                    FtpServerChangeDirectory(nullptr, conn, Params, allowed);
                if (allowed) {
                    conn->SetCurrentPath(Params);
                    Answer = "250 CWD command successful. \"" + conn->CurrentPath + "\" is current directory.";
                } else {
                    conn->PhysicalDirectory = savedDir;
                    conn->CurrentPath = savedPath;
                    Answer = "550 CWD failed. " + P2 + ": No permission";
                    CountAbuse(conn, "CWD");
                }
            } catch (const std::exception&) {
                conn->PhysicalDirectory = savedDir;
                conn->CurrentPath = savedPath;
                Answer = "550 CWD failed. Directory " + P2 + " is not reachable.";
            }
        } else if (word == "mkd" || word == "xmkd") {
            if (wrong("MKD") || aboveRoot(accessDenied))
                return;
            conn->CommandCode = ftpcMKD;
            bool allowed = true;
            FtpServerMakeDirectory(nullptr, conn, Params, allowed);
            if (!allowed) {
                Answer = "550 '" + P2 + "': can't create directory.";
                CountAbuse(conn, "MKD");
                return;
            }
            if (Trim(Params).empty()) {
                Answer = "501 Syntax error in parameter.";
                return;
            }
            const std::string folder = MapDirectory(conn, Params);
            struct stat st;
            if (::lstat(folder.c_str(), &st) == 0) {
                Answer = "550 '" + P2 + "': file or directory already exists.";
                return;
            }
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            Answer = !ec && IsInsideSessionRoots(conn->Paths(), folder)
                         ? "257 '" + P2 + "': directory created."
                         : "550 '" + P2 + "': can't create directory.";
        } else if (word == "rmd" || word == "xrmd") {
            if (wrong("RMD") || aboveRoot(accessDenied))
                return;
            conn->CommandCode = ftpcRMD;
            if (!HasUserRight(conn, TRight::RemoveFolder, Params) || !CheckPathRight(conn, Params, TRight::RemoveFolder)) {
                Answer = "500 Permission denied: " + word + ".";
                CountAbuse(conn, "RMD");
                return;
            }
            if (Trim(Params).empty()) {
                Answer = "501 Syntax error in parameter.";
                return;
            }
            const std::string folder = MapDirectory(conn, Params);
            struct stat st;
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                Answer = "550 '" + P2 + "': no such directory.";
                return;
            }
            bool root = false;
            for (const std::string& r : SessionRoots(conn))
                root = root || SameFileOnDisk(folder, r);
            if (!root && ::rmdir(folder.c_str()) == 0) {
                Answer = "250 '" + P2 + "': directory removed.";
                std::string shownFolder = folder;
                try {
                    shownFolder = MapListedFileName(conn, Params);
                } catch (const std::exception&) {
                }
                FireEvent(ekDeleteFolder, conn, shownFolder);
            } else {
                Answer = "550 'Directory " + P2 + " is not removable': can't remove directory.";
            }
        } else if (word == "dele" || word == "xdel") {
            if (wrong("DELE") || aboveRoot(accessDenied))
                return;
            conn->CommandCode = ftpcDELE;
            std::string path = Params;
            bool allowed = true;
            std::string ans;
            FtpServerValidateDele(nullptr, conn, path, allowed, ans);
            if (!allowed) {
                Answer = ans.empty() ? "500 Permission denied: DELE." : ans;
                return;
            }
            if (Trim(Params).empty()) {
                Answer = "501 Syntax error in parameter.";
                return;
            }
            const std::string local = MapFileName(conn, Params);
            struct stat st;
            if (::lstat(local.c_str(), &st) != 0) {
                Answer = "550 '" + P2 + "': no such file or directory.";
            } else if (!S_ISDIR(st.st_mode) && ::unlink(local.c_str()) == 0) {
                Answer = "250 File '" + P2 + "' deleted.";
                if (conn->Quota > 0 && S_ISREG(st.st_mode))
                    conn->QuotaStatus = std::max<int64_t>(0, conn->QuotaStatus - st.st_size);
                FireEvent(ekDelete, conn, local);
                FireEvent(ekDeleteFromLocation, conn, local);
            } else {
                Answer = "450 File '" + P2 + "' can't be deleted.";
            }
        } else if (word == "mdtm") {
            const std::string p = Trim(Params);
            const std::string first = p.substr(0, p.find(' '));
            double when = 0;
            if (ParseTimestamp14(first, when) && p.find(' ') != std::string::npos) {
                const std::string rest = Trim(p.substr(p.find(' ')));
                // Setting a time changes the file: the write right is needed.
                if (!HasUserRight(conn, TRight::Write, rest) || !CheckPathRight(conn, rest, TRight::Write)) {
                    Answer = "550 Not allowed.";
                    return;
                }
                const std::string local = MapFileName(conn, rest);
                if (Exists(local) && SetFileDateTime(local, when, true))
                    Answer = "299 " + rest + " date/time set to " + DateTimeText(UnixMsToDateTime(DateTimeToUnixMs(when, true), false));
                else
                    Answer = "550 Not allowed.";
            } else {
                if (!HasUserRight(conn, TRight::Read, p) || !CheckPathRight(conn, p, TRight::List)) {
                    Answer = "550 Not allowed.";
                    return;
                }
                const std::string local = MapFileName(conn, p);
                struct stat st;
                if (StatOf(local, st)) {
                    int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
                    Answer = "213 " + Stamp14(UnixMsToDateTime(ms, true));
                } else {
                    Answer = "550 Not allowed.";
                }
            }
        } else if (word == "site") {
            SiteCommand(conn, Params, Answer);
        }
    } catch (const std::exception& e) {
        Answer = "451 Internal Error: \"" + SafeErrorText(e.what(), "Request unsuccessful") + "\"";
    }
}

} // namespace pellom
