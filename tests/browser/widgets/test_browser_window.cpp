// The administration browser on the real web administration of LvFTPSrv:
// its pages, the log download, Stop during a fetch, new windows and the
// link policy in the window, the trace file, printing and the window state.
#include "admin_site.h"
#include "browser/browseraddress.h"
#include "browser/browserfiles.h"
#include "browser/downloads.h"
#include "browser/fetcher.h"
#include "browser/html/layoutclient.h"
#include "browser/html/pagetext.h"
#include "browser/html/urlutil.h"
#include "browser/widgets/browserholder.h"
#include "browser/widgets/httpform.h"
#include "browser/widgets/previewform.h"
#include "browser/widgets/prnstatusform.h"
#include "browser_env.h"
#include "http_fixture.h"
#include "pdf_pages.h"
#include "tests/support/hostile_pages.h"
#include "tests/support/qt_app.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QStringEncoder>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <csignal>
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
    QTemporaryDir home;
    PrivateHome()
    {
        qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
        qputenv("PELLOM_WINDIR", (home.path() + "/settings").toUtf8());
        // The download folder too.
        qputenv("HOME", home.path().toUtf8());
        QDir().mkpath(home.path() + "/Downloads");
    }
    QString path() const { return home.path(); }
    QString filePath(const QString& name) const { return home.filePath(name); }
    // A file below the home holding data; its path.
    QString Write(const QString& name, const QByteArray& data) const
    {
        const QString file = home.filePath(name);
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        f.write(data);
        return file;
    }
};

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
// The save dialog takes the name it suggests (saveAs, when set, instead).
struct Window {
    THTTPForm form;
    QStringList messages, errors, opened;
    QList<QStringList> started;
    QStringList asked; // folder and name of each save dialog
    QString saveAs;
    Window()
    {
        BrowserPanel* p = form.Panel;
        p->AskSaveFile = [this](const QString& folder, const QString& name) {
            asked << folder + QLatin1Char('|') + name;
            return saveAs.isEmpty() ? QDir(folder).filePath(name) : saveAs;
        };
        p->ShowMessage = [this](const QString& t) { messages << t; };
        p->ShowError = [this](const QString& t) { errors << t; };
        p->OpenWithDesktop = [this](const QUrl& u) { opened << u.toString(); };
        p->StartProcess = [this](const QString& program, const QStringList& args) {
            started << (QStringList{program} + args);
            return true;
        };
        form.resize(1000, 740);
        form.show();
    }
    BrowserPanel& panel() { return *form.Panel; }
    pellom::html::HtmlHost& host() { return *form.Panel; }
    // Opens address and waits until the page and its images are in.
    void Open(const QString& address)
    {
        panel().URLComboBox->setEditText(address);
        panel().GetButtonClick();
        Settle();
    }
    // A long page waits longer: a starved sanitizer build laid 6000 lines
    // out for over 20 s.
    bool OpenFile(const QString& file, int deadlineMs = 20000)
    {
        panel().OpenLocalFile(file);
        return Settle(deadlineMs);
    }
    bool Settle(int deadlineMs = 20000)
    {
        auto& f = panel().Fetcher();
        pellom::html::HtmlView* v = panel().FrameBrowser;
        const bool settled = WaitUntil(
            [&] {
                return f.PendingCount() + f.ActiveCount() + f.FinishedCount() == 0 && !v->isProcessing() &&
                       !v->layoutPending();
            },
            deadlineMs);
        QApplication::processEvents();
        return settled;
    }
    QString Text() { return PageText(panel().FrameBrowser); }
};

} // namespace

TEST(BrowserWindow, AdminPagesLoginSessionsLogsAndPrinting)
{
    App();
    AdminSite site(45);
    ASSERT_TRUE(site.ready) << site.Output().toStdString();
    Window w;
    w.form.ProcessCommandLine({QStringLiteral("PlmBrws"), site.Url(QString())});
    w.Settle();
    EXPECT_EQ(w.panel().FrameBrowser->currentUrl().toStdString(), site.Url().toStdString());
    Shot(w.form, QStringLiteral("browser-login"));

    // The configuration program's login: its redirection leads to the
    // session's home, and the pages lie below it.
    w.Open(site.LoginUrl());
    const QString home = w.panel().FrameBrowser->currentUrl();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(site.Url()) +
                                   QStringLiteral("s/[0-9a-f]{32}/$"))
                    .match(home)
                    .hasMatch())
        << home.toStdString();
    w.Open(home);
    EXPECT_TRUE(w.Text().contains(QStringLiteral("Server is currently active"))) << w.Text().toStdString();
    Shot(w.form, QStringLiteral("browser-main"));
    w.Open(home + QStringLiteral("showall"));
    const QString sessions = w.Text();
    EXPECT_FALSE(sessions.contains(QStringLiteral("edtLogin")));
    Shot(w.form, QStringLiteral("browser-sessions"));
    EXPECT_TRUE(w.panel().BackButton->isEnabled());
    EXPECT_TRUE(w.form.HistoryMenuItem->menuAction()->isVisible());
    EXPECT_TRUE(w.form.HistoryItems[w.panel().FrameBrowser->historyIndex()]->isChecked());

    w.Open(home + QStringLiteral("logs"));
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile tf(trace);
    ASSERT_TRUE(tf.open(QIODevice::ReadOnly));
    const QString traced = QString::fromUtf8(tf.readAll());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("PlmAdminSession_[0-9]+=\\.\\.\\.")).match(traced).hasMatch())
        << traced.toStdString();
    EXPECT_FALSE(QRegularExpression(QStringLiteral("PlmAdminSession_[0-9]+=[^.]")).match(traced).hasMatch());

    // Log links ask first, in the user's download folder under the log's
    // own name; the viewer sees only whole logs.
    bool handled = false;
    w.host().hotSpotClick(w.panel().FrameBrowser, home + QStringLiteral("Log/20010501_1_ByReferer.log"), {}, handled);
    EXPECT_TRUE(handled);
    ASSERT_TRUE(WaitUntil([&] { return !w.opened.isEmpty(); }, 20000));
    EXPECT_EQ(w.asked.join('\n').toStdString(), (DownloadFolder() + "|20010501_1_ByReferer.log").toStdString());
    EXPECT_EQ(DownloadFolder(), QDir::homePath() + "/Downloads");
    const QString target = DownloadFolder() + QStringLiteral("/20010501_1_ByReferer.log");
    EXPECT_EQ(w.opened.value(0).toStdString(), QUrl::fromLocalFile(target).toString().toStdString());
    QFile got(target);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.readAll().toStdString(), "referer log line\r\n");

    w.panel().LastLogDownload.clear();
    w.host().hotSpotClick(w.panel().FrameBrowser, home + QStringLiteral("Log/..%2F..%2F.hidden.log"), {}, handled);
    ASSERT_TRUE(WaitUntil([&] { return !w.panel().LastLogDownload.isEmpty(); }, 20000));
    EXPECT_EQ(w.asked.value(1).toStdString(), (DownloadFolder() + "|hidden.log").toStdString());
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
    // (kept within the screen's available area)
    const int width = qMin(1000, QGuiApplication::primaryScreen()->availableGeometry().width());
    EXPECT_TRUE(regText.contains(QStringLiteral("_WindowWidth=%1").arg(width))) << regText.toStdString();
}

TEST(BrowserWindow, StopDuringAFetch)
{
    App();
    PrivateHome home;
    HttpFixture http;
    QByteArray stall = HttpFixture::Ok(QByteArray(200000, 'y'));
    stall.chop(100000);
    http.replies["/stall"] = stall;
    http.replies["/page.htm"] =
        HttpFixture::Ok("<html><head><title>After</title></head><body>next page</body></html>", true, "text/html");
    Window w;
    // Stop is pressed while the stalled document is still arriving (part
    // of its body is in).
    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        const QString status = w.panel().Status1->text();
        if (w.panel().CancelButton->isEnabled() && status.startsWith(QLatin1String("Text:")) &&
            status.section(QLatin1Char(' '), 1, 1).toInt() >= 50000) {
            stopper.stop();
            w.panel().CancelButton->click();
        }
    });
    stopper.start(10);
    w.Open(http.Url(QStringLiteral("/stall")));
    EXPECT_EQ(w.messages.join('|').toStdString(), "Abort on user request");
    EXPECT_FALSE(w.panel().CancelButton->isEnabled());
    EXPECT_TRUE(w.panel().URLComboBox->isEnabled());
    EXPECT_FALSE(w.panel().Fetcher().AbortRequested);
    // The window goes on working.
    w.Open(http.Url(QStringLiteral("/page.htm")));
    EXPECT_TRUE(w.Text().contains(QStringLiteral("next page")));
    EXPECT_EQ(w.form.windowTitle().toStdString(), "After");

    // Stop during a frame's document ends the whole page: its other frames
    // are not fetched any more.
    w.messages.clear();
    http.replies["/frames.htm"] = HttpFixture::Ok("<html><frameset rows=\"*,*,*\"><frame src=\"/stall\">"
                                                  "<frame src=\"/f2.htm\"><frame src=\"/f3.htm\"></frameset></html>",
                                                  true, "text/html");
    stopper.start(10);
    w.Open(http.Url(QStringLiteral("/frames.htm")));
    EXPECT_EQ(w.messages.join('|').toStdString(), "Abort on user request");
    EXPECT_FALSE(http.heads.contains("/f2.htm"));
    EXPECT_FALSE(http.heads.contains("/f3.htm"));
    EXPECT_FALSE(w.panel().CancelButton->isEnabled());
    w.Open(http.Url(QStringLiteral("/page.htm")));
    EXPECT_TRUE(w.Text().contains(QStringLiteral("next page")));
}

TEST(BrowserWindow, LinksAndNewWindowsStartNoProgram)
{
    App();
    PrivateHome home;
    Window w;
    bool handled = false;
    w.host().hotSpotClick(w.panel().FrameBrowser, QStringLiteral("file:///usr/bin/tool.exe?-a"), {}, handled);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(w.started.isEmpty());
    EXPECT_TRUE(w.panel().Status3->text().contains(QStringLiteral("not started")));
    w.host().hotSpotClick(w.panel().FrameBrowser, QStringLiteral("mailto:admin@example.com"), {}, handled);
    EXPECT_EQ(w.opened.join('|').toStdString(), "mailto:admin@example.com");
    w.host().hotSpotClick(w.panel().FrameBrowser, QStringLiteral("http://h/admin/index.htm"), {}, handled);
    EXPECT_FALSE(handled);

    // New windows: this program with the address as its one argument.
    w.panel().Fetcher().BaseURL = QStringLiteral("http://127.0.0.1:8880/admin/");
    w.host().blankWindowRequest(w.panel().FrameBrowser, QStringLiteral("sub page.htm"));
    ASSERT_EQ(w.started.size(), 1);
    EXPECT_EQ(w.started[0].mid(1).join('|').toStdString(), "http://127.0.0.1:8880/admin/sub%20page.htm");
    EXPECT_EQ(w.started[0][0], QCoreApplication::applicationFilePath());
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
            ASSERT_TRUE(WaitUntil([&] { return !panel->CancelButton->isEnabled(); }, 20000)) << c.path;
            EXPECT_EQ(errors.join('|').toStdString(), c.error) << c.path;
            if (!*c.error)
                shown = http.Url(QString::fromLatin1(c.path));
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
        EXPECT_EQ(started[0].join('|'), QCoreApplication::applicationDirPath() + QStringLiteral("/PlmBrws|") +
                                            http.Url(QStringLiteral("/x.htm")));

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
    EXPECT_EQ(w.panel().OpenFolder(), QCoreApplication::applicationDirPath());
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(file)});
    // A drag enters the window, then drops there.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w.panel(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w.panel(), &drop);
    w.Settle();
    EXPECT_TRUE(w.Text().contains(QStringLiteral("log of the day"))) << w.Text().toStdString();
    EXPECT_EQ(w.form.windowTitle().toStdString(), "Daily log");
    EXPECT_EQ(pellom::html::url::LocalPath(w.panel().LastLocalFile), file) << w.panel().LastLocalFile.toStdString();
    EXPECT_EQ(w.panel().OpenFolder(), home.path() + QStringLiteral("/My Logs"));
}

TEST(BrowserWindow, FindAndProxyDialogs)
{
    App();
    PrivateHome home;
    const QString file = home.Write(QStringLiteral("page.html"), "<html><body>alpha beta</body></html>");
    Window w;
    w.OpenFile(file);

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
    QByteArray stall = HttpFixture::Ok(QByteArray(200000, 'y'), true, "text/html");
    stall.chop(100000);
    http.replies["/stall"] = stall;
    QWidget host;
    host.resize(700, 500);
    host.show();
    auto holder = std::make_unique<TfrmBrowserHolder>();
    holder->EmbedInto(&host);
    QPointer<BrowserPanel> panel = holder->pnlBrowserHolder;
    QStringList shown;
    panel->ShowError = [&](const QString& t) { shown << t; };
    panel->ShowMessage = [&](const QString& t) { shown << t; };
    // The control page removes the browser (Embed pressed again) while the
    // document is still arriving.
    QTimer remover;
    QObject::connect(&remover, &QTimer::timeout, [&] {
        if (panel && panel->CancelButton->isEnabled() && panel->Status1->text().startsWith(QLatin1String("Text:"))) {
            remover.stop();
            holder.reset();
        }
    });
    remover.start(10);
    // As the control page does it: the queued open, run by the event loop.
    holder->URLComboBox()->setEditText(http.Url(QStringLiteral("/stall")));
    holder->PostOpenAddress();
    QEventLoop loop;
    QObject::connect(panel, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit); // only a guard against hanging
    loop.exec();
    EXPECT_FALSE(holder);
    EXPECT_TRUE(panel.isNull());                                   // freed once its fetch had returned
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString(); // nobody is left to read it
    EXPECT_TRUE(host.findChildren<BrowserPanel*>().isEmpty());
}

namespace {

// Clicks the first link whose text is word in the window's page.
void ClickLink(Window& w, const QString& word)
{
    pellom::html::HtmlView* v = w.panel().FrameBrowser;
    for (const auto& run : v->textRuns())
        if (run.text == word) {
            QTest::mouseClick(v->findChild<QScrollArea*>()->widget(), Qt::LeftButton, {}, run.box.center());
            return;
        }
    ADD_FAILURE() << "no link " << word.toStdString();
}

void ClickButton(Window& w)
{
    for (QWidget* c : w.panel().FrameBrowser->formControls())
        if (auto* b = qobject_cast<QPushButton*>(c))
            b->click();
}

// Logs in to the administration through its login form; the page after it.
QString LogIn(Window& w, AdminSite& site)
{
    w.Open(site.Url());
    auto* user = w.panel().FrameBrowser->findChild<QLineEdit*>(QStringLiteral("edtLogin"));
    auto* password = w.panel().FrameBrowser->findChild<QLineEdit*>(QStringLiteral("edtPassword"));
    if (!user || !password)
        return QStringLiteral("no login form: ") + w.Text();
    user->setText(QString::fromLatin1(AdminSite::kLogin));
    password->setText(QString::fromLatin1(AdminSite::kPassword));
    QTest::keyClick(password, Qt::Key_Return);
    WaitUntil([&] { return w.Text().contains(QStringLiteral("Server is currently active")); }, 20000);
    w.Settle();
    return w.Text();
}

QStringList CookieNames(const QByteArray& header)
{
    QStringList names;
    for (const QByteArray& part : header.split(';'))
        if (const QByteArray name = part.trimmed().split('=').value(0); !name.isEmpty())
            names << QString::fromLatin1(name);
    names.sort();
    return names;
}

} // namespace

TEST(BrowserWindow, SameSiteCookiesTable)
{
    App();
    PrivateHome home;
    // The administration's site, another site (another loopback address)
    // and another port of the administration's host (the same site).
    HttpFixture admin, near;
    HttpFixture other(QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(other.isListening()) << "127.0.0.2 can't be bound";
    admin.replies["/set"] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                            "Set-Cookie: s=1; SameSite=Strict\r\nSet-Cookie: l=1; SameSite=lax\r\n"
                            "Set-Cookie: d=1\r\nSet-Cookie: n=1; SameSite=None\r\nContent-Length: 3\r\n\r\nset";
    struct Case {
        QByteArray from; // "other", "near" or "typed"
        QByteArray kind; // how the page reaches the administration
        QByteArray sent; // cookie names the administration got
        QByteArray site; // the Sec-Fetch-Site it got
    };
    std::vector<Case> cases = {
        {"other", "img", "", "cross-site"},         {"other", "css", "", "cross-site"},
        {"other", "frame", "", "cross-site"},       {"other", "post", "", "cross-site"},
        {"other", "redir-img", "", "cross-site"},   {"other", "get", "d l", "cross-site"},
        {"other", "link", "d l", "cross-site"},     {"other", "refresh", "d l", "cross-site"},
        {"other", "redir-link", "d l", "cross-site"}, {"near", "img", "d l s", "same-site"},
        {"near", "post", "d l s", "same-site"},     {"near", "frame", "d l s", "same-site"},
        {"typed", "typed", "d l s", "none"},
    };
    // A reply that names the administration in a header never makes the
    // page the administration's: not as a Location of a reply that is no
    // redirection, nor inside another header. (Its images would otherwise
    // count as the administration's own.)
    const QList<QByteArray> spoofs = {"Location: %1", "location:%1", "LOCATION : %1", "X-Note: location: %1",
                                      "Content-Location: %1", "Set-Cookie: a=1; location: %1"};
    const QList<QByteArray> statuses = {"200 OK", "201 Created", "203 Non-Authoritative", "404 Not Found",
                                        "500 Server Error"};
    for (int f = 0; f < spoofs.size(); ++f)
        for (const QByteArray& status : statuses)
            cases.push_back({"other", "spoof-" + QByteArray::number(f) + "-" + status.left(3), "", "cross-site"});
    Window w;
    w.Open(admin.Url(QStringLiteral("/set")));
    for (const Case& c : cases) {
        const QString from = QString::fromLatin1(c.from), kind = QString::fromLatin1(c.kind);
        SCOPED_TRACE((c.from + " " + c.kind).toStdString());
        const QByteArray probe = "/" + c.from + "-" + c.kind;
        admin.replies[probe] = HttpFixture::Ok("<html><body>probe</body></html>", true, "text/html");
        const QString target = admin.Url(QString::fromLatin1(probe));
        HttpFixture& site = from == QLatin1String("near") ? near : other;
        const QByteArray page = "/" + c.kind + ".htm";
        const QByteArray redirect = "/r" + probe;
        site.replies[redirect] =
            "HTTP/1.1 302 Found\r\nLocation: " + target.toLatin1() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        const QString t = target, r = site.Url(QString::fromLatin1(redirect));
        const QMap<QString, QString> pages{
            {"img", "<img src=\"" + t + "\">"},
            {"css", "<link rel=\"stylesheet\" href=\"" + t + "\"><p>styled</p>"},
            {"frame", "<frameset cols=\"*,*\"><frame src=\"" + t + "\"><frame src=\"/none\"></frameset>"},
            {"post", "<form method=\"post\" action=\"" + t + "\"><input type=submit value=Go></form>"},
            {"get", "<form method=\"get\" action=\"" + t + "\"><input type=submit value=Go></form>"},
            {"link", "<a href=\"" + t + "\">go</a>"},
            {"refresh", "<meta http-equiv=\"refresh\" content=\"0;url=" + t + "\">wait"},
            {"redir-img", "<img src=\"" + r + "\">"},
            {"redir-link", "<a href=\"" + r + "\">go</a>"},
        };
        if (kind == QLatin1String("typed")) {
            w.Open(target);
        } else if (kind.startsWith(QLatin1String("spoof"))) {
            const QList<QByteArray> parts = c.kind.split('-');
            const QByteArray status = statuses[std::find_if(statuses.begin(), statuses.end(), [&](const QByteArray& x) {
                                                   return x.startsWith(parts[2]);
                                               }) - statuses.begin()];
            QByteArray header = spoofs[parts[1].toInt()];
            header.replace("%1", admin.Url(QStringLiteral("/")).toLatin1());
            // A relative image would go to the administration if the page
            // were taken for one of its own.
            const QByteArray body = "<html><body><img src=\"" + t.toLatin1() + "\"><img src=\"/rel" + probe +
                                    "\">spoof</body></html>";
            site.replies[page] = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\n" + header +
                                 "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
            w.Open(site.Url(QString::fromLatin1(page)));
            EXPECT_EQ(w.panel().FrameBrowser->currentUrl(), site.Url(QString::fromLatin1(page)));
            EXPECT_EQ(w.panel().URLComboBox->currentText(), site.Url(QString::fromLatin1(page)));
        } else {
            // (A frameset is no body's content.)
            const QByteArray inner = pages[kind].toUtf8();
            site.replies[page] = HttpFixture::Ok(
                kind == QLatin1String("frame") ? "<html>" + inner + "</html>" : "<html><body>" + inner + "</body></html>",
                true, "text/html");
            w.Open(site.Url(QString::fromLatin1(page)));
            if (kind == QLatin1String("post") || kind == QLatin1String("get"))
                ClickButton(w);
            else if (kind.endsWith(QLatin1String("link")))
                ClickLink(w, QStringLiteral("go"));
        }
        ASSERT_TRUE(WaitUntil([&] { return admin.heads.contains(probe); }, 20000));
        w.Settle();
        EXPECT_EQ(CookieNames(admin.CookieSent(probe)).join(' ').toStdString(), c.sent.toStdString());
        EXPECT_EQ(admin.HeaderSent(probe, "Sec-Fetch-Site").toStdString(), c.site.toStdString());
        // Posts say where they come from.
        EXPECT_EQ(admin.HeaderSent(probe, "Origin").toStdString(),
                  kind == QLatin1String("post") ? site.Url(QString()).toStdString() : "");
        EXPECT_FALSE(admin.heads.contains("/rel" + probe));
        EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join('|').toStdString();
    }
}

TEST(BrowserWindow, CookieFloodLeavesTheLoginWorkingAcrossARestart)
{
    App();
    AdminSite site;
    ASSERT_TRUE(site.ready) << site.Output().toStdString();
    // A page on another port of the administration's host sets 60 big
    // persistent cookies: together far more than the server takes in a head.
    HttpFixture near;
    QByteArray flood = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
    for (int i = 0; i < 60; ++i)
        flood += "Set-Cookie: flood" + QByteArray::number(i) + "=" + QByteArray(1000, 'x') +
                 "; Max-Age=86400; Path=/\r\n";
    flood += "Content-Length: 5\r\n\r\nflood";
    near.replies["/flood"] = flood;
    const auto logIn = [&](Window& w) { return LogIn(w, site); };
    {
        Window w;
        w.Open(near.Url(QStringLiteral("/flood")));
        EXPECT_LE(w.panel().Cookies().CookiesForURL(site.Url()).toUtf8().size(), 8 * 1024);
        EXPECT_TRUE(logIn(w).contains(QStringLiteral("Server is currently active")));
        // The pages behind the login follow (below the session's prefix).
        w.Open(w.panel().FrameBrowser->currentUrl() + QStringLiteral("logs"));
        EXPECT_TRUE(w.Text().contains(QStringLiteral("ByReferer.log"))) << w.Text().toStdString();
        EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join('|').toStdString();
        w.form.close();
    }
    // The next start reads the flood back (bounded) and the login still works.
    {
        Window w;
        EXPECT_GE(w.panel().Cookies().Cookies().size(), 10u);
        EXPECT_TRUE(logIn(w).contains(QStringLiteral("Server is currently active")));
        const QString home = w.panel().FrameBrowser->currentUrl();
        // Options > Clear Cookies empties the store and its file.
        w.form.ClearCookiesItem->trigger();
        EXPECT_TRUE(w.panel().Cookies().Cookies().empty());
        QFile jar(w.panel().Cookies().FileName());
        ASSERT_TRUE(jar.open(QIODevice::ReadOnly));
        EXPECT_EQ(jar.readAll().size(), 0);
        w.Open(home + QStringLiteral("logs"));
        EXPECT_FALSE(w.Text().contains(QStringLiteral("ByReferer.log")));
    }
}

// A page on another port of the administration's host (any local user can
// serve one) sets as many cookies as it may, small or large, while the
// administrator is logged in: the session stays, in the real server.
TEST(BrowserWindow, AnotherPortsCookiesLeaveTheAdministrationLoggedIn)
{
    App();
    AdminSite site;
    ASSERT_TRUE(site.ready) << site.Output().toStdString();
    HttpFixture near;
    const auto setter = [](int count, int size, const QByteArray& attributes) {
        QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
        for (int i = 0; i < count; ++i)
            reply += "Set-Cookie: c" + QByteArray::number(size) + "x" + QByteArray::number(i) + "=" +
                     QByteArray(size, 'x') + attributes + "\r\n";
        return reply + "Content-Length: 3\r\n\r\nset";
    };
    near.replies["/small"] = setter(50, 10, "; Path=/");
    near.replies["/persistent"] = setter(60, 10, "; Path=/; Max-Age=86400");
    near.replies["/large"] = setter(4, 4000, "; Path=/");
    near.replies["/prefix"] = setter(20, 1000, "; Path=/s/");
    Window w;
    ASSERT_TRUE(LogIn(w, site).contains(QStringLiteral("Server is currently active")));
    const QString home = w.panel().FrameBrowser->currentUrl();
    for (const char* path : {"/small", "/persistent", "/large", "/prefix"}) {
        SCOPED_TRACE(path);
        // The other port's page, then the administration's pages again.
        w.Open(near.Url(QString::fromLatin1(path)));
        ASSERT_TRUE(w.Text().contains(QStringLiteral("set"))) << w.Text().toStdString();
        w.Open(home + QStringLiteral("logs"));
        EXPECT_TRUE(w.Text().contains(QStringLiteral("ByReferer.log"))) << w.Text().toStdString();
        w.Open(home);
        EXPECT_TRUE(w.Text().contains(QStringLiteral("Server is currently active"))) << w.Text().toStdString();
    }
    EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join('|').toStdString();
}

// A document cut short says so where it ends and in the status bar: a
// server that stops sending, one that closes early, and one that drips a
// byte now and then (it would hold the load for ever) are all cut.
TEST(BrowserWindow, DocumentsCutShortSaySo)
{
    App();
    PrivateHome home;
    HttpFixture http;
    const QByteArray head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4000\r\nConnection: close\r\n\r\n";
    const QByteArray part = "<html><body><p>first part</p>" + QByteArray(1000, ' ');
    http.replies["/stall"] = head + part; // then nothing
    http.replies["/short"] = head + part; // then the server closes
    http.replies["/whole.htm"] = HttpFixture::Ok("<html><body>whole page</body></html>", true, "text/html");
    // A server that sends a byte every 100 ms, without end.
    QTcpServer drip;
    ASSERT_TRUE(drip.listen(QHostAddress::LocalHost, 0));
    QList<QPointer<QTcpSocket>> dripping;
    QObject::connect(&drip, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = drip.nextPendingConnection()) {
            s->write(head + "<html><body><p>dripped</p>");
            dripping << s;
        }
    });
    QTimer dripper;
    QObject::connect(&dripper, &QTimer::timeout, [&] {
        for (const auto& s : dripping)
            if (s && s->state() == QAbstractSocket::ConnectedState)
                s->write(" ");
    });
    dripper.start(100);
    struct Case {
        QString address;
        const char* text; // shown, as far as it came
        const char* why;  // in the note where it ends
    } cases[] = {
        {http.Url(QStringLiteral("/stall")), "first part", "The server sent nothing for 0.5 seconds"},
        {http.Url(QStringLiteral("/short")), "first part", "arrived cut short"},
        {QStringLiteral("http://127.0.0.1:%1/drip").arg(drip.serverPort()), "dripped",
         "The document took more than 2 seconds to arrive"},
    };
    Window w;
    w.panel().Fetcher().TransferTimeoutMs = 500;
    w.panel().Fetcher().LoadDeadlineMs = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        w.Open(c.address);
        const QString text = w.Text();
        EXPECT_TRUE(text.contains(QLatin1String(c.text))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("This document arrived cut short"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(c.why))) << text.toStdString();
        EXPECT_EQ(w.panel().Status2->text().toStdString(), "INCOMPLETE");
        EXPECT_FALSE(w.panel().CancelButton->isEnabled());
        EXPECT_TRUE(w.panel().URLComboBox->isEnabled());
    }
    Shot(w.form, QStringLiteral("browser-cut-document"));
    w.Open(http.Url(QStringLiteral("/whole.htm")));
    EXPECT_TRUE(w.Text().contains(QStringLiteral("whole page")));
    EXPECT_FALSE(w.Text().contains(QStringLiteral("cut short")));
    EXPECT_EQ(w.panel().Status2->text().toStdString(), "DONE");
    EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join('|').toStdString();
}

// The window's notices ("Abort on user request", an error) wait for no
// answer, and a close of the window ends them: none keeps a windowless
// program alive.
TEST(BrowserWindow, NoticesAreNotModalAndEndWithTheWindow)
{
    App();
    PrivateHome home;
    THTTPForm form;
    form.show();
    QList<QPointer<QMessageBox>> boxes;
    for (const auto& show : {form.Panel->ShowMessage, form.Panel->ShowError}) {
        show(QStringLiteral("Abort on user request"));
        const QList<QMessageBox*> now = form.Panel->findChildren<QMessageBox*>();
        ASSERT_EQ(now.size(), boxes.size() + 1);
        boxes << now.last();
        EXPECT_TRUE(boxes.last()->isVisible());
        EXPECT_EQ(boxes.last()->windowModality(), Qt::NonModal);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    form.close();
    EXPECT_TRUE(WaitUntil([&] { return std::all_of(boxes.begin(), boxes.end(), [](const auto& b) { return !b; }); },
                          60000));
}

// A style sheet that drips: waiting for it is no silence of the layout's
// (it was ended as hung, the page shown without its styles under a false
// "processor time" note), it gets what its page left of the deadline, and
// it is left out, saying so, the page marked INCOMPLETE.
TEST(BrowserWindow, ADrippingStyleSheetIsLeftOutWithinThePagesDeadline)
{
    App();
    PrivateHome home;
    QTcpServer drip;
    ASSERT_TRUE(drip.listen(QHostAddress::LocalHost, 0));
    QList<QPointer<QTcpSocket>> dripping;
    QObject::connect(&drip, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = drip.nextPendingConnection()) {
            s->write("HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 4000\r\n\r\nbody { color: red }");
            dripping << s;
        }
    });
    QTimer dripper;
    QObject::connect(&dripper, &QTimer::timeout, [&] {
        for (const auto& s : dripping)
            if (s && s->state() == QAbstractSocket::ConnectedState)
                s->write(" ");
    });
    dripper.start(100);
    HttpFixture http;
    http.replies["/styled.htm"] =
        HttpFixture::Ok(QStringLiteral("<html><head><link rel=stylesheet href=\"http://127.0.0.1:%1/s.css\"></head>"
                                       "<body><p>styled page</p></body></html>")
                            .arg(drip.serverPort())
                            .toUtf8(),
                        true, "text/html");
    // The page itself comes a while after it was asked for.
    http.hold = {"/styled.htm"};
    QTimer releaser;
    releaser.setSingleShot(true);
    QObject::connect(&releaser, &QTimer::timeout, [&] { http.Release("/styled.htm"); });
    QTimer asked;
    QObject::connect(&asked, &QTimer::timeout, [&] {
        if (http.requests > 0 && !releaser.isActive() && http.hold.contains("/styled.htm"))
            releaser.start(1000);
    });
    asked.start(10);
    pellom::html::LayoutClient::Instance().SetSilenceMs(500);
    Window w;
    w.panel().Fetcher().LoadDeadlineMs = 4000;
    w.panel().Fetcher().TransferTimeoutMs = 10000;
    w.Open(http.Url(QStringLiteral("/styled.htm")));
    pellom::html::LayoutClient::Instance().SetSilenceMs(0);
    const QString text = w.Text();
    const pellom::html::DocumentStats st = w.panel().FrameBrowser->stats();
    EXPECT_TRUE(text.contains(QLatin1String("styled page"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Style sheets that did not arrive whole are left out")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("processor time"))) << text.toStdString();
    EXPECT_FALSE(st.unstyled);
    EXPECT_EQ(st.sheetsLeftOut, 1);
    EXPECT_EQ(w.panel().Status2->text().toStdString(), "INCOMPLETE");
    // The sheet had what the page left of its 4 seconds.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("took more than ([0-9.]+) seconds")).match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    EXPECT_LT(m.captured(1).toDouble(), 3.5);
    EXPECT_GT(m.captured(1).toDouble(), 0);
    EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join('|').toStdString();
    Shot(w.form, QStringLiteral("browser-sheet-left-out"));
}

// Closing the window while a document is on its way, or while a page that
// would take minutes is laid out, ends the load or the layout at once and
// asks nothing ("Abort on user request" was left on screen, the program
// waiting for it to be answered).
TEST(BrowserWindow, ClosingDuringALoadOrALayoutEndsItWithoutAWord)
{
    App();
    PrivateHome home;
    HttpFixture http;
    http.hold = {"/held"};
    http.replies["/held"] = HttpFixture::Ok("<html><body>late</body></html>", true, "text/html");
    http.replies["/hostile.htm"] = HttpFixture::Ok(
        pellom::testsupport::FindHostilePage(QStringLiteral("selectorsbudget"))->html, true, "text/html");
    for (const char* path : {"/held", "/hostile.htm"}) {
        SCOPED_TRACE(path);
        Window w;
        pellom::html::HtmlView* v = w.panel().FrameBrowser;
        // The close comes from the event loop as the window's close would:
        // while the document waits, or while its layout is due.
        bool closed = false, shownFirst = true;
        QList<qint64> busy;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            const bool waiting = http.Waiting("/held");
            busy = pellom::html::LayoutClient::Instance().BusyProcessIds();
            if (!waiting && busy.isEmpty())
                return;
            closer.stop();
            shownFirst = !v->textRuns().isEmpty();
            w.form.close();
            closed = true;
        });
        closer.start(5);
        w.panel().URLComboBox->setEditText(http.Url(QString::fromLatin1(path)));
        w.panel().GetButtonClick();
        ASSERT_TRUE(WaitUntil([&] { return closed && !v->isProcessing(); }, 30000));
        EXPECT_FALSE(shownFirst);
        EXPECT_FALSE(w.form.isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join('|').toStdString();
        EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('|').toStdString();
        EXPECT_TRUE(v->textRuns().isEmpty());
        EXPECT_FALSE(v->layoutPending());
        // The process laying the page out was ended with it.
        for (qint64 pid : busy)
            EXPECT_TRUE(WaitUntil([&] { return ::kill(pid_t(pid), 0) != 0; }, 10000)) << pid;
        http.Release("/held");
    }
}

TEST(BrowserWindow, LoadsThatOverlapAskNothing)
{
    App();
    PrivateHome home;
    HttpFixture http;
    const auto page = [](const QByteArray& body) { return HttpFixture::Ok("<html><body>" + body + "</body></html>", true, "text/html"); };
    http.replies["/start.htm"] = page("<a href=\"/held1\">one</a> <a href=\"/two.htm\">two</a>");
    http.replies["/held1"] = page("first");
    http.replies["/two.htm"] = page("second");
    http.replies["/frames.htm"] = HttpFixture::Ok(
        "<html><frameset cols=\"*,*\"><frame src=\"/fa.htm\"><frame src=\"/fb.htm\"></frameset></html>", true,
        "text/html");
    http.replies["/fa.htm"] = page("<meta http-equiv=\"refresh\" content=\"1;url=/helda\">a");
    http.replies["/fb.htm"] = page("<meta http-equiv=\"refresh\" content=\"1;url=/heldb\">b");
    http.replies["/helda"] = page("frame a again");
    http.replies["/heldb"] = page("frame b again");
    http.hold = {"/held1", "/helda", "/heldb", "/silent"};
    Window w;

    // A second click while the first link's page is on its way: the second
    // wins, without a word.
    w.Open(http.Url(QStringLiteral("/start.htm")));
    QTimer second;
    QObject::connect(&second, &QTimer::timeout, [&] {
        if (http.Waiting("/held1")) {
            second.stop();
            ClickLink(w, QStringLiteral("two"));
        }
    });
    second.start(5);
    ClickLink(w, QStringLiteral("one"));
    ASSERT_TRUE(WaitUntil([&] { return w.Text().contains(QStringLiteral("second")); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return !w.panel().CancelButton->isEnabled(); }, 20000));
    EXPECT_EQ(w.panel().FrameBrowser->currentUrl(), http.Url(QStringLiteral("/two.htm")));
    EXPECT_EQ(w.panel().URLComboBox->currentText(), http.Url(QStringLiteral("/two.htm")));
    http.Release("/held1");

    // Two frames refreshing at once: both are loaded side by side.
    QTimer both;
    QObject::connect(&both, &QTimer::timeout, [&] {
        if (http.Waiting("/helda") && http.Waiting("/heldb")) {
            both.stop();
            http.Release("/heldb");
            http.Release("/helda");
        }
    });
    both.start(5);
    w.Open(http.Url(QStringLiteral("/frames.htm")));
    ASSERT_TRUE(WaitUntil([&] { return w.Text().contains(QStringLiteral("a again")) && w.Text().contains(QStringLiteral("b again")); }, 20000))
        << w.Text().toStdString();
    EXPECT_EQ(w.panel().URLComboBox->currentText(), http.Url(QStringLiteral("/frames.htm")));

    // A server that answers nothing: an error page after the time-out, and
    // the window is ready again.
    w.panel().Fetcher().TransferTimeoutMs = 500;
    w.Open(http.Url(QStringLiteral("/silent")));
    EXPECT_TRUE(w.Text().contains(QStringLiteral("sent nothing"))) << w.Text().toStdString();
    EXPECT_FALSE(w.panel().CancelButton->isEnabled());
    EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join('|').toStdString();
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('|').toStdString();
}

TEST(BrowserWindow, TheAddressBoxShowsTheDocumentShown)
{
    App();
    PrivateHome home;
    HttpFixture http;
    const auto page = [](const QByteArray& body) { return HttpFixture::Ok("<html><body>" + body + "</body></html>", true, "text/html"); };
    http.replies["/r"] = "HTTP/1.1 302 Found\r\nLocation: /landing.htm\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    http.replies["/landing.htm"] = page("<a href=\"/fs.htm\">next</a>");
    http.replies["/fs.htm"] = HttpFixture::Ok(
        "<html><frameset cols=\"*,*\"><frame src=\"/in1.htm\"><frame src=\"/in2.htm\"></frameset></html>", true,
        "text/html");
    http.replies["/in1.htm"] = page("<a href=\"/in3.htm\">inner</a>");
    http.replies["/in2.htm"] = page("two");
    http.replies["/in3.htm"] = page("three");
    Window w;
    const auto box = [&] { return w.panel().URLComboBox->currentText().toStdString(); };
    // Typed and opened: the box then shows where the redirection led.
    QApplication::setActiveWindow(&w.form);
    w.panel().URLComboBox->setFocus();
    w.panel().URLComboBox->setEditText({});
    QTest::keyClicks(w.panel().URLComboBox->lineEdit(), http.Url(QStringLiteral("/r")));
    QTest::keyClick(w.panel().URLComboBox->lineEdit(), Qt::Key_Return);
    w.Settle();
    EXPECT_EQ(box(), http.Url(QStringLiteral("/landing.htm")).toStdString());
    ClickLink(w, QStringLiteral("next"));
    ASSERT_TRUE(WaitUntil([&] { return w.panel().FrameBrowser->frames().size() == 2; }, 20000));
    w.Settle();
    EXPECT_EQ(box(), http.Url(QStringLiteral("/fs.htm")).toStdString());
    // A link inside a frame: the window still shows the frameset.
    pellom::html::HtmlView* left = w.panel().FrameBrowser->frames()[0];
    for (const auto& run : left->textRuns())
        if (run.text == QLatin1String("inner"))
            QTest::mouseClick(left->findChild<QScrollArea*>()->widget(), Qt::LeftButton, {}, run.box.center());
    ASSERT_TRUE(WaitUntil([&] { return w.Text().contains(QStringLiteral("three")); }, 20000));
    EXPECT_EQ(box(), http.Url(QStringLiteral("/fs.htm")).toStdString());
    // Save URL keeps the shown document's address, not what was typed over it.
    w.panel().URLComboBox->setEditText(QStringLiteral("http://typed.example/"));
    w.panel().SaveURL->click();
    EXPECT_GE(w.panel().URLComboBox->findText(http.Url(QStringLiteral("/fs.htm")), Qt::MatchExactly), 0);
    EXPECT_LT(w.panel().URLComboBox->findText(QStringLiteral("http://typed.example/"), Qt::MatchExactly), 0);
    w.panel().BackButton->click();
    w.Settle();
    EXPECT_EQ(box(), http.Url(QStringLiteral("/landing.htm")).toStdString());
}

TEST(BrowserWindow, DownloadsAskInTheDownloadFolderAndLogsStayUnderTheCap)
{
    App();
    PrivateHome home;
    HttpFixture http;
    http.replies["/tool.bin"] = HttpFixture::Ok("0123456789", true, "application/octet-stream");
    http.replies["/small.log"] = HttpFixture::Ok("<img src=x> small log\r\n", true, "text/x-log");
    http.replies["/big.log"] = HttpFixture::Ok(QByteArray(3000, 'L'), true, "text/x-log");
    http.replies["/page.htm"] = HttpFixture::Ok("<html><body>page</body></html>", true, "text/html");
    Window w;
    const QString folder = home.path() + QStringLiteral("/Downloads");
    w.Open(http.Url(QStringLiteral("/page.htm")));

    // A document that is no page, text or image is not shown but offered.
    w.Open(http.Url(QStringLiteral("/tool.bin")));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(folder + "/tool.bin"); }, 20000));
    EXPECT_EQ(w.asked.join('\n').toStdString(), (folder + "|tool.bin").toStdString());
    EXPECT_EQ(w.panel().FrameBrowser->currentUrl(), http.Url(QStringLiteral("/page.htm")));
    QFile tool(folder + "/tool.bin");
    ASSERT_TRUE(tool.open(QIODevice::ReadOnly));
    EXPECT_EQ(tool.readAll(), "0123456789");

    // A log link asks, then the log is shown by the desktop's viewer; one
    // larger than the cap leaves nothing behind.
    w.panel().MaxLogBytes = 1000;
    bool handled = false;
    struct Case {
        const char* path;
        bool kept;
    } logs[] = {{"/small.log", true}, {"/big.log", false}};
    for (const Case& c : logs) {
        SCOPED_TRACE(c.path);
        w.asked.clear();
        w.opened.clear();
        w.errors.clear();
        w.panel().LastLogDownload.clear();
        w.host().hotSpotClick(w.panel().FrameBrowser, http.Url(QString::fromLatin1(c.path)), {}, handled);
        EXPECT_TRUE(handled);
        ASSERT_TRUE(WaitUntil([&] { return !w.panel().LastLogDownload.isEmpty(); }, 20000));
        const QString target = folder + QString::fromLatin1(c.path);
        EXPECT_EQ(w.asked.join('\n').toStdString(), (folder + "|" + QString::fromLatin1(c.path).mid(1)).toStdString());
        EXPECT_EQ(QFile::exists(target), c.kept);
        EXPECT_EQ(w.opened.size(), c.kept ? 1 : 0);
        EXPECT_EQ(w.errors.join('|').contains(QStringLiteral("larger than")), !c.kept) << w.errors.join('|').toStdString();
    }
    // Cancelled in the dialog: nothing is fetched.
    w.saveAs = QStringLiteral("");
    w.panel().AskSaveFile = [&](const QString&, const QString&) { return QString(); };
    const int before = http.requests;
    w.host().hotSpotClick(w.panel().FrameBrowser, http.Url(QStringLiteral("/small.log")), {}, handled);
    w.Open(http.Url(QStringLiteral("/page.htm"))); // a later request: the barrier
    EXPECT_EQ(http.requests, before + 1);
}

TEST(BrowserWindow, FramesNeverGrowTheWindowPastTheScreen)
{
    App();
    PrivateHome home;
    HttpFixture http;
    QByteArray frames;
    for (int i = 0; i < 32; ++i)
        frames += "<frame src=\"/f.htm\">";
    QByteArray cols(63, ',');
    for (int i = 0; i < 63; i += 2)
        cols[i] = '*';
    http.replies["/wide.htm"] =
        HttpFixture::Ok("<html><frameset cols=\"" + cols + "\">" + frames + "</frameset></html>", true, "text/html");
    http.replies["/f.htm"] = HttpFixture::Ok("<html><body>frame</body></html>", true, "text/html");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    {
        Window w;
        w.form.resize(screen.width() / 2, screen.height() / 2);
        w.Open(http.Url(QStringLiteral("/wide.htm")));
        ASSERT_EQ(w.panel().FrameBrowser->frames().size(), 32);
        QApplication::processEvents();
        EXPECT_LE(w.form.width(), screen.width());
        w.form.close();
    }
    // A size left by an older run beyond the screen is not taken over.
    QFile reg(home.path() + QStringLiteral("/settings/Registry.ini"));
    ASSERT_TRUE(reg.open(QIODevice::WriteOnly));
    reg.write("[Software\\Lorvantic Ltd\\Pellom\\Browser\\MainForm\\TfrmMain]\r\n_WindowState=2\r\n_WindowTop=-300\r\n"
              "_WindowLeft=40\r\n_WindowWidth=6000\r\n_WindowHeight=5000\r\n");
    reg.close();
    THTTPForm again;
    EXPECT_LE(again.width(), screen.width());
    EXPECT_LE(again.height(), screen.height());
    EXPECT_GE(again.y(), screen.top());
}

TEST(BrowserWindow, WebPagesNeverOpenLocalFiles)
{
    App();
    PrivateHome home;
    HttpFixture http;
    const QString local = home.Write(QStringLiteral("local.html"), "<html><body>local secret</body></html>");
    const QString fileUrl = QUrl::fromLocalFile(local).toString();
    http.replies["/web.htm"] = HttpFixture::Ok("<html><body>web target</body></html>", true, "text/html");
    http.replies["/redir"] = "HTTP/1.1 302 Found\r\nLocation: " + fileUrl.toLatin1() +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* source; // where the page lies: "http" or "file"
        const char* how;
        const char* target; // "file", "http" or "redir" (an http address sending on to the file)
        bool loaded;
    } cases[] = {
        {"http", "refresh", "file", false}, {"http", "link", "file", false},  {"http", "form", "file", false},
        {"http", "link", "redir", false},   {"http", "frame", "file", false}, {"http", "link", "http", true},
        {"file", "refresh", "file", true},  {"file", "link", "file", true},   {"file", "form", "file", true},
        {"file", "frame", "file", true},    {"file", "link", "http", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.how + " " + c.target);
        Window w;
        const QString target = QLatin1String(c.target) == QLatin1String("file")   ? fileUrl
                               : QLatin1String(c.target) == QLatin1String("http") ? http.Url(QStringLiteral("/web.htm"))
                                                                                   : http.Url(QStringLiteral("/redir"));
        const QString how = QString::fromLatin1(c.how);
        QString body = how == QLatin1String("refresh") ? "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">wait"
                       : how == QLatin1String("link")  ? "<a href=\"" + target + "\">go</a>"
                       : how == QLatin1String("form")
                           ? "<form method=\"get\" action=\"" + target + "\"><input type=submit value=Go></form>"
                           : "<frameset cols=\"*,*\"><frame src=\"" + target + "\"><frame src=\"about:x\"></frameset>";
        const QByteArray page = how == QLatin1String("frame") ? "<html>" + body.toUtf8() + "</html>"
                                                              : "<html><body>" + body.toUtf8() + "</body></html>";
        QString pageUrl;
        if (QLatin1String(c.source) == QLatin1String("http")) {
            const QByteArray path = "/page" + QByteArray::number(++n) + ".htm";
            http.replies[path] = HttpFixture::Ok(page, true, "text/html");
            pageUrl = http.Url(QString::fromLatin1(path));
        } else {
            pageUrl = QUrl::fromLocalFile(home.Write(QStringLiteral("page%1.html").arg(++n), page)).toString();
        }
        w.Open(pageUrl);
        if (how == QLatin1String("link"))
            ClickLink(w, QStringLiteral("go"));
        else if (how == QLatin1String("form"))
            ClickButton(w);
        const QString expected =
            QLatin1String(c.target) == QLatin1String("http") ? QStringLiteral("web target") : QStringLiteral("local secret");
        // Refused: the window says so (a message, or the page or frame the
        // load would have filled).
        ASSERT_TRUE(WaitUntil(
            [&] {
                w.Settle();
                const QString text = w.Text();
                return text.contains(expected) || !w.messages.isEmpty() ||
                       text.contains(QStringLiteral("not allowed")) || text.contains(QStringLiteral("refused"));
            },
            20000));
        EXPECT_EQ(w.Text().contains(expected), c.loaded) << w.Text().toStdString();
        if (!c.loaded && how != QLatin1String("frame") && QLatin1String(c.target) == QLatin1String("file"))
            EXPECT_EQ(w.messages.join('|'), QStringLiteral("Access to local files is not allowed from ") + pageUrl);
    }
}

// Every way a page opens something (a link, a link to a new window, the
// menu's "Open in new window", a refresh, a form, a frame) opens only what
// the page could have opened in its own window: web addresses. Addresses
// of other schemes, drive letters and local files are refused alike, and
// a new window is handed the web address the page named, resolved.
TEST(BrowserWindow, PagesOpenOnlyWebAddressesByEveryRoute)
{
    App();
    PrivateHome home;
    HttpFixture http;
    const QString secret = home.Write(QStringLiteral("secret.html"), "<html><body>local secret</body></html>");
    struct Address {
        const char* written; // as the page writes it; %S: the secret file's path, %P: the server's port
        bool web;            // a web address once resolved against the page
    } addresses[] = {
        {"x:/secret.html", false},
        {"X:\\secret.html", false},
        {"file://%S", false},
        {" FILE:%S", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>local secret</b>", false},
        {"ftp://127.0.0.1/secret.html", false},
        {"res:///starcros.gif", false},
        {"mailto:admin@example.com", false},
        {"secret.html", true},
        {"../../a/./b/../secret.html", true},
        {"c|/secret.html", true}, // a relative path on the page's server
        {"//127.0.0.1:%P/secret.html", true},
        {"HTTP://127.0.0.1:%P/p/secret.html", true},
    };
    const QStringList routes{"link", "new window", "menu", "refresh", "form", "frame"};
    int n = 0;
    for (const Address& a : addresses) {
        QString written = QString::fromLatin1(a.written);
        written.replace(QStringLiteral("%S"), secret).replace(QStringLiteral("%P"), QString::number(http.serverPort()));
        for (const QString& route : routes) {
            // A click on a mail link goes to the desktop's mail program.
            const bool mailClick = written.startsWith(QLatin1String("mailto:")) &&
                                   (route == QLatin1String("link") || route == QLatin1String("new window"));
            SCOPED_TRACE((written + QStringLiteral(" by ") + route).toStdString());
            const QByteArray path = "/p/page" + QByteArray::number(++n) + ".htm";
            const QString pageUrl = http.Url(QString::fromLatin1(path));
            const QString resolved = QUrl(pageUrl).resolved(QUrl(written.trimmed())).toString();
            const QString attr = written.toHtmlEscaped();
            const QString body =
                route == QLatin1String("refresh") ? "<meta http-equiv=\"refresh\" content=\"0;url=" + attr + "\">wait"
                : route == QLatin1String("form")
                    ? "<form method=\"get\" action=\"" + attr + "\"><input type=submit value=Go></form>"
                : route == QLatin1String("frame")      ? "<frameset cols=\"*\"><frame src=\"" + attr + "\"></frameset>"
                : route == QLatin1String("new window") ? "<a href=\"" + attr + "\" target=\"_blank\">go</a>"
                                                       : "<a href=\"" + attr + "\">go</a>";
            http.replies[path] =
                HttpFixture::Ok(route == QLatin1String("frame") ? "<html>" + body.toUtf8() + "</html>"
                                                                : "<html><body>" + body.toUtf8() + "</body></html>",
                                true, "text/html");
            Window w;
            const int before = http.requests;
            w.Open(pageUrl);
            if (route == QLatin1String("link") || route == QLatin1String("new window")) {
                ClickLink(w, QStringLiteral("go"));
            } else if (route == QLatin1String("form")) {
                ClickButton(w);
            } else if (route == QLatin1String("menu")) {
                // Right click on the link, then "Open in new window".
                pellom::html::HtmlView* v = w.panel().FrameBrowser;
                QPoint at;
                for (const auto& run : v->textRuns())
                    if (run.text == QLatin1String("go"))
                        at = run.box.center();
                QTimer::singleShot(0, [&] {
                    if (w.panel().OpenInNewWindow->isEnabled())
                        w.panel().OpenInNewWindow->trigger();
                    w.panel().PopupMenu->close();
                });
                w.host().rightClick(v, v->hitAt(at), w.form.mapToGlobal(QPoint(50, 50)));
            }
            const bool newWindow = route == QLatin1String("new window") || route == QLatin1String("menu");
            if (mailClick) {
                ASSERT_TRUE(WaitUntil([&] { return !w.opened.isEmpty(); }, 20000));
                EXPECT_EQ(w.opened.join('|').toStdString(), "mailto:admin@example.com");
                EXPECT_TRUE(w.started.isEmpty());
                continue;
            }
            // The outcome: a request to the server, a window started, or a
            // refusal the window shows (its status, a message, the frame).
            ASSERT_TRUE(WaitUntil(
                [&] {
                    w.Settle();
                    const QString text = w.Text();
                    return http.requests > before + 1 || !w.started.isEmpty() || !w.messages.isEmpty() ||
                           w.panel().Status3->text().contains(QStringLiteral("opened from web pages")) ||
                           text.contains(QStringLiteral("are opened from")) ||
                           text.contains(QStringLiteral("not allowed"));
                },
                20000))
                << w.Text().toStdString();
            w.Settle();
            EXPECT_FALSE(w.Text().contains(QStringLiteral("local secret"))) << w.Text().toStdString();
            EXPECT_TRUE(w.opened.isEmpty()) << w.opened.join('|').toStdString();
            if (newWindow) {
                ASSERT_EQ(w.started.size(), a.web ? 1 : 0)
                    << (w.started.isEmpty() ? QString() : w.started[0].join('|')).toStdString();
                if (a.web) {
                    // The address, resolved as the page's window would load it.
                    ASSERT_EQ(w.started[0].size(), 2);
                    EXPECT_EQ(QUrl(w.started[0][1]), QUrl(resolved)) << w.started[0][1].toStdString();
                    EXPECT_EQ(pellom::browser::HandedAddressToOpen(w.started[0].value(1)), w.started[0].value(1));
                }
            } else {
                EXPECT_TRUE(w.started.isEmpty());
                EXPECT_EQ(http.requests > before + 1, a.web) << http.requests - before;
            }
        }
    }
    // A window opened with a handed address takes it as an address, never
    // as a path (as one typed on the command line would be).
    for (const QString& handed : {QStringLiteral("x:/secret.html"), QStringLiteral("secret.html"),
                                 QStringLiteral("javascript:alert(1)"), QStringLiteral("/etc/passwd")}) {
        SCOPED_TRACE(handed.toStdString());
        Window w;
        w.form.OpenHandedAddress(handed);
        w.Settle();
        EXPECT_TRUE(w.panel().FrameBrowser->currentUrl().isEmpty())
            << w.panel().FrameBrowser->currentUrl().toStdString();
        EXPECT_TRUE(w.panel().Status3->text().contains(QStringLiteral("not opened")));
    }
}

TEST(BrowserWindow, OversizedDocumentIsRefusedEarly)
{
    App();
    PrivateHome home;
    HttpFixture http;
    QByteArray big(int(pellom::BrowserFetcher::kMaxDocumentBytes) + (1 << 20), 'a');
    http.replies["/big.htm"] = HttpFixture::Ok(big, true, "text/html");
    big.clear();
    Window w;
    w.Open(http.Url(QStringLiteral("/big.htm")));
    EXPECT_TRUE(w.Text().contains(
        QStringLiteral("larger than %1 MB").arg(pellom::BrowserFetcher::kMaxDocumentBytes >> 20)))
        << w.Text().left(200).toStdString();
    EXPECT_TRUE(w.panel().URLComboBox->isEnabled());
}

TEST(BrowserWindow, StatusFindHistoryAndSaveURL)
{
    App();
    PrivateHome home;
    HttpFixture http;
    const QByteArray page = "<html><head><link rel=\"stylesheet\" href=\"/s.css\"><title>A & B</title></head>"
                            "<body><p>one match</p><p>two match</p></body></html>";
    http.replies["/p.htm?a=1&b=2"] = HttpFixture::Ok(page, true, "text/html");
    http.replies["/s.css"] = HttpFixture::Ok("p { color: #123456; }", true, "text/css");
    Window w;
    const QString address = http.Url(QStringLiteral("/p.htm?a=1&b=2"));

    // Saving the address, then Enter on it: one request.
    w.panel().URLComboBox->setEditText(address);
    w.panel().SaveURL->click();
    const int before = http.requests;
    QTest::keyClick(w.panel().URLComboBox, Qt::Key_Return);
    w.Settle();
    EXPECT_EQ(http.requests - before, 2); // the page and its style sheet
    // The status tells the page's size, not the style sheet's.
    EXPECT_EQ(w.panel().Status1->text(), QStringLiteral("Received %1 bytes").arg(page.size()));
    // The history menu shows the address with its "&".
    QAction* item = w.form.HistoryItems.value(w.panel().FrameBrowser->historyIndex());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->iconText().toStdString(), (address + QStringLiteral("--A & B")).left(80).toStdString());

    // Find: Enter finds the next match and keeps the dialog open.
    QStringList found;
    bool stillOpen = false;
    QTimer::singleShot(0, [&] {
        QWidget* dlg = QApplication::activeModalWidget();
        ASSERT_TRUE(dlg);
        auto* edit = dlg->findChild<QLineEdit*>();
        edit->setText(QStringLiteral("match"));
        for (int i = 0; i < 2; ++i) {
            QTest::keyClick(edit, Qt::Key_Return);
            found << w.panel().FrameBrowser->selectedText();
        }
        stillOpen = dlg->isVisible();
        static_cast<QDialog*>(dlg)->reject();
    });
    w.form.FindItem->trigger();
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(found, (QStringList{QStringLiteral("match"), QStringLiteral("match")}));
}

TEST(BrowserWindow, ResponseCharsetDecodesThePageAndTitlesStayClean)
{
    App();
    PrivateHome home;
    HttpFixture server;
    QStringEncoder le(QStringConverter::Utf16LE);
    // UTF-16 named only by the response's header: no byte-order mark, and
    // text first that has no zero bytes to tell. Its title tries to turn
    // the caption around.
    server.replies["/wide.html"] = HttpFixture::Ok(
        le.encode(QString(40, QChar(0x109)) + QStringLiteral("<title>\u202egpj.exe</title><p>wide caf\u00e9</p>")),
        true, "text/html; charset=\"UTF-16LE\"");
    Window w;
    w.Open(server.Url(QStringLiteral("/wide.html")));
    EXPECT_TRUE(w.Text().contains(QStringLiteral("wide caf\u00e9"))) << w.Text().toStdString();
    EXPECT_EQ(w.form.windowTitle(), QLatin1String("gpj.exe"));
    EXPECT_EQ(pellom::html::CharsetOf(QStringLiteral("text/html; Charset = 'utf-16'")), QLatin1String("utf-16"));
    EXPECT_EQ(pellom::html::CharsetOf(QStringLiteral("text/html")), QString());
}

TEST(BrowserWindow, ManyPagesAreCountedAndAskedAboutFirst)
{
    App();
    // Laying out and counting 6000 lines is no test of the layout's budget
    // or its watchdog, which a starved sanitizer build may reach.
    struct WideBudget {
        WideBudget()
        {
            pellom::html::LayoutClient::Instance().SetBudgetMs(8 * pellom::html::kLayoutBudgetMs);
            pellom::html::LayoutClient::Instance().SetSilenceMs(180000);
        }
        ~WideBudget()
        {
            pellom::html::LayoutClient::Instance().SetBudgetMs(0);
            pellom::html::LayoutClient::Instance().SetSilenceMs(0);
        }
    } wideBudget;
    PrivateHome home;
    QTemporaryDir out;
    Window w;
    QList<int> asked;
    int answer = 0;
    const auto defaultAsk = w.panel().AskManyPages;
    w.panel().AskManyPages = [&](int pages) {
        asked << pages;
        return answer;
    };
    auto print = [&](const QString& name, int from, int to, bool& ok) {
        const QString pdf = out.filePath(name);
        QPrinter printer;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        ok = w.form.PrintDocument(printer, from, to);
        return QFileInfo::exists(pdf) ? pellom::browsertest::PdfPageCount(pdf) : 0;
    };
    bool ok = false;

    // A huge top margin: one page, printed and previewed without a question.
    w.OpenFile(home.Write(QStringLiteral("margin.html"),
                          "<html><body style=\"margin-top:2000000000px\"><p>far down</p></body></html>"));
    EXPECT_EQ(print(QStringLiteral("margin.pdf"), 1, 9999, ok), 1);
    EXPECT_TRUE(ok);
    auto preview = w.form.BuildPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->Pages().pages.size(), 1);
    EXPECT_TRUE(asked.isEmpty());

    // Hundreds of pages are counted before any is made, then made as the
    // user answers: none, the first 200, or all.
    QByteArray lines = "<html><body>";
    for (int i = 0; i < 6000; ++i)
        lines += "<p>Line " + QByteArray::number(i) + "</p>";
    ASSERT_TRUE(w.OpenFile(home.Write(QStringLiteral("long.html"), lines), 180000));
    answer = 0;
    EXPECT_FALSE(w.form.BuildPreview());
    EXPECT_EQ(print(QStringLiteral("none.pdf"), 1, 9999, ok), 0);
    EXPECT_FALSE(ok);
    ASSERT_EQ(asked.size(), 2);
    const int total = asked[0];
    EXPECT_GT(total, kAskAbovePages);
    EXPECT_EQ(asked[1], total);
    answer = kAskAbovePages;
    preview = w.form.BuildPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->Pages().pages.size(), kAskAbovePages);
    EXPECT_EQ(print(QStringLiteral("first.pdf"), 1, 9999, ok), kAskAbovePages);
    EXPECT_TRUE(ok);
    answer = total;
    preview = w.form.BuildPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->Pages().pages.size(), total);
    // A range of a few pages asks nothing; the question counts the range.
    asked.clear();
    EXPECT_EQ(print(QStringLiteral("range.pdf"), 10, 20, ok), 11);
    EXPECT_TRUE(asked.isEmpty());
    answer = 0;
    print(QStringLiteral("range2.pdf"), 11, 250, ok);
    EXPECT_EQ(asked, QList<int>{std::min(250, total) - 10});

    // Cancel in the status dialog stops after the page being made.
    answer = total;
    TPrnStatusForm status;
    status.OnPageHook = [](TPrnStatusForm& f, int page) {
        if (page == 3)
            f.CancelButton->click();
    };
    PageSet made;
    EXPECT_FALSE(status.DoPreview([&](const PageEvent& onPage) { return w.panel().RenderPages(onPage); }, made));
    EXPECT_EQ(made.pages.size(), 3);

    // The question itself: its three answers.
    QStringList buttons;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->text().contains(QString::number(total)));
        for (QAbstractButton* b : box->buttons())
            buttons << b->text();
        Shot(*box, QStringLiteral("print-many-pages"));
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("First %1").arg(kAskAbovePages))
                b->click();
    });
    EXPECT_EQ(defaultAsk(total), kAskAbovePages);
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("All %1").arg(total), QStringLiteral("Cancel"),
                                    QStringLiteral("First %1").arg(kAskAbovePages)}));
}

TEST(BrowserWindow, PrintingSaysWhyItCannotStart)
{
    App();
    PrivateHome home;
    const QString file = home.Write(QStringLiteral("page.html"), "<html><body><p>printed page</p></body></html>");
    Window w;
    w.OpenFile(file);
    // The print dialog offers Qt's choices, printing into a PDF file among
    // them; a PDF printed through it has the document's pages.
    QTemporaryDir out;
    const QString pdf = out.filePath(QStringLiteral("printed.pdf"));
    bool toFile = false;
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dlg);
        toFile = dlg->testOption(QAbstractPrintDialog::PrintToFile);
        Shot(*dlg, QStringLiteral("print-dialog"));
        dlg->printer()->setOutputFormat(QPrinter::PdfFormat);
        dlg->printer()->setOutputFileName(pdf);
        dlg->reject();
    });
    w.form.PrintItem->trigger();
    EXPECT_TRUE(toFile);
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    EXPECT_TRUE(w.form.PrintDocument(printer, 1, 9999));
    EXPECT_EQ(pellom::browsertest::PdfPageCount(pdf), 1);
    EXPECT_TRUE(w.errors.isEmpty());

    QPrinter missing;
    missing.setPrinterName(QStringLiteral("no-such-printer"));
    EXPECT_FALSE(w.form.PrintDocument(missing, 1, 9999));
    // (Qt may turn a printer it doesn't know into a PDF file without a name.)
    ASSERT_EQ(w.errors.size(), 1);
    EXPECT_FALSE(w.errors[0].isEmpty());

    // The preview opens as large as the screen (after the status dialog
    // that builds its pages).
    QSize previewSize;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dlg = qobject_cast<TPreviewForm*>(QApplication::activeModalWidget());
        if (!dlg)
            return;
        poll.stop();
        previewSize = dlg->size();
        Shot(*dlg, QStringLiteral("preview-opened"));
        dlg->reject();
    });
    poll.start(20);
    w.form.PreviewItem->trigger();
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    EXPECT_GE(previewSize.width(), screen.width() * 9 / 10);
    EXPECT_GE(previewSize.height(), screen.height() * 9 / 10);
}
