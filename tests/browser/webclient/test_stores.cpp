// Local URL connections, the cookie store, the disk cache, BrwsURL.txt and
// the credentials' memory.
#include "browser/authform.h"
#include "browser/browserfiles.h"
#include "browser/cookies.h"
#include "browser/diskcache.h"
#include "browser/requestorigin.h"
#include "browser/urlcon.h"
#include "browser/html/urlutil.h"
#include "tests/support/tempdir.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <map>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellom;
using html::DocKind;

namespace {

// Creates or truncates the file and writes the bytes. The ASSERT_TRUE only leaves this helper on
// failure, so the calling test goes on and fails at a later check instead.
void Write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// CreateForURL chooses the connection class from the scheme, ignoring case. A bare absolute path
// goes to the HTTP class, and an unsupported scheme yields no connection. The class is identified
// by the name Qt's meta-object reports.
TEST(UrlConnection, ProtocolChoosesTheClass)
{
    // cls is null for the cases where CreateForURL must return nothing.
    struct Case {
        const char* url;
        const char* cls; // nullptr: none
    } cases[] = {
        {"http://h/x", "pellom::THTTPConnection"},
        {"https://h/x", "pellom::THTTPConnection"},
        {"/local/abs", "pellom::THTTPConnection"},
        {"file:///tmp/a.txt", "pellom::TFileConnection"},
        {"FILE:///tmp/a.txt", "pellom::TFileConnection"},
        {"res:///starcros.gif", "pellom::TResourceConnection"},
        {"RES://page1.htm", "pellom::TResourceConnection"},
        {"ftp://host/x", nullptr},
        {"mailto:a@b", nullptr},
        {"javascript:alert(1)", nullptr},
    };
    // The null cases continue right after their check, and ASSERT_TRUE ends the test before a null
    // connection could be dereferenced.
    for (const Case& c : cases) {
        auto conn = TURLConnection::CreateForURL(QString::fromLatin1(c.url));
        if (!c.cls) {
            EXPECT_FALSE(conn) << c.url;
            continue;
        }
        ASSERT_TRUE(conn) << c.url;
        EXPECT_STREQ(conn->metaObject()->className(), c.cls) << c.url;
    }
}

// TFileConnection::Get turns a file URL back into a path before opening it. It decodes percent
// escapes, drops the query and fragment, accepts the host localhost, resolves "." and ".."
// segments, and ignores case in the extension, so "page.HTML" is Html. Any other host, a URL with
// no path, a missing file or a folder throws and reports 404.
TEST(UrlConnection, FileAddressesAreParsedAsAddresses)
{
    TempDir dir;
    const QString root = QString::fromStdString(dir.path);
    // The space in the folder name makes the encoded URL carry "%20". That proves the path is
    // decoded rather than used as typed.
    QDir().mkpath(root + "/logs dir");
    Write(root + "/logs dir/a.txt", "text");
    Write(root + "/page.HTML", "<p>x</p>");
    Write(root + "/pic.png", "png");
    const QString enc = html::url::FromLocalPath(root);
    // data is null where Get must fail; kind is then never checked.
    struct Case {
        QString url;
        const char* data; // nullptr: fails
        DocKind kind;
    } cases[] = {
        {enc + "/logs%20dir/a.txt?x=1", "text", DocKind::Text},
        {enc + "/logs%20dir/a.txt#top", "text", DocKind::Text},
        {"file://localhost" + enc.mid(7) + "/page.HTML", "<p>x</p>", DocKind::Html},
        {enc + "/pic.png", "png", DocKind::Image},
        {enc + "/./logs%20dir/../pic.png", "png", DocKind::Image},
        // Another host is not this machine; a short or odd address is no path.
        {"file://otherhost" + enc.mid(7) + "/pic.png", nullptr, DocKind::Html},
        {"file:", nullptr, DocKind::Html},
        {"file://", nullptr, DocKind::Html},
        {enc + "/missing.txt", nullptr, DocKind::Html},
        {enc, nullptr, DocKind::Html}, // a folder
    };
    // Each case gets a fresh connection and a fresh done flag, so a status or callback from an
    // earlier case can't satisfy the checks.
    for (const Case& c : cases) {
        TFileConnection conn;
        int done = -1;
        // done starts at -1, so a callback that never fires is caught. Every call must report kind
        // 1, with error 0 on success and 1 on failure.
        conn.OnRequestDone = [&](void*, int kind, int error) {
            EXPECT_EQ(kind, 1);
            done = error;
        };
        // On success the synchronous Get fills DocStream with the file's bytes, sets the kind and
        // status 200, and fires the callback with no error.
        if (c.data) {
            EXPECT_NO_THROW(conn.Get(c.url)) << c.url.toStdString();
            EXPECT_EQ(conn.DocStream, QByteArray(c.data)) << c.url.toStdString();
            EXPECT_EQ(conn.DocumentKind(), c.kind) << c.url.toStdString();
            EXPECT_EQ(conn.StatusCode(), 200);
            EXPECT_EQ(done, 0);
        } else {
            // On failure Get throws UrlConnectionError, but the status is already 404 and the
            // callback has already fired with error 1.
            EXPECT_THROW(conn.Get(c.url), UrlConnectionError) << c.url.toStdString();
            EXPECT_EQ(conn.StatusCode(), 404);
            EXPECT_EQ(done, 1);
            // The asynchronous form never throws.
            EXPECT_NO_THROW(conn.GetAsync(c.url));
        }
    }
}

// Resources are looked up by name from res: URLs. The scheme's case doesn't matter, and both "//"
// and "///" forms work. The first stream starts with the GIF89a signature. An unknown name throws
// a message that names only the resource, without the scheme.
TEST(UrlConnection, ResourcesByNameWithOrWithoutExtension)
{
    TResourceConnection a;
    a.Get(QStringLiteral("res:///starcros.gif"));
    EXPECT_TRUE(a.DocStream.startsWith("GIF89a"));
    EXPECT_EQ(a.DocumentKind(), DocKind::Image);
    TResourceConnection b;
    b.Get(QStringLiteral("RES://page1.htm"));
    EXPECT_TRUE(b.DocStream.contains("Resource page"));
    EXPECT_EQ(b.DocumentKind(), DocKind::Html);
    TResourceConnection c;
    // try/catch is used instead of EXPECT_THROW so the message text can be compared. ADD_FAILURE
    // marks the test failed if Get returns normally.
    try {
        c.Get(QStringLiteral("res:///nothing.htm"));
        ADD_FAILURE();
    } catch (const UrlConnectionError& e) {
        EXPECT_STREQ(e.what(), "Can't find resource: nothing.htm");
    }
}

// ClassOfContentType ignores case, surrounding spaces and any parameters after ';'. Only the exact
// media type before the ';' counts, so "text/html-not", a list, or text/html buried in a parameter
// are plain Text. An empty type counts as Html. A Download maps to DocKind::Text.
TEST(UrlConnection, ContentTypeTable)
{
    // Only pages are parsed as markup; every other text (logs above all)
    // is shown as text; what is neither text nor image is a download.
    using C = ContentClass;
    struct Case {
        const char* type;
        C cls;
        DocKind kind;
    } cases[] = {
        {"text/html", C::Html, DocKind::Html},
        {"TEXT/HTML; charset=utf-8", C::Html, DocKind::Html},
        {" text/html ;charset=x", C::Html, DocKind::Html},
        {"application/xhtml+xml", C::Html, DocKind::Html},
        {"", C::Html, DocKind::Html}, // the server names none
        {"text/plain", C::Text, DocKind::Text},
        {"Text/Plain", C::Text, DocKind::Text},
        {"text/x-log", C::Text, DocKind::Text}, // the referer log
        {"text/css", C::Text, DocKind::Text},
        {"text/csv", C::Text, DocKind::Text},
        {"text/xml", C::Text, DocKind::Text},
        {"text/html-not", C::Text, DocKind::Text},
        {"text/plain; x=text/html", C::Text, DocKind::Text},
        {"text/html, text/plain", C::Text, DocKind::Text},
        {"texthtml", C::Text, DocKind::Text},
        {"text/", C::Text, DocKind::Text},
        {"/html", C::Text, DocKind::Text},
        {"application/json", C::Text, DocKind::Text},
        {"application/ld+json", C::Text, DocKind::Text},
        {"application/xml", C::Text, DocKind::Text},
        {"application/javascript", C::Text, DocKind::Text},
        {"image/gif", C::Image, DocKind::Image},
        {"image/png", C::Image, DocKind::Image},
        {"application/octet-stream", C::Download, DocKind::Text},
        {"application/zip", C::Download, DocKind::Text},
        {"application/x-msdownload", C::Download, DocKind::Text},
        {"application/pdf", C::Download, DocKind::Text},
        {"application/x-html", C::Download, DocKind::Text},
        {"video/mp4", C::Download, DocKind::Text},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int(ClassOfContentType(QString::fromLatin1(c.type))), int(c.cls)) << c.type;
        EXPECT_EQ(KindOfContentType(QString::fromLatin1(c.type)), c.kind) << c.type;
    }
    // Local files: pages by their extension, everything else as text.
    TempDir dir;
    const QString root = QString::fromStdString(dir.path);
    // Local files are classed by extension alone, ignoring case. A name without an extension is
    // Text.
    const struct {
        const char* name;
        DocKind kind;
    } files[] = {{"a.html", DocKind::Html}, {"a.HTM", DocKind::Html},     {"a.xhtml", DocKind::Html},
                 {"a.log", DocKind::Text},  {"a_ByReferer.log", DocKind::Text}, {"a.txt", DocKind::Text},
                 {"a", DocKind::Text},      {"a.png", DocKind::Image}};
    for (const auto& f : files) {
        // Every file gets the same markup, so the kind can come only from the name and not from
        // the content.
        Write(root + "/" + f.name, "<img src=x>");
        TFileConnection conn;
        conn.Get(html::url::FromLocalPath(root + "/" + f.name));
        EXPECT_EQ(conn.DocumentKind(), f.kind) << f.name;
    }
}

TEST(UrlRoutines, NormaliseBaseAndCombine)
{
    using namespace html::url;
    EXPECT_EQ(Normalize(" 127.0.0.1:8880 "), QLatin1String("http://127.0.0.1:8880/"));
    EXPECT_EQ(Normalize("http://h/a/./b.htm"), QLatin1String("http://h/a/b.htm"));
    EXPECT_EQ(Normalize("http://h?x"), QLatin1String("http://h/?x"));
    EXPECT_EQ(Base("http://h/a/b.htm?x=/y"), QLatin1String("http://h/a/"));
    EXPECT_EQ(Base("http://h"), QLatin1String("http://h/"));
    EXPECT_EQ(Combine("http://192.168.1.5:8880/login.htm", "/admin/index.htm"),
              QLatin1String("http://192.168.1.5:8880/admin/index.htm"));
    EXPECT_EQ(Combine("http://h/a/b.htm", "c.htm"), QLatin1String("http://h/a/c.htm"));
    EXPECT_TRUE(IsFull("http://h/x"));
    EXPECT_FALSE(IsFull("x/http://h"));
    EXPECT_EQ(Extension("http://h/a.jpeg?x"), QLatin1String("jpeg"));
    EXPECT_EQ(Extension("http://h.com/file"), QString());
}

// ---- cookies ----

struct CookieStep {
    const char* url;
    const char* setCookie; // nullptr: only ask
    // expectFor is the URL asked after the step, and expected is the exact header it must produce,
    // "" for none.
    const char* expectFor; // url to ask after the step
    const char* expected;
};

// All steps share one jar, so order matters. For example, "id=8" must replace "id=7" while "a=1",
// set by the domain step, still matches the host.
TEST(CookieList, MatchingFollowsTheHostDomainAndPath)
{
    TempDir dir;
    // The clock is fixed so that Expires and Max-Age compare against a known "now". Because this
    // setting is static, the test resets it at its end so that later tests use the real time.
    TCookieList::SetNowForTests(QDateTime(QDate(2026, 12, 14), QTime(12, 0), QTimeZone::utc()));
    TCookieList jar(QString::fromStdString(dir.path));
    const CookieStep steps[] = {
        // No Domain attribute: only the host itself gets it back.
        {"http://shop.alpha.com/", "id=7; path=/", "http://shop.alpha.com/a", "id=7"},
        {nullptr, nullptr, "http://mail.alpha.com/a", ""},
        // A Domain the host lies in: the whole domain.
        {"http://shop.alpha.com/", "a=1; domain=.alpha.com", "http://mail.alpha.com/a", "a=1"},
        {nullptr, nullptr, "http://alpha.community/", ""},
        // A host can't set cookies for another site or for a public suffix.
        {"http://shop.alpha.com/", "evil=1; domain=beta.com", "http://beta.com/", ""},
        {"http://shop.alpha.com/", "evil=2; domain=com", "http://other.com/", ""},
        {"http://shop.alpha.co.uk/", "evil=3; domain=co.uk", "http://x.co.uk/", ""},
        // IP addresses: exact host only.
        {"http://192.168.1.5:8880/login", "s=abc; Path=/", "http://192.168.1.5:8880/admin/x", "s=abc"},
        {nullptr, nullptr, "http://10.168.1.5/", ""},
        {"http://192.168.1.5/", "t=1; domain=168.1.5", "http://192.168.1.5/", "s=abc"},
        // localhost keeps host-only cookies (the admin interface needs them).
        {"http://localhost:8880/", "sid=9", "http://localhost:8880/", "sid=9"},
        // A changed cookie replaces the old one.
        {"http://shop.alpha.com/", "id=8", "http://shop.alpha.com/b", "id=8; a=1"},
        // Path: the default path is the request's folder.
        {"http://p.org/docs/a.htm", "d=1", "http://p.org/docs/x", "d=1"},
        {nullptr, nullptr, "http://p.org/other", ""},
        {nullptr, nullptr, "http://p.org/docsx", ""},
        // Secure only over https.
        {"https://s.org/", "sec=1; Secure", "http://s.org/", ""},
        {nullptr, nullptr, "https://s.org/", "sec=1"},
        // Expires in the past deletes; Max-Age=0 deletes.
        {"http://p.org/docs/a.htm", "d=1; expires=Thu, 01 Jan 1970 00:00:00 GMT", "http://p.org/docs/x", ""},
        {"http://e.org/", "m=1; Max-Age=60", "http://e.org/", "m=1"},
        {"http://e.org/", "m=1; Max-Age=0", "http://e.org/", ""},
        // Nameless text is no cookie.
        {"http://e.org/", "garbage", "http://e.org/", ""},
        // Control characters make no cookie.
        {"http://e.org/", "ctl=a\x01b", "http://e.org/", ""},
        {"http://e.org/", "c\x7fx=1", "http://e.org/", ""},
        {"http://e.org/", "nul=a\rb", "http://e.org/", ""},
    };
    // In the "id=8" step, id=8 comes before a=1 although it was stored later, so the replacement
    // keeps the place id=7 had among cookies of equal path. The "domain=168.1.5" step still yields
    // only "s=abc", so t=1 was refused.
    for (const CookieStep& s : steps) {
        if (s.setCookie)
            jar.StoreCookie(QString::fromLatin1(s.url), QString::fromLatin1(s.setCookie));
        EXPECT_EQ(jar.CookiesForURL(QString::fromLatin1(s.expectFor)), QLatin1String(s.expected))
            << (s.setCookie ? s.setCookie : "") << " -> " << s.expectFor;
    }
    // Two cookies of one host go together, the longer path first.
    TCookieList two(QString{});
    two.StoreCookie("http://h.net/", "a=1");
    two.StoreCookie("http://h.net/", "b=2");
    two.StoreCookie("http://h.net/x/y", "c=3; path=/x");
    // c=3, with path "/x", outranks the two "/" cookies. The equal-path cookies a=1 and b=2 keep
    // the order they were stored in.
    EXPECT_EQ(two.CookiesForURL("http://h.net/x/z"), QLatin1String("c=3; a=1; b=2"));
    TCookieList::SetNowForTests({});
}

// The block's closing brace destroys the jar with SaveOnDestroy set, which writes Cookies.txt. The
// file must then be readable and writable by its owner only, and a new jar on the folder must find
// only the persistent cookie that hasn't expired.
TEST(CookieList, OnlyPersistentCookiesReachThePrivateFile)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path) + "/jar/";
    {
        TCookieList jar(folder);
        jar.SaveOnDestroy = true;
        jar.StoreCookie("http://h.org/", "session=1");
        jar.StoreCookie("http://h.org/", "kept=2; Max-Age=3600");
        jar.StoreCookie("http://h.org/", "gone=3; Expires=Wed, 01 Jan 2020 00:00:00 GMT");
        jar.StoreCookie("http://s.org/", "strict=4; Max-Age=3600; SameSite=Strict");
    }
    // st_mode & 0777 keeps only the permission bits. 0600 is owner read and write only.
    struct stat st { };
    ASSERT_EQ(::stat((folder + "Cookies.txt").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A line of an older file (no SameSite field) is read as Lax.
    {
        QFile f(folder + "Cookies.txt");
        ASSERT_TRUE(f.open(QIODevice::Append));
        // The appended line has one tab field fewer than the lines written in the bounds test
        // below, which carry "Lax" before the name. Reading it must still work, and it must
        // default to Lax.
        f.write("o.org\t1\t/\t0\t4102444800\told=5\n");
    }
    TCookieList again(folder);
    // session=1 had no expiry and gone=3 had already expired, so only kept=2 reached the file.
    EXPECT_EQ(again.CookiesForURL("http://h.org/"), QLatin1String("kept=2"));
    // SameSite is kept with the cookie.
    pellom::CookieRequest fromElsewhere;
    // With the other fields left at their defaults, the request counts as top-level. A Lax cookie
    // (old=5) goes to it, but a Strict one (strict=4) does not. Clearing topLevel withholds the
    // Lax cookie too.
    fromElsewhere.from = QStringList{QStringLiteral("http://elsewhere.net/")};
    EXPECT_EQ(again.CookiesForURL("http://s.org/"), QLatin1String("strict=4"));
    EXPECT_EQ(again.CookiesForURL("http://s.org/", fromElsewhere), QString());
    EXPECT_EQ(again.CookiesForURL("http://o.org/", fromElsewhere), QLatin1String("old=5"));
    fromElsewhere.topLevel = false;
    EXPECT_EQ(again.CookiesForURL("http://o.org/", fromElsewhere), QString());
}

// SiteOfURL is the scheme plus the registrable domain. Ports are ignored, IP addresses must match
// exactly, co.uk is treated as a public suffix, and http and https count as different sites.
TEST(CookieList, SitesAreSchemeAndRegistrableDomain)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8880/admin", "http://127.0.0.1:9000/", true},
        {"http://127.0.0.1/", "http://localhost/", false},
        {"http://127.0.0.1/", "http://127.0.0.2/", false},
        {"http://shop.alpha.com/", "http://mail.alpha.com/x", true},
        {"http://alpha.com/", "http://beta.com/", false},
        {"http://shop.alpha.co.uk/", "http://mail.alpha.co.uk/", true},
        {"http://alpha.co.uk/", "http://beta.co.uk/", false},
        {"http://alpha.com/", "https://alpha.com/", false},
        {"http://[::1]:80/", "http://[::1]:81/", true},
    };
    // On a mismatch the computed site of a is printed to help diagnosis.
    for (const Case& c : cases)
        EXPECT_EQ(pellom::SiteOfURL(QString::fromLatin1(c.a)) == pellom::SiteOfURL(QString::fromLatin1(c.b)), c.same)
            << c.a << " " << c.b << ": " << pellom::SiteOfURL(QString::fromLatin1(c.a)).toStdString();
}

// Six cookies are stored on one https host: Strict, Lax, no SameSite, None, an unknown value, and
// None without Secure. The unnamed and unknown values are sent exactly where Lax is. ns=1 appears
// in no expected header.
TEST(CookieList, SameSiteDecidesWhatAnotherSiteGets)
{
    TCookieList jar(QString{});
    const QString admin = QStringLiteral("https://admin.example.com/");
    for (const char* c : {"s=1; Secure; SameSite=Strict", "l=1; Secure; SameSite=Lax", "d=1; Secure",
                          "n=1; Secure; SameSite=None", "x=1; Secure; SameSite=sideways", "ns=1; SameSite=None"})
        jar.StoreCookie(admin, QString::fromLatin1(c));
    struct Case {
        const char* what;
        QStringList from;
        bool topLevel, safe;
        const char* sent;
    } cases[] = {
        {"the user", {}, true, true, "s=1; l=1; d=1; n=1; x=1"},
        {"another page of the site", {"https://www.example.com/"}, false, false, "s=1; l=1; d=1; n=1; x=1"},
        {"another port of the host", {"https://admin.example.com:8443/"}, false, true, "s=1; l=1; d=1; n=1; x=1"},
        {"an image of another site", {"https://other.org/"}, false, true, "n=1"},
        {"a link of another site", {"https://other.org/"}, true, true, "l=1; d=1; n=1; x=1"},
        {"a post of another site", {"https://other.org/"}, true, false, "n=1"},
        {"the site over http", {"http://admin.example.com/"}, false, true, "n=1"},
        {"a frame of another site's page", {"https://admin.example.com/", "https://other.org/"}, false, true, "n=1"},
    };
    // from lists the initiating documents, innermost first, and any other-site entry makes the
    // request cross-site. That is why the frame case and the same host over http get only the None
    // cookie. A cross-site top-level request gets the Lax-like cookies only when safeMethod is
    // set.
    for (const Case& c : cases) {
        pellom::CookieRequest r;
        r.from = c.from;
        r.topLevel = c.topLevel;
        r.safeMethod = c.safe;
        EXPECT_EQ(jar.CookiesForURL(admin, r).toStdString(), c.sent) << c.what;
    }
}

TEST(CookieList, BoundsKeepEveryRequestWithinWhatServersTake)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path) + "/jar/";
    const QString admin = QStringLiteral("http://127.0.0.1:8880/");
    const QString near = QStringLiteral("http://127.0.0.1:9000/");
    // big(n, size) builds a cookie named "f" plus a two-digit number, with size bytes of value,
    // persistent for a day, on path "/".
    const auto big = [](int n, int size) {
        return QStringLiteral("f%1=").arg(n, 2, 10, QLatin1Char('0')) + QString(size, QLatin1Char('x')) +
               QStringLiteral("; Max-Age=86400; Path=/");
    };
    // names lists the stored cookies in the order Cookies() gives, which the checks below show is
    // oldest first.
    const auto names = [](const TCookieList& jar) {
        QStringList out;
        for (const StoredCookie& c : jar.Cookies())
            out << c.name;
        return out;
    };
    {
        TCookieList jar(folder);
        // One cookie: 4096 bytes of name and value at most.
        jar.StoreCookie(admin, "a=" + QString(4094, QLatin1Char('v')));
        jar.StoreCookie(admin, "b=" + QString(4096, QLatin1Char('v')));
        EXPECT_EQ(names(jar).join(' ').toStdString(), "a");
        // Clear empties the jar so the flood below starts with no cookies.
        jar.Clear();

        // Another port of the host floods it: 60 cookies of 100 bytes keep
        // the newest 50; of 1000 bytes, the newest that fit in 16 KiB.
        for (int i = 0; i < 60; ++i)
            jar.StoreCookie(near, big(i, 100));
        // Sixty cookies arrive and the per-site bound keeps fifty. The ten oldest, f00 to f09, are
        // dropped, so the first one left is f10.
        EXPECT_EQ(jar.Cookies().size(), size_t(TCookieList::kMaxCookiesPerSite));
        EXPECT_EQ(jar.Cookies().front().name.toStdString(), "f10");
        for (int i = 0; i < 60; ++i)
            jar.StoreCookie(near, big(i, 1000));
        // The same sixty names are stored again with 1000-byte values. Each one is 4 + 1000 = 1004
        // bytes of name and value, and 16 × 1004 = 16064 fits in 16384 while 17 × 1004 = 17068
        // doesn't. So the newest sixteen, f44 to f59, remain.
        EXPECT_EQ(jar.Cookies().size(), 16u) << names(jar).join(' ').toStdString();
        EXPECT_EQ(jar.Cookies().back().name.toStdString(), "f59");
        // A request carries at most 8 KiB: the newest cookies, whatever their
        // path; the login set after the flood always goes along.
        jar.StoreCookie(admin, "PlmAdminSession_8880=s3cr3t; Path=/; HttpOnly; SameSite=Strict");
        // The header must stay within kMaxHeaderBytes. It must carry the session and the newest
        // flood cookie, but not f44, the oldest of the sixteen kept, even though every f cookie's
        // path "/" matches.
        const QString header = jar.CookiesForURL(admin + "login");
        EXPECT_LE(header.toUtf8().size(), TCookieList::kMaxHeaderBytes);
        EXPECT_TRUE(header.contains(QStringLiteral("PlmAdminSession_8880=s3cr3t")));
        EXPECT_TRUE(header.contains(QStringLiteral("f59=")));
        EXPECT_FALSE(header.contains(QStringLiteral("f44=")));
        // A cookie set anew counts as new.
        jar.StoreCookie(near, big(44, 1000));
        EXPECT_TRUE(jar.CookiesForURL(admin).contains(QStringLiteral("f44=")));

        // The whole store: 3000 cookies at most, taken from the sites that
        // hold the most: one that set a few keeps them.
        TCookieList many(QString{});
        many.StoreCookie(QStringLiteral("http://small.org/"), QStringLiteral("kept=1"));
        for (int site = 0; site < 70; ++site)
            for (int i = 0; i < 50; ++i)
                many.StoreCookie(QStringLiteral("http://s%1.org/").arg(site), QStringLiteral("c%1=1").arg(i));
        EXPECT_EQ(many.Cookies().size(), size_t(TCookieList::kMaxCookies));
        EXPECT_EQ(many.CookiesForURL(QStringLiteral("http://small.org/")).toStdString(), "kept=1");
        EXPECT_FALSE(many.CookiesForURL(QStringLiteral("http://s0.org/")).isEmpty());
        EXPECT_FALSE(many.CookiesForURL(QStringLiteral("http://s69.org/")).isEmpty());
        // Saving writes this jar's cookies before the file is replaced by hand below.
        jar.Save();
    }
    // A file holding more than the bounds allow (an older build's, or edited
    // by hand) is bounded when read; Clear rewrites it empty.
    {
        QFile f(folder + "Cookies.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Seventy lines in the current seven-field layout, all for one host, with SameSite Lax.
        for (int i = 0; i < 70; ++i)
            f.write(QStringLiteral("127.0.0.1\t1\t/\t0\t4102444800\tLax\tg%1=%2\n")
                        .arg(i)
                        .arg(QString(10, QLatin1Char('y')))
                        .toUtf8());
    }
    TCookieList again(folder);
    // Reading keeps the newest fifty of the seventy lines, so g00 to g19 are dropped and g20 comes
    // first.
    EXPECT_EQ(again.Cookies().size(), size_t(TCookieList::kMaxCookiesPerSite));
    EXPECT_EQ(again.Cookies().front().name.toStdString(), "g20");
    // Clear and Save leave an empty file, which a fresh jar on the same folder reads as empty.
    again.Clear();
    again.Save();
    EXPECT_TRUE(TCookieList(folder).Cookies().empty());
}

// Ports of one host are one site, but what one port sets never pushes out
// what another set: the administration's session outlives any page on
// another port of its host, however many or large its cookies, in the
// store and in the administration's requests.
TEST(CookieList, AnotherPortNeverPushesOutASession)
{
    // The session cookie's path is the admin prefix, and the request below asks for a URL under
    // that prefix.
    const QString admin = QStringLiteral("http://127.0.0.1:8880/s/0123/");
    const QString session = QStringLiteral("PlmAdminSession_8880=s3cr3t; Path=/s/0123/; HttpOnly; SameSite=Strict");
    struct Case {
        const char* name;
        // Each case's cookies come from ports 9000, 9001 and so on, all on the admin's host.
        int ports; // other ports of the host, 9000 on
        int count, size;
        const char* attributes;
    } cases[] = {
        {"50 small cookies", 1, 50, 10, "; Path=/"},
        {"60 small persistent ones", 1, 60, 10, "; Path=/; Max-Age=9999"},
        {"four of 4 KB", 1, 4, 4090, "; Path=/"},
        {"20 of 1 KB for the session's path", 1, 20, 1000, "; Path=/s/"},
        {"50 from each of 61 ports: the whole store", 61, 50, 10, "; Path=/"},
    };
    // A fresh jar per case stores the session first, making it the oldest cookie, which an
    // eviction by age alone would take first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCookieList jar(QString{});
        jar.StoreCookie(admin, session);
        // The five floods cover, in turn: the per-site count, persistence, four 4 KB cookies that
        // alone pass the 8 KiB header bound, 20 KB on a path that also matches the admin URL, and
        // 61 × 50 = 3050 cookies for the whole store.
        for (int p = 0; p < c.ports; ++p)
            for (int i = 0; i < c.count; ++i)
                jar.StoreCookie(QStringLiteral("http://127.0.0.1:%1/").arg(9000 + p),
                                QStringLiteral("f%1=").arg(i) + QString(c.size, QLatin1Char('x')) +
                                    QString::fromLatin1(c.attributes));
        // Whatever the flood, the admin request must carry the session and stay within the header
        // and store bounds.
        const QString header = jar.CookiesForURL(admin + QStringLiteral("logs"));
        EXPECT_TRUE(header.contains(QStringLiteral("PlmAdminSession_8880=s3cr3t"))) << header.left(200).toStdString();
        EXPECT_LE(header.toUtf8().size(), TCookieList::kMaxHeaderBytes);
        EXPECT_LE(jar.Cookies().size(), size_t(TCookieList::kMaxCookies));
    }
}

TEST(RequestOrigin, HeadersTellWhoseRequestItIs)
{
    // The initiating page has a query and a fragment. A full Referer must keep the query and drop
    // the fragment.
    const QString admin = QStringLiteral("http://127.0.0.1:8880/admin/page.htm?x=1#frag");
    // documents is innermost first, and empty means the user typed the address. urls is the
    // redirect chain so far, ending at the current target.
    struct Case {
        const char* what;
        QStringList documents; // innermost first; empty: the user
        QStringList urls;      // the request's addresses so far
        bool post;
        ReferrerPolicy policy;
        const char* site;
        const char* referer; // "" none
        const char* origin;  // nullptr: no Origin header
    } cases[] = {
        {"typed", {}, {"http://127.0.0.1:8880/"}, false, ReferrerPolicy::Default, "none", "", nullptr},
        {"typed, redirected elsewhere", {}, {"http://127.0.0.1:8880/", "http://other.org/"}, false,
         ReferrerPolicy::Default, "none", "", nullptr},
        {"a link of the page", {admin}, {"http://127.0.0.1:8880/logs"}, false, ReferrerPolicy::Default,
         "same-origin", "http://127.0.0.1:8880/admin/page.htm?x=1", nullptr},
        {"its form post", {admin}, {"http://127.0.0.1:8880/login"}, true, ReferrerPolicy::Default, "same-origin",
         "http://127.0.0.1:8880/admin/page.htm?x=1", "http://127.0.0.1:8880"},
        {"another port", {"http://127.0.0.1:9000/x.htm"}, {"http://127.0.0.1:8880/stopit"}, false,
         ReferrerPolicy::Default, "same-site", "http://127.0.0.1:9000/", nullptr},
        {"another site's post", {"http://evil.org/x.htm"}, {"http://127.0.0.1:8880/logout"}, true,
         ReferrerPolicy::Default, "cross-site", "http://evil.org/", "http://evil.org"},
        {"a local page", {"file:///tmp/log.html"}, {"http://127.0.0.1:8880/"}, false, ReferrerPolicy::Default,
         "cross-site", "", nullptr},
        {"a frame in another site's frameset", {admin, "http://evil.org/fs.htm"}, {"http://127.0.0.1:8880/x"},
         false, ReferrerPolicy::Default, "cross-site", "http://127.0.0.1:8880/admin/page.htm?x=1", nullptr},
        {"redirected back to the admin", {"http://evil.org/"}, {"http://evil.org/r", "http://127.0.0.1:8880/"},
         false, ReferrerPolicy::Default, "cross-site", "http://evil.org/", nullptr},
        {"the admin's post redirected through another site", {admin},
         {"http://127.0.0.1:8880/a", "http://evil.org/r", "http://127.0.0.1:8880/b"}, true,
         ReferrerPolicy::Default, "cross-site", "http://127.0.0.1:8880/admin/page.htm?x=1", "null"},
        {"no-referrer", {admin}, {"http://127.0.0.1:8880/login"}, true, ReferrerPolicy::NoReferrer, "same-origin",
         "", "null"},
        {"same-origin policy, elsewhere", {admin}, {"http://other.org/"}, true, ReferrerPolicy::SameOrigin,
         "cross-site", "", "null"},
        {"origin policy", {admin}, {"http://127.0.0.1:8880/"}, false, ReferrerPolicy::Origin, "same-origin",
         "http://127.0.0.1:8880/", nullptr},
        {"unsafe-url", {admin}, {"http://other.org/"}, false, ReferrerPolicy::UnsafeUrl, "cross-site",
         "http://127.0.0.1:8880/admin/page.htm?x=1", nullptr},
        {"https to http", {"https://user:pw@secure.org:443/p"}, {"http://secure.org/"}, true,
         ReferrerPolicy::Default, "cross-site", "", "null"},
        {"https to https", {"https://user:pw@secure.org:443/p#f"}, {"https://secure.org/q"}, false,
         ReferrerPolicy::Default, "same-origin", "https://secure.org/p", nullptr},
    };
    // Each case is read as follows. Typed requests are "none" and carry no Referer, even after a
    // redirect. Another origin gets only scheme, host and port as Referer. A chain or frame that
    // passes another site makes the request cross-site. Origin appears only on posts, and it is
    // "null" where the chain left the origin or where policy or a downgrade withholds the Referer.
    for (const Case& c : cases) {
        RequestInitiator from;
        from.documents = c.documents;
        from.policy = c.policy;
        // The headers go into a map keyed by name. operator[] on a missing name inserts an empty
        // value, so Referer and Origin are checked with count first.
        std::map<QByteArray, QByteArray> got;
        for (const auto& [name, value] : RequestHeadersFor(from, c.urls, c.post))
            got[name] = value;
        EXPECT_EQ(got["Sec-Fetch-Site"].toStdString(), c.site) << c.what;
        EXPECT_EQ(got.count("Referer") ? got["Referer"].toStdString() : std::string(), c.referer) << c.what;
        EXPECT_EQ(got.count("Origin") > 0, c.origin != nullptr) << c.what;
        if (c.origin) {
            EXPECT_EQ(got["Origin"].toStdString(), c.origin) << c.what;
        }
    }

    // The policy a page names: header lists (the last known token wins) and
    // <meta name="referrer">, the last one counting.
    EXPECT_EQ(ParseReferrerPolicy("no-referrer"), ReferrerPolicy::NoReferrer);
    // The header value is a comma list, trimmed and case-insensitive. Unknown tokens are skipped
    // and the last known one wins. A token that only begins with a known name, such as
    // "no-referrer-please", is unknown.
    EXPECT_EQ(ParseReferrerPolicy(" Unsafe-URL , bogus"), ReferrerPolicy::UnsafeUrl);
    EXPECT_EQ(ParseReferrerPolicy("origin, strict-origin"), ReferrerPolicy::StrictOrigin);
    EXPECT_EQ(ParseReferrerPolicy("no-referrer-please"), ReferrerPolicy::Default);
    // Tag and attribute names are matched without case, and quoted or bare values both work.
    EXPECT_EQ(MetaReferrerPolicy("<html><head><META NAME=Referrer CONTENT=\"no-referrer\"></head></html>"),
              ReferrerPolicy::NoReferrer);
    // A later meta whose value is unknown doesn't override an earlier known one. A meta inside a
    // comment, or one named "referrer-x", counts for nothing.
    EXPECT_EQ(MetaReferrerPolicy("<meta name=referrer content=origin><meta name=referrer content=x>"),
              ReferrerPolicy::Origin);
    EXPECT_EQ(MetaReferrerPolicy("<!-- <meta name=referrer content=no-referrer> --><p>x"), ReferrerPolicy::Default);
    EXPECT_EQ(MetaReferrerPolicy("<meta name=\"referrer-x\" content=\"no-referrer\">"), ReferrerPolicy::Default);
    // Only a bounded head of the page is scanned. The 20000 '<' bytes push the meta past it. In
    // the next case, 3000 × 5 = 15000 bytes of nested divs come first, and the meta is still
    // found, so nesting depth alone doesn't stop the scan.
    EXPECT_EQ(MetaReferrerPolicy(QByteArray(20000, '<') + "<meta name=referrer content=no-referrer>"),
              ReferrerPolicy::Default); // past the head's reach
    // Deep nesting within the head's reach is read all the same.
    EXPECT_EQ(MetaReferrerPolicy(QByteArray("<div>").repeated(3000) + "<meta name=referrer content=no-referrer>"),
              ReferrerPolicy::NoReferrer);
}

// ---- disk cache ----

TEST(DiskCache, KeysNumbersAndFirstInFirstOut)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path) + "/cache/";
    EXPECT_EQ(TDiskCache::KeyOfURL("http://www.Alpha.com/Index.HTML"), QLatin1String("alpha.com/index.html"));
    {
        TDiskCache cache(folder);
        cache.SaveOnDestroy = true;
        QString file;
        // A new entry's file is "m", then the cache's next number, then the lowercased extension,
        // inside the folder.
        cache.AddURL("http://Alpha.com/Index.HTML", DocKind::Html, file, false);
        EXPECT_EQ(file, folder + "m12345.html");
        // A non-http scheme is not cached and gets an empty file name.
        cache.AddURL("ftp://alpha.com/x", DocKind::Html, file, false);
        EXPECT_TRUE(file.isEmpty());
        // A failed fetch is stored under a marked key that is never found.
        cache.AddURL("http://alpha.com/err.htm", DocKind::Html, file, true);
        DocKind kind;
        EXPECT_FALSE(cache.FindURL("http://alpha.com/err.htm", file, kind));
        // The 101st entry pushes out the oldest, file and all.
        const QString oldest = folder + "m12345.html";
        Write(oldest, "x");
        for (int i = 0; i < 98; ++i)
            cache.AddURL(QStringLiteral("http://b.com/%1.gif").arg(i), DocKind::Image, file, false);
        EXPECT_EQ(cache.Count(), 100);
        EXPECT_TRUE(QFile::exists(oldest));
        // The 101st entry evicts the oldest, the first page, and deletes its file, which was
        // written just before.
        cache.AddURL("http://b.com/last.png", DocKind::Image, file, false);
        EXPECT_EQ(cache.Count(), 100);
        EXPECT_FALSE(QFile::exists(oldest));
        EXPECT_TRUE(cache.FindURL("http://b.com/3.gif", file, kind));
        EXPECT_EQ(kind, DocKind::Image);
    }
    // The next number comes from every entry, not from the last line only.
    Write(folder + "cachinfo.txt", "a.com/x.gif 2 m12399.gif\nb.com/y 0 m12500\nc.com/z 0 m12001\n"
                                   "bad line\nd.com/evil 0 ../../etc/passwd\n");
    TDiskCache cache(folder);
    EXPECT_EQ(cache.Count(), 3);
    EXPECT_EQ(cache.NextNumber(), 12501);
    cache.EraseAll();
    EXPECT_EQ(cache.Count(), 0);
}

// The false argument builds a cache that neither finds nor stores. FindURL fails and leaves its
// outputs alone, and AddURL returns an empty file name. RemoveURL still deletes the file named in
// the loaded index.
TEST(DiskCache, TheBrowsersBuildStoresNothingButStillRemoves)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path) + "/";
    Write(folder + "cachinfo.txt", "a.com/x.gif 2 m12399.gif\n");
    Write(folder + "m12399.gif", "gif");
    TDiskCache cache(folder, false);
    QString file = "untouched";
    DocKind kind = DocKind::Text;
    EXPECT_FALSE(cache.FindURL("http://a.com/x.gif", file, kind));
    EXPECT_EQ(file, QLatin1String("untouched"));
    cache.AddURL("http://a.com/new.gif", DocKind::Image, file, false);
    EXPECT_TRUE(file.isEmpty());
    cache.RemoveURL("http://a.com/x.gif");
    EXPECT_FALSE(QFile::exists(folder + "m12399.gif"));
}

// The first cache on a folder uses it directly. Any other cache opened on it while the first lives
// gets a private subfolder inside it instead.
TEST(DiskCache, TwoProgramsNeverShareOneIndex)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path) + "/shared/";
    TDiskCache first(folder);
    TDiskCache second(folder);
    EXPECT_EQ(first.Folder(), folder);
    EXPECT_NE(second.Folder(), folder);
    EXPECT_TRUE(second.Folder().startsWith(folder));
    const QString privateFolder = second.Folder();
    {
        TDiskCache third(folder);
        EXPECT_NE(third.Folder(), folder);
    }
    // Different programs use different folders in the first place.
    const QByteArray saved = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(QString::fromStdString(dir.path) + "/xdg"));
    EXPECT_NE(BrowserCacheFolder("PlmBrws"), BrowserCacheFolder("LvFTPCfg"));
    EXPECT_TRUE(BrowserCacheFolder("PlmBrws").startsWith(QString::fromStdString(dir.path) + "/xdg/pellom/"));
    if (saved.isNull())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", saved);
}

// Private folders a killed program left are removed at the next start;
// those of a running program, or whose lock is held, or a link, are not.
TEST(DiskCache, StalePrivateFoldersGoOnlyWhenTheirProgramIs)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path) + "/shared/";
    QDir().mkpath(folder);
    // The child exits at once through _exit, so no test or atexit code runs in it. Reaping it
    // leaves a pid whose process is gone, to name a "dead" folder.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // The cases test, in order: a dead process's folder, which is removed; one whose lock is held;
    // one of this running process; one of pid 1; a symbolic link; and a name with a different
    // prefix. Only the first is removed.
    const QString dead = QString::number(child), alive = QString::number(::getpid());
    QDir().mkpath(QString::fromStdString(dir.path) + "/elsewhere");
    struct Case {
        QString name;
        bool locked, link, removed;
    } cases[] = {
        {"p" + dead + "-1", false, false, true},
        {"p" + dead + "-2", true, false, false},
        {"p" + alive + "-7", false, false, false},
        {"p1-1", false, false, false}, // init: always running
        {"p" + dead + "-3", false, true, false},
        {"q" + dead + "-1", false, false, false},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        if (c.link) {
            ASSERT_TRUE(QFile::link(QString::fromStdString(dir.path) + "/elsewhere", folder + c.name));
            continue;
        }
        QDir().mkpath(folder + c.name);
        // Each folder gets a file, so removal has to take the contents as well.
        QFile keep(folder + c.name + "/m12345.htm");
        ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
        const QByteArray lock = QFile::encodeName(folder + c.name + "/cachinfo.lock");
        // Each folder gets a lock file. For the held case, flock takes an exclusive lock that
        // stays held until the descriptor is closed at the end.
        const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        if (c.locked) {
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            held.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    // Constructing a cache on the shared folder sweeps the stale private folders.
    TDiskCache cache(folder);
    for (const Case& c : cases)
        EXPECT_EQ(!QFileInfo::exists(folder + c.name), c.removed) << c.name.toStdString();
    // The link was left in place, and the folder it points to must survive too.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dir.path) + "/elsewhere"));
    for (int fd : held)
        ::close(fd);
}

// ---- BrwsURL.txt ----

TEST(BrowserFiles, ProxyLinesAndSavedAddresses)
{
    TempDir dir;
    const QString file = QString::fromStdString(dir.path) + "/BrwsURL.txt";
    // A missing file gives an empty proxy host and the default port "80".
    BrowserUrlList none = LoadBrowserUrls(file);
    EXPECT_EQ(none.proxyHost, QString());
    EXPECT_EQ(none.proxyPort, QLatin1String("80"));
    BrowserUrlList list;
    list.proxyHost = "proxy.lan";
    list.proxyPort = "3128";
    list.addresses = QStringList{"http://127.0.0.1:8880/", "http://h/"};
    ASSERT_TRUE(SaveBrowserUrls(file, list));
    const BrowserUrlList back = LoadBrowserUrls(file);
    EXPECT_EQ(back.proxyHost, list.proxyHost);
    EXPECT_EQ(back.proxyPort, list.proxyPort);
    EXPECT_EQ(back.addresses, list.addresses);
    // A file with a single line uses that line both as the proxy host and as the only saved
    // address, with the default port.
    Write(file, "only.host\n");
    const BrowserUrlList one = LoadBrowserUrls(file);
    EXPECT_EQ(one.proxyHost, QLatin1String("only.host"));
    EXPECT_EQ(one.proxyPort, QLatin1String("80"));
    EXPECT_EQ(one.addresses, QStringList{"only.host"});
}

// ---- credentials ----

class ScriptedDialog : public AuthDialog {
public:
    // Each call consumes the next answer. An empty user name makes Ask return false, the way
    // Cancel would.
    std::vector<std::pair<QString, QString>> answers; // empty user: Cancel
    int asked = 0;
    bool Ask(const QString&, const QString&, QString& user, QString& password) override
    {
        // at() throws if the form asks more times than answers were scripted, so an unexpected
        // prompt fails the test.
        const auto a = answers.at(size_t(asked++));
        if (a.first.isEmpty())
            return false;
        user = a.first;
        password = a.second;
        return true;
    }
};

// Credentials are remembered per scheme, host, port and realm. The path plays no part, and realms
// match without regard to case. A different port asks again.
TEST(AuthForm, PairsAreKeptPerSiteAndRealm)
{
    auto dialog = std::make_unique<ScriptedDialog>();
    // A raw pointer is kept before ownership moves into the form, so the test can inspect the
    // dialog while the form owns it.
    ScriptedDialog* d = dialog.get();
    d->answers = {{"ann", "pw1"}, {"bob", "pw2"}, {"", ""}};
    TAuthForm form(std::move(dialog));
    QString user, pass;
    EXPECT_TRUE(form.GetCredentials(true, "http://h:8880/a", "\"Admin\"", user, pass));
    EXPECT_EQ(d->asked, 1);
    EXPECT_TRUE(form.GetCredentials(true, "http://h:8880/b", "\"admin\"", user, pass)); // realm without case
    EXPECT_EQ(d->asked, 1);
    EXPECT_EQ(user, QLatin1String("ann"));
    // Another port, scheme or host asks again.
    EXPECT_TRUE(form.GetCredentials(true, "http://h:8881/a", "\"Admin\"", user, pass));
    EXPECT_EQ(d->asked, 2);
    EXPECT_EQ(user, QLatin1String("bob"));
    // Not using the memory asks; Cancel leaves the outputs alone.
    user = "keep";
    EXPECT_FALSE(form.GetCredentials(false, "http://h:8880/a", "\"Admin\"", user, pass));
    EXPECT_EQ(user, QLatin1String("keep"));
}

} // namespace
