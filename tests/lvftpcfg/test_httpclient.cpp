#include "scripted_http.h"

#include "lvftpcfg/httpclient.h"

#include <gtest/gtest.h>
#include <tuple>

using namespace pellom;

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
    TmsHTTPClient cookie;
    cookie.SetURL("127.0.0.1/x");
    cookie.Cookie = "a=b\r\nX-Injected: 1";
    EXPECT_THROW(cookie.RequestText("GET"), EmsError);
}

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
        ScriptedHttpPeer peer({{"", false, true}});
        TmsHTTPClient http;
        http.SetBlocking(true);
        http.SetTimeOut(1);
        http.SetURL("127.0.0.1:" + std::to_string(peer.Port()) + "/");
        EXPECT_THROW(http.Get(), EmsTimedOutError);
    }
}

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
