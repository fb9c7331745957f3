// The web administration embedded in the control page, against the real
// LvFTPSrv: the page logs in with the program's administrator session, and
// the embedded browser shows the home page and the sessions page with it.
#include "config_env.h"
#include "tests/support/live_server.h"

#include "lvftpcfg/background.h"
#include "browser/fetcher.h"
#include "browser/widgets/browserholder.h"
#include "lvftpcfg/servercontrol.h"
#include "lvftpcfg/servermain.h"
#include "lvftpcfg/window/serverpages.h"
#include "tests/support/qt_app.h"

#include <QComboBox>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;
using pellom::testsupport::WaitUntil;

namespace {

using pellom::testsupport::FreePort;

// Collects a view's text runs and, recursively, those of its frames, with a space after each run
// so that words from neighbouring runs stay apart.
QString PageText(html::HtmlView* v)
{
    QString text;
    for (const auto& run : v->textRuns())
        text += run.text + QLatin1Char(' ');
    for (auto* f : v->frames())
        text += PageText(f);
    return text;
}

} // namespace

TEST(EmbeddedBrowser, ControlPageShowsTheSessionsPageWithItsLogin)
{
    TestApp();
    DataModelEnv env;
    FakePrompter prompter; // nothing may ask the user here
    QTemporaryDir user;
    // Points the XDG cache and data homes into the temporary folder, so whatever is written there
    // is removed with it.
    qputenv("XDG_CACHE_HOME", (user.path() + "/cache").toUtf8());
    qputenv("XDG_DATA_HOME", (user.path() + "/data").toUtf8());
    namespace fs = std::filesystem;
    // Copies the build's Admin folder into the server folder, next to the settings the server
    // reads.
    fs::copy(std::string(PELLOM_TEST_BIN_DIR) + "/Admin", env.server + "/Admin", fs::copy_options::recursive);
    // Free ports for the message channel and the web administration; the FTP port is taken on its
    // own below.
    const int msgPort = FreePort(), adminPort = FreePort();
    env.Ini().WriteInteger("General", "NumServers", 1);
    env.Ini().WriteString("GeneralRegistry", "EventToFile", "1");
    TFtpOptionsObject o;
    o.LoadOptions(1);
    o.Addr = "127.0.0.1";
    o.Port = FreePort();
    o.AdminAddr = "127.0.0.1";
    o.AdminPort = adminPort;
    o.RemoteAdmin = true;
    o.AdminLogin = "webadmin";
    // The password has a space and an ampersand, so the page's login only works if it passes them
    // on unchanged.
    o.SetAdminPassword("S3cret pass&word");
    o.ServerName = "Embedded";
    o.SaveOptions(1);

    QProcess server;
    // Hands the server the test settings folder and the message port through its environment.
    const QProcessEnvironment e = pellom::testsupport::ServerEnvironment(env.settings, msgPort);
    server.setProcessEnvironment(e);
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QString(PELLOM_TEST_BIN_DIR) + "/LvFTPSrv", {});
    ASSERT_TRUE(server.waitForStarted(20000));
    const MessageTarget target{msgPort, 5};
    // Polls until profile 1 reports itself active; on a time-out the assertion prints the server's
    // merged output.
    ASSERT_TRUE(WaitUntil([&] { return AskServer(target, "8001|1|AreYouActive?") == std::string("answeryes"); }, 60000))
        << server.readAll().toStdString();

    {
        // This block ends the main window and the page before the server is told to terminate.
        TfrmServerMain main;
        main.Target = target;
        main.OwnFolder = env.server;
        main.LoadProfileCombo();
        main.FormShow({});
        ASSERT_TRUE(WaitUntil([&] { return main.StartupDone(); }, 60000));
        // Waits for startup and for the background work to finish, so Control() exists and no
        // request is still under way.
        ASSERT_TRUE(WaitUntil([&] { return BackgroundWorkCount() == 0; }, 60000));
        ASSERT_NE(main.Control(), nullptr);
        TfrmServerControlView page(*main.Control());
        QStringList errors;
        page.ShowEmbedError = [&](const QString& t) { errors << t; };
        page.resize(1000, 700);
        page.show();

        // The first click shows the embedded browser; the second click, further down, hides it
        // again.
        page.btnEmbedClick();
        ASSERT_TRUE(WaitUntil([&] { return page.EmbedShown(); }, 60000));
        browser::BrowserPanel* panel = page.BrowserHolder()->pnlBrowserHolder;
        auto& fetcher = panel->Fetcher();
        // Settled means a URL is loaded, the cancel button is off, and the fetcher has no pending,
        // active or finished requests.
        auto settled = [&] {
            return !panel->FrameBrowser->currentUrl().isEmpty() && !panel->CancelButton->isEnabled() &&
                   fetcher.PendingCount() + fetcher.ActiveCount() + fetcher.FinishedCount() == 0;
        };
        ASSERT_TRUE(WaitUntil(settled, 60000));
        EXPECT_EQ(panel->window(), page.window()); // the panel lives in the page
        // The holder widget stays hidden while its panel is shown inside the page's own window.
        EXPECT_FALSE(page.BrowserHolder()->isVisible());
        EXPECT_TRUE(PageText(panel->FrameBrowser).contains("Server is currently active"))
            << PageText(panel->FrameBrowser).toStdString();

        // The home page is the session's, below its prefix.
        const QString home = panel->FrameBrowser->currentUrl();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:%1/s/[0-9a-f]{32}/$").arg(adminPort))
                        .match(home)
                        .hasMatch())
            << home.toStdString();
        // The control page drives it through the address box and the call.
        page.BrowserHolder()->URLComboBox()->setEditText(home + QStringLiteral("showall"));
        // Opens the address that was put into the combo's edit text.
        page.BrowserHolder()->PostOpenAddress();
        ASSERT_TRUE(
            WaitUntil([&] { return panel->FrameBrowser->currentUrl().endsWith("/showall") && settled(); }, 60000));
        const QString sessions = PageText(panel->FrameBrowser);
        EXPECT_TRUE(sessions.contains("Active Sessions")) << sessions.toStdString();
        // The sessions page must show no password text.
        EXPECT_FALSE(sessions.contains("Password"));
        // When PELLOM_SHOTS names a folder, a screenshot of the page is saved there.
        const QString dir = qEnvironmentVariable("PELLOM_SHOTS");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            page.grab().save(dir + "/control-page-embedded-sessions.png");
        }
        // Back leaves the sessions page for the home page, which turns the forward button on.
        page.btnBackClick();
        ASSERT_TRUE(
            WaitUntil([&] { return !panel->FrameBrowser->currentUrl().endsWith("/showall") && settled(); }, 60000));
        EXPECT_TRUE(panel->FwdButton->isEnabled());
        EXPECT_TRUE(errors.isEmpty()) << errors.join('|').toStdString();

        // Hidden again: the browser is gone, the graph is back.
        page.btnEmbedClick();
        EXPECT_FALSE(page.EmbedShown());
        // Hiding destroys the holder, so BrowserHolder() then returns null.
        EXPECT_EQ(page.BrowserHolder(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return BackgroundWorkCount() == 0; }, 60000));
    }
    // Ends the server over the message channel and kills it if it has not exited within 30
    // seconds.
    AskServer(target, "0|1|PlmTerminate");
    if (!server.waitForFinished(30000)) {
        server.kill();
        server.waitForFinished(10000);
    }
}
