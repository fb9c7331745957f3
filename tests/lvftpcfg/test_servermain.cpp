// The main window's behaviour against a message server that plays the
// running server: command line, state questions, start-up, and what each
// page sends to the server when it is left.
#include "config_env.h"
#include "fake_msgserver.h"

#include "lvftpcfg/background.h"
#include "lvftpcfg/events.h"
#include "lvftpcfg/groupeditor.h"
#include "lvftpcfg/mainflags.h"
#include "lvftpcfg/options.h"
#include "lvftpcfg/plugins.h"
#include "lvftpcfg/servercontrol.h"
#include "lvftpcfg/servermain.h"
#include "lvftpcfg/users.h"
#include "common/eventrules.h"
#include "tests/support/qt_app.h"

#include <QSignalSpy>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace pellom;
using pellom::testsupport::WaitUntil;

TEST(CfgCommandLine, OnlyTheFirstArgumentCounts)
{
    struct Case {
        std::vector<std::string> args;
        bool delay;
        int profile;
    } cases[] = {
        {{}, false, 0},
        {{"/delay"}, true, 0},
        {{"/DELAY"}, false, 0},
        {{"/p3", "/delay"}, false, 3},
        {{"/delay", "/p3"}, true, 0},
        {{"/P2"}, false, 2},
        {{"/pX"}, false, 1},
        {{"/p"}, false, 1},
        {{"/p12"}, false, 12},
        {{"p2"}, false, 0},
    };
    for (const Case& c : cases) {
        const CfgCommandLine got = ParseCfgCommandLine(c.args);
        const std::string name = c.args.empty() ? "<none>" : c.args[0];
        EXPECT_EQ(got.Delay, c.delay) << name;
        EXPECT_EQ(got.Profile, c.profile) << name;
    }
}

namespace {

struct MainTest : ::testing::Test {
    bool app = (TestApp(), true); // before the message server needs the event loop
    DataModelEnv env;
    FakePrompter prompter;
    FakeMessageServer server;
    std::unique_ptr<TfrmServerMain> main;
    std::vector<std::string> launched;

    void SetUp() override
    {
        TestApp();
        ServerDataChanged = false;
        env.Ini().WriteInteger("General", "NumServers", 2);
        for (int n : {1, 2}) {
            TFtpOptionsObject o;
            o.LoadOptions(n);
            o.ServerName = "Profile " + std::to_string(n);
            o.Addr = "127.0.0.1";
            o.Port = 2100 + n;
            o.SaveOptions(n);
        }
        NewMain(server.Port());
    }

    // A main window asking the message server on port, launching nothing
    // but noting what it would launch.
    void NewMain(int port)
    {
        main = std::make_unique<TfrmServerMain>();
        main->Target = {port, 5};
        main->OwnFolder = env.server;
        main->ProbeIntervalMs = 10;
        main->Launch = [this](const std::string& program, const std::vector<std::string>&) {
            launched.push_back(program);
            return true;
        };
    }
    void Settle()
    {
        ASSERT_TRUE(WaitUntil([&] { return main->Idle(); }, 30000));
    }
    void Start(const CfgCommandLine& cmd = {})
    {
        main->FormCreate();
        QSignalSpy done(main.get(), &TfrmServerMain::StartupFinished);
        main->FormShow(cmd);
        ASSERT_TRUE(WaitUntil([&] { return done.count() == 1; }, 30000));
        Settle();
        server.commands.clear();
    }
    std::optional<bool> Active(int profile)
    {
        std::optional<bool> got;
        main->IsProfileActive(profile, [&](bool a) { got = a; });
        WaitUntil([&] { return got.has_value(); }, 30000);
        return got;
    }
};

} // namespace

TEST_F(MainTest, IsProfileActiveTakesAnythingButAnswerNoOrNothingAsYes)
{
    // An empty reply is what the server gives for a profile it doesn't have
    // (one added since it started): not active.
    struct Case {
        const char* reply;
        bool active;
    } cases[] = {{"answerno", false}, {"answeryes", true}, {"maybe", true}, {"", false}};
    for (const Case& c : cases) {
        server.stateReply = c.reply;
        EXPECT_EQ(Active(1), c.active) << c.reply;
    }
    // Nobody listening: not active.
    server.Stop();
    EXPECT_EQ(Active(1), false);
}

TEST_F(MainTest, StartUpProbesOffersTheServerAndEntersTheControlPage)
{
    // Server answering: nothing asked, the control page shows profile 1's state.
    Start();
    EXPECT_EQ(main->ActivePage(), TfrmServerMain::pgControl);
    EXPECT_TRUE(prompter.asked.empty());
    EXPECT_FALSE(main->Control()->btnStartEnabled);
    EXPECT_TRUE(main->Control()->btnStopEnabled);
    EXPECT_EQ(env.Ini().ReadString("GeneralRegistry", "ConfigLocation"), env.server + "/LvFTPCfg");
    EXPECT_TRUE(launched.empty());
    // No plug-in list of a "profile 0" was written on the way.
    EXPECT_FALSE(std::filesystem::exists(env.server + "/Data/Plugins_lst_0.dat"));
}

TEST_F(MainTest, ProfileSwitchOnTheCommandLineRunsTheFullProfileChange)
{
    Start(ParseCfgCommandLine({"/p2"}));
    EXPECT_EQ(main->ChosenProfile(), 2);
    // Profile 2 is idle: Start is offered, Stop is not.
    EXPECT_TRUE(main->Control()->btnStartEnabled);
    EXPECT_FALSE(main->Control()->btnStopEnabled);
}

TEST_F(MainTest, ServerNotRunningAsksAndStartsItOnYes)
{
    for (bool yes : {false, true}) {
        launched.clear();
        prompter.asked.clear();
        FakeMessageServer gone;
        NewMain(gone.Port());
        gone.Stop();
        prompter.yesNo = {yes};
        Start();
        ASSERT_EQ(prompter.asked.size(), 1u);
        EXPECT_EQ(prompter.asked[0], TfrmServerMain::kAskStartServer);
        EXPECT_EQ(launched, yes ? std::vector<std::string>{env.server + "/LvFTPSrv"} : std::vector<std::string>{});
        EXPECT_EQ(main->ActivePage(), TfrmServerMain::pgControl);
    }
}

TEST_F(MainTest, LeavingAPageSendsWhatTheServerMustReadAgain)
{
    struct Case {
        const char* name;
        int page;
        std::function<void(TfrmServerMain&)> act;
        std::deque<bool> answers;
        std::vector<std::string> sent;
    } cases[] = {
        {"options: port changed, No",
         TfrmServerMain::pgOptions,
         [](TfrmServerMain& m) { m.Options()->Edit("edtFTPPort", "2999"); },
         {false},
         {}},
        {"options: port changed, Yes",
         TfrmServerMain::pgOptions,
         [](TfrmServerMain& m) { m.Options()->Edit("edtFTPPort", "2998"); },
         {true, true},
         {"1:restart"}},
        {"options: remote administration switched, Yes",
         TfrmServerMain::pgOptions,
         [](TfrmServerMain& m) { m.Options()->Click("cbxRemoteAdmin"); },
         {true},
         {"1:stopit", "1:startit"}},
        {"options: idle time-out changed",
         TfrmServerMain::pgOptions,
         [](TfrmServerMain& m) { m.Options()->Edit("edtIdleTimeout", "321"); },
         {},
         {"1:reinitialize"}},
        {"options: nothing changed", TfrmServerMain::pgOptions, [](TfrmServerMain&) {}, {}, {}},
        {"events untouched", TfrmServerMain::pgEvents, [](TfrmServerMain&) {}, {}, {}},
        {"events: a rule removed",
         TfrmServerMain::pgEvents,
         [](TfrmServerMain& m) {
             m.Events()->lbEventsIndex = 0;
             m.Events()->lbEventsClick();
             m.Events()->btnRemoveClick();
         },
         {true},
         {"1:reinitialize"}},
        {"plug-ins, always", TfrmServerMain::pgPlugins, [](TfrmServerMain&) {}, {}, {"1:reinitialize"}},
        {"users without the group editor", TfrmServerMain::pgUsers, [](TfrmServerMain&) {}, {}, {}},
        {"group editor from the View menu, nothing changed",
         TfrmServerMain::pgProfiles,
         [](TfrmServerMain& m) { m.OpenGroupEditor(); },
         {},
         {}},
        // The groups are every profile's: each reads them again at once.
        {"group editor from the View menu, a group added",
         TfrmServerMain::pgProfiles,
         [this](TfrmServerMain& m) {
             prompter.groupsForm = [](TfrmGroups& f) {
                 f.btnNewClick();
                 f.edtName = "Night";
                 f.btnOkClick();
             };
             m.OpenGroupEditor();
             prompter.groupsForm = nullptr;
         },
         {},
         {"1:reinitialize", "2:reinitialize"}},
        {"group editor from the Options page, a group added",
         TfrmServerMain::pgOptions,
         [this](TfrmServerMain& m) {
             prompter.groupsForm = [](TfrmGroups& f) {
                 f.btnNewClick();
                 f.edtName = "Day";
                 f.btnOkClick();
             };
             m.Options()->btnGroupsClick();
             prompter.groupsForm = nullptr;
         },
         {},
         {"1:reinitialize", "2:reinitialize"}},
    };
    {
        TEvents rules(1, env.server + "/");
        TEventItem& r = rules.Add();
        r.Number = 10;
        r.Name = "R";
        r.Kind = 9;
        r.Action = 0;
        rules.SaveList();
    }
    Start();
    // Each case by leaving the page, and, where the page follows the profile
    // combo, by choosing another profile: the same commands, for the profile
    // whose data was stored.
    for (const bool byCombo : {false, true})
    for (Case& c : cases) {
        const bool follows = c.page == TfrmServerMain::pgOptions || c.page == TfrmServerMain::pgEvents ||
                             c.page == TfrmServerMain::pgPlugins;
        // (the group editor's groups are every profile's: it sends alike)
        if (byCombo && (!follows || std::string(c.name).find("group editor") != std::string::npos))
            continue;
        SCOPED_TRACE(byCombo ? "profile combo" : "page left");
        server.commands.clear();
        main->SelectPage(c.page);
        c.act(*main);
        prompter.yesNo = c.answers;
        if (byCombo)
            main->cbxProfilesChange(1);
        else
            main->SelectPage(TfrmServerMain::pgControl);
        Settle();
        // A restart is the whole program's, whatever profile it names.
        std::vector<std::string> sent = server.CommandsByProfile();
        for (std::string& command : sent)
            if (command.ends_with(":restart"))
                command = "1:restart";
        EXPECT_EQ(sent, c.sent) << c.name;
        if (byCombo) {
            EXPECT_EQ(main->ChosenProfile(), 2) << c.name;
            prompter.yesNo.clear();
            main->cbxProfilesChange(0);
            main->SelectPage(TfrmServerMain::pgControl);
            Settle();
        }
        if (c.name == std::string("events: a rule removed")) { // put the rule back for later cases
            TEvents rules(1, env.server + "/");
            TEventItem& r = rules.Add();
            r.Number = 10;
            r.Name = "R";
            r.Kind = 9;
            r.Action = 0;
            rules.SaveList();
        }
        server.active[1] = true;
    }
}

TEST_F(MainTest, OptionsStoredDespiteAFailedStartUpEntryStillReachTheServer)
{
    TempDir xdg;
    ScopedEnv config("XDG_CONFIG_HOME", xdg.path);
    WriteFileAtomic(xdg.path + "/autostart", "not a folder");
    Start();
    main->SelectPage(TfrmServerMain::pgOptions);
    main->Options()->Click("cbxStartOnBoot");
    main->Options()->Edit("edtIdleTimeout", "321");
    main->SelectPage(TfrmServerMain::pgControl);
    Settle();
    ASSERT_EQ(prompter.errors.size(), 1u);
    EXPECT_EQ(prompter.errors[0].rfind("The options were saved", 0), 0u) << prompter.errors[0];
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "IdleTimeout"), "321");
    EXPECT_EQ(server.CommandsSent(), std::vector<std::string>{"1:reinitialize"});
}

TEST_F(MainTest, ClosingSendsReinitializeForOpenEventsButNotForUsers)
{
    for (const auto& [page, sent] : std::vector<std::pair<int, std::vector<std::string>>>{
             {TfrmServerMain::pgEvents, {"1:reinitialize"}}, {TfrmServerMain::pgUsers, {}}}) {
        main = std::make_unique<TfrmServerMain>();
        main->Target = {server.Port(), 5};
        main->OwnFolder = env.server;
        Start();
        main->SelectPage(page);
        QSignalSpy closed(main.get(), &TfrmServerMain::Closed);
        main->FormClose();
        ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }, 30000));
        EXPECT_EQ(server.CommandsSent(), sent) << page;
    }
}

TEST_F(MainTest, ACommandCountsOnlyWhenTheServerAnsweredOk)
{
    Start(ParseCfgCommandLine({"/p2"}));
    server.replyFor["startit"] = "-ERR";
    main->Control()->btnStartClick();
    Settle();
    EXPECT_EQ(server.CommandsSent(), std::vector<std::string>{"2:startit"});
    // The server did not start it: Start stays offered, and the page says so.
    EXPECT_TRUE(main->Control()->btnStartEnabled);
    EXPECT_FALSE(main->Control()->btnStopEnabled);
    EXPECT_NE(main->Control()->StatusText.find("did not confirm"), std::string::npos);

    server.replyFor.clear();
    main->Control()->btnStartClick();
    Settle();
    EXPECT_FALSE(main->Control()->btnStartEnabled);
    EXPECT_TRUE(main->Control()->btnStopEnabled);

    // Already active: an error, nothing sent.
    server.commands.clear();
    main->Control()->btnStartClick();
    Settle();
    EXPECT_TRUE(server.CommandsSent().empty());
    EXPECT_EQ(prompter.errors.back(), "FTP Server is already active.");
}

namespace {

// A message socket that takes connections into its queue and never answers.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("silent socket " + path);
    }
    ~SilentSocket()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace

// "Not running" is only what the system says for sure (no socket, nobody
// on it); a server that keeps silent is told as such, nothing is taken as
// done, nothing is started beside it, and the buttons show neither state.
TEST_F(MainTest, ASilentServerIsNoServerThatIsNotRunning)
{
    Start();
    ASSERT_TRUE(main->Control()->btnStopEnabled);
    SilentSocket silent(env.dir.path + "/silent.sock");
    struct Row {
        const char* name;
        std::string socket; // where the program asks; empty: the server's, stopped
        std::function<void(TfrmServerMain&)> act;
        std::deque<bool> answers;
        const char* error; // the start of the error shown
        bool start, stop;  // the buttons afterwards
    } rows[] = {
        {"Start, not running", "", [](TfrmServerMain& m) { m.Control()->btnStartClick(); }, {},
         TfrmServerControl::kNotRunning, true, false},
        {"Stop, not running", "", [](TfrmServerMain& m) { m.Control()->btnStopClick(); }, {},
         TfrmServerControl::kNotRunning, true, false},
        {"Start, silent", silent.Path(), [](TfrmServerMain& m) { m.Control()->btnStartClick(); }, {},
         TfrmServerControl::kNoAnswer, true, true},
        {"Stop, silent", silent.Path(), [](TfrmServerMain& m) { m.Control()->btnStopClick(); }, {},
         TfrmServerControl::kNoAnswer, true, true},
        {"Restart, silent: no second server", silent.Path(), [](TfrmServerMain& m) { m.Control()->btnRestartClick(); },
         {true}, TfrmServerControl::kNoAnswer, true, true},
        {"Close all, silent", silent.Path(), [](TfrmServerMain& m) { m.Control()->btnCloseClick(); }, {true},
         TfrmServerControl::kNoAnswer, true, true},
        {"options stored, re-initialise unconfirmed", silent.Path(),
         [](TfrmServerMain& m) {
             m.SelectPage(TfrmServerMain::pgOptions);
             m.Options()->Edit("edtIdleTimeout", "321");
             m.SelectPage(TfrmServerMain::pgControl);
         },
         {}, "The server did not confirm \"reinitialize\" for profile 1", true, true},
        {"groups changed, re-initialise unconfirmed", silent.Path(),
         [this](TfrmServerMain& m) {
             prompter.groupsForm = [](TfrmGroups& f) {
                 f.btnNewClick();
                 f.edtName = "Evening";
                 f.btnOkClick();
             };
             m.OpenGroupEditor();
             prompter.groupsForm = nullptr;
         },
         {}, "The server did not confirm that it read the user groups again (profile 1, 2)", true, true},
    };
    bool first = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (first) {
            // The page showed a running server until it went away.
            server.Stop();
        } else {
            NewMain(server.Port());
            main->Target.Timeout = 1;
            main->Target.Socket = row.socket;
            Start();
        }
        first = false;
        launched.clear();
        prompter.errors.clear();
        prompter.asked.clear();
        prompter.yesNo = row.answers;
        row.act(*main);
        Settle();
        ASSERT_EQ(prompter.errors.size(), 1u);
        EXPECT_EQ(prompter.errors[0].rfind(row.error, 0), 0u) << prompter.errors[0];
        EXPECT_EQ(main->Control()->btnStartEnabled, row.start);
        EXPECT_EQ(main->Control()->btnStopEnabled, row.stop);
        EXPECT_TRUE(launched.empty());
        // A silent server is never offered to be started.
        for (const std::string& q : prompter.asked)
            EXPECT_NE(q, TfrmServerMain::kAskStartServer);
    }
}

// Removing profile 2 of three through the main window: with the server
// surely gone the files change at once; while another program changed the
// profile count since the list was read, nothing is removed and the
// profiles stopped for it serve again.
TEST_F(MainTest, RemovalKeepsToTheServersWordAndTheFileItRead)
{
    env.Ini().WriteInteger("General", "NumServers", 3);
    {
        TFtpOptionsObject o;
        o.LoadOptions(1);
        o.ServerName = "Profile 3";
        o.SaveOptions(3);
    }
    server.active = {{1, true}, {2, true}, {3, true}};
    struct Row {
        const char* name;
        bool serverGone;
        bool otherWriter; // NumServers changed after the list was read
        int numServers;   // afterwards
        std::vector<std::string> sent; // profile by profile
        const char* error;             // its start; null: removed
    } rows[] = {
        {"another program added a profile", false, true, 4, {"2:stopit", "2:startit", "3:stopit", "3:startit"},
         "The profile file was changed by another program meanwhile"},
        {"server running", false, false, 2, {"1:restart", "2:stopit", "3:stopit"}, nullptr},
        {"server not running", true, false, 1, {}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.serverGone)
            server.Stop();
        NewMain(server.Port());
        Start();
        prompter.errors.clear();
        prompter.infos.clear();
        main->SelectPage(TfrmServerMain::pgProfiles);
        main->Profiles()->lvProfilesIndex = 1;
        main->Profiles()->lvProfilesChange();
        const int before = main->NumServers;
        if (row.otherWriter)
            env.Ini().WriteInteger("General", "NumServers", before + 1);
        prompter.yesNo = {true};
        main->Profiles()->btnRemoveClick();
        Settle();
        EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), row.numServers);
        EXPECT_EQ(server.CommandsByProfile(), row.sent);
        if (row.error) {
            ASSERT_EQ(prompter.errors.size(), 1u);
            EXPECT_EQ(prompter.errors[0].rfind(row.error, 0), 0u) << prompter.errors[0];
            env.Ini().WriteInteger("General", "NumServers", before);
        } else {
            EXPECT_TRUE(prompter.errors.empty()) << prompter.errors.front();
            EXPECT_EQ(prompter.infos.size(), 1u);
        }
        server.commands.clear();
    }
}

// While the removal waits for the server's first answer the Profiles page
// says so; a second Remove is told that one is under way; the question is
// never asked once the page was left, another profile selected or the
// program closed, and nothing is sent or changed.
TEST_F(MainTest, RemovalQuestionNamesItsProfileAndIsDroppedWhenNobodyWaits)
{
    server.active = {{1, true}, {2, true}};
    const struct Row {
        const char* name;
        std::function<void(TfrmServerMain&)> meanwhile;
        bool asked;
        const char* error; // null: none
    } rows[] = {
        {"nothing else", [](TfrmServerMain&) {}, true, nullptr},
        {"Remove again",
         [](TfrmServerMain& m) { m.Profiles()->btnRemoveClick(); }, true, kRemovalUnderWay},
        {"another profile selected",
         [](TfrmServerMain& m) {
             m.Profiles()->lvProfilesIndex = 0;
             m.Profiles()->lvProfilesChange();
         },
         false, nullptr},
        {"page left", [](TfrmServerMain& m) { m.SelectPage(TfrmServerMain::pgUsers); }, false, nullptr},
        {"program closed", [](TfrmServerMain& m) { EXPECT_TRUE(m.FormClose()); }, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NewMain(server.Port());
        Start();
        prompter.asked.clear();
        prompter.errors.clear();
        main->SelectPage(TfrmServerMain::pgProfiles);
        main->Profiles()->lvProfilesIndex = 1;
        main->Profiles()->lvProfilesChange();
        prompter.yesNo = {false};
        std::string statusAtQuestion = "<none>";
        prompter.onAsk = [&] { statusAtQuestion = main->Profiles() ? main->Profiles()->StatusText : "<no page>"; };
        main->Profiles()->btnRemoveClick();
        EXPECT_EQ(main->Profiles()->StatusText,
                  "Waiting for the server's answer before profile 2 is removed...");
        row.meanwhile(*main);
        Settle();
        if (row.asked) {
            ASSERT_EQ(prompter.asked.size(), 1u);
            EXPECT_EQ(prompter.asked[0], "Are you sure you want to remove the Server Profile ?\rProfile 2: Profile 2"
                                         "\r\rThe running server will be restarted to take the change: all its "
                                         "current sessions will be disconnected.");
            EXPECT_EQ(main->Profiles()->StatusText, "");
            EXPECT_EQ(statusAtQuestion, ""); // the user's turn, not the server's
        } else {
            EXPECT_TRUE(prompter.asked.empty()) << prompter.asked.front();
        }
        if (row.error) {
            ASSERT_EQ(prompter.errors.size(), 1u);
            EXPECT_EQ(prompter.errors[0], row.error);
        } else {
            EXPECT_TRUE(prompter.errors.empty()) << prompter.errors.front();
        }
        EXPECT_TRUE(server.commands.empty());
        EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), 2);
        // A later removal is asked again.
        if (main->Profiles()) {
            prompter.asked.clear();
            main->Profiles()->lvProfilesIndex = 1;
            main->Profiles()->lvProfilesChange();
            prompter.yesNo = {false};
            main->Profiles()->btnRemoveClick();
            Settle();
            EXPECT_EQ(prompter.asked.size(), 1u);
        }
        prompter.onAsk = nullptr;
    }
}

// Input the Options page can't store keeps the page, the profile and the
// program, with the edits: nothing is stored or sent, and the error says why.
TEST_F(MainTest, OptionsInputThatCantBeStoredKeepsThePageTheProfileAndTheProgram)
{
    Start();
    main->SelectPage(TfrmServerMain::pgOptions);
    main->Options()->Edit("edtFTPPort", "70000");
    QSignalSpy left(main.get(), &TfrmServerMain::PageLeaving);
    const struct {
        const char* how;
        std::function<void()> act;
    } ways[] = {
        {"page left", [&] { main->SelectPage(TfrmServerMain::pgUsers); }},
        {"profile chosen", [&] { main->cbxProfilesChange(1); }},
        {"program closed", [&] { EXPECT_FALSE(main->FormClose()); }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.how);
        prompter.errors.clear();
        w.act();
        Settle();
        ASSERT_EQ(prompter.errors.size(), 1u);
        EXPECT_EQ(prompter.errors[0], "FTP port: please type a whole number from 1 to 65535.");
        EXPECT_EQ(main->ActivePage(), TfrmServerMain::pgOptions);
        EXPECT_EQ(main->ChosenProfile(), 1);
        ASSERT_NE(main->Options(), nullptr);
        EXPECT_EQ(main->Options()->Text("edtFTPPort"), "70000");
        EXPECT_NE(main->Control(), nullptr);
    }
    EXPECT_EQ(left.count(), 0);
    EXPECT_TRUE(server.CommandsSent().empty());
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), "2101");

    // Corrected, the profile change stores it for profile 1 and tells it.
    main->Options()->Edit("edtFTPPort", "2888");
    prompter.yesNo = {true, true};
    main->cbxProfilesChange(1);
    Settle();
    EXPECT_EQ(prompter.asked.front(), TfrmServerMain::kAskRestart);
    ASSERT_EQ(server.CommandsSent().size(), 1u);
    EXPECT_TRUE(server.CommandsSent()[0].ends_with(":restart"));
    EXPECT_EQ(main->Options()->ProfileNumber(), 2);
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), "2888");
}

#include "lvftpcfg/activesessions.h"
#include "scripted_http.h"

namespace {
// Points profile 1's web administration at a scripted peer.
void AdminAt(int port)
{
    TFtpOptionsObject o;
    o.LoadOptions(1);
    o.AdminAddr = "127.0.0.1";
    o.AdminPort = port;
    o.AdminLogin = "webadmin";
    o.SetAdminPassword("S3cret pass&word");
    o.SaveOptions(1);
}
} // namespace

TEST_F(MainTest, AdministratorLoginGoesOutScrambledAndItsSessionComesBack)
{
    const std::string list = "bob|Bob Tester|14.12.2026 20:00:00|46005.800000000000000\r\nann|A|x|1\r\n";
    ScriptedHttpPeer peer({{"HTTP/1.1 303 See Other\r\nLocation: /s/5ec/\r\n"
                            "Set-Cookie: PlmAdminSession_{port}=t0k3n; Path=/s/5ec/; HttpOnly\r\n"
                            "Content-Length: 0\r\n\r\n"},
                           {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(list.size()) + "\r\n\r\n" + list}});
    AdminAt(peer.Port());
    TfrmActiveSessions page(*main);
    page.OwnFolder = env.dir.path;
    page.SetProfile(1);
    ASSERT_TRUE(WaitUntil([&] { return !page.Busy(); }, 30000));
    ASSERT_EQ(page.lvSessions.size(), 2u) << page.StatusText;
    EXPECT_EQ(page.lvSessions[0].User, "ann"); // sorted
    EXPECT_EQ(page.lvSessions[0].ID, "1");
    EXPECT_EQ(page.lvSessions[1].ID, "46005.800000000000000");
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string login = requests[0].substr(0, requests[0].find("\r\n"));
    const TWebAdminClient web(AdminTargetOfProfile(1));
    EXPECT_EQ(login, "GET " + web.LoginPath() + " HTTP/1.1");
    EXPECT_EQ(login.find("webadmin"), std::string::npos);
    EXPECT_EQ(login.find("S3cret"), std::string::npos);
    EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /s/5ec/sendraw HTTP/1.1");
    EXPECT_NE(requests[1].find("\r\nCookie: PlmAdminSession_" + std::to_string(peer.Port()) + "=t0k3n\r\n"),
              std::string::npos);
}

TEST_F(MainTest, RefusedLoginOrAPageInsteadOfTheListIsReportedNotListed)
{
    struct Case {
        const char* name;
        std::deque<ScriptedHttpPeer::Answer> answers;
    } cases[] = {
        {"login refused (no cookie)", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}},
        {"a cookie but no session prefix",
         {{"HTTP/1.1 404 Not Found\r\nSet-Cookie: PlmAdminSession_{port}=t; Path=/\r\nContent-Length: 0\r\n\r\n"}}},
        {"a page instead of the list",
         {{"HTTP/1.1 303 See Other\r\nLocation: /s/5ec/\r\nSet-Cookie: PlmAdminSession_{port}=t; Path=/s/5ec/\r\n"
           "Content-Length: 0\r\n\r\n"},
          {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
           "30\r\n\r\n<html>a|b|c|d<br>login</html>\r\n"}}},
        {"nobody listening", {}},
    };
    for (Case& c : cases) {
        auto peer = std::make_unique<ScriptedHttpPeer>(c.answers);
        AdminAt(peer->Port());
        if (c.answers.empty())
            peer.reset(); // its port now refuses
        TfrmActiveSessions page(*main);
        page.OwnFolder = env.dir.path;
        page.SetProfile(1);
        ASSERT_TRUE(WaitUntil([&] { return !page.Busy(); }, 60000)) << c.name;
        EXPECT_TRUE(page.lvSessions.empty()) << c.name;
        EXPECT_FALSE(page.StatusText.empty()) << c.name;
    }
}

TEST_F(MainTest, RemoteAdministrationOpensTheBrowserWithoutLoggingIn)
{
    // A login here would end the session the browser has: the browser logs
    // in itself.
    ScriptedHttpPeer peer({});
    AdminAt(peer.Port());
    Start();
    std::vector<std::string> opened;
    main->Control()->OpenAdminBrowser = [&](const std::string& url, std::string&) {
        opened.push_back(url);
        return true;
    };
    main->Control()->btnRemoteAdminClick();
    Settle();
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(peer.Port())});
    EXPECT_TRUE(peer.Requests().empty());

    // A browser that can't be started is reported.
    main->Control()->OpenAdminBrowser = [](const std::string&, std::string& error) {
        error = "Unable to open Web-Browser...";
        return false;
    };
    main->Control()->btnRemoteAdminClick();
    Settle();
    EXPECT_EQ(prompter.errors.back(), "Unable to open Web-Browser...");
}

// PellomProfiles.dat holds the administrator passwords: whichever of the
// program's writers rewrites it leaves it to its owner alone, also when
// another tool had left it readable by others.
TEST_F(MainTest, EveryWriterLeavesTheSettingsFileToItsOwner)
{
    const std::string file = env.settings + "/PellomProfiles.dat";
    const std::vector<std::pair<const char*, std::function<void()>>> writers = {
        {"start-up", [&] { Start(); }},
        {"options page",
         [&] {
             main->SelectPage(TfrmServerMain::pgOptions);
             main->Options()->Edit("edtSOName", "Someone else");
             main->SelectPage(TfrmServerMain::pgControl);
             Settle();
         }},
        {"profile added",
         [&] {
             main->SelectPage(TfrmServerMain::pgProfiles);
             prompter.profileForm = [](TfrmProfileProperties& f) {
                 f.edtName = "Third";
                 f.edtIp = "127.0.0.1";
                 f.edtPort = "2103";
                 f.btnOkClick();
                 return true;
             };
             main->Profiles()->btnAddClick();
             prompter.profileForm = nullptr;
             main->SelectPage(TfrmServerMain::pgControl);
             Settle();
         }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        const std::string before = env.ProfilesText();
        write();
        EXPECT_NE(env.ProfilesText(), before) << "nothing was written";
        struct stat st { };
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Two profiles on one address each draw their own statistics; a file of an
// older server, named by the address alone, is drawn only where it can't be
// another profile's.
TEST_F(MainTest, TheGraphReadsTheStatisticsOfItsOwnProfile)
{
    Start();
    TfrmServerControl& control = *main->Control();
    // Before its first load the graph already names what it shows.
    EXPECT_EQ(control.GraphLoads(), 0);
    EXPECT_EQ(control.grGraph.Title(), "Downloads last 24 hours");
    EXPECT_EQ(control.grGraph.XLabel(), "Hours of the day");
    EXPECT_EQ(control.grGraph.YLabel(), "Data Transfer");
    control.StatisticsFolder = env.dir.path + "/cfg";
    const std::string log = control.StatisticsFolder + "/Log/";
    std::filesystem::create_directories(log);
    auto write = [&](const std::string& name, int value) {
        std::string text;
        for (int h = 0; h < 24; ++h)
            text += std::to_string(value) + "\r\n";
        WriteFileAtomic(log + name, text);
    };
    auto drawn = [&](int profile) {
        main->cbxProfilesChange(profile - 1);
        Settle();
        control.LoadGraph();
        return control.grGraph.Points().empty() ? -1 : int(control.grGraph.Points()[0].Y);
    };
    write("Downloads_127.0.0.1.sta", 99); // an older server's, of one of the two
    EXPECT_EQ(drawn(1), -1);
    EXPECT_EQ(drawn(2), -1);
    write("Downloads_127.0.0.1_1.sta", 11);
    write("Downloads_127.0.0.1_2.sta", 22);
    EXPECT_EQ(drawn(1), 11);
    EXPECT_EQ(drawn(2), 22);
    // Alone on its address, profile 1 reads the older file until its own exists.
    std::filesystem::remove(log + "Downloads_127.0.0.1_1.sta");
    TFtpOptionsObject two;
    two.LoadOptions(2);
    two.Addr = "127.0.0.2";
    two.SaveOptions(2);
    EXPECT_EQ(drawn(1), 99);
    EXPECT_EQ(drawn(2), -1);

    // A profile change shows the new profile's graph at once, not after the
    // next round of the timer (up to 60 s under the old profile's numbers).
    write("Downloads_127.0.0.2_2.sta", 33);
    auto shown = [&] { return control.grGraph.Points().empty() ? -1 : int(control.grGraph.Points()[0].Y); };
    main->cbxProfilesChange(0);
    EXPECT_EQ(shown(), 99);
    main->cbxProfilesChange(1);
    EXPECT_EQ(shown(), 33);
    EXPECT_EQ(control.grGraph.Title(), "Downloads last 24 hours");
    Settle();
}

// A profile count past what the program handles is capped at once (each
// shown profile is loaded), and said once, not at every refill.
TEST_F(MainTest, AHugeProfileCountIsCappedAndSaidOnce)
{
    env.Ini().WriteString("General", "NumServers", "100000");
    main->LoadProfileCombo();
    EXPECT_EQ(main->NumServers, kMaxProfiles);
    EXPECT_EQ(main->ProfileItems.size(), size_t(kMaxProfiles));
    ASSERT_EQ(prompter.errors.size(), 1u);
    EXPECT_NE(prompter.errors[0].find("100000"), std::string::npos) << prompter.errors[0];
    main->LoadProfileCombo();
    EXPECT_EQ(prompter.errors.size(), 1u);
    EXPECT_EQ(env.Ini().ReadString("General", "NumServers"), "100000");
}

TEST(SessionList, LinesOfAnyBreakSortedWithoutRegardToCase)
{
    const std::vector<SessionRow> rows =
        ParseSessionList("bob|Bob B|10:00|id2\r\n\r\n  \nAlice| Alice A |09:00|id1\rcarol|C||id3");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].User, "Alice");
    EXPECT_EQ(rows[0].FullName, "Alice A");
    EXPECT_EQ(rows[0].ID, "id1");
    EXPECT_EQ(rows[1].User, "bob");
    EXPECT_EQ(rows[2].User, "carol");
    EXPECT_EQ(rows[2].OnlineSince, "");
    EXPECT_TRUE(ParseSessionList("").empty());
}
