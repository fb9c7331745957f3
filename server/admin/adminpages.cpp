#include "server/admin/adminpages.h"

#include "common/eventlog.h"
#include "common/fields.h"
#include "common/profile_options.h"
#include "common/records.h"
#include "common/serverutils.h"
#include "common/userfields.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/datetime.h"
#include "platform/ini.h"
#include "platform/pathparts.h"
#include "platform/textlines.h"
#include "platform/trustedfolder.h"
#include "server/admin/folderlisting.h"
#include "logreport/logreport.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <variant>

namespace pellom {

namespace fs = std::filesystem;

namespace {

std::string Fixed2(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string UrlPart(const std::string& s)
{
    return QByteArray::fromStdString(s).toPercentEncoding().toStdString();
}

std::vector<std::string> SplitOn(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// Stored texts keep '|' for a line break; forms show CR.
std::string BarsToCr(const std::string& s)
{
    std::string r = s;
    std::replace(r.begin(), r.end(), '|', '\r');
    return r;
}

// Posted multi-line texts: CR becomes '|', LF goes.
std::string CrToBars(const std::string& s)
{
    std::string r;
    for (char c : s) {
        if (c == '\r')
            r += '|';
        else if (c != '\n')
            r += c;
    }
    return r;
}

std::string BaseName(const std::string& path)
{
    const size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string HistoryText(const std::string& history, const char* runningLabel, bool running, const std::string& currFile,
                        bool html, bool& set)
{
    const std::string lineEnd = html ? "<br>" : "\r";
    auto show = [html](const std::string& s) { return html ? EscapeHtml(s) : s; };
    std::string v = "N/A";
    if (!history.empty()) {
        v.clear();
        for (const std::string& entry : SplitOn(history, ';')) {
            if (Trim(entry).empty())
                continue;
            const size_t bar = entry.find('|');
            const std::string flag = entry.substr(0, bar);
            const std::string file = bar == std::string::npos ? std::string() : entry.substr(bar + 1);
            v += (flag == "0" ? "[ Success ] " : "[ Failed  ] ") + show(BaseName(file)) + lineEnd;
        }
        set = true;
    }
    if (running && !Trim(currFile).empty()) {
        v += std::string(runningLabel) + show(BaseName(currFile)) + lineEnd;
        set = true;
    }
    return v;
}

bool IsOn(const std::string& v)
{
    return SameText(v, "on");
}

std::string NoLineBreaks(const std::string& s)
{
    std::string r;
    for (char c : s)
        r += (c == '\r' || c == '\n') ? ' ' : c;
    return r;
}

// Lexically normalised absolute path, links resolved where they exist.
std::string CanonicalPath(const std::string& p)
{
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::path(p), ec);
    if (ec)
        r = fs::path(p).lexically_normal();
    return StripTrailingSlashes(r.string());
}

// A refusal naming the field.
std::string ControlBytesRefusal(const std::string& label)
{
    return label + ": control characters (bytes below 32, and 127) can't be stored.";
}

// A text area keeps its line breaks; no other control byte passes.
bool HasControlBytesBesideLineBreaks(std::string_view s)
{
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = std::min(s.find_first_of("\r\n", start), s.size());
        if (HasControlBytes(s.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

// "1,2,5": profile numbers separated by ','.
bool IsProfileList(const std::string& text)
{
    static const QRegularExpression form(QStringLiteral("^\\s*[1-9][0-9]{0,5}\\s*(,\\s*[1-9][0-9]{0,5}\\s*)*$"));
    return form.match(QString::fromStdString(text)).hasMatch();
}

// One or more IPv4 addresses separated by ';'.
bool IsAddressList(const std::string& text)
{
    if (Trim(text).empty())
        return false;
    static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    for (const std::string& a : SplitOn(text, ';')) {
        const QString q = QString::fromStdString(Trim(a));
        if (!dotted.match(q).hasMatch() || QHostAddress(q).protocol() != QAbstractSocket::IPv4Protocol)
            return false;
    }
    return true;
}

// Appends one line to the audit file, which holds personal data: only the
// owner reads it, also when an older run left it readable. Never through a
// link (its target would be appended to and made private); where it can't
// be written the post is refused, and the reason goes to the event log
// once. In a folder refused at start it is not written at all.
void AppendAuditLine(const std::string& path, const std::string& line)
{
    if (WritesRefused(path))
        return;
    try {
        const int fd = OpenAppendFile(path, 0600);
        bool ok = ::fchmod(fd, 0600) == 0;
        for (size_t done = 0; ok && done < line.size();) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
        ok = ::close(fd) == 0 && ok;
        if (!ok)
            throw std::runtime_error("Unable to write to " + path);
        Worked(path);
    } catch (const std::exception& e) {
        if (FirstFailure(path))
            ServerEventLog().WriteEventLog(e.what(), true, false);
        throw std::runtime_error("Unable to write the audit file");
    }
}

bool InsideFolder(const std::string& path, const std::string& folder)
{
    const std::string p = CanonicalPath(path);
    const std::string f = CanonicalPath(folder);
    if (f.empty() || p.empty() || p[0] != '/')
        return false;
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/'));
}

} // namespace

TTransferRate FormatTransferRate(uint64_t bytes, uint64_t millis)
{
    if (millis == 0)
        return {std::to_string(bytes) + " bytes", "0 B/sec"};
    const double b = static_cast<double>(bytes);
    const double rate = b / (static_cast<double>(millis) / 1000.0);
    constexpr double kGB = 1073741824.0, kMB = 1048576.0, kKB = 1024.0;
    TTransferRate r;
    if (b > kGB)
        r.Total = Fixed2(b / kGB) + " GB";
    else if (b > kMB)
        r.Total = Fixed2(b / kMB) + " MB";
    else if (b > kKB)
        r.Total = Fixed2(b / kKB) + " KB";
    else
        r.Total = Fixed2(b) + " Bytes";
    if (rate > kGB)
        r.Rate = Fixed2(rate / kGB) + " GB/sec";
    else if (rate > kKB)
        r.Rate = Fixed2(rate / kKB) + " KB/sec";
    else
        r.Rate = Fixed2(rate) + " B/sec";
    return r;
}

std::string BuildSessionsTable(const std::vector<TSessionInfo>& sessions)
{
    std::string out = "<table border=\"0\" width=\"100%\">";
    for (const TSessionInfo& s : sessions) {
        std::string name, second;
        if (s.Anonymous || !s.HasUser) {
            name = "anonymous";
            second = "Anonymous User at " + EscapeHtml(s.Peer);
        } else {
            name = "<a href=\"EditUser&" + EscapeHtml(UrlPart(s.UserName)) + "\"><b>" + EscapeHtml(s.UserName) +
                   " </b></a> ";
            second = EscapeHtml(s.FullName);
        }
        std::string down, up;
        if (s.DownloadBytes != 0) {
            const TTransferRate r = FormatTransferRate(s.DownloadBytes, s.DownloadMillis);
            down = " --- <b>Download</b> rate: " + r.Rate + " - <b>Total</b> " + r.Total;
        }
        if (s.UploadBytes != 0) {
            const TTransferRate r = FormatTransferRate(s.UploadBytes, s.UploadMillis);
            up = " --- <b>Upload</b> rate: " + r.Rate + " - <b>Total</b> " + r.Total;
        }
        if (!up.empty())
            up += "<br>";
        else if (!down.empty())
            down += "<br>";
        const std::string id = EscapeHtml(UrlPart(Trim(s.IdText)));
        out += "<tr><td width=\"12%\">" + name + "</td><td width=\"68%\">" + second +
               "</td><td width=\"10%\"><a href=\"ConnInfo&" + id + "\"><b>Info</b></a></td><td width=\"10%\">" +
               "<a href=\"CloseUser&" + id + "\"><b>Close</b></a></td></tr>";
        out += "<tr><td width=\"12%\"></td><td width=\"68%\">" + down + "</td></tr>";
        out += "<tr><td width=\"12%\"></td><td width=\"68%\">" + up + "</td></tr>";
    }
    return out + "</table>";
}

namespace {
// The list's fields are '|'-separated lines: a separator or line break in a
// value would shift the fields the reader sees.
std::string ListField(const std::string& s)
{
    std::string r;
    for (char c : s)
        r += (c == '|' || c == '\r' || c == '\n') ? ' ' : c;
    return r;
}

std::vector<std::string> SessionListLines(const std::vector<TSessionInfo>& sessions)
{
    std::vector<std::string> lines;
    for (const TSessionInfo& s : sessions) {
        if (s.HasUser)
            lines.push_back(ListField(s.UserName) + "|" + ListField(s.FullName) + "|" + s.ConnectedAt + "|" +
                            Trim(s.IdText));
        else
            lines.push_back("anonymous|Anonymous User at " + ListField(s.Peer) + "|" + s.ConnectedAt + "|" +
                            Trim(s.IdText));
    }
    return lines;
}
} // namespace

std::string BuildSessionList(const std::vector<TSessionInfo>& sessions)
{
    std::string out;
    for (const std::string& l : SessionListLines(sessions)) {
        if (!out.empty())
            out += '\r';
        out += l;
    }
    return out;
}

std::string SessionListRaw(const std::vector<TSessionInfo>& sessions)
{
    std::string out;
    for (const std::string& l : SessionListLines(sessions))
        out += l + "\r\n";
    return out;
}

std::string BuildConnInfo(TTemplateObject& tpl, const TSessionInfo& s, const std::string& now, bool html,
                          const TTagValues& pageTags)
{
    const std::string lineEnd = html ? "<br>" : "\r";
    auto show = [html](const std::string& v) { return html ? EscapeHtml(v) : v; };
    for (int i = 0; i < tpl.ItemCount(); ++i) {
        TTemplateItems& item = tpl.Items(i);
        const std::string tag = AsciiLower(Trim(item.Name));
        std::string v = "N/A";
        const auto general =
            std::find_if(pageTags.begin(), pageTags.end(), [&tag](const auto& t) { return t.first == tag; });
        if (general != pageTags.end()) {
            v = general->second;
        } else if (tag == "login" || tag == "username") {
            v = show(s.UserName);
        } else if (tag == "onlinesince") {
            v = s.LoggedIn;
        } else if (tag == "currenttime") {
            v = now;
        } else if (tag == "ipaddress") {
            v = show(s.Peer);
        } else if (tag == "refresh") {
            v = "ConnInfo&" + (html ? EscapeHtml(UrlPart(s.IdText)) : s.IdText);
        } else if (tag == "downloadrate" || tag == "downloadbytes") {
            if (s.DownloadBytes != 0) {
                const TTransferRate r = FormatTransferRate(s.DownloadBytes, s.DownloadMillis);
                v = tag == "downloadrate" ? r.Rate : r.Total;
            }
        } else if (tag == "uploadrate" || tag == "uploadbytes") {
            if (s.UploadBytes != 0) {
                const TTransferRate r = FormatTransferRate(s.UploadBytes, s.UploadMillis);
                v = tag == "uploadrate" ? r.Rate : r.Total;
            }
        } else if (tag == "downloadfiles" || tag == "uploadfiles") {
            const bool down = tag == "downloadfiles";
            bool set = false;
            v = HistoryText(down ? s.DownloadHistory : s.UploadHistory, down ? "[ Downloading  ] " : "[ Uploading  ] ",
                            s.TransferActive && (down ? s.Downloading : !s.Downloading), s.CurrFile, html, set);
        } else if (tag == "log") {
            v.clear();
            for (const std::string& l : s.Log)
                v += show(l) + lineEnd;
        } else if (!s.Anonymous && s.HasUser) {
            if (tag == "name" && !Trim(s.FullName).empty())
                v = show(s.FullName);
            else if (tag == "phone" && !Trim(s.Phone).empty())
                v = show(s.Phone);
            else if (tag == "fax" && !Trim(s.Fax).empty())
                v = show(s.Fax);
            else if (tag == "email" && s.Email.find('@') != std::string::npos)
                v = html ? "<a href=\"mailto:" + EscapeHtml(s.Email) + "\">" + EscapeHtml(s.Email) + "</a>" : s.Email;
            else if (tag == "address" && !s.Address.empty()) {
                v.clear();
                for (std::string l : SplitOn(s.Address, '\r')) {
                    l.erase(std::remove(l.begin(), l.end(), '\n'), l.end());
                    v += show(l) + lineEnd;
                }
            }
        }
        item.Value = v;
    }
    const std::vector<std::string>& lines = tpl.Render();
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += "\r\n";
        out += lines[i];
    }
    return out;
}

std::string BuildGroupSelect(const std::vector<std::string>& groups, const std::string& selected)
{
    std::string out = "<td width=\"82%\" height=\"25\"><select size=\"1\" name=\"UserGroup\">";
    // A choice that is no group ("_Manual", or a group since removed) stays
    // the choice instead of the browser falling back to the first group.
    if (!selected.empty() &&
        std::none_of(groups.begin(), groups.end(), [&](const std::string& g) { return SameText(g, selected); }))
        out += "\r<option selected>" + EscapeHtml(selected) + "</option>";
    for (const std::string& g : groups) {
        out += '\r';
        out += (SameText(g, selected) ? "<option selected>" : "<option>") + EscapeHtml(g) + "</option>";
    }
    return out + "\r</select></td>";
}

std::string BuildUserListTable(int profile)
{
    std::vector<TUserProfile> users;
    // Through the settings check, as every read of the user file.
    for (const std::string& line : SplitTextLines(ReadWholeFile(UsersFileName()).value_or(std::string()))) {
        if (Trim(line).empty())
            continue;
        try {
            TUserProfile u;
            u.LoadFromLine(line);
            users.push_back(std::move(u));
        } catch (const std::exception&) {
            // A corrupt line is the user file's problem; the table skips it.
        }
    }
    std::stable_sort(users.begin(), users.end(), [](const TUserProfile& a, const TUserProfile& b) {
        const std::string la = AsciiLower(a.Login), lb = AsciiLower(b.Login);
        return la != lb ? la < lb : a.Login < b.Login;
    });
    const std::string n = std::to_string(profile);
    std::string out = "<table border=\"0\" width=\"100%\">";
    for (const TUserProfile& u : users) {
        if (!Trim(u.ActiveProfiles).empty()) {
            bool found = false;
            for (const std::string& p : SplitOn(u.ActiveProfiles, ','))
                found = found || Trim(p) == n;
            if (!found)
                continue;
        }
        out += "<tr><td width=\"12%\"><a href=\"EditUser&" + EscapeHtml(UrlPart(u.Login)) + "\">[" +
               EscapeHtml(u.Login) + "]</a> </td><td width=\"88%\">" + EscapeHtml(u.Fullname) + "</td></tr>";
    }
    return out + "</table>";
}

std::string SanitiseLogLine(const std::string& line)
{
    // The activity log writer escapes the logged text and adds only these.
    static const QRegularExpression own(QStringLiteral("<(b|/b|br|/font|font color=\"#[0-9A-Fa-f]{6}\")>"),
                                        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression entity(QStringLiteral("&(#[0-9]{1,7}|[A-Za-z]{1,10});"));
    const QString text = QString::fromStdString(line);
    QString out;
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c == u'<') {
            const auto m =
                own.match(text, i, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
            if (m.hasMatch()) {
                out += m.captured(0);
                i += m.capturedLength();
                continue;
            }
            out += QStringLiteral("&lt;");
        } else if (c == u'&') {
            const auto m =
                entity.match(text, i, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
            out += m.hasMatch() ? QStringLiteral("&") : QStringLiteral("&amp;");
        } else if (c == u'>') {
            out += QStringLiteral("&gt;");
        } else if (c == u'"') {
            out += QStringLiteral("&quot;");
        } else {
            out += c;
        }
        ++i;
    }
    return out.toStdString();
}

std::string GetRecentActivity(const std::string& logFolder, int profile, const QDateTime& now)
{
    const std::string path = logFolder + "/" + now.toString(QStringLiteral("yyyyMMdd")).toStdString() + "_" +
                             std::to_string(profile) + ".html";
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return {};
    const QDate today = now.date();
    const int64_t cut = DaysFromCivil(today.year(), today.month(), today.day()) * 86400 +
                        now.time().msecsSinceStartOfDay() / 1000 - 2 * 3600;
    // Newest first, from the end of the file block by block.
    std::vector<std::string> kept;
    bool cutShort = false;
    auto take = [&](std::string line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '<')
            return true;
        const size_t gt = line.find('>');
        if (gt == std::string::npos)
            return true;
        const auto at = ParseLogStamp(std::string_view(line).substr(0, gt));
        if (!at)
            return true;
        if (at->Seconds() < cut)
            return false;
        if (kept.size() == kRecentActivityMaxLines) {
            cutShort = true;
            return false;
        }
        kept.push_back(SanitiseLogLine(line));
        return true;
    };
    f.seekg(0, std::ios::end);
    std::streamoff pos = f.tellg();
    std::string pending; // the part before pos not split into lines yet
    for (bool more = true; more;) {
        for (size_t nl; more && (nl = pending.rfind('\n')) != std::string::npos;) {
            more = take(pending.substr(nl + 1));
            pending.resize(nl);
        }
        if (!more)
            break;
        if (pos <= 0) {
            take(pending);
            break;
        }
        const std::streamoff n = std::min<std::streamoff>(pos, 64 * 1024);
        pos -= n;
        std::string block(static_cast<size_t>(n), '\0');
        f.seekg(pos);
        if (!f.read(block.data(), n))
            break;
        pending.insert(0, block);
    }
    std::string out;
    if (cutShort)
        out = "<i>Only the newest " + std::to_string(kRecentActivityMaxLines) + " lines are shown.</i><br>";
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        out += *it;
    return out;
}

TTagValues UserFormTags(const TUserProfile* u, const std::vector<std::string>& groups)
{
    // What the form offers for a new account.
    TUserProfile fresh;
    if (!u) {
        fresh.UserGroup = "_Manual";
        fresh.CanRead = fresh.CanWrite = fresh.CanMkd = fresh.CanRmd = fresh.CanDele = true;
        fresh.HomeDir = kDefaultHome;
        const TFtpOptionsObject defaults = DefaultOptions(1);
        fresh.Greeting = defaults.MsgAuth;
        fresh.Goodbye = defaults.Goodbye;
        u = &fresh;
    }
    TTagValues t = {{"passvis", ""}};
    for (const TUserField& f : UserFields()) {
        if (!*f.formTag)
            continue;
        std::string value;
        switch (f.kind) {
        case TUserFieldKind::Password:
            // Stored passwords never leave the server: an empty field keeps it.
            break;
        case TUserFieldKind::Flag:
        case TUserFieldKind::Right: value = UserMember<bool>(*u, f) ? "checked" : ""; break;
        case TUserFieldKind::Number: value = UserFieldText(*u, f); break;
        case TUserFieldKind::Message: value = EscapeHtml(BarsToCr(UserMember<std::string>(*u, f))); break;
        case TUserFieldKind::Path: {
            const std::string& home = UserMember<std::string>(*u, f);
            value = EscapeHtml(Trim(home).empty() ? std::string(kDefaultHome) : home);
            break;
        }
        default: value = EscapeHtml(UserFieldText(*u, f));
        }
        if (f.member == TUserMember(&TUserProfile::UserGroup)) {
            // An account in no group shows the manual choice.
            const std::string& group = u->UserGroup;
            value = BuildGroupSelect(groups, Trim(group).empty() ? std::string("_Manual") : group);
        }
        t.emplace_back(f.formTag, value);
    }
    return t;
}

TTagValues ProfileFormTags(const TFtpOptionsObject& o)
{
    auto flag = [](bool b) { return std::string(b ? "checked" : ""); };
    auto num = [](int64_t v) { return std::to_string(v); };
    return {{"port", num(o.Port)},
            {"ips", EscapeHtml(o.Addr)},
            {"banner", EscapeHtml(o.Banner)},
            {"timeout", num(o.IdleTimeout)},
            {"anoncheck", flag(o.Anonymous)},
            {"speedlimit", num(o.SpeedLimit)},
            {"banretries", num(o.BanRetries)},
            {"banhours", num(o.BanHours)},
            {"kickretries", num(o.KickRetries)},
            {"banactive", flag(o.BanningOn)},
            {"kickactive", flag(o.KickingOn)},
            {"remoteadmin", flag(o.RemoteAdmin)},
            {"adminlogin", EscapeHtml(o.AdminLogin)},
            // The administrator password is never sent; an empty field keeps it.
            {"adminpass", ""},
            {"adminport", num(o.AdminPort)},
            {"maxusers", num(o.MaxConnections)},
            {"servername", EscapeHtml(o.ServerName)},
            {"anonmessage", EscapeHtml(BarsToCr(o.MsgAnonym))},
            {"usermessage", EscapeHtml(BarsToCr(o.MsgAuth))},
            {"goodbye", EscapeHtml(BarsToCr(o.Goodbye))},
            {"allowedips", EscapeHtml(BarsToCr(o.AllowedIps))},
            {"disallowedips", EscapeHtml(BarsToCr(o.DisAllowedIps))},
            {"multiuser", flag(o.AllowMultipleLogins)}};
}

TTagValues StatisticsFormTags(const QDate& today)
{
    const std::string m = std::to_string(today.month()), y = std::to_string(today.year());
    return {{"startday", "01"}, {"startmonth", m}, {"endmonth", m},
            {"startyear", y},   {"endyear", y},    {"endday", std::to_string(today.day())},
            {"user", ""},       {"filename", ""}};
}

void ApplyTags(TTemplateObject& tpl, const TTagValues& tags)
{
    for (const auto& [name, value] : tags)
        tpl.SetValue(name, value);
}

namespace {

// A posted value that is not a switch: refused with control bytes (line
// breaks only in a text area).
bool IsTextArea(const TUserField& f)
{
    return f.kind == TUserFieldKind::Address || f.kind == TUserFieldKind::Message;
}

// A user's limit: blank is 0 (none); other text must be a whole number
// from 0 to 2^31 - 1.
int64_t UserLimit(const std::string& text, const char* label)
{
    if (Trim(text).empty())
        return 0;
    const std::optional<int64_t> v = ParseIniInteger(text);
    if (!v || *v < 0 || *v > 2147483647)
        throw std::runtime_error(std::string(label) + ": enter a number from 0 to 2147483647 (0 = none).");
    return *v;
}

} // namespace

TUserPostResult PostUserForm(const TFormField& field, bool add, const TUserPostContext& ctx)
{
    TUserPostResult r;
    r.FullName = field("edtFullname");
    r.Login = field("edtLogin");
    // Nothing of a post with control bytes is stored, the audit line
    // included.
    auto refuse = [&r](const char* label) {
        r.Outcome = "<b>Unable to fulfill command: <i>" + EscapeHtml(ControlBytesRefusal(label)) + "</i></b>";
        return r;
    };
    // The login the form was made for.
    if (HasControlBytes(field("edtEditedLogin")))
        return refuse("Login");
    for (const TUserField& f : UserFields()) {
        if (!*f.formName || f.kind == TUserFieldKind::Flag || f.kind == TUserFieldKind::Right)
            continue;
        const std::string value = field(f.formName);
        if (IsTextArea(f) ? HasControlBytesBesideLineBreaks(value) : HasControlBytes(value))
            return refuse(f.formLabel);
    }
    const std::string password = field("edtPassword");
    const std::string phone = field("edtPhone"), fax = field("edtFax"), address = field("edtAddress");
    std::string home = field("edtHome");
    std::string acceptIps = field("edtAcceptIPs");

    if (Trim(acceptIps).empty()) {
        for (int i = 1; i <= std::max(1, ctx.NumServers); ++i)
            acceptIps += (i > 1 ? "," : "") + std::to_string(i);
    }

    // The audit line: no password, no line breaks from posted values.
    AppendAuditLine(ctx.AuditFile, ctx.Now.toString(QStringLiteral("yyyyMMdd hhmmss ")).toStdString() +
                                       NoLineBreaks(r.Login) + ";" + NoLineBreaks(r.FullName) + ";" +
                                       NoLineBreaks(phone) + ";" + NoLineBreaks(fax) + ";" + NoLineBreaks(address) +
                                       ";" + NoLineBreaks(home) + "@" + NoLineBreaks(ctx.Peer) + "\r\n");

    try {
        CheckLogin(r.Login);
        std::vector<std::pair<const TUserField*, int64_t>> numbers;
        for (const TUserField& f : UserFields())
            if (*f.formName && f.kind == TUserFieldKind::Number)
                numbers.emplace_back(&f, UserLimit(field(f.formName), f.formLabel));
        if (!IsProfileList(acceptIps))
            throw std::runtime_error("Profiles: profile numbers separated by ',' (like 1,2), or empty for all.");
        if (add && password.empty())
            throw std::runtime_error("Password: a new account needs a password.");
        TUserProfile u;
        // The account being edited is the one the form was made for; a
        // changed login renames it, but never onto another account.
        const std::string edited = add || field("edtEditedLogin").empty() ? r.Login : field("edtEditedLogin");
        const std::string stored = FindUserLine(edited);
        if (add) {
            if (!stored.empty())
                throw std::runtime_error("User \"" + r.Login + "\" already exists.");
            u.RightsFromString(kDefaultRightsText);
        } else {
            if (stored.empty())
                throw std::runtime_error("User \"" + edited + "\" does not exist.");
            if (edited != r.Login && !FindUserLine(r.Login).empty())
                throw std::runtime_error("Login: \"" + r.Login + "\" is another account.");
            u.LoadFromLine(stored);
        }
        const std::string storedHome = u.HomeDir;
        u.Login = r.Login;
        if (add || !password.empty())
            u.SetPassword(password);
        if (Trim(home).empty())
            home = kDefaultHome;
        // Refused before the path is looked at on the disk.
        CheckPathField("Home folder", home);
        // Without the right to change settings, a home outside the users'
        // folder is refused (an edit may keep the home it has).
        if (!ctx.AdminCanChange && !(!add && home == storedHome) &&
            !InsideFolder(ExpandPathMacros(home, ctx.DefaultDirectory, r.Login), ctx.DefaultDirectory))
            throw std::runtime_error("Home folder: \"" + home +
                                     "\" is outside the users' folder, and this administration may not change "
                                     "settings.");
        u.HomeDir = home;
        u.ActiveProfiles = acceptIps;
        // The rest as posted; a switch that is not posted is off.
        for (const TUserField& f : UserFields()) {
            if (!*f.formName)
                continue;
            switch (f.kind) {
            case TUserFieldKind::Flag:
            case TUserFieldKind::Right: UserMember<bool>(u, f) = IsOn(field(f.formName)); break;
            case TUserFieldKind::Message: UserMember<std::string>(u, f) = CrToBars(field(f.formName)); break;
            case TUserFieldKind::Text:
            case TUserFieldKind::Address:
                if (f.member != TUserMember(&TUserProfile::ActiveProfiles))
                    UserMember<std::string>(u, f) = field(f.formName);
                break;
            default: break; // login, password and home folder above
            }
        }
        for (const auto& [f, value] : numbers)
            UserMember<int64_t>(u, *f) = value;
        (void)u.SaveToLine(); // refuses values the record can't hold, before anything is written
        if (add) {
            u.AppendUser();
        } else if (!UpdateUser(edited, &u)) {
            throw std::runtime_error("User \"" + edited + "\" does not exist.");
        }
        r.Ok = true;
        r.Outcome = "Command succeeded.";
    } catch (const std::exception& e) {
        r.Outcome = "<b>Unable to fulfill command: <i>" + EscapeHtml(e.what()) + "</i></b>";
    }
    return r;
}

std::string UserPostResultText(const TUserPostResult& r, int profile)
{
    return "<b>Userbase changed:</b><br><br>" + r.Outcome + BuildUserListTable(profile);
}

namespace {

// The options form's fields: the option each edits (its key in the file
// and its member), the name a refusal gives it, and how a posted value
// reads.
enum class PostKind { Number, Line, Lines, Check, Password };
using OptionMember =
    std::variant<int64_t TFtpOptionsObject::*, bool TFtpOptionsObject::*, std::string TFtpOptionsObject::*>;
struct PreferenceField {
    const char* field;
    const char* label;
    const char* key;
    PostKind kind;
    OptionMember member;
};

using O = TFtpOptionsObject;
const PreferenceField kPreferenceFields[] = {
    {"edtPort", "FTP port", "Port", PostKind::Number, &O::Port},
    {"edtIPs", "FTP server address", "Addr", PostKind::Line, &O::Addr},
    {"edtBanner", "Banner", "Banner", PostKind::Line, &O::Banner},
    {"edtTimeout", "Idle time-out", "IdleTimeout", PostKind::Number, &O::IdleTimeout},
    {"edtAdminPort", "Administration port", "AdminPort", PostKind::Number, &O::AdminPort},
    {"edtMaxUsers", "Maximum client connections", "MaxConnections", PostKind::Number, &O::MaxConnections},
    {"edtSpeedLimit", "Anonymous speed limit", "SpeedLimit", PostKind::Number, &O::SpeedLimit},
    {"edtBanRetries", "Failed logins before a ban", "BanRetries", PostKind::Number, &O::BanRetries},
    {"edtBanHours", "Length of a ban", "BanHours", PostKind::Number, &O::BanHours},
    {"edtKickRetries", "Kicks before a ban", "KickRetries", PostKind::Number, &O::KickRetries},
    {"edtAdminLogin", "Administrator login", "AdminLogin", PostKind::Line, &O::AdminLogin},
    {"edtAdminPass", "Administrator password", "AdminPassword", PostKind::Password, &O::AdminPassword},
    {"edtServerName", "Server name", "Servername", PostKind::Line, &O::ServerName},
    {"edtAnonMessage", "Anonymous welcome", "MsgAnonym", PostKind::Lines, &O::MsgAnonym},
    {"edtUserMessage", "User welcome", "MsgAuth", PostKind::Lines, &O::MsgAuth},
    {"edtGoodbye", "Goodbye", "Goodbye", PostKind::Lines, &O::Goodbye},
    {"edtAllowedIPs", "Allowed addresses", "AllowedIps", PostKind::Lines, &O::AllowedIps},
    {"edtDisAllowedIPs", "Refused addresses", "DisAllowedIps", PostKind::Lines, &O::DisAllowedIps},
    {"edtAllowAnonymous", "Allow anonymous", "Anonymous", PostKind::Check, &O::Anonymous},
    {"edtMultiConnect", "Allow multiple logins", "AllowMultipleLogins", PostKind::Check, &O::AllowMultipleLogins},
    {"edtRemoteAdmin", "Web administration on", "RemoteAdmin", PostKind::Check, &O::RemoteAdmin},
    {"edtBanActive", "Ban after failed logins", "BanningOn", PostKind::Check, &O::BanningOn},
    {"edtKickActive", "Kick abusive clients", "KickingOn", PostKind::Check, &O::KickingOn},
};

// Reads a posted number over value. Text that is no number is refused; a
// number other than the one stored must lie in the option's range (a value
// the file already holds is left as it is).
std::string ReadNumber(const std::string& text, const char* label, const char* key, int64_t& value)
{
    const std::optional<TOptionRange> range = OptionRange(key);
    const std::string expected =
        range ? "a number from " + std::to_string(range->Low) + " to " + std::to_string(range->High)
              : std::string("a number");
    const std::optional<int64_t> v = ParseIniInteger(text);
    if (!v)
        return std::string(label) + ": not a number; enter " + expected + ".";
    if (*v != value && range && (*v < range->Low || *v > range->High))
        return std::string(label) + ": must be " + expected + ".";
    value = *v;
    return {};
}

} // namespace

std::vector<std::string> PreferenceFormKeys()
{
    std::vector<std::string> keys;
    for (const PreferenceField& f : kPreferenceFields)
        keys.emplace_back(f.key);
    return keys;
}

std::string ApplyPreferences(const TFormField& field, TFtpOptionsObject& o)
{
    TFtpOptionsObject next = o;
    for (const PreferenceField& f : kPreferenceFields) {
        const std::string value = field(f.field);
        if (f.kind == PostKind::Lines ? HasControlBytesBesideLineBreaks(value) : HasControlBytes(value))
            return ControlBytesRefusal(f.label);
        switch (f.kind) {
        case PostKind::Number:
            if (std::string why = ReadNumber(value, f.label, f.key, next.*std::get<int64_t O::*>(f.member));
                !why.empty())
                return why;
            break;
        case PostKind::Line: next.*std::get<std::string O::*>(f.member) = value; break;
        case PostKind::Lines: next.*std::get<std::string O::*>(f.member) = CrToBars(value); break;
        case PostKind::Check: next.*std::get<bool O::*>(f.member) = IsOn(value); break;
        case PostKind::Password:
            // Empty keeps the stored password.
            if (!value.empty()) {
                next.SetAdminPassword(value);
                if (next.AdminPasswordIsOpen())
                    return std::string(f.label) + ": the password shipped with every install can't be used.";
            }
            break;
        }
    }
    // An empty address would start a listener on no address at all.
    next.Addr = Trim(next.Addr);
    if (next.Addr != o.Addr && !IsAddressList(next.Addr))
        return "FTP server address: one address such as 0.0.0.0 (every address) or several separated by ';'.";
    o = std::move(next);
    return {};
}

TStatisticsRequest ParseStatisticsPost(const TFormField& field)
{
    auto date = [&](const char* y, const char* m, const char* d) {
        // A part that is no number is no date: -1 would be a valid year.
        constexpr IntegerSyntax kDatePart =
            IntegerSyntax{.around = IntegerSyntax::Around::Controls}.In(INT32_MIN, INT32_MAX);
        const std::optional<int64_t> year = ParseInteger(field(y), kDatePart),
                                     month = ParseInteger(field(m), kDatePart), day = ParseInteger(field(d), kDatePart);
        const QDate q = year && month && day ? QDate(int(*year), int(*month), int(*day)) : QDate();
        if (!q.isValid())
            throw std::runtime_error("No such date");
        return q;
    };
    TStatisticsRequest r;
    r.Start = date("StartYear", "StartMonth", "StartDay");
    r.End = date("EndYear", "EndMonth", "EndDay");
    r.User = field("edtUser");
    r.FileName = field("edtFilename");
    if (HasControlBytes(r.User) || HasControlBytes(r.FileName))
        throw std::runtime_error(ControlBytesRefusal(HasControlBytes(r.User) ? "User" : "File name"));
    r.TotalsOnly = SameText(Trim(field("ReportType")), "totals");
    r.Plain = IsOn(field("cbxPlain"));
    r.ByUser = IsOn(field("cbxUser"));
    r.ByFile = IsOn(field("cbxFile"));
    return r;
}

std::vector<std::string> StatisticsLogFiles(const std::string& logFolder, int profile, const QDate& start,
                                            const QDate& end)
{
    std::vector<std::string> files;
    QDate m(start.year(), start.month(), 1);
    const QDate last(end.year(), end.month(), 1);
    // A range given backwards still reads the start month, like one month.
    do {
        files.push_back(logFolder + "/trx" + m.toString(QStringLiteral("yyyy MM")).toStdString() + "_" +
                        std::to_string(profile) + ".log");
        m = m.addMonths(1);
    } while (m <= last);
    return files;
}

std::string BuildStatisticsText(const TStatisticsRequest& req, const std::vector<std::string>& files)
{
    TLogReportOptions o;
    o.HtmlOutput = true;
    o.UseDateRange = true;
    o.StartDate = req.Start;
    o.EndDate = req.End;
    o.TotalsOnly = req.TotalsOnly;
    o.UserFilter = req.User;
    o.FileFilter = req.FileName;
    o.MaxRows = kStatisticsMaxRows;
    // The reports asked for, each followed by three empty lines but the last
    // kind; all of them read one pass over the logs.
    struct Part {
        TLogReportBuilder builder;
        bool gap;
    };
    std::vector<Part> parts;
    if (!req.TotalsOnly && req.Plain)
        parts.push_back({TLogReportBuilder(TLogReportKind::Plain, o), true});
    if (req.ByUser)
        parts.push_back({TLogReportBuilder(TLogReportKind::ByUser, o), true});
    if (!req.TotalsOnly && req.ByFile)
        parts.push_back({TLogReportBuilder(TLogReportKind::ByFile, o), false});
    for (const std::string& f : files) {
        if (parts.empty() || !fs::exists(f))
            continue;
        ForEachLogLine(f, [&parts](std::string_view line) {
            if (const auto t = ParseTransferLine(line))
                for (Part& p : parts)
                    p.builder.Add(*t);
        });
    }
    std::string text = "<p>";
    auto add = [&text](const std::string& line) {
        text += "\r\n";
        text += line;
    };
    for (Part& p : parts) {
        const TLogReport rep = p.builder.Finish();
        for (const std::string& line : rep.Lines)
            add(line);
        if (p.gap)
            for (int i = 0; i < 3; ++i)
                add({});
    }
    add("</p>");
    return text;
}

} // namespace pellom
