/*
 * Drives TServerMainSrv through startup, commands, shutdown and restart decisions with no real
 * listeners or processes. A Fixture writes a profiles ini in a temporary folder, pins the event
 * log's and the main object's clocks to a settable time, and replaces the process launcher,
 * message-server starter and page factory with lambdas that record what they receive. StubPages
 * note each call into one shared journal as "<profile> <action>", so tests can check ordering
 * across profiles. Start runs FormCreate and spins the event loop until StartCompleted, while
 * Finished stores the exit code, which stays -1 as long as the program runs.
 */
#include "host_test_util.h"
#include "common/profile_options.h"
#include "platform/ini.h"
#include "server/host/servermain.h"
#include <QCoreApplication>

#include "tests/support/qt_app.h"
#include <QElapsedTimer>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace pellom;
using pellom::test::ReadFile;
using pellom::test::TempDir;

namespace {

// Makes sure a QCoreApplication exists, so timers, queued signals and folder watching can work,
// then returns it.
QCoreApplication& App()
{
    pellom::testsupport::EnsureApp();
    return *QCoreApplication::instance();
}

using pellom::testsupport::WaitUntil;

// listening follows start and stop; tests set retry and held for the RetryArmed and
// PortHeldElsewhere answers; throwOnStart makes StartFtpServer throw after noting the attempt and
// before listening.
struct StubPage : IProfilePage {
    std::vector<std::string>* journal;
    int n;
    bool listening = false;
    bool retry = false;
    bool held = false;
    bool throwOnStart = false;
    // journal is borrowed from the Fixture and must outlive the page, since the destructor notes
    // into it too.
    StubPage(std::vector<std::string>* j, int profile) : journal(j), n(profile) { }
    void Note(const std::string& s) { journal->push_back(std::to_string(n) + " " + s); }
    void StartFtpServer(int N) override
    {
        Note("startftp " + std::to_string(N));
        if (throwOnStart)
            throw std::runtime_error("bad rule line");
        listening = true;
    }
    void StartAdminServer(int N) override { Note("startadmin " + std::to_string(N)); }
    void StopFtpServer() override
    {
        Note("stopftp");
        listening = false;
    }
    void StopAdminServer() override { Note("stopadmin"); }
    bool FtpListening() const override { return listening; }
    bool RetryArmed() const override { return retry; }
    bool PortHeldElsewhere() const override { return held; }
    void PageLogActivity(int, const std::string& t, int) override { Note("log " + t); }
    void UpdateStatistics() override { Note("statistics"); }
    void Reinitialize() override { Note("reinitialize"); }
    std::optional<std::string> GetConnectionInfoText(const std::string&) override { return std::nullopt; }
    ~StubPage() override { Note("destroyed"); }
};

struct Fixture {
    TempDir dir;
    std::vector<std::string> journal;
    std::vector<StubPage*> pages;
    std::vector<QStringList> launched;
    int finished = -1;
    bool messageServerOk = true;
    std::function<std::string(const std::string&)> handler;
    QDateTime now{QDate(2026, 6, 1), QTime(10, 0)};
    std::unique_ptr<TServerMainSrv> main;

    // profiles 0 leaves NumServers unwritten, to test the default count; EventToFile is set so
    // that EventLogText can read the log back from srv/EventLog.log.
    explicit Fixture(QStringList args = {}, int profiles = 2)
    {
        App();
        std::filesystem::create_directories(dir / "srv/Data");
        IniFile ini(dir / "PellomProfiles.dat");
        if (profiles > 0)
            ini.WriteInteger("General", "NumServers", profiles);
        ini.WriteString("GeneralRegistry", "EventToFile", "1");
        // The event log is shared by all tests; the destructor puts the system clock back.
        ServerEventLog().Now = [this] { return now; };
        TServerMainSrv::Config c;
        c.ServerPath = dir / "srv/";
        c.ProfilesFile = dir / "PellomProfiles.dat";
        c.ProgramPath = "/opt/pellom/bin/LvFTPSrv";
        c.Arguments = args;
        main = std::make_unique<TServerMainSrv>(c);
        main->Now = [this] { return now; };
        main->RequestPeer.MayChangeState = [] { return true; }; // the requests come from an administrator
        main->StartDetached = [this](const QString& p, const QStringList& a) {
            launched.push_back(QStringList{p} + a);
            return true;
        };
        // Keeps the handler, so tests can feed requests without a socket; returning
        // messageServerOk lets a test make the message server fail to start.
        main->StartMessageServer = [this](int, std::function<std::string(const std::string&)> h) {
            handler = h;
            return messageServerOk;
        };
        // The main object owns the pages; the raw pointers kept here stay valid only until it
        // destroys them.
        main->PageFactory = [this](int n) {
            auto p = std::make_unique<StubPage>(&journal, n);
            pages.push_back(p.get());
            return p;
        };
        QObject::connect(main.get(), &TServerMainSrv::Finished, [this](int code) { finished = code; });
    }
    // Resets main first, so whatever it logs while closing still uses the pinned clock, then
    // restores the shared log's clock.
    ~Fixture()
    {
        main.reset();
        ServerEventLog().Now = SystemClock();
    }
    void Start()
    {
        // FormCreate completes through the event loop, so the test waits for StartCompleted
        // instead of assuming it is done on return.
        bool done = false;
        QObject::connect(main.get(), &TServerMainSrv::StartCompleted, [&] { done = true; });
        main->FormCreate();
        ASSERT_TRUE(WaitUntil([&] { return done; }));
    }
    std::string EventLogText() { return ReadFile(dir / "srv/EventLog.log"); }
};

} // namespace

TEST(ServerMain, StartsEveryProfileInOrderAndLogs)
{
    Fixture f;
    f.Start();
    // Profiles start in order, each with its FTP server before its admin server.
    EXPECT_EQ(f.journal,
              (std::vector<std::string>{"1 startftp 1", "1 startadmin 1", "2 startftp 2", "2 startadmin 2"}));
    const std::string log = f.EventLogText();
    EXPECT_NE(log.find("INFO: 2026-06-01 10:00:00  Pellom starting..."), std::string::npos);
    EXPECT_NE(log.find("Message server Started on port 8701"), std::string::npos);
    EXPECT_NE(log.find("Pellom started..."), std::string::npos);
    // A running profile that exists answers 8002; profile 3 does not exist and answers 0.
    EXPECT_EQ(f.main->AnswerProfileState(1), 8002);
    EXPECT_EQ(f.main->AnswerProfileState(3), 0);
}

TEST(ServerMain, DelayArgumentAndMissingProfileCount)
{
    // "/delay" waits in the instance probe (for the predecessor to go), not here.
    Fixture delayed({"/delay"});
    delayed.Start();
    // Both profiles started their two servers: "/delay" adds no wait to startup.
    EXPECT_EQ(delayed.journal.size(), 4u);
    Fixture other({"/other"}, 0);
    other.Start();
    // No NumServers key in the ini falls back to a count of one.
    EXPECT_EQ(other.main->PageCount(), 1); // NumServers missing: one profile
}

TEST(ServerMain, HangUpReinitializesEveryProfile)
{
    Fixture f;
    f.Start();
    f.journal.clear();
    // For each profile in turn: an activity line posted from SIGHUP, then the reinitialize.
    f.main->ReinitializeFromSignal();
    for (std::string& line : f.journal)
        line = line.substr(0, line.find(" at: ")); // the stamp is the clock's
    EXPECT_EQ(f.journal, (std::vector<std::string>{
                             "1 log \"reinitialize\" posted from \"SIGHUP\" on \"Localhost\"", "1 reinitialize",
                             "2 log \"reinitialize\" posted from \"SIGHUP\" on \"Localhost\"", "2 reinitialize"}));
}

// Every end but the terminate request's closing sequence ends the event log
// with its empty entry; a running profile is stopped once, one that failed
// to start is left alone (no "already inactive" on the way out).
TEST(ServerMain, EndsStopEachProfileOnceAndCloseTheEventLog)
{
    // Covers both the terminate request and Terminate on one shape of run.
    for (bool request : {false, true}) {
        SCOPED_TRACE(request ? "terminate request" : "closeserver");
        Fixture f;
        f.Start();
        // Marks profile 2's FTP server as not running, to check that it is not stopped again.
        f.pages[1]->listening = false; // its start failed
        if (request)
            f.handler("0|1|PlmTerminate");
        else
            f.main->Terminate();
        ASSERT_TRUE(WaitUntil([&] { return f.finished == 0; }));
        // Destroying main tears down the pages and closes the event log, so the file's tail can be
        // checked.
        f.main.reset();
        // Profile 1 stopped once; profile 2's FTP server never stopped, yet its admin server
        // stopped once.
        EXPECT_EQ(std::count(f.journal.begin(), f.journal.end(), "1 stopftp"), 1);
        EXPECT_EQ(std::count(f.journal.begin(), f.journal.end(), "2 stopftp"), 0);
        EXPECT_EQ(std::count(f.journal.begin(), f.journal.end(), "2 stopadmin"), 1);
        const std::string log = f.EventLogText();
        // The closeserver path ends on an empty line after the start message; the terminate
        // request's closing sequence ends with "Closing application" instead.
        const std::string tail = request ? "Closing application\r\n" : "Pellom started...\r\n\r\n";
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    }
}

TEST(ServerMain, OneProfilesErrorNeverStopsTheOthers)
{
    // Three profiles, of which profile 2 throws on start, and the message server also fails.
    Fixture f({}, 3);
    f.main->PageFactory = [&](int n) {
        auto p = std::make_unique<StubPage>(&f.journal, n);
        p->throwOnStart = n == 2;
        f.pages.push_back(p.get());
        return p;
    };
    f.messageServerOk = false;
    f.Start();
    // All three pages exist, and profile 3 still listens after profile 2's error.
    EXPECT_EQ(f.main->PageCount(), 3);
    EXPECT_TRUE(f.main->IsListening(3));
    EXPECT_NE(f.EventLogText().find("  ERROR: 2026-06-01 10:00:00  Unable to start message server!"),
              std::string::npos);
    // The thrown text lands in Data/Errors.log.
    EXPECT_NE(ReadFile(f.dir / "srv/Data/Errors.log").find("bad rule line"), std::string::npos);
}

TEST(ServerMain, StopServerFileClosesOnlyWhenItIsAPlainFile)
{
    Fixture f;
    f.Start();
    // A folder or a symlink named stopserver is ignored by StopServerMonitorDirChange; only a
    // regular file ends the program.
    std::filesystem::create_directory(f.dir / "srv/stopserver"); // a folder of that name
    f.main->StopServerMonitorDirChange();
    std::filesystem::remove(f.dir / "srv/stopserver");
    std::filesystem::create_symlink(f.dir / "elsewhere", f.dir / "srv/stopserver");
    pellom::test::WriteFile(f.dir / "elsewhere", "");
    f.main->StopServerMonitorDirChange();
    EXPECT_EQ(f.finished, -1);
    std::filesystem::remove(f.dir / "srv/stopserver");

    // the real thing, through the folder watcher
    pellom::test::WriteFile(f.dir / "srv/stopserver", "");
    // A plain file seen by the folder watcher ends the program, is deleted, is logged, and the
    // pages are stopped.
    ASSERT_TRUE(WaitUntil([&] { return f.finished == 0; }));
    EXPECT_FALSE(std::filesystem::exists(f.dir / "srv/stopserver")); // deleted when acted on
    EXPECT_NE(f.EventLogText().find("Pellom forced down by \"StopServer\" file..."), std::string::npos);
    EXPECT_NE(std::find(f.journal.begin(), f.journal.end(), "2 stopftp"), f.journal.end());
}

TEST(ServerMain, TerminateRequestEndsAfterASecond)
{
    Fixture f;
    f.Start();
    EXPECT_EQ(f.handler("0|1|plmterminate"), "-OK");
    // The "-OK" returns before the end: finished is still -1, and the program finishes later
    // through the event loop.
    EXPECT_EQ(f.finished, -1);
    ASSERT_TRUE(WaitUntil([&] { return f.finished == 0; }));
    EXPECT_NE(f.EventLogText().find("   INFO: 2026-06-01 10:00:00  Closing application"), std::string::npos);
    // A requested end writes no ERROR line.
    EXPECT_EQ(f.EventLogText().find("ERROR"), std::string::npos) << "an asked-for end is no error";
    EXPECT_NE(std::find(f.journal.begin(), f.journal.end(), "1 stopftp"), f.journal.end());
}

TEST(ServerMain, CommandsReachTheirPage)
{
    Fixture f;
    f.Start();
    f.journal.clear();
    // Each command first logs to its page, so the journal runs: log, stopftp, log, startftp,
    // startadmin; questions add nothing, and profile 3 does not exist.
    EXPECT_EQ(f.handler("9998|2|stopit"), "-OK");
    EXPECT_EQ(f.handler("8001|2|AreYouActive?"), "answerno");
    EXPECT_EQ(f.handler("9998|2|startit"), "-OK");
    EXPECT_EQ(f.handler("8001|2|AreYouActive?"), "answeryes");
    EXPECT_EQ(f.handler("9998|3|startit"), "");
    ASSERT_EQ(f.journal.size(), 5u);
    EXPECT_EQ(f.journal[1], "2 stopftp");
    EXPECT_EQ(f.journal[3], "2 startftp 2");
    EXPECT_EQ(f.journal[4], "2 startadmin 2"); // follows its RemoteAdmin switch
    EXPECT_EQ(f.handler("9998|1|closeserver"), "-OK");
    ASSERT_TRUE(WaitUntil([&] { return f.finished == 0; }));
    // Finishing destroys the pages, leaving the count at zero.
    EXPECT_EQ(f.main->PageCount(), 0); // pages went with the program
}

TEST(ServerMain, RestartCommandEndsAndNamesTheProgramToRunInItsPlace)
{
    Fixture f;
    f.Start();
    // restart only ends the program and starts nothing beside it; RestartCommand names the program
    // with "/delay" for the caller to run in its place.
    EXPECT_EQ(f.handler("9998|1|restart"), "-OK");
    ASSERT_TRUE(WaitUntil([&] { return f.finished == 0; }));
    // Nothing is started beside it: the program runs itself again in place.
    EXPECT_TRUE(f.launched.empty());
    ASSERT_TRUE(f.main->RestartCommand());
    EXPECT_EQ(*f.main->RestartCommand(), (QStringList{"/opt/pellom/bin/LvFTPSrv", "/delay"}));
}

TEST(ServerMain, ServiceCheckRestartsOnlyForAFailureARestartCanCure)
{
    Fixture f;
    f.Start();
    // stopped by the administrator: no retry armed, no restart
    f.pages[0]->listening = false;
    f.main->timCheckServiceTimer();
    // another program holds the port: the retry timer waits for it
    f.pages[0]->retry = true;
    f.pages[0]->held = true;
    // Port held by another program: no restart, and the check timer keeps running.
    f.main->timCheckServiceTimer();
    EXPECT_TRUE(f.launched.empty());
    EXPECT_EQ(f.finished, -1);
    EXPECT_TRUE(f.main->timCheckService.isActive());
    // a lost listener: one restart, counted in the new instance's arguments
    f.pages[0]->held = false;
    // Retry armed, port free, not listening: restart, with the count as "/restarts=1".
    f.main->timCheckServiceTimer();
    ASSERT_TRUE(f.main->RestartCommand());
    EXPECT_EQ(*f.main->RestartCommand(), (QStringList{"/opt/pellom/bin/LvFTPSrv", "/delay", "/restarts=1"}));
    ASSERT_TRUE(WaitUntil([&] { return f.finished == 0; }));
}

TEST(ServerMain, RestartedInstanceBacksOff)
{
    Fixture f({"/delay", "/restarts=2"});
    f.Start();
    // The count is read from "/restarts=2".
    EXPECT_EQ(f.main->RestartCount(), 2);
    f.pages[1]->listening = false;
    f.pages[1]->retry = true;
    // The first failing check only marks when the failure began.
    f.main->timCheckServiceTimer(); // failure first seen
    f.now = f.now.addSecs(119);
    f.main->timCheckServiceTimer();
    EXPECT_FALSE(f.main->RestartCommand());
    // The wait is 30 s shifted left by the restart count: 30 << 2 = 120 s, so 119 s is too soon
    // and 120 s restarts with "/restarts=3".
    f.now = f.now.addSecs(1); // 120 s = 30 s << 2
    f.main->timCheckServiceTimer();
    ASSERT_TRUE(f.main->RestartCommand());
    EXPECT_EQ(f.main->RestartCommand()->last(), "/restarts=3");
}

namespace {
// Sets PELLOM_SERVICE for its scope and clears it on exit; copying is deleted, so the variable is
// cleared exactly once.
struct ServiceModuleMark {
    ServiceModuleMark() { ::setenv("PELLOM_SERVICE", "1", 1); }
    ~ServiceModuleMark() { ::unsetenv("PELLOM_SERVICE"); }
    ServiceModuleMark(const ServiceModuleMark&) = delete;
    ServiceModuleMark& operator=(const ServiceModuleMark&) = delete;
};
} // namespace

TEST(ServerMain, ServiceModeRunsTheServiceToolOncePerFailure)
{
    // A server of a service that the service module did not start.
    Fixture f;
    // Written after the fixture's ini setup and before Start, so startup reads the service
    // setting.
    IniFile(f.dir / "PellomProfiles.dat").WriteString("GeneralRegistry", "NTService", "1");
    f.Start();
    f.pages[0]->listening = false;
    f.pages[0]->retry = true;
    f.main->timCheckServiceTimer();
    f.main->timCheckServiceTimer();
    // Two checks during one failure launch the service tool only once, with the service name,
    // "restart" and "wait".
    ASSERT_EQ(f.launched.size(), 1u);
    EXPECT_EQ(f.launched[0],
              (QStringList{QString::fromStdString(f.dir / "srv/Quorvane"), "Pellom - FTP Service", "restart", "wait"}));
    EXPECT_EQ(f.finished, -1);
    // Recovery rearms the trigger, so the next failure launches the tool again.
    f.pages[0]->listening = true; // recovered: a later failure may restart again
    f.main->timCheckServiceTimer();
    f.pages[0]->listening = false;
    f.main->timCheckServiceTimer();
    EXPECT_EQ(f.launched.size(), 2u);
}

TEST(ServerMain, UnderTheServiceModuleRestartsEndWithTheirCodes)
{
    ServiceModuleMark mark;
    struct Case {
        QStringList args;
        int waitSeconds; // of failing before the restart
    };
    // With no count the restart comes at the first failing check; with "/restarts=2" it waits 120
    // s, as in RestartedInstanceBacksOff.
    for (const Case& c : {Case{{}, 0}, Case{{"/restarts=2"}, 120}}) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        Fixture f(c.args);
        f.Start();
        f.pages[1]->listening = false;
        f.pages[1]->retry = true;
        f.main->timCheckServiceTimer(); // failure first seen
        if (c.waitSeconds > 0) {
            f.now = f.now.addSecs(c.waitSeconds - 1);
            f.main->timCheckServiceTimer();
            EXPECT_EQ(f.finished, -1);
            f.now = f.now.addSecs(1);
            f.main->timCheckServiceTimer();
        }
        // No service tool and no copy beside it: the service module
        // starts the server again.
        ASSERT_TRUE(WaitUntil([&] { return f.finished == kServiceRetryExitCode; }));
        EXPECT_TRUE(f.launched.empty());
    }
    // The administrator's restart has its own code (the count starts over).
    Fixture f({"/restarts=3"});
    f.Start();
    EXPECT_EQ(f.handler("9998|1|restart"), "-OK");
    // The administrator's restart ends with kServiceRestartExitCode at once, whatever the count.
    ASSERT_TRUE(WaitUntil([&] { return f.finished == kServiceRestartExitCode; }));
    EXPECT_TRUE(f.launched.empty());
}
