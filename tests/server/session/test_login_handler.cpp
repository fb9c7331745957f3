// The shared login table run through the FTP login handler: the handler
// adds the blocked-account refusal and the anonymous name for an empty
// USER, and refuses a login whose home folder can't be made.
#include "tests/common/datamodel_env.h"
#include "tests/common/login_cases.h"

#include "common/groups.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"
#include "server/session/handlers.h"

#include <gtest/gtest.h>

using namespace pellom;

namespace {

// Records the handler's log texts and the kinds of fired events, so that a login can be checked to
// fire exactly one ekUserLoggedIn and a refusal to fire none.
class Recorder : public TActivityHandlers {
public:
    std::vector<std::string> lines;
    std::vector<int> events;
    void LogActivity(int, TMyFtpConnection*, const std::string& Text, int) override { lines.push_back(Text); }
    void FireEvent(int Kind, TMyFtpConnection*, const std::string&) override { events.push_back(Kind); }
};

// Points every stored account's home below base (the table's own homes are
// not writable here).
void MoveHomes(const std::string& base)
{
    // The logins of the shared table; a login with no stored line is skipped, not created.
    for (const char* login : {"Bob", "carol", "dave", "erin", "anonymous"}) {
        const std::string line = FindUserLine(login);
        if (line.empty())
            continue;
        TUserProfile u;
        u.LoadFromLine(line);
        // For example, base "/tmp/t/homes" and "Bob" give the home "/tmp/t/homes/Bob".
        u.HomeDir = base + "/" + login;
        UpdateUser(login, &u);
    }
}

} // namespace

TEST(LoginHandler, SharedLoginTableOverTheHandler)
{
    for (const auto& row : pellom::testing::LoginCases()) {
        if (row.force)
            continue; // ForceAnonymous is not reachable from a client
        SCOPED_TRACE(row.what);
        // Each row builds its own environment, homes and options, so no row's outcome rests on an
        // earlier row.
        DataModelEnv env;
        const std::string homes = env.dir.path + "/homes";
        pellom::testing::PrepareLoginWorld(row.world, homes);
        MoveHomes(homes);
        pellom::testing::UseFakeSystemLogon();
        // The ban control folder is set for each row and cleared again at its end.
        SetBanControlFolder(env.server + "/Data");

        Recorder h;
        h.ProfileNumber = row.server;
        h.Options = std::make_shared<TFtpOptionsObject>();
        h.Options->LoadOptions(row.server);
        h.Groups = std::make_shared<TUserGroups>();
        TFtpServer server;
        h.FtpServer = &server;
        TMyFtpConnection conn(&server);
        conn.UserName = row.user;

        // The table's verdict is overridden for the blocked account erin, and for an empty USER,
        // which follows the row's anonymousOption.
        bool expected = row.accepted;
        if (row.user == "erin")
            expected = false; // blocked
        if (row.user.empty())
            expected = row.world.anonymousOption; // an empty USER is "anonymous"
        // ok starts true, so a refusal shows only if the handler sets it false.
        bool ok = true;
        h.FtpServerAuthenticate(&server, &conn, row.user, row.password, ok);
        EXPECT_EQ(ok, expected);
        // The result flag, the user object and the socket's LoggedIn state must all agree.
        EXPECT_EQ(conn.UserObject != nullptr, expected);
        EXPECT_EQ(conn.TFtpCtrlSocket::LoggedIn, expected);
        if (expected) {
            EXPECT_EQ(h.events, std::vector<int>{ekUserLoggedIn});
            EXPECT_EQ(conn.CurrentPath, "/");
            // After a login the home folder must exist as a directory.
            EXPECT_TRUE(std::filesystem::is_directory(conn.HomeDirectory));
        } else {
            EXPECT_TRUE(h.events.empty());
        }
        SetBanControlFolder("");
    }
}

TEST(LoginHandler, HomeThatCannotBeMadeRefusesTheLogin)
{
    DataModelEnv env;
    TUserProfile u;
    u.Login = "zed";
    u.SetPassword("pw");
    // A folder below /proc can't be created, so this login must be refused even though the
    // password is right.
    u.HomeDir = "/proc/no-such-place/zed";
    u.CanRead = true;
    u.AppendUser();
    SetBanControlFolder(env.server + "/Data");
    Recorder h;
    h.ProfileNumber = 1;
    h.Options = std::make_shared<TFtpOptionsObject>();
    h.Options->LoadOptions(1);
    h.Groups = std::make_shared<TUserGroups>();
    TFtpServer server;
    h.FtpServer = &server;
    TMyFtpConnection conn(&server);
    bool ok = true;
    h.FtpServerAuthenticate(&server, &conn, "zed", "pw", ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(conn.UserObject, nullptr);
    EXPECT_FALSE(conn.TFtpCtrlSocket::LoggedIn);
    SetBanControlFolder("");
}
