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
#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Implements IAdminHost by recording what the server asks of it rather than acting on it: stops,
// reinitialisations and ban events are counted, logged text is kept in lines, and restart and
// close set a flag and stop the server. Options and ban settings are plain fields the tests change
// between requests, and each getter returns their current value.
struct FakeHost : IAdminHost {
    // Options() returns this same shared object, so a field a test changes after Start, such as
    // AdminCanChange or the password, is what any later call to Options() sees.
    std::shared_ptr<TFtpOptionsObject> options = std::make_shared<TFtpOptionsObject>();
    std::string admin, logs;
    // Set in SetUp right after the server is built; RestartProgram and CloseProgram dereference
    // it, so it must be set before any request can reach them.
    TAdminServer* server = nullptr;
    int stops = 0, reinits = 0, events = 0;
    // Banning starts off, so failed logins in most tests ban no one; the tests about bans switch
    // it on and choose BanRetries.
    TBanOptions ban = [] {
        TBanOptions b;
        b.BanningOn = false;
        return b;
    }();
    bool restarted = false, closed = false;
    std::vector<std::string> lines;

    int Profile() const override { return 1; }
    std::shared_ptr<const TFtpOptionsObject> Options() const override { return options; }
    // Only the text is kept; Lines() counts entries of it that contain a given part.
    void LogActivity(int, const std::string& Text, int) override { lines.push_back(Text); }
    // Only the ban events are counted.
    void FireEvent(int, const std::string& Text) override { events += Text.rfind("Administrator|", 0) == 0; }
    void SetCaption(const std::string&) override { }
    TBanOptions BanOptions() const override { return ban; }
    // Reports listening only until the first StopFtpServer call.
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
        // Because the listener stops here, a test that restarts or closes must call Start again
        // before it can send anything more.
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

// One HTTP answer as curl printed it: the status from the status line, the head up to the first
// blank line and everything after it as the body.
struct Reply {
    int status = 0;
    std::string head, body;
};

class AdminServerTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeHost host;
    std::unique_ptr<TAdminServer> server;
    // Milliseconds handed to the server through NowMs; tests move it forward instead of waiting,
    // so session lifetimes and per-minute limits are checked at exact edges.
    int64_t now = 1000;
    // Cookie file that Curl both reads and writes, so the session cookie set by Login travels with
    // every later request unless a call opts out.
    std::string jar;
    std::string prefix = "/"; // the session's, once logged in

    void SetUp() override
    {
        // QProcess in Curl and WaitUntil from the Qt loop header need the Qt application, so it is
        // made sure of before anything else.
        EnsureQtApp();
        // Ban state is kept under the test's temporary folder, so tests neither share nor leave
        // behind a ban.
        SetBanControlFolder(dir.path + "/");
        host.admin = dir.File("Admin");
        host.logs = dir.File("Log");
        fs::create_directories(host.logs);
        // The page templates are copied in so pages render; tests then delete single files from
        // this copy to provoke failures.
        fs::copy(std::string(PELLOM_TEST_SOURCE_DIR) + "/server/admin/templates", host.admin);
        host.options->AdminLogin = "boss";
        host.options->SetAdminPassword("pw");
        // The angle brackets let a test check that the name is HTML-escaped on the overview page.
        host.options->ServerName = "Test <profile>";
        server = std::make_unique<TAdminServer>(host);
        host.server = server.get();
        // The clock is replaced before Start, so every time the server reads while serving comes
        // from now.
        server->NowMs = [this] { return now; };
        // Port "0" lets the system pick a free port; Port() reports the one chosen and Url builds
        // every address from it.
        server->Start("127.0.0.1", "0");
        jar = dir.File("cookies");
    }

    // curl with the test's cookie jar (withCookies false: none sent).
    Reply Curl(const QStringList& args, bool withCookies = true)
    {
        // "-s" drops curl's progress output and "-i" puts the response head in front of the body,
        // which is what the split below relies on.
        QProcess p;
        const QString j = QString::fromStdString(jar);
        p.start(QStringLiteral("curl"),
                (withCookies ? QStringList{"-s", "-i", "-b", j, "-c", j} : QStringList{"-s", "-i"}) + args);
        // Waiting by pumping the event loop, not by blocking, lets the server in this same process
        // answer curl meanwhile.
        WaitUntil([&] { return p.state() == QProcess::NotRunning; });
        const std::string out = p.readAllStandardOutput().toStdString();
        Reply r;
        // With no blank line, head takes the whole output and the body stays empty.
        const size_t split = out.find("\r\n\r\n");
        r.head = out.substr(0, split);
        r.body = split == std::string::npos ? std::string() : out.substr(split + 4);
        // "HTTP/1.1 303 See Other" has its code at offsets 9 to 11, giving 303; output of 12
        // characters or fewer leaves status 0, as when nothing answered.
        if (out.size() > 12)
            r.status = std::atoi(out.substr(9, 3).c_str());
        return r;
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    }
    // A path below the session's prefix.
    std::string In(const std::string& path) const { return prefix + path.substr(1); }
    Reply Get(const std::string& path) { return Curl({QString::fromStdString(Url(In(path)))}); }
    Reply Post(const std::string& path, const std::string& body, const QStringList& more = {})
    {
        return Curl(more + QStringList{"-d", QString::fromStdString(body), QString::fromStdString(Url(In(path)))});
    }
    // Logs in; the session's prefix comes from the redirection.
    Reply Login(const QStringList& more = {})
    {
        // The login form goes to /login outside any session prefix; extra curl arguments come
        // first, so they can set headers or the source address.
        Reply r = Curl(more + QStringList{"-d", "edtLogin=boss&edtPassword=pw", QString::fromStdString(Url("/login"))});
        const size_t at = r.head.find("\r\nLocation: ");
        if (r.status == 303 && at != std::string::npos)
            prefix = r.head.substr(at + 12, r.head.find("\r\n", at + 12) - at - 12);
        return r;
    }
    // A reply counts as the login page when it contains the login name field, whatever its status.
    static bool IsLoginPage(const Reply& r) { return r.body.find("name=\"edtLogin\"") != std::string::npos; }
    int Lines(const std::string& part) const
    {
        return static_cast<int>(std::count_if(host.lines.begin(), host.lines.end(),
                                              [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    // The server's own origin, used as a matching Origin header.
    std::string Own() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }
    // Bytes sent as they are on a connection of their own; what comes back
    // until the server closes (or 5 s pass).
    Reply Raw(const std::string& bytes)
    {
        const int port = server->Port();
        auto f = std::async(std::launch::async, [port, bytes] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            std::string out;
            // When the connection fails, nothing is sent and out stays empty, so the status ends
            // up 0.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                // A five-second receive timeout makes recv return an error if the server never
                // closes, which ends the read loop.
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[65536];
                // Reads until the server closes (recv gives 0) or the timeout or another error
                // gives -1.
                for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                    out.append(buf, static_cast<size_t>(n));
            }
            ::close(fd);
            return out;
        });
        WaitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        const std::string out = f.get();
        Reply r;
        const size_t split = out.find("\r\n\r\n");
        r.head = out.substr(0, split);
        // Only head and status are kept; these tests check headers, never the body.
        if (out.size() > 12)
            r.status = std::atoi(out.substr(9, 3).c_str());
        return r;
    }
};

} // namespace

// The session expires a fixed time after its last use, not after login. Starting from the login,
// waiting exactly kSessionLifetimeMs still works and renews it, waiting one less than that works
// again, waiting one more fails and it stays failed even with no further wait. Each allowed
// /stopit adds one stop, so expectedStops ends at 2.
TEST_F(AdminServerTest, SessionLastsTenMinutesAfterItsLastUse)
{
    ASSERT_EQ(Login().status, 303);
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
    // The expired session is gone from the server as well, not merely refused.
    EXPECT_FALSE(server->LoggedIn());

    // An expired session opens no command and no post.
    ASSERT_EQ(Login().status, 303);
    // A fresh session is let run out before anything is tried with it.
    now += TAdminServer::kSessionLifetimeMs + 1;
    host.options->AdminCanChange = true;
    // Builders are registered for these paths, so a refusal cannot be put down to there being
    // nothing to run.
    server->Builders["showall"] = [](TAdminCall&) { return THttpResponse::Html("built"); };
    server->PostBuilders["/adduser"] = [](TAdminCall&) { return THttpResponse::Html("built"); };
    // Static files, log files and the overview are refused as well, not only commands.
    for (const char* path : {"/stopit", "/restart", "/closeserver", "/reinitialize", "/logs", "/showall", "/",
                             "/Log/x_1.log", "/logo.gif"})
        EXPECT_TRUE(IsLoginPage(Get(path))) << path;
    for (const char* path : {"/adduser", "/edituser", "/preferences", "/statistics"})
        EXPECT_TRUE(IsLoginPage(Post(path, "a=1"))) << path;
    // A later request of a live session: what the refused ones might have
    // set going (a restart or close after their reply) came before it.
    ASSERT_EQ(Login().status, 303);
    EXPECT_FALSE(IsLoginPage(Get("/stopit")));
    // Only the one live /stopit added a stop: two from the loop plus this one make 3.
    EXPECT_EQ(host.stops, expectedStops + 1);
    EXPECT_EQ(host.reinits, 0);
    EXPECT_FALSE(host.restarted || host.closed);
}

// With AdminCanChange set, restart and close send their result page with "Connection: close"
// first, and only then call the host, so the test waits for the flag instead of expecting it at
// once.
TEST_F(AdminServerTest, RestartAndCloseAnswerBeforeTheProgramEnds)
{
    host.options->AdminCanChange = true;
    ASSERT_EQ(Login().status, 303);
    Reply r = Get("/restart");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Last method: Application restarted."), std::string::npos);
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return host.restarted; }));
    EXPECT_EQ(host.reinits, 0);

    // RestartProgram stopped the listener, so it is started again and a new login taken before the
    // next command.
    server->Start("127.0.0.1", "0");
    ASSERT_EQ(Login().status, 303);
    r = Get("/closeserver");
    EXPECT_NE(r.body.find("Last method: Pellom Closed."), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return host.closed; }));

    // Without AdminCanChange "restart" reinitialises and the program stays.
    server->Start("127.0.0.1", "0");
    host.options->AdminCanChange = false;
    host.restarted = false;
    ASSERT_EQ(Login().status, 303);
    r = Get("/restart");
    EXPECT_NE(r.body.find("Last method: Server Reinitialized."), std::string::npos);
    // The next request is served: no restart followed the reply.
    r = Get("/reinitialize");
    EXPECT_NE(r.body.find("Last method: Server Reinitialized."), std::string::npos);
    EXPECT_FALSE(host.restarted);
    // One reinitialisation comes from /restart and one from /reinitialize.
    EXPECT_EQ(host.reinits, 2);
    // Nor does "closeserver" end the program: it stops this profile's FTP
    // server, and the next request is served.
    host.closed = false;
    r = Get("/closeserver");
    EXPECT_NE(r.body.find("<b>Last method:</b> Server Stopped."), std::string::npos);
    // Without AdminCanChange, /closeserver stopped the FTP server once through StopFtpServer and
    // left the program running.
    EXPECT_EQ(host.stops, 1);
    r = Get("/reinitialize");
    EXPECT_NE(r.body.find("Last method: Server Reinitialized."), std::string::npos);
    EXPECT_FALSE(host.closed);
}

// A command is the first path segment, matched without regard to case, optionally followed by '&'
// and a percent-decoded argument; each GET must reach exactly one builder with exactly that
// argument or give 404 with none run.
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
    ASSERT_EQ(Login().status, 303);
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
    // In the cases, "%2F" arrives as a/b, and "&%20%2042.5%20" arrives as 42.5 with its spaces
    // gone.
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
    // The form body is decoded field by field: "+" becomes a space and "%26" becomes a literal &
    // rather than a field separator, giving "a b&c"; the path's case again does not matter.
    const Reply r = Post("/EditUser", "edtLogin=a+b%26c");
    EXPECT_EQ(r.body, "posted");
    EXPECT_EQ(calls, std::vector<std::string>{"post:a b&c"});
    // A POST reaches only a path with a registered post builder; /preferences has none here and
    // gives 404.
    EXPECT_EQ(Post("/preferences", "x=1").status, 404);
}

// When a template is missing the server still answers, but the page names only the file and never
// the folder it was looked for in.
TEST_F(AdminServerTest, MissingTemplatesGiveAFailurePageWithoutLocalPaths)
{
    ASSERT_EQ(Login().status, 303);
    Reply r = Get("/");
    // The configured server name appears in the overview with its angle brackets escaped.
    EXPECT_NE(r.body.find("Test &lt;profile&gt;"), std::string::npos);
    fs::remove(host.admin + "/pgresult.htm");
    r = Get("/stopit");
    // The quotes around the file name are HTML-escaped in the failure text.
    EXPECT_NE(r.body.find("900 File &quot;pgresult.htm&quot; does not exist."), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(dir.path), std::string::npos);
    fs::remove(host.admin + "/login.tpl");
    // Without the cookie jar the request has no session, so the server must render the login
    // template, which is now gone too: 500.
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
        // While this hold is alive, any other request is answered 503 without its handler running.
        THttpServer::HoldRequests hold;
        during = Get("/showall"); // pumps the loop while curl runs
        return THttpResponse::Html("report");
    };
    ASSERT_EQ(Login().status, 303);
    const Reply report = Post("/statistics", "a=1");
    EXPECT_EQ(report.body, "report");
    EXPECT_EQ(during.status, 503);
    EXPECT_EQ(inner, 0);
    // Once the hold is released, the same request is served normally.
    EXPECT_EQ(Get("/showall").body, "built");
    EXPECT_EQ(inner, 1);
}

// An Origin header, when present, decides alone: its scheme is compared without regard to case, a
// missing port means 80, and "null" or another scheme, host or port is cross-origin. Without
// Origin, Sec-Fetch-Site decides: "same-origin" and "none" pass, "same-site" and "cross-site" do
// not. Only then is Referer compared, where user information before the host or a non-HTTP address
// counts as cross. A request with none of the three passes, and an empty Host makes any Origin
// cross.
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
    // Two failures would ban, so any failure counted by the refused requests below would show up
    // as an event or a refused login.
    host.ban.BanningOn = true;
    host.ban.BanRetries = 2;
    int added = 0;
    server->PostBuilders["/adduser"] = [&added](TAdminCall&) {
        ++added;
        return THttpResponse::Html("added");
    };
    // A login carrying the server's own origin is accepted.
    ASSERT_EQ(Login({"-H", QString::fromStdString("Origin: " + Own())}).status, 303);
    // Each entry is a set of headers, here one each, that on its own makes a request foreign.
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
        // With the session's cookie and prefix: the browser's own.
        const Reply stop = Curl(h + QStringList{QString::fromStdString(Url(In("/stopit")))});
        const Reply add = Post("/adduser", "edtLogin=x", h);
        // Both login routes, the form and /dologin, are refused with 403 before any password is
        // checked, three times for each header.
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
    // Neither the stop nor the add ran, and no ban event fired.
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
    // A wrong password on the form is answered 404, and with one failure counted against a limit
    // of two there is no ban yet.
    EXPECT_EQ(Curl({"-d", "edtLogin=boss&edtPassword=bad", QString::fromStdString(Url("/login"))}).status, 404);
    EXPECT_EQ(Login().status, 303);
    EXPECT_EQ(host.events, 0);
}

TEST_F(AdminServerTest, FailedLoginsBanTheLoopbackRangeAsOneAddress)
{
    host.ban.BanningOn = true;
    host.ban.BanRetries = 3;
    // Each attempt from a loopback address of its own: one address all the
    // same, banned at the fourth failure; the attempts after the ban count
    // and log nothing, and the right password opens nothing.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(Curl({"--interface", QStringLiteral("127.0.0.%1").arg(10 + i), "-d", "edtLogin=boss&edtPassword=bad",
                        QString::fromStdString(Url("/login"))})
                      .status,
                  404)
            << i;
    // Exactly one ban event fires for the twelve attempts.
    EXPECT_EQ(host.events, 1);
    EXPECT_EQ(Lines("Peer address [127.0.0.1] Temporarily BANNED."), 1);
    // Four refusals are logged, the last being the one that banned; the eight after it left no
    // line.
    EXPECT_EQ(Lines("Administrator login refused. (127.0.0.1"), 4);
    // Another loopback address is still the banned peer, so even the right password gives 404 and
    // opens no session.
    EXPECT_EQ(Login({"--interface", "127.0.0.99"}).status, 404);
    EXPECT_FALSE(server->LoggedIn());
    EXPECT_EQ(host.events, 1);
}

// Without banning, every source address counts toward one limit of the profile: the first
// kFailuresPerMinute failures get 404, the two after them get 429.
TEST_F(AdminServerTest, LoginsFromEverywhereWaitAfterManyFailuresAndTheirLogIsRationed)
{
    // No ban to stop them: the profile's back-off does, whatever the
    // addresses.
    for (int i = 0; i < TAdminServer::kFailuresPerMinute + 2; ++i) {
        // For example, with a limit of 10 the loop runs 12 times and only the last two expect 429.
        const int want = i < TAdminServer::kFailuresPerMinute ? 404 : 429;
        EXPECT_EQ(Curl({"--interface", QStringLiteral("127.0.1.%1").arg(1 + i), "-d", "edtLogin=boss&edtPassword=bad",
                        QString::fromStdString(Url("/login"))})
                      .status,
                  want)
            << i;
    }
    // Waiting: even the right password is not tried.
    const Reply wait = Login();
    // During the back-off even the right password is not checked, and the reply tells the client
    // to retry in five seconds.
    EXPECT_EQ(wait.status, 429);
    EXPECT_NE(wait.head.find("Retry-After: 5"), std::string::npos) << wait.head;
    EXPECT_EQ(Lines("failed administrator logins within a minute"), 1);
    // One line per failure, a few per address and minute.
    EXPECT_EQ(Lines("Administrator login refused."), TAdminServer::kFailureLinesPerMinute);
    EXPECT_EQ(Lines("Further failed logins from this address are not logged"), 1);
    // After exactly kBackOffMs the right password is tried again and opens a session.
    now += TAdminServer::kBackOffMs;
    EXPECT_EQ(Login().status, 303);
    EXPECT_EQ(host.events, 0);
    // A minute on, failures are logged again.
    now += 60'000;
    EXPECT_EQ(Curl({"-d", "edtLogin=boss&edtPassword=bad", QString::fromStdString(Url("/login"))}).status, 404);
    EXPECT_EQ(Lines("Administrator login refused."), TAdminServer::kFailureLinesPerMinute + 1);
}

// /dologin carries the login and password scrambled to hex with UserKey in the path; its failures
// count toward no ban and have a per-minute limit of their own.
TEST_F(AdminServerTest, LoginsAnyPageCanFireCountTowardNoBanAndAreThrottled)
{
    host.ban.BanningOn = true;
    host.ban.BanRetries = 1;
    // The correct path for login "boss" and password "pw".
    const std::string right = "/dologin&" + ScrambleToHex("boss", UserKey()) + "&" + ScrambleToHex("pw", UserKey());
    for (int i = 0; i < 8; ++i) {
        const Reply r = Curl({"--interface", QStringLiteral("127.0.2.%1").arg(1 + i),
                              QString::fromStdString(Url("/dologin&00&" + std::to_string(i)))});
        EXPECT_EQ(r.status, 404) << i;
    }
    // The first few were tried (and logged), the rest not even that; the
    // right one is not tried either until a minute has passed.
    EXPECT_EQ(Lines("Client Command preparation inacceptable. (127.0.2."), TAdminServer::kDoLoginFailuresPerMinute);
    // Inside the same minute even the correct /dologin is refused with 404 and sets no cookie.
    Reply r = Get(right);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos);
    // No ban: the form's login works from the same addresses.
    EXPECT_EQ(host.events, 0);
    // A limit of one retry would have banned on the first counted failure, so a working form login
    // from the first address shows none were counted.
    EXPECT_EQ(Login({"--interface", "127.0.2.1"}).status, 303);
    now += 60'000;
    r = Curl({QString::fromStdString(Url(right))});
    ASSERT_EQ(r.status, 303);
    std::smatch m;
    // The redirect carries the session prefix: "/s/" then 32 hex digits and a slash.
    ASSERT_TRUE(std::regex_search(r.head, m, std::regex("\r\nLocation: (/s/[0-9a-f]{32}/)\r\n"))) << r.head;
    prefix = m[1];
    EXPECT_NE(r.head.find("Set-Cookie: PlmAdminSession_"), std::string::npos);
    EXPECT_EQ(Get("/stopit").status, 200);
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(Lines("Client Command preparation Accepted at:"), 1);
}

TEST_F(AdminServerTest, ShippedOrEmptyPasswordOpensNoLogin)
{
    host.ban.BanningOn = true;
    host.ban.BanRetries = 1;
    const std::string shipped = BuiltIns().DefaultAdminPassword;
    for (const std::string& password : {shipped, std::string()}) {
        host.options->SetAdminPassword(password);
        // The password is percent-encoded for the form body, so any character in the shipped
        // default arrives unchanged.
        const std::string body = "edtLogin=boss&edtPassword=" +
                                 QUrl::toPercentEncoding(QString::fromStdString(password)).toStdString();
        const Reply post = Curl({"-d", QString::fromStdString(body), QString::fromStdString(Url("/login"))});
        // The form answers 403 with a page naming the command that sets the password for profile
        // 1.
        EXPECT_EQ(post.status, 403);
        EXPECT_NE(post.body.find("PellomKit /AdminPassword /p:1"), std::string::npos);
        // The /dologin route with the same credentials is refused with 404 and sets no cookie.
        const Reply doLogin = Get("/dologin&" + ScrambleToHex("boss", UserKey()) + "&" +
                                  ScrambleToHex(password, UserKey()));
        EXPECT_EQ(doLogin.status, 404);
        EXPECT_EQ(doLogin.head.find("Set-Cookie"), std::string::npos);
        EXPECT_FALSE(server->LoggedIn());
    }
    // Nothing of it counted toward a ban.
    host.options->SetAdminPassword("pw");
    // With a real password set, the login works and no event fired, so none of the refused
    // attempts counted.
    EXPECT_EQ(Login().status, 303);
    EXPECT_EQ(host.events, 0);
}

// A session works only when the request carries its cookie, uses its path prefix and comes from
// the address that logged in; any one missing makes both a command and a post show the login page
// and run nothing.
TEST_F(AdminServerTest, ASessionNeedsItsCookieItsPrefixAndItsAddress)
{
    int added = 0;
    server->PostBuilders["/adduser"] = [&added](TAdminCall&) {
        ++added;
        return THttpResponse::Html("added");
    };
    const Reply in = Login();
    ASSERT_EQ(in.status, 303);
    std::smatch m;
    // The cookie's name ends in the server's port, its value is 64 hex digits, and its Path is the
    // prefix from the redirect.
    ASSERT_TRUE(std::regex_search(in.head, m,
                                  std::regex("\r\nSet-Cookie: PlmAdminSession_" + std::to_string(server->Port()) +
                                             "=([0-9a-f]{64}); Path=(/s/[0-9a-f]{32}/); HttpOnly; SameSite=Strict")))
        << in.head;
    const std::string token = m[1];
    EXPECT_EQ(m[2], prefix);
    EXPECT_NE(in.head.find("\r\nLocation: " + prefix + "\r\n"), std::string::npos);
    // The cookie is sent by hand and Curl is called with withCookies false, so the jar neither
    // adds to nor replaces it in these rows.
    const QString cookie = QString::fromStdString("Cookie: PlmAdminSession_" + std::to_string(server->Port()) + "=" + token);
    // A prefix of the right shape that the server never issued.
    const std::string guessed = "/s/" + std::string(32, '0') + "/";
    const struct {
        const char* what;
        QStringList args;
        std::string prefix;
        bool works;
    } rows[] = {
        {"cookie and prefix", {"-H", cookie}, prefix, true},
        {"the cookie alone (sent to every port of the host)", {"-H", cookie}, "/", false},
        {"the cookie with a guessed prefix", {"-H", cookie}, guessed, false},
        {"the prefix without the cookie", {}, prefix, false},
        {"both from another address", {"--interface", "127.0.0.2", "-H", cookie}, prefix, false},
    };
    for (const auto& row : rows) {
        // Counts before the row, so each row is judged only by what it added.
        const int stops = host.stops, before = added;
        const Reply stop = Curl(row.args + QStringList{QString::fromStdString(Url(row.prefix + "stopit"))}, false);
        const Reply add = Curl(row.args + QStringList{"-d", "edtLogin=x", QString::fromStdString(Url(row.prefix + "adduser"))},
                               false);
        EXPECT_EQ(host.stops - stops, row.works ? 1 : 0) << row.what;
        EXPECT_EQ(added - before, row.works ? 1 : 0) << row.what;
        EXPECT_EQ(IsLoginPage(stop), !row.works) << row.what;
        EXPECT_EQ(IsLoginPage(add), !row.works) << row.what;
    }
    // Logging out ends both and clears the cookie where it was set.
    const Reply out = Post("/logout", "");
    // Logout expires the cookie with Max-Age=0 at the same Path it was set with.
    EXPECT_NE(out.head.find("Path=" + prefix + "; HttpOnly; SameSite=Strict; Max-Age=0"), std::string::npos)
        << out.head;
    EXPECT_FALSE(server->LoggedIn());
    // The old token sent by hand no longer opens anything.
    EXPECT_TRUE(IsLoginPage(Curl({"-H", cookie, QString::fromStdString(Url(prefix + "stopit"))}, false)));
    // Only the first row, with cookie and prefix, ran /stopit.
    EXPECT_EQ(host.stops, 1);
}

TEST_F(AdminServerTest, EveryReplyCarriesTheSafetyHeaders)
{
    ASSERT_EQ(Login().status, 303);
    // A single header line of 33 KiB, meant to exceed the size allowed for a request head.
    const std::string big(33 * 1024, 'h');
    const struct {
        const char* what;
        Reply reply;
        int status;
    } replies[] = {
        {"page", Get("/"), 200},
        {"command", Get("/stopit"), 200},
        {"file", Get("/admin.css"), 200},
        {"login page", Curl({QString::fromStdString(Url("/stopit"))}, false), 200},
        {"login", Login(), 303},
        {"no file", Get("/nosuch.gif"), 404},
        {"another site", Curl({"-H", "Origin: http://evil.example", QString::fromStdString(Url(In("/stopit")))}), 403},
        {"method", Curl({"-X", "PUT", QString::fromStdString(Url("/x"))}), 405},
        {"length and chunked", Raw("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
         400},
        {"head too large", Raw("GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + big + "\r\n\r\n"), 431},
        {"request too large", Raw("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(1100000, 'b')), 413},
    };
    // Successes, redirects, refusals and malformed requests alike must carry all five headers.
    for (const auto& r : replies) {
        EXPECT_EQ(r.reply.status, r.status) << r.what;
        for (const char* h : {"Cache-Control: no-store", "X-Frame-Options: DENY",
                              "Content-Security-Policy: frame-ancestors 'none'", "X-Content-Type-Options: nosniff",
                              "Referrer-Policy: same-origin"})
            EXPECT_NE(r.reply.head.find(h), std::string::npos) << r.what << ": " << h << "\n" << r.reply.head;
    }
}

TEST_F(AdminServerTest, LogPageShowsItsHeaderFiles)
{
    // The admin folder's Empty.txt is the page's own header and the log folder's Empty.txt the
    // folder's; the page's comes first.
    std::ofstream(host.admin + "/Empty.txt") << "<p>PAGE-HEAD</p>";
    std::ofstream(host.logs + "/Empty.txt") << "<p>FOLDER-HEAD</p>";
    std::ofstream(host.logs + "/20260301_1.html") << "log";
    ASSERT_EQ(Login().status, 303);
    Reply r = Get("/logs");
    const size_t page = r.body.find("PAGE-HEAD"), folder = r.body.find("FOLDER-HEAD");
    ASSERT_NE(page, std::string::npos) << r.body;
    ASSERT_NE(folder, std::string::npos) << r.body;
    EXPECT_LT(page, folder);
    EXPECT_NE(r.body.find("20260301_1.html"), std::string::npos);
    // The heading names the folder, not the session's secret prefix.
    EXPECT_NE(r.body.find("<H2>Directory listing of: Log/</H2>"), std::string::npos) << r.body;
    // A way back to the session's home, relative so it keeps the session.
    EXPECT_NE(r.body.find("<A HREF=\"./\">Back to the overview</A>"), std::string::npos) << r.body;
    // No log folder: the page's own text only.
    fs::remove_all(host.logs);
    // With the log folder gone the page still renders its own header, and no log file is listed.
    r = Get("/logs");
    EXPECT_NE(r.body.find("PAGE-HEAD"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("20260301_1.html"), std::string::npos);
}

// The statistics report runs on a worker: while it runs, ReportRunning is set, a second report
// gets 503, and other pages are served.
TEST_F(AdminServerTest, AReportIsMadeOnAWorkerOneAtATimeWhileOtherPagesAnswer)
{
    // Registers the real pages, statistics among them; showall is replaced afterwards so its reply
    // is easy to recognise.
    AddStandardPages(*server);
    server->Builders["showall"] = [](TAdminCall&) { return THttpResponse::Html("sessions"); };
    const QDate today = QDate::currentDate();
    {
        // 200000 uploads this month, dated the first day, spread over 50 users, each with a
        // distinct file name.
        std::ofstream log(host.logs + "/trx" + today.toString(QStringLiteral("yyyy MM")).toStdString() + "_1.log",
                          std::ios::binary);
        for (int i = 0; i < 200000; ++i)
            log << today.toString(QStringLiteral("yyyy-MM-01")).toStdString() << " 10:00:00 | Upload | user"
                << i % 50 << " | 10.0.0.1 | /f/file" << i << ".bin | 10\r\n";
    }
    ASSERT_EQ(Login().status, 303);
    // A form for the current month alone, asking for the full report with the plain, user and file
    // sections.
    const QString form = QStringLiteral("StartDay=1&StartMonth=%1&StartYear=%2&EndDay=1&EndMonth=%1&EndYear=%2&"
                                        "cbxPlain=on&cbxUser=on&cbxFile=on&ReportType=full")
                             .arg(today.month())
                             .arg(today.year());
    // Without "-i" this curl prints only the body, and with "-b" alone it reads the cookie jar
    // without rewriting it.
    QProcess first;
    first.start(QStringLiteral("curl"), {"-s", "-b", QString::fromStdString(jar), "-d", form,
                                         QString::fromStdString(Url(In("/statistics")))});
    // The second request is sent only once the worker has started.
    ASSERT_TRUE(WaitUntil([&] { return server->ReportRunning->load(); }));
    // Meanwhile: a second report is told to come back, other pages answer.
    const Reply second = Curl({"-d", form, QString::fromStdString(Url(In("/statistics")))});
    EXPECT_EQ(second.status, 503);
    EXPECT_NE(second.body.find("A report is still being made"), std::string::npos) << second.body;
    EXPECT_EQ(Get("/showall").body, "sessions");
    // The report may take a while, so it gets a two-minute limit.
    ASSERT_TRUE(WaitUntil([&] { return first.state() == QProcess::NotRunning; }, 120000));
    const std::string report = first.readAllStandardOutput().toStdString();
    EXPECT_NE(report.find("Total Uploads: &nbsp; 200000 files"), std::string::npos) << report.substr(0, 300);
    // The file section lists 20000 of the 200000 files: 200000 less the 180000 not shown.
    EXPECT_NE(report.find("180000 more rows not shown"), std::string::npos);
    EXPECT_FALSE(server->ReportRunning->load());
    // A range over twelve months is refused with its reason.
    const Reply tooLong = Curl({"-d", QString(form).replace(QStringLiteral("StartYear=%1").arg(today.year()),
                                                             QStringLiteral("StartYear=%1").arg(today.year() - 2)),
                                QString::fromStdString(Url(In("/statistics")))});
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_NE(tooLong.body.find("A report covers at most 12 months"), std::string::npos) << tooLong.body;
}
