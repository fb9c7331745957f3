#include "common/serverfolders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pellom;

// A folder named with %%User%% parts stands for every login's folder: a
// home may hold or lie in none but the own login's, whether or not the
// folder exists yet. Paths here exist nowhere, so no link resolves.
TEST(ProtectedFolder, PerLoginFoldersLeaveOnlyTheOwnOne)
{
    const std::string users = "/nowhere-pf/p1/users";
    const std::vector<TProtectedFolder> folders = {
        {users + "/%%User%%", "the users' folder of profile 1", true, "bob"},
        {"/nowhere-pf/sys/pre%%USER%%post/ftp", "the system logins' folder of profile 1", true, "bob"},
        {"/nowhere-pf/any/%%User%%", "a folder of no login", true},
    };
    const struct {
        std::string home, refusal; // empty: may be a home
    } rows[] = {
        {users, "holds the users' folder of profile 1"},
        {"/nowhere-pf/p1", "holds the users' folder of profile 1"},
        {"/", "holds the users' folder of profile 1"},
        {users + "/eve", "lies in the users' folder of profile 1"},
        {users + "/eve/in/deep", "lies in the users' folder of profile 1"},
        {users + "/bobby", "lies in the users' folder of profile 1"},
        {users + "/bob/../eve", "lies in the users' folder of profile 1"},
        {users + "/bob", ""},
        {users + "/bob/in", ""},
        {"/nowhere-pf/p1/users2", ""},
        {"/nowhere-pf/sys", "holds the system logins' folder of profile 1"},
        {"/nowhere-pf/sys/preevepost", "lies in the system logins' folder of profile 1"},
        {"/nowhere-pf/sys/preevepost/ftp/in", "lies in the system logins' folder of profile 1"},
        {"/nowhere-pf/sys/prebobpost/ftp", ""},
        {"/nowhere-pf/sys/prepost", ""}, // a login is never empty
        {"/nowhere-pf/sys/other", ""},
        {"/nowhere-pf/any/bob", "lies in a folder of no login"},
        {"/nowhere-pf/elsewhere", ""},
    };
    for (const auto& r : rows) {
        const std::string why = ProtectedFolderRefusal(r.home, folders);
        if (r.refusal.empty())
            EXPECT_EQ(why, "") << r.home;
        else
            EXPECT_EQ(why.rfind(r.refusal + ":", 0), 0u) << r.home << ": " << why;
    }
}
