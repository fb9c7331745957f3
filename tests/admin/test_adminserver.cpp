// The administration server in-process, with a stand-in page and clock,
// driven by curl.
#include "../host/qt_loop.h"
#include "../platform/tempdir.h"
#include "common/profile_options.h"
#include "server/admin/adminserver.h"
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Stands in for the program around the server and records what the server asks of it. stops and
// reinits count calls, restarted and closed mark the two commands that end the program, and lines
// keeps each logged text. Options is shared, so a test can change AdminCanChange after the server
// is made.
struct FakeHost : IAdminHost {
    std::shared_ptr<TFtpOptionsObject> options = std::make_shared<TFtpOptionsObject>();
    std::string admin, logs;
    TAdminServer* server = nullptr;
    int stops = 0, reinits = 0;
    bool restarted = false, closed = false;
    std::vector<std::string> lines;

    int Profile() const override { return 1; }
    std::shared_ptr<const TFtpOptionsObject> Options() const override { return options; }
    void LogActivity(int, const std::string& Text, int) override { lines.push_back(Text); }
    void FireEvent(int, const std::string&) override { }
    void SetCaption(const std::string&) override { }
    TBanOptions BanOptions() const override
    {
        TBanOptions b;
        b.BanningOn = false;
        return b;
    }
    // After the first StopFtpServer, the host reports that the FTP server no longer listens.
    bool FtpListening() const override { return stops == 0; }
    int ClientCount() const override { return 0; }
    std::string FtpAddressPort() const override { return "127.0.0.1:21"; }
    void ShowPage() override { }
    void StopFtpServer() override { ++stops; }
    void StartFtpServer() override { }
    void Reinitialize() override { ++reinits; }
    void RestartLogCleanUp() override { }
    // The program ends at once: nothing more goes out.
    void RestartProgram() override
    {
        restarted = true;
        // server must be set first; SetUp does this right after making the server. Stop ends
        // listening, so a test calls Start again before its next request.
        server->Stop();
    }
    void CloseProgram() override
    {
        closed = true;
        server->Stop();
    }
    std::string AdminFolder() const override { return admin; }
    std::string LogFolder() const override { return logs; }
};

// status is read from the status line, head holds the header lines, and body holds what follows
// the first blank line.
struct Reply {
    int status = 0;
    std::string head, body;
};

class AdminServerTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeHost host;
    std::unique_ptr<TAdminServer> server;
    // The fake clock, in milliseconds, is read through NowMs. Tests advance it to cross the
    // session lifetime without waiting.
    int64_t now = 1000;
    // Cookie file shared by every curl call: -b reads it and -c writes it back, so the login
    // cookie carries from one request to the next.
    std::string jar;

    void SetUp() override
    {
        EnsureQtApp();
        // The ban control folder is given with its trailing '/'.
        SetBanControlFolder(dir.path + "/");
        host.admin = dir.File("Admin");
        host.logs = dir.File("Log");
        fs::create_directories(host.logs);
        // Without options, fs::copy copies the template folder's files one level deep into Admin.
        fs::copy(std::string(PELLOM_TEST_SOURCE_DIR) + "/server/admin/templates", host.admin);
        host.options->AdminLogin = "boss";
        host.options->SetAdminPassword("pw");
        // The angle brackets let a test check that the name is escaped on a page.
        host.options->ServerName = "Test <profile>";
        server = std::make_unique<TAdminServer>(host);
        host.server = server.get();
        // The lambda captures this, so each later change to now is seen by the server.
        server->NowMs = [this] { return now; };
        // Port "0" lets the system choose a free port, which Url reads back through Port().
        server->Start("127.0.0.1", "0");
        jar = dir.File("cookies");
    }

    // Runs curl silently with the headers included. The Qt loop is pumped until curl exits, up to
    // 15 s, so the in-process server can answer meanwhile.
    Reply Curl(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral("curl"),
                QStringList{"-s", "-i", "-b", QString::fromStdString(jar), "-c", QString::fromStdString(jar)} + args);
        PumpUntil([&] { return p.state() == QProcess::NotRunning; }, 15000);
        const std::string out = p.readAllStandardOutput().toStdString();
        Reply r;
        const size_t split = out.find("\r\n\r\n");
        r.head = out.substr(0, split);
        // With no blank line, the whole output becomes head and body stays empty.
        r.body = split == std::string::npos ? std::string() : out.substr(split + 4);
        // The status code is taken from characters 9 to 11. For example, "HTTP/1.1 200 OK" gives
        // substr(9,3) = "200". Empty output leaves status 0.
        if (out.size() > 12)
            r.status = std::atoi(out.substr(9, 3).c_str());
        return r;
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    }
    Reply Get(const std::string& path) { return Curl({QString::fromStdString(Url(path))}); }
    Reply Login() { return Curl({"-d", "edtLogin=boss&edtPassword=pw", QString::fromStdString(Url("/login"))}); }
    static bool IsLoginPage(const Reply& r) { return r.body.find("name=\"edtLogin\"") != std::string::npos; }
};

} // namespace

TEST_F(AdminServerTest, SessionLastsTenMinutesAfterItsLastUse)
{
    ASSERT_EQ(Login().status, 200);
    struct Step {
        int64_t advance;
        bool allowed;
    } steps[] = {
        {TAdminServer::kSessionLifetimeMs, true},      // exactly the lifetime: still valid, renewed
        {TAdminServer::kSessionLifetimeMs - 1, true},  // renewed by the last use
        {TAdminServer::kSessionLifetimeMs + 1, false}, // expired
        {0, false},                                    // and stays so
    };
    int expectedStops = 0;
    for (const Step& s : steps) {
        // Each advance counts from the previous request. Login is at 1000; step one comes at
        // exactly the lifetime and renews; step two at lifetime-1 renews again; step three at
        // lifetime+1 expires; step four, with no advance, stays expired.
        now += s.advance;
        const Reply r = Get("/stopit");
        // Each allowed /stopit reaches StopFtpServer once.
        expectedStops += s.allowed ? 1 : 0;
        EXPECT_EQ(IsLoginPage(r), !s.allowed) << s.advance;
        EXPECT_EQ(host.stops, expectedStops) << s.advance;
    }
    EXPECT_FALSE(server->LoggedIn());

    // An expired session opens no command and no post.
    ASSERT_EQ(Login().status, 200);
    now += TAdminServer::kSessionLifetimeMs + 1;
    host.options->AdminCanChange = true;
    // Builders are installed so that a command that got through would answer "built". Seeing the
    // login page therefore shows that none ran.
    server->Builders["showall"] = [](TAdminCall&) { return THttpResponse::Html("built"); };
    server->PostBuilders["/adduser"] = [](TAdminCall&) { return THttpResponse::Html("built"); };
    for (const char* path : {"/stopit", "/restart", "/closeserver", "/reinitialize", "/logs", "/showall", "/",
                             "/Log/x_1.log", "/logo.gif"})
        EXPECT_TRUE(IsLoginPage(Get(path))) << path;
    for (const char* path : {"/adduser", "/edituser", "/preferences", "/statistics"})
        EXPECT_TRUE(IsLoginPage(Curl({"-d", "a=1", QString::fromStdString(Url(path))}))) << path;
    // Gives any deferred action time to run before the counters are checked.
    PumpFor(50);
    EXPECT_EQ(host.stops, expectedStops);
    EXPECT_EQ(host.reinits, 0);
    EXPECT_FALSE(host.restarted || host.closed);
}

TEST_F(AdminServerTest, RestartAndCloseAnswerBeforeTheProgramEnds)
{
    host.options->AdminCanChange = true;
    ASSERT_EQ(Login().status, 200);
    Reply r = Get("/restart");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Last method: Application restarted."), std::string::npos);
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
    // The restart reaches the host only after the reply, so the test waits for the flag.
    EXPECT_TRUE(PumpUntil([&] { return host.restarted; }));
    EXPECT_EQ(host.reinits, 0);

    // Restart stopped the server. Start opens a new port, which Url reads again, and the test logs
    // in afresh.
    server->Start("127.0.0.1", "0");
    ASSERT_EQ(Login().status, 200);
    r = Get("/closeserver");
    EXPECT_NE(r.body.find("Last method: Pellom Closed."), std::string::npos);
    EXPECT_TRUE(PumpUntil([&] { return host.closed; }));

    // Without AdminCanChange "restart" reinitialises and the program stays.
    server->Start("127.0.0.1", "0");
    // With AdminCanChange off, /restart goes to Reinitialize instead of RestartProgram.
    host.options->AdminCanChange = false;
    host.restarted = false;
    ASSERT_EQ(Login().status, 200);
    r = Get("/restart");
    EXPECT_NE(r.body.find("Last method: Server Reinitialized."), std::string::npos);
    PumpFor(100);
    EXPECT_FALSE(host.restarted);
    EXPECT_EQ(host.reinits, 1);
}

TEST_F(AdminServerTest, CommandsReachTheirBuildersInTableOrder)
{
    std::vector<std::string> calls;
    for (const char* name : {"closeuser", "conninfo", "edituser", "closeall", "showall", "userlist"})
        server->Builders[name] = [&calls, name](TAdminCall& c) {
            calls.push_back(std::string(name) + ":" + c.Argument);
            return THttpResponse::Html("built");
        };
    server->PostBuilders["/edituser"] = [&calls](TAdminCall& c) {
        calls.push_back("post:" + c.Request.FormField("edtLogin"));
        return THttpResponse::Html("posted");
    };
    ASSERT_EQ(Login().status, 200);
    struct Case {
        const char* path;
        // The cases show that the command name matches without regard to case, and that the
        // argument after '&' is percent-decoded and trimmed. "/closeusers" still reaches closeuser
        // with an empty argument, while "/showallx" reaches nothing.
        const char* call; // nullptr: not found, no builder runs
    } cases[] = {
        {"/CloseUser&%20%2042.5%20", "closeuser:42.5"},
        {"/closeusers", "closeuser:"},
        {"/closeall&x", "closeall:x"},
        {"/ConnInfo&abc", "conninfo:abc"},
        {"/EditUser&John%20Smith", "edituser:John Smith"},
        {"/edituser&a%2Fb", "edituser:a/b"},
        {"/showall", "showall:"},
        {"/showallx", nullptr},
        {"/sendraw", nullptr},
    };
    for (const Case& c : cases) {
        calls.clear();
        const Reply r = Get(c.path);
        if (c.call) {
            EXPECT_EQ(r.body, "built") << c.path;
            EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.path;
        } else {
            EXPECT_EQ(r.status, 404) << c.path;
            EXPECT_TRUE(calls.empty()) << c.path;
        }
    }
    calls.clear();
    // The post body is form-decoded: '+' becomes a space and %26 becomes '&'. The path reaches the
    // "/edituser" post builder despite its capitals.
    const Reply r = Curl({"-d", "edtLogin=a+b%26c", QString::fromStdString(Url("/EditUser"))});
    EXPECT_EQ(r.body, "posted");
    EXPECT_EQ(calls, std::vector<std::string>{"post:a b&c"});
    // No post builder is installed for /preferences here, so it answers 404.
    EXPECT_EQ(Curl({"-d", "x=1", QString::fromStdString(Url("/preferences"))}).status, 404);
}

TEST_F(AdminServerTest, MissingTemplatesGiveAFailurePageWithoutLocalPaths)
{
    ASSERT_EQ(Login().status, 200);
    Reply r = Get("/");
    EXPECT_NE(r.body.find("Test &lt;profile&gt;"), std::string::npos);
    fs::remove(host.admin + "/pgresult.htm");
    r = Get("/stopit");
    // The result page names only the missing file, with quotes escaped, and never its folder.
    EXPECT_NE(r.body.find("900 File &quot;pgresult.htm&quot; does not exist."), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(dir.path), std::string::npos);
    fs::remove(host.admin + "/login.tpl");
    // Removing the jar drops the session, so the request needs the login page, whose template is
    // gone.
    fs::remove(jar);
    r = Get("/");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("Internal Failure"), std::string::npos);
    EXPECT_EQ(r.body.find(dir.path), std::string::npos);
}

TEST_F(AdminServerTest, RequestsWaitingOnALongReportRunNoHandlerInsideIt)
{
    // A post that waits in a local loop (as the statistics report does)
    // while another administrator request arrives: that one is told to come
    // back and its handler never runs inside the wait.
    int inner = 0;
    Reply during;
    server->Builders["showall"] = [&inner](TAdminCall&) {
        ++inner;
        return THttpResponse::Html("built");
    };
    server->PostBuilders["/statistics"] = [&](TAdminCall&) {
        // While HoldRequests is alive, another request gets a 503 answer instead of having its
        // builder run inside this one.
        THttpServer::HoldRequests hold;
        during = Get("/showall"); // pumps the loop while curl runs
        return THttpResponse::Html("report");
    };
    ASSERT_EQ(Login().status, 200);
    const Reply report = Curl({"-d", "a=1", QString::fromStdString(Url("/statistics"))});
    EXPECT_EQ(report.body, "report");
    EXPECT_EQ(during.status, 503);
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(Get("/showall").body, "built");
    EXPECT_EQ(inner, 1);
}

TEST_F(AdminServerTest, AReportIsMadeOnAWorkerOneAtATimeWhileOtherPagesAnswer)
{
    // Installs the real pages, so /statistics builds an actual report from the log.
    AddStandardPages(*server);
    server->Builders["showall"] = [](TAdminCall&) { return THttpResponse::Html("sessions"); };
    const QDate today = QDate::currentDate();
    {
        // 200000 upload lines by 50 users, all dated the first of this month, in the month's
        // transfer log.
        std::ofstream log(host.logs + "/trx" + today.toString(QStringLiteral("yyyy MM")).toStdString() + "_1.log",
                          std::ios::binary);
        for (int i = 0; i < 200000; ++i)
            log << today.toString(QStringLiteral("yyyy-MM-01")).toStdString() << " 10:00:00 | Upload | user"
                << i % 50 << " | 10.0.0.1 | /f/file" << i << ".bin | 10\r\n";
    }
    ASSERT_EQ(Login().status, 200);
    const QString form = QStringLiteral("StartDay=1&StartMonth=%1&StartYear=%2&EndDay=1&EndMonth=%1&EndYear=%2&"
                                        "cbxPlain=on&cbxUser=on&cbxFile=on&ReportType=full")
                             .arg(today.month())
                             .arg(today.year());
    QProcess first;
    first.start(QStringLiteral("curl"), {"-s", "-b", QString::fromStdString(jar), "-d", form,
                                         QString::fromStdString(Url("/statistics"))});
    // Waits until the report is under way, so the second request arrives while it runs.
    ASSERT_TRUE(PumpUntil([&] { return server->ReportRunning->load(); }, 15000));
    // Meanwhile: a second report is told to come back, other pages answer.
    const Reply second = Curl({"-d", form, QString::fromStdString(Url("/statistics"))});
    EXPECT_EQ(second.status, 503);
    EXPECT_NE(second.body.find("A report is still being made"), std::string::npos) << second.body;
    EXPECT_EQ(Get("/showall").body, "sessions");
    ASSERT_TRUE(PumpUntil([&] { return first.state() == QProcess::NotRunning; }, 120000));
    const std::string report = first.readAllStandardOutput().toStdString();
    EXPECT_NE(report.find("Total Uploads: &nbsp; 200000 files"), std::string::npos) << report.substr(0, 300);
    // 200000 files with 180000 rows not shown means the report lists 20000 rows.
    EXPECT_NE(report.find("180000 more rows not shown"), std::string::npos);
    EXPECT_FALSE(server->ReportRunning->load());
    // A range over twelve months is refused with its reason.
    const Reply tooLong = Curl({"-d", QString(form).replace(QStringLiteral("StartYear=%1").arg(today.year()),
                                                             QStringLiteral("StartYear=%1").arg(today.year() - 2)),
                                QString::fromStdString(Url("/statistics"))});
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_NE(tooLong.body.find("A report covers at most 12 months"), std::string::npos) << tooLong.body;
}
