// The login table: who may log in to which profile. Shared by the login
// check's unit tests and the FTP login tests, which run the same rows
// through USER/PASS.
//
// Use: point UsersFileName() and the settings folder at temp folders, call
// PrepareLoginWorld(row.world, homeBase), plant FakeSystemLogon with
// SetNTLogonFactory, then log in with row.user / row.password on row.server.
#pragma once
#include "common/login.h"
#include "common/profile_options.h"
#include "common/scrambler.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellom::testing {

struct LoginWorld {
    bool anonymousOption = true;  // [FTP_n] Anonymous of profiles 1 and 2
    bool storedAnonymous = false; // a stored account "anonymous" / "anonpw"
    bool ntService = false;       // [GeneralRegistry] NTService
    bool ntAllowLogon = false;    // [FTP_n] NTAllowLogon of profiles 1 and 2
};

struct LoginCase {
    const char* what;
    LoginWorld world;
    std::string user;
    std::string password;
    int server;
    bool force; // ForceAnonymous
    bool accepted;
    bool systemAccount; // needs FakeSystemLogon (not reachable over FTP without it)
};

// The one system account that FakeSystemLogon knows.
inline const char* kSystemUser = "sysuser";
inline const char* kSystemPassword = "syspw";

// A system logon that accepts kSystemUser / kSystemPassword only.
class FakeSystemLogon : public TNTLogon {
public:
    bool Logon() override
    {
        if (UserName == kSystemUser && Password == kSystemPassword && LogonType == 3) {
            userToken_ = 42;
            errorCode_ = 0;
            return true;
        }
        errorCode_ = 1326; // bad user name or password
        return false;
    }
    bool Logoff(uintptr_t token) override
    {
        errorCode_ = token == 42 ? 0 : 6;
        return token == 42;
    }
};

inline const std::vector<LoginCase>& LoginCases()
{
    const LoginWorld plain;
    LoginWorld anonOff;
    anonOff.anonymousOption = false;
    LoginWorld storedAnon;
    storedAnon.storedAnonymous = true;
    LoginWorld service;
    service.ntService = true;
    LoginWorld serviceNotAllowed = service;
    LoginWorld serviceAllowed = service;
    serviceAllowed.ntAllowLogon = true;
    LoginWorld allowedNoService;
    allowedNoService.ntAllowLogon = true;

    static const std::vector<LoginCase> cases = {
        {"stored account, no profile list", plain, "Bob", "secret", 2, false, true, false},
        {"stored account, wrong password", plain, "Bob", "Secret", 2, false, false, false},
        {"stored account, empty password", plain, "Bob", "", 2, false, false, false},
        {"profile list '1, 2' on profile 2", plain, "carol", "pw2", 2, false, true, false},
        {"profile list '1' on profile 2", plain, "dave", "pw3", 2, false, false, false},
        {"profile list '1' on profile 1", plain, "dave", "pw3", 1, false, true, false},
        {"names are case-sensitive", plain, "bob", "secret", 2, false, false, false},
        {"blocked account: refusing is the caller's task", plain, "erin", "pw4", 1, false, true, false},
        {"anonymous in any case, any password", plain, "ANONYMOUS", "guest@x", 1, false, true, false},
        {"anonymous with an empty password", plain, "anonymous", "", 1, false, true, false},
        {"anonymous option off", anonOff, "anonymous", "guest@x", 1, false, false, false},
        {"anonymous option off, forced", anonOff, "Anonymous", "guest@x", 1, true, true, false},
        {"stored 'anonymous', its own password", storedAnon, "anonymous", "anonpw", 1, false, true, false},
        {"stored 'anonymous', any non-empty password", storedAnon, "anonymous", "whatever", 1, false, true, false},
        {"stored 'anonymous', empty password", storedAnon, "anonymous", "", 1, false, false, false},
        // With anonymous logins off the stored account is an account like
        // any other: its own password only, in any case of its name.
        {"stored 'anonymous' with the option off, any password",
         {false, true, false, false},
         "anonymous",
         "x",
         1,
         false,
         false,
         false},
        {"stored 'anonymous' with the option off, another case",
         {false, true, false, false},
         "ANONYMOUS",
         "x",
         1,
         false,
         false,
         false},
        {"stored 'anonymous' with the option off, its own password",
         {false, true, false, false},
         "anonymous",
         "anonpw",
         1,
         false,
         true,
         false},
        {"stored 'anonymous' with the option off, forced",
         {false, true, false, false},
         "anonymous",
         "x",
         1,
         true,
         true,
         false},
        {"unknown name", plain, "mallory", "secret", 1, false, false, false},
        {"empty name", plain, "", "", 1, false, false, false},
        {"system account without the service", allowedNoService, kSystemUser, kSystemPassword, 1, false, false, true},
        {"system account not allowed by the profile", serviceNotAllowed, kSystemUser, kSystemPassword, 1, false, false,
         true},
        {"system account", serviceAllowed, kSystemUser, kSystemPassword, 1, false, true, true},
        {"system account, wrong password", serviceAllowed, kSystemUser, "nope", 1, false, false, true},
        {"system account name that is a path", serviceAllowed, "../sysuser", kSystemPassword, 1, false, false, true},
    };
    return cases;
}

// Writes the accounts and options of World. Accounts go to UsersFileName(),
// options to the profile INI file of the settings folder; the system
// accounts' homes go below HomeBase.
inline void PrepareLoginWorld(const LoginWorld& world, const std::string& homeBase)
{
    // One write per file: every write is an fsync'd rewrite, and the table
    // prepares a fresh world for each row.
    std::string users;
    auto add = [&users](const std::string& login, const std::string& password, const std::string& profiles,
                        bool blocked) {
        TUserProfile u;
        u.Login = login;
        u.SetPassword(password);
        u.HomeDir = "/srv/ftp/" + login;
        u.ActiveProfiles = profiles;
        u.Blocked = blocked;
        u.CanRead = true;
        u.UserGroup = "staff";
        u.MaxConnections = 5;
        users += ScrambleToHex(u.SaveToLine(), UserKey()) + "\r\n";
    };
    add("Bob", "secret", "", false);
    add("carol", "pw2", "1, 2", false);
    add("dave", "pw3", "1", false);
    add("erin", "pw4", "", true);
    if (world.storedAnonymous)
        add("anonymous", "anonpw", "", false);
    RewriteFileLocked(
        UsersFileName(),
        [&users](const std::optional<std::string>& old) {
            std::string out = old.value_or(std::string());
            if (!out.empty() && out.back() != '\n')
                out += "\r\n";
            return std::optional<std::string>(out + users);
        },
        0600);

    std::vector<IniWrite> options = {{"GeneralRegistry", "NTService", world.ntService ? "1" : "0"}};
    for (int n = 1; n <= 2; ++n) {
        const std::string sec = "FTP_" + std::to_string(n);
        options.push_back({sec, "Anonymous", world.anonymousOption ? "1" : "0"});
        options.push_back({sec, "NTAllowLogon", world.ntAllowLogon ? "1" : "0"});
        options.push_back({sec, "NTUserLocation", homeBase + "/%%USER%%"});
        options.push_back({sec, "NTDomain", "CORP"});
        options.push_back({sec, "DefaultDirectory", homeBase});
        options.push_back({sec, "AnonymousDirectory", homeBase + "/anonymous"});
    }
    IniFile(ProfilesFileName()).WriteStrings(options);
}

inline void UseFakeSystemLogon()
{
    SetNTLogonFactory([] { return std::make_unique<FakeSystemLogon>(); });
}

} // namespace pellom::testing
