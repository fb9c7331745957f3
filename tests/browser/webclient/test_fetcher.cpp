// Document and image fetching against a loopback HTTP fixture: queries and
// POST bodies, the 401 loop with the credentials dialog, redirections with
// cookies, error pages, the ten-image limit and cleared viewers.
#include "browser/authform.h"
#include "browser/fetcher.h"
#include "browser/html/urlutil.h"
#include "tests/support/tempdir.h"
#include "tests/support/qt_app.h"
#include "tests/support/widget_shot.h"
#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>
#include <map>

using namespace pellom;
using html::DocKind;
using html::HtmlView;
using pellom::testsupport::WaitUntil;

namespace {

// Creates the one QApplication on first use; later calls find the instance and do nothing. argc
// and argv are static because QApplication keeps referring to them for its whole life, and the
// application is never deleted, so it lasts until the process ends.
void EnsureGuiApp()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "pellom_webclient_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
}

// Encodes a solid w×h image as PNG bytes, so tests can serve an image whose bytes really decode.
// Callers only use the size to tell images apart.
QByteArray Png(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    QByteArray out;
    // QBuffer writes straight into out, so out holds the encoded bytes once save returns.
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}

// A loopback HTTP/1.0 fixture: every request is recorded; the handler
// answers it, or holds it (empty status) until Release().
struct HttpRequest {
    // method and path come from the request line; path keeps its query string, so a GET with a
    // query arrives as "/p?a=1&b=2".
    QByteArray method, path, body;
    // A header that appears twice keeps only its last value, because map assignment overwrites.
    std::map<QByteArray, QByteArray> headers; // lower-case names
};
struct HttpResponse {
    int status = 200;
    QByteArray reason = "OK";
    QList<QByteArray> headers;
    QByteArray body;
    // With a value above body.size(), the announced length is longer than what is sent, so the
    // client sees the connection close early.
    qint64 length = -1; // announced length when not the body's
};

// Listens on a loopback port the system picks when constructed; Url() builds addresses from that
// port. A handler that returns nullopt leaves the request in held until a test calls Release.
class TinyHttp : public QTcpServer {
public:
    // Every parsed request in order of arrival, held ones included, so tests can count requests
    // whether or not they were answered.
    std::vector<HttpRequest> requests;
    std::function<std::optional<HttpResponse>(const HttpRequest&)> handler;
    // QPointer becomes null if the socket object is destroyed, so Release then drops the response
    // instead of writing to a dead socket.
    std::vector<std::pair<QPointer<QTcpSocket>, HttpRequest>> held;

    TinyHttp() { listen(QHostAddress::LocalHost, 0); }
    QString Url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }

    // i indexes held in order of arrival. Erasing shifts later entries down, so calling Release(0)
    // repeatedly answers the held requests oldest first.
    void Release(size_t i, const HttpResponse& r)
    {
        // The entry is copied out before erase, because erase invalidates references into the
        // vector.
        auto [sock, req] = held.at(i);
        held.erase(held.begin() + long(i));
        if (sock)
            Send(sock, r);
    }

protected:
    // Each connection has its own buffer, shared with the lambda. The lambda's context object is
    // the socket, so the connection goes away with the socket.
    void incomingConnection(qintptr fd) override
    {
        auto* s = new QTcpSocket(this);
        s->setSocketDescriptor(fd);
        auto buf = std::make_shared<QByteArray>();
        // Bytes pile up across readyRead calls until the header block and the whole announced body
        // are in.
        connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
            *buf += s->readAll();
            // end is where the blank line starts; the header block is everything before it, and
            // the body starts at end + 4.
            const int end = buf->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            HttpRequest req;
            // Splitting on '\n' leaves a '\r' at the end of each line; trimmed() removes it from
            // the request line and from header values.
            const QList<QByteArray> lines = buf->left(end).split('\n');
            // "GET /p?a=1 HTTP/1.1" gives method "GET" and path "/p?a=1"; value() returns an empty
            // array when a part is missing.
            const QList<QByteArray> first = lines[0].trimmed().split(' ');
            req.method = first.value(0);
            req.path = first.value(1);
            for (int i = 1; i < lines.size(); ++i) {
                const int c = lines[i].indexOf(':');
                // c > 0 skips lines that have no colon or start with one.
                if (c > 0)
                    req.headers[lines[i].left(c).trimmed().toLower()] = lines[i].mid(c + 1).trimmed();
            }
            // Without a Content-Length header the body is taken as empty.
            const int len = req.headers.count("content-length") ? req.headers["content-length"].toInt() : 0;
            // With end = 100 and len = 7, the request is complete only once 111 bytes are
            // buffered; before that the lambda waits for more data.
            if (buf->size() < end + 4 + len)
                return;
            req.body = buf->mid(end + 4, len);
            // Anything buffered after the body is thrown away with it. Every answer closes the
            // connection, so each connection carries one request.
            buf->clear();
            requests.push_back(req);
            // Without a handler every request gets the default response: 200 OK with an empty
            // body.
            std::optional<HttpResponse> r = handler ? handler(req) : HttpResponse{};
            if (r)
                Send(s, *r);
            else
                held.push_back({s, req});
        });
    }
    // Always sends Content-Length and Connection: close. disconnectFromHost closes only after the
    // pending data is written, so the whole response reaches the client.
    static void Send(QTcpSocket* s, const HttpResponse& r)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " " + r.reason + "\r\n";
        for (const QByteArray& h : r.headers)
            out += h + "\r\n";
        out += "Content-Length: " + QByteArray::number(r.length >= 0 ? r.length : r.body.size()) +
               "\r\nConnection: close\r\n\r\n" + r.body;
        s->write(out);
        s->disconnectFromHost();
    }
};

// Replays scripted answers front first, one per Ask. It returns false, as a cancelled dialog
// would, when no answers are left or the next one has an empty user.
class ScriptedDialog : public AuthDialog {
public:
    std::vector<std::pair<QString, QString>> answers;
    QStringList realms;
    bool Ask(const QString&, const QString& realm, QString& user, QString& password) override
    {
        // The realm is recorded before any answer is chosen, so cancelled asks are counted too.
        realms << realm;
        if (answers.empty())
            return false;
        const auto a = answers.front();
        answers.erase(answers.begin());
        if (a.first.isEmpty())
            return false;
        user = a.first;
        password = a.second;
        return true;
    }
};

// The window's side as the browsers wire it: the viewer asks the fetcher.
class FetchHost : public html::HtmlHost {
public:
    BrowserFetcher* fetcher = nullptr;
    QString error;
    // Any exception from the fetcher becomes a false return, with its message kept in error. The
    // tests read "download" and "superseded" from there.
    bool getPostRequest(HtmlView* viewer, bool isGet, const QString& url, const QString& query, bool reload,
                        QString& newUrl, DocKind& kind, QByteArray& data) override
    {
        try {
            fetcher->GetPostRequest(viewer, isGet, url, query, reload, newUrl, kind, data);
            return true;
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            return false;
        }
    }
    html::ImageAnswer imageRequest(HtmlView* viewer, const QString& src, QByteArray& data) override
    {
        return fetcher->GetImageRequest(viewer, src, data);
    }
    void viewerClear(HtmlView* viewer) override { fetcher->ViewerClear(viewer); }
    // As the window: a refresh is announced before its load.
    int refreshes = 0;
    // Counts refreshes and tells the fetcher a refresh load follows, before the view starts that
    // load.
    void metaRefresh(HtmlView* viewer, const QString&, bool&) override
    {
        ++refreshes;
        fetcher->RefreshFollows(viewer);
    }
};

// The application exists before the fixture's servers listen.
struct AppFirst {
    // Base classes are constructed before members, so FetcherTest's QApplication exists before the
    // constructor of its TinyHttp member calls listen.
    AppFirst() { EnsureGuiApp(); }
};

class FetcherTest : public ::testing::Test, private AppFirst {
protected:
    TempDir dir;
    TinyHttp http;
    std::unique_ptr<TDiskCache> cache;
    std::unique_ptr<TCookieList> cookies;
    // Not owning: the dialog belongs to auth once SetUp moves it there, and the pointer stays
    // valid while auth lives.
    ScriptedDialog* dialog = nullptr;
    std::unique_ptr<TAuthForm> auth;
    std::unique_ptr<BrowserFetcher> fetcher;
    FetchHost host;
    std::unique_ptr<HtmlView> view;

    void SetUp() override
    {
        EnsureGuiApp();
        cache = std::make_unique<TDiskCache>(QString::fromStdString(dir.path) + "/cache/", false);
        cookies = std::make_unique<TCookieList>(QString::fromStdString(dir.path) + "/");
        auto d = std::make_unique<ScriptedDialog>();
        // The raw pointer is taken before the unique_ptr is moved into TAuthForm.
        dialog = d.get();
        auth = std::make_unique<TAuthForm>(std::move(d));
        fetcher = std::make_unique<BrowserFetcher>(cache.get(), cookies.get(), auth.get());
        host.fetcher = fetcher.get();
        view = std::make_unique<HtmlView>();
        view->setHost(&host);
        view->resize(640, 480);
    }
    void TearDown() override
    {
        // The view goes first: clearing it calls viewerClear on the host, which reaches into the
        // fetcher, so the fetcher must still exist.
        view.reset();
        fetcher.reset();
    }
    struct Fetched {
        QString newUrl;
        DocKind kind;
        QByteArray data;
    };
    // Opens url in the view and waits until it is laid out and shown.
    void Load(const QString& url)
    {
        view->loadUrl(url);
        // !view ends the wait if a test resets the view during the load.
        EXPECT_TRUE(WaitUntil([&] { return !view || (!view->isProcessing() && !view->layoutPending()); }, 60000));
    }
    Fetched Fetch(const QString& url, bool isGet = true, const QString& query = {})
    {
        Fetched f;
        // A null viewer fetches without any view. Exceptions are not caught here, so tests can
        // expect them directly.
        fetcher->GetPostRequest(nullptr, isGet, url, query, false, f.newUrl, f.kind, f.data);
        return f;
    }
};

TEST_F(FetcherTest, QueryAndPostBodyReachTheServer)
{
    http.handler = [](const HttpRequest&) {
        HttpResponse r;
        r.headers << "Content-Type: text/plain";
        r.body = "plain";
        return r;
    };
    // For a GET the query is appended after '?' and no body is sent.
    Fetched f = Fetch(http.Url("/p"), true, "a=1&b=2");
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].method, "GET");
    EXPECT_EQ(http.requests[0].path, "/p?a=1&b=2");
    EXPECT_EQ(f.kind, DocKind::Text);
    EXPECT_EQ(f.data, "plain");

    // For a POST the query becomes the body unchanged, '+' included, and is sent with the form
    // content type.
    Fetch(http.Url("/post"), false, "a=1&b=2+3");
    ASSERT_EQ(http.requests.size(), 2u);
    EXPECT_EQ(http.requests[1].method, "POST");
    EXPECT_EQ(http.requests[1].body, "a=1&b=2+3");
    EXPECT_EQ(http.requests[1].headers["content-type"], "application/x-www-form-urlencoded");
}

TEST_F(FetcherTest, FormOnAPageSubmitsThroughTheFetcher)
{
    http.handler = [&](const HttpRequest& req) {
        HttpResponse r;
        if (req.path == "/form.html")
            r.body = "<form action=\"/go\"><input name=q value=\"x y\"><input type=submit name=s value=Go></form>"
                     "<form action=\"/send\" method=post><input name=a value=1><input type=submit value=P></form>";
        else
            r.body = "<p>answer " + req.method + "</p>";
        return r;
    };
    Load(http.Url("/form.html"));
    auto buttons = view->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    buttons[0]->click();
    // Two requests: the form page, then the GET the click sent.
    ASSERT_TRUE(WaitUntil([&] { return http.requests.size() == 2; }));
    EXPECT_EQ(http.requests[1].path, "/go?q=x+y&s=Go");
    Load(http.Url("/form.html"));
    view->findChildren<QPushButton*>()[1]->click();
    // Reloading the page is the third request; the POST is the fourth.
    ASSERT_TRUE(WaitUntil([&] { return http.requests.size() == 4; }));
    EXPECT_EQ(http.requests[3].method, "POST");
    EXPECT_EQ(http.requests[3].body, "a=1");
    // The answer "<p>answer POST</p>" is laid out as two runs, "answer" and "POST".
    ASSERT_TRUE(WaitUntil([&] { return view->textRuns().size() == 2; }, 20000));
    EXPECT_EQ(view->textRuns()[1].text, QLatin1String("POST"));
}

TEST_F(FetcherTest, UnauthorisedAsksTheDialogAndRetries)
{
    http.handler = [](const HttpRequest& req) {
        HttpResponse r;
        const auto it = req.headers.find("authorization");
        // Only the pair ann:pw, Base64-encoded after "Basic ", is accepted; anything else gets
        // 401.
        if (it == req.headers.end() || it->second != "Basic " + QByteArray("ann:pw").toBase64()) {
            r.status = 401;
            r.reason = "Unauthorized";
            r.headers << "WWW-Authenticate: Basic realm=\"Admin\"";
            // A request without credentials gets an empty 401 body, so the fetcher has to make its
            // own page.
            r.body = req.headers.count("authorization") ? "wrong pair" : "";
            return r;
        }
        r.body = "welcome";
        return r;
    };
    // Wrong pair, then the right one: two dialogs, three requests.
    dialog->answers = {{"ann", "bad"}, {"ann", "pw"}};
    Fetched f = Fetch(http.Url("/secret"));
    EXPECT_EQ(f.data, "welcome");
    // The realm reaches the dialog with its quotes, exactly as the header sent it.
    EXPECT_EQ(dialog->realms, (QStringList{"\"Admin\"", "\"Admin\""}));
    EXPECT_EQ(http.requests.size(), 3u);
    // The remembered pair is tried first without asking.
    Fetch(http.Url("/secret"));
    EXPECT_EQ(dialog->realms.size(), 2);
    // Two more requests (5 - 3) while realms stays at two entries: the remembered pair was sent
    // without a new dialog.
    EXPECT_EQ(http.requests.size(), 5u);

    // Cancel: the page is the server's body, else the reason and the code.
    TAuthForm fresh(std::make_unique<ScriptedDialog>());
    BrowserFetcher other(cache.get(), cookies.get(), &fresh);
    QString newUrl;
    DocKind kind;
    QByteArray data;
    other.GetPostRequest(nullptr, true, http.Url("/secret"), {}, false, newUrl, kind, data);
    EXPECT_EQ(data, "Unauthorized<p>Statuscode: 401");
}

TEST_F(FetcherTest, RedirectionGivesTheNewAddressAndKeepsItsCookie)
{
    http.handler = [&](const HttpRequest& req) {
        HttpResponse r;
        if (req.path == "/login.htm") {
            r.status = 302;
            r.reason = "Found";
            // Both Set-Cookie headers come on the redirection itself, before the request that
            // follows it.
            r.headers << "Location: /admin/index.htm"
                      << "Set-Cookie: sid=42; Path=/; HttpOnly"
                      << "Set-Cookie: lang=en; Path=/";
        } else {
            r.body = "index, cookie " + (req.headers.count("cookie") ? req.headers.at("cookie") : QByteArray("none"));
        }
        return r;
    };
    Fetched f = Fetch(http.Url("/login.htm"));
    EXPECT_EQ(f.newUrl, http.Url("/admin/index.htm"));
    // Both cookies of the redirection go along, each as it was sent.
    EXPECT_EQ(f.data, "index, cookie sid=42; lang=en");
    // Path=/ makes both cookies match any path on the host, /other included.
    EXPECT_EQ(cookies->CookiesForURL(http.Url("/other")), QLatin1String("sid=42; lang=en"));
    // BaseURL is the directory of the address the redirection reached, not of the one asked for.
    EXPECT_EQ(fetcher->BaseURL, http.Url("/admin/"));
    f = Fetch(http.Url("/admin/x"));
    EXPECT_EQ(f.data, "index, cookie sid=42; lang=en");
}

TEST_F(FetcherTest, CredentialsAndCookiesStayWithTheirSite)
{
    TinyHttp other;
    other.handler = [](const HttpRequest&) {
        HttpResponse r;
        r.body = "elsewhere";
        return r;
    };
    // The first request gets 401. After the dialog's pair the server redirects to the other
    // server's /landing, whose body "elsewhere" ends the fetch.
    http.handler = [&](const HttpRequest& req) {
        HttpResponse r;
        if (!req.headers.count("authorization")) {
            r.status = 401;
            r.reason = "Unauthorized";
            r.headers << "WWW-Authenticate: Basic realm=\"R\"";
            return r;
        }
        r.status = 302;
        r.headers << "Location: " + other.Url("/landing").toUtf8();
        return r;
    };
    // Stored under this server's address before the fetch, so every request to it should carry
    // mine=1.
    cookies->StoreCookie(http.Url("/"), "mine=1");
    dialog->answers = {{"ann", "pw"}};
    Fetched f = Fetch(http.Url("/start"));
    ASSERT_EQ(f.data, "elsewhere");
    EXPECT_EQ(http.requests.back().headers["cookie"], "mine=1");
    // The other server (another port) did not get the pair. (Cookies go by
    // host alone, so the host's cookie may go along.)
    ASSERT_EQ(other.requests.size(), 1u);
    EXPECT_EQ(other.requests[0].headers.count("authorization"), 0u);
    // The authorised request is the last one this server saw; credentials went only to the port
    // that asked for them.
    EXPECT_EQ(http.requests.back().headers.count("authorization"), 1u);
}

TEST_F(FetcherTest, ErrorsBecomeThePage)
{
    http.handler = [](const HttpRequest& req) {
        HttpResponse r;
        r.status = 404;
        r.reason = "Not Found";
        if (req.path == "/body")
            r.body = "<h1>custom</h1>";
        if (req.path == "/frames") {
            r.status = 200;
            r.headers << "Content-Type: text/html";
            r.body = "<html><frameset cols=\"*\"><frame src=\"gopher://h/\"></frameset></html>";
        }
        return r;
    };
    // An error status with a body shows the server's body as it was sent.
    EXPECT_EQ(Fetch(http.Url("/body")).data, "<h1>custom</h1>");
    // An error without a body becomes the reason, then "<p>Statuscode: " and the code.
    EXPECT_EQ(Fetch(http.Url("/empty")).data, "Not Found<p>Statuscode: 404");
    // Nobody listens: the connection's error text.
    TinyHttp dead;
    const QString url = dead.Url("/x");
    // Closing right after listening frees the port, so connecting to it is refused and the fetch
    // returns the connection's error text.
    dead.close();
    EXPECT_FALSE(Fetch(url).data.isEmpty());
    // An unknown protocol: an error for the window at the top, a page in a frame.
    QString newUrl;
    DocKind kind;
    QByteArray data;
    EXPECT_THROW(fetcher->GetPostRequest(nullptr, true, "gopher://h/", {}, false, newUrl, kind, data),
                 ESpecialException);
    Load(http.Url("/frames"));
    // The frameset has one frame whose source uses gopher:, so the frame's text carries the
    // refusal.
    ASSERT_EQ(view->frames().size(), 1);
    ASSERT_FALSE(view->frames()[0]->textRuns().isEmpty());
    QString text;
    for (const auto& run : view->frames()[0]->textRuns())
        text += run.text + QLatin1Char(' ');
    // (A frame's gopher: address is not a web address: refused before any
    // connection for it is looked for.)
    EXPECT_EQ(text.trimmed(), QLatin1String("Only http and https addresses are opened from ") + http.Url("/frames"));
}

TEST_F(FetcherTest, TheEleventhImageWaitsForOneOfTheFirstTen)
{
    const QByteArray png = Png(10, 10);
    // Only the page is answered; every image request is held until the test releases it.
    http.handler = [](const HttpRequest& req) -> std::optional<HttpResponse> {
        if (req.path == "/page.html") {
            HttpResponse r;
            for (int i = 0; i < 12; ++i)
                r.body += "<img src=\"img/" + QByteArray::number(i) + ".png\">";
            return r;
        }
        return std::nullopt; // images wait
    };
    Load(http.Url("/page.html"));
    // All twelve images are counted as soon as the page is laid out, before any of them is
    // downloaded.
    EXPECT_EQ(fetcher->ImagesTotal, 12);
    auto images = [&] {
        return std::count_if(http.requests.begin(), http.requests.end(),
                             [](auto& r) { return r.path.startsWith("/img/"); });
    };
    ASSERT_TRUE(WaitUntil([&] { return images() == 10; }));
    // Each download started has its request here; the other two are still
    // queued in the fetcher, so no connection of theirs exists to send one.
    EXPECT_EQ(fetcher->ActiveCount(), 10);
    EXPECT_EQ(fetcher->PendingCount(), 2);
    HttpResponse ok;
    ok.headers << "Content-Type: image/png";
    ok.body = png;
    // Releasing one held image frees a slot, so the eleventh request follows and one image stays
    // queued.
    http.Release(0, ok);
    ASSERT_TRUE(WaitUntil([&] { return images() == 11; }));
    EXPECT_EQ(http.requests.back().path, "/img/10.png");
    EXPECT_EQ(fetcher->PendingCount(), 1);
    // The finished one reaches the viewer.
    ASSERT_TRUE(WaitUntil([&] { return fetcher->ImagesDone == 1; }));
    // Each poll releases everything held; images started in freed slots are released on the next
    // poll, until all twelve are done.
    ASSERT_TRUE(WaitUntil([&] {
        while (!http.held.empty())
            http.Release(0, ok);
        return fetcher->ImagesDone == 12;
    }));
    // Once every image is done the fetcher keeps no active, queued or finished downloads.
    EXPECT_EQ(fetcher->ActiveCount() + fetcher->PendingCount() + fetcher->FinishedCount(), 0);
}

TEST_F(FetcherTest, AClearedViewerReceivesNothing)
{
    http.handler = [](const HttpRequest& req) -> std::optional<HttpResponse> {
        if (req.path == "/page.html") {
            HttpResponse r;
            r.body = "<img src=\"a.png\"><img src=\"b.png\"><img src=\"c.png\">";
            return r;
        }
        return std::nullopt;
    };
    Load(http.Url("/page.html"));
    ASSERT_TRUE(WaitUntil([&] { return http.held.size() == 3; }));
    HttpResponse ok;
    ok.body = Png(4, 4);
    http.Release(0, ok); // one finishes before the viewer is cleared
    // The released image is either finished and waiting in the fetcher or already handed to the
    // viewer; the sum is 1 in both cases.
    ASSERT_TRUE(WaitUntil([&] { return fetcher->FinishedCount() + fetcher->ImagesDone == 1; }));
    // Nothing can arrive once the fetcher has ended the connections of the
    // images still on their way: the server sees each of them close.
    auto heldClosed = [&] {
        return std::all_of(http.held.begin(), http.held.end(), [](const auto& h) {
            // A socket object that no longer exists counts as closed.
            return !h.first || h.first->state() == QAbstractSocket::UnconnectedState;
        });
    };
    view->clear();
    // Clearing empties all three lists at once, and the finished image is never handed over
    // afterwards.
    EXPECT_EQ(fetcher->ActiveCount() + fetcher->PendingCount() + fetcher->FinishedCount(), 0);
    ASSERT_EQ(http.held.size(), 2u);
    EXPECT_TRUE(WaitUntil(heldClosed));
    EXPECT_EQ(fetcher->FinishedCount(), 0);
    // Drops the stale entries, so the second part's held count starts from zero.
    http.held.clear();

    // Destroying a viewer with images on their way is the same.
    Load(http.Url("/page.html"));
    ASSERT_TRUE(WaitUntil([&] { return http.held.size() == 3; }));
    view.reset();
    EXPECT_EQ(fetcher->ActiveCount() + fetcher->PendingCount() + fetcher->FinishedCount(), 0);
    EXPECT_TRUE(WaitUntil(heldClosed));
}

TEST_F(FetcherTest, RemotePagesCannotPullLocalFiles)
{
    // Writes a real local image, so any refusal comes from where the page came from, not from a
    // missing file.
    const QString local = QString::fromStdString(dir.path) + "/secret.png";
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Png(3, 3));
    }
    const QString fileUrl = html::url::FromLocalPath(local);
    http.handler = [&](const HttpRequest& req) {
        HttpResponse r;
        if (req.path == "/frames.html")
            r.body = "<frameset cols=\"50%,*\"><frame name=a src=\"" + fileUrl.toUtf8() +
                     "\"><frame name=b src=\"b.html\"></frameset>";
        else
            r.body = "<img src=\"" + fileUrl.toUtf8() + "\">";
        return r;
    };
    QByteArray data;
    Load(http.Url("/img.html"));
    // The check goes by the viewer's current page, a remote one, and answers None without reading
    // the file.
    EXPECT_EQ(fetcher->GetImageRequest(view.get(), fileUrl, data), html::ImageAnswer::None);
    EXPECT_FALSE(view->hitAt(QPoint(10, 10)).imageLoaded);
    Load(http.Url("/frames.html"));
    ASSERT_EQ(view->frames().size(), 2);
    EXPECT_TRUE(view->frames()[0]->textRuns().size() > 0);
    // The frame whose source is the local file shows text starting with "Access" instead of the
    // file.
    EXPECT_TRUE(view->frames()[0]->textRuns()[0].text.startsWith("Access"));
    // Nor through a redirection: the connection does not follow it and the
    // local address never becomes the page's.
    {
        QFile f(QString::fromStdString(dir.path) + "/secret.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("top secret");
    }
    const QString secretUrl = html::url::FromLocalPath(QString::fromStdString(dir.path) + "/secret.txt");
    http.handler = [&](const HttpRequest&) {
        HttpResponse r;
        r.status = 302;
        r.reason = "Found";
        r.headers << "Location: " + secretUrl.toUtf8();
        return r;
    };
    Fetched jumped = Fetch(http.Url("/jump"));
    EXPECT_FALSE(jumped.data.contains("top secret"));
    // The 302 is not followed to the local file; the page is built from the status, the same way
    // as an error page.
    EXPECT_TRUE(jumped.data.contains("Statuscode: 302")) << jumped.data.toStdString();
    EXPECT_TRUE(jumped.newUrl.isEmpty());
    // A local page may.
    view->setContent("<p>x</p>", DocKind::Html, html::url::FromLocalPath(QString::fromStdString(dir.path) + "/p.html"));
    EXPECT_EQ(fetcher->GetImageRequest(view.get(), fileUrl, data), html::ImageAnswer::Ready);
}

TEST_F(FetcherTest, ConnectionsAndFetcherMayGoWhileARequestWaits)
{
    view.reset(); // it would tell the fetcher of its clearing
    http.handler = [](const HttpRequest&) -> std::optional<HttpResponse> { return std::nullopt; };
    // The connection destroyed from inside its own wait.
    auto* conn = new THTTPConnection;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!http.held.empty() && conn) {
            delete conn;
            conn = nullptr;
        }
    });
    poll.start(5);
    // Get throws, and conn being null afterwards proves the deletion happened inside the wait.
    EXPECT_THROW(conn->Get(http.Url("/slow")), UrlConnectionError);
    EXPECT_EQ(conn, nullptr);
    poll.stop();
    http.held.clear();

    // The window (and its fetcher) closed while a page loads.
    QObject::disconnect(&poll, nullptr, nullptr, nullptr);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!http.held.empty() && fetcher)
            fetcher.reset();
    });
    poll.start(5);
    // The raw pointer keeps the call going after fetcher.reset() destroys the object during its
    // wait.
    BrowserFetcher* raw = fetcher.get();
    QString newUrl;
    DocKind kind;
    QByteArray data;
    EXPECT_THROW(raw->GetPostRequest(nullptr, true, http.Url("/slow"), {}, false, newUrl, kind, data),
                 ESpecialException);
    // Null here shows the fetcher was destroyed while its own request was still waiting.
    EXPECT_EQ(fetcher, nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the retired connections
}

TEST_F(FetcherTest, ShortBodiesFailAndLargeOnesKeepTheGaugeInRange)
{
    http.handler = [](const HttpRequest& req) {
        HttpResponse r;
        if (req.path == "/short") {
            r.body = "only part";
            // Nine bytes are sent against an announced 1000, and the server then closes.
            r.length = 1000; // the server closes early
        } else {
            r.headers << "Content-Type: text/plain";
            // 30 MiB is 31,457,280 bytes; times 100 that is 3,145,728,000, more than a 32-bit int
            // holds (2,147,483,647). The gauge must still stay between 0 and 100.
            r.body = QByteArray(30 * 1024 * 1024, 'x'); // past 2^31 / 100 bytes
        }
        return r;
    };
    THTTPConnection conn;
    EXPECT_THROW(conn.Get(http.Url("/short")), UrlConnectionError);

    // Both start at 0, so lowest drops only if a negative percentage is reported.
    int lowest = 0, highest = 0;
    fetcher->SetGauge = [&](int percent) {
        lowest = qMin(lowest, percent);
        highest = qMax(highest, percent);
    };
    Fetched f = Fetch(http.Url("/large"));
    EXPECT_EQ(f.data.size(), 30 * 1024 * 1024);
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(highest, 100);
}

// Joins a view's runs with a space after each one; callers trim or search the result.
QString Text(const HtmlView& v)
{
    QString text;
    for (const auto& run : v.textRuns())
        text += run.text + QLatin1Char(' ');
    return text;
}

TEST_F(FetcherTest, ContentTypesDecideWhatIsParsedAsAPage)
{
    // A log holds what others wrote (failed login names): as anything but a
    // page its markup stays text, no image is asked for, no form is built.
    const QByteArray hostile = "<img src=\"/cmd/closeserver\"><form><input name=x></form>written";
    struct Case {
        const char* type; // nullptr: no Content-Type header
        int status;
        enum { Page, Text, Offer } shown;
    } cases[] = {
        {"text/html", 200, Case::Page},
        {"text/html; charset=utf-8", 200, Case::Page},
        {"application/xhtml+xml", 200, Case::Page},
        {nullptr, 200, Case::Page},
        {"text/x-log", 200, Case::Text},
        {"text/plain", 200, Case::Text},
        {"text/css", 200, Case::Text},
        {"application/json", 200, Case::Text},
        {"text/plain; q=text/html", 200, Case::Text},
        {"text/x-log", 404, Case::Text}, // an error page is shown as its type says too
        {"application/octet-stream", 200, Case::Offer},
        {"application/zip", 200, Case::Offer},
        {"application/octet-stream", 500, Case::Text},
    };
    http.handler = [&](const HttpRequest& req) {
        HttpResponse r;
        // "/doc/12".mid(5) is "12", which gives 12. Other paths give text that toInt reads as 0,
        // which is why startsWith is checked too.
        const int i = req.path.mid(5).toInt();
        if (req.path.startsWith("/doc/") && i < int(std::size(cases))) {
            r.status = cases[i].status;
            if (cases[i].type)
                r.headers << "Content-Type: " + QByteArray(cases[i].type);
            r.body = hostile;
        } else if (req.path == "/frames.html") {
            r.headers << "Content-Type: text/html";
            r.body = "<frameset cols=\"*,*\"><frame src=\"/doc/10\"><frame src=\"/doc/0\"></frameset>";
        }
        return r;
    };
    // With images on, ImagesTotal tells whether the markup's <img> was parsed and asked for.
    view->setViewImages(true);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.type ? c.type : "(none)") + " " + std::to_string(c.status));
        // Every case starts from the same blank page, so an offered download can be seen to leave
        // the current address unchanged.
        Load(http.Url("/about-blank"));
        host.error.clear();
        const QString address = http.Url(QStringLiteral("/doc/%1").arg(i));
        Load(address);
        switch (c.shown) {
        case Case::Page:
            EXPECT_EQ(view->currentUrl(), address);
            EXPECT_EQ(fetcher->ImagesTotal, 1);
            EXPECT_FALSE(view->formControls().isEmpty());
            break;
        case Case::Text:
            EXPECT_EQ(view->currentUrl(), address);
            EXPECT_EQ(fetcher->ImagesTotal, 0);
            EXPECT_TRUE(view->formControls().isEmpty());
            // As text, the markup shows up literally among the runs.
            EXPECT_TRUE(Text(*view).contains(QStringLiteral("<img"))) << Text(*view).toStdString();
            break;
        case Case::Offer:
            // Not shown: the window offers it as a download.
            EXPECT_EQ(host.error.toStdString(), "download");
            EXPECT_EQ(view->currentUrl(), http.Url("/about-blank"));
            break;
        }
    }
    // In a frame it is neither shown nor offered.
    Load(http.Url("/frames.html"));
    ASSERT_EQ(view->frames().size(), 2);
    EXPECT_TRUE(Text(*view->frames()[0]).contains(QStringLiteral("application/octet-stream is not shown")))
        << Text(*view->frames()[0]).toStdString();
    EXPECT_FALSE(view->frames()[1]->formControls().isEmpty());
}

TEST_F(FetcherTest, ASilentServerEndsTheLoadAndASlowOneDoesNot)
{
    fetcher->TransferTimeoutMs = 300;
    http.handler = [](const HttpRequest& req) -> std::optional<HttpResponse> {
        if (req.path == "/page.html") {
            HttpResponse r;
            r.body = "<img src=\"never.png\">page";
            return r;
        }
        return std::nullopt; // never answered
    };
    Fetched f = Fetch(http.Url("/silent"));
    // 300 ms appears in the message as 0.3 seconds.
    EXPECT_TRUE(f.data.contains("The server sent nothing for 0.3 seconds")) << f.data.toStdString();
    EXPECT_EQ(fetcher->DocumentsLoading(), 0);
    // An image that never comes counts as done.
    Load(http.Url("/page.html"));
    // The held image is cut off by the same timeout and counted as done.
    ASSERT_TRUE(WaitUntil([&] { return fetcher->ImagesDone == 1; }));

    // A server that keeps sending, however slowly, is waited for: the time
    // counts from its last sign of life.
    fetcher->TransferTimeoutMs = 2000;
    QTcpServer trickle;
    ASSERT_TRUE(trickle.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> peer;
    QObject::connect(&trickle, &QTcpServer::newConnection, [&] {
        peer = trickle.nextPendingConnection();
        peer->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 60\r\nConnection: close\r\n\r\n");
    });
    int sent = 0;
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] {
        // Writes nothing before a client connects or after the 60th byte.
        if (!peer || sent == 60)
            return;
        peer->write("x");
        if (++sent == 60)
            peer->disconnectFromHost();
    });
    drip.start(50); // 3 s in all
    // Fetch blocks while the drip timer runs inside its wait.
    f = Fetch(QStringLiteral("http://127.0.0.1:%1/slow").arg(trickle.serverPort()));
    EXPECT_EQ(f.data, QByteArray(60, 'x'));
}

TEST_F(FetcherTest, OverlappingLoadsNeverWaitForEachOther)
{
    view->setMetaRefreshEnabled(true);
    http.handler = [](const HttpRequest& req) -> std::optional<HttpResponse> {
        HttpResponse r;
        r.headers << "Content-Type: text/html";
        if (req.path.startsWith("/held"))
            return std::nullopt;
        if (req.path == "/frames.html")
            r.body = "<frameset cols=\"*,*\"><frame src=\"/a.html\"><frame src=\"/b.html\"></frameset>";
        else if (req.path == "/a.html" || req.path == "/b.html")
            r.body = "<meta http-equiv=\"refresh\" content=\"1;url=/held" + req.path.mid(1, 1) + "\">first";
        else if (req.path == "/refresher.html")
            r.body = "<meta http-equiv=\"refresh\" content=\"1;url=/refreshed.html\">refresher";
        else
            r.body = "page " + req.path;
        return r;
    };
    HttpResponse answer;
    answer.headers << "Content-Type: text/html";
    // Answers the held request with this path with the body "came " plus the path.
    const auto release = [&](const QByteArray& path) {
        for (size_t i = 0; i < http.held.size(); ++i)
            if (http.held[i].second.path == path) {
                answer.body = "came " + path;
                http.Release(i, answer);
                return;
            }
        ADD_FAILURE() << "not held: " << path.toStdString();
    };
    const auto heldPaths = [&] {
        QList<QByteArray> out;
        for (const auto& h : http.held)
            out << h.second.path;
        // Sorted, so the order in which the two refreshes arrive does not matter.
        std::sort(out.begin(), out.end());
        return out;
    };

    // Two frames refresh at once (a second after the frameset is in): both
    // loads run side by side (the second starts inside the first one's
    // wait, where this timer runs too), each frame gets its own page.
    int together = 0;
    QTimer releaser;
    QObject::connect(&releaser, &QTimer::timeout, [&] {
        if (heldPaths() != QList<QByteArray>{"/helda", "/heldb"})
            return;
        // Stops first, so the check runs only once both loads are held at the same time.
        releaser.stop();
        together = fetcher->DocumentsLoading();
        // b is released before a, so each frame getting its own page shows the loads do not depend
        // on each other's order.
        release("/heldb");
        release("/helda");
    });
    releaser.start(5);
    Load(http.Url("/frames.html"));
    ASSERT_TRUE(WaitUntil([&] { return together > 0 && fetcher->DocumentsLoading() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return !view->isProcessing() && !view->layoutPending(); }));
    EXPECT_EQ(together, 2);
    ASSERT_EQ(view->frames().size(), 2);
    EXPECT_EQ(Text(*view->frames()[0]).trimmed().toStdString(), "came /helda");
    EXPECT_EQ(Text(*view->frames()[1]).trimmed().toStdString(), "came /heldb");
    EXPECT_TRUE(host.error.isEmpty()) << host.error.toStdString();

    // A second address while the first is still loading: the first ends
    // quietly, the second is shown.
    QTimer second;
    second.setSingleShot(true);
    // Single-shot and restarted every 5 ms until /heldfirst is held; the next load then starts
    // inside the first one's wait.
    QObject::connect(&second, &QTimer::timeout, [&] {
        if (http.held.empty())
            return second.start(5);
        view->loadUrl(http.Url("/second.html"));
    });
    second.start(5);
    Load(http.Url("/heldfirst"));
    EXPECT_EQ(view->currentUrl(), http.Url("/second.html"));
    // The first load ends with the exception text "superseded", which reaches the host.
    EXPECT_EQ(host.error.toStdString(), "superseded");
    EXPECT_EQ(fetcher->DocumentsLoading(), 0);
    // The /heldfirst request is never answered; clearing it keeps release from finding stale
    // entries.
    http.held.clear();

    // A refresh of the page shown, due while the user's next page is still
    // on its way, never ends that load: it is dropped with its page.
    Load(http.Url("/refresher.html"));
    // Reset after /refresher.html is shown, so only a refresh that comes due during the next load
    // is counted.
    host.refreshes = 0;
    QTimer answerLater;
    QObject::connect(&answerLater, &QTimer::timeout, [&] {
        // Waits until the refresh has been announced while /heldnext is still held, so the refresh
        // falls inside that load.
        if (host.refreshes > 0 && !http.held.empty()) {
            answerLater.stop();
            release("/heldnext");
        }
    });
    answerLater.start(5);
    Load(http.Url("/heldnext"));
    EXPECT_EQ(host.refreshes, 1);
    EXPECT_EQ(view->currentUrl(), http.Url("/heldnext"));
    EXPECT_EQ(Text(*view).trimmed().toStdString(), "came /heldnext");
    // The refresh was announced but never fetched: it was dropped with the page it belonged to.
    EXPECT_FALSE(std::any_of(http.requests.begin(), http.requests.end(),
                             [](const HttpRequest& r) { return r.path == "/refreshed.html"; }));
}

TEST(AuthDialog, OkNeedsBothFields)
{
    EnsureGuiApp();
    WidgetAuthDialog dialog;
    QStringList messages;
    int step = 0;
    QTimer driver;
    // Polls every 20 ms for the modal widget that Ask's dialog and its message box put up; a
    // message box is recorded and accepted.
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            messages << box->text();
            box->accept();
            return;
        }
        auto* d = qobject_cast<QDialog*>(w);
        if (!d)
            return;
        auto* name = d->findChild<QLineEdit*>("AuthUsername");
        auto* pass = d->findChild<QLineEdit*>("AuthPassword");
        QPushButton* ok = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        // A failing ASSERT here returns only from the lambda, not from the test.
        ASSERT_TRUE(name && pass && ok);
        // Step 0 fills only the user name, so OK has to be refused with a message. Step 1 runs
        // once that message has been recorded and adds the password.
        if (step == 0) {
            EXPECT_EQ(d->windowTitle(), QLatin1String("AuthForm"));
            EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
            name->setText("ann");
            pellom::testsupport::Shot(*d, "auth_dialog");
            step = 1;
            // Queued, so the click runs from the dialog's event loop after this slot returns,
            // instead of inside it.
            QMetaObject::invokeMethod(ok, &QPushButton::click, Qt::QueuedConnection); // password missing
        } else if (step == 1 && !messages.isEmpty()) {
            pass->setText("pw");
            step = 2;
            QMetaObject::invokeMethod(ok, &QPushButton::click, Qt::QueuedConnection);
        }
    });
    driver.start(20);
    QString user, password;
    EXPECT_TRUE(dialog.Ask("127.0.0.1:8880", "\"Admin\"", user, password));
    // Exactly one message: the only refusal was the OK pressed without a password.
    EXPECT_EQ(messages, QStringList{"Entry required for both Username and Password"});
    EXPECT_EQ(user, QLatin1String("ann"));
    EXPECT_EQ(password, QLatin1String("pw"));
}

} // namespace
