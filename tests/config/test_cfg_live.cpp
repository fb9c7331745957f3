// The control page and the open-sessions page against the real LvFTPSrv,
// with Python's ftplib as the FTP clients.
#include "config_env.h"
#include "tests/support/live_server.h"

#include "common/users.h"
#include "config/activesessions.h"
#include "config/background.h"
#include "config/options.h"
#include "config/servercontrol.h"
#include "config/servermain.h"
#include "tests/support/qt_app.h"

#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <QDate>

#include <filesystem>
#include <regex>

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
    // Initialising a member with a comma expression runs TestApp() while the fixture is being
    // built, before env, prompter and the two processes, because members are constructed in
    // declaration order.
    bool app = (TestApp(), true); // before the message server needs the event loop
    DataModelEnv env;
    FakePrompter prompter;
    QProcess server;
    QProcess clients;
    int msgPort = FreePort();
    int ftpPort = FreePort();
    int adminPort = FreePort();
    // Created only in SetUp, once the server has answered on the message channel.
    std::unique_ptr<TfrmServerMain> main;

    void SetUp() override
    {
        TestApp();
        namespace fs = std::filesystem;
        // The Admin folder is copied from the test binary directory into the server folder before
        // the server starts.
        fs::copy(std::string(PELLOM_TEST_BIN_DIR) + "/Admin", env.server + "/Admin", fs::copy_options::recursive);
        const std::string home = env.server + "/ftproot/users";
        // Each account's password is "<name>-pw", which kClients uses to log in, so bob logs in as
        // "bob"/"bob-pw" with his home under ftproot/users/bob.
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
        // One profile only: the options below are saved as profile 1 and the allowed IPs go to the
        // matching FTP_1 section.
        env.Ini().WriteInteger("General", "NumServers", 1);
        env.Ini().WriteString("GeneralRegistry", "EventToFile", "1");
        TFtpOptionsObject o;
        // Profile 1 is loaded first so the fields not set here keep their stored values when it is
        // saved again.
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
        // Every system log category is switched on; the last test reads the posted commands back
        // from the server's daily log.
        o.SystemLogs.fill(true);
        o.SaveOptions(1);
        // The wildcard pattern admits any IPv4 address, including the loopback clients.
        env.Ini().WriteString("FTP_1", "AllowedIps", "*.*.*.*");

        const QProcessEnvironment e = pellom::testsupport::ServerEnvironment(env.settings, msgPort);
        server.setProcessEnvironment(e);
        // Merged channels let the failure message below show stdout and stderr together.
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(QString(PELLOM_TEST_BIN_DIR) + "/LvFTPSrv", {});
        ASSERT_TRUE(server.waitForStarted(20000));
        const MessageTarget target{"127.0.0.1", msgPort, 5};
        // Polls AreYouActive? on profile 1 for up to 60 s; on timeout the server's output is
        // attached to the failure.
        ASSERT_TRUE(
            WaitUntil([&] { return AskServer(target, "8001|1|AreYouActive?") == std::string("answeryes"); }, 60000))
            << server.readAll().toStdString();

        // The main form reaches the server through target and reads its files from env.server.
        main = std::make_unique<TfrmServerMain>();
        main->Target = target;
        main->OwnFolder = env.server;
        main->LoadProfileCombo();
    }
    void TearDown() override
    {
        // The FTP clients are stopped before the server is asked to terminate.
        if (clients.state() != QProcess::NotRunning) {
            clients.kill();
            clients.waitForFinished(10000);
        }
        // Terminate goes over the message channel; a server still running after 30 s is killed.
        AskServer({"127.0.0.1", msgPort, 5}, "0|1|PlmTerminate");
        if (!server.waitForFinished(30000)) {
            server.kill();
            server.waitForFinished(10000);
        }
    }
    void StartClients()
    {
        // The script is passed with -c and takes the FTP port as argv[1].
        clients.start("python3", {"-c", kClients, QString::number(ftpPort)});
        // Waits for a line or for the process to end, so a script that fails before "ready" shows
        // its stderr in the next check.
        ASSERT_TRUE(WaitUntil([&] { return clients.canReadLine() || clients.state() == QProcess::NotRunning; }, 60000));
        ASSERT_EQ(clients.readLine().trimmed().toStdString(), "ready") << clients.readAllStandardError().toStdString();
    }
    // Which client sessions the server still serves.
    std::vector<std::string> ClientStates()
    {
        // Any line on stdin releases the script's readline; it then sends NOOP on each session and
        // prints "<name> alive" or "<name> closed", alice first, and exits, so this works once per
        // run of the clients.
        clients.write("go\n");
        std::vector<std::string> out;
        WaitUntil(
            [&] {
                while (clients.canReadLine())
                    out.push_back(clients.readLine().trimmed().toStdString());
                // On timeout fewer than two lines come back, which fails the caller's comparison.
                return out.size() == 2;
            },
            60000);
        return out;
    }
    void Settle()
    {
        // Page actions finish in background work; assertions wait until BackgroundWorkCount drops
        // to zero.
        ASSERT_TRUE(WaitUntil([&] { return BackgroundWorkCount() == 0; }, 60000));
    }
};

} // namespace

TEST_F(LiveTest, SessionsViewListsShowsAndClosesOneSession)
{
    StartClients();
    TfrmActiveSessions page(*main);
    // The page's result file is expected under this folder, in Admin/result.txt.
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
    // A row in the list format user|full name|time|ID plus CR LF, reusing alice's real ID; this
    // page never had SetProfile called on it.
    stranger.LoadSessionList("alice|alice Tester|now|" + page.lvSessions[0].ID + "\r\n");
    stranger.lvSessionsIndex = 0;
    // The close acts on the row at lvSessionsIndex.
    stranger.Closesession1Click();
    Settle();
    EXPECT_EQ(stranger.lvSessions.size(), 1u);
    EXPECT_FALSE(stranger.StatusText.empty());

    page.lvSessionsIndex = 1;
    // Closing bob's row leaves alice's, and the script then finds only bob's session gone.
    page.Closesession1Click();
    Settle();
    ASSERT_EQ(page.lvSessions.size(), 1u) << page.StatusText;
    EXPECT_EQ(page.lvSessions[0].User, "alice");
    EXPECT_EQ(ClientStates(), (std::vector<std::string>{"alice alive", "bob closed"}));
}

TEST_F(LiveTest, RefusedLoginIsReportedNotListed)
{
    StartClients();
    // The stored admin password is changed after the server started, so the page logs in with a
    // password the server does not accept.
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
    // The confirmation prompt is answered Yes.
    prompter.yesNo = {true};
    main->Control()->btnCloseClick();
    Settle();
    // No info message is shown, an error is, and both sessions keep running.
    EXPECT_TRUE(prompter.infos.empty());
    ASSERT_FALSE(prompter.errors.empty());
    EXPECT_EQ(ClientStates(), (std::vector<std::string>{"alice alive", "bob alive"}));
}

TEST_F(LiveTest, ControlPageStopsStartsAndClosesAllSessions)
{
    main->FormShow({});
    // Control() is used only once startup has finished.
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 60000));
    Settle();
    TfrmServerControl& control = *main->Control();
    const MessageTarget target{"127.0.0.1", msgPort, 5};
    EXPECT_TRUE(control.btnStopEnabled);

    control.btnStopClick();
    Settle();
    // After Stop the process still answers the message channel but reports itself inactive; Start
    // brings back "answeryes".
    EXPECT_EQ(AskServer(target, "8001|1|AreYouActive?"), std::string("answerno"));
    EXPECT_TRUE(control.btnStartEnabled);
    control.btnStartClick();
    Settle();
    EXPECT_EQ(AskServer(target, "8001|1|AreYouActive?"), std::string("answeryes"));
    EXPECT_TRUE(control.btnStopEnabled);

    // Clients connect only after the restart, to the restarted listener.
    StartClients();
    prompter.yesNo = {true};
    control.btnCloseClick();
    Settle();
    // Exactly one info message, after the Yes to the confirmation.
    EXPECT_EQ(prompter.infos, std::vector<std::string>{"All connections were reset!"});
    EXPECT_EQ(ClientStates(), (std::vector<std::string>{"alice closed", "bob closed"}));
}

TEST_F(LiveTest, LeavingPagesTellsTheRealServerOnlyWhatItMustReadAgain)
{
    // The server logs every command it was sent: "\"<command>\" posted from".
    const std::string daily =
        env.server + "/Log/" + QDate::currentDate().toString("yyyyMMdd").toStdString() + "_1.html";
    // The log is HTML, so the quotes may appear as &quot;; for example "&quot;reinitialize&quot;
    // posted from" yields "reinitialize". A missing file gives an empty list.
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
    // Commands posted during startup are counted here and left out of since().
    const size_t start = posted().size();
    auto since = [&] {
        auto all = posted();
        // std::min keeps the begin iterator inside the vector if fewer entries are read than at
        // the baseline.
        return std::vector<std::string>(all.begin() + std::min(start, all.size()), all.end());
    };

    // A port change answered No sends nothing; untouched events send nothing.
    main->SelectPage(TfrmServerMain::pgOptions);
    // Leaving Options after a port change asks a question; answered No, nothing is posted.
    main->Options()->Edit("edtFTPPort", std::to_string(ftpPort + 1));
    prompter.yesNo = {false};
    main->SelectPage(TfrmServerMain::pgEvents);
    Settle();
    main->SelectPage(TfrmServerMain::pgControl);
    Settle();
    // since().front() is evaluated only when the expectation fails, that is when the list is not
    // empty.
    EXPECT_TRUE(since().empty()) << since().front();

    // An idle time-out change re-initialises; closing with Events open too.
    main->SelectPage(TfrmServerMain::pgOptions);
    main->Options()->Edit("edtIdleTimeout", "777");
    main->SelectPage(TfrmServerMain::pgEvents);
    // The server writes its log in the background: wait for the line.
    WaitUntil([&] { return !since().empty(); }, 60000);
    Settle();
    EXPECT_EQ(since(), std::vector<std::string>{"reinitialize"});
    // Closing the form while the Events page is open posts a second reinitialize; Control()
    // becomes null once the form is closed.
    main->FormClose();
    ASSERT_TRUE(WaitUntil([&] { return main->Control() == nullptr; }, 60000));
    WaitUntil([&] { return since().size() >= 2; }, 60000);
    Settle();
    EXPECT_EQ(since(), (std::vector<std::string>{"reinitialize", "reinitialize"}));
}
