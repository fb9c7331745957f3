/*
 * Runs AuthenticateUser against a table of login cases and against hand-built settings, groups and
 * user files. Each test uses a fresh DataModelEnv, and PrepareLoginWorld fills its homes folder.
 * The checks cover the profile that comes back: anonymous accounts take options from the FTP_<n>
 * section of the profile they log on through, and groups set to Mode 1 supply rights. A system
 * account is Transient and its home folder is made at login. The PAM service name comes from a
 * setting.
 */
#include "datamodel_env.h"
#include "login_cases.h"

#include "common/groups.h"
#include "common/login.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;
using namespace pellom::testing;

TEST(Login, Table)
{
    // Each case gets its own environment and world, so settings written for one case cannot reach
    // the next.
    for (const LoginCase& c : LoginCases()) {
        SCOPED_TRACE(c.what);
        DataModelEnv env;
        PrepareLoginWorld(c.world, env.dir.path + "/homes");
        UseFakeSystemLogon();
        TUserGroups groups;
        std::unique_ptr<TUserProfile> profile = std::make_unique<TUserProfile>();
        // The profile is passed as its unique_ptr by reference; a refused login leaves it null, as
        // the check below shows.
        const bool ok = AuthenticateUser(profile, groups, c.user, c.password, c.server, c.force);
        EXPECT_EQ(ok, c.accepted);
        EXPECT_EQ(profile != nullptr, c.accepted);
        if (ok) {
            EXPECT_EQ(profile->Login, c.user);
        }
    }
}

TEST(Login, AnonymousAccountTakesTheProfileOptions)
{
    DataModelEnv env;
    PrepareLoginWorld({}, env.dir.path + "/homes");
    IniFile ini = env.Ini();
    // These keys sit under FTP_2 because the anonymous login below is made through server profile
    // 2, the fifth argument.
    ini.WriteInteger("FTP_2", "SpeedLimit", 3000);
    ini.WriteInteger("FTP_2", "NumClientLogins", 4);
    ini.WriteBool("FTP_2", "AllowMultipleLogins", false);
    ini.WriteString("FTP_2", "AnonymousGroup", "guests");
    TUserGroups groups;
    // The group is added as "Guests" but named "guests" in the setting, yet its upload right
    // reaches the profile, so the names meet regardless of case.
    TGroupItem& guests = groups.AddGroup("Guests");
    guests.Mode = 1;
    guests.CanWrite = true;
    guests.SpeedLimit = 100000; // only lowers a larger limit
    guests.MaxConnections = 2;  // only raises a smaller limit
    std::unique_ptr<TUserProfile> p;
    ASSERT_TRUE(AuthenticateUser(p, groups, "Anonymous", "me@x", 2, false));
    EXPECT_EQ(p->Login, "Anonymous");
    EXPECT_EQ(p->GetPassword(), "me@x");
    EXPECT_EQ(p->RightsToString(), "0000011000"); // download, plus the group's upload
    EXPECT_EQ(p->SpeedLimit, 3000);
    EXPECT_EQ(p->MaxConnections, 4);
    EXPECT_FALSE(p->AllowMultipleLogin);
    // UserGroup keeps the setting's own spelling, not the group's.
    EXPECT_EQ(p->UserGroup, "guests");
    EXPECT_EQ(p->HomeDir, env.dir.path + "/homes/anonymous");
    // ActiveProfiles records, as text, the profile number the login came through.
    EXPECT_EQ(p->ActiveProfiles, "2");
    EXPECT_FALSE(p->Transient);
}

TEST(Login, StoredAccountGetsItsGroups)
{
    DataModelEnv env;
    PrepareLoginWorld({}, env.dir.path + "/homes");
    TUserGroups groups;
    // Mode 1 makes this group's rights replace the account's own, which is why CanRead turns out
    // false below.
    TGroupItem& staff = groups.AddGroup("STAFF");
    staff.Mode = 1;
    staff.CanMkd = true;
    // The group's alias is carried into the profile, giving it exactly one.
    staff.AddAlias("/srv/share", "Share", false, "r--");
    std::unique_ptr<TUserProfile> p;
    ASSERT_TRUE(AuthenticateUser(p, groups, "Bob", "secret", 1, false));
    // Controlled by its group: the group's rights, not its own download.
    EXPECT_TRUE(p->CanMkd);
    EXPECT_FALSE(p->CanRead);
    ASSERT_EQ(p->AliasCount(), 1);
    // The stored account keeps its own home folder, not one under the test's homes folder.
    EXPECT_EQ(p->HomeDir, "/srv/ftp/Bob");
}

TEST(Login, SystemAccountGetsRightsOnlyFromControllingGroups)
{
    DataModelEnv env;
    LoginWorld w;
    w.ntService = w.ntAllowLogon = true;
    PrepareLoginWorld(w, env.dir.path + "/homes");
    UseFakeSystemLogon();
    IniFile ini = env.Ini();
    // Neither listed group exists in the first, empty group set, so the system account gets no
    // rights, no quota and no connection limit.
    ini.WriteString("FTP_1", "NTUserGroup", "Staff;Nobody");

    TUserGroups none;
    std::unique_ptr<TUserProfile> p;
    // With no groups at all the system account still logs on; its password is kept in the profile.
    ASSERT_TRUE(AuthenticateUser(p, none, kSystemUser, kSystemPassword, 1, false));
    EXPECT_TRUE(p->Transient);
    EXPECT_EQ(p->LogonToken, 42u);
    EXPECT_EQ(p->RightsToString(), "0000000000");
    EXPECT_EQ(p->Quota, 0);
    EXPECT_EQ(p->MaxConnections, 0);
    EXPECT_EQ(p->UserGroup, "Staff;Nobody");
    EXPECT_EQ(p->Fullname, std::string("CORP/") + kSystemUser);
    EXPECT_EQ(p->HomeDir, env.dir.path + "/homes/" + kSystemUser);
    // The home folder under the homes location is created during login; the next test shows that
    // failing to create it is an error.
    EXPECT_TRUE(std::filesystem::is_directory(p->HomeDir));
    EXPECT_GT(p->Date1, 0);
    EXPECT_EQ(p->GetPassword(), kSystemPassword);
    // Never written to the user file.
    const std::string before = env.UsersText();
    // AppendUser on a transient profile leaves the user file unchanged.
    p->AppendUser();
    EXPECT_EQ(env.UsersText(), before);

    // The same pointer is reused; lowercase "staff" meets "Staff" from NTUserGroup, so read, write
    // and quota 10 now apply.
    TUserGroups groups;
    TGroupItem& staff = groups.AddGroup("staff");
    staff.Mode = 1;
    staff.CanRead = staff.CanWrite = true;
    staff.Quota = 10;
    ASSERT_TRUE(AuthenticateUser(p, groups, kSystemUser, kSystemPassword, 1, false));
    EXPECT_EQ(p->RightsToString(), "0000011000");
    EXPECT_EQ(p->Quota, 10);
}

TEST(Login, SystemAccountHomeThatCantBeMadeIsAnError)
{
    DataModelEnv env;
    LoginWorld w;
    w.ntService = w.ntAllowLogon = true;
    PrepareLoginWorld(w, env.dir.path + "/homes");
    UseFakeSystemLogon();
    // An empty NTUserLocation leaves nowhere for the home folder: login throws std::runtime_error
    // rather than returning false, and p stays null.
    env.Ini().WriteString("FTP_1", "NTUserLocation", "");
    TUserGroups groups;
    std::unique_ptr<TUserProfile> p;
    EXPECT_THROW(AuthenticateUser(p, groups, kSystemUser, kSystemPassword, 1, false), std::runtime_error);
    EXPECT_EQ(p, nullptr);
}

TEST(Login, CorruptLineBeforeTheAccountBlocksNoOne)
{
    DataModelEnv env;
    // A line that is not hex sits ahead of every account: login must skip it, still find carol,
    // and log the bad line.
    env.WriteUsers("this is no hex\r\n");
    PrepareLoginWorld({}, env.dir.path + "/homes");
    TUserGroups groups;
    std::unique_ptr<TUserProfile> p;
    EXPECT_TRUE(AuthenticateUser(p, groups, "carol", "pw2", 1, false));
    EXPECT_FALSE(env.log.empty());
}

TEST(Login, PamServiceNameIsASetting)
{
    DataModelEnv env;
    // With no setting the name is "pellom"; the GeneralRegistry PamService key replaces it on the
    // next call.
    EXPECT_EQ(PamServiceName(), "pellom");
    env.Ini().WriteString("GeneralRegistry", "PamService", "ftp");
    EXPECT_EQ(PamServiceName(), "ftp");
    // An unknown PAM service refuses (no PAM stack is configured for it).
    TPamLogon logon("pellom-test-no-such-service");
    // UserName and Password are set before Logon(); ErrorCode is read after the refusal and must
    // be nonzero.
    logon.UserName = "nobody";
    logon.Password = "x";
    EXPECT_FALSE(logon.Logon());
    EXPECT_NE(logon.ErrorCode(), 0u);
}
