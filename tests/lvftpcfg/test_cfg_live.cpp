// The control page and the open-sessions page against the real LvFTPSrv,
// with Python's ftplib as the FTP clients.
#include "config_env.h"
#include "legacy_lines.h"
#include "tests/support/live_server.h"

#include "common/groups.h"
#include "common/users.h"
#include "lvftpcfg/activesessions.h"
#include "lvftpcfg/background.h"
#include "lvftpcfg/events.h"
#include "lvftpcfg/groupeditor.h"
#include "lvftpcfg/importpellom.h"
#include "lvftpcfg/options.h"
#include "lvftpcfg/servercontrol.h"
#include "lvftpcfg/servermain.h"
#include "lvftpcfg/users.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_folder.h"
#include "common/messageport.h"
#include "platform/socket.h"

#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <QDate>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pellom;
using pellom::testsupport::WaitUntil;

namespace {

using pellom::testsupport::FreePort;

// Two logged-in ftplib sessions; on a line from stdin each says whether it
// is still served.
const char* kClients = R"(
import ftplib, sys
port = int(sys.argv[1])
sessions = []
for name in ("alice", "bob"):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=30)
    f.login(name, name + "-pw")
    sessions.append((name, f))
print("ready", flush=True)
sys.stdin.readline()
for name, f in sessions:
    try:
        f.voidcmd("NOOP")
        print(name, "alive", flush=True)
    except Exception:
        print(name, "closed", flush=True)
)";

struct LiveTest : ::testing::Test {
    bool app = (TestApp(), true); // before the message server needs the event loop
    DataModelEnv env;
    FakePrompter prompter;
    QProcess server;
    QProcess clients;
    int msgPort = FreePort();
    int ftpPort = FreePort();
    int adminPort = FreePort();
    std::unique_ptr<TfrmServerMain> main;

    // Runs before the server starts, on the prepared folders.
    virtual void Prepare() { }

    void SetUp() override
    {
        TestApp();
        namespace fs = std::filesystem;
        fs::copy(std::string(PELLOM_TEST_BIN_DIR) + "/Admin", env.server + "/Admin", fs::copy_options::recursive);
        const std::string home = env.server + "/ftproot/users";
        for (const char* name : {"alice", "bob"}) {
            fs::create_directories(home + "/" + name);
            TUserProfile u;
            u.Login = name;
            u.SetPassword(std::string(name) + "-pw");
            u.HomeDir = home + "/" + name;
            u.Fullname = std::string(name) + " Tester";
            u.CanRead = u.CanWrite = true;
            u.MaxConnections = 5;
            u.AppendUser();
        }
        env.Ini().WriteInteger("General", "NumServers", 1);
        env.Ini().WriteString("GeneralRegistry", "EventToFile", "1");
        TFtpOptionsObject o;
        o.LoadOptions(1);
        o.Addr = "127.0.0.1";
        o.Port = ftpPort;
        o.AdminAddr = "127.0.0.1";
        o.AdminPort = adminPort;
        o.RemoteAdmin = true;
        o.AdminLogin = "webadmin";
        o.SetAdminPassword("S3cret pass&word");
        o.DefaultDirectory = home;
        o.ServerName = "Live";
        o.SystemLogs.fill(true);
        o.SaveOptions(1);
        env.Ini().WriteString("FTP_1", "AllowedIps", "*.*.*.*");
        Prepare();

        const QProcessEnvironment e = pellom::testsupport::ServerEnvironment(env.settings, msgPort);
        server.setProcessEnvironment(e);
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(QString(PELLOM_TEST_BIN_DIR) + "/LvFTPSrv", {});
        ASSERT_TRUE(server.waitForStarted(20000));
        const MessageTarget target{msgPort, 5};
        ASSERT_TRUE(
            WaitUntil([&] { return AskServer(target, "8001|1|AreYouActive?") == std::string("answeryes"); }, 60000))
            << server.readAll().toStdString();

        main = std::make_unique<TfrmServerMain>();
        main->Target = target;
        main->OwnFolder = env.server;
        main->LoadProfileCombo();
    }
    void TearDown() override
    {
        if (clients.state() != QProcess::NotRunning) {
            clients.kill();
            clients.waitForFinished(10000);
        }
        AskServer({msgPort, 5}, "0|1|PlmTerminate");
        if (!server.waitForFinished(30000)) {
            server.kill();
            server.waitForFinished(10000);
        }
    }
    void StartClients()
    {
        clients.start("python3", {"-c", kClients, QString::number(ftpPort)});
        ASSERT_TRUE(WaitUntil([&] { return clients.canReadLine() || clients.state() == QProcess::NotRunning; }, 60000));
        ASSERT_EQ(clients.readLine().trimmed().toStdString(), "ready") << clients.readAllStandardError().toStdString();
    }
    // Which client sessions the server still serves.
    std::vector<std::string> ClientStates()
    {
        clients.write("go\n");
        std::vector<std::string> out;
        WaitUntil(
            [&] {
                while (clients.canReadLine())
                    out.push_back(clients.readLine().trimmed().toStdString());
                return out.size() == 2;
            },
            60000);
        return out;
    }
    void Settle()
    {
        ASSERT_TRUE(WaitUntil([&] { return BackgroundWorkCount() == 0; }, 60000));
    }
};

// One FTP session of Python's ftplib: "login" or "stor"; prints "ok" or the
// server's refusal.
const char* kFtpTry = R"(
import ftplib, io, sys
port, user, password, what = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
f = ftplib.FTP()
f.connect("127.0.0.1", port, timeout=30)
try:
    f.login(user, password)
    if what == "stor":
        f.storbinary("STOR up.txt", io.BytesIO(b"data"))
    print("ok")
except ftplib.error_perm as e:
    print(str(e)[:3])
f.close()
)";

std::string FtpTry(int port, const std::string& user, const std::string& password, const std::string& what)
{
    QProcess p;
    p.start("python3", {"-c", kFtpTry, QString::number(port), QString::fromStdString(user),
                        QString::fromStdString(password), QString::fromStdString(what)});
    if (!p.waitForFinished(60000))
        return "no answer";
    return QString(p.readAllStandardOutput()).trimmed().toStdString() + QString(p.readAllStandardError()).toStdString();
}

// The same server with a second profile on its own port.
struct LiveTwoProfilesTest : LiveTest {
    int ftpPort2 = FreePort();
    void Prepare() override
    {
        TFtpOptionsObject o;
        o.LoadOptions(1);
        o.Port = ftpPort2;
        o.AdminPort = FreePort();
        o.ServerName = "Second";
        o.SaveOptions(2);
        env.Ini().WriteString("FTP_2", "AllowedIps", "*.*.*.*");
        env.Ini().WriteInteger("General", "NumServers", 2);
        for (const char* section : {"FTP_1", "FTP_2"}) // refused logins are the point here
            for (const char* key : {"BanningOn", "KickingOn"})
                env.Ini().WriteString(section, key, "0");
    }
};

} // namespace

TEST_F(LiveTwoProfilesTest, AccountsKeepTheirProfilesWhenAProfileIsRemoved)
{
    ASSERT_TRUE(WaitUntil(
        [&] {
            return AskServer({msgPort, 5}, "8001|2|AreYouActive?") == std::string("answeryes");
        },
        60000));
    // Profile 3 goes (its section lies beyond the running server's two).
    const struct {
        const char* login;
        const char* before;
        const char* after;
        const char* onProfile1;
        const char* onProfile2;
    } cases[] = {
        {"all3", "1,2,3", "1,2", "ok", "ok"}, {"only3", "3", "0", "530", "530"}, {"three1", "3,1", "1", "ok", "530"},
        {"two3", "2,3", "2", "530", "ok"},    {"every", "", "", "ok", "ok"},
    };
    const std::string home = env.server + "/ftproot/users/alice";
    for (const auto& c : cases) {
        TUserProfile u;
        u.Login = c.login;
        u.SetPassword("pw");
        u.HomeDir = home;
        u.CanRead = true;
        u.ActiveProfiles = c.before;
        u.AppendUser();
    }
    RemoveProfileFromUsers(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        TUserProfile u;
        u.LoadFromLine(FindUserLine(c.login));
        EXPECT_EQ(u.ActiveProfiles, c.after);
        EXPECT_EQ(AllowedOnNoProfile(u.ActiveProfiles),
                  std::string(c.onProfile1) != "ok" && std::string(c.onProfile2) != "ok");
        EXPECT_EQ(FtpTry(ftpPort, c.login, "pw", "login"), c.onProfile1);
        EXPECT_EQ(FtpTry(ftpPort2, c.login, "pw", "login"), c.onProfile2);
    }
}

TEST_F(LiveTest, SessionsViewListsShowsAndClosesOneSession)
{
    StartClients();
    TfrmActiveSessions page(*main);
    page.OwnFolder = env.dir.path;
    page.SetProfile(1);
    Settle();
    ASSERT_EQ(page.lvSessions.size(), 2u) << page.StatusText;
    EXPECT_EQ(page.lvSessions[0].User, "alice");
    EXPECT_EQ(page.lvSessions[0].FullName, "alice Tester");
    EXPECT_EQ(page.lvSessions[1].User, "bob");
    EXPECT_TRUE(std::filesystem::exists(env.dir.path + "/Admin/result.txt"));

    // Details of a row over the message channel.
    page.lvSessionsChange(1);
    Settle();
    EXPECT_EQ(page.CurrentID(), page.lvSessions[1].ID);
    EXPECT_NE(page.Details.find("bob"), std::string::npos) << page.Details;

    // Another page whose rows came without a login: the server refuses the
    // close and the row stays.
    TfrmActiveSessions stranger(*main);
    stranger.LoadSessionList("alice|alice Tester|now|" + page.lvSessions[0].ID + "\r\n");
    stranger.lvSessionsIndex = 0;
    stranger.Closesession1Click();
    Settle();
    EXPECT_EQ(stranger.lvSessions.size(), 1u);
    EXPECT_FALSE(stranger.StatusText.empty());

    page.lvSessionsIndex = 1;
    page.Closesession1Click();
    Settle();
    ASSERT_EQ(page.lvSessions.size(), 1u) << page.StatusText;
    EXPECT_EQ(page.lvSessions[0].User, "alice");
    EXPECT_EQ(ClientStates(), (std::vector<std::string>{"alice alive", "bob closed"}));
}

TEST_F(LiveTest, RefusedLoginIsReportedNotListed)
{
    StartClients();
    TFtpOptionsObject o;
    o.LoadOptions(1);
    o.SetAdminPassword("wrong"); // only this side believes it
    o.SaveOptions(1);
    TfrmActiveSessions page(*main);
    page.SetProfile(1);
    Settle();
    EXPECT_TRUE(page.lvSessions.empty());
    EXPECT_NE(page.StatusText.find("Login"), std::string::npos) << page.StatusText;

    // Closing all sessions with that login fails and says so.
    main->FormShow({});
    Settle();
    prompter.yesNo = {true};
    main->Control()->btnCloseClick();
    Settle();
    EXPECT_TRUE(prompter.infos.empty());
    ASSERT_FALSE(prompter.errors.empty());
    EXPECT_EQ(ClientStates(), (std::vector<std::string>{"alice alive", "bob alive"}));
}

TEST_F(LiveTest, ControlPageStopsStartsAndClosesAllSessions)
{
    main->FormShow({});
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 60000));
    Settle();
    TfrmServerControl& control = *main->Control();
    const MessageTarget target{msgPort, 5};
    EXPECT_TRUE(control.btnStopEnabled);

    control.btnStopClick();
    Settle();
    EXPECT_EQ(AskServer(target, "8001|1|AreYouActive?"), std::string("answerno"));
    EXPECT_TRUE(control.btnStartEnabled);
    control.btnStartClick();
    Settle();
    EXPECT_EQ(AskServer(target, "8001|1|AreYouActive?"), std::string("answeryes"));
    EXPECT_TRUE(control.btnStopEnabled);

    StartClients();
    prompter.yesNo = {true};
    control.btnCloseClick();
    Settle();
    EXPECT_EQ(prompter.infos, std::vector<std::string>{"All connections were reset!"});
    EXPECT_EQ(ClientStates(), (std::vector<std::string>{"alice closed", "bob closed"}));
}

TEST_F(LiveTest, LeavingPagesTellsTheRealServerOnlyWhatItMustReadAgain)
{
    // The server logs every command it was sent: "\"<command>\" posted from".
    const std::string daily =
        env.server + "/Log/" + QDate::currentDate().toString("yyyyMMdd").toStdString() + "_1.html";
    auto posted = [&] {
        std::vector<std::string> out;
        const std::string log = ReadWholeFile(daily).value_or("");
        static const std::regex re("(?:&quot;|\")([a-z]+)(?:&quot;|\") posted from");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    main->FormShow({});
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 60000));
    Settle();
    const size_t start = posted().size();
    auto since = [&] {
        auto all = posted();
        return std::vector<std::string>(all.begin() + std::min(start, all.size()), all.end());
    };

    // A port change answered No sends nothing; untouched events send nothing.
    main->SelectPage(TfrmServerMain::pgOptions);
    main->Options()->Edit("edtFTPPort", std::to_string(ftpPort + 1));
    prompter.yesNo = {false};
    main->SelectPage(TfrmServerMain::pgEvents);
    Settle();
    main->SelectPage(TfrmServerMain::pgControl);
    Settle();
    EXPECT_TRUE(since().empty()) << since().front();

    // An idle time-out change re-initialises; closing with Events open too.
    main->SelectPage(TfrmServerMain::pgOptions);
    main->Options()->Edit("edtIdleTimeout", "777");
    main->SelectPage(TfrmServerMain::pgEvents);
    // The server writes its log in the background: wait for the line.
    WaitUntil([&] { return !since().empty(); }, 60000);
    Settle();
    EXPECT_EQ(since(), std::vector<std::string>{"reinitialize"});
    main->FormClose();
    ASSERT_TRUE(WaitUntil([&] { return main->Control() == nullptr; }, 60000));
    WaitUntil([&] { return since().size() >= 2; }, 60000);
    Settle();
    EXPECT_EQ(since(), (std::vector<std::string>{"reinitialize", "reinitialize"}));
}

namespace {

// "ok", or "refused" for any permanent error of the server.
std::string Upload(int port, const std::string& user, const std::string& password)
{
    const std::string r = FtpTry(port, user, password, "stor");
    return r == "ok" ? r : r.size() == 3 && r[0] == '5' ? "refused" : r;
}

} // namespace

TEST_F(LiveTest, GroupEditsReachTheServerWhereverTheEditorWasOpened)
{
    namespace fs = std::filesystem;
    WriteFileAtomic(env.groupsFile, std::string(kBuiltInGroupLine) + "\r\nWriters|0|1|||0000011000|0|0|1|0|0||10\r\n");
    const std::string home = env.server + "/ftproot/users/wendy";
    fs::create_directories(home);
    TUserProfile u;
    u.Login = "wendy";
    u.SetPassword("wendy-pw");
    u.HomeDir = home;
    u.UserGroup = "Writers";
    u.ActiveProfiles = "1";
    u.AppendUser();
    AskServer({msgPort, 5}, "9998|1|reinitialize"); // the groups as the test wrote them
    main->FormShow({});
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 60000));
    Settle();
    ASSERT_TRUE(WaitUntil([&] { return Upload(ftpPort, "wendy", "wendy-pw") == "ok"; }, 30000));

    // The editor as the user drives it: Writers edited, upload switched.
    auto editWriters = [&](bool upload) {
        prompter.groupsForm = [upload](TfrmGroups& f) {
            for (size_t i = 0; i < f.lbGroups.size(); ++i)
                if (f.lbGroups[i].name == "Writers")
                    f.lbGroupsIndex = int(i);
            f.btnEditClick();
            f.cbxCanWrite = upload;
            f.btnOkClick();
        };
    };
    const struct {
        const char* where;
        bool upload;
        std::function<void()> open;
    } cases[] = {
        {"View > User groups", false, [&] { main->OpenGroupEditor(); }},
        {"Options page, Groups...", true,
         [&] {
             main->SelectPage(TfrmServerMain::pgOptions);
             main->Options()->btnGroupsClick();
         }},
        {"Users page, Groups...", false,
         [&] {
             main->SelectPage(TfrmServerMain::pgUsers);
             main->Users()->SpeedButton1Click();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        editWriters(c.upload);
        c.open();
        Settle();
        // Still on that page: nothing else has told the server.
        const std::string expected = c.upload ? "ok" : "refused";
        EXPECT_TRUE(WaitUntil([&] { return Upload(ftpPort, "wendy", "wendy-pw") == expected; }, 30000));
    }
}

TEST_F(LiveTest, GroupWithoutUploadRefusesStorToNewAndCopiedMembers)
{
    namespace fs = std::filesystem;
    WriteFileAtomic(env.groupsFile, std::string(kBuiltInGroupLine) + "\r\nReaders|0|1|||0000010000|0|0|1|0|0||10\r\n");
    const std::string users = env.server + "/ftproot/users";
    // Stored before: a member whose own, hidden rights include upload.
    TUserProfile old;
    old.Login = "olga";
    old.SetPassword("olga-pw");
    old.HomeDir = users + "/olga";
    old.UserGroup = "Readers";
    old.ActiveProfiles = "1";
    old.CanRead = old.CanWrite = old.CanMkd = true;
    old.AppendUser();
    AskServer({msgPort, 5}, "9998|1|reinitialize"); // the groups as the test wrote them
    ASSERT_TRUE(WaitUntil([&] { return FtpTry(ftpPort, "olga", "olga-pw", "login") == "ok"; }, 30000));

    TfrmUsers page;
    page.InitEditor();
    page.LoadUserList();
    page.btnNewClick();
    page.edtLogin = "nina";
    page.edtPassword = "nina-pw";
    page.edtHome = users + "/nina";
    page.edtProfiles = "1";
    page.cbxGroups = "Readers";
    page.cbxGroupsChange();
    page.btnOkClick();
    page.LoadUserList();
    for (size_t i = 0; i < page.lbUsers.size(); ++i)
        if (page.lbUsers[i].login == "olga")
            page.lbUsersIndex = int(i);
    page.btnDuplicateClick();
    page.edtLogin = "otto";
    page.edtPassword = "otto-pw";
    page.edtHome = users + "/otto";
    page.btnOkClick();

    for (const char* who : {"olga", "nina", "otto"}) {
        SCOPED_TRACE(who);
        fs::create_directories(users + "/" + who);
        EXPECT_EQ(FtpTry(ftpPort, who, std::string(who) + "-pw", "login"), "ok");
        EXPECT_EQ(Upload(ftpPort, who, std::string(who) + "-pw"), "refused");
        EXPECT_FALSE(fs::exists(users + "/" + who + "/up.txt"));
    }
}

namespace {

// Logs in as one account on one port again and again until a line comes on
// stdin; prints "in" for every login let in, then how many it tried.
const char* kLoginLoop = R"(
import ftplib, select, sys, time
port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
tries = 0
print("started", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=5)
        f.login(user, password)
        print("in", flush=True)
        f.close()
    except Exception:
        pass
    tries += 1
    time.sleep(0.01)
print("tries", tries, flush=True)
)";

// "ok" when the server let the account in, else "refused" (a refusal, a
// closed connection or nobody listening). The client connects from source,
// a loopback address of its own: 127.0.0.1 is this machine's, which the
// address lists never refuse.
std::string Login(int port, const std::string& user, const std::string& password,
                  const std::string& source = "127.0.0.1")
{
    static const char* kLogin = R"(
import ftplib, sys
port, user, password, source = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
try:
    f = ftplib.FTP(source_address=(source, 0), timeout=30)
    f.connect("127.0.0.1", port)
    f.login(user, password)
    print("ok")
    f.close()
except Exception as e:
    print("refused")
)";
    QProcess p;
    p.start("python3", {"-c", kLogin, QString::number(port), QString::fromStdString(user),
                        QString::fromStdString(password), QString::fromStdString(source)});
    if (!p.waitForFinished(60000))
        return "no answer";
    return QString(p.readAllStandardOutput()).trimmed().toStdString();
}

// Three profiles on ports of their own; failed logins ban nobody.
struct LiveThreeProfilesTest : LiveTest {
    int ftpPort2 = FreePort();
    int ftpPort3 = FreePort();
    void Prepare() override
    {
        for (int n : {2, 3}) {
            TFtpOptionsObject o;
            o.LoadOptions(1);
            o.Port = n == 2 ? ftpPort2 : ftpPort3;
            o.AdminPort = FreePort();
            o.ServerName = "Profile " + std::to_string(n);
            o.SaveOptions(n);
        }
        env.Ini().WriteInteger("General", "NumServers", 3);
        for (const char* section : {"FTP_1", "FTP_2", "FTP_3"}) {
            env.Ini().WriteString(section, "AllowedIps", "*.*.*.*");
            for (const char* key : {"BanningOn", "KickingOn"})
                env.Ini().WriteString(section, key, "0");
        }
    }
};

} // namespace

// Removing profile 2 of a running server: its port stops serving before the
// user file is renumbered, the server restarts by itself, and from then on
// every account logs in exactly where its renumbered list says. Meanwhile
// an account of old profile 3 tries its luck on old profile 2's port (the
// profile that would take the renumbered "2" until a restart) all along.
TEST_F(LiveThreeProfilesTest, RemovedProfileStopsServingBeforeTheAccountsAreRenumbered)
{
    const MessageTarget target{msgPort, 5};
    for (int n : {2, 3})
        ASSERT_TRUE(WaitUntil(
            [&] { return AskServer(target, "8001|" + std::to_string(n) + "|AreYouActive?") == "answeryes"; },
            60000));
    const struct {
        const char* login;
        const char* before;
        const char* after;
        const char* onPort1;
        const char* onPort3; // old profile 3, now 2
    } cases[] = {
        {"only1", "1", "1", "ok", "refused"},      {"only2", "2", "0", "refused", "refused"},
        {"only3", "3", "2", "refused", "ok"},      {"two3", "2,3", "2", "refused", "ok"},
        {"every", "", "", "ok", "ok"},             {"one3", "1,3", "1,2", "ok", "ok"},
    };
    for (const auto& c : cases) {
        TUserProfile u;
        u.Login = c.login;
        u.SetPassword("pw");
        u.HomeDir = env.server + "/ftproot/users/alice";
        u.CanRead = true;
        u.ActiveProfiles = c.before;
        u.AppendUser();
    }
    ASSERT_EQ(Login(ftpPort2, "only3", "pw"), "refused");

    QProcess loop;
    loop.start("python3", {"-c", kLoginLoop, QString::number(ftpPort2), "only3", "pw"});
    ASSERT_TRUE(WaitUntil([&] { return loop.canReadLine(); }, 60000));
    ASSERT_EQ(loop.readLine().trimmed().toStdString(), "started");

    main->FormShow({});
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 60000));
    Settle();
    main->SelectPage(TfrmServerMain::pgProfiles);
    main->Profiles()->lvProfilesIndex = 1;
    main->Profiles()->lvProfilesChange();
    prompter.yesNo = {true}; // the removal; the restart is no question
    main->Profiles()->btnRemoveClick();
    ASSERT_TRUE(WaitUntil([&] { return main->Idle(); }, 60000));
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].rfind("Are you sure you want to remove the Server Profile ?\rProfile 2: Profile 2\r\r"
                                      "The running server "
                                      "will be restarted",
                                      0),
              0u)
        << prompter.asked[0];
    EXPECT_TRUE(prompter.errors.empty()) << prompter.errors.front();
    ASSERT_EQ(prompter.infos.size(), 1u);

    // Back with two profiles: old profile 3's port is profile 2's.
    ASSERT_TRUE(WaitUntil([&] { return AskServer(target, "8001|2|AreYouActive?") == "answeryes"; }, 60000))
        << server.readAll().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return Login(ftpPort3, "only3", "pw") == "ok"; }, 60000));
    loop.write("stop\n");
    ASSERT_TRUE(loop.waitForFinished(60000));
    const QString out = QString::fromUtf8(loop.readAllStandardOutput());
    EXPECT_FALSE(out.contains("in\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("tries ")) << out.toStdString();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        TUserProfile u;
        u.LoadFromLine(FindUserLine(c.login));
        EXPECT_EQ(u.ActiveProfiles, c.after);
        EXPECT_EQ(Login(ftpPort, c.login, "pw"), c.onPort1);
        EXPECT_EQ(Login(ftpPort3, c.login, "pw"), c.onPort3);
        EXPECT_EQ(Login(ftpPort2, c.login, "pw"), "refused"); // nothing serves there now
    }
    // The Users page shows the new numbering.
    main->SelectPage(TfrmServerMain::pgUsers);
    TfrmUsers& users = *main->Users();
    for (size_t i = 0; i < users.lbUsers.size(); ++i)
        if (users.lbUsers[i].login == "one3")
            users.lbUsersIndex = int(i);
    users.btnEditClick();
    EXPECT_EQ(users.edtProfiles, "1,2");
    EXPECT_EQ(main->ProfileItems.size(), 2u);
}

// Each way a page stores something ends with the running server applying
// it before any manual step: leaving the page, choosing another profile in
// the combo, and the editor's own OK (the rule editor's, followed by either
// way out). A Disallowed-IPs entry refuses the next login; a new login rule
// runs at the next login.
TEST_F(LiveTwoProfilesTest, EverySavePathReachesTheRunningServer)
{
    const MessageTarget target{msgPort, 5};
    ASSERT_TRUE(WaitUntil([&] { return AskServer(target, "8001|2|AreYouActive?") == "answeryes"; }, 60000));
    main->FormShow({});
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 60000));
    Settle();
    ASSERT_EQ(Login(ftpPort, "alice", "alice-pw", "127.0.0.9"), "ok");

    const struct {
        const char* how;
        bool byCombo;
    } ways[] = {{"page left", false}, {"profile chosen", true}};
    for (const auto& w : ways) {
        SCOPED_TRACE(w.how);
        auto leave = [&] {
            if (w.byCombo)
                main->cbxProfilesChange(1);
            else
                main->SelectPage(TfrmServerMain::pgControl);
            Settle();
            // Back on profile 1, on the page again for the next step.
            if (w.byCombo) {
                main->cbxProfilesChange(0);
                main->SelectPage(TfrmServerMain::pgControl);
                Settle();
            }
        };

        // Options: this machine's address refused.
        main->SelectPage(TfrmServerMain::pgOptions);
        main->Options()->Edit("memDisAllowedIPs", "10.1.2.3\n127.0.0.9");
        leave();
        EXPECT_EQ(env.Ini().ReadString("FTP_1", "DisAllowedIps"), "10.1.2.3|127.0.0.9");
        EXPECT_EQ(Login(ftpPort, "alice", "alice-pw", "127.0.0.9"), "refused");
        EXPECT_EQ(Login(ftpPort2, "alice", "alice-pw", "127.0.0.9"), "ok"); // profile 2's list is its own
        main->SelectPage(TfrmServerMain::pgOptions);
        main->Options()->Edit("memDisAllowedIPs", "");
        leave();
        EXPECT_EQ(Login(ftpPort, "alice", "alice-pw", "127.0.0.9"), "ok");

        // Events: a login rule stored with the editor's OK.
        const std::string marker = env.dir.path + "/logged-in-" + (w.byCombo ? "combo" : "leave");
        main->SelectPage(TfrmServerMain::pgEvents);
        TfrmEvents& events = *main->Events();
        events.btnNewClick();
        events.edtName = std::string("Mark ") + w.how;
        events.cbxEventType = 14; // a user logged in
        events.cbxEventTypeChange();
        events.edtUser = "alice";
        events.cbxAction = 6; // run a program
        events.edtExecFile = "/usr/bin/touch \"" + marker + "\"";
        events.btnOkClick();
        leave();
        ASSERT_EQ(Login(ftpPort, "alice", "alice-pw"), "ok");
        EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker); }, 30000)) << marker;
    }
}

namespace {

// Stands where the program looks for the server's message socket and hands
// each request on to the real server's socket, except the first request
// equal to the armed one, which gets what the row says: no answer at all
// (Silent), the server's answer kept back until the program gave up
// (Late: the server did the work), or an empty answer without the server
// (Refuse).
class MessageGate {
public:
    enum class Mode { Pass, Silent, Late, Refuse };

    MessageGate(std::string server, std::string path) : server_(std::move(server)), path_(std::move(path))
    {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        ::unlink(path_.c_str());
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 16) != 0)
            throw std::runtime_error("gate: " + path_);
        if (::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("gate: pipe");
        accepter_ = std::thread([this] { AcceptLoop(); });
    }
    ~MessageGate()
    {
        (void)!::write(stop_[1], "x", 1);
        accepter_.join(); // no connection thread is added after this
        for (std::thread& t : threads_)
            t.join();
        ::close(listen_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    void Arm(Mode mode, const std::string& request)
    {
        std::lock_guard<std::mutex> l(lock_);
        mode_ = mode;
        armed_ = request;
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> l(lock_);
        return requests_;
    }

private:
    // True once fd is readable; false when the gate stops first.
    bool WaitReadable(int fd)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0) { }
        return !(p[1].revents & POLLIN);
    }
    std::string ReadLine(int fd)
    {
        std::string line;
        char c;
        while (WaitReadable(fd) && ::recv(fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n')
                break;
        }
        return line;
    }
    std::string Forward(const std::string& request)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", server_.c_str());
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
            reply = ReadLine(fd);
        ::close(fd);
        return reply;
    }
    void Serve(int fd)
    {
        const std::string request = ReadLine(fd);
        std::string text = request;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        Mode mode = Mode::Pass;
        {
            std::lock_guard<std::mutex> l(lock_);
            requests_.push_back(text);
            if (!armed_.empty() && text == armed_) {
                mode = mode_;
                armed_.clear();
            }
        }
        if (mode == Mode::Refuse) {
            ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
        } else if (mode == Mode::Pass) {
            const std::string reply = Forward(request);
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        } else {
            if (mode == Mode::Late)
                Forward(request);
            // Held until the program hangs up.
            char c;
            while (WaitReadable(fd) && ::recv(fd, &c, 1, 0) > 0) { }
        }
        ::close(fd);
    }
    void AcceptLoop()
    {
        while (WaitReadable(listen_)) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                threads_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    std::string server_, path_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex lock_;
    Mode mode_ = Mode::Pass;
    std::string armed_;
    std::vector<std::string> requests_;
    std::thread accepter_;
    std::vector<std::thread> threads_;
};

// A socket whose queue is full: a listener that accepts nothing, and as many
// idle connections as it takes (as any program of the user could hold).
class BusySocket {
public:
    explicit BusySocket(std::string path) : path_(std::move(path))
    {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        ::unlink(path_.c_str());
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 0) != 0)
            throw std::runtime_error("busy: " + path_);
        for (int i = 0; i < 64; ++i) {
            const int fd = pellom::ConnectLocalStream(path_);
            if (fd == -EAGAIN) {
                full_ = true;
                break;
            }
            if (fd >= 0)
                idle_.push_back(fd);
        }
    }
    ~BusySocket()
    {
        for (int fd : idle_)
            ::close(fd);
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    bool Full() const { return full_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int listen_ = -1;
    bool full_ = false;
    std::vector<int> idle_;
};

} // namespace

// Removing profile 2 of three from a running server is done only on the
// server's word: every row where an answer is missing, late or a refusal
// ends with an error, the files as they were, and every port serving the
// accounts it served before (the profiles stopped on the way started
// again); only the answering server takes the removal, with a restart.
// Checked by FTP logins on every port.
TEST_F(LiveThreeProfilesTest, RemovalIsDoneOnlyOnTheServersWord)
{
    const MessageTarget direct{msgPort, 5};
    for (int n : {2, 3})
        ASSERT_TRUE(WaitUntil(
            [&] { return AskServer(direct, "8001|" + std::to_string(n) + "|AreYouActive?") == "answeryes"; },
            60000));
    const struct {
        const char* login;
        const char* list;
    } accounts[] = {{"only1", "1"}, {"only2", "2"}, {"only3", "3"}, {"one3", "1,3"}};
    for (const auto& a : accounts) {
        TUserProfile u;
        u.Login = a.login;
        u.SetPassword("pw");
        u.HomeDir = env.server + "/ftproot/users/alice";
        u.CanRead = true;
        u.ActiveProfiles = a.list;
        u.AppendUser();
    }
    const std::string usersBefore = testsupport::ReadFile(env.usersFile);
    MessageGate gate(MessageSocketPath(msgPort), env.dir.path + "/gate.sock");
    using Mode = MessageGate::Mode;
    const struct Row {
        const char* name;
        Mode mode;
        const char* request; // the one the gate answers its own way
        bool busy;           // the socket's queue held full instead
        const char* error;   // the start of the error shown; null: removed
    } rows[] = {
        {"no answer at all", Mode::Silent, "8001|1|AreYouThere?", false, "The server did not answer"},
        {"socket held busy", Mode::Pass, "", true, "The server did not answer"},
        {"no answer whether profile 3 is active", Mode::Silent, "8001|3|AreYouActive?", false,
         "The server did not answer whether profile 3 is active"},
        {"slow: profile 3's stop answered after the time-out", Mode::Late, "9998|3|stopit", false,
         "The server did not confirm that profile 3 stopped"},
        {"profile 3 refusing to stop", Mode::Refuse, "9998|3|stopit", false, "The server refused to stop profile 3"},
        {"answering", Mode::Pass, "", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<BusySocket> busy;
        if (row.busy) {
            busy = std::make_unique<BusySocket>(env.dir.path + "/busy.sock");
            ASSERT_TRUE(busy->Full());
        }
        prompter.asked.clear();
        prompter.errors.clear();
        prompter.infos.clear();
        main = std::make_unique<TfrmServerMain>();
        main->Target = {msgPort, 3, busy ? busy->Path() : gate.Path()};
        main->OwnFolder = env.server;
        main->LoadProfileCombo();
        main->FormShow({});
        ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 60000));
        Settle();
        gate.Arm(row.mode, row.request);
        main->SelectPage(TfrmServerMain::pgProfiles);
        main->Profiles()->lvProfilesIndex = 1;
        main->Profiles()->lvProfilesChange();
        prompter.yesNo = {true};
        main->Profiles()->btnRemoveClick();
        ASSERT_TRUE(WaitUntil([&] { return main->Idle(); }, 60000));
        main.reset();

        if (row.error) {
            EXPECT_EQ(prompter.errors.size(), 1u);
            if (!prompter.errors.empty()) {
                EXPECT_EQ(prompter.errors[0].rfind(row.error, 0), 0u) << prompter.errors[0];
            }
            EXPECT_TRUE(prompter.infos.empty());
            // Nothing renumbered, nothing left out.
            EXPECT_EQ(testsupport::ReadFile(env.usersFile), usersBefore);
            EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), 3);
            EXPECT_EQ(env.Ini().ReadInteger("FTP_3", "Port", 0), ftpPort3);
            // Every port serves whom it served before.
            const int ports[] = {ftpPort, ftpPort2, ftpPort3};
            for (int p = 0; p < 3; ++p)
                for (int k = 1; k <= 3; ++k)
                    EXPECT_EQ(Login(ports[p], "only" + std::to_string(k), "pw"), p + 1 == k ? "ok" : "refused")
                        << "only" << k << " on profile " << p + 1 << "'s port";
            EXPECT_EQ(Login(ftpPort3, "one3", "pw"), "ok");
            continue;
        }
        EXPECT_TRUE(prompter.errors.empty()) << prompter.errors.front();
        ASSERT_EQ(prompter.infos.size(), 1u);
        EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), 2);
        EXPECT_FALSE(env.Ini().SectionExists("FTP_3"));
        EXPECT_EQ(env.Ini().ReadInteger("FTP_2", "Port", 0), ftpPort3);
        // The restarted server: old profile 3's port is profile 2's.
        ASSERT_TRUE(WaitUntil([&] { return AskServer(direct, "8001|2|AreYouActive?") == "answeryes"; }, 60000));
        ASSERT_TRUE(WaitUntil([&] { return Login(ftpPort3, "only3", "pw") == "ok"; }, 60000));
        EXPECT_EQ(Login(ftpPort, "only1", "pw"), "ok");
        EXPECT_EQ(Login(ftpPort3, "one3", "pw"), "ok");
        for (const char* who : {"only1", "only2", "only3", "one3"})
            EXPECT_EQ(Login(ftpPort2, who, "pw"), "refused") << who; // nothing serves there now
        EXPECT_EQ(Login(ftpPort3, "only2", "pw"), "refused");
    }
}

// Hostile lines of an older user file imported into profile 2 of a running
// server, checked by FTP logins on both ports: a refused line opens no
// account anywhere (above all not one whose password of blanks the user
// file would store as none), and an imported one logs in on the profile it
// was imported into only.
// The configuration program asks only its own installation's server: the
// process listening on the message socket must run the program its settings
// name (the same file), whatever name leads to it. Another program of a
// trusted user holding the socket is no answer, never "not running".
TEST_F(LiveTest, OnlyThisInstallationsServerProgramIsAsked)
{
    const std::string real = std::string(PELLOM_TEST_BIN_DIR) + "/LvFTPSrv";
    const std::string copy = env.dir.path + "/LvFTPSrv-copy";
    const std::string link = env.dir.path + "/LvFTPSrv-link";
    std::filesystem::copy_file(real, copy);
    std::filesystem::create_symlink(real, link);
    // Stands at a socket of its own and hands every request to the server.
    MessageGate gate(MessageSocketPath(msgPort), env.dir.path + "/gate.sock");
    const struct Row {
        const char* name;
        std::string socket; // "": the server's own
        std::string program;
        TServerReply::Kind kind;
    } rows[] = {
        {"the server itself", "", real, TServerReply::Answered},
        {"named through a symbolic link", "", link, TServerReply::Answered},
        {"a copy of its program", "", copy, TServerReply::NoAnswer},
        {"another program", "", "/bin/sh", TServerReply::NoAnswer},
        {"a program that is not there", "", env.dir.path + "/none", TServerReply::NoAnswer},
        {"another program holding a socket", gate.Path(), real, TServerReply::NoAnswer},
        {"the same unchecked", gate.Path(), "", TServerReply::Answered},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TServerReply r = ExchangeWithServer({msgPort, 5, row.socket, row.program}, "8001|1|AreYouActive?");
        EXPECT_EQ(r.kind, row.kind);
        if (row.kind == TServerReply::Answered) {
            EXPECT_EQ(r.Line, "answeryes");
        }
    }
}

TEST_F(LiveTwoProfilesTest, ImportedAccountsOpenNothingTheEditorWouldRefuse)
{
    ASSERT_TRUE(WaitUntil([&] { return AskServer({msgPort, 5}, "8001|2|AreYouActive?") == "answeryes"; }, 60000));
    const std::string users = env.server + "/ftproot/users";
    const std::string pw = OldStored("pw");
    struct Row {
        const char* login;
        std::string password; // stored form
        std::string home;
        const char* quota;
        bool imported;
    } rows[] = {
        {"blank", OldStored(" "), users + "/blank", "", false},
        {"blanks", OldStored(" \t "), users + "/blanks", "", false},
        {"nohome", pw, "", "", false},
        {"negquota", pw, users + "/negquota", "-1", false},
        {"plusquota", pw, users + "/plusquota", "+5", false},
        {"hexquota", pw, users + "/hexquota", "0x10", false},
        {"good", pw, users + "/good", "", true},
    };
    std::string file;
    for (const Row& r : rows) {
        if (!r.home.empty())
            std::filesystem::create_directories(r.home);
        file += OldLine({r.login, r.password, "", "Hostile", "", "", r.home, "-w----rw--d-", "", "", r.quota}) + "\r\n";
    }
    testsupport::WriteFile(env.dir.path + "/old/Users.dat", file);
    TfrmImportPellom form;
    form.edtPath = env.dir.path + "/old";
    form.Profile = 2;
    form.ImportUsers();
    ASSERT_EQ(form.lvList.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.login);
        EXPECT_EQ(form.lvList[i].status == "[Imported]", r.imported) << form.lvList[i].status;
        EXPECT_EQ(FindUserLine(r.login).empty(), !r.imported);
        for (const char* password : {"", " ", "pw"}) {
            EXPECT_EQ(Login(ftpPort, r.login, password), "refused") << "\"" << password << "\" on profile 1";
            EXPECT_EQ(Login(ftpPort2, r.login, password), r.imported && password == std::string("pw") ? "ok" : "refused")
                << "\"" << password << "\" on profile 2";
        }
    }
}
