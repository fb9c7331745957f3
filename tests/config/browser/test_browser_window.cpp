// The administration browser on the real web administration of LvFTPSrv:
// its pages, the log download, Stop during a fetch, new windows and the
// link policy in the window, the trace file, printing and the window state.
#include "admin_site.h"
#include "browser_env.h"
#include "config/browser/browserfiles.h"
#include "config/browser/downloads.h"
#include "config/browser/fetcher.h"
#include "config/browser/widgets/browserholder.h"
#include "config/browser/widgets/httpform.h"
#include "config/browser/widgets/previewform.h"
#include "http_fixture.h"
#include "pdf_pages.h"
#include "platform/html/urlutil.h"
#include "tests/support/qt_app.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace pellom::browser;
using pellom::browsertest::AdminSite;
using pellom::browsertest::App;
using pellom::browsertest::HttpFixture;
using pellom::browsertest::Shot;
using pellom::testsupport::WaitUntil;

namespace {

// A temporary home for one test: the browser's cache, data and settings
// folders all below it.
struct PrivateHome {
    // The temporary folder is removed when the object is destroyed.
    QTemporaryDir home;
    PrivateHome()
    {
        // Cache, data and settings all point below the temporary folder, so one test's files are
        // never seen by another.
        qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        qputenv("PELLOM_WINDIR", (home.path() + "/settings").toUtf8());
    }
    QString path() const { return home.path(); }
    QString filePath(const QString& name) const { return home.filePath(name); }
};

// Joins the text runs with spaces and adds the text of every frame recursively, so checks also
// find text held in frames.
QString PageText(pellom::html::HtmlView* v)
{
    QString text;
    for (const auto& run : v->textRuns())
        text += run.text + QLatin1Char(' ');
    for (auto* f : v->frames())
        text += PageText(f);
    return text;
}

// A browser window whose dialogs and launches are recorded, not shown.
struct Window {
    THTTPForm form;
    QStringList messages, errors, opened;
    QList<QStringList> started;
    Window()
    {
        // Dialogs and launches go to lists instead of the screen or the system. StartProcess
        // reports success without starting anything.
        BrowserPanel* p = form.Panel;
        p->ShowMessage = [this](const QString& t) { messages << t; };
        p->ShowError = [this](const QString& t) { errors << t; };
        p->OpenWithDesktop = [this](const QUrl& u) { opened << u.toString(); };
        p->StartProcess = [this](const QString& program, const QStringList& args) {
            started << (QStringList{program} + args);
            return true;
        };
        // The width checked later in Registry.ini comes from this size.
        form.resize(1000, 740);
        form.show();
    }
    BrowserPanel& panel() { return *form.Panel; }
    pellom::html::HtmlHost& host() { return *form.Panel; }
    // Opens address and waits until the page and its images are in.
    void Open(const QString& address)
    {
        panel().URLComboBox->setEditText(address);
        // Get loads whatever address is in the edit field.
        panel().GetButtonClick();
        Settle();
    }
    void Settle()
    {
        auto& f = panel().Fetcher();
        // Waits until the fetcher has no pending, active or finished-but-unhandled request, for up
        // to 20 s, then handles the events those results posted.
        WaitUntil([&] { return f.PendingCount() + f.ActiveCount() + f.FinishedCount() == 0; }, 20000);
        QApplication::processEvents();
    }
    QString Text() { return PageText(panel().FrameBrowser); }
};

} // namespace

TEST(BrowserWindow, AdminPagesLoginSessionsLogsAndPrinting)
{
    App();
    AdminSite site(45);
    // On failure, prints the site's output so the reason can be seen.
    ASSERT_TRUE(site.ready) << site.Output().toStdString();
    Window w;
    // Like a start with the program name and one address: the window loads that page.
    w.form.ProcessCommandLine({QStringLiteral("PlmBrws"), site.Url(QString())});
    w.Settle();
    EXPECT_EQ(w.panel().FrameBrowser->currentUrl().toStdString(), site.Url().toStdString());
    Shot(w.form, QStringLiteral("browser-login"));

    // The configuration program's login, then the pages behind it.
    w.Open(site.LoginUrl());
    w.Open(site.Url());
    EXPECT_TRUE(w.Text().contains(QStringLiteral("Server is currently active"))) << w.Text().toStdString();
    Shot(w.form, QStringLiteral("browser-main"));
    w.Open(site.Url(QStringLiteral("/showall")));
    const QString sessions = w.Text();
    // The sessions page doesn't show the login field, so the session was accepted.
    EXPECT_FALSE(sessions.contains(QStringLiteral("edtLogin")));
    Shot(w.form, QStringLiteral("browser-sessions"));
    // After several pages, Back is enabled, the history menu is visible and the current history
    // entry is checked.
    EXPECT_TRUE(w.panel().BackButton->isEnabled());
    EXPECT_TRUE(w.form.HistoryMenuItem->menuAction()->isVisible());
    EXPECT_TRUE(w.form.HistoryItems[w.panel().FrameBrowser->historyIndex()]->isChecked());

    w.Open(site.Url(QStringLiteral("/logs")));
    EXPECT_TRUE(w.Text().contains(QStringLiteral("20010545_1_ByReferer.log"))) << w.Text().toStdString();
    Shot(w.form, QStringLiteral("browser-logs"));
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('|').toStdString();
    EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join('|').toStdString();

    // The log listing prints whole (its wide rows smaller, no empty last
    // page); printed to PDF it gives the same pages.
    const PageSet pages = w.panel().RenderPages({});
    ASSERT_GE(pages.pages.size(), 1);
    QTemporaryDir out;
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(out.filePath(QStringLiteral("logs.pdf")));
    // Pages 1 to 9999, so the whole document.
    EXPECT_TRUE(w.form.PrintDocument(printer, 1, 9999));
    EXPECT_EQ(pellom::browsertest::PdfPageCount(out.filePath(QStringLiteral("logs.pdf"))), int(pages.pages.size()));
    auto preview = w.form.BuildPreview();
    ASSERT_TRUE(preview);
    preview->resize(1000, 740);
    preview->show();
    preview->TwoPageBut->click();
    QApplication::processEvents();
    Shot(*preview, QStringLiteral("preview-admin-logs"));
    preview->close();

    // The trace: private, and the session cookie's value never in it.
    const QString trace = w.panel().Fetcher().TraceOpen()
                              ? pellom::BrowserCacheFolder(QStringLiteral("PlmBrws")) + QStringLiteral("Monitor.txt")
                              : QString();
    ASSERT_FALSE(trace.isEmpty());
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(trace).constData(), &st), 0);
    // Only the owner may read or write the trace.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile tf(trace);
    ASSERT_TRUE(tf.open(QIODevice::ReadOnly));
    const QString traced = QString::fromUtf8(tf.readAll());
    // The session cookie appears with "..." in place of its value, and no cookie of that name is
    // followed by any other character.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("PlmAdminSession_[0-9]+=\\.\\.\\.")).match(traced).hasMatch())
        << traced.toStdString();
    EXPECT_FALSE(QRegularExpression(QStringLiteral("PlmAdminSession_[0-9]+=[^.]")).match(traced).hasMatch());

    // Log links land in the per-user folder; the viewer sees only whole logs.
    bool handled = false;
    // A log link is handled by the window itself: the log is downloaded to DownloadFolder and then
    // opened through the desktop.
    w.host().hotSpotClick(w.panel().FrameBrowser, site.Url(QStringLiteral("/Log/20010501_1_ByReferer.log")), {},
                          handled);
    EXPECT_TRUE(handled);
    ASSERT_TRUE(WaitUntil([&] { return !w.opened.isEmpty(); }, 20000));
    const QString target = DownloadFolder() + QStringLiteral("/20010501_1_ByReferer.log");
    EXPECT_EQ(w.opened.value(0).toStdString(), QUrl::fromLocalFile(target).toString().toStdString());
    QFile got(target);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.readAll().toStdString(), "referer log line\r\n");

    // Cleared so the wait below notices the next download.
    w.panel().LastLogDownload.clear();
    // Encoded "../" in the name must not lead out of the download folder. The target still lies
    // there, the failed file is removed, one error is shown and nothing more is opened.
    w.host().hotSpotClick(w.panel().FrameBrowser, site.Url(QStringLiteral("/Log/..%2F..%2F.hidden.log")), {}, handled);
    ASSERT_TRUE(WaitUntil([&] { return !w.panel().LastLogDownload.isEmpty(); }, 20000));
    EXPECT_EQ(QFileInfo(w.panel().LastLogDownload).absolutePath(), DownloadFolder());
    EXPECT_EQ(w.opened.size(), 1); // the failed one is not shown
    EXPECT_FALSE(QFile::exists(w.panel().LastLogDownload));
    EXPECT_EQ(w.errors.size(), 1);

    // Window state kept in Registry.ini of the settings folder.
    w.form.close();
    QFile reg(site.settings + QStringLiteral("/Registry.ini"));
    ASSERT_TRUE(reg.open(QIODevice::ReadOnly));
    const QString regText = QString::fromUtf8(reg.readAll());
    EXPECT_TRUE(regText.contains(QStringLiteral("[Software\\Lorvantic Ltd\\Pellom\\Browser\\MainForm\\TfrmMain]")));
    EXPECT_TRUE(regText.contains(QStringLiteral("_WindowWidth=1000")));
}

TEST(BrowserWindow, StopDuringAFetch)
{
    App();
    PrivateHome home;
    HttpFixture http;
    // Only part of the body is ever sent, so the fetch stays open until it is stopped.
    QByteArray stall = HttpFixture::Ok(QByteArray(200000, 'y'));
    stall.chop(100000);
    http.replies["/stall"] = stall;
    http.replies["/page.htm"] =
        HttpFixture::Ok("<html><head><title>After</title></head><body>next page</body></html>", true, "text/html");
    Window w;
    // Stop is pressed while the document is still arriving (part of the
    // body is in).
    QTimer stopper;
    // Polls every 10 ms and clicks Cancel once the status shows body text arriving. The timer is
    // stopped first, so Cancel is clicked only once.
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        if (w.panel().CancelButton->isEnabled() && w.panel().Status1->text().startsWith(QLatin1String("Text:"))) {
            stopper.stop();
            w.panel().CancelButton->click();
        }
    });
    stopper.start(10);
    w.Open(http.Url(QStringLiteral("/stall")));
    // Exactly one message, and no error.
    EXPECT_EQ(w.messages.join('|').toStdString(), "Abort on user request");
    EXPECT_FALSE(w.panel().CancelButton->isEnabled());
    EXPECT_TRUE(w.panel().URLComboBox->isEnabled());
    // The abort flag is cleared afterwards; the next page loading normally depends on that.
    EXPECT_FALSE(w.panel().Fetcher().AbortRequested);
    // The window goes on working.
    w.Open(http.Url(QStringLiteral("/page.htm")));
    EXPECT_TRUE(w.Text().contains(QStringLiteral("next page")));
    EXPECT_EQ(w.form.windowTitle().toStdString(), "After");
}

TEST(BrowserWindow, LinksAndNewWindowsStartNoProgram)
{
    App();
    PrivateHome home;
    Window w;
    bool handled = false;
    // A local program link is handled but not run; the status line reports that it was not
    // started.
    w.host().hotSpotClick(w.panel().FrameBrowser, QStringLiteral("file:///usr/bin/tool.exe?-a"), {}, handled);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(w.started.isEmpty());
    EXPECT_TRUE(w.panel().Status3->text().contains(QStringLiteral("not started")));
    w.host().hotSpotClick(w.panel().FrameBrowser, QStringLiteral("mailto:admin@example.com"), {}, handled);
    // A mail link goes to the desktop handler.
    EXPECT_EQ(w.opened.join('|').toStdString(), "mailto:admin@example.com");
    w.host().hotSpotClick(w.panel().FrameBrowser, QStringLiteral("http://h/admin/index.htm"), {}, handled);
    // An ordinary web link is not handled here, so the view follows it itself.
    EXPECT_FALSE(handled);

    // New windows: this program with the address as its one argument.
    w.panel().Fetcher().BaseURL = QStringLiteral("http://127.0.0.1:8880/admin/");
    w.host().blankWindowRequest(w.panel().FrameBrowser, QStringLiteral("sub page.htm"));
    ASSERT_EQ(w.started.size(), 1);
    EXPECT_EQ(w.started[0].mid(1).join('|').toStdString(), "http://127.0.0.1:8880/admin/sub%20page.htm");
    // The new window is this same program.
    EXPECT_EQ(w.started[0][0], QCoreApplication::applicationFilePath());
    // A 300-character address is refused with a "too long" message, and no process is started.
    w.panel().OpenInNewBrowser(QStringLiteral("http://h/") + QString(300, 'a'));
    EXPECT_EQ(w.started.size(), 1);
    EXPECT_TRUE(w.messages.join('|').contains(QStringLiteral("too long")));
}

TEST(BrowserHolder, RefusesOtherContentTypesAndKeepsItsCookies)
{
    App();
    PrivateHome home;
    HttpFixture http;
    http.replies["/page.htm"] =
        HttpFixture::Ok("<html><head><title>Doc</title></head><body>plain page</body></html>", true, "text/html");
    // Refused while the body is still arriving.
    QByteArray binary = HttpFixture::Ok(QByteArray(200000, 'z'), true, "application/octet-stream");
    binary.chop(100000);
    http.replies["/stall.bin"] = binary;
    // Refused although the whole body came before the abort could run.
    http.replies["/small.bin"] = HttpFixture::Ok("0123456789", true, "application/octet-stream");
    // A 1 x 1 GIF.
    http.replies["/dot.gif"] = HttpFixture::Ok(
        QByteArray::fromBase64("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw=="), true, "image/gif");
    // The holder embeds its panel into this widget.
    QWidget host;
    host.resize(700, 500);
    host.show();
    const QString cookieSite = http.Url(QStringLiteral("/"));
    {
        TfrmBrowserHolder holder;
        holder.EmbedInto(&host);
        BrowserPanel* panel = holder.pnlBrowserHolder;
        ASSERT_TRUE(panel->TraceOpen());
        QStringList errors;
        panel->ShowError = [&](const QString& t) { errors << t; };
        // Messages go into the same list as errors, so a refusal must produce only its one error
        // text.
        panel->ShowMessage = [&](const QString& t) { errors << t; };
        struct Case {
            const char* path;
            const char* error; // empty: shown
        } cases[] = {
            {"/page.htm", ""},
            {"/stall.bin", "Can't handle Content Type: application/octet-stream"},
            {"/small.bin", "Can't handle Content Type: application/octet-stream"},
            {"/dot.gif", ""},
        };
        QString shown;
        for (const Case& c : cases) {
            errors.clear();
            holder.URLComboBox()->setEditText(http.Url(QString::fromLatin1(c.path)));
            panel->GetButtonClick();
            // Cancel turning disabled means the fetch is over, whether the page was shown or
            // refused.
            ASSERT_TRUE(WaitUntil([&] { return !panel->CancelButton->isEnabled(); }, 20000)) << c.path;
            EXPECT_EQ(errors.join('|').toStdString(), c.error) << c.path;
            if (!*c.error)
                shown = http.Url(QString::fromLatin1(c.path));
            // After a refusal, the view keeps showing the last page it accepted.
            EXPECT_EQ(panel->FrameBrowser->currentUrl().toStdString(), shown.toStdString()) << c.path;
            EXPECT_TRUE(panel->URLComboBox->isEnabled());
        }
        // A new window is the administration browser, not the embedding program.
        QList<QStringList> started;
        panel->StartProcess = [&](const QString& program, const QStringList& args) {
            started << (QStringList{program} + args);
            return true;
        };
        static_cast<pellom::html::HtmlHost*>(panel)->blankWindowRequest(panel->FrameBrowser, QStringLiteral("x.htm"));
        ASSERT_EQ(started.size(), 1);
        // From a holder, a new window starts PlmBrws in the test program's folder with the
        // resolved address.
        EXPECT_EQ(started[0].join('|'), QCoreApplication::applicationDirPath() + QStringLiteral("/PlmBrws|") +
                                            http.Url(QStringLiteral("/x.htm")));

        // Max-Age makes the cookie persistent; the holder is destroyed at the end of this block.
        panel->Cookies().StoreCookie(cookieSite, QStringLiteral("kept=1; Max-Age=3600; path=/"));
    }
    // A second holder (embedded again) reads what the first one wrote.
    TfrmBrowserHolder again;
    EXPECT_TRUE(again.pnlBrowserHolder->Cookies().CookiesForURL(cookieSite).contains(QStringLiteral("kept=1")))
        << again.pnlBrowserHolder->Cookies().CookiesForURL(cookieSite).toStdString();
}

TEST(BrowserWindow, DroppedFileOpensAndLeadsTheOpenDialog)
{
    App();
    PrivateHome home;
    QDir(home.path()).mkpath(QStringLiteral("My Logs"));
    const QString file = home.path() + QStringLiteral("/My Logs/20011231_1.html");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html><head><title>Daily log</title></head><body>log of the day</body></html>");
    f.close();
    Window w;
    // Before any file is opened, the open dialog starts in the program's folder.
    EXPECT_EQ(w.panel().OpenFolder(), QCoreApplication::applicationDirPath());
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(file)});
    // A drag enters the window, then drops there.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w.panel(), &enter);
    // The drag is accepted on entering the panel.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w.panel(), &drop);
    w.Settle();
    EXPECT_TRUE(w.Text().contains(QStringLiteral("log of the day"))) << w.Text().toStdString();
    EXPECT_EQ(w.form.windowTitle().toStdString(), "Daily log");
    EXPECT_EQ(pellom::html::url::LocalPath(w.panel().LastLocalFile), file) << w.panel().LastLocalFile.toStdString();
    // After the drop, the open dialog starts in the dropped file's folder, space in the name
    // included.
    EXPECT_EQ(w.panel().OpenFolder(), home.path() + QStringLiteral("/My Logs"));
}

TEST(BrowserWindow, FindAndProxyDialogs)
{
    App();
    PrivateHome home;
    const QString file = home.filePath(QStringLiteral("page.html"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html><body>alpha beta</body></html>");
    f.close();
    Window w;
    w.panel().OpenLocalFile(file);
    w.Settle();

    // Proxy: both edits are taken over on OK.
    QTimer::singleShot(0, [] {
        QWidget* dlg = QApplication::activeModalWidget();
        ASSERT_TRUE(dlg);
        Shot(*dlg, QStringLiteral("proxy"));
        const auto edits = dlg->findChildren<QLineEdit*>();
        ASSERT_EQ(edits.size(), 2);
        edits[0]->setText(QStringLiteral("proxy.lan"));
        edits[1]->setText(QStringLiteral("3128"));
        dlg->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    w.form.ProxyItem->trigger();
    EXPECT_EQ(w.panel().ProxyHost().toStdString(), "proxy.lan");
    EXPECT_EQ(w.panel().ProxyPort().toStdString(), "3128");

    // Find: a text that is not there gives the information box.
    QString told;
    // The inner timer is queued before Find Next is clicked, so it runs inside the information
    // box's modal loop, reads its text and closes it. The find dialog is then rejected so
    // trigger() returns.
    QTimer::singleShot(0, [&told] {
        QWidget* dlg = QApplication::activeModalWidget();
        ASSERT_TRUE(dlg);
        dlg->findChild<QLineEdit*>()->setText(QStringLiteral("gamma"));
        Shot(*dlg, QStringLiteral("find"));
        QTimer::singleShot(0, [&told] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            told = box->text();
            box->accept();
        });
        for (QPushButton* b : dlg->findChildren<QPushButton*>())
            if (b->text() == QLatin1String("Find Next"))
                b->click();
        static_cast<QDialog*>(dlg)->reject();
    });
    w.form.FindItem->trigger();
    EXPECT_EQ(told.toStdString(), "No further occurances of \"gamma\"");
}

TEST(BrowserHolder, RemovedDuringAFetch)
{
    App();
    PrivateHome home;
    HttpFixture http;
    // Only part of an HTML body is sent, so the fetch is still running when the holder is removed.
    QByteArray stall = HttpFixture::Ok(QByteArray(200000, 'y'), true, "text/html");
    stall.chop(100000);
    http.replies["/stall"] = stall;
    QWidget host;
    host.resize(700, 500);
    host.show();
    auto holder = std::make_unique<TfrmBrowserHolder>();
    holder->EmbedInto(&host);
    // QPointer turns null when the panel is destroyed, so the timer and the checks below can test
    // for that.
    QPointer<BrowserPanel> panel = holder->pnlBrowserHolder;
    QStringList shown;
    panel->ShowError = [&](const QString& t) { shown << t; };
    panel->ShowMessage = [&](const QString& t) { shown << t; };
    // The control page removes the browser (Embed pressed again) while the
    // document is still arriving.
    QTimer remover;
    // Destroys the holder from the timer while body text is arriving, as pressing Embed again
    // would.
    QObject::connect(&remover, &QTimer::timeout, [&] {
        if (panel && panel->CancelButton->isEnabled() && panel->Status1->text().startsWith(QLatin1String("Text:"))) {
            remover.stop();
            holder.reset();
        }
    });
    remover.start(10);
    // As the control page does it: the queued open, run by the event loop.
    holder->URLComboBox()->setEditText(http.Url(QStringLiteral("/stall")));
    // The open is queued and only starts once the event loop below runs.
    holder->PostOpenAddress();
    QEventLoop loop;
    // The loop ends when the panel is destroyed.
    QObject::connect(panel, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit); // only a guard against hanging
    loop.exec();
    EXPECT_FALSE(holder);
    EXPECT_TRUE(panel.isNull());                                   // freed once its fetch had returned
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString(); // nobody is left to read it
    // No panel is left inside the host widget.
    EXPECT_TRUE(host.findChildren<BrowserPanel*>().isEmpty());
}
