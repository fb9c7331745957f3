#include "common/profile_options.h"

#include "common/builtin.h"
#include "common/fields.h"
#include "common/scrambler.h"
#include "platform/ini.h"
#include "platform/paths.h"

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
const char* const kSystemLogsDefault = "1011100110011";

using O = TFtpOptionsObject;
using Field = std::variant<int64_t O::*, bool O::*, std::string O::*>;

struct KeyField {
    const char* key;
    Field field;
};

// Every option in the order SaveOptions writes them; the [Global] flag is
// written together with AdminPassword and SystemLogs comes last.
const std::vector<KeyField>& SaveTable()
{
    static const std::vector<KeyField> t = {
        {"Port", &O::Port},
        {"Addr", &O::Addr},
        {"Banner", &O::Banner},
        {"IdleTimeout", &O::IdleTimeout},
        {"AllowPASV", &O::AllowPASV},
        {"Anonymous", &O::Anonymous},
        {"AnonymousGroup", &O::AnonymousGroup},
        {"StartOnBoot", &O::StartOnBoot},
        {"AllowedIps", &O::AllowedIps},
        {"DisAllowedIps", &O::DisAllowedIps},
        {"AllowMultipleLogins", &O::AllowMultipleLogins},
        {"NumClientLogins", &O::NumClientLogins},
        {"RemoteAdmin", &O::RemoteAdmin},
        {"AdminPort", &O::AdminPort},
        {"SupervisorEmail", &O::SupervisorEmail},
        {"SupervisorName", &O::SupervisorName},
        {"SmtpServer", &O::SmtpServer},
        {"AdminLogin", &O::AdminLogin},
        {"AdminPassword", &O::AdminPassword},
        {"AdminAddr", &O::AdminAddr},
        {"AnonymWriteDirs", &O::AnonymWriteDirs},
        {"MsgAnonym", &O::MsgAnonym},
        {"MsgAuth", &O::MsgAuth},
        {"Goodbye", &O::Goodbye},
        {"MaxConnections", &O::MaxConnections},
        {"SpeedLimit", &O::SpeedLimit},
        {"DefaultDirectory", &O::DefaultDirectory},
        {"AnonymousDirectory", &O::AnonymousDirectory},
        {"Servername", &O::ServerName},
        {"NTUserGroup", &O::NTUserGroup},
        {"NTAllowLogon", &O::NTAllowLogon},
        {"NTDomain", &O::NTDomain},
        {"NTUserLocation", &O::NTUserLocation},
        {"NTCanRead", &O::NTCanRead},
        {"NTCanWrite", &O::NTCanWrite},
        {"NTCanMkd", &O::NTCanMkd},
        {"NTCanDele", &O::NTCanDele},
        {"NTCanRmd", &O::NTCanRmd},
        {"NTQuota", &O::NTQuota},
        {"NTSpeedLimit", &O::NTSpeedLimit},
        {"NTCanZip", &O::NTCanZip},
        {"NTCanUnZip", &O::NTCanUnZip},
        {"NTCanCopy", &O::NTCanCopy},
        {"NTCanExec", &O::NTCanExec},
        {"NTCanChangePass", &O::NTCanChangePass},
        {"BanningOn", &O::BanningOn},
        {"BanRetries", &O::BanRetries},
        {"BanHours", &O::BanHours},
        {"AdminCanChange", &O::AdminCanChange},
        {"KickingOn", &O::KickingOn},
        {"KickRetries", &O::KickRetries},
        {"KeepLogsDays", &O::KeepLogsDays},
        {"KeepMonthLogsDays", &O::KeepMonthLogsDays},
    };
    return t;
}

std::string Section(int n)
{
    return "FTP_" + std::to_string(n);
}

std::string GlobalFlag(int n)
{
    return "4.8.0.0_" + std::to_string(n);
}

} // namespace

std::string ProfilesFileName()
{
    return SettingsFile("PellomProfiles.dat");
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

void TFtpOptionsObject::Load(int n, bool sideEffects)
{
    const std::string file = ProfilesFileName();
    IniFile ini(file, 0600);
    const std::string sec = Section(n);
    // One read of the section: a login of the anonymous account loads the
    // options every time.
    const std::vector<std::pair<std::string, std::string>> values = ini.ReadSectionValues(sec);
    auto find = [&](const char* key) -> const std::string* {
        for (const auto& kv : values)
            if (SameText(kv.first, key))
                return &kv.second;
        return nullptr;
    };
    auto text = [&](const char* key, const std::string& def) {
        const std::string* v = find(key);
        return v ? *v : def;
    };
    auto integer = [&](const char* key, int64_t def) {
        const std::string* v = find(key);
        return v ? ParseIniInteger(*v).value_or(def) : def;
    };
    auto boolean = [&](const char* key, bool def) { return integer(key, def ? 1 : 0) != 0; };
    auto ensureFolder = [&](const std::string& path) {
        std::error_code ec;
        if (sideEffects && !std::filesystem::is_directory(path, ec))
            ForceDirectoriesEx(path, false, OnLoadError);
    };
    const std::string server = ServerDir;
    const BuiltInDefaults& builtIn = BuiltIns();

    Port = integer("Port", 21);
    Addr = text("Addr", "0.0.0.0");
    Banner = text("Banner", "FTP Server ready");
    IdleTimeout = integer("IdleTimeout", 900);
    AllowPASV = boolean("AllowPASV", true);
    Anonymous = boolean("Anonymous", true);
    AnonymousGroup = text("AnonymousGroup", "_Anonymous");
    StartOnBoot = boolean("StartOnBoot", false);
    AllowedIps = text("AllowedIps", "*.*.*.*");
    DisAllowedIps = text("DisAllowedIps", "");
    AllowMultipleLogins = boolean("AllowMultipleLogins", true);
    NumClientLogins = integer("NumClientLogins", 10);
    RemoteAdmin = boolean("RemoteAdmin", true);
    AdminPort = integer("AdminPort", 8879 + static_cast<int64_t>(n));
    SupervisorEmail = text("SupervisorEmail", "");
    SupervisorName = text("SupervisorName", "");
    SmtpServer = text("SmtpServer", "");
    AdminLogin = text("AdminLogin", builtIn.DefaultAdminLogin);

    // The stored password is scrambled once per profile; the flag tells
    // whether that has happened.
    if (ini.ReadBool("Global", GlobalFlag(n), false)) {
        if (find("AdminPassword"))
            AdminPassword = text("AdminPassword", "");
        else
            SetAdminPassword(builtIn.DefaultAdminPassword);
    } else {
        SetAdminPassword(text("AdminPassword", builtIn.DefaultAdminPassword));
        if (sideEffects) {
            try {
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

    AdminAddr = text("AdminAddr", Addr);
    if (AdminAddr == "0.0.0.0")
        AdminAddr = DefaultLocalIP;
    MsgAnonym = text("MsgAnonym", kMsgAnonym);
    MsgAuth = text("MsgAuth", kMsgAuth);
    Goodbye = text("Goodbye", "Thank you for your visit.");
    AnonymWriteDirs = text("AnonymWriteDirs", "");
    MaxConnections = integer("MaxConnections", 0);
    SpeedLimit = integer("SpeedLimit", 0);
    DefaultDirectory = text("DefaultDirectory", server + "/ftproot/users");
    ensureFolder(DefaultDirectory);
    AnonymousDirectory = text("AnonymousDirectory", server + "/ftproot/anonymous");
    ensureFolder(AnonymousDirectory);
    ServerName = text("Servername", "FTP Server");
    NTAllowLogon = boolean("NTAllowLogon", false);
    NTUserGroup = text("NTUserGroup", "_Manual");
    NTDomain = text("NTDomain", "");
    NTUserLocation = text("NTUserLocation", DefaultDirectory + "/%%USER%%");
    NTCanRead = boolean("NTCanRead", true);
    NTCanWrite = boolean("NTCanWrite", true);
    NTCanMkd = boolean("NTCanMkd", true);
    NTCanDele = boolean("NTCanDele", NTCanWrite);
    NTCanRmd = boolean("NTCanRmd", NTCanDele);
    NTQuota = integer("NTQuota", 100);
    NTCanZip = boolean("NTCanZip", false);
    NTCanUnZip = boolean("NTCanUnZip", false);
    NTCanCopy = boolean("NTCanCopy", false);
    NTCanExec = boolean("NTCanExec", false);
    NTCanChangePass = boolean("NTCanChangePass", false);
    BanningOn = boolean("BanningOn", true);
    BanRetries = integer("BanRetries", 3);
    BanHours = integer("BanHours", 2);
    KickingOn = boolean("KickingOn", true);
    KickRetries = integer("KickRetries", 15);
    NTSpeedLimit = integer("NTSpeedLimit", 0);
    AdminCanChange = boolean("AdminCanChange", true);
    KeepLogsDays = integer("KeepLogsDays", 0);
    KeepMonthLogsDays = integer("KeepMonthLogsDays", 0);
    const std::string logs = text("SystemLogs", kSystemLogsDefault);
    for (size_t i = 0; i < logs.size() && i < SystemLogs.size(); ++i)
        SystemLogs[i] = logs[i] == '1';

    ServerNumber = n;
}

void TFtpOptionsObject::SaveOptions(int n) const
{
    Save(n, nullptr);
}

int TFtpOptionsObject::SaveChangedOptions(int n, const TFtpOptionsObject& before) const
{
    return Save(n, &before);
}

int TFtpOptionsObject::Save(int n, const TFtpOptionsObject* before) const
{
    const std::string sec = Section(n);
    // A key the section lacks is written whether changed or not: nobody
    // set it, and the file then says what the program used.
    std::set<std::string> present;
    if (before)
        for (const std::string& key : IniFile(ProfilesFileName()).ReadSection(sec))
            present.insert(AsciiLower(key));
    auto unchanged = [&](const char* key, bool same) { return before && same && present.count(AsciiLower(key)); };
    std::vector<IniWrite> writes;
    writes.reserve(SaveTable().size() + 2);
    for (const KeyField& kf : SaveTable()) {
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
        if (std::string_view(kf.key) == "AdminPassword")
            writes.push_back({"Global", GlobalFlag(n), "1"});
    }
    if (!unchanged("SystemLogs", before && SystemLogs == before->SystemLogs))
        writes.push_back({sec, "SystemLogs", SystemLogsText()});
    if (writes.empty())
        return 0;
    IniFile(ProfilesFileName(), 0600).WriteStrings(writes);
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

bool TFtpOptionsObject::AdminPasswordIsOpen() const
{
    try {
        const std::string plain = GetAdminPassword();
        return plain.empty() || plain == BuiltIns().DefaultAdminPassword;
    } catch (const std::exception&) {
        return true;
    }
}

std::string TFtpOptionsObject::SystemLogsText() const
{
    std::string s;
    for (bool b : SystemLogs)
        s += b ? '1' : '0';
    return s;
}

bool TFtpOptionsObject::operator==(const TFtpOptionsObject& o) const
{
    for (const KeyField& kf : SaveTable()) {
        bool same = std::visit([&](auto member) { return this->*member == o.*member; }, kf.field);
        if (!same)
            return false;
    }
    return SystemLogs == o.SystemLogs && ServerNumber == o.ServerNumber;
}

std::string AdminSessionCookieName(int adminPort)
{
    return "PlmAdminSession_" + std::to_string(adminPort);
}

} // namespace pellom
