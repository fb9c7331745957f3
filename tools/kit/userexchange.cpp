#include "tools/kit/userexchange.h"

#include "common/accountrules.h"
#include "common/fields.h"
#include "common/scrambler.h"
#include "common/serverutils.h"
#include "common/userfields.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"
#include "platform/pathparts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace pellom {

namespace {

constexpr const char* kSection = "UserData";

// A value of the exchange file as written (blanks around it and a stray CR
// kept: every other writer refuses a login or password with them, so none
// is trimmed into another one here), refused when it holds a control byte
// anywhere (below 32, and 127): the rule of every other account writer,
// the login above all (it becomes part of paths and log lines).
std::string Value(const IniFile& ini, const std::string& section, const std::string& key, const std::string& def = {})
{
    std::string v = ini.ReadRawString(section, key).value_or(def);
    if (HasControlBytes(v))
        throw EKitError(key + ": control characters (bytes below 32, and 127) can't be stored.");
    return v;
}

// A key's value as the field takes it. A key present with an empty value
// clears the field (0 for numbers and switches); a number or switch that
// isn't one is refused rather than read as something else.
void ReadField(const IniFile& ini, const TUserField& f, TUserProfile& u)
{
    const bool present = ini.ValueExists(kSection, f.key);
    const std::string text = present ? Value(ini, kSection, f.key) : std::string(f.exchangeDefault);
    switch (f.kind) {
    case TUserFieldKind::Flag:
    case TUserFieldKind::Right:
    case TUserFieldKind::Number: {
        // Plain digits in the field's range, as every other writer takes
        // them: a sign, a blank, a leading zero, hex or an overflow must
        // not become another number (0 is unlimited).
        const int64_t high = f.kind == TUserFieldKind::Number ? f.high : 1;
        std::optional<int64_t> n = text.empty() ? std::optional<int64_t>(0) : ParseDecimal(text);
        if (n && *n > high)
            n.reset();
        if (!n)
            throw EKitError("The value \"" + text + "\" of " + f.key + " is not a number from 0 to " +
                            std::to_string(high) + ".");
        if (f.kind == TUserFieldKind::Number)
            UserMember<int64_t>(u, f) = *n;
        else
            UserMember<bool>(u, f) = *n != 0;
        break;
    }
    default: UserMember<std::string>(u, f) = text;
    }
}

std::string Quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

// Field i (1-based) of text split at CR, trimmed; empty past the end.
std::string AddressLine(const std::string& address, int index)
{
    size_t start = 0;
    for (int i = 1; i < index; ++i) {
        const size_t cr = address.find('\r', start);
        if (cr == std::string::npos)
            return {};
        start = cr + 1;
    }
    const size_t end = address.find('\r', start);
    return Trim(address.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

std::vector<std::string> FileLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t lf = content.find('\n', start);
        std::string line = content.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }
    return lines;
}

} // namespace

void ImportUserFromIni(bool adding, const std::string& file)
{
    const IniFile ini(file);
    TUserProfile user;
    user.Login = Value(ini, kSection, "User");
    // Before the login is looked up: " bob" is not bob.
    for (const TUserField* f : UserExchangeFields())
        if (f->kind == TUserFieldKind::Login)
            if (std::string why = AccountTextRefusal(*f, user.Login, kMaxLoginBytes); !why.empty())
                throw EKitError(why);
    const std::string stored = FindUserLine(user.Login);
    if (!stored.empty() && adding)
        throw EKitError("User " + Quoted(user.Login) + " already exists.");
    if (stored.empty() && !adding)
        throw EKitError("User " + Quoted(user.Login) + " does not exists.");
    if (!stored.empty())
        user.LoadFromLine(stored);

    // A new account takes every key, with its default when missing; a
    // change takes only the keys the file gives and keeps the rest.
    auto given = [&](const std::string& key) { return adding || ini.ValueExists(kSection, key); };
    for (const TUserField* f : UserExchangeFields()) {
        switch (f->kind) {
        case TUserFieldKind::Login: break;
        case TUserFieldKind::Password:
            if (given(f->key))
                user.SetPassword(Value(ini, kSection, f->key));
            break;
        case TUserFieldKind::Address: {
            std::vector<std::string> lines(kAddressLines);
            for (int i = 1; i <= kAddressLines; ++i)
                lines[size_t(i - 1)] = AddressLine(user.Address, i);
            bool addressGiven = false;
            for (int i = 1; i <= kAddressLines; ++i) {
                const std::string key = f->key + std::to_string(i);
                if (given(key)) {
                    lines[size_t(i - 1)] = Value(ini, kSection, key);
                    addressGiven = true;
                }
            }
            if (addressGiven) {
                std::string address = lines[0];
                for (size_t i = 1; i < lines.size(); ++i)
                    address += "\r" + lines[i];
                // Empty trailing lines are what the export writes for a shorter address.
                while (!address.empty() && address.back() == '\r')
                    address.pop_back();
                user.Address = address;
            }
            break;
        }
        case TUserFieldKind::Aliases:
            if (given(kNumAliases)) {
                const std::string countText = Value(ini, kSection, kNumAliases);
                // Every alias has its section: a count past them reads nothing.
                std::optional<int64_t> count = countText.empty() ? std::optional<int64_t>(0) : ParseDecimal(countText);
                if (count && *count > kMaxExchangeAliases)
                    count.reset();
                if (!count)
                    throw EKitError("The value \"" + countText + "\" of NumAliases is not a number from 0 to " +
                                    std::to_string(kMaxExchangeAliases) + ".");
                user.ClearAliases();
                for (int64_t i = 1; i <= *count; ++i) {
                    const std::string sec = "Alias_" + std::to_string(i);
                    const std::string link = Value(ini, sec, "Link");
                    user.AddAlias(link, Value(ini, sec, "Alias"), !DirectoryExistsEx(link), Value(ini, sec, "Rights"));
                }
            }
            break;
        default:
            if (given(f->key))
                ReadField(ini, *f, user);
        }
    }

    // An account without a password would let anyone in under its login.
    if (user.GetPassword().empty())
        throw EKitError("User " + Quoted(user.Login) + " needs a password.");
    // Nor can an account without a home folder ever log in.
    if (Trim(user.HomeDir).empty())
        throw EKitError("User " + Quoted(user.Login) + " needs a home folder.");
    // What every other account writer refuses; what the stored account
    // held and still holds stays.
    TUserProfile before;
    if (!stored.empty())
        before.LoadFromLine(stored);
    if (const std::optional<TAccountRefusal> r = AccountRefusal(user, stored.empty() ? nullptr : &before))
        throw EKitError(r->Text);
    // Checks every field before the file is touched.
    user.SaveToLine();
    const bool exists = !FindUserLine(user.Login).empty();
    if (adding) {
        if (exists)
            throw EKitError("User " + Quoted(user.Login) + " already exists.");
        user.AppendUser();
    } else {
        if (!exists || !UpdateUser(user.Login, &user))
            throw EKitError("User " + Quoted(user.Login) + " does not exists.");
    }
}

void ExportUserToIni(const std::string& userId, const std::string& file)
{
    // The file will hold a plain password: only its owner may read it, and
    // that must be whoever runs the export. A link or another user's file
    // is refused before anything is read or written.
    struct stat st { };
    if (::lstat(file.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            throw EKitError("The file " + Quoted(file) + " is not a file of this user.");
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool restricted = fd >= 0 && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
        if (fd >= 0)
            ::close(fd);
        if (!restricted)
            throw EKitError("Unable to restrict the access rights of " + Quoted(file) + ".");
    }
    IniFile ini(file, 0600);

    const std::string stored = FindUserLine(userId);
    if (stored.empty()) {
        ini.WriteBool(kSection, "UserExists", false);
        throw EKitError("User " + Quoted(userId) + " does not exists.");
    }
    TUserProfile user;
    user.LoadFromLine(stored);

    std::vector<IniWrite> w;
    auto put = [&](const std::string& section, const std::string& key, const std::string& value) {
        w.push_back({section, key, value});
    };
    put(kSection, "UserExists", "1");
    for (const TUserField* f : UserExchangeFields()) {
        if (f->kind == TUserFieldKind::Address) {
            for (int i = 1; i <= kAddressLines; ++i)
                put(kSection, f->key + std::to_string(i), AddressLine(user.Address, i));
        } else if (f->kind == TUserFieldKind::Aliases) {
            put(kSection, kNumAliases, std::to_string(user.AliasCount()));
            for (int i = 0; i < user.AliasCount(); ++i) {
                const TAliasObject& a = user.GetAlias(i);
                const std::string sec = "Alias_" + std::to_string(i + 1);
                put(sec, "Alias", a.Alias);
                put(sec, "Link", a.Link);
                put(sec, "Rights", a.RightsText());
            }
        } else {
            put(kSection, f->key, UserFieldText(user, *f));
        }
    }
    ini.WriteStrings(w);
}

void ListUserIds(const std::string& file)
{
    const std::string usersFile = UsersFileName();
    const std::optional<std::string> content = ReadWholeFile(usersFile);
    if (!content && std::filesystem::exists(usersFile))
        throw EKitError("Unable to read " + Quoted(usersFile) + ".");
    std::string out;
    for (const std::string& line : FileLines(content.value_or(std::string()))) {
        std::string login;
        if (!Trim(line).empty()) {
            // A damaged line gives an empty line, like an empty one.
            try {
                login = GetField(UnscrambleFromHex(Trim(line), UserKey()), 1, '|');
            } catch (const EConvertError&) {
                // A damaged line leaves the login empty, as said above.
            }
        }
        out += login + "\n";
    }
    WriteFileAtomic(file, out, 0644);
}

} // namespace pellom
