/*
 * Drives the activity page (TfrmActivity) of the FTP host against a real listening socket on a
 * free local port. Each test builds a Fixture that points PELLOM_WINDIR at a temporary folder and
 * writes profile FTP_1 into PellomProfiles.dat there. The fixture also installs a rules factory,
 * so every rules object the page builds records its firings as "generation:kind". Tests call the
 * page's start, stop, retry-timer and keep-alive handlers directly rather than waiting for timers.
 * They then check the page's state, the entity-escaped screen lines of its log and the flushed
 * HTML log.
 */
#include "common/serverutils.h"
#include "tests/support/live_server.h"
#include "host_test_util.h"
#include "platform/ini.h"
#include "platform/socket.h"
#include "server/engine/ftpserver.h"
#include "server/host/activity.h"
#include <QCoreApplication>

#include "tests/support/qt_app.h"
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace pellom;
using pellom::test::ReadFile;
using pellom::test::TempDir;

namespace {

// Creates the Qt application on first use and returns it; the fixture calls it before building any
// page.
QCoreApplication& App()
{
    pellom::testsupport::EnsureApp();
    return *QCoreApplication::instance();
}

using pellom::testsupport::FreePort;

// Stands in for the page's event rules. Load throws when failLoad is set, so a rules reload can be
// made to fail. FireEvent appends this object's generation and the event kind to the shared list.
struct Rules : IEventRules {
    std::vector<std::string>* fired;
    bool failLoad = false;
    // Which build of the rules this is; the fixture's factory numbers them from 1 in the order it
    // is called.
    int generation;
    Rules(std::vector<std::string>* f, int g) : fired(f), generation(g) { }
    void Load(int) override
    {
        if (failLoad)
            throw std::runtime_error("Malformed rule line");
    }
    void FireEvent(int Kind, TMyFtpConnection*, const std::string&) override
    {
        fired->push_back(std::to_string(generation) + ":" + std::to_string(Kind));
    }
};

struct Fixture {
    TempDir dir;
    // Picked once per fixture and written into the profile as FTP_1's port.
    int port = FreePort();
    std::vector<std::string> fired;
    int generation = 0;
    bool failNextLoad = false;
    std::unique_ptr<TfrmActivity> page;

    Fixture()
    {
        App();
        // The profile file is written in this same folder, so each test reads and writes a
        // PellomProfiles.dat of its own.
        setenv("PELLOM_WINDIR", dir.path().c_str(), 1);
        std::filesystem::create_directories(dir / "srv/Log");
        std::filesystem::create_directories(dir / "srv/Data");
        std::filesystem::create_directories(dir / "cfg/Log");
        SetServerFolders(dir / "srv/LvFTPSrv", "");
        IniFile ini(dir / "PellomProfiles.dat");
        ini.WriteString("GeneralRegistry", "ServerLocation", dir / "srv/LvFTPSrv");
        ini.WriteString("GeneralRegistry", "ConfigLocation", dir / "cfg/LvFTPCfg");
        ini.WriteString("GeneralRegistry", "EventToFile", "1");
        ini.WriteInteger("FTP_1", "Port", port);
        ini.WriteString("FTP_1", "Addr", "127.0.0.1");
        ini.WriteString("FTP_1", "Banner", "Hello");
        ini.WriteString("FTP_1", "Servername", "Test");
        ini.WriteString("FTP_1", "DefaultDirectory", dir / "srv/users");
        ini.WriteString("FTP_1", "AnonymousDirectory", dir / "srv/anon");
        // One flag character per log category, all on, so every line reaches the files.
        ini.WriteString("FTP_1", "SystemLogs", "1111111111111");
        // Remote administration stays off unless a test turns it on.
        ini.WriteString("FTP_1", "RemoteAdmin", "0");
        ServerEventLog().Configure(dir / "srv/EventLog.log", true);
        // Each rules object the page asks for gets the next generation and copies failNextLoad as
        // it stands at that moment, so a test can make only the next reload fail.
        TfrmActivity::EventRulesFactory = [this](TfrmActivity&) {
            auto r = std::make_unique<Rules>(&fired, ++generation);
            r->failLoad = failNextLoad;
            return r;
        };
        // Built last, after the folders, the profile file and the factory are in place.
        page = std::make_unique<TfrmActivity>();
    }
    ~Fixture()
    {
        // The page goes first, while the factory and the folder variable still refer to this
        // fixture.
        page.reset();
        TfrmActivity::EventRulesFactory = nullptr;
        unsetenv("PELLOM_WINDIR");
    }
    std::string Html() const
    {
        // Lines may still be queued, so they are flushed before the day's HTML file is read.
        page->Log.Flush();
        return ReadFile(page->Log.DailyHtmlLogPath());
    }
    // Searches the page's screen lines, in which quotes and '>' already appear as entities, hence
    // the &quot; and &gt; in the expected texts.
    bool Logged(const std::string& text) const
    {
        for (const auto& l : page->Log.Lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace

TEST(Activity, StartStopAndTheirLines)
{
    Fixture f;
    f.page->StartFtpServer(1);
    ASSERT_TRUE(f.page->FtpListening());
    // The page wraps the profile's Banner "Hello" with the reply code and "[***]".
    EXPECT_EQ(f.page->Server->Banner, "220 Hello [***]");
    const std::string port = std::to_string(f.port);
    EXPECT_TRUE(f.Logged("Server &quot;127.0.0.1&quot; started on port " + port + "."));
    EXPECT_EQ(f.page->Caption, "Test - Active on " + port + "...");
    // Rules generation 1 fired kind 9, the kind that EventResult names "On Server Started".
    EXPECT_EQ(f.fired, std::vector<std::string>{"1:9"});
    // A second start of a running server only logs a line.
    f.page->StartFtpServer(1);
    EXPECT_TRUE(f.Logged("FTP Server is already active."));

    f.page->StopFtpServer();
    EXPECT_FALSE(f.page->FtpListening());
    EXPECT_TRUE(f.Logged("Server &quot;127.0.0.1&quot; Stopped."));
    EXPECT_FALSE(f.Logged("Keep-Alive-Watcher")); // asked-for stop: no re-activation lines
    EXPECT_FALSE(f.page->RetryArmed());
    f.page->StopFtpServer();
    EXPECT_TRUE(f.Logged("FTP Server is already inactive."));
    // The start line reaches the HTML log in the green bold form that line type 0 uses.
    EXPECT_NE(f.Html().find("<b><font color=\"#008000\">Server &quot;127.0.0.1&quot; started on port"), std::string::npos);
}

TEST(Activity, LostListenerIsRetriedAfterTheKeepAliveCheck)
{
    Fixture f;
    f.page->StartFtpServer(1);
    // Stopping the server behind the page's back makes the page treat the loss as unrequested.
    f.page->Server->Stop(); // not asked for by the page
    EXPECT_TRUE(f.Logged("The &quot;Keep-Alive-Watcher&quot; is preparing re-activation."));
    EXPECT_TRUE(f.Logged("  &gt;&gt; Re-activation takes maximum 60 seconds..."));
    // The retry is armed by the keep-alive check, not by the loss itself.
    EXPECT_FALSE(f.page->RetryArmed());
    f.page->KeepAliveCheck();
    EXPECT_TRUE(f.page->RetryArmed());
    // Runs the retry timer's handler directly instead of waiting for the timer.
    f.page->timRetryStartTimer();
    EXPECT_TRUE(f.page->FtpListening());
    EXPECT_FALSE(f.page->RetryArmed());
    EXPECT_TRUE(f.Logged("Server &quot;127.0.0.1&quot; RE-Started on port " + std::to_string(f.port) + "."));
}

TEST(Activity, TakenPortIsRetriedAndReportedAsHeldElsewhere)
{
    Fixture f;
    // Another listener holds the port, so the page's bind fails.
    TcpListener blocker;
    blocker.listen("127.0.0.1", std::to_string(f.port));
    f.page->StartFtpServer(1);
    EXPECT_FALSE(f.page->FtpListening());
    EXPECT_TRUE(f.page->RetryArmed());
    EXPECT_TRUE(f.page->PortHeldElsewhere());
    EXPECT_TRUE(f.Logged("Unable to activate FTP server: "));
    // The failure adds a boxed note naming the port and address in use.
    EXPECT_TRUE(f.Logged("   *                         N O T E                        *"));
    EXPECT_TRUE(f.Logged("       using port " + std::to_string(f.port) + " on IP number 127.0.0.1"));
    f.page->timRetryStartTimer();
    EXPECT_TRUE(f.Logged("Retry Start of FTP Server failed: &quot;"));
    // A failed retry leaves the retry armed, so the timer keeps trying until the port is free.
    EXPECT_TRUE(f.page->RetryArmed());
    blocker.close();
    f.page->timRetryStartTimer();
    EXPECT_TRUE(f.page->FtpListening());
    // Once a bind succeeds the page stops reporting the port as held elsewhere.
    EXPECT_FALSE(f.page->PortHeldElsewhere());
}

TEST(Activity, IllegalAddressFailsAndACorrectedAddressIsBoundNextStart)
{
    Fixture f;
    // The page reads the profile at each start, so this Addr and the corrected one written below
    // take effect on the next StartFtpServer.
    IniFile(f.dir / "PellomProfiles.dat").WriteString("FTP_1", "Addr", "192.0.2.77");
    f.page->StartFtpServer(1);
    EXPECT_FALSE(f.page->FtpListening());
    EXPECT_TRUE(f.Logged("Unable to activate FTP server: Illegal IP Address for FTP Service: &quot;192.0.2.77&quot;"));
    EXPECT_TRUE(f.page->RetryArmed());
    // A rejected address still arms the retry but does not count as a port held elsewhere.
    EXPECT_FALSE(f.page->PortHeldElsewhere());
    IniFile(f.dir / "PellomProfiles.dat").WriteString("FTP_1", "Addr", "127.0.0.1");
    f.page->StartFtpServer(1);
    EXPECT_TRUE(f.page->FtpListening());
    EXPECT_EQ(f.page->Server->Addr, "127.0.0.1");
}

TEST(Activity, AdministrationServerRunsOnlyWhenAllowed)
{
    struct Admin : IAdminServer {
        int* starts;
        bool listening = false;
        explicit Admin(int* s) : starts(s) { }
        void Start(const std::string&, const std::string&) override
        {
            ++*starts;
            listening = true;
        }
        void Stop() override { listening = false; }
        bool Listening() const override { return listening; }
    };
    int starts = 0;
    // Set before the fixture builds the page, so the page's admin server is this counter; cleared
    // only after the fixture is gone.
    TfrmActivity::AdminServerFactory = [&](TfrmActivity&) { return std::make_unique<Admin>(&starts); };
    {
        Fixture f;
        f.page->StartFtpServer(1);
        f.page->StartAdminServer(1);
        // Neither the admin start nor a retry tick starts it while RemoteAdmin is "0".
        f.page->timRetryStartTimer();
        EXPECT_EQ(starts, 0); // RemoteAdmin off
        IniFile(f.dir / "PellomProfiles.dat").WriteString("FTP_1", "RemoteAdmin", "1");
        // The admin server needs its own free port and address in the profile before it can start.
        IniFile(f.dir / "PellomProfiles.dat").WriteInteger("FTP_1", "AdminPort", FreePort());
        IniFile(f.dir / "PellomProfiles.dat").WriteString("FTP_1", "AdminAddr", "127.0.0.1");
        f.page->StartAdminServer(1);
        EXPECT_EQ(starts, 1);
        // Switched off again: the next start of the profile stops it.
        IniFile(f.dir / "PellomProfiles.dat").WriteString("FTP_1", "RemoteAdmin", "0");
        f.page->StartAdminServer(1);
        EXPECT_FALSE(f.page->AdminServer->Listening());
    }
    TfrmActivity::AdminServerFactory = nullptr;
}

TEST(Activity, ReinitializeKeepsTheOldRulesWhenTheNewOnesFail)
{
    Fixture f;
    f.page->StartFtpServer(1);
    // Only the rules built by the next Reinitialize, generation 2, throw from Load.
    f.failNextLoad = true;
    EXPECT_THROW(f.page->Reinitialize(), std::runtime_error);
    // Kind 0 fired through the page reaches generation 1, so the failed reload left the old rules
    // in place.
    f.page->FireEvent(0, nullptr, "");
    EXPECT_EQ(f.fired.back(), "1:0"); // the first rules still answer
    f.failNextLoad = false;
    // This reload builds generation 3, which loads and then fires kind 11.
    f.page->Reinitialize();
    EXPECT_EQ(f.fired.back(), "3:11"); // new rules, "server refreshed"
    EXPECT_TRUE(f.page->FtpListening());
}

TEST(Activity, EventResultLinesAndStatistics)
{
    Fixture f;
    // The second argument marks failure: kind 9 is logged as issued, kind 1 as failed.
    f.page->EventResult(9, false);
    f.page->EventResult(1, true);
    EXPECT_TRUE(f.Logged("Issued  Event &quot;On Server Started&quot;"));
    EXPECT_TRUE(f.Logged("[ FAILED ]  Event &quot;On Upload file&quot;"));
    f.page->StartFtpServer(1);
    // Counts 1234 bytes, which land in the Downloads file, and one login for the current hour.
    f.page->CountHourBytes(false, 1234);
    f.page->CountHourLogin();
    f.page->UpdateStatistics();
    // Statistics files go to the configuration folder's Log, named after the profile's address and
    // number.
    const std::string down = ReadFile(f.dir / "cfg/Log/Downloads_127.0.0.1_1.sta");
    EXPECT_NE(down.find("1234\r\n"), std::string::npos);
    EXPECT_TRUE(f.page->timStatistics.isActive());
}

// A page's first lines (those of its options load) go to its own log, and a
// page stopped before it is destroyed is not stopped again.
TEST(Activity, FirstLinesGoToTheOwnLogAndTheEndStopsOnce)
{
    Fixture f;
    // A plain file named blocker makes srv/blocker/users impossible to create as a folder.
    pellom::test::WriteFile(f.dir / "srv/blocker", "x");
    IniFile ini(f.dir / "PellomProfiles.dat");
    ini.WriteInteger("FTP_2", "Port", FreePort());
    ini.WriteString("FTP_2", "Addr", "127.0.0.1");
    ini.WriteString("FTP_2", "SystemLogs", "1111111111111");
    ini.WriteString("FTP_2", "RemoteAdmin", "0");
    ini.WriteString("FTP_2", "AnonymousDirectory", f.dir / "srv/anon");
    ini.WriteString("FTP_2", "DefaultDirectory", f.dir / "srv/blocker/users"); // can't be made
    // Starting profile 2 loads its options, and the directory error they log lands in profile 2's
    // log rather than profile 1's.
    f.page->StartFtpServer(2);
    ASSERT_TRUE(f.page->FtpListening());
    EXPECT_EQ(f.page->Log.Settings.Profile, 2);
    EXPECT_NE(f.Html().find("Unable to create directory"), std::string::npos);
    const std::string profile1 =
        f.dir / ("srv/Log/" + QDate::currentDate().toString("yyyyMMdd").toStdString() + "_1.html");
    // Profile 1's daily HTML log for today was never created.
    EXPECT_FALSE(std::filesystem::exists(profile1));

    f.page->StopFtpServer();
    const std::string path = f.page->Log.DailyHtmlLogPath();
    f.page.reset();
    // Destroying the already stopped page adds no "already inactive" line, so the server was not
    // stopped a second time.
    EXPECT_EQ(ReadFile(path).find("FTP Server is already inactive."), std::string::npos);
}

TEST(Activity, NoRightToBindIsNotCuredByARestart)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may bind any port";
    Fixture f;
    // Port 21 is below 1024, which an unprivileged process may not bind.
    IniFile(f.dir / "PellomProfiles.dat").WriteInteger("FTP_1", "Port", 21);
    f.page->StartFtpServer(1);
    EXPECT_FALSE(f.page->FtpListening());
    EXPECT_TRUE(f.page->RetryArmed());
    // Such a failure is treated as a port held elsewhere and arms the retry.
    EXPECT_TRUE(f.page->PortHeldElsewhere());
    // The system's error text is kept in LastStartError.
    EXPECT_NE(f.page->LastStartError.find("Permission denied"), std::string::npos) << f.page->LastStartError;
}
