// The administration server in-process, with a stand-in page and clock,
// driven by curl.
#include "tests/server/host/qt_loop.h"
#include "tests/support/tempdir.h"
#include "common/builtin.h"
#include "common/profile_options.h"
#include "common/scrambler.h"
#include "server/admin/adminserver.h"
#include <QProcess>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

struct FakeHost : IAdminHost {
    std::shared_ptr<TFtpOptionsObject> options = std::make_shared<TFtpOptionsObject>();
    std::string admin, logs;
    TAdminServer* server = nullptr;
    int stops = 0, reinits = 0, events = 0;
    TBanOptions ban = [] {
        TBanOptions b;
        b.BanningOn = false;
        return b;
    }();
    bool restarted = false, closed = false;
    std::vector<std::string> lines;

    int Profile() const override { return 1; }
    std::shared_ptr<const TFtpOptionsObject> Options() const override { return options; }
    void LogActivity(int, const std::string& Text, int) override { lines.push_back(Text); }
    // Only the ban events are counted.
    void FireEvent(int, const std::string& Text) override { events += Text.rfind("Administrator|", 0) == 0; }
    void SetCaption(const std::string&) override { }
    TBanOptions BanOptions() const override { return ban; }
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

struct Reply {
    int status = 0;
    std::string head, body;
};

class AdminServerTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeHost host;
    std::unique_ptr<TAdminServer> server;
    int64_t now = 1000;
    std::string jar;

    void SetUp() override
    {
        EnsureQtApp();
        SetBanControlFolder(dir.path + "/");
        host.admin = dir.File("Admin");
        host.logs = dir.File("Log");
        fs::create_directories(host.logs);
        fs::copy(std::string(PELLOM_TEST_SOURCE_DIR) + "/server/admin/templates", host.admin);
        host.options->AdminLogin = "boss";
        host.options->SetAdminPassword("pw");
        host.options->ServerName = "Test <profile>";
        server = std::make_unique<TAdminServer>(host);
        host.server = server.get();
        server->NowMs = [this] { return now; };
        server->Start("127.0.0.1", "0");
        jar = dir.File("cookies");
    }

    Reply Curl(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral("curl"),
                QStringList{"-s", "-i", "-b", QString::fromStdString(jar), "-c", QString::fromStdString(jar)} + args);
        WaitUntil([&] { return p.state() == QProcess::NotRunning; }, 15000);
        const std::string out = p.readAllStandardOutput().toStdString();
        Reply r;
        const size_t split = out.find("\r\n\r\n");
        r.head = out.substr(0, split);
        r.body = split == std::string::npos ? std::string() : out.substr(split + 4);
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
    int Lines(const std::string& part) const
    {
        return static_cast<int>(std::count_if(host.lines.begin(), host.lines.end(),
                                              [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    std::string Own() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }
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
        now += s.advance;
        const Reply r = Get("/stopit");
        expectedStops += s.allowed ? 1 : 0;
        EXPECT_EQ(IsLoginPage(r), !s.allowed) << s.advance;
        EXPECT_EQ(host.stops, expectedStops) << s.advance;
    }
    EXPECT_FALSE(server->LoggedIn());

    // An expired session opens no command and no post.
    ASSERT_EQ(Login().status, 200);
    now += TAdminServer::kSessionLifetimeMs + 1;
    host.options->AdminCanChange = true;
    server->Builders["showall"] = [](TAdminCall&) { return THttpResponse::Html("built"); };
    server->PostBuilders["/adduser"] = [](TAdminCall&) { return THttpResponse::Html("built"); };
    for (const char* path : {"/stopit", "/restart", "/closeserver", "/reinitialize", "/logs", "/showall", "/",
                             "/Log/x_1.log", "/logo.gif"})
        EXPECT_TRUE(IsLoginPage(Get(path))) << path;
    for (const char* path : {"/adduser", "/edituser", "/preferences", "/statistics"})
        EXPECT_TRUE(IsLoginPage(Curl({"-d", "a=1", QString::fromStdString(Url(path))}))) << path;
    RunFor(50);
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
    EXPECT_TRUE(WaitUntil([&] { return host.restarted; }, 5000));
    EXPECT_EQ(host.reinits, 0);

    server->Start("127.0.0.1", "0");
    ASSERT_EQ(Login().status, 200);
    r = Get("/closeserver");
    EXPECT_NE(r.body.find("Last method: Pellom Closed."), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return host.closed; }, 5000));

    // Without AdminCanChange "restart" reinitialises and the program stays.
    server->Start("127.0.0.1", "0");
    host.options->AdminCanChange = false;
    host.restarted = false;
    ASSERT_EQ(Login().status, 200);
    r = Get("/restart");
    EXPECT_NE(r.body.find("Last method: Server Reinitialized."), std::string::npos);
    RunFor(100);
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
    const Reply r = Curl({"-d", "edtLogin=a+b%26c", QString::fromStdString(Url("/EditUser"))});
    EXPECT_EQ(r.body, "posted");
    EXPECT_EQ(calls, std::vector<std::string>{"post:a b&c"});
    EXPECT_EQ(Curl({"-d", "x=1", QString::fromStdString(Url("/preferences"))}).status, 404);
}

TEST_F(AdminServerTest, MissingTemplatesGiveAFailurePageWithoutLocalPaths)
{
    ASSERT_EQ(Login().status, 200);
    Reply r = Get("/");
    EXPECT_NE(r.body.find("Test &lt;profile&gt;"), std::string::npos);
    fs::remove(host.admin + "/pgresult.htm");
    r = Get("/stopit");
    EXPECT_NE(r.body.find("900 File &quot;pgresult.htm&quot; does not exist."), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(dir.path), std::string::npos);
    fs::remove(host.admin + "/login.tpl");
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

TEST(AdminOrigin, JudgedByOriginThenFetchSiteThenReferer)
{
    const struct {
        const char *host, *origin, *fetchSite, *referer;
        bool cross;
    } cases[] = {
        {"127.0.0.1:8880", "", "", "", false}, // a program, not a page
        {"127.0.0.1:8880", "http://127.0.0.1:8880", "", "", false},
        {"127.0.0.1:8880", "HTTP://127.0.0.1:8880", "cross-site", "", false}, // Origin decides
        {"127.0.0.1:8880", "http://127.0.0.1:9000", "", "", true},            // another port
        {"127.0.0.1:8880", "http://evil.example", "same-origin", "", true},
        {"127.0.0.1:8880", "https://127.0.0.1:8880", "", "", true},
        {"127.0.0.1:8880", "null", "", "", true},
        {"example.org", "http://example.org:80", "", "", false},
        {"[::1]:8880", "http://[::1]:8880", "", "", false},
        {"", "http://127.0.0.1:8880", "", "", true}, // nothing to compare with
        {"127.0.0.1:8880", "", "same-origin", "", false},
        {"127.0.0.1:8880", "", "none", "http://evil.example/", false}, // typed in: Sec-Fetch-Site decides
        {"127.0.0.1:8880", "", "same-site", "", true},
        {"127.0.0.1:8880", "", "cross-site", "", true},
        {"127.0.0.1:8880", "", "", "http://127.0.0.1:8880/ShowAll", false},
        {"127.0.0.1:8880", "", "", "http://127.0.0.1:8881/attack.html", true},
        {"127.0.0.1:8880", "", "", "http://user@127.0.0.1:8880/", true},
        {"127.0.0.1:8880", "", "", "about:blank", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsCrossOrigin(c.host, c.origin, c.fetchSite, c.referer), c.cross)
            << c.host << " | " << c.origin << " | " << c.fetchSite << " | " << c.referer;
}

TEST_F(AdminServerTest, RequestsFromAnotherOriginRunNothingAndCountNothing)
{
    host.ban.BanningOn = true;
    host.ban.BanRetries = 2;
    int added = 0;
    server->PostBuilders["/adduser"] = [&added](TAdminCall&) {
        ++added;
        return THttpResponse::Html("added");
    };
    ASSERT_EQ(Curl({"-H", QString::fromStdString("Origin: " + Own()), "-d", "edtLogin=boss&edtPassword=pw",
                    QString::fromStdString(Url("/login"))})
                  .status,
              200);
    const std::vector<std::string> foreign[] = {
        {"Origin: http://127.0.0.1:1"},
        {"Origin: null"},
        {"Sec-Fetch-Site: same-site"},
        {"Sec-Fetch-Site: cross-site"},
        {"Referer: http://evil.example/page.html"},
    };
    for (const auto& headers : foreign) {
        QStringList h;
        for (const std::string& x : headers)
            h << "-H" << QString::fromStdString(x);
        const Reply stop = Curl(h + QStringList{QString::fromStdString(Url("/stopit"))});
        const Reply add = Curl(h + QStringList{"-d", "edtLogin=x", QString::fromStdString(Url("/adduser"))});
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Curl(h + QStringList{"-d", "edtLogin=boss&edtPassword=bad",
                                           QString::fromStdString(Url("/login"))})
                          .status,
                      403);
            EXPECT_EQ(Curl(h + QStringList{QString::fromStdString(Url("/dologin&00&00"))}).status, 403);
        }
        EXPECT_EQ(stop.status, 403) << headers[0];
        EXPECT_EQ(add.status, 403) << headers[0];
    }
    EXPECT_EQ(host.stops, 0);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(host.events, 0);
    // A flood of them from one peer leaves one line a minute.
    EXPECT_EQ(std::count_if(host.lines.begin(), host.lines.end(),
                            [](const std::string& l) { return l.find("from another site refused") != std::string::npos; }),
              1);
    // The session survived, and the 30 refused attempts counted nothing: one
    // failure of this peer now is the first, below the two that ban.
    EXPECT_EQ(Get("/stopit").status, 200);
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(Curl({"-d", "edtLogin=boss&edtPassword=bad", QString::fromStdString(Url("/login"))}).status, 404);
    EXPECT_EQ(Login().status, 200);
    EXPECT_EQ(host.events, 0);
}

TEST_F(AdminServerTest, BannedPeerIsAnsweredWithoutCountingFiringOrLoggingAgain)
{
    host.ban.BanningOn = true;
    host.ban.BanRetries = 3;
    // Each way from an address of its own.
    const struct {
        const char* peer;
        std::string path, body;
    } ways[] = {
        {"127.0.0.3", "/login", "edtLogin=boss&edtPassword=bad"},
        {"127.0.0.4", "/dologin&00&00", ""},
    };
    for (const auto& way : ways) {
        host.events = 0;
        host.lines.clear();
        QStringList args{"--interface", way.peer};
        if (!way.body.empty())
            args << "-d" << QString::fromStdString(way.body);
        args << QString::fromStdString(Url(way.path));
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(Curl(args).status, 404) << way.path;
        EXPECT_EQ(host.events, 1) << way.path;
        EXPECT_EQ(Lines("Temporarily BANNED"), 1) << way.path;
        // The attempts up to the ban, none after it.
        EXPECT_EQ(Lines("inacceptable"), way.body.empty() ? host.ban.BanRetries + 1 : 0) << way.path;
        // The right password does not open a ban either.
        EXPECT_EQ(Curl({"--interface", way.peer, "-d", "edtLogin=boss&edtPassword=pw",
                        QString::fromStdString(Url("/login"))})
                      .status,
                  404)
            << way.path;
        EXPECT_EQ(host.events, 1) << way.path;
    }
}

TEST_F(AdminServerTest, ShippedOrEmptyPasswordOpensNoLogin)
{
    host.ban.BanningOn = true;
    host.ban.BanRetries = 1;
    const std::string shipped = BuiltIns().DefaultAdminPassword;
    for (const std::string& password : {shipped, std::string()}) {
        host.options->SetAdminPassword(password);
        const std::string body = "edtLogin=boss&edtPassword=" +
                                 QUrl::toPercentEncoding(QString::fromStdString(password)).toStdString();
        const Reply post = Curl({"-d", QString::fromStdString(body), QString::fromStdString(Url("/login"))});
        EXPECT_EQ(post.status, 403);
        EXPECT_NE(post.body.find("PellomKit /AdminPassword /p:1"), std::string::npos);
        const Reply doLogin = Get("/dologin&" + ScrambleToHex("boss", UserKey()) + "&" +
                                  ScrambleToHex(password, UserKey()));
        EXPECT_EQ(doLogin.status, 404);
        EXPECT_EQ(doLogin.head.find("Set-Cookie"), std::string::npos);
        EXPECT_FALSE(server->LoggedIn());
    }
    // Nothing of it counted toward a ban.
    host.options->SetAdminPassword("pw");
    EXPECT_EQ(Login().status, 200);
    EXPECT_EQ(host.events, 0);
}

TEST_F(AdminServerTest, SessionIsBoundToItsAddressAndNamedByItsPort)
{
    const Reply in = Login();
    ASSERT_EQ(in.status, 200);
    EXPECT_NE(in.head.find("Set-Cookie: PlmAdminSession_" + std::to_string(server->Port()) + "="), std::string::npos)
        << in.head;
    EXPECT_EQ(Get("/stopit").status, 200);
    // The same cookie from another address of this machine opens nothing.
    const Reply replay = Curl({"--interface", "127.0.0.2", QString::fromStdString(Url("/stopit"))});
    EXPECT_TRUE(IsLoginPage(replay)) << replay.body;
    EXPECT_EQ(host.stops, 1);
}

TEST_F(AdminServerTest, EveryReplyCarriesTheSafetyHeaders)
{
    ASSERT_EQ(Login().status, 200);
    const Reply replies[] = {
        Get("/"),
        Get("/stopit"),
        Get("/admin.css"),
        Get("/nosuch.gif"),
        Curl({"-H", "Origin: http://evil.example", QString::fromStdString(Url("/stopit"))}),
        Curl({"-X", "PUT", QString::fromStdString(Url("/x"))}),
    };
    for (const Reply& r : replies) {
        for (const char* h : {"Cache-Control: no-store", "X-Frame-Options: DENY",
                              "Content-Security-Policy: frame-ancestors 'none'", "X-Content-Type-Options: nosniff"})
            EXPECT_NE(r.head.find(h), std::string::npos) << h << "\n" << r.head;
    }
}

TEST_F(AdminServerTest, LogPageShowsItsHeaderFiles)
{
    std::ofstream(host.admin + "/Empty.txt") << "<p>PAGE-HEAD</p>";
    std::ofstream(host.logs + "/Empty.txt") << "<p>FOLDER-HEAD</p>";
    std::ofstream(host.logs + "/20260301_1.html") << "log";
    ASSERT_EQ(Login().status, 200);
    Reply r = Get("/logs");
    const size_t page = r.body.find("PAGE-HEAD"), folder = r.body.find("FOLDER-HEAD");
    ASSERT_NE(page, std::string::npos) << r.body;
    ASSERT_NE(folder, std::string::npos) << r.body;
    EXPECT_LT(page, folder);
    EXPECT_NE(r.body.find("20260301_1.html"), std::string::npos);
    // No log folder: the page's own text only.
    fs::remove_all(host.logs);
    r = Get("/logs");
    EXPECT_NE(r.body.find("PAGE-HEAD"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("20260301_1.html"), std::string::npos);
}

TEST_F(AdminServerTest, AReportIsMadeOnAWorkerOneAtATimeWhileOtherPagesAnswer)
{
    AddStandardPages(*server);
    server->Builders["showall"] = [](TAdminCall&) { return THttpResponse::Html("sessions"); };
    const QDate today = QDate::currentDate();
    {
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
    ASSERT_TRUE(WaitUntil([&] { return server->ReportRunning->load(); }, 15000));
    // Meanwhile: a second report is told to come back, other pages answer.
    const Reply second = Curl({"-d", form, QString::fromStdString(Url("/statistics"))});
    EXPECT_EQ(second.status, 503);
    EXPECT_NE(second.body.find("A report is still being made"), std::string::npos) << second.body;
    EXPECT_EQ(Get("/showall").body, "sessions");
    ASSERT_TRUE(WaitUntil([&] { return first.state() == QProcess::NotRunning; }, 120000));
    const std::string report = first.readAllStandardOutput().toStdString();
    EXPECT_NE(report.find("Total Uploads: &nbsp; 200000 files"), std::string::npos) << report.substr(0, 300);
    EXPECT_NE(report.find("180000 more rows not shown"), std::string::npos);
    EXPECT_FALSE(server->ReportRunning->load());
    // A range over twelve months is refused with its reason.
    const Reply tooLong = Curl({"-d", QString(form).replace(QStringLiteral("StartYear=%1").arg(today.year()),
                                                             QStringLiteral("StartYear=%1").arg(today.year() - 2)),
                                QString::fromStdString(Url("/statistics"))});
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_NE(tooLong.body.find("A report covers at most 12 months"), std::string::npos) << tooLong.body;
}
