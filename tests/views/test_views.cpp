/*
 * Widget-level tests for the rich editor, the tray control with its status-window fallback, the
 * rotated and shaded label, the splash screen and the log viewer window. Each test drives real Qt
 * widgets and saves screenshots through Shot. The log viewer reads logs on the global thread pool,
 * so the tests swap its file chooser and error box for callbacks and wait with WaitUntil on its
 * ReportShown, RefererShown and ReadProgress signals. After a stop or a close, they wait for the
 * pool to finish and deliver posted events, to show that no late result reaches the window.
 * Large-log tests also bound the rise in resident memory.
 */
#include "common/serverutils.h"
#include "views/dxflabel.h"
#include "tools/logsight/logsight.h"
#include "views/richedit.h"
#include "views/splash.h"
#include "views/traycontrol.h"
#include "views_app.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_folder.h"

#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>
#include <QToolButton>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace pellom;
using namespace pellom::viewtest;

TEST(RichEditViews, CaretAndScrollAreClampedToTheText)
{
    App();
    LVRichEdit e;
    QString text;
    for (int i = 0; i < 100; ++i)
        text += QStringLiteral("line %1\n").arg(i);
    text += QStringLiteral("last");
    e.setPlainText(text);
    e.resize(300, 200);
    e.show();
    struct Case {
        int line, column;
        int expectedLine, expectedColumn;
    } cases[] = {{-3, 2, 0, 2}, {500, 99, 100, 4}, {10, -1, 10, 0}, {10, 3, 10, 3}};
    for (const auto& c : cases) {
        e.SetCurrentLine(c.line);
        e.SetCurrentPosition(c.column);
        EXPECT_EQ(e.CurrentLine(), c.expectedLine) << c.line;
        EXPECT_EQ(e.CurrentPosition(), c.expectedColumn) << c.column;
    }
    int scrolled = 0;
    // The top-line setter must emit OnVScroll for the scroll to be counted.
    QObject::connect(&e, &LVRichEdit::OnVScroll, [&] { ++scrolled; });
    e.SetTopLine(40);
    EXPECT_EQ(e.TopLine(), 40);
    EXPECT_GT(scrolled, 0);
    // A negative top line is clamped to 0.
    e.SetTopLine(-8);
    EXPECT_EQ(e.TopLine(), 0);
}

TEST(RichEditViews, KeywordsAtTheStartOfALineAreBlueAndBold)
{
    App();
    TLVRichEditor e;
    e.Statements = {"port"};
    e.setPlainText(QStringLiteral("Port=21\n   Port 21\nMaxPort=3\n"));
    e.HighlightAll();
    // Highlighting counts as a change to the content.
    EXPECT_TRUE(e.ContentChanged);
    // Highlighting is read back from each block's layout formats, where a line with a keyword
    // holds exactly one range.
    auto formats = [&](int line) { return e.document()->findBlockByNumber(line).layout()->formats(); };
    for (int line : {0, 1}) {
        const auto f = formats(line);
        ASSERT_EQ(f.size(), 1) << line;
        EXPECT_EQ(f[0].start, line == 0 ? 0 : 3);
        EXPECT_EQ(f[0].length, 4);
        EXPECT_EQ(f[0].format.foreground().color(), QColor(Qt::blue));
        EXPECT_EQ(f[0].format.fontWeight(), QFont::Bold);
    }
    // "MaxPort" does not start with a statement, so its line gets no format.
    EXPECT_TRUE(formats(2).isEmpty());
    // Refresh keeps the caret where it was.
    e.SetCurrentLine(1);
    e.SetCurrentPosition(5);
    // Refresh redoes the highlighting, and the caret set just before it must survive.
    e.Refresh();
    EXPECT_EQ(e.CurrentLine(), 1);
    EXPECT_EQ(e.CurrentPosition(), 5);
}

TEST(TrayControl, DoubleClickRunsTheDefaultItemAndTheTipIsCut)
{
    App();
    QWidget main;
    main.show();
    TTrayControl tray;
    QMenu menu;
    int toggles = 0;
    // The default action is what a double click on the tray should run.
    QAction* toggle = menu.addAction(QStringLiteral("Toggle View"), [&] { ++toggles; });
    menu.addAction(QStringLiteral("Exit"));
    menu.setDefaultAction(toggle);
    tray.SetPopupMenu(&menu);
    tray.SetMainWindow(&main);
    tray.SetIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    tray.SetShowHint(true);
    tray.SetHint(QString(70, QLatin1Char('h')));
    // Only the first 63 of the 70 characters appear in the tip.
    EXPECT_EQ(tray.ToolTip(), QString(63, QLatin1Char('h')));

    // With StartMinimized set, Loaded keeps the main window hidden until ShowApplication.
    tray.Logic.StartMinimized = true;
    tray.Loaded();
    EXPECT_FALSE(main.isVisible());
    tray.ShowApplication();
    EXPECT_TRUE(main.isVisible());

    // Offscreen there is no tray: the status window takes the clicks.
    if (tray.UsesStatusWindow()) {
        QWidget* w = tray.StatusWindow();
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isVisible());
        Shot(*w, "tray-status-window");
        const QPointF p(5, 5);
        // A real double click sent to the status window must reach the same logic as a tray double
        // click.
        QMouseEvent dbl(QEvent::MouseButtonDblClick, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
        QApplication::sendEvent(w, &dbl);
    } else {
        tray.Logic.Mouse(TTrayMouse::LeftDoubleClick);
    }
    EXPECT_EQ(toggles, 1);
    // Once disabled, a further double click must not run the default item again.
    tray.Logic.Enabled = false;
    tray.Logic.Mouse(TTrayMouse::LeftDoubleClick);
    EXPECT_EQ(toggles, 1);
}

TEST(TrayControl, StatusWindowsStayOpenDoNotOverlapAndYieldToALaterTray)
{
    App();
    TTrayControl server, monitor;
    // Status windows exist only where there is no tray, so the test has nothing to check on a
    // desktop that has one.
    if (!server.UsesStatusWindow())
        GTEST_SKIP() << "this desktop has a tray";
    server.SetHint(QStringLiteral("Pellom FTP Service"));
    server.SetShowHint(true);
    // The server is given slot 1 and the monitor keeps its default, and the checks below expect
    // the server's window above the monitor's.
    server.SetStatusSlot(1);
    monitor.SetHint(QStringLiteral("Pellom Desktop Control"));
    monitor.SetShowHint(true);
    server.Loaded();
    monitor.Loaded();
    QWidget* s = server.StatusWindow();
    QWidget* m = monitor.StatusWindow();
    ASSERT_TRUE(s && m);
    EXPECT_EQ(s->windowTitle(), QStringLiteral("Pellom FTP Service"));
    EXPECT_EQ(m->windowTitle(), QStringLiteral("Pellom Desktop Control"));
    // Both windows, frames included, must fit inside the screen's available area.
    const QRect area = s->screen()->availableGeometry();
    for (QWidget* w : {s, m})
        EXPECT_TRUE(area.contains(w->frameGeometry())) << w->windowTitle().toStdString();
    EXPECT_FALSE(s->frameGeometry().intersects(m->frameGeometry()));
    EXPECT_LT(s->frameGeometry().bottom(), m->frameGeometry().top()) << "the server's sits above the monitor's";

    // Closing it would leave no way back to the program's window and menu.
    s->close();
    // The close is refused, so the window stays visible.
    EXPECT_TRUE(s->isVisible());

    // A tray the desktop starts later takes the icon over.
    EXPECT_FALSE(server.AdoptTrayIfAvailable());
    // Replaces the tray probe, as if the desktop had just started a tray.
    server.TrayAvailable = [] { return true; };
    EXPECT_TRUE(server.AdoptTrayIfAvailable());
    EXPECT_FALSE(server.UsesStatusWindow());
    // Taking the tray over removes this control's status window, while the other control keeps its
    // own.
    EXPECT_EQ(server.StatusWindow(), nullptr);
    EXPECT_TRUE(monitor.UsesStatusWindow());
}

// Bounding box of the pixels that differ from the background.
static QRect InkBox(const QImage& img, QRgb background)
{
    // Each differing pixel is joined in as a 1x1 rectangle, so an image with no ink gives an empty
    // QRect.
    QRect box;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixel(x, y) != background)
                box |= QRect(x, y, 1, 1);
    return box;
}

TEST(DxfLabel, RotatedTextRunsBottomToTopAndStaysCentred)
{
    App();
    for (int angle : {0, 90}) {
        TdxfLabel label(QStringLiteral("Pellom server"));
        QFont f = label.font();
        f.setPixelSize(20);
        label.setFont(f);
        // A white background makes every pixel of ink differ from the colour InkBox skips.
        label.SetColor(Qt::white);
        label.SetAngle(angle);
        label.resize(200, 200);
        const QImage img = label.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect ink = InkBox(img, qRgb(255, 255, 255));
        ASSERT_FALSE(ink.isEmpty()) << angle;
        // Upright text is more than twice as wide as it is tall, and rotated text the reverse,
        // which shows the rotation took effect.
        if (angle == 0)
            EXPECT_GT(ink.width(), ink.height() * 2);
        else
            EXPECT_GT(ink.height(), ink.width() * 2);
        // At either angle, the text's centre lies within 8 pixels of the 200x200 label's centre.
        EXPECT_NEAR(ink.center().x(), 100, 8) << angle;
        EXPECT_NEAR(ink.center().y(), 100, 8) << angle;
    }
    TdxfLabel label;
    label.SetAngle(45);
    // 400 is out of range, so the angle stays 45.
    label.SetAngle(400);
    EXPECT_EQ(label.Angle(), 45);
}

TEST(DxfLabel, ACoolShadowFallsTowardsItsOrientation)
{
    App();
    TdxfLabel label(QStringLiteral("IIII"));
    QFont f = label.font();
    f.setPixelSize(30);
    label.setFont(f);
    label.SetColor(Qt::white);
    label.SetTextColor(Qt::black);
    label.resize(200, 80);
    const QRect plain = InkBox(label.grab().toImage().convertToFormat(QImage::Format_RGB32), qRgb(255, 255, 255));
    // A Cool effect facing right-bottom with depth 6 and a red shadow.
    label.SetEffect3D({dxfCool, dxfRightBottom, 6, QColor(Qt::red)});
    const QRect shaded = InkBox(label.grab().toImage().convertToFormat(QImage::Format_RGB32), qRgb(255, 255, 255));
    // The shadow adds ink only towards the bottom right, by exactly the depth on each axis, and
    // leaves the top-left corner of the text unchanged.
    EXPECT_EQ(shaded.topLeft(), plain.topLeft());
    EXPECT_EQ(shaded.bottomRight(), plain.bottomRight() + QPoint(6, 6));
}

TEST(Splash, OneWindowAtATimeWithTheVersion)
{
    App();
    ShowSplashScreen(QStringLiteral("0.1"));
    TfrmSplashScreen* s = SplashScreen();
    ASSERT_NE(s, nullptr);
    // A second call while a splash is open reuses that window and keeps its first version text.
    ShowSplashScreen(QStringLiteral("0.2"));
    EXPECT_EQ(SplashScreen(), s);
    EXPECT_EQ(s->size(), QSize(384, 288));
    EXPECT_EQ(s->lblVersionNumber->Caption(), QStringLiteral("0.1"));
    EXPECT_TRUE(s->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    Shot(*s, "splash");
    CloseSplashScreen();
    EXPECT_EQ(SplashScreen(), nullptr);
    // A second close, with no splash left, must not fail.
    CloseSplashScreen();
}

TEST(LogsightWindow, ReportsTheChosenLogOfTheSelectedKind)
{
    App();
    // The dialogs start in the configured log folder; the report fields keep
    // their start values: text over every line, today as the range.
    SetServerFolders("/srv/pellom/LvFTPSrv", "/var/log/pellom");
    // The folders are read when the window is built, so clearing them straight afterwards must not
    // change LogFolder.
    TfrmLogsightMain w;
    SetServerFolders("", "");
    EXPECT_EQ(w.LogFolder, QStringLiteral("/var/log/pellom"));
    EXPECT_EQ(w.Options.StartDate, QDate::currentDate());
    EXPECT_EQ(w.Options.EndDate, QDate::currentDate());
    EXPECT_FALSE(w.Options.UseDateRange || w.Options.HtmlOutput || w.Options.TotalsOnly);
    EXPECT_TRUE(w.rbUser->isChecked());
    // The fixture is found under the folder named by PELLOM_SOURCE.
    const QString fixture = QString::fromLatin1(std::getenv("PELLOM_SOURCE")) + "/tests/logreport/transfer_fixture.log";
    int asked = 0;
    // Kind 0 is the transfer log. Any other kind gets an empty path, as if the chooser were
    // cancelled.
    w.ChooseFile = [&](int kind) {
        ++asked;
        return kind == 0 ? fixture : QString();
    };
    QStringList errors;
    w.ShowError = [&](const QString& m) { errors << m; };
    w.resize(900, 600);
    w.show();
    // The window opens on the transfer page.
    EXPECT_EQ(w.pcPages->currentWidget(), w.TabSheet2);
    int shown = 0;
    QObject::connect(&w, &TfrmLogsightMain::ReportShown, [&] { ++shown; });
    // The report is built off the window's thread, so the test waits for ReportShown.
    w.btnOpenTrxFiles->click();
    ASSERT_TRUE(WaitUntil([&] { return shown == 1; }, 30000));
    EXPECT_TRUE(w.redTrx->toPlainText().contains(QStringLiteral("--- bobby ---")));
    Shot(w, "logsight-by-user");
    // Switching the kind reports the same log again.
    w.rbFile->setChecked(true);
    ASSERT_TRUE(WaitUntil([&] { return shown == 2; }, 30000));
    // The report by file starts with its column header and groups rows under each path.
    EXPECT_TRUE(w.redTrx->toPlainText().startsWith(QStringLiteral("Username         Date")));
    EXPECT_TRUE(w.redTrx->toPlainText().contains(QStringLiteral("--- /srv/ftp/big.iso ---")));
    EXPECT_TRUE(errors.isEmpty());

    // A log that can't be read is reported, not shown.
    w.ChooseFile = [](int) { return QStringLiteral("/nonexistent/trx202603_1.log"); };
    // Reading a missing file must report an error naming the path.
    w.btnOpenTrxFiles->click();
    ASSERT_TRUE(WaitUntil([&] { return !errors.isEmpty(); }, 30000));
    EXPECT_TRUE(errors[0].contains(QStringLiteral("/nonexistent/trx202603_1.log")));
}

TEST(LogsightWindow, RefererLinesAlternateColourByVisitor)
{
    App();
    TfrmLogsightMain w;
    w.resize(900, 600);
    w.show();
    w.pcPages->setCurrentWidget(w.TabSheet1);
    std::vector<std::string> lines;
    for (int i = 0; i < 30; ++i)
        lines.push_back("10.0.0." + std::to_string(i % 3) + " (visitor) GET /page" + std::to_string(i));
    // A line that does not parse is left out, so the viewer holds 30 blocks.
    lines.push_back("garbage line");
    bool shown = false;
    QObject::connect(&w, &TfrmLogsightMain::RefererShown, [&] { shown = true; });
    w.ShowReferers(lines);
    ASSERT_TRUE(WaitUntil([&] { return shown; }, 30000));
    EXPECT_EQ(w.reViewer->document()->blockCount(), 30);
    auto colourOf = [&](int line) {
        const auto block = w.reViewer->document()->findBlockByNumber(line);
        return block.begin().fragment().charFormat().foreground().color();
    };
    EXPECT_EQ(colourOf(0), QColor(Qt::blue));
    EXPECT_EQ(colourOf(9), QColor(Qt::blue));
    EXPECT_EQ(colourOf(10), QColor(Qt::black));
    EXPECT_EQ(colourOf(20), QColor(Qt::blue));
    // The work panel is hidden once the view is shown.
    EXPECT_FALSE(w.pnlWork->isVisible());
    Shot(w, "logsight-referers");

    // A view started by whoever was told of the last one is shown whole.
    int shownAgain = 0;
    // Starts a second view from inside the handler for the first one. That view, 2500 lines, must
    // be shown whole, and the viewer must no longer be busy afterwards.
    QObject::connect(&w, &TfrmLogsightMain::RefererShown, [&] {
        if (++shownAgain == 1)
            w.ShowReferers(std::vector<std::string>(2500, "10.0.0.9 (again) GET /x"));
    });
    w.ShowReferers(lines);
    ASSERT_TRUE(WaitUntil([&] { return shownAgain == 2; }, 30000));
    EXPECT_EQ(w.reViewer->document()->blockCount(), 2500);
    EXPECT_FALSE(w.ReferersBusy());
}

namespace {

// A log of about mib MiB: line(i) for i = 0, 1, ... until it is that large.
void WriteLog(const std::string& path, size_t mib, const std::function<std::string(size_t)>& line)
{
    // The text is written in blocks of at least 1 MiB. The loop stops at the first write that
    // reaches mib << 20 bytes, so the file is at least that large and the final write is usually
    // empty.
    std::ofstream f(path, std::ios::binary);
    std::string block;
    size_t written = 0;
    for (size_t i = 0; written < mib << 20; ++i) {
        block += line(i);
        if (block.size() >= 1 << 20) {
            f << block;
            written += block.size();
            block.clear();
        }
    }
    f << block;
}

// What reading and showing a 160 MiB log may add to the resident memory
// (the sanitizer's guard zones and freed-memory quarantine count too). Read
// whole, such a referer log took gigabytes.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kRiseLimitMiB = 1024;
#else
// The resident memory may rise by at most this many MiB during a test.
constexpr qint64 kRiseLimitMiB = 512;
#endif

} // namespace

// A large log of either kind is read off the window's thread: the click
// returns at once, timers and the read's progress go on while it reads, the
// window shows only what it lists (memory stays bounded), and a close during
// the reading ends it.
TEST(LogsightWindow, ALargeLogOfEitherKindLeavesTheWindowAnswering)
{
    App();
    testsupport::TempFolder dir;
    struct Case {
        int kind; // 0 transfer log, 1 referer log
        const char* file;
        std::function<std::string(size_t)> line;
        // -1 marks the transfer case, which checks the report's text instead of the block count.
        int listed; // lines the editor holds at the end
    };
    const Case cases[] = {
        {0, "trx202603_1.log",
         [](size_t i) {
             // The user name cycles through 500 values, which the report's user total must show.
             return "2026-03-" + std::to_string(10 + i % 19) + " 1" + std::to_string(i % 10) +
                    ":00:00 | Download | user" + std::to_string(i % 500) + " | 10.0." + std::to_string(i % 200) +
                    ".7 | /srv/ftp/pub/folder" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".bin | " +
                    std::to_string(i * 7) + "\r\n";
         },
         // Header, totals and group lines around the 200 000 rows listed.
         -1},
        {1, "20260301_1_ByReferer.log",
         [](size_t i) {
             return "10.0." + std::to_string(i % 250) + "." + std::to_string(i % 7) + ":" +
                    std::to_string(40000 + i % 9000) + " (46082.4" + std::to_string(i) +
                    ") : 20260301-1000| Referer: http://www.example.org/search?q=" + std::to_string(i * 31) +
                    " (GET /pub/index.html)\r\n";
         },
         200000 + 1}, // the lines listed and the note on the rest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // dir(name) gives a path inside the temporary folder.
        const std::string path = dir(c.file);
        WriteLog(path, 160, c.line);
        TfrmLogsightMain w;
        w.resize(900, 600);
        w.show();
        // Page 0 shows transfer logs, and page 1 referer logs.
        w.pcPages->setCurrentIndex(c.kind == 0 ? 0 : 1);
        TLVRichEditor* editor = c.kind == 0 ? w.redTrx : w.reViewer;
        QLabel* work = c.kind == 0 ? w.pnlTrxWork : w.pnlWork;
        auto busy = [&] { return c.kind == 0 ? w.TransfersBusy() : w.ReferersBusy(); };
        QStringList errors;
        w.ShowError = [&](const QString& m) { errors << m; };
        w.ChooseFile = [&](int kind) { return kind == c.kind ? QString::fromStdString(path) : QString(); };
        std::vector<int> progress;
        QStringList workTexts;
        // Progress comes in per mille. The work label's text is saved with each report, so the
        // test can check what it said while reading.
        QObject::connect(&w, &TfrmLogsightMain::ReadProgress, [&](int kind, int perMille) {
            EXPECT_EQ(kind, c.kind);
            progress.push_back(perMille);
            workTexts << work->text();
        });
        int shown = 0;
        QObject::connect(&w, c.kind == 0 ? &TfrmLogsightMain::ReportShown : &TfrmLogsightMain::RefererShown,
                         [&] { ++shown; });
        // A timer of the window's thread, counted while the log is read.
        int ticksWhileReading = 0;
        QTimer tick;
        // Ticks count only while a read is running and nothing is shown yet, which proves the
        // window's event loop kept running during the read.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (busy() && shown == 0)
                ++ticksWhileReading;
        });
        tick.start(5);

        // Resident memory is sampled and the peak reset just before the click, so PeakRiseMiB
        // measures only this read and display.
        const qint64 before = testsupport::StatusKiB("VmRSS:");
        testsupport::ResetPeakMemory();
        (c.kind == 0 ? w.btnOpenTrxFiles : w.btnOpenReferer)->click();
        // The click came back before the log was read.
        EXPECT_TRUE(busy());
        EXPECT_EQ(shown, 0);
        EXPECT_TRUE(work->isVisible());
        EXPECT_TRUE((c.kind == 0 ? w.btnStopTrx : w.btnStopReferer)->isVisible());
        // Allows up to ten minutes for a 160 MiB log.
        ASSERT_TRUE(WaitUntil([&] { return shown == 1; }, 600000));
        EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
        EXPECT_GT(ticksWhileReading, 0);
        ASSERT_GE(progress.size(), 1u);
        // Progress must never go backwards.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_TRUE(workTexts[0].startsWith(QStringLiteral("Reading ") + c.file)) << workTexts[0].toStdString();
        EXPECT_FALSE(work->isVisible());
        EXPECT_FALSE(busy());
        const qint64 rise = testsupport::PeakRiseMiB(before);
        EXPECT_LT(rise, kRiseLimitMiB) << "MiB above the start while a 160 MiB log was read and shown";
        const QString text = editor->toPlainText();
        if (c.kind == 0) {
            // The transfer report stops at 200000 rows and says how many more were left out.
            EXPECT_TRUE(text.contains(QStringLiteral("more rows not shown: a report lists at most 200000 rows.")));
            EXPECT_TRUE(text.contains(QStringLiteral("Total Users:     500")));
        } else {
            // The referer view holds 200000 lines plus one closing note.
            EXPECT_EQ(editor->document()->blockCount(), c.listed);
            EXPECT_TRUE(editor->document()->lastBlock().text().contains(QStringLiteral("more lines not shown")));
        }
        Shot(w, c.kind == 0 ? "logsight-large-transfer-log" : "logsight-large-referer-log");

        // Closed while it reads (as the window manager's close comes): the
        // reading ends, and nothing arrives afterwards.
        progress.clear();
        (c.kind == 0 ? w.btnOpenTrxFiles : w.btnOpenReferer)->click();
        // Waits for the first progress so that the close comes in the middle of a read.
        ASSERT_TRUE(WaitUntil([&] { return !progress.empty(); }, 600000));
        ASSERT_TRUE(busy());
        // The close goes through the window handle from the event loop, as a close from the window
        // manager would.
        QTimer::singleShot(0, &w, [&w] { w.windowHandle()->close(); });
        ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }, 60000));
        EXPECT_FALSE(busy());
        // Every worker must end soon after the close, or the pool does not drain in time.
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000)) << "the reading went on after the close";
        // What the finished workers posted is in the queue: deliver it all.
        QCoreApplication::sendPostedEvents();
        // The read cut short by the close must add no second view and no error.
        EXPECT_EQ(shown, 1);
        EXPECT_TRUE(errors.isEmpty());
        std::filesystem::remove(path);
    }
}

// Stop ends a reading and says so; the next log reads as usual.
TEST(LogsightWindow, StopEndsTheReading)
{
    App();
    testsupport::TempFolder dir;
    const std::string path = dir("20260301_1_ByReferer.log");
    // A 40 MiB referer log, large enough for a read still to be running when Stop is clicked.
    WriteLog(path, 40, [](size_t i) {
        return "10.0.0." + std::to_string(i % 250) + " (46082." + std::to_string(i) + ") : 20260301-1000| GET /x\n";
    });
    TfrmLogsightMain w;
    w.show();
    w.pcPages->setCurrentWidget(w.TabSheet1);
    w.ChooseFile = [&](int) { return QString::fromStdString(path); };
    int progressed = 0, shown = 0;
    QObject::connect(&w, &TfrmLogsightMain::ReadProgress, [&](int, int) { ++progressed; });
    QObject::connect(&w, &TfrmLogsightMain::RefererShown, [&] { ++shown; });
    w.btnOpenReferer->click();
    ASSERT_TRUE(WaitUntil([&] { return progressed > 0; }, 600000));
    ASSERT_TRUE(w.ReferersBusy());
    // Stop takes effect before the click returns: the viewer is no longer busy and the work
    // controls are hidden.
    w.btnStopReferer->click();
    EXPECT_FALSE(w.ReferersBusy());
    EXPECT_FALSE(w.pnlWork->isVisible());
    EXPECT_FALSE(w.btnStopReferer->isVisible());
    EXPECT_EQ(w.reViewer->toPlainText(), QStringLiteral("Stopped before the end of the log."));
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
    // Delivers anything the workers posted before they ended, so the check below would catch a
    // late view.
    QCoreApplication::sendPostedEvents(); // what the finished workers posted
    EXPECT_EQ(shown, 0);
    // With the cap at 10 lines, the viewer holds the ten lines plus the note on the rest, 11
    // blocks in all.
    w.RefererOptions.MaxLines = 10;
    w.btnOpenReferer->click();
    ASSERT_TRUE(WaitUntil([&] { return shown == 1; }, 600000));
    EXPECT_EQ(w.reViewer->document()->blockCount(), 11);
    Shot(w, "logsight-referer-capped");
}
