// The first-run wizard: program locations, data root, the options loop in
// wizard mode (save failures, Cancel, the port check, the administrator
// password), the closing step; and a look at each of its windows
// (PELLOM_SHOTS=<folder> keeps the pictures).
#include "tests/lvftpcfg/config_env.h"
#include "tests/support/live_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/widget_shot.h"

#include "common/builtin.h"
#include "common/scrambler.h"
#include "common/settingsguard.h"
#include "lvftpcfg/widgets/widgetprompter.h"
#include "platform/trustedfolder.h"
#include "tools/setup/initialize.h"
#include "tools/setup/initializeview.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// One recorded call of the StartProcess hook. The fixture's lambda fills program, dir and args in
// that order, so a test can check what the closing step would launch while nothing is run.
struct Started {
    std::string program, dir;
    std::vector<std::string> args;
};

// A server folder with a server program in it, and a wizard whose windows
// are played by the test.
struct WizardTest : ::testing::Test {
    // Supplies the server folder, the settings folder and the users file. Each test reads the
    // settings back through env.Ini() to see what the wizard wrote.
    DataModelEnv env;
    // Plays the occupied-port question. The port test queues its answers in portLater and reads
    // the texts it was shown from portMessages.
    FakePrompter prompter;
    // Must be declared before config: members are built in order, and config's initializer reads
    // xdg.path.
    TempDir xdg;
    // Points XDG_CONFIG_HOME into the temporary folder for the fixture's lifetime, so nothing the
    // wizard writes under the user's config home leaves the test's folder.
    ScopedEnv config{"XDG_CONFIG_HOME", xdg.path + "/config"};
    std::string folder;
    // The wizard under test. The constructor replaces its window hooks with the lambdas below, so
    // no real window opens except in the test that builds its own wizard.
    TfrmInitialize wizard;
    // RunOptionsForm picks the entry by showing count. Returning true plays Close (save) and false
    // plays Cancel. If a showing has no entry, the test fails and the showing counts as a Cancel.
    std::vector<std::function<bool(TfrmOptions&)>> formTurns; // one per showing of the form
    // Its size also serves as the turn counter, so tests clear it, together with finished, before
    // each new RunNext.
    std::vector<std::string> failuresShown;                   // WizardFailure at each showing
    // Answers handed out front first by AskNewPassword. A nullopt entry plays a cancelled prompt.
    // An empty queue also answers nullopt.
    std::deque<std::optional<std::string>> passwords;
    // Counts every prompt, including ones asked after the queue ran dry. Tests compare it to the
    // number of queued answers to show no extra prompt came.
    int passwordAsks = 0;
    // The closing question's answer: true plays Yes (start the server), false plays No.
    bool answerStart = false;
    std::vector<TfrmNetShareNote> notes;
    std::vector<Started> started;
    // What the faked StartProcess reports; false plays a server that cannot be launched.
    bool startWorks = true;
    std::vector<std::string> errors;
    // Empty until the wizard emits Finished, then its bool (true when the wizard completed, false
    // when it was left). RunNext waits for it, so tests that run the wizard twice reset it in
    // between.
    std::optional<bool> finished;

    WizardTest()
    {
        TestApp();
        folder = env.server;
        // Puts a server program into the server folder; without it FormCreate names the folder as
        // a problem and Next does nothing.
        WriteProgram(folder);
        wizard.OwnFolder = folder;
        // Stands for showing the options window. The failure text is recorded before the turn
        // runs, so failuresShown[i] is what turn i saw. Each showing is also checked to be in
        // wizard mode on profile 1.
        wizard.RunOptionsForm = [this](TfrmOptions& f) {
            failuresShown.push_back(f.WizardFailure);
            EXPECT_TRUE(f.WizardMode);
            EXPECT_EQ(f.ProfileNumber(), 1);
            // The push above already happened, so the first showing is turn 0. For example, a
            // third showing gives size 3 and turn 2.
            const size_t turn = failuresShown.size() - 1;
            if (turn >= formTurns.size()) {
                ADD_FAILURE() << "the form was shown more often than expected";
                return false;
            }
            return formTurns[turn](f);
        };
        // The prompt's message argument is ignored; only the queued answers matter.
        wizard.AskNewPassword = [this](const std::string&) -> std::optional<std::string> {
            ++passwordAsks;
            if (passwords.empty())
                return std::nullopt;
            auto p = passwords.front();
            passwords.pop_front();
            return p;
        };
        // Records each closing note and checks that the question text is the fixed one before
        // answering with answerStart.
        wizard.RunClosingStep = [this](const TfrmNetShareNote& note, const std::string& question) {
            notes.push_back(note);
            EXPECT_EQ(question, "Your server is now ready to go.\n\nDo you want to initiate the server now ?");
            return answerStart;
        };
        // Aggregate order is program, dir, args, which is why d comes before a here.
        wizard.StartProcess = [this](const std::string& p, const std::vector<std::string>& a, const std::string& d) {
            started.push_back({p, d, a});
            return startWorks;
        };
        wizard.ShowError = [this](const std::string& t) { errors.push_back(t); };
        // Fixes the form's list of local addresses to the loopback one, so the form sees the same
        // list on every machine.
        wizard.PrepareOptions = [](TfrmOptions& f) {
            f.LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        };
        // RunNext polls the flag this sets; without the connection every RunNext would time out.
        QObject::connect(&wizard, &TfrmInitialize::Finished, [this](bool done) { finished = done; });
    }

    // Only the file's presence matters here. StartProcess is faked in every test, so the script
    // body is never run.
    static void WriteProgram(const std::string& dir)
    {
        fs::create_directories(dir);
        std::ofstream(dir + "/LvFTPSrv") << "#!/bin/sh\n";
    }

    // Runs the wizard's "Next >>" to its end.
    void RunNext()
    {
        // The wizard reports its end through Finished rather than through this call returning, so
        // the steps below spin an event loop until that signal has set finished.
        wizard.btnNextClick();
        QEventLoop loop;
        QTimer poll;
        // Checked every 5 ms; quitting from inside the loop lets queued events, such as the port
        // probe or the form turns, run first.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (finished)
                loop.quit();
        });
        poll.start(5);
        // A one-minute guard: a wizard that never finishes ends the loop, and the assertion below
        // then fails instead of the run hanging.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_TRUE(finished.has_value()) << "the wizard did not end";
    }

    // Loads profile 1 afresh from disk, so the result is what was saved, not what the form still
    // holds.
    std::string SavedPassword()
    {
        TFtpOptionsObject o;
        o.LoadOptions(1);
        return o.GetAdminPassword();
    }
};

// A turn that edits the form and closes it.
std::function<bool(TfrmOptions&)> Close(std::vector<std::pair<std::string, std::string>> edits = {})
{
    // The edits are captured by value because the turn runs later, inside RunNext. They are
    // applied in the listed order, and then true is returned so the form saves.
    return [edits](TfrmOptions& f) {
        for (const auto& [control, text] : edits)
            f.Edit(control, text);
        return true;
    };
}
std::function<bool(TfrmOptions&)> Cancel()
{
    // A turn that leaves the form without saving.
    return [](TfrmOptions&) { return false; };
}

} // namespace

TEST_F(WizardTest, RecordsTheProgramsOfItsFolderAndCreatesTheUserFile)
{
    // A folder with a blank in its name, as an installer might choose.
    const std::string dir = env.dir.path + "/Pellom Server";
    // The wizard is pointed at this folder, not the fixture's, to show that a path containing a
    // space is recorded whole.
    WriteProgram(dir);
    // A stale location the wizard must overwrite with the folder it runs from.
    env.Ini().WriteString("GeneralRegistry", "ServerLocation", "/elsewhere/LvFTPSrv");
    // With this flag set, the user file is left unconverted; the conversion test shows the unset
    // case.
    env.Ini().WriteString("Global", "4.8.0.0-USR", "1");
    SetUsersFileName(""); // the program's own rule: the server folder's file
    wizard.OwnFolder = dir;
    // FormCreate does the recording, sets ServerPath and creates Data/Users.dat.
    wizard.FormCreate();
    EXPECT_TRUE(wizard.CanGoOn());
    EXPECT_EQ(env.Ini().ReadString("GeneralRegistry", "ServerLocation"), dir + "/LvFTPSrv");
    EXPECT_EQ(env.Ini().ReadString("GeneralRegistry", "ConfigLocation"), dir + "/LvFTPCfg");
    EXPECT_TRUE(fs::is_regular_file(dir + "/Data/Users.dat"));
    // ServerPath keeps a trailing slash, unlike the stored locations.
    EXPECT_EQ(ServerPath, dir + "/");
    EXPECT_NE(wizard.EventLogNote.find("syslog"), std::string::npos);
    EXPECT_NE(wizard.EventLogNote.find("Syslog needs no event source to be registered."), std::string::npos);
    EXPECT_NE(wizard.EventLogNote.find("\"Pellom 5 - FTP Server\""), std::string::npos);

    // With events to a file it says so.
    env.Ini().WriteString("GeneralRegistry", "EventToFile", "1");
    // A second FormCreate reads EventToFile again and rebuilds the note.
    wizard.FormCreate();
    EXPECT_NE(wizard.EventLogNote.find("EventLog.log"), std::string::npos);
}

TEST_F(WizardTest, AFolderWithoutTheServerIsNamedAndNothingIsWritten)
{
    // Snapshot of the profiles file, to prove that a refused folder writes nothing.
    const std::string before = env.ProfilesText();
    wizard.OwnFolder = env.dir.path + "/not-here";
    wizard.FormCreate();
    EXPECT_FALSE(wizard.CanGoOn());
    EXPECT_NE(wizard.FolderProblem.find("LvFTPSrv can't be found in " + env.dir.path + "/not-here"), std::string::npos);
    EXPECT_EQ(env.ProfilesText(), before);
    // The missing folder is named in FolderProblem but not created.
    EXPECT_FALSE(fs::exists(env.dir.path + "/not-here"));
    // No options form is shown, so failuresShown stays empty.
    wizard.btnNextClick(); // does nothing
    EXPECT_TRUE(failuresShown.empty());
}

// Settings another user could change: the wizard refuses before it
// records its folder or makes the user file.
TEST_F(WizardTest, SettingsAnotherUserCanChangeAreRefusedAndNothingIsWritten)
{
    // Giving a path to another uid with chown needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give folders away";
    // Rows are applied one at a time and undone before the next, so each refusal comes from that
    // row's change alone.
    const std::string profiles = env.settings + "/PellomProfiles.dat";
    struct Row {
        const char* what;
        std::string path; // changed, and named by the refusal
        uid_t owner;
        mode_t mode;
    } rows[] = {
        {"the server folder another user's", folder, 4242, 0755},
        {"Data/ sticky and writable by all", folder + "/Data", 0, 01777},
        {"the profiles writable by all", profiles, 0, 0666},
        {"the settings folder sticky", env.settings, 0, 01777},
    };
    SetUsersFileName(""); // the program's own rule: the server folder's file
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string before = env.ProfilesText();
        // The path's owner and mode are remembered if it exists. Data/ may not exist yet, so it is
        // created here and removed afterwards.
        struct stat was { };
        const bool existed = ::lstat(r.path.c_str(), &was) == 0;
        if (!existed)
            fs::create_directories(r.path);
        // The same number is used as uid and gid.
        ASSERT_EQ(::chown(r.path.c_str(), r.owner, r.owner), 0);
        ASSERT_EQ(::chmod(r.path.c_str(), r.mode), 0);
        // FormCreate must throw ESettingsRefused. The message must hold the changed path between "
        // " and " refused: ".
        try {
            wizard.FormCreate();
            ADD_FAILURE() << "not refused";
        } catch (const ESettingsRefused& e) {
            EXPECT_NE(std::string(e.what()).find(" " + r.path + " refused: "), std::string::npos) << e.what();
        }
        // The refusal comes before the user file would be made.
        EXPECT_FALSE(fs::exists(folder + "/Data/Users.dat"));
        ClearGuardedSettings();
        if (existed) {
            ASSERT_EQ(::chown(r.path.c_str(), was.st_uid, was.st_gid), 0);
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the file-type bits that chmod does not take.
            ASSERT_EQ(::chmod(r.path.c_str(), was.st_mode & 07777), 0);
        } else {
            fs::remove_all(r.path);
        }
        EXPECT_EQ(env.ProfilesText(), before);
    }
    // Mended, the same folder is recorded.
    wizard.FormCreate();
    EXPECT_TRUE(wizard.CanGoOn());
    EXPECT_TRUE(fs::is_regular_file(folder + "/Data/Users.dat"));
}

TEST_F(WizardTest, TheUserFileIsConvertedOnlyWhileItsFlagIsUnset)
{
    const std::string plain = "ann|pw|||/home/ann||Ann||||0|0000011111|0|||0|||1|0|0||10\r\n";
    struct Case {
        const char* flag;
        bool converted;
    };
    // Flag "1" must leave the file as written, with no backup. An empty flag must convert it and
    // leave a .4800.bak. Either way the flag ends as "1", so a later FormCreate converts nothing.
    for (const Case c : {Case{"1", false}, Case{"", true}}) {
        SCOPED_TRACE(c.flag);
        env.Ini().WriteString("Global", "4.8.0.0-USR", c.flag);
        env.WriteUsers(plain);
        wizard.FormCreate();
        const std::string now = env.UsersText();
        EXPECT_EQ(now != plain, c.converted) << now;
        // The backup is accepted beside the users file or in the server's Data folder.
        EXPECT_EQ(fs::exists(env.usersFile + ".4800.bak") || fs::exists(env.server + "/Data/Users.4800.bak"),
                  c.converted);
        EXPECT_EQ(env.Ini().ReadString("Global", "4.8.0.0-USR"), "1");
    }
}

TEST_F(WizardTest, TheOptionsFormReturnsUntilASaveSucceeds)
{
    wizard.FormCreate();
    // A line break can't be stored in the settings file: that save fails
    // with its reason, and the form comes back showing it.
    formTurns = {Close({{"edtAdminLogin", "two\nlines"}, {"edtAdminPassword", "s3cret"}}),
                 Close({{"edtAdminLogin", "boss"}, {"edtFTPPort", "2121"}})};
    answerStart = false;
    RunNext();
    EXPECT_TRUE(*finished);
    ASSERT_EQ(failuresShown.size(), 2u);
    // The first showing carries no failure; the second starts with "Not saved: ".
    EXPECT_EQ(failuresShown[0], "");
    EXPECT_EQ(failuresShown[1].rfind("Not saved: ", 0), 0u) << failuresShown[1];
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "AdminLogin"), "boss");
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), "2121");
    EXPECT_EQ(SavedPassword(), "s3cret");
    // Then the closing note; No starts nothing.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(started.empty());
    // Answering No leaves the server not running.
    EXPECT_FALSE(wizard.Running());
}

TEST_F(WizardTest, CancelAfterAFailedSaveLeavesWithoutSaving)
{
    wizard.FormCreate();
    // All three edits sit in the failed turn, so the Cancel that follows must discard them.
    formTurns = {Close({{"edtAdminLogin", "two\nlines"}, {"edtAdminPassword", "s3cret"}, {"edtFTPPort", "2121"}}),
                 Cancel()};
    RunNext();
    // Cancel ends the wizard with false and skips the closing note.
    EXPECT_FALSE(*finished);
    EXPECT_EQ(failuresShown.size(), 2u);
    EXPECT_TRUE(notes.empty());
    // None of the edits reached the settings file.
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), "");
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "AdminLogin"), "");
    EXPECT_NE(SavedPassword(), "s3cret");
    EXPECT_FALSE(wizard.Running());
}

TEST_F(WizardTest, NothingIsStoredBeforeTheSaveAndTheSettingsFileStaysPrivate)
{
    // A settings file another tool left readable by others.
    const std::string file = env.settings + "/PellomProfiles.dat";
    // Returns only the permission bits, so it can be compared with 0600.
    auto mode = [&] {
        struct stat st { };
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_mode & 0777;
    };
    // Made readable by group and others before FormCreate, which must narrow it back to 0600.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    wizard.FormCreate();
    EXPECT_EQ(mode(), 0600u);

    // Loading the form and leaving it stores nothing, not even the shipped
    // password in its scrambled form.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const std::string before = env.ProfilesText();
    formTurns = {Cancel()};
    RunNext();
    EXPECT_FALSE(*finished);
    // Opening and cancelling the form leaves the profiles file byte for byte as it was.
    EXPECT_EQ(env.ProfilesText(), before);
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "AdminPassword"), "");

    // Both are reset because RunNext waits on finished and the turn index comes from
    // failuresShown's size.
    finished.reset();
    failuresShown.clear();
    formTurns = {Close({{"edtAdminPassword", "s3cret"}})};
    RunNext();
    EXPECT_TRUE(*finished);
    EXPECT_EQ(SavedPassword(), "s3cret");
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(WizardTest, TheShippedOrAnEmptyAdministratorPasswordIsReplacedBeforeTheSave)
{
    // The password the program ships with; the wizard must not save it, nor an empty one.
    const std::string shipped = BuiltIns().DefaultAdminPassword;
    struct Case {
        const char* what;
        std::string typed;                              // in the form
        std::deque<std::optional<std::string>> answers; // of the password prompt
        size_t formShowings;
        std::string saved;
    };
    // A cancelled prompt sends the user back to the form, whose failure text mentions the
    // administrator password. The untouched form then still holds the shipped one, so the prompt
    // comes again and "later" is taken.
    const Case cases[] = {
        {"shipped, replaced at once", shipped, {"n3w one"}, 1, "n3w one"},
        {"empty, replaced at once", "", {"n3w one"}, 1, "n3w one"},
        {"prompt answered with the shipped one again", shipped, {shipped, "other"}, 1, "other"},
        {"prompt cancelled: the form again", shipped, {std::nullopt, "later"}, 2, "later"},
        {"own password: no prompt", "mine", {}, 1, "mine"},
    };
    // FormCreate runs once; each case types its own password, so what an earlier case saved does
    // not decide a later one.
    wizard.FormCreate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        failuresShown.clear();
        finished.reset();
        passwords = c.answers;
        passwordAsks = 0;
        // The second turn is reached only when the prompt was cancelled.
        formTurns = {Close({{"edtAdminPassword", c.typed}}), Close()};
        RunNext();
        EXPECT_TRUE(*finished);
        EXPECT_EQ(failuresShown.size(), c.formShowings);
        if (c.formShowings > 1) {
            EXPECT_NE(failuresShown[1].find("administrator password"), std::string::npos);
        }
        // Every queued answer was used and no further prompt came: an answer equal to the shipped
        // password is asked again, a new one ends the asking.
        EXPECT_EQ(passwordAsks, static_cast<int>(c.answers.size()));
        EXPECT_EQ(SavedPassword(), c.saved);
    }
}

TEST_F(WizardTest, AnOccupiedPortIsReportedOnceAndOnlyLaterSaves)
{
    QTcpServer listener;
    // Port 0 lets the system choose a free port. The listener stays open for the whole test, so
    // that port answers.
    ASSERT_TRUE(listener.listen(QHostAddress("127.0.0.1"), 0));
    const std::string port = std::to_string(listener.serverPort());
    wizard.FormCreate();
    const auto edits = std::vector<std::pair<std::string, std::string>>{
        {"edtFTPIP", "0.0.0.0"}, {"edtFTPPort", port}, {"edtAdminPassword", "s3cret"}};
    // Fix now: nothing written, the form again; later: saved.
    prompter.portLater = {false, true};
    // The question comes at both showings. The first answer, fix now, returns the form with
    // "already answers" in its failure. The second, later, lets the save go through.
    formTurns = {Close(edits), Close()};
    RunNext();
    EXPECT_TRUE(*finished);
    ASSERT_EQ(prompter.portMessages.size(), 2u);
    EXPECT_EQ(prompter.portMessages[0].rfind(
                  "There is already an FTP Service running on 127.0.0.1 port " + port + ".\n\n", 0),
              0u);
    ASSERT_EQ(failuresShown.size(), 2u);
    EXPECT_NE(failuresShown[1].find("already answers"), std::string::npos);
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), port);
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "Addr"), "0.0.0.0");
}

// A port that is no number, or none a listener can take, is refused before
// anything is probed or stored: the form comes back saying why, with the
// text as typed, and the corrected port is saved.
TEST_F(WizardTest, APortThatIsNoNumberIsRefusedBeforeTheProbe)
{
    wizard.FormCreate();
    // Kept to show that 2121 was not already stored before the run.
    const std::string before = env.Ini().ReadString("FTP_1", "Port");
    std::string shownPort;
    // "ftp" is not a number and 70000 is above 65535. Both are refused with the same text, then
    // 2121 is saved.
    formTurns = {Close({{"edtFTPIP", "127.77.0.29"}, {"edtFTPPort", "ftp"}, {"edtAdminPassword", "s3cret"}}),
                 [&](TfrmOptions& f) {
                     // Read before editing: the form comes back with the refused text as typed,
                     // not reset.
                     shownPort = f.Text("edtFTPPort");
                     return Close({{"edtFTPPort", "70000"}})(f);
                 },
                 Close({{"edtFTPPort", "2121"}})};
    RunNext();
    EXPECT_TRUE(*finished);
    ASSERT_EQ(failuresShown.size(), 3u);
    EXPECT_EQ(failuresShown[1], "Not saved: FTP port: please type a whole number from 1 to 65535.");
    EXPECT_EQ(failuresShown[2], failuresShown[1]);
    EXPECT_EQ(shownPort, "ftp");
    // No port question was asked for either refused value, so the probe never ran on them.
    EXPECT_TRUE(prompter.portMessages.empty());
    EXPECT_NE(before, "2121");
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), "2121");
}

TEST_F(WizardTest, TheClosingStepStartsTheServerOnYes)
{
    struct Case {
        const char* what;
        bool yes, works;
        size_t starts, errors;
    };
    const Case cases[] = {
        {"no", false, true, 0, 0},
        {"yes", true, true, 1, 0},
        {"yes, but it can't start", true, false, 1, 1},
    };
    // FormCreate runs once; each case resets what RunNext and the hooks record.
    wizard.FormCreate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        finished.reset();
        failuresShown.clear();
        started.clear();
        errors.clear();
        answerStart = c.yes;
        startWorks = c.works;
        // An own password keeps the password prompt out of these runs.
        formTurns = {Close({{"edtAdminPassword", "s3cret"}})};
        RunNext();
        ASSERT_EQ(started.size(), c.starts);
        if (c.starts) {
            // The server program is launched from its own folder, with no arguments.
            EXPECT_EQ(started[0].program, folder + "/LvFTPSrv");
            EXPECT_TRUE(started[0].args.empty());
            EXPECT_EQ(started[0].dir, folder);
        }
        ASSERT_EQ(errors.size(), c.errors);
        if (c.errors) {
            EXPECT_EQ(errors[0], "Unable to start " + folder + "/LvFTPSrv.");
        }
        // ServerStarted is true only when the answer was Yes and the launch succeeded.
        EXPECT_EQ(wizard.ServerStarted, c.yes && c.works);
    }
}

TEST(WizardNote, NamesThePortTheServiceUserAndTheAdministration)
{
    TFtpOptionsObject o;
    o.Addr = "0.0.0.0";
    o.Port = 21;
    o.RemoteAdmin = true;
    o.AdminAddr = "127.0.0.1";
    o.AdminPort = 8880;
    o.AdminLogin = "boss";
    // ClosingNote is built from the options object alone; no wizard is needed.
    TfrmNetShareNote note = TfrmInitialize::ClosingNote(o);
    std::string all;
    for (const auto& l : note.Lines)
        all += l + "\n";
    EXPECT_EQ(note.Lines[0], "Please note:");
    EXPECT_NE(all.find("every address of this machine, port 21."), std::string::npos) << all;
    // Port 21 is below 1024, which on Linux needs this capability to bind without root. The second
    // half with 2121 checks that the hint drops out.
    EXPECT_NE(all.find("CAP_NET_BIND_SERVICE"), std::string::npos);
    EXPECT_NE(all.find("system user \"pellom\""), std::string::npos);
    // Built from AdminAddr, AdminPort and AdminLogin while RemoteAdmin is on.
    EXPECT_NE(all.find("http://127.0.0.1:8880/ (login boss)"), std::string::npos);
    // What a running server needs to take the options.
    EXPECT_NE(all.find("only when it gets SIGHUP (kill -HUP <pid of LvFTPSrv>)"), std::string::npos);
    EXPECT_NE(all.find("administration address or port only after a restart"), std::string::npos);

    o.Addr = "10.0.0.2";
    o.Port = 2121;
    o.RemoteAdmin = false;
    all.clear();
    for (const auto& l : TfrmInitialize::ClosingNote(o).Lines)
        all += l + "\n";
    EXPECT_NE(all.find("10.0.0.2, port 2121."), std::string::npos) << all;
    // With RemoteAdmin off, the web administration part is left out.
    EXPECT_EQ(all.find("CAP_NET_BIND_SERVICE"), std::string::npos);
    EXPECT_EQ(all.find("Web administration"), std::string::npos);
}

// ---- The windows -----------------------------------------------------------

namespace {

void Shot(QWidget* w, const std::string& name)
{
    // Shown first, so the picture has the widget's real layout. An empty picture fails the check
    // with the shot's name.
    w->show();
    EXPECT_FALSE(pellom::testsupport::Shot(*w, QString::fromStdString(name)).isNull()) << name;
}

} // namespace

// The wizard as a user goes through it, in its windows: Next, Close on the
// options, a password of their own, then No on the closing note. No ends
// the wizard without starting the server (no window stays or comes back),
// and the disk holds the settings and the user file, but no empty backup
// and no half-made file.
TEST_F(WizardTest, NoOnTheClosingNoteEndsTheWizardAndLeavesNoHalfMadeFile)
{
    const std::string plain = "ann|pw|||/home/ann||Ann||||0|0000011111|0|||0|||1|0|0||10\r\n";
    struct Case {
        const char* what;
        std::optional<std::string> users; // Data/Users.dat before the run
        bool backup;                      // Data/Users.4800.bak afterwards, holding the file as it was
    };
    // No user file, an empty one, and an unconverted one: only the last gets a .4800.bak, and it
    // must hold the file as it was.
    const Case cases[] = {
        {"a fresh install", std::nullopt, false},
        {"an empty user file", std::string(), false},
        {"an older plain user file", plain, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Data is cleared each case so a previous case's user file or backup cannot pass for this
        // one's.
        fs::remove_all(env.server + "/Data");
        env.Ini().WriteStrings({{"Global", "4.8.0.0-USR", ""},
                                {"FTP_1", "Port", std::to_string(pellom::testsupport::FreePort())},
                                {"FTP_1", "Addr", "127.0.0.1"}});
        env.Ini().DeleteKey("FTP_1", "AdminPassword"); // the shipped one: the wizard asks for another
        if (c.users)
            pellom::testsupport::WriteFile(env.server + "/Data/Users.dat", *c.users);
        finished.reset();
        started.clear();
        // A fresh wizard without the fixture's window hooks, so the real options, password and
        // closing windows open. Only the address list and the faked launch are borrowed, so No
        // cannot start anything real either.
        TfrmInitialize run;
        run.OwnFolder = folder;
        run.PrepareOptions = wizard.PrepareOptions;
        run.StartProcess = wizard.StartProcess;
        QObject::connect(&run, &TfrmInitialize::Finished, [this](bool done) { finished = done; });
        run.FormCreate();
        TfrmInitializeView view(run);
        std::vector<std::string> steps;
        // Plays the user's part in each window as it comes up.
        QTimer user;
        // Every 10 ms the active modal window is handled. The view itself is skipped, and a title
        // seen last time is skipped too, because a window stays active for a moment while it
        // closes.
        QObject::connect(&user, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == &view)
                return;
            const std::string title = modal->windowTitle().toStdString();
            if (!steps.empty() && steps.back() == title)
                return; // still closing
            steps.push_back(title);
            if (title == "Options of server profile 1") {
                // The window's own close, which the window test shows leads to the save just as
                // Close does.
                static_cast<QDialog*>(modal)->close();
            } else if (title == "Administrator password") {
                // Both fields get the same new password; Ok is enabled only when they match and it
                // is not the shipped one.
                modal->findChild<QLineEdit*>("edtPassword")->setText("n3w-Secret");
                modal->findChild<QLineEdit*>("edtRepeat")->setText("n3w-Secret");
                modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            } else if (title == "Server Note") {
                modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::No)->click();
            } else {
                ADD_FAILURE() << "unexpected window " << title;
                // An unknown window is rejected so the run can still end.
                static_cast<QDialog*>(modal)->reject();
            }
        });
        user.start(10);
        // exec() blocks, so the Next click is queued to run once the view's event loop has
        // started.
        QTimer::singleShot(0, &view, [&view] { view.btnNext->click(); });
        QTimer::singleShot(120000, &view, [&view] { view.reject(); }); // a hang deadline
        view.show();
        const int result = view.exec();
        user.stop();
        EXPECT_EQ(steps, (std::vector<std::string>{"Options of server profile 1", "Administrator password",
                                                   "Server Note"}));
        // No on the closing note still ends with the view accepted and finished true.
        EXPECT_EQ(result, QDialog::Accepted);
        ASSERT_TRUE(finished.has_value());
        EXPECT_TRUE(*finished);
        EXPECT_TRUE(started.empty());
        EXPECT_FALSE(view.isVisible());
        // No window of the run may stay visible after it ends.
        for (QWidget* w : QApplication::topLevelWidgets())
            EXPECT_FALSE(w->isVisible()) << w->windowTitle().toStdString();
        EXPECT_EQ(SavedPassword(), "n3w-Secret");

        // The disk: what was made is whole; nothing empty stands for a copy.
        const std::string bak = env.server + "/Data/Users.4800.bak";
        EXPECT_EQ(fs::exists(bak), c.backup);
        if (c.backup) {
            EXPECT_EQ(pellom::testsupport::ReadFile(bak), plain);
        }
        EXPECT_TRUE(fs::is_regular_file(env.server + "/Data/Users.dat"));
        // Both trees are walked. No temporary file may be left behind, and the only empty files
        // allowed are Users.dat from a fresh or empty install and lock files.
        for (const std::string& root : {env.server, env.settings})
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                const std::string name = e.path().filename().string();
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << e.path();
                if (e.is_regular_file() && e.file_size() == 0) {
                    EXPECT_TRUE(name == "Users.dat" || name.ends_with(".lock")) << e.path() << " is empty";
                }
            }
    }
}

TEST_F(WizardTest, WindowsOfEveryStep)
{
    wizard.FormCreate();
    {
        TfrmInitializeView view(wizard);
        EXPECT_EQ(view.windowTitle(), "Server Initialization Procedure");
        EXPECT_TRUE(view.btnNext->isDefault());
        EXPECT_TRUE(view.btnNext->isEnabled());
        EXPECT_FALSE(view.lblProblem->isVisible());
        // The view is shown only by Shot here, so the lblProblem check above concerns a view not
        // yet on screen.
        Shot(&view, "lvinit-1-start");
    }
    {
        TfrmInitialize elsewhere;
        elsewhere.OwnFolder = env.dir.path + "/not-here";
        elsewhere.FormCreate();
        // A view over a wizard whose folder lacks the server program.
        TfrmInitializeView view(elsewhere);
        EXPECT_FALSE(view.btnNext->isEnabled());
        // Next can't be used here, and the intro doesn't ask for it.
        EXPECT_FALSE(view.btnNext->isVisibleTo(&view));
        EXPECT_FALSE(view.lblIntro->text().contains("[Next]"));
        EXPECT_TRUE(view.lblProblem->isVisibleTo(&view));
        Shot(&view, "lvinit-1b-no-server-folder");
    }
    // One wizard-mode form loaded for profile 1 backs both options dialogs below; cancelled is
    // their shared out-parameter.
    TfrmOptions form;
    form.WizardMode = true;
    form.LoadOptionsForm(1);
    bool cancelled = false;
    {
        std::unique_ptr<QDialog> d(CreateWizardOptionsDialog(form, cancelled, nullptr));
        // On a first showing with no failure, Cancel is hidden and only Close leads on.
        EXPECT_FALSE(d->findChild<QPushButton*>("btnCancel")->isVisibleTo(d.get()));
        Shot(d.get(), "lvinit-2-options");
        // The window's own close button leads to the save like Close.
        d->close();
        EXPECT_FALSE(cancelled);
    }
    {
        // With a failure text set, the dialog offers Cancel, and clicking it sets cancelled.
        form.WizardFailure = "Not saved: an FTP service already answers on that address and port. Choose another "
                             "address or port, or \"I will fix this later...\" when asked.";
        std::unique_ptr<QDialog> d(CreateWizardOptionsDialog(form, cancelled, nullptr));
        auto* cancel = d->findChild<QPushButton*>("btnCancel");
        EXPECT_TRUE(cancel->isVisibleTo(d.get()));
        Shot(d.get(), "lvinit-3-options-after-failure");
        cancel->click();
        EXPECT_TRUE(cancelled);
    }
    {
        TfrmPortOccupied occupied;
        occupied.lblMessage = "There is already an FTP Service running on 127.0.0.1 port 21.\n\nPlease shut down the "
                              "running FTP service before continuing or select the option to do this later...\n\nAs "
                              "an alternative, you might want to consider using either another IP address or another "
                              "Port number.";
        std::unique_ptr<QDialog> d(CreatePortOccupiedDialog(occupied, nullptr));
        Shot(d.get(), "lvinit-4-port-occupied");
    }
    {
        std::string password;
        // Ok stays disabled while both fields hold the shipped password, and also while the fields
        // differ. Once both hold the same new text, Ok is enabled and that text is in password.
        std::unique_ptr<QDialog> d(CreateNewPasswordDialog(
            "The administrator password is still the shipped one (or empty). Choose a password of your own for "
            "the web administration.",
            password, nullptr));
        auto* first = d->findChild<QLineEdit*>("edtPassword");
        auto* second = d->findChild<QLineEdit*>("edtRepeat");
        auto* ok = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        first->setText(QString::fromStdString(BuiltIns().DefaultAdminPassword));
        second->setText(first->text());
        EXPECT_FALSE(ok->isEnabled());
        Shot(d.get(), "lvinit-5-password-shipped");
        first->setText("s3cret");
        EXPECT_FALSE(ok->isEnabled());
        second->setText("s3cret");
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_EQ(password, "s3cret");
    }
    {
        // The closing window is pictured with the note built from profile 1 as saved on disk.
        TFtpOptionsObject o;
        o.LoadOptions(1);
        std::unique_ptr<QDialog> d(
            CreateClosingDialog(TfrmInitialize::ClosingNote(o), TfrmInitialize::StartQuestion, nullptr));
        Shot(d.get(), "lvinit-6-closing");
    }
}
