// Cost of one login check (AuthenticateUser) against a user file of many
// accounts: the first and the last account, the anonymous account (which
// loads the profile's options) and an unknown name (a full scan).
// Usage: bench_login [accounts=1000] [rounds=200]
#include "common/groups.h"
#include "common/login.h"
#include "common/profile_options.h"
#include "common/scrambler.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace pellom;

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellom-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        return 1;
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/settings");
    std::filesystem::create_directories(dir + "/server/Data");
    ::setenv("PELLOM_WINDIR", (dir + "/settings").c_str(), 1);
    IniFile(ProfilesFileName()).WriteString("GeneralRegistry", "ServerLocation", dir + "/server/LvFTPSrv");
    InitServerGlobals();
    SetUsersFileName(dir + "/server/Data/Users.dat");
    {
        // Scoped so that the options object is gone before any login is timed.
        TFtpOptionsObject o;
        o.LoadOptions(1);
        o.SaveOptions(1); // a full [FTP_1] section, as the configuration program leaves it
    }
    std::string content;
    // Account i is user<i> with password pw<i>. Each saved line is scrambled to hex with the user
    // key and ends with CRLF, and the whole file is written once afterwards.
    for (int i = 0; i < count; ++i) {
        TUserProfile u;
        u.Login = "user" + std::to_string(i);
        u.SetPassword("pw" + std::to_string(i));
        u.HomeDir = dir + "/server/ftproot/users/" + u.Login;
        u.UserGroup = "staff";
        u.CanRead = true;
        content += ScrambleToHex(u.SaveToLine(), UserKey()) + "\r\n";
    }
    WriteFileAtomic(UsersFileName(), content);
    std::printf("user file: %zu bytes\n", content.size());
    TUserGroups groups;

    struct Case {
        const char* what;
        std::string user, password;
    };
    // The last account is user<count-1>, for example user999 and pw999 for the default 1000; with
    // a count of 1, the first and last cases check the same account.
    const Case cases[] = {
        {"first account", "user0", "pw0"},
        {"last account", "user" + std::to_string(count - 1), "pw" + std::to_string(count - 1)},
        {"anonymous", "anonymous", "guest@"},
        {"unknown name", "nobody", "x"},
    };
    for (const Case& c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        int accepted = 0;
        for (int r = 0; r < rounds; ++r) {
            // A new empty pointer each round, so no profile from an earlier call is carried into
            // the next.
            std::unique_ptr<TUserProfile> p;
            accepted += AuthenticateUser(p, groups, c.user, c.password, 1, false) ? 1 : 0;
        }
        // The total is divided by rounds to give the mean: 200 rounds taking 40000 us print 200.0
        // us per login.
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
        // accepted counts the calls that returned true, so each line shows the outcome of the
        // check as well as its cost.
        std::printf("%-14s %8.1f us per login (%d accounts, %d of %d accepted)\n", c.what, us, count, accepted, rounds);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
