/*
 * Runs TmsHTTPClient against ScriptedHttpPeer, a loopback peer that plays back scripted answers
 * and keeps every request it received. This lets a test check both the parsed reply and the exact
 * bytes sent. The URL and request-text tests need no network; the others call Get() over a socket
 * after SetBlocking(true). The last test forks a listener running under a chosen user id and reads
 * back through a pipe whether TWebAdminClient's login reached it.
 */
#include "scripted_http.h"

#include "lvftpcfg/httpclient.h"
#include "lvftpcfg/serverlink.h"

#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tuple>

using namespace pellom;

// Each row traces one URL. The scheme is optional and its case is ignored, a missing port gives 80
// and a missing path gives "/". page.htm is taken as the document, while /sendraw and a path
// ending in a slash give index.htm.
TEST(HttpClient, UrlGivesHostPortPathAndDocument)
{
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
        const char* document;
    } cases[] = {
        {"127.0.0.1:8880/sendraw", "127.0.0.1", 8880, "/sendraw", "index.htm"},
        {"http://host", "host", 80, "/", "index.htm"},
        {"HTTP://host:81/a/page.htm", "host", 81, "/a/page.htm", "page.htm"},
        {"host/dir.x/", "host", 80, "/dir.x/", "index.htm"},
    };
    for (const Case& c : cases) {
        TmsHTTPClient http;
        http.SetURL(c.url);
        EXPECT_EQ(http.Host(), c.host) << c.url;
        EXPECT_EQ(http.Port(), c.port) << c.url;
        EXPECT_EQ(http.Path(), c.path) << c.url;
        EXPECT_EQ(http.DocumentName(), c.document) << c.url;
    }
}

// The whole request is compared byte for byte, so the header order is part of the check. The Host
// header keeps the explicit port, and the Basic credential appears because Authorization is set
// with UserName and Password.
TEST(HttpClient, SendsExactRequestBytes)
{
    ScriptedHttpPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    TmsHTTPClient http;
    http.SetBlocking(true);
    http.SetURL("127.0.0.1:" + std::to_string(peer.Port()) + "/sendraw");
    http.Authorization = true;
    http.UserName = "admin";
    http.Password = "secret";
    http.UserAgent = "Pellom";
    http.Cookie = "PlmAdminSession=abc";
    EXPECT_EQ(http.Get(), 200);
    EXPECT_EQ(http.BodyText(), "ok");
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0], "GET /sendraw HTTP/1.1\r\n"
                                  "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n"
                                  "Accept: */*\r\n"
                                  "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
                                  "User-Agent: Pellom\r\n"
                                  "Cookie: PlmAdminSession=abc\r\n"
                                  "Connection: close\r\n\r\n");
}

// Through a proxy, the request line carries the absolute URL, with "/" added when the URL has no
// path. The Host header still names the origin and keeps :8080 when the URL gave it.
TEST(HttpClient, ThroughAProxyTheRequestLineCarriesTheWholeUrl)
{
    for (const auto& [url, target, host] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"http://host", "http://host/", "host"}, {"http://host:8080/a", "http://host:8080/a", "host:8080"}}) {
        ScriptedHttpPeer proxy({{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}});
        TmsHTTPClient http;
        http.SetBlocking(true);
        http.SetProxy("127.0.0.1:" + std::to_string(proxy.Port()));
        http.SetURL(url);
        EXPECT_EQ(http.Get(), 204);
        ASSERT_EQ(proxy.Requests().size(), 1u);
        EXPECT_EQ(proxy.Requests()[0].substr(0, proxy.Requests()[0].find("\r\n")), "GET " + target + " HTTP/1.1");
        EXPECT_NE(proxy.Requests()[0].find("\r\nHost: " + host + "\r\n"), std::string::npos) << host << " in " << proxy.Requests()[0];
    }
}

// Control bytes and blanks in the path are percent-encoded on the request line, so CR LF becomes
// %0D%0A and a tab %09, and no extra header line appears. '?' and '=' pass through unchanged.
TEST(HttpClient, LineBreaksOfAnAddressNeverSplitTheRequest)
{
    struct Case {
        std::string path;   // after host:port
        std::string target; // on the request line
    } cases[] = {
        {"/x\r\nX-Injected: 1", "/x%0D%0AX-Injected:%201"},
        {"/a b\tc", "/a%20b%09c"},
        {"/plain?q=1", "/plain?q=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        TmsHTTPClient http;
        http.SetURL("127.0.0.1:8880" + c.path);
        const std::string request = http.RequestText("GET");
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET " + c.target + " HTTP/1.1");
        EXPECT_EQ(request.find("\r\nX-Injected"), std::string::npos);
    }
    // A host or header value with a line break is no request at all.
    TmsHTTPClient bad;
    bad.SetURL("evil\r\nX-Injected: 1/x");
    EXPECT_THROW(bad.RequestText("GET"), EmsError);
    // A line break in a header value such as the cookie raises EmsError, just as one in the host
    // does.
    TmsHTTPClient cookie;
    cookie.SetURL("127.0.0.1/x");
    cookie.Cookie = "a=b\r\nX-Injected: 1";
    EXPECT_THROW(cookie.RequestText("GET"), EmsError);
}

// Each row ends its body a different way: by Content-Length, by the peer closing, or by chunks. A
// status that is not plain digits gives -1, but the body is still read.
TEST(HttpClient, BodyForms)
{
    struct Case {
        const char* name;
        ScriptedHttpPeer::Answer answer;
        int status;
        std::string body;
    } cases[] = {
        {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, "hello"},
        // The peer keeps the connection: a zero length must not wait for it.
        {"zero length", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true}, 200, ""},
        {"until close", {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it"}, 200, "all of it"},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, 200, "hello"},
        {"chunk extension",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;name=x\r\nhello\r\n3 ; y\r\nabc\r\n0\r\n\r\n", true},
         200,
         "helloabc"},
        {"not found still has its body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}, 404, "gone"},
        {"status without a number", {"HTTP/1.1 OK\r\nContent-Length: 1\r\n\r\nx"}, -1, "x"},
        {"folded header", {"HTTP/1.1 200 OK\r\nContent-Length:\r\n 3\r\n\r\nabcdef"}, 200, "abc"},
        // A length that is not digits alone is no length: the body runs to the close.
        {"signed length", {"HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabcdef"}, 200, "abcdef"},
        {"hex length", {"HTTP/1.1 200 OK\r\nContent-Length: 0x3\r\n\r\nabcdef"}, 200, "abcdef"},
        {"status with a sign", {"HTTP/1.1 +200 OK\r\nContent-Length: 1\r\n\r\nx"}, -1, "x"},
    };
    // In the folded row, "Content-Length:" continues on the next line as " 3", so only "abc" of
    // the six bytes sent is the body. In the chunk-extension row, sizes end at ';' or a blank,
    // giving 5 + 3 bytes. That peer keeps the connection open, so the 0-size chunk alone must end
    // the read.
    for (Case& c : cases) {
        ScriptedHttpPeer peer({c.answer});
        TmsHTTPClient http;
        http.SetBlocking(true);
        http.SetTimeOut(20);
        http.SetURL("127.0.0.1:" + std::to_string(peer.Port()) + "/x");
        EXPECT_EQ(http.Get(), c.status) << c.name;
        EXPECT_EQ(http.BodyText(), c.body) << c.name;
    }
}

// Each bad size follows a valid 2-byte chunk, so the failure comes mid-stream. Get raises EmsError
// with the receive message, and BodyText keeps the "ok" already read.
TEST(HttpClient, BadChunkSizeAndSilentPeerRaise)
{
    // A chunk size is hex digits alone: no sign, no "0x".
    for (const std::string size : {"zz", "+2", "-0", "0x2", ""}) {
        ScriptedHttpPeer peer(
            {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n" + size + "\r\nok\r\n"}});
        TmsHTTPClient http;
        http.SetBlocking(true);
        http.SetURL("127.0.0.1:" + std::to_string(peer.Port()) + "/");
        try {
            http.Get();
            ADD_FAILURE() << "no error: " << size;
        } catch (const EmsError& e) {
            EXPECT_STREQ(e.what(), "Error receiving the stream") << size;
        }
        EXPECT_EQ(http.BodyText(), "ok") << size; // the chunks read so far
    }
    {
        // This peer sends nothing, so Get can only end through the timeout, as EmsTimedOutError.
        ScriptedHttpPeer peer({{"", false, true}});
        TmsHTTPClient http;
        http.SetBlocking(true);
        http.SetTimeOut(1);
        http.SetURL("127.0.0.1:" + std::to_string(peer.Port()) + "/");
        EXPECT_THROW(http.Get(), EmsTimedOutError);
    }
}

// Set-Cookie headers are matched regardless of case, and in order. The named value ends at ';', so
// its attributes are dropped, and a 404 reply still yields its cookies.
TEST(HttpClient, SetCookieValueFindsTheNamedCookie)
{
    ScriptedHttpPeer peer({{"HTTP/1.1 404 Not Found\r\nSet-Cookie: other=1\r\nset-cookie: PlmAdminSession=tok; Path=/; "
                            "HttpOnly\r\nContent-Length: 0\r\n\r\n"}});
    TmsHTTPClient http;
    http.SetBlocking(true);
    http.SetURL("127.0.0.1:" + std::to_string(peer.Port()) + "/");
    http.Get();
    EXPECT_EQ(http.SetCookieValue("PlmAdminSession"), std::optional<std::string>("tok"));
    EXPECT_EQ(http.SetCookieValue("none"), std::nullopt);
}

namespace {

// A web administration port held by a process of user uid: it reports
// through the pipe whether an administrator login reached it ('Y' or 'N').
pid_t ListenAs(uid_t uid, int report, int portPipe)
{
    // The parent gets the pid back at once. Only the child runs the rest, and it always leaves
    // through _exit: codes 2 to 5 name the step that failed, so waitpid tells success by a zero
    // status.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // setuid comes before the socket is made, so the listener belongs to that uid.
    if (::setuid(uid) != 0)
        ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address asks for port 0, so the kernel picks a free port, and getsockname reads
    // it back for the parent.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        ::_exit(3);
    const uint16_t p = ntohs(sa.sin_port);
    if (::write(portPipe, &p, sizeof p) != sizeof p)
        ::_exit(4);
    // Waits up to 120 seconds for a client, then reads until the blank line that ends the headers
    // or until 8191 bytes. This leaves room for the zero that strstr needs.
    pollfd w{s, POLLIN, 0};
    if (::poll(&w, 1, 120000) != 1)
        ::_exit(5);
    const int c = ::accept(s, nullptr, nullptr);
    char buf[8192];
    size_t got = 0;
    pollfd r{c, POLLIN, 0};
    while (got < sizeof buf - 1 && ::poll(&r, 1, 120000) == 1) {
        const ssize_t n = ::recv(c, buf + got, sizeof buf - 1 - got, 0);
        if (n <= 0)
            break;
        got += size_t(n);
        buf[got] = 0;
        if (std::strstr(buf, "\r\n\r\n"))
            break; // the whole request
    }
    buf[got] = 0;
    // The verdict rests only on whether dologin appears anywhere in what arrived.
    const char verdict = std::strstr(buf, "dologin") ? 'Y' : 'N';
    (void)!::write(report, &verdict, 1);
    ::_exit(0);
}

} // namespace

// The administrator's login goes to a web administration only when the
// kernel's socket table names root, this user or the service's user as the
// owner of the listener; to another user's port nothing of it is sent.
TEST(WebAdminLogin, GoesOnlyToAListenerOfATrustedUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    // error is the expected start of the message. The empty start for this user matches any
    // message, since Login fails there too.
    const struct Row {
        const char* name;
        uid_t uid;
        char reached;
        const char* error; // its start
    } rows[] = {
        {"this user", ::geteuid(), 'Y', ""},
        {"another user", 1001, 'N', "The web administration's port is held by user 1001"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int ports[2], report[2];
        ASSERT_EQ(::pipe(ports), 0);
        ASSERT_EQ(::pipe(report), 0);
        // Reading the port before calling Login guarantees that the child's listener exists when
        // the client connects.
        const pid_t child = ListenAs(row.uid, report[1], ports[1]);
        ASSERT_GT(child, 0);
        uint16_t port = 0;
        ASSERT_EQ(::read(ports[0], &port, sizeof port), ssize_t(sizeof port));
        TWebAdminClient client({"127.0.0.1", port, "admin", "secret"}, 5);
        std::string error;
        EXPECT_FALSE(client.Login(&error)); // nobody answers it as a server would
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        char reached = 0;
        EXPECT_EQ(::read(report[0], &reached, 1), 1);
        EXPECT_EQ(reached, row.reached);
        // Reaping the child confirms that it reached _exit(0) rather than one of its error exits.
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int fd : {ports[0], ports[1], report[0], report[1]})
            ::close(fd);
    }
}
