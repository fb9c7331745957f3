/*
 * Reads and writes one server profile's options in the profile INI file, driven by a single option
 * table that pairs each key with a member pointer, a default (fixed text or computed) and an
 * optional range. ReadValues walks that table in order, so a computed default can use options read
 * before it. Load adds the one-time scrambling of the administrator password, marked by a [Global]
 * flag, and, when side effects are allowed, creation of the home base folders. Save walks the same
 * table to build one batch of writes (every key, only changed ones, or only listed ones) and hands
 * it to a single IniFile write. ConflictingKey, operator== and OptionRange iterate the table too,
 * so an option needs just a member and a table entry.
 */
#include "common/profile_options.h"

#include "common/builtin.h"
#include "common/fields.h"
#include "common/messageport.h"
#include "common/scrambler.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

namespace pellom {

namespace {

const char* const kMsgAnonym =
    "Wecome to our anonymous FTP Server.|------|Please note that all activity on this server is logged and "
    "monitored.|If you don't agree to this, please disconnect now.|-------";
const char* const kMsgAuth =
    "Welcome to our FTP Server, %%name%%.|------|Please note that all activity on this server is logged and "
    "monitored.|If you don't agree to this, please disconnect now.|-------";

using O = TFtpOptionsObject;
using Field = std::variant<int64_t O::*, bool O::*, std::string O::*>;

// The value of a missing key as its text; the computed ones may use the
// options read before them.
using DefaultText = std::string (*)(const O&, int n);

// One option: its INI key, the member it fills (the variant's member-pointer type picks int64,
// bool or string handling), and its default. ReadValues uses computed when it is set and otherwise
// builds a string from def, so each entry needs one of the two.
struct KeyField {
    const char* key;
    Field field;
    const char* def = nullptr;
    DefaultText computed = nullptr;
    // The values a form may store for a number (none: no such check).
    std::optional<TOptionRange> range = std::nullopt;
};

// These limits only reach callers through OptionRange; neither ReadValues nor Save clamps a value
// to them.
constexpr TOptionRange kPortRange{1, 65535};
constexpr TOptionRange kCountRange{0, 32000};
constexpr TOptionRange kRetryRange{1, 999};
constexpr TOptionRange kRateRange{0, 2147483647};

// Every option in the order SaveOptions writes them and LoadOptions reads
// them, with its default; the [Global] flag is written together with
// AdminPassword and SystemLogs comes last.
const std::vector<KeyField>& OptionTable()
{
    // Built once, on the first call. Order matters for computed defaults: AdminAddr follows Addr,
    // NTUserLocation follows DefaultDirectory, NTCanDele follows NTCanWrite and NTCanRmd follows
    // NTCanDele, so a file with NTCanWrite=0 and neither of the later two gets 0 for both.
    // AdminPort defaults per profile: profile 3 gets 8879 + 3 = 8882.
    static const std::vector<KeyField> t = {
        {"Port", &O::Port, "21", nullptr, kPortRange},
        {"Addr", &O::Addr, "0.0.0.0"},
        {"Banner", &O::Banner, "FTP Server ready"},
        {"IdleTimeout", &O::IdleTimeout, "900", nullptr, TOptionRange{1, 2147483647}},
        {"AllowPASV", &O::AllowPASV, "1"},
        {"Anonymous", &O::Anonymous, "1"},
        {"AnonymousGroup", &O::AnonymousGroup, "_Anonymous"},
        {"StartOnBoot", &O::StartOnBoot, "0"},
        {"AllowedIps", &O::AllowedIps, "*.*.*.*"},
        {"DisAllowedIps", &O::DisAllowedIps, ""},
        {"AllowMultipleLogins", &O::AllowMultipleLogins, "1"},
        {"NumClientLogins", &O::NumClientLogins, "10", nullptr, kCountRange},
        {"RemoteAdmin", &O::RemoteAdmin, "1"},
        {"AdminPort", &O::AdminPort, nullptr,
         [](const O&, int n) { return std::to_string(8879 + static_cast<int64_t>(n)); }, kPortRange},
        {"SupervisorEmail", &O::SupervisorEmail, ""},
        {"SupervisorName", &O::SupervisorName, ""},
        {"SmtpServer", &O::SmtpServer, ""},
        {"AdminLogin", &O::AdminLogin, nullptr, [](const O&, int) { return BuiltIns().DefaultAdminLogin; }},
        {"AdminPassword", &O::AdminPassword, ""},
        {"AdminAddr", &O::AdminAddr, nullptr, [](const O& o, int) { return o.Addr; }},
        {"AnonymWriteDirs", &O::AnonymWriteDirs, ""},
        {"MsgAnonym", &O::MsgAnonym, kMsgAnonym},
        {"MsgAuth", &O::MsgAuth, kMsgAuth},
        {"Goodbye", &O::Goodbye, "Thank you for your visit."},
        {"MaxConnections", &O::MaxConnections, "0", nullptr, kCountRange},
        {"SpeedLimit", &O::SpeedLimit, "0", nullptr, kRateRange},
        {"DefaultDirectory", &O::DefaultDirectory, nullptr, [](const O&, int) { return ServerDir + "/ftproot/users"; }},
        {"AnonymousDirectory", &O::AnonymousDirectory, nullptr,
         [](const O&, int) { return ServerDir + "/ftproot/anonymous"; }},
        {"Servername", &O::ServerName, "FTP Server"},
        {"NTUserGroup", &O::NTUserGroup, "_Manual"},
        {"NTAllowLogon", &O::NTAllowLogon, "0"},
        {"NTDomain", &O::NTDomain, ""},
        {"NTUserLocation", &O::NTUserLocation, nullptr,
         [](const O& o, int) { return o.DefaultDirectory + "/%%USER%%"; }},
        {"NTCanRead", &O::NTCanRead, "1"},
        {"NTCanWrite", &O::NTCanWrite, "1"},
        {"NTCanMkd", &O::NTCanMkd, "1"},
        {"NTCanDele", &O::NTCanDele, nullptr, [](const O& o, int) { return std::string(o.NTCanWrite ? "1" : "0"); }},
        {"NTCanRmd", &O::NTCanRmd, nullptr, [](const O& o, int) { return std::string(o.NTCanDele ? "1" : "0"); }},
        {"NTQuota", &O::NTQuota, "100", nullptr, TOptionRange{0, kMaxQuotaMB}},
        {"NTSpeedLimit", &O::NTSpeedLimit, "0", nullptr, kRateRange},
        {"NTCanZip", &O::NTCanZip, "0"},
        {"NTCanUnZip", &O::NTCanUnZip, "0"},
        {"NTCanCopy", &O::NTCanCopy, "0"},
        {"NTCanExec", &O::NTCanExec, "0"},
        {"NTCanChangePass", &O::NTCanChangePass, "0"},
        {"BanningOn", &O::BanningOn, "1"},
        {"BanRetries", &O::BanRetries, "3", nullptr, kRetryRange},
        {"BanHours", &O::BanHours, "2", nullptr, kRetryRange},
        {"AdminCanChange", &O::AdminCanChange, "1"},
        {"KickingOn", &O::KickingOn, "1"},
        {"KickRetries", &O::KickRetries, "15", nullptr, kRetryRange},
        {"KeepLogsDays", &O::KeepLogsDays, "0", nullptr, kCountRange},
        {"KeepMonthLogsDays", &O::KeepMonthLogsDays, "0", nullptr, kCountRange},
    };
    return t;
}

// Profile n's section name, e.g. "FTP_3".
std::string Section(int n)
{
    return "FTP_" + std::to_string(n);
}

std::string GlobalFlag(int n)
{
    return "4.8.0.0_" + std::to_string(n);
}

using SectionValues = std::vector<std::pair<std::string, std::string>>;

// Linear, case-insensitive search; the first match wins if a key appears twice, and nullptr
// (absent) makes the caller use the default.
const std::string* FindValue(const SectionValues& values, const char* key)
{
    for (const auto& kv : values)
        if (SameText(kv.first, key))
            return &kv.second;
    return nullptr;
}

// Every option but the administrator's password (it has its own conversion)
// from a section's values, a missing or unreadable key as its default. In
// table order: a computed default sees the options read before it.
void ReadValues(O& o, int n, const SectionValues& values)
{
    // A key that is present but empty stays empty; only an absent key takes the default.
    auto text = [&](const char* key, const std::string& def) {
        const std::string* v = FindValue(values, key);
        return v ? *v : def;
    };
    // A present but unreadable number falls back to the default too: "Port=abc" gives 21.
    auto integer = [&](const char* key, int64_t def) {
        const std::string* v = FindValue(values, key);
        return v ? ParseIniInteger(*v).value_or(def) : def;
    };
    // Any nonzero number counts as true, so "2" reads as true; an unreadable value takes the
    // default.
    auto boolean = [&](const char* key, bool def) { return integer(key, def ? 1 : 0) != 0; };
    for (const KeyField& kf : OptionTable()) {
        // The password is handled by Load's conversion, and DefaultOptions sets it itself.
        if (std::string_view(kf.key) == "AdminPassword")
            continue;
        // Computed with o as filled so far, which is why the table order matters.
        const std::string def = kf.computed ? kf.computed(o, n) : std::string(kf.def);
        std::visit(
            [&](auto member) {
                // The branch is chosen at compile time from the member's type; a default text that
                // ParseIniInteger can't read counts as 0.
                auto& v = o.*member;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    v = boolean(kf.key, ParseIniInteger(def).value_or(0) != 0);
                else if constexpr (std::is_same_v<T, int64_t>)
                    v = integer(kf.key, ParseIniInteger(def).value_or(0));
                else
                    v = text(kf.key, def);
            },
            kf.field);
    }
    if (o.AdminAddr == "0.0.0.0")
        o.AdminAddr = DefaultLocalIP;
    // Character by character: only '1' is true; a shorter text leaves the remaining flags as they
    // were (false on a fresh object), and extra characters are ignored. "101" sets flags 0 to 2
    // only.
    const std::string logs = text("SystemLogs", kSystemLogsDefault);
    for (size_t i = 0; i < logs.size() && i < o.SystemLogs.size(); ++i)
        o.SystemLogs[i] = logs[i] == '1';
    o.ServerNumber = n;
}

} // namespace

std::string ProfilesFileName()
{
    return SettingsFile("PellomProfiles.dat");
}

// Absent or unreadable gives 1, "0" or "-5" clamp to 1 with capped false, and "250" gives 100 with
// capped true.
int ConfiguredProfileCount(bool* capped)
{
    const std::string text = IniFile(ProfilesFileName()).ReadString("General", "NumServers");
    int64_t n = ParseIniInteger(text).value_or(1);
    // Digits too many for 64 bits name more profiles than any program handles.
    const std::string_view digits = TrimView(text, TrimSet::Blanks);
    // Without this, a run of digits too long for 64 bits would fail to parse and fall back to 1;
    // here it counts as huge, so it caps at kMaxProfiles and reports capped.
    if (!digits.empty() && !ParseInteger(digits, kDigitsOnly) &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        n = INT64_MAX;
    if (capped)
        *capped = n > kMaxProfiles;
    return static_cast<int>(std::clamp<int64_t>(n, 1, kMaxProfiles));
}

// Reads the raw text again so the message quotes the file's own spelling of the number.
std::string ProfileCapText()
{
    return "The profile file names " + IniFile(ProfilesFileName()).ReadString("General", "NumServers") +
           " server profiles ([General] NumServers of " + ProfilesFileName() + "). This program handles at most " +
           std::to_string(kMaxProfiles);
}

// Only ports the form changed are checked, and the first clash found is returned. Example: posting
// Port 8701 over a shown 21 gives "FTP port: 8701 is the message channel's port."
std::string PortTakenBy(int n, const TFtpOptionsObject& shown, const TFtpOptionsObject& posted)
{
    const struct {
        int64_t TFtpOptionsObject::*member;
        const char* label;
    } ports[] = {{&TFtpOptionsObject::Port, "FTP port"}, {&TFtpOptionsObject::AdminPort, "Administration port"}};
    const auto taken = [](const auto& mine, int64_t port, const std::string& whose) {
        return std::string(mine.label) + ": " + std::to_string(port) + " is the " + whose + ".";
    };
    // Whichever of the two came second would not listen.
    for (const auto& mine : ports)
        if (posted.*mine.member != shown.*mine.member && posted.*mine.member == ConfiguredMessagePort())
            return taken(mine, posted.*mine.member, "message channel's port");
    // Each other profile is read without side effects and compared against both of its ports, so
    // an FTP port equal to another profile's administration port is caught as well.
    for (int m = 1, count = ConfiguredProfileCount(); m <= count; ++m) {
        if (m == n)
            continue;
        TFtpOptionsObject other;
        other.ReadOptions(m);
        for (const auto& mine : ports) {
            if (posted.*mine.member == shown.*mine.member)
                continue;
            for (const auto& theirs : ports)
                if (posted.*mine.member == other.*theirs.member)
                    return taken(mine, posted.*mine.member,
                                 std::string(theirs.member == &TFtpOptionsObject::Port ? "FTP" : "administration") +
                                     " port of profile " + std::to_string(m));
        }
    }
    return {};
}

std::string ReadGeneralRegistry(const std::string& key)
{
    return IniFile(ProfilesFileName()).ReadString("GeneralRegistry", key, "");
}

bool ReadGeneralRegistryBool(const std::string& key)
{
    return IniFile(ProfilesFileName()).ReadBool("GeneralRegistry", key, false);
}

bool StartedByServiceModule()
{
    const char* mark = std::getenv("PELLOM_SERVICE");
    return mark && std::string(mark) == "1";
}

bool RunsUnderService(const std::string& profilesFile)
{
    const char* mark = std::getenv("PELLOM_SERVICE");
    if (mark && std::string(mark) == "1")
        return true;
    return IniFile(profilesFile).ReadBool("GeneralRegistry", "NTService", false);
}

void TFtpOptionsObject::LoadOptions(int n)
{
    Load(n, true);
}

void TFtpOptionsObject::ReadOptions(int n)
{
    Load(n, false);
}

// sideEffects separates LoadOptions (writes the password conversion, creates folders) from
// ReadOptions (memory only); the values read are the same either way.
void TFtpOptionsObject::Load(int n, bool sideEffects)
{
    const std::string file = ProfilesFileName();
    IniFile ini(file, 0600);
    const std::string sec = Section(n);
    // One read of the section: a login of the anonymous account loads the
    // options every time.
    const SectionValues values = ini.ReadSectionValues(sec);
    ReadValues(*this, n, values);

    // The stored password is scrambled once per profile; the flag tells
    // whether that has happened.
    const std::string* stored = FindValue(values, "AdminPassword");
    const std::string& builtInPassword = BuiltIns().DefaultAdminPassword;
    // Flag set: the stored text is already scrambled and is kept as is, and a missing key becomes
    // the scrambled built-in password. Flag unset: the stored text is plain and is scrambled now.
    if (ini.ReadBool("Global", GlobalFlag(n), false)) {
        if (stored)
            AdminPassword = *stored;
        else
            SetAdminPassword(builtInPassword);
    } else {
        SetAdminPassword(stored ? *stored : builtInPassword);
        if (sideEffects) {
            try {
                // The scrambled value and its flag go out in one write, so the file never holds a
                // scrambled password without the flag or the reverse.
                ini.WriteStrings({{sec, "AdminPassword", AdminPassword}, {"Global", GlobalFlag(n), "1"}});
            } catch (const std::exception& e) {
                // The options still load; the conversion runs again next time.
                if (OnLoadError)
                    OnLoadError(e.what());
                else
                    ReportError(e.what());
            }
        }
    }

    // The error_code overload keeps a failed check from throwing; such a path counts as missing,
    // and ForceDirectoriesEx reports through OnLoadError.
    auto ensureFolder = [&](const std::string& path) {
        std::error_code ec;
        if (sideEffects && !std::filesystem::is_directory(path, ec))
            ForceDirectoriesEx(path, false, OnLoadError);
    };
    ensureFolder(DefaultDirectory);
    ensureFolder(AnonymousDirectory);
}

void TFtpOptionsObject::SaveOptions(int n) const
{
    // No before: every key is written, present or not.
    Save(n, nullptr, nullptr);
}

int TFtpOptionsObject::SaveChangedOptions(int n, const TFtpOptionsObject& before) const
{
    return Save(n, &before, nullptr);
}

int TFtpOptionsObject::SaveChangedOptions(int n, const TFtpOptionsObject& before,
                                          const std::function<void()>& check) const
{
    return Save(n, &before, nullptr, check);
}

// Re-reads the file without side effects into now. A key conflicts only when this changed it, the
// file changed it too, and the two new values differ: before Port 21, here 2121, file 2200 gives
// "Port (it now reads \"2200\")"; a file that also holds 2121 gives none.
std::string TFtpOptionsObject::ConflictingKey(int n, const TFtpOptionsObject& before) const
{
    TFtpOptionsObject now;
    now.ReadOptions(n);
    const IniFile ini(ProfilesFileName());
    auto conflict = [&](const char* key, bool here, bool elsewhere, bool same) -> std::string {
        if (!here || !elsewhere || same)
            return {};
        // Only the name, so the stored password value never appears in a message.
        if (std::string_view(key) == "AdminPassword")
            return key;
        return std::string(key) + " (it now reads \"" + ini.ReadString(Section(n), key) + "\")";
    };
    for (const KeyField& kf : OptionTable()) {
        const std::string found = std::visit(
            [&](auto member) {
                return conflict(kf.key, this->*member != before.*member, now.*member != before.*member,
                                now.*member == this->*member);
            },
            kf.field);
        if (!found.empty())
            return found;
    }
    // SystemLogs is not in the table, so it is checked last and separately.
    return conflict("SystemLogs", SystemLogs != before.SystemLogs, now.SystemLogs != before.SystemLogs,
                    now.SystemLogs == SystemLogs);
}

int TFtpOptionsObject::SaveChangedKeys(int n, const TFtpOptionsObject& before,
                                       const std::vector<std::string>& keys) const
{
    return Save(n, &before, &keys);
}

int TFtpOptionsObject::SaveChangedKeys(int n, const TFtpOptionsObject& before, const std::vector<std::string>& keys,
                                       const std::function<void()>& check) const
{
    return Save(n, &before, &keys, check);
}

// A key is skipped when a list is given and lacks it, or when before exists, the value is
// unchanged and either a list is given or the section already holds the key. So SaveChangedOptions
// still writes an unchanged key the section lacks, while SaveChangedKeys writes only listed keys
// that changed.
int TFtpOptionsObject::Save(int n, const TFtpOptionsObject* before, const std::vector<std::string>* only,
                            const std::function<void()>& check) const
{
    const std::string sec = Section(n);
    // A key the section lacks is written whether changed or not: nobody
    // set it, and the file then says what the program used. Not so for a
    // list of keys: a form writes only what the user changed.
    std::set<std::string> present;
    // The section's keys are read only for SaveChangedOptions; lower-cased so the match ignores
    // case as FindValue does.
    if (before && !only)
        for (const std::string& key : IniFile(ProfilesFileName()).ReadSection(sec))
            present.insert(AsciiLower(key));
    auto listed = [&](const char* key) {
        return !only ||
               std::any_of(only->begin(), only->end(), [key](const std::string& k) { return SameText(k, key); });
    };
    auto unchanged = [&](const char* key, bool same) {
        return !listed(key) || (before && same && (only || present.count(AsciiLower(key))));
    };
    std::vector<IniWrite> writes;
    writes.reserve(OptionTable().size() + 2);
    for (const KeyField& kf : OptionTable()) {
        if (unchanged(kf.key,
                      before && std::visit([&](auto member) { return this->*member == before->*member; }, kf.field)))
            continue;
        std::string value = std::visit(
            [this](auto member) -> std::string {
                const auto& v = this->*member;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    return v ? "1" : "0";
                else if constexpr (std::is_same_v<T, int64_t>)
                    return std::to_string(v);
                else
                    return v;
            },
            kf.field);
        writes.push_back({sec, kf.key, std::move(value)});
        // AdminPassword holds the scrambled text, and the flag written with it tells Load not to
        // scramble it again.
        if (std::string_view(kf.key) == "AdminPassword")
            writes.push_back({"Global", GlobalFlag(n), "1"});
    }
    if (!unchanged("SystemLogs", before && SystemLogs == before->SystemLogs))
        writes.push_back({sec, "SystemLogs", SystemLogsText()});
    // Nothing to write returns 0 before the file is opened, so check never runs: SaveChangedKeys
    // with {"Port"} and an unchanged Port writes nothing.
    if (writes.empty())
        return 0;
    IniFile(ProfilesFileName(), 0600).WriteStrings(writes, check);
    // The count includes the [Global] flag entry that goes with a password write.
    return int(writes.size());
}

void TFtpOptionsObject::SetAdminPassword(const std::string& plain)
{
    AdminPassword = ScrambleToHex(plain, AdminKey());
}

std::string TFtpOptionsObject::GetAdminPassword() const
{
    return UnscrambleFromHex(AdminPassword, AdminKey());
}

// A stored value that can't be unscrambled throws, and is treated as open rather than usable.
bool TFtpOptionsObject::AdminPasswordIsOpen() const
{
    try {
        const std::string plain = GetAdminPassword();
        return plain.empty() || plain == BuiltIns().DefaultAdminPassword;
    } catch (const std::exception&) {
        return true;
    }
}

// One '1' or '0' per flag, 13 characters, read back by ReadValues in the same order.
std::string TFtpOptionsObject::SystemLogsText() const
{
    std::string s;
    for (bool b : SystemLogs)
        s += b ? '1' : '0';
    return s;
}

// Compares every table member plus SystemLogs and ServerNumber, so the same options loaded for two
// profiles differ; OnLoadError is not compared.
bool TFtpOptionsObject::operator==(const TFtpOptionsObject& o) const
{
    for (const KeyField& kf : OptionTable()) {
        bool same = std::visit([&](auto member) { return this->*member == o.*member; }, kf.field);
        if (!same)
            return false;
    }
    return SystemLogs == o.SystemLogs && ServerNumber == o.ServerNumber;
}

// nullopt both for an unknown key (SystemLogs included, being outside the table) and for a known
// key without limits.
std::optional<TOptionRange> OptionRange(const std::string& key)
{
    for (const KeyField& kf : OptionTable())
        if (SameText(key, kf.key))
            return kf.range;
    return std::nullopt;
}

TFtpOptionsObject DefaultOptions(int n)
{
    TFtpOptionsObject o;
    ReadValues(o, n, {});
    o.SetAdminPassword(BuiltIns().DefaultAdminPassword);
    return o;
}

// Port 8882 gives "PlmAdminSession_8882", so administrations on different ports of one host keep
// separate sessions.
std::string AdminSessionCookieName(int adminPort)
{
    return "PlmAdminSession_" + std::to_string(adminPort);
}

} // namespace pellom
