// The browser's decisions without a window: command line, link policy,
// download naming and progress, the trace file, the start geometry.
#include "browser_env.h"
#include "browser/browseraddress.h"
#include "browser/downloads.h"
#include "browser/headertrace.h"
#include "browser/linkpolicy.h"
#include "browser/printstatus.h"
#include "browser/windowstate.h"
#include "browser/html/urlutil.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_folder.h"

#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace pellom::browser;
using pellom::testsupport::ReadFile;
using pellom::testsupport::TempFolder;

TEST(BrowserCommandLine, Table)
{
    // The cases cover an empty or blank-only argument, quoted addresses and paths, a path with a
    // blank that arrived as two arguments (rejoined with a blank, then percent-encoded: "My
    // Logs/a#1.html" becomes My%20Logs/a%231.html), a relative path resolved against /work/here,
    // and "." segments removed by Normalize.
    const QString prog = QStringLiteral("/opt/pellom/bin/PlmBrws");
    struct Case {
        QStringList args;
        QString opened; // normalised address, empty for an empty window
    } cases[] = {
        {{prog}, {}},
        {{prog, QStringLiteral("   ")}, {}},
        {{prog, QStringLiteral("http://127.0.0.1:8880")}, QStringLiteral("http://127.0.0.1:8880/")},
        {{prog, QStringLiteral("\"http://127.0.0.1:8880/admin\"")}, QStringLiteral("http://127.0.0.1:8880/admin")},
        {{prog, QStringLiteral("/srv/Log/20011231_1.html")}, QStringLiteral("file:///srv/Log/20011231_1.html")},
        {{prog, QStringLiteral("\"/srv/Log/20011231_1.html\"")}, QStringLiteral("file:///srv/Log/20011231_1.html")},
        // A path with a blank that arrived as two arguments.
        {{prog, QStringLiteral("/srv/My"), QStringLiteral("Logs/a#1.html")},
         QStringLiteral("file:///srv/My%20Logs/a%231.html")},
        {{prog, QStringLiteral("Log/x.html")}, QStringLiteral("file:///work/here/Log/x.html")},
        {{prog, QStringLiteral("\tmailto:admin@example.com\n")}, QStringLiteral("mailto:admin@example.com")},
        {{prog, QStringLiteral("http://h/./a/./b.htm")}, QStringLiteral("http://h/a/b.htm")},
    };
    for (const Case& c : cases) {
        const QString addr = AddressFromCommandLine(c.args, QStringLiteral("/work/here"));
        // Normalize runs only on a non-empty address, so the empty-window cases compare an empty
        // result with the empty expectation.
        const QString opened = addr.isEmpty() ? QString() : pellom::html::url::Normalize(addr);
        // The arguments joined with '|' label a failing case, so the split-path case still shows
        // both of its arguments.
        EXPECT_EQ(opened.toStdString(), c.opened.toStdString()) << c.args.join('|').toStdString();
    }
}

TEST(BrowserCommandLine, NewWindowRefusesOverLongCommandLines)
{
    const QString prog = QStringLiteral("/opt/pellom/bin/PlmBrws");
    // The relative address is resolved against the base, and the returned list holds only that
    // address, as its join shows.
    auto args = NewWindowArguments(prog, QStringLiteral("sub/page.htm"), QStringLiteral("http://h:8880/admin/"));
    ASSERT_TRUE(args);
    EXPECT_EQ(args->join(' ').toStdString(), "http://h:8880/admin/sub/page.htm");
    // prog (23) + blank + quotes: an address of 255 - 26 fits, one more is refused.
    const QString base = QStringLiteral("http://h/");
    // base has 9 characters, so fits has 9 + (255 - 26 - 9) = 229 characters and the whole command
    // line comes to exactly 255; the extra 'a' below makes it 256.
    const QString fits = base + QString(kMaxCommandLine - 26 - base.size(), QLatin1Char('a'));
    EXPECT_TRUE(NewWindowArguments(prog, fits, base));
    EXPECT_FALSE(NewWindowArguments(prog, fits + QLatin1Char('a'), base));
}

// A new PlmBrws window gets its address through the environment: the
// command line, which every local user can read, never holds it (an
// administration address carries its session's secret). The window then
// opens it as its argument.
TEST(BrowserCommandLine, NewWindowsGetTheirAddressOutOfSight)
{
    TempFolder t;
    const QString seen = QString::fromStdString(t.File("seen"));
    const QString address = QStringLiteral("http://127.0.0.1:8880/s/0123456789abcdef0123456789abcdef/logs");
    for (const QString name : {QStringLiteral("PlmBrws"), QStringLiteral("other-viewer")}) {
        SCOPED_TRACE(name.toStdString());
        const QString program = QString::fromStdString(t.File(name.toStdString()));
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script writes its arguments and PLMBRWS_OPEN, joined by '|', to a .tmp file and then
        // renames it, so "seen" only ever appears whole and the wait below never reads half a
        // line.
        script.write("#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$PLMBRWS_OPEN\" > \"$0.tmp\" && mv \"$0.tmp\" \"" +
                     seen.toUtf8() + "\"\n");
        script.close();
        ::chmod(program.toLocal8Bit().constData(), 0755);
        // Removing the previous pass's file keeps the wait from finding the other program's
        // output.
        QFile::remove(seen);
        ASSERT_TRUE(StartWindowProcess(program, {address}));
        QFile out(seen);
        // The started program runs on its own, so the test polls until the renamed file exists.
        ASSERT_TRUE(pellom::testsupport::WaitUntil([&] { return out.exists(); }));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        const QString line = QString::fromUtf8(out.readAll()).trimmed();
        // PlmBrws expects an empty argument list and the address in the variable; any other
        // program expects the address as its argument and an empty variable.
        EXPECT_EQ(line.toStdString(), (name == QLatin1String("PlmBrws") ? QLatin1Char('|') + address
                                                                          : address + QLatin1Char('|'))
                                          .toStdString());
    }
    // The new window takes it, and leaves it to no program it starts.
    qputenv("PLMBRWS_OPEN", address.toUtf8());
    // With only the program name on the command line the handed address is returned, and the
    // variable is expected to be cleared so no program this window starts inherits it.
    EXPECT_EQ(TakeHandedAddress({QStringLiteral("PlmBrws")}).toStdString(), address.toStdString());
    EXPECT_TRUE(qgetenv("PLMBRWS_OPEN").isEmpty());
    EXPECT_EQ(HandedAddressToOpen(address).toStdString(), address.toStdString());
    // An address on the command line wins; nothing handed over: none.
    qputenv("PLMBRWS_OPEN", "http://elsewhere/");
    // An address beside the program name wins: even with PLMBRWS_OPEN set, nothing handed over is
    // taken.
    EXPECT_TRUE(TakeHandedAddress({QStringLiteral("PlmBrws"), address}).isEmpty());
    EXPECT_TRUE(TakeHandedAddress({QStringLiteral("PlmBrws")}).isEmpty());
}

// Extensions match without regard to case (ZIP, Exe, LOG) and ignore a query (x.LOG?day=1); file:
// programs with arguments are refused, file: sounds and videos play, and other file: paths,
// /usr/bin/env included, are followed as documents.
TEST(BrowserLinks, PolicyTable)
{
    struct Case {
        const char* url;
        LinkAction action;
    } cases[] = {
        {"http://h/pub/tool.ZIP", LinkAction::DownloadToFile},
        {"http://h/pub/setup.exe", LinkAction::DownloadToFile},
        {"https://h/pub/setup.Exe", LinkAction::DownloadToFile},
        {"http://h/Log/x.log", LinkAction::DownloadLog},
        {"http://h/Log/x.LOG?day=1", LinkAction::DownloadLog},
        {"http://h/admin/index.htm", LinkAction::Follow},
        {"http://h/logs/", LinkAction::Follow},
        {"mailto:admin@example.com", LinkAction::OpenMail},
        {"MAILTO:admin@example.com", LinkAction::OpenMail},
        {"file:///C|/tools/run.exe?-a", LinkAction::Refuse},
        {"file:///usr/bin/run.exe -a", LinkAction::Refuse},
        {"file:///srv/sounds/ding.wav", LinkAction::PlayMedia},
        {"file:///srv/media/clip.AVI", LinkAction::PlayMedia},
        {"file:///srv/media/tune.mid", LinkAction::PlayMedia},
        {"file:///srv/Log/20011231_1.html", LinkAction::Follow},
        {"file:///usr/bin/env", LinkAction::Follow}, // shown as a document, never run
        {"ftp://h/pub/tool.zip", LinkAction::Follow},
        {"javascript:alert(1)", LinkAction::Follow},
    };
    // Comparing LinkActionName strings makes a failure print readable names instead of enum
    // numbers.
    for (const Case& c : cases)
        EXPECT_STREQ(LinkActionName(DecideLinkClick(QString::fromLatin1(c.url)).action), LinkActionName(c.action))
            << c.url;
    // The local path is percent-decoded and cut at the first unencoded blank: %20 stays as a blank
    // in the name, " -a" is dropped.
    EXPECT_EQ(DecideLinkClick(QStringLiteral("file:///usr/bin/run.exe%20x -a")).localPath.toStdString(),
              "/usr/bin/run.exe x");
    // A followed http link is expected to ask for a fresh copy rather than a cached one.
    EXPECT_TRUE(DecideLinkClick(QStringLiteral("http://h/a.htm")).bypassCache);
}

TEST(BrowserDownloads, HostileLogNamesStayInTheFolder)
{
    const QString folder = QStringLiteral("/home/u/.local/share/pellom/Downloads");
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://h/Log/20011231_1.log", "20011231_1.log"},    {"http://h/Log/..%2F..%2F.bashrc.log", "bashrc.log"},
        {"http://h/Log/..%5C..%5Cevil.log", "evil.log"},      {"http://h/Log/%2e%2e.log", "log.log"},
        {"http://h/Log/a%20b%3Bc%0A.log?x=/y", "a_b_c_.log"}, {"http://h/Log/.log", "log.log"},
        {"http://h/Log/%2e%2e%2f", "download.log"},           {"http://h/Log/x.log%00.sh", "x.log_.sh.log"},
        {"http://h/Log/%C3%A9t%C3%A9.log", "_t_.log"},
    };
    for (const Case& c : cases) {
        const QString target = LogDownloadTarget(QString::fromLatin1(c.url), folder);
        // An absolute path equal to the folder proves no ".." or separator carried the file out of
        // it.
        EXPECT_EQ(QFileInfo(target).absolutePath(), folder) << c.url;
        EXPECT_EQ(QFileInfo(target).fileName().toStdString(), c.name) << c.url;
    }
    // A 400-character name must be shortened to at most 124 characters.
    const QString longName = LogDownloadTarget(QStringLiteral("http://h/") + QString(400, 'a') + ".log", folder);
    EXPECT_LE(QFileInfo(longName).fileName().size(), 124);
}

// Sizes are bytes / 1024, truncated (3500000 gives 3417k); the speed is bytes per millisecond
// (2000000 in 4000 ms gives 500.0k/sec); time left is the remainder at that speed (1500000 / 500 =
// 3000 ms, 00:00:03). Without a total the time left reads "unknown".
TEST(BrowserDownloads, ProgressTexts)
{
    struct Case {
        qint64 received, total, elapsed;
        const char* status;
        const char* left; // nullptr: no update
    } cases[] = {
        {2000000, 3500000, 4000, "1953k of 3417k (at 500.0k/sec)", "00:00:03"},
        {1000, 3500000, 900, "0k of 3417k (at  1.1k/sec)", "00:00:00"}, // first second
        {2000000, -1, 4000, "1953k of unknown (at 500.0k/sec)", "unknown"},
        {10, 100, 0, nullptr, nullptr},
        {0, 100, 500, nullptr, nullptr},
        // Past 2 GiB and past 4 GiB: no overflow, no negative figures.
        {3'000'000'000LL, 6'000'000'000LL, 3'000'000, "2929687k of 5859375k (at 1000.0k/sec)", "00:50:00"},
        {600, 100, 2000, "0k of 0k (at  0.3k/sec)", "00:00:00"}, // more than announced
        {1, 9'000'000'000'000'000'000LL, 3'600'000'000LL, nullptr, nullptr},
    };
    // A null status marks either "no update" or the huge-total case, told apart below by received
    // == 1.
    for (const Case& c : cases) {
        const auto t = FormatDownloadProgress(c.received, c.total, c.elapsed);
        if (!c.status) {
            // One byte in 3600000000 ms leaves about 9e18 bytes at a tiny speed, so the time left
            // must be kept from overflowing into a negative figure.
            if (c.received == 1) { // a huge remainder still gives non-negative figures
                ASSERT_TRUE(t);
                EXPECT_FALSE(t->timeLeft.contains('-'));
            } else {
                EXPECT_FALSE(t) << c.received;
            }
            continue;
        }
        ASSERT_TRUE(t) << c.status;
        EXPECT_EQ(t->status.toStdString(), c.status);
        EXPECT_EQ(t->timeLeft.toStdString(), c.left);
    }
}

// Cookie and Set-Cookie lines, matched without regard to case and with or without a blank after
// the colon, keep each cookie's name with "..." for its value; Set-Cookie attributes are dropped,
// and a header that merely contains the word passes unchanged.
TEST(BrowserTrace, CookieValuesNeverReachTheTrace)
{
    struct Case {
        const char* line;
        const char* written;
    } cases[] = {
        {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
        {"Set-Cookie: PellomSession=s3cr3t; HttpOnly; SameSite=Strict", "Set-Cookie: PellomSession=..."},
        {"set-cookie:a=1", "set-cookie: a=..."},
        {"cookie: a=first; b=second", "cookie: a=...; b=..."},
        {"Content-Type: text/html", "Content-Type: text/html"},
        {"X-Set-Cookie-Note: plain", "X-Set-Cookie-Note: plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedactHeaderLine(QString::fromLatin1(c.line)).toStdString(), c.written);
}

TEST(BrowserWindow, StartGeometryAndPrintStatus)
{
    const QRect designed(200, 100, 700, 500);
    // The designed 700x500 at (200,100) is expected to become 720x525 at (100,50) on an 800x600
    // screen and 850x600 at (200,50) on 1024x768.
    EXPECT_EQ(InitialWindowGeometry(designed, 800, 600), QRect(100, 50, 720, 525));
    EXPECT_EQ(InitialWindowGeometry(designed, 1024, 768), QRect(200, 50, 850, 600));

    // What the last run left is made to fit the screen's available area.
    const QRect screen(0, 30, 1280, 994);
    const struct {
        QRect saved, shown;
    } fits[] = {
        {QRect(100, 100, 850, 600), QRect(100, 100, 850, 600)},
        {QRect(101, 70, 2300, 600), QRect(0, 70, 1280, 600)},   // widened by a frameset
        {QRect(-500, -40, 400, 300), QRect(0, 30, 400, 300)},   // off the top left
        {QRect(1200, 900, 400, 300), QRect(880, 724, 400, 300)}, // off the bottom right
        {QRect(0, 0, 9000, 9000), QRect(0, 30, 1280, 994)},
    };
    // A rectangle too wide is cut to the screen's width at its left edge; one off the top left
    // moves to (0,30); one off the bottom right moves until its far edges meet the screen's: 1280
    // - 400 = 880 and 30 + 994 - 300 = 724.
    for (const auto& f : fits)
        EXPECT_EQ(ClampToScreen(f.saved, screen), f.shown) << f.saved.x() << "," << f.saved.y();

    // OnPage returns true only once cancelled; page 0 shows "Formating", later pages their number,
    // and after Cancel the label keeps the last page shown (page 3 never appears).
    PrintStatus s;
    EXPECT_FALSE(s.OnPage(0));
    EXPECT_EQ(s.Label().toStdString(), "Formating");
    EXPECT_FALSE(s.OnPage(2));
    EXPECT_EQ(s.Label().toStdString(), "Page Number 2");
    s.Cancel();
    EXPECT_TRUE(s.OnPage(3));
    EXPECT_EQ(s.Label().toStdString(), "Page Number 2");
}
