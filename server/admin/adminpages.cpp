#include "server/admin/adminpages.h"

#include "common/accountrules.h"
#include "common/eventlog.h"
#include "common/fields.h"
#include "common/messageport.h"
#include "common/profile_options.h"
#include "common/records.h"
#include "common/serverfolders.h"
#include "common/serverutils.h"
#include "common/userfields.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/datetime.h"
#include "platform/ini.h"
#include "platform/pathparts.h"
#include "platform/paths.h"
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
#include <set>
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

// The group choice that is no group.
constexpr const char* kNoGroup = "_Manual";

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

// A refusal naming the field.
std::string ControlBytesRefusal(const std::string& label)
{
    return label + ": control characters (bytes below 32, 127, U+0080 to U+009F, line and paragraph separators) "
                   "can't be stored.";
}

// Decodes one UTF-8 character at s[i]: its code point and length, or
// nullopt for bytes that are no UTF-8 (overlong forms, surrogates and
// values beyond U+10FFFF included).
std::optional<std::pair<char32_t, size_t>> Utf8At(std::string_view s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80)
        return std::pair<char32_t, size_t>{c, 1};
    size_t n;
    char32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + n > s.size())
        return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair<char32_t, size_t>{cp, n};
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

} // namespace

std::string TextRefusal(std::string_view text, const std::string& label, bool textArea)
{
    for (size_t i = 0; i < text.size();) {
        const auto ch = Utf8At(text, i);
        if (!ch)
            return label + ": not UTF-8 text.";
        const char32_t c = ch->first;
        const bool lineBreak = textArea && (c == '\r' || c == '\n');
        if ((c < 0x20 && !lineBreak) || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
            return ControlBytesRefusal(label);
        i += ch->second;
    }
    return {};
}

void CheckHome(const std::string& home, const std::string& login, const std::vector<THomeRules>& profiles,
               const std::vector<TProtectedFolder>& folders, const std::string& label)
{
    auto refuse = [&home, &label](const std::string& why) {
        throw std::runtime_error(label + ": \"" + home + "\" " + why);
    };
    // Refused before the path is looked at on the disk.
    CheckPathField(label, home);
    for (const THomeRules& rules : profiles) {
        // The folder a login on this profile would take.
        const std::string expanded = StripTrailingSlashes(ExpandPathMacros(home, rules.DefaultDirectory, login));
        if (std::string why = HomePathRefusal(expanded); !why.empty())
            refuse(why);
        if (std::string why = ProtectedFolderRefusal(expanded, folders); !why.empty())
            refuse(why);
        // Without the right to change settings, a home outside the users'
        // folder is refused.
        if (!rules.AdminCanChange && !InsideFolder(expanded, rules.DefaultDirectory))
            refuse("is outside the users' folder" +
                   (profiles.size() > 1 ? " of profile " + std::to_string(rules.Profile) : std::string()) +
                   ", and this administration may not change settings.");
    }
}

bool AccountInProfile(const TUserProfile& u, int profile)
{
    if (Trim(u.ActiveProfiles).empty())
        return true;
    const std::string n = std::to_string(profile);
    for (const std::string& p : SplitOn(u.ActiveProfiles, ','))
        if (Trim(p) == n)
            return true;
    return false;
}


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
    auto listed = [&groups](const std::string& name) {
        return std::any_of(groups.begin(), groups.end(), [&](const std::string& g) { return SameText(g, name); });
    };
    if (!selected.empty() && !listed(selected))
        out += "\r<option selected>" + EscapeHtml(selected) + "</option>";
    // No group is always a choice, also beside a group set elsewhere.
    if (!SameText(selected, kNoGroup) && !listed(kNoGroup))
        out += "\r<option>" + std::string(kNoGroup) + "</option>";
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
    // A hidden character, or a reference to one, as the writer now writes
    // it: visible "%XX" (older logs hold them as they came).
    auto hidden = [&out](char32_t c) {
        const std::string utf8 = QString::fromUcs4(&c, 1).toStdString();
        out += QString::fromStdString(EscapeControlBytes(utf8));
    };
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        char32_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(c, text.at(i + 1));
        if (IsHiddenCharacter(code)) {
            hidden(code);
            i += code > 0xFFFF ? 2 : 1;
            continue;
        }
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
            if (m.hasMatch() && m.captured(1).startsWith(u'#')) {
                const char32_t named = m.captured(1).mid(1).toUInt();
                if (IsHiddenCharacter(named)) {
                    hidden(named);
                    i += m.capturedLength();
                    continue;
                }
            }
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
// from 0 to 2^31 - 1, in plain decimal digits.
int64_t UserLimit(const std::string& text, const char* label)
{
    if (text.empty())
        return 0;
    const std::optional<int64_t> v = ParseDecimal(text);
    if (!v || *v > 2147483647)
        throw std::runtime_error(std::string(label) + ": enter a number from 0 to 2147483647 (0 = none).");
    return *v;
}

// An address posted from a text area: its lines joined by CR, as stored.
std::string PostedAddress(const std::string& s)
{
    return ReplaceAllText(ReplaceAllText(s, "\r\n", "\r"), "\n", "\r");
}

// The profiles of a list ("1, 2"), in order; none for a blank one (every
// profile).
std::vector<int> ProfileNumbers(const std::string& list)
{
    std::vector<int> out;
    if (Trim(list).empty())
        return out;
    for (const std::string& p : SplitOn(list, ','))
        if (const std::optional<int64_t> v = ParseInteger(Trim(p)))
            out.push_back(static_cast<int>(*v));
    return out;
}

std::set<int> ProfileSet(const std::string& list)
{
    const std::vector<int> v = ProfileNumbers(list);
    return {v.begin(), v.end()};
}

// A field as the form shows it: the comparisons of an edit are made so.
std::string Shown(const TUserProfile& u, const TUserField& f)
{
    if (f.kind == TUserFieldKind::Path && Trim(u.HomeDir).empty())
        return kDefaultHome;
    if (f.member == TUserMember(&TUserProfile::UserGroup))
        return Trim(u.UserGroup).empty() ? std::string("_manual") : AsciiLower(u.UserGroup);
    return UserFieldText(u, f);
}

// The fields of the form (login, password and profile list apart) posted
// over base.
TUserProfile Posted(const TFormField& field, const TUserProfile& base)
{
    TUserProfile u = base;
    for (const TUserField& f : UserFields()) {
        if (!*f.formName)
            continue;
        const std::string value = field(f.formName);
        switch (f.kind) {
        case TUserFieldKind::Flag:
        case TUserFieldKind::Right: UserMember<bool>(u, f) = IsOn(value); break;
        case TUserFieldKind::Message: UserMember<std::string>(u, f) = CrToBars(value); break;
        case TUserFieldKind::Number: UserMember<int64_t>(u, f) = UserLimit(value, f.formLabel); break;
        case TUserFieldKind::Address: UserMember<std::string>(u, f) = PostedAddress(value); break;
        case TUserFieldKind::Path: UserMember<std::string>(u, f) = value.empty() ? kDefaultHome : value; break;
        case TUserFieldKind::Text:
            if (f.member != TUserMember(&TUserProfile::ActiveProfiles))
                UserMember<std::string>(u, f) = value;
            break;
        default: break; // login and password
        }
    }
    return u;
}

// The rules of the profiles an account logs in on (a blank list: all).
std::vector<THomeRules> RulesFor(const TUserProfile& u, const TUserPostContext& ctx)
{
    std::vector<THomeRules> all = ctx.Rules;
    if (all.empty())
        all.push_back({ctx.Profile, ctx.DefaultDirectory, ctx.AdminCanChange, {}});
    if (Trim(u.ActiveProfiles).empty())
        return all;
    std::vector<THomeRules> out;
    for (const THomeRules& r : all)
        if (AccountInProfile(u, r.Profile))
            out.push_back(r);
    return out;
}

// The folders no home of the account may hold or lie in beside the
// server's own: the users' and anonymous folders of the profiles it does
// not log in on (a users' folder it shares with one of its own profiles
// apart), which only those profiles' administrations hand out. Of another
// profile it logs in on too, the account keeps its own folder there, but
// no other login's folder of that profile's users' or system logins'
// folder, nor its anonymous folder: those are that administration's to
// hand out, also before any account has them.
std::vector<TProtectedFolder> ProtectedFor(const TUserProfile& u, const TUserPostContext& ctx)
{
    std::vector<TProtectedFolder> out = ctx.Protected;
    const std::vector<THomeRules> own = RulesFor(u, ctx);
    const auto mine =
        std::find_if(ctx.Rules.begin(), ctx.Rules.end(), [&](const THomeRules& r) { return r.Profile == ctx.Profile; });
    // Folders this administration's profile hands out as well are its own.
    const auto ours = [&](const std::string& folder) {
        return mine != ctx.Rules.end() && !Trim(mine->DefaultDirectory).empty() &&
               InsideFolder(folder, mine->DefaultDirectory);
    };
    for (const THomeRules& r : ctx.Rules) {
        if (r.Profile == ctx.Profile)
            continue;
        const std::string n = std::to_string(r.Profile);
        const bool in = AccountInProfile(u, r.Profile);
        if (!in) {
            const bool shared = std::any_of(own.begin(), own.end(), [&](const THomeRules& o) {
                return CanonicalPath(o.DefaultDirectory) == CanonicalPath(r.DefaultDirectory);
            });
            if (!shared && !Trim(r.DefaultDirectory).empty())
                out.push_back({r.DefaultDirectory, "the users' folder of profile " + n, true});
        } else if (!Trim(r.DefaultDirectory).empty() && !ours(r.DefaultDirectory)) {
            out.push_back({StripTrailingSlashes(r.DefaultDirectory) + "/%%User%%", "the users' folder of profile " + n,
                           true, u.Login});
        }
        if (!Trim(r.AnonymousDirectory).empty())
            out.push_back(
                {StripTrailingSlashes(ExpandPathMacros(r.AnonymousDirectory, r.DefaultDirectory, "anonymous")),
                 "the anonymous folder of profile " + n, true});
        if (!Trim(r.SystemLocation).empty() && !ours(ReplaceAllText(r.SystemLocation, "%%User%%", "x")))
            out.push_back({StripTrailingSlashes(r.SystemLocation), "the system logins' folder of profile " + n, true,
                           in ? u.Login : std::string()});
    }
    // The homes and alias targets of the accounts this administration does
    // not show, where their own profiles' logins take them.
    for (const std::string& line : SplitTextLines(ReadWholeFile(UsersFileName()).value_or(std::string()))) {
        TUserProfile other;
        try {
            if (Trim(line).empty())
                continue;
            other.LoadFromLine(line);
        } catch (const std::exception&) {
            continue; // a corrupt line is the user file's problem
        }
        if (SameText(other.Login, u.Login) || AccountInProfile(other, ctx.Profile))
            continue;
        std::vector<std::string> bases;
        for (const THomeRules& r : RulesFor(other, ctx))
            bases.push_back(r.DefaultDirectory);
        if (bases.empty())
            bases.push_back(ctx.DefaultDirectory);
        // A folder that holds this account's own users' folder (a home of
        // "/") is no private area: only holding it is refused.
        auto add = [&](const std::string& path, const std::string& what) {
            const bool broad = std::any_of(own.begin(), own.end(),
                                           [&](const THomeRules& o) { return InsideFolder(o.DefaultDirectory, path); });
            out.push_back({path, what, !broad});
        };
        const std::string home = Trim(other.HomeDir).empty() ? std::string(kDefaultHome) : other.HomeDir;
        for (const std::string& base : bases)
            add(StripTrailingSlashes(ExpandPathMacros(home, base, other.Login)),
                "the home folder of an account of another profile");
        for (int i = 0; i < other.AliasCount(); ++i)
            add(StripTrailingSlashes(other.GetAlias(i).Link), "an alias folder of an account of another profile");
    }
    return out;
}

// A posted group must be one of this profile's (or none), whose aliases
// the account could be given as homes; one the account has from elsewhere
// stays only while the post leaves it.
void CheckGroup(const TUserProfile& u, const TUserPostContext& ctx)
{
    const std::string& group = u.UserGroup;
    if (Trim(group).empty() || SameText(group, kNoGroup))
        return;
    if (std::none_of(ctx.Groups.begin(), ctx.Groups.end(), [&](const std::string& g) { return SameText(g, group); }))
        throw std::runtime_error("Group: \"" + group + "\" is no group of profile " + std::to_string(ctx.Profile) +
                                 ".");
    if (const auto it = ctx.GroupAliases.find(AsciiLower(group)); it != ctx.GroupAliases.end())
        for (const std::string& link : it->second)
            CheckHome(link, u.Login, RulesFor(u, ctx), ProtectedFor(u, ctx), "Group \"" + group + "\", alias");
}

// The home folder a login on this profile would take exists (it is made as
// the login would make it).
void MakeHome(const TUserProfile& u, const TUserPostContext& ctx)
{
    const std::string home = StripTrailingSlashes(ExpandPathMacros(u.HomeDir, ctx.DefaultDirectory, u.Login));
    std::error_code ec;
    if (!ForceDirectoriesEx(home, true) || !fs::is_directory(home, ec))
        throw std::runtime_error("Home folder: \"" + u.HomeDir + "\" can't be made a folder.");
}

// A refusal of an edit whose fields another program changed meanwhile.
struct EChangedFields : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void AddAccount(const TFormField& field, const TUserPostContext& ctx, const std::string& login)
{
    CheckLogin(login);
    if (!FindUserLine(login).empty())
        throw std::runtime_error("User \"" + login + "\" already exists.");
    if (field("edtPassword").empty())
        throw std::runtime_error("Password: a new account needs a password.");
    // A new account belongs to this profile: another profile's accounts
    // are its own administration's.
    const std::string n = std::to_string(ctx.Profile);
    const std::string list = field("edtAcceptIPs");
    if (!Trim(list).empty() && (!IsProfileList(list) || ProfileNumbers(list) != std::vector<int>{ctx.Profile}))
        throw std::runtime_error("Profiles: a new account of this administration belongs to profile " + n +
                                 " only; other profiles add their own accounts.");
    TUserProfile fresh;
    fresh.RightsFromString(kDefaultRightsText);
    TUserProfile u = Posted(field, fresh);
    u.Login = login;
    u.SetPassword(field("edtPassword"));
    u.ActiveProfiles = n;
    CheckGroup(u, ctx);
    CheckHome(u.HomeDir, login, RulesFor(u, ctx), ProtectedFor(u, ctx));
    if (const std::optional<TAccountRefusal> why = AccountRefusal(u))
        throw std::runtime_error(why->Text);
    (void)u.SaveToLine(); // refuses values the record can't hold, before anything is written
    MakeHome(u, ctx);
    if (!u.AppendNewUser())
        throw std::runtime_error("User \"" + login + "\" already exists.");
}

// The profile list of an edit: this profile may be taken off the account;
// the other profiles on it stay as they are.
std::string EditedProfiles(const std::string& posted, const TUserProfile& shown, const TUserProfile& now,
                           const TUserPostContext& ctx, std::vector<std::string>& conflicts)
{
    if (!Trim(posted).empty() && !IsProfileList(posted))
        throw std::runtime_error("Profiles: profile numbers separated by ',' (like 1,2).");
    const bool shownAll = Trim(shown.ActiveProfiles).empty(), postedAll = Trim(posted).empty();
    if (postedAll == shownAll && ProfileSet(posted) == ProfileSet(shown.ActiveProfiles))
        return now.ActiveProfiles; // not changed on the page
    if (now.ActiveProfiles != shown.ActiveProfiles) {
        conflicts.push_back("Profiles");
        return now.ActiveProfiles;
    }
    const std::string n = std::to_string(ctx.Profile);
    if (shownAll)
        throw std::runtime_error("Profiles: this account logs in on every profile; only the configuration program "
                                 "can change that.");
    std::set<int> others = ProfileSet(posted);
    others.erase(ctx.Profile);
    std::set<int> stored = ProfileSet(shown.ActiveProfiles);
    stored.erase(ctx.Profile);
    if (postedAll)
        throw std::runtime_error("Profiles: an empty list means every profile; an account is not given to other "
                                 "profiles here.");
    if (others != stored)
        throw std::runtime_error("Profiles: only profile " + n + " can be taken off here; the account's other "
                                 "profiles stay as they are (" + shown.ActiveProfiles + ").");
    // This profile taken off, the others in their order.
    std::string out;
    for (const std::string& p : SplitOn(now.ActiveProfiles, ','))
        if (!Trim(p).empty() && Trim(p) != n)
            out += (out.empty() ? "" : ",") + Trim(p);
    if (out.empty())
        throw std::runtime_error("Profiles: the account would be left without a profile (an empty list means "
                                 "every profile); it can only be removed in the configuration program.");
    return out;
}

void EditAccount(const TFormField& field, const TUserPostContext& ctx, const std::string& login)
{
    if (ctx.ShownLine.empty())
        throw std::runtime_error("This form was not shown by this session (or the server has restarted since): "
                                 "open the user again.");
    TUserProfile shown;
    shown.LoadFromLine(ctx.ShownLine);
    const std::string& name = shown.Login;
    // The login the page showed is the account's; it is not renamed here.
    if (login != name || (!field("edtEditedLogin").empty() && field("edtEditedLogin") != name))
        throw std::runtime_error("Login: an account's login can't be changed here (\"" + name + "\").");
    const std::string password = field("edtPassword");
    const TUserProfile posted = Posted(field, shown);
    // Written over the account as it is now, under the user file's check:
    // another writer between the reading and the writing makes it start
    // again from what that one wrote.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string line = FindUserLine(name);
        if (line.empty())
            throw std::runtime_error("User \"" + name + "\" does not exist (removed since its page was shown).");
        TUserProfile now;
        now.LoadFromLine(line);
        if (!AccountInProfile(now, ctx.Profile))
            throw std::runtime_error("User \"" + name + "\" is not an account of this profile.");
        TUserProfile u = now;
        std::vector<std::string> conflicts;
        for (const TUserField& f : UserFields()) {
            if (!*f.formName || f.kind == TUserFieldKind::Login || f.kind == TUserFieldKind::Password ||
                f.member == TUserMember(&TUserProfile::ActiveProfiles))
                continue;
            const std::string before = Shown(shown, f), after = Shown(posted, f), current = Shown(now, f);
            if (after == before)
                continue; // the user left it: the value it has now stays
            if (current != before && current != after) {
                conflicts.push_back(f.formLabel);
                continue;
            }
            switch (f.kind) {
            case TUserFieldKind::Flag:
            case TUserFieldKind::Right: UserMember<bool>(u, f) = UserMember<bool>(posted, f); break;
            case TUserFieldKind::Number: UserMember<int64_t>(u, f) = UserMember<int64_t>(posted, f); break;
            default: UserMember<std::string>(u, f) = UserMember<std::string>(posted, f); break;
            }
        }
        if (!password.empty()) {
            if (now.Password != shown.Password)
                conflicts.push_back("Password");
            else
                u.SetPassword(password);
        }
        u.ActiveProfiles = EditedProfiles(field("edtAcceptIPs"), shown, now, ctx, conflicts);
        if (!conflicts.empty()) {
            std::string names;
            for (const std::string& c : conflicts)
                names += (names.empty() ? "" : ", ") + c;
            throw EChangedFields(names + ": changed by another program since this page was shown; nothing was "
                                         "stored. Open the user again to see the newer values.");
        }
        if (u.UserGroup != now.UserGroup)
            CheckGroup(u, ctx);
        if (u.HomeDir != now.HomeDir)
            CheckHome(u.HomeDir, name, RulesFor(u, ctx), ProtectedFor(u, ctx));
        // What the account held and still holds stays.
        if (const std::optional<TAccountRefusal> why = AccountRefusal(u, &now))
            throw std::runtime_error(why->Text);
        (void)u.SaveToLine();
        if (u.HomeDir != now.HomeDir)
            MakeHome(u, ctx);
        try {
            UpdateUser(name, &u, line);
            return;
        } catch (const EChangedMeanwhile&) {
            // another writer came in between: once more from what it wrote
        }
    }
    throw std::runtime_error("User \"" + name + "\" keeps being changed by another program; nothing was stored.");
}

} // namespace

TUserPostResult PostUserForm(const TFormField& field, bool add, const TUserPostContext& ctx)
{
    TUserPostResult r;
    r.FullName = field("edtFullname");
    r.Login = field("edtLogin");
    // Nothing of a post with text that can't be stored is kept, the audit
    // line included.
    auto refuse = [&r](const std::string& why) {
        r.Outcome = "<b>Unable to fulfill command: <i>" + EscapeHtml(why) + "</i></b>";
        return r;
    };
    // The login the form was made for.
    if (std::string why = TextRefusal(field("edtEditedLogin"), "Login", false); !why.empty())
        return refuse(why);
    for (const TUserField& f : UserFields()) {
        if (!*f.formName || f.kind == TUserFieldKind::Flag || f.kind == TUserFieldKind::Right)
            continue;
        if (std::string why = TextRefusal(field(f.formName), f.formLabel, IsTextArea(f)); !why.empty())
            return refuse(why);
    }
    const std::string phone = field("edtPhone"), fax = field("edtFax"), address = field("edtAddress");
    const std::string home = field("edtHome");

    // The audit line: no password, no line breaks from posted values.
    AppendAuditLine(ctx.AuditFile, ctx.Now.toString(QStringLiteral("yyyyMMdd hhmmss ")).toStdString() +
                                       NoLineBreaks(r.Login) + ";" + NoLineBreaks(r.FullName) + ";" +
                                       NoLineBreaks(phone) + ";" + NoLineBreaks(fax) + ";" + NoLineBreaks(address) +
                                       ";" + NoLineBreaks(home) + "@" + NoLineBreaks(ctx.Peer) + "\r\n");
    try {
        if (add)
            AddAccount(field, ctx, r.Login);
        else
            EditAccount(field, ctx, r.Login);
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

// Reads a posted number over value. Text that is no plain decimal number is
// refused; a number other than the one shown must lie in the option's range
// (a value the page showed is left as it is).
std::string ReadNumber(const std::string& text, const char* label, const char* key, int64_t& value)
{
    const std::optional<TOptionRange> range = OptionRange(key);
    const std::string expected =
        range ? "a number from " + std::to_string(range->Low) + " to " + std::to_string(range->High)
              : std::string("a number");
    const std::optional<int64_t> v = ParseDecimal(text);
    if (!v)
        return std::string(label) + ": not a number; enter " + expected + ".";
    if (*v != value && range && (*v < range->Low || *v > range->High))
        return std::string(label) + ": must be " + expected + ".";
    value = *v;
    return {};
}

bool SameOption(const TFtpOptionsObject& a, const TFtpOptionsObject& b, const PreferenceField& f)
{
    return std::visit([&](auto member) { return a.*member == b.*member; }, f.member);
}

// A refusal of a post whose options another program changed meanwhile.
struct EChangedOptions : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
        if (std::string why = TextRefusal(value, f.label, f.kind == PostKind::Lines); !why.empty())
            return why;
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
                if (std::string why = CredentialRefusal(TUserFieldKind::Password, f.label, value); !why.empty())
                    return why;
                next.SetAdminPassword(value);
                if (next.AdminPasswordIsOpen())
                    return std::string(f.label) + ": the password shipped with every install can't be used.";
            }
            break;
        }
    }
    // A login with blanks around it could not be typed back the same; one
    // that is empty or invisible would open the door to anybody.
    if (next.AdminLogin != o.AdminLogin)
        if (std::string why = CredentialRefusal(TUserFieldKind::Login, "Administrator login", next.AdminLogin);
            !why.empty())
            return why;
    // Both listeners of the profile can't share a port.
    if ((next.Port != o.Port || next.AdminPort != o.AdminPort) && next.Port == next.AdminPort)
        return "Administration port: " + std::to_string(next.AdminPort) + " is the FTP port of this profile.";
    // An empty address would start a listener on no address at all.
    next.Addr = Trim(next.Addr);
    if (next.Addr != o.Addr && !IsAddressList(next.Addr))
        return "FTP server address: one address such as 0.0.0.0 (every address) or several separated by ';'.";
    o = std::move(next);
    return {};
}

std::string SavePreferences(int n, const TFtpOptionsObject& shown, const TFtpOptionsObject& posted)
{
    std::vector<std::string> keys;
    for (const PreferenceField& f : kPreferenceFields)
        if (!SameOption(shown, posted, f))
            keys.emplace_back(f.key);
    try {
        posted.SaveChangedKeys(n, shown, keys, [&] {
            // Under the file's lock: the options as they are now.
            TFtpOptionsObject now;
            now.ReadOptions(n);
            std::string names;
            for (const PreferenceField& f : kPreferenceFields)
                if (!SameOption(shown, posted, f) && !SameOption(shown, now, f) && !SameOption(now, posted, f))
                    names += (names.empty() ? "" : ", ") + std::string(f.label);
            if (!names.empty())
                throw EChangedOptions(names + ": changed by another program since this page was shown; nothing was "
                                              "stored. Open the preferences again to see the newer values.");
            if (std::string taken = PortTakenBy(n, shown, posted); !taken.empty())
                throw EChangedOptions(taken);
        });
    } catch (const EChangedOptions& e) {
        return e.what();
    }
    return {};
}

TStatisticsRequest ParseStatisticsPost(const TFormField& field)
{
    // Each part plain decimal digits (the form shows "01"), within what a
    // date of the logs can be: no sign, no blanks, nothing that overflows.
    auto date = [&](const std::string& which, const char* label) {
        const std::string why = std::string(label) +
                                ": no such date (a year from 1 to 9999, a month from 1 to 12 and a day of that "
                                "month, in digits).";
        auto part = [&](const std::string& name, size_t digits, int low, int high) {
            const std::string text = field(which + name);
            if (text.empty() || text.size() > digits ||
                !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
                throw std::runtime_error(why);
            const int v = std::stoi(text);
            if (v < low || v > high)
                throw std::runtime_error(why);
            return v;
        };
        const QDate q(part("Year", 4, 1, 9999), part("Month", 2, 1, 12), part("Day", 2, 1, 31));
        if (!q.isValid())
            throw std::runtime_error(why);
        return q;
    };
    TStatisticsRequest r;
    r.Start = date("Start", "Start date");
    r.End = date("End", "End date");
    if (r.End < r.Start)
        throw std::runtime_error("End date: before the start date; give the earlier date first.");
    r.User = field("edtUser");
    r.FileName = field("edtFilename");
    for (const auto& [text, label] : {std::pair{&r.User, "User"}, std::pair{&r.FileName, "File name"}})
        if (std::string why = TextRefusal(*text, label, false); !why.empty())
            throw std::runtime_error(why);
    r.TotalsOnly = SameText(Trim(field("ReportType")), "totals");
    r.Plain = IsOn(field("cbxPlain"));
    r.ByUser = IsOn(field("cbxUser"));
    r.ByFile = IsOn(field("cbxFile"));
    return r;
}

std::optional<int> StatisticsMonths(const QDate& start, const QDate& end)
{
    // In 64 bits: dates that did not come through the form may be anything
    // QDate holds.
    const int64_t months = (int64_t(end.year()) - start.year()) * 12 + (end.month() - start.month()) + 1;
    if (months > kStatisticsMaxMonths)
        return std::nullopt;
    return static_cast<int>(std::max<int64_t>(1, months));
}

std::vector<std::string> StatisticsLogFiles(const std::string& logFolder, int profile, const QDate& start,
                                            const QDate& end)
{
    const std::optional<int> months = StatisticsMonths(start, end);
    if (!months)
        throw std::runtime_error("A report covers at most " + std::to_string(kStatisticsMaxMonths) + " months.");
    std::vector<std::string> files;
    // A range given backwards still reads the start month, like one month.
    QDate m(start.year(), start.month(), 1);
    for (int i = 0; i < *months; ++i, m = m.addMonths(1))
        files.push_back(logFolder + "/trx" + m.toString(QStringLiteral("yyyy MM")).toStdString() + "_" +
                        std::to_string(profile) + ".log");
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
    o.MaxRowBytes = kStatisticsMaxRowBytes;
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
    // Escaping can make a report's row text several times larger: the
    // page stops short of its cap, leaving room for its template.
    const size_t budget = kStatisticsMaxPageBytes - 64 * 1024;
    bool cut = false;
    for (Part& p : parts) {
        const TLogReport rep = p.builder.Finish();
        for (const std::string& line : rep.Lines) {
            cut = cut || text.size() + line.size() + 2 > budget;
            if (cut)
                break;
            add(line);
        }
        if (cut)
            break;
        if (p.gap)
            for (int i = 0; i < 3; ++i)
                add({});
    }
    if (cut)
        add("<p><b>The page ends here: it would be larger than " + std::to_string(kStatisticsMaxPageBytes >> 20) +
            " MB. Choose a shorter range or a filter.</b></p>");
    add("</p>");
    return text;
}

} // namespace pellom
