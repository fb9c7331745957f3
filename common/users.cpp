/*
 * Reads and writes the account file, where each line is one record: the '|'-joined fields in
 * UserFieldsByPosition order, scrambled to hex with UserKey. Appends, replacements and conversions
 * go through RewriteFileLocked, whose callback gets the current content and returns either the new
 * text or nullopt to leave the file as it is. Lookups match a line by decoding only its login, and
 * accept the line only if it is hex throughout. Dates are converted between TDateTime (whole days
 * since 1899-12-30 plus a fraction of a day) and the record's text. One-time conversions are
 * guarded by flags in the Global section of the profiles file.
 */
#include "common/users.h"
#include "platform/textlines.h"

#include "common/datamodel_p.h"
#include "common/fields.h"
#include "common/profile_options.h"
#include "common/records.h"
#include "common/scrambler.h"
#include "common/serverutils.h"
#include "common/userfields.h"
#include "platform/atomicfile.h"
#include "platform/datetime.h"
#include "platform/ini.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace pellom {

namespace {

// Owner-only read and write, used for the account file and its backups.
constexpr mode_t kUserFileMode = 0600;

// Subtracting this offset makes the DaysFromCivil count of 1899-12-30 come out as TDateTime 0.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30); // TDateTime day 0

// g_logMutex guards g_userLog and g_nameMutex guards g_usersFileName. An empty file name means the
// default under ServerPath.
std::mutex g_logMutex;
std::function<void(const std::string&)> g_userLog;
std::mutex g_nameMutex;
std::string g_usersFileName;

// Copies the callback under the lock and calls it after the lock is released, so a callback that
// calls SetUserFileLog cannot deadlock. With no callback set, the text goes to stderr.
void LogUserFile(const std::string& text)
{
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        log = g_userLog;
    }
    if (log)
        log(text);
    else
        std::cerr << text << std::endl;
}

// Only the file name is logged, with the 1-based line number that ForEachLine counts.
void LogCorruptLine(const std::string& file, size_t lineNo)
{
    LogUserFile(std::filesystem::path(file).filename().string() + ": line " + std::to_string(lineNo) +
                " is not scrambled hex text; skipped.");
}

using detail::ReplaceBytes;

// A CR becomes the marker and an LF is dropped, so a CR LF pair becomes one marker.
// LoadFromPlainLine turns the marker back into a lone CR.
std::string EscapeAddress(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += kLineBreakMarker;
        else if (c != '\n')
            out += c;
    }
    return out;
}

// Every line gets a CRLF, the last one included, so the text always ends with a break. An empty
// vector gives "".
std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

// "Users.dat" -> "Users.4800.bak" in the same folder.
std::string BackupName(const std::string& file, const std::string& ext)
{
    std::filesystem::path p(file);
    p.replace_extension(ext);
    return p.string();
}

// Marks a one-time conversion as done in the profiles file. GlobalFlag reads it back and returns
// false when the key is absent.
void SetGlobalFlag(const std::string& key)
{
    IniFile(ProfilesFileName(), 0600).WriteBool("Global", key, true);
}

bool GlobalFlag(const std::string& key)
{
    return IniFile(ProfilesFileName()).ReadBool("Global", key, false);
}

// Calls f(lineText, lineNo, begin, end) for every line of content, where
// [begin, end) is the line's text without its break; stops when f is true.
template <typename F>
void ForEachLine(const std::string& content, F f)
{
    // CR, LF and CRLF each end a line. "a\r\nb" gives 2 lines, while "a\n\rb" gives 3, the middle
    // one empty. A final break adds no empty line, because the loop stops once start reaches n.
    size_t start = 0, lineNo = 0;
    const size_t n = content.size();
    while (start < n) {
        size_t p = start;
        while (p < n && content[p] != '\n' && content[p] != '\r')
            ++p;
        ++lineNo;
        if (f(std::string_view(content).substr(start, p - start), lineNo, start, p))
            return;
        if (p == n)
            break;
        // Only the CR-then-LF order is taken as one break.
        if (content[p] == '\r' && p + 1 < n && content[p + 1] == '\n')
            ++p;
        start = p + 1;
    }
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Empty text does not count as hex, so MigrateUsersFile scrambles any non-blank line that has a
// non-hex character.
bool IsHexText(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), IsHexDigit);
}

// Login of a stored line; nullopt for a corrupt (non-hex) line, empty for a
// blank one. The scrambler is a stream, so the login is read from the first
// bytes of the line; a whole line is decoded only when the login is not
// among them. A line whose login matches is checked whole by the caller
// (FullyHex) before it is used.
std::optional<std::string> StoredLogin(std::string_view line)
{
    line = TrimView(line);
    if (line.empty())
        return std::string();
    // 128 hex characters decode to 64 plain bytes. The count is even, so the prefix never splits a
    // hex pair.
    constexpr size_t kPrefix = 2 * 64;
    try {
        if (line.size() > kPrefix) {
            const std::string head = UnscrambleFromHex(std::string(line.substr(0, kPrefix)), UserKey());
            // The login counts as found only if a '|' falls within the decoded prefix. Otherwise,
            // or for a line of 128 characters or fewer, the whole line is decoded.
            const size_t bar = head.find('|');
            if (bar != std::string::npos)
                return Trim(head.substr(0, bar));
        }
        return GetField(UnscrambleFromHex(std::string(line), UserKey()), 1, '|');
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

// Checks only the first size/2*2 characters: for "AB!" that is "AB", so it passes, while "A!B"
// fails.
bool FullyHex(const std::string& hexLine)
{
    const size_t pairs = hexLine.size() / 2 * 2;
    for (size_t i = 0; i < pairs; ++i)
        if (!IsHexDigit(hexLine[i]))
            return false;
    return true;
}

} // namespace

// Uses local time. For example, 12:00:00 adds 43200/86400 = 0.5 to the day count.
TDateTime DateTimeNow()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const int64_t days =
        DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) -
        kEpochOffset;
    return static_cast<double>(days) + (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 86400.0;
}

std::string FormatRecordDateTime(TDateTime t)
{
    // NaN, an infinity and values more than 3e6 days from day 0 are all written as day 0.
    if (!std::isfinite(t) || std::fabs(t) > 3e6)
        t = 0;
    int64_t days = static_cast<int64_t>(std::floor(t));
    // Rounding to the nearest second can give 86400, for example for a fraction of 0.9999999; that
    // becomes midnight of the next day.
    int64_t secs = std::llround((t - static_cast<double>(days)) * 86400.0);
    if (secs >= 86400) {
        ++days;
        secs -= 86400;
    }
    int64_t y;
    unsigned m, d;
    CivilFromDays(days + kEpochOffset, y, m, d);
    char buf[64];
    // A time of exactly midnight is written as the date alone, "YYYY-MM-DD". For example, t = 1.5
    // gives day 1 followed by " 12:00:00".
    if (secs == 0)
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                      static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                      static_cast<long long>(secs % 60));
    return buf;
}

TDateTime ParseRecordDateTime(const std::string& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    const std::string t = Trim(text);
    // %n records how many characters were consumed, and the date must use exactly 10. A one-digit
    // month or day gives fewer than 10 and reads as 0.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
        return 0;
    // Text after the date must be optional whitespace and then H:M:S, and it must use up the rest
    // of the string; otherwise the result is 0.
    if (t.size() != 10) {
        int used2 = 0;
        if (std::sscanf(t.c_str() + 10, " %2d:%2d:%2d%n", &h, &mi, &s, &used2) != 3 ||
            static_cast<size_t>(10 + used2) != t.size())
            return 0;
    }
    // Any field out of range, like any text that does not parse, reads as 0. An empty or invalid
    // date field therefore loads as day 0.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        return 0;
    const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kEpochOffset;
    return static_cast<double>(days) + (h * 3600 + mi * 60 + s) / 86400.0;
}

void TUserProfile::SetPassword(const std::string& plain)
{
    // The member holds the scrambled hex, and GetPassword decodes it each time it is called.
    Password = ScrambleToHex(plain, UserKey());
}

std::string TUserProfile::GetPassword() const
{
    return UnscrambleFromHex(Password, UserKey());
}

std::string TUserProfile::RightsToString() const
{
    return detail::RightsToString(*this);
}

void TUserProfile::RightsFromString(const std::string& rights)
{
    detail::RightsFromString(*this, rights);
}

std::string TUserProfile::SaveToLine() const
{
    using K = TUserFieldKind;
    // Every check runs before any field is built, so a refused value stops the call before any
    // line exists. The line returned is plain text, and callers scramble it.
    CheckLogin(Login);
    const std::string plain = GetPassword();
    // '|' separates the fields, so it may not appear in the password, texts or paths.
    CheckRecordField("Password", plain, "|");
    const std::vector<const TUserField*>& rows = UserFieldsByPosition();
    auto text = [this](const TUserField& f) -> const std::string& { return UserMember<std::string>(*this, f); };
    for (const TUserField* f : rows)
        if (f->kind == K::Text || f->kind == K::Path)
            CheckRecordField(f->label, text(*f), "|");
    for (const TUserField* f : rows)
        if (f->kind == K::Path)
            CheckPathField(f->label, text(*f));
    for (const TUserField* f : rows)
        if (f->kind == K::Address)
            CheckRecordField(f->label, text(*f), "|", true);
        else if (f->kind == K::Message)
            CheckRecordField(f->label, text(*f), "", true);

    // The vector is sized to kUserLineFields, and at() throws for a row whose position is outside
    // 1..24. Positions with no row stay empty, so the line always has 23 bars.
    std::vector<std::string> fields(kUserLineFields);
    for (const TUserField* f : rows) {
        std::string& out = fields.at(static_cast<size_t>(f->position - 1));
        switch (f->kind) {
        case K::Address: out = EscapeAddress(text(*f)); break;
        case K::Message: out = detail::EscapeMessage(text(*f)); break;
        // Every Right row writes the whole rights string to its own position. On load, only the
        // row with rightIndex 0 reads it back.
        case K::Right: out = RightsToString(); break;
        default: out = UserFieldText(*this, *f);
        }
    }
    std::string line;
    line.reserve(256);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '|';
        line += fields[i];
    }
    return line;
}

void TUserProfile::LoadFromLine(const std::string& storedLine)
{
    // Surrounding whitespace is trimmed before unscrambling. Non-hex text throws EConvertError,
    // which UpgradeUserServerLists catches.
    LoadFromPlainLine(UnscrambleFromHex(Trim(storedLine), UserKey()));
}

void TUserProfile::LoadFromPlainLine(const std::string& line)
{
    using K = TUserFieldKind;
    const std::string marker(1, kLineBreakMarker);
    for (const TUserField* f : UserFieldsByPosition()) {
        std::string v = GetField(line, f->position, '|');
        switch (f->kind) {
        case K::Password: SetPassword(v); break;
        case K::Date: UserMember<TDateTime>(*this, *f) = ParseRecordDateTime(v); break;
        case K::Address: UserMember<std::string>(*this, *f) = ReplaceBytes(v, marker, "\r"); break;
        case K::Message: UserMember<std::string>(*this, *f) = ReplaceBytes(v, marker, "|"); break;
        case K::Flag: UserMember<bool>(*this, *f) = v == "1"; break;
        case K::Right:
            if (f->rightIndex == 0)
                RightsFromString(v);
            break;
        case K::Number:
            // A number that does not parse falls back to the row's lineDefault, and to 0 when that
            // does not parse either.
            UserMember<int64_t>(*this, *f) = ParseInteger(v).value_or(ParseInteger(f->lineDefault).value_or(0));
            break;
        case K::Aliases: AliasesFromText(v); break;
        // Login, Text and Path fields read an empty value as lineDefault.
        default: UserMember<std::string>(*this, *f) = v.empty() ? std::string(f->lineDefault) : v;
        }
    }
    // A freshly loaded account is never Transient, and its LogonToken starts at 0.
    Transient = false;
    LogonToken = 0;
}

void TUserProfile::AppendUser() const
{
    // Transient accounts are never written. This function does not look for an existing line with
    // the same login; AppendNewUser does.
    if (Transient)
        return;
    const std::string stored = ScrambleToHex(SaveToLine(), UserKey());
    RewriteFileLocked(
        UsersFileName(),
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            std::string out = content.value_or(std::string());
            // Adds a break first when the file does not end in one, so the new record does not run
            // onto the last line.
            if (!out.empty() && out.back() != '\n' && out.back() != '\r')
                out += "\r\n";
            out += stored;
            out += "\r\n";
            return out;
        },
        kUserFileMode);
}

bool TUserProfile::AppendNewUser() const
{
    if (Transient)
        return false;
    const std::string stored = ScrambleToHex(SaveToLine(), UserKey());
    bool exists = false;
    RewriteFileLocked(
        UsersFileName(),
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            std::string out = content.value_or(std::string());
            // Reset on each call, so exists reflects only the content this call of the callback
            // saw.
            exists = false;
            ForEachLine(out, [&](std::string_view line, size_t, size_t, size_t) {
                const std::optional<std::string> name = StoredLogin(line);
                // A corrupt line yields nullopt, so it never matches, and it is not logged here.
                exists = name && *name == Login;
                return exists;
            });
            if (exists)
                return std::nullopt;
            if (!out.empty() && out.back() != '\n' && out.back() != '\r')
                out += "\r\n";
            out += stored;
            out += "\r\n";
            return out;
        },
        kUserFileMode);
    return !exists;
}

std::string UsersFileName()
{
    std::lock_guard<std::mutex> lock(g_nameMutex);
    // The default is rebuilt from ServerPath at each call, so it follows the folder globals.
    return g_usersFileName.empty() ? ServerPath + "Data/Users.dat" : g_usersFileName;
}

void SetUsersFileName(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_nameMutex);
    g_usersFileName = path;
}

void SetUserFileLog(std::function<void(const std::string&)> log)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_userLog = std::move(log);
}

// Returns the trimmed stored hex line of the first valid match, or "" when the file is missing or
// no line matches. It throws when the file exists but cannot be read.
std::string FindUserLine(const std::string& login)
{
    const std::string file = UsersFileName();
    const std::optional<std::string> content = ReadWholeFile(file);
    if (!content) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec))
            throw std::runtime_error("Unable to read " + std::filesystem::path(file).filename().string());
        return {};
    }
    std::string found;
    ForEachLine(*content, [&](std::string_view line, size_t lineNo, size_t, size_t) {
        std::optional<std::string> name = StoredLogin(line);
        // A blank line has an empty login and never matches. A matching line that is not hex
        // throughout is logged as corrupt, and the search goes on.
        if (name && !name->empty() && *name == login) {
            std::string stored = Trim(std::string(line));
            if (FullyHex(stored)) {
                found = std::move(stored);
                return true;
            }
            name.reset();
        }
        if (!name)
            LogCorruptLine(file, lineNo);
        return false;
    });
    return found;
}

namespace {

// expected: the stored line the caller read (nullptr: any).
bool ReplaceUserLine(const std::string& login, const TUserProfile* profile, const std::string* expected)
{
    if (!profile || profile->Transient)
        return false;
    const std::string stored = ScrambleToHex(profile->SaveToLine(), UserKey());
    const std::string file = UsersFileName();
    bool replaced = false, changed = false;
    RewriteFileLocked(
        file,
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            replaced = changed = false;
            if (!content)
                return std::nullopt;
            size_t begin = 0, end = 0;
            ForEachLine(*content, [&](std::string_view line, size_t lineNo, size_t b, size_t e) {
                std::optional<std::string> name = StoredLogin(line);
                if (name && !name->empty() && *name == login) {
                    const std::string trimmed = Trim(std::string(line));
                    if (FullyHex(trimmed)) {
                        begin = b;
                        end = e;
                        replaced = true;
                        // changed is only ever set when a line read earlier was given. It refuses
                        // the write when the current line differs from that line.
                        changed = expected && trimmed != *expected;
                        return true;
                    }
                    name.reset();
                }
                if (!name)
                    LogCorruptLine(file, lineNo);
                return false;
            });
            if (!replaced || changed)
                return std::nullopt;
            // [begin, end) excludes the line break, so the old break stays after the new record.
            return content->substr(0, begin) + stored + content->substr(end);
        },
        kUserFileMode);
    // Thrown after RewriteFileLocked returns, with the file left unchanged, also when the file had
    // no content.
    if (expected && (changed || !replaced))
        throw EChangedMeanwhile("The user \"" + login +
                                "\" was changed or removed by another program since it was opened here.");
    return replaced;
}

} // namespace

bool UpdateUser(const std::string& login, const TUserProfile* profile)
{
    return ReplaceUserLine(login, profile, nullptr);
}

bool UpdateUser(const std::string& login, const TUserProfile* profile, const std::string& storedLine)
{
    // storedLine is meant to be the line FindUserLine returned when the account was opened.
    return ReplaceUserLine(login, profile, &storedLine);
}

void MigrateUsersFile()
{
    bool own;
    {
        std::lock_guard<std::mutex> lock(g_nameMutex);
        own = !g_usersFileName.empty();
    }
    // Without a file name set explicitly, the default path depends on ServerPath, so the folder
    // globals are set up first.
    if (!own)
        InitServerGlobals();
    const std::string file = UsersFileName();
    ForceDirectoriesEx(std::filesystem::path(file).parent_path().string(), true);
    // Creates an empty file only when there is no content; an existing file is left as it is.
    RewriteFileLocked(
        file,
        [](const std::optional<std::string>& content) -> std::optional<std::string> {
            if (content)
                return std::nullopt;
            return std::string();
        },
        kUserFileMode);

    if (GlobalFlag("4.8.0.0-USR"))
        return;
    RewriteFileLocked(
        file,
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            const std::string old = content.value_or(std::string());
            std::vector<std::string> lines = SplitTextLines(old);
            bool changed = false;
            // Only plain record lines are scrambled: a line that is already hex
            // text was written by a converted program and must not be scrambled
            // twice. Blank lines stay blank.
            for (std::string& line : lines) {
                // Lines are trimmed only for this test; a plain line is scrambled as written, with
                // no trimming.
                if (Trim(line).empty() || IsHexText(Trim(line)))
                    continue;
                line = ScrambleToHex(line, UserKey());
                changed = true;
            }
            if (!changed)
                return std::nullopt; // nothing converted: nothing to keep a copy of
            // The backup is written before the callback returns the new text, so the copy exists
            // before the file is replaced.
            WriteFileAtomic(BackupName(file, ".4800.bak"), old, kUserFileMode, true);
            return JoinLines(lines);
        },
        kUserFileMode);
    // The flag is set even when nothing was converted, so the scan runs only once.
    SetGlobalFlag("4.8.0.0-USR");
}

void UpgradeUserServerLists(const std::string& version)
{
    // Runs only for version "4800", and only once.
    if (version != "4800" || GlobalFlag("4.8.0.0-PROF"))
        return;
    const int64_t numServers = IniFile(ProfilesFileName()).ReadInteger("General", "NumServers", 1);
    for (int64_t i = 1; i <= numServers; ++i) {
        TFtpOptionsObject options;
        options.LoadOptions(static_cast<int>(i));
    }
    std::string all;
    // For example, NumServers 3 gives "1,2,3", and NumServers 0 gives "".
    for (int64_t i = 1; i <= numServers; ++i) {
        if (i > 1)
            all += ',';
        all += std::to_string(i);
    }
    const std::string file = UsersFileName();
    RewriteFileLocked(
        file,
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            if (!content)
                return std::nullopt;
            std::vector<std::string> lines = SplitTextLines(*content);
            size_t lineNo = 0;
            for (std::string& line : lines) {
                ++lineNo;
                if (Trim(line).empty())
                    continue; // a blank line is no account
                TUserProfile user;
                try {
                    user.LoadFromLine(line);
                    // Only accounts with a blank profile list are given every profile.
                    if (Trim(user.ActiveProfiles).empty())
                        user.ActiveProfiles = all;
                    line = ScrambleToHex(user.SaveToLine(), UserKey());
                } catch (const EConvertError&) {
                    LogCorruptLine(file, lineNo);
                } catch (const ERecordError& e) {
                    LogUserFile(std::filesystem::path(file).filename().string() + ": line " + std::to_string(lineNo) +
                                " kept unchanged: " + e.what());
                }
            }
            std::string converted = JoinLines(lines);
            // JoinLines writes a CRLF after every line, so a file with other breaks or without a
            // final break counts as changed, gets a backup and is rewritten.
            if (converted == *content)
                return std::nullopt; // nothing converted: nothing to keep a copy of
            WriteFileAtomic(BackupName(file, ".4800-Prof.bak"), *content, kUserFileMode, true);
            return converted;
        },
        kUserFileMode);
    SetGlobalFlag("4.8.0.0-PROF");
}

} // namespace pellom
