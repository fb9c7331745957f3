/*
 * Imports accounts from an older program's Users.dat into the current user database. Password
 * alphabets are loaded once from a defaults ini file, which the PELLOM_DEFAULTS environment
 * variable can point elsewhere, and are checked before any line is read. Each line is split on a
 * separator byte into a fresh TUserProfile: its password is restored by character substitution,
 * its text is converted from code page 1252 to UTF-8 unless it is already UTF-8, and its
 * permission and flag strings are read at fixed 1-based positions. Each line is then checked by
 * the same rules the account editor applies and appended, and one result row records it as
 * imported, skipped or refused.
 */
#include "lvftpcfg/importpellom.h"
#include "platform/textlines.h"

#include "common/fields.h"
#include "common/scrambler.h"
#include "common/userfields.h"
#include "common/users.h"
#include "lvftpcfg/checkbox.h"
#include "lvftpcfg/formutil.h"
#include "lvftpcfg/users.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace pellom {

namespace {

constexpr char kOldSeparator = '\xB7';
constexpr size_t kGroupSizes[3] = {90, 8, 2};

std::string DefaultsPath()
{
    const char* env = std::getenv("PELLOM_DEFAULTS");
    if (env && *env)
        return env;
    return ProgramFolder() + "/PellomDefaults.ini";
}

bool IsUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t more = 0;
        // Lead bytes C2–DF, E0–EF and F0–F4 announce one, two or three continuation bytes; any
        // other byte from 0x80 up makes the text not UTF-8.
        if (c >= 0xC2 && c <= 0xDF)
            more = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3;
        else if (c >= 0x80)
            return false;
        // A sequence cut off by the end of the text fails, for example a lone "\xC3".
        if (i + more >= s.size() && more > 0)
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

// The older version wrote the Windows code page (1252); text already in
// UTF-8 is kept as it is.
std::string ToUtf8(const std::string& s)
{
    // The check covers the whole string, so mixed text is either kept whole or converted byte by
    // byte as a whole.
    if (IsUtf8(s))
        return s;
    // 0x80-0x9F of code page 1252; the five unused bytes keep their Latin-1 code.
    static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    // Each input byte becomes at most three output bytes, so this reserve is only an estimate.
    out.reserve(s.size() + s.size() / 2);
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const char32_t u = c >= 0x80 && c <= 0x9F ? high[c - 0x80] : c;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

char At(const std::string& s, size_t pos1)
{
    // Positions count from 1, and a position past the end reads '\0' instead of failing.
    return pos1 <= s.size() ? s[pos1 - 1] : '\0';
}

} // namespace

LegacyPasswordAlphabets LoadLegacyAlphabets(const std::string& defaultsFile)
{
    IniFile ini(defaultsFile);
    LegacyPasswordAlphabets a;
    for (int g = 0; g < 3; ++g) {
        for (int kind = 0; kind < 2; ++kind) {
            const std::string key =
                std::string(kind == 0 ? "LegacyPasswordPlain" : "LegacyPasswordStored") + std::to_string(g + 1);
            std::string text;
            try {
                // A value that is not valid hex is treated as empty, so it fails the length check
                // below with the same message.
                text = HexToText(ini.ReadString("BuiltIn", key));
            } catch (const std::exception&) {
                text.clear();
            }
            if (text.size() != kGroupSizes[g])
                throw std::runtime_error("Built-in defaults file " + defaultsFile + ": [BuiltIn] " + key + " must be " +
                                         std::to_string(kGroupSizes[g]) + " characters as hex text");
            (kind == 0 ? a.plain : a.stored)[static_cast<size_t>(g)] = text;
        }
        std::string p = a.plain[static_cast<size_t>(g)], s = a.stored[static_cast<size_t>(g)];
        std::sort(p.begin(), p.end());
        std::sort(s.begin(), s.end());
        // Sorted copies that are equal and have no repeated character mean the stored alphabet
        // reorders the plain one, so the substitution can be reversed one for one.
        if (p != s || std::adjacent_find(p.begin(), p.end()) != p.end())
            throw std::runtime_error("Built-in defaults file " + defaultsFile + ": [BuiltIn] LegacyPasswordStored" +
                                     std::to_string(g + 1) + " must reorder the characters of LegacyPasswordPlain" +
                                     std::to_string(g + 1));
    }
    return a;
}

const LegacyPasswordAlphabets& LegacyAlphabets()
{
    // Loaded once, on first use; if loading throws, the static is not initialized and the next
    // call tries again.
    static const LegacyPasswordAlphabets a = LoadLegacyAlphabets(DefaultsPath());
    return a;
}

std::string TfrmImportPellom::RestoreOldPassword(const std::string& stored)
{
    return RestoreOldPassword(stored, LegacyAlphabets());
}

std::string TfrmImportPellom::RestoreOldPassword(const std::string& stored, const LegacyPasswordAlphabets& a)
{
    std::string plain = stored;
    for (char& c : plain) {
        // Groups are searched in order and the first group holding the character wins; it becomes
        // the plain character at the same position, and characters found in no group are kept.
        for (size_t g = 0; g < 3; ++g) {
            const size_t p = a.stored[g].find(c);
            if (p != std::string::npos) {
                c = a.plain[g][p];
                break;
            }
        }
    }
    return plain;
}

void TfrmImportPellom::AddResultRow(const std::string& login, const std::string& fullName, const std::string& status)
{
    lvList.push_back({login, fullName, status});
}

namespace {

// A login as the result list shows it: control characters as '?', and no
// longer than a list cell needs.
std::string Shown(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += static_cast<unsigned char>(c) < 0x20 || c == '\x7F' ? '?' : c;
    // The cut is made at byte 64 and then moved back past continuation bytes, so a multi-byte
    // character is never split before "..." is appended.
    if (out.size() > 64) {
        size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut; // not inside a UTF-8 sequence
        out = out.substr(0, cut) + "...";
    }
    return out;
}

const TUserControl& EditorControl(const std::string& key)
{
    for (const TUserControl& c : UserEditorControls())
        if (key == c.key)
            return c;
    // A missing key is a programming error, not an input error, so it escapes the per-line refusal
    // handling.
    throw std::logic_error("no account editor control for " + key);
}

} // namespace

void TfrmImportPellom::ImportUsers()
{
    btnImportEnabled = false;
    std::string folder = edtPath;
    // Trailing slashes are removed, but a lone "/" is kept so the root folder still works.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string file = folder + "/Users.dat";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        throw std::runtime_error("The User database is not found on the provided location.");
    const std::optional<std::string> content = ReadWholeFile(file);
    if (!content)
        throw std::runtime_error("The User database is not found on the provided location.");
    // Checked before anything is written, so a broken defaults file imports nothing.
    const LegacyPasswordAlphabets& alphabets = LegacyAlphabets();
    // The older file names no profiles: its accounts are the chosen
    // profile's (an empty list would open them on every profile).
    const std::string profiles = std::to_string(std::max(1, Profile));

    int number = 0;
    for (const std::string& line : SplitTextLines(*content)) {
        // The count includes blank lines, so a refusal's "line N" matches the line in the file.
        ++number;
        if (Trim(line).empty())
            continue; // a blank line is no account
        // A fresh account for every line: nothing carries over from the last one.
        TUserProfile user;
        auto field = [&](int i) { return GetField(line, i, kOldSeparator); };
        // Texts are converted after the byte markers are read.
        user.Login = ToUtf8(field(1));
        const std::string password = ToUtf8(RestoreOldPassword(field(2), alphabets));
        user.SetPassword(password);
        user.Fullname = ToUtf8(field(4));
        user.Phone = ToUtf8(field(5));
        std::string address = field(6);
        for (char& c : address) {
            if (c == '\xFB')
                c = '\r';
            else if (c == '\xFC')
                c = '\n';
            else if (c == '\xFD')
                c = '\xDE';
        }
        user.Address = ToUtf8(address);
        user.HomeDir = ToUtf8(field(7));
        user.ActiveProfiles = profiles;

        std::string perms = field(8);
        // Padding with blanks to 12 characters makes every checked position exist; a blank reads
        // as "not granted".
        if (perms.size() < 12)
            perms.append(12 - perms.size(), ' ');
        user.CanMkd = At(perms, 2) == 'w';
        user.CanRead = At(perms, 7) == 'r';
        user.CanWrite = At(perms, 8) == 'w';
        // One 'd' at position 11 grants both deleting files and removing folders.
        user.CanDele = user.CanRmd = At(perms, 11) == 'd';

        std::string flags = field(9);
        // A flag string shorter than 11 gets eleven '0's appended, so "1" reads every flag from
        // position 2 on as off.
        if (flags.size() < 11)
            flags += "00000000000";
        user.CanCopy = At(flags, 2) == '1';
        user.CanZip = At(flags, 3) == '1';
        user.CanUnzip = At(flags, 4) == '1';
        user.CanExec = At(flags, 10) == '1';
        user.CanChangePass = At(flags, 11) == '1';

        const std::string shown = Shown(user.Login);
        const std::string where = "[Refused] line " + std::to_string(number) + ": ";
        // An existing login is skipped before any check, so a duplicate is never refused, only
        // reported as skipped.
        if (!FindUserLine(user.Login).empty()) {
            AddResultRow(shown, Shown(user.Fullname), "[Skipped]");
            continue;
        }
        try {
            // What the account editor refuses is refused here, with its
            // words. An empty quota is none, as the older version had it;
            // anything else must be a number the editor takes (a typing
            // error, or "-1", must not become 0: unlimited).
            // The file is no typing: plain digits only ("+5", " 5" and
            // "0x10" are refused with the editor's words), read untrimmed.
            const std::string quota(RawField(line, 11, kOldSeparator));
            const bool digits = quota.find_first_not_of("0123456789") == std::string::npos;
            user.Quota = quota.empty() ? 0
                                       : NumberInput(EditorControl("Quota").caption, digits ? quota : std::string(), 0,
                                                     FindUserField("Quota")->high);
            CheckAccountFields(user);
            // Called inside the try so that a field the record line cannot hold refuses this line
            // instead of stopping the import.
            user.SaveToLine(); // what the record line can't hold
        } catch (const std::exception& e) {
            AddResultRow(shown, Shown(user.Fullname), where + e.what());
            continue;
        }
        try {
            // A false result also means the account was not added, and it is reported as skipped.
            if (!user.AppendNewUser()) {
                AddResultRow(user.Login, user.Fullname, "[Skipped]");
                continue;
            }
        } catch (const std::invalid_argument& e) {
            AddResultRow(shown, Shown(user.Fullname), where + e.what());
            continue;
        }
        AddResultRow(user.Login, user.Fullname, "[Imported]");
    }
}

} // namespace pellom
