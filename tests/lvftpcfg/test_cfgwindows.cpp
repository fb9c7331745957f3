// The configuration program's main window and its server pages on the
// offscreen platform; with PELLOM_SHOTS set to a folder, each window is also
// saved there as a PNG. Also the local channel of the window.
#include "config_env.h"
#include "fake_msgserver.h"
#include "scripted_http.h"
#include "tests/support/widget_shot.h"

#include "lvftpcfg/activesessions.h"
#include "lvftpcfg/background.h"
#include "browser/widgets/browserholder.h"
#include "lvftpcfg/options.h"
#include "lvftpcfg/servercontrol.h"
#include "lvftpcfg/servermain.h"
#include "lvftpcfg/window/servermainview.h"
#include "lvftpcfg/window/serverpages.h"
#include "lvftpcfg/widgets/widgetprompter.h"
#include "platform/localchannel.h"
#include "tools/logsight/logsight.h"
#include "tests/support/live_server.h"
#include "tests/support/qt_app.h"

#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QMessageBox>
#include "lvftpcfg/users.h"
#include <filesystem>
#include <QAction>
#include <QCloseEvent>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTreeWidget>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace pellom;
using pellom::testsupport::WaitUntil;

namespace {

void Shot(QWidget* w, const std::string& name)
{
    w->show();
    EXPECT_FALSE(pellom::testsupport::Shot(*w, QString::fromStdString(name)).isNull()) << name;
}

struct CfgWindowsTest : ::testing::Test {
    bool app = (TestApp(), true); // before the message server needs the event loop
    DataModelEnv env;
    FakePrompter prompter;
    FakeMessageServer server;
    TempDir runtime;
    std::unique_ptr<ScopedEnv> xdg;
    std::unique_ptr<TfrmServerMain> main;

    void SetUp() override
    {
        TestApp();
        xdg = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.path);
        env.Ini().WriteInteger("General", "NumServers", 2);
        for (int n : {1, 2}) {
            TFtpOptionsObject o;
            o.LoadOptions(n);
            o.ServerName = n == 1 ? "Main site" : "Mirror";
            o.Addr = "127.0.0.1";
            o.Port = 2120 + n;
            o.SaveOptions(n);
        }
        // A day of downloads for the graph.
        std::string text;
        const long long day[24] = {0,       0,       120000,   0,        0,       0,        450000,   1200000,
                                   3400000, 8000000, 12500000, 15000000, 9000000, 23456789, 17000000, 11000000,
                                   6000000, 4000000, 2500000,  1800000,  900000,  300000,   100000,   0};
        for (long long v : day)
            text += std::to_string(v) + "\r\n";
        testsupport::WriteFile(env.server + "/Log/Downloads_127.0.0.1_1.sta", text);
        main = std::make_unique<TfrmServerMain>();
        main->Target = {server.Port(), 5};
        main->OwnFolder = env.server;
    }
    void Settle()
    {
        ASSERT_TRUE(WaitUntil([&] { return main->Idle(); }, 30000));
    }
};

} // namespace

TEST_F(CfgWindowsTest, MainWindowWithTheControlPageAndItsGraph)
{
    TfrmServerMainView window(*main);
    main->FormCreate();
    main->FormShow({});
    window.resize(980, 660);
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
    Settle();
    TfrmServerControl& control = *main->Control();
    control.StatisticsFolder = env.server;
    control.LoadGraph();
    ASSERT_EQ(control.grGraph.Points().size(), 24u);
    EXPECT_EQ(control.grGraph.Title(), "Downloads last 24 hours");
    // The graph timer runs while the page is shown, and only then.
    EXPECT_TRUE(control.GraphTimerActive());
    ASSERT_NE(window.ControlView(), nullptr);
    Shot(&window, "lvftpcfg-main-control");
    Shot(window.ControlView(), "lvftpcfg-control-page");

    window.findChild<QWidget*>("fcOutlookBar1");
    main->SelectPage(TfrmServerMain::pgProfiles);
    EXPECT_FALSE(control.GraphTimerActive());
    Shot(&window, "lvftpcfg-main-profiles");
    main->SelectPage(TfrmServerMain::pgControl);
    EXPECT_TRUE(control.GraphTimerActive());
}

TEST_F(CfgWindowsTest, SessionsPageShowsRowsAndDetails)
{
    main->LoadProfileCombo();
    server.active[1] = false; // no web administration to ask: the list is filled by hand
    TfrmActiveSessions page(*main);
    TfrmActiveSessionsView view(page);
    page.SetProfile(1);
    Settle();
    page.LoadSessionList("zoe|Zoe Tester|14.12.2026 21:03:11|46005.877212345678901\r\n"
                         "adam|Adam Tester|14.12.2026 20:58:02|46005.873633123456789\r\n");
    int64_t clock = 1000;
    page.Now = [&] { return clock; };
    const std::string id = page.lvSessions[1].ID;
    server.sessionInfo[id] = std::string("User: zoe\xFA") + "Peer: 127.0.0.1\xFA" + "Path: /incoming";
    page.lvSessionsChange(1);
    Settle();
    // Another row within 100 ms of the last accepted change: no request.
    const size_t before = server.requests.size();
    clock = 1050;
    page.lvSessionsChange(0);
    Settle();
    EXPECT_EQ(server.requests.size(), before);
    EXPECT_EQ(page.CurrentID(), id);
    clock = 1200;
    page.lvSessionsChange(0);
    Settle();
    EXPECT_EQ(server.requests.size(), before + 1);
    EXPECT_EQ(page.CurrentID(), page.lvSessions[0].ID);
    clock = 1400;
    page.lvSessionsChange(1);
    Settle();
    EXPECT_EQ(page.Details, "User: zoe\r\nPeer: 127.0.0.1\r\nPath: /incoming");
    // The same row again sends no second request.
    const size_t asked = server.requests.size();
    page.lvSessionsChange(1);
    Settle();
    EXPECT_EQ(server.requests.size(), asked);
    // Rows show in the list's order, by login.
    auto* rows = view.findChild<QTreeWidget*>();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->topLevelItemCount(), 2);
    EXPECT_EQ(rows->topLevelItem(0)->text(0).toStdString(), "adam");
    EXPECT_EQ(rows->topLevelItem(1)->text(0).toStdString(), "zoe");
    view.resize(720, 460);
    Shot(&view, "lvftpcfg-sessions-page");

    // A refreshed list keeps the shown session selected while it is there;
    // once it has ended its details go.
    page.LoadSessionList("adam|Adam Tester|14.12.2026 20:58:02|46005.873633123456789\r\n"
                         "zoe|Zoe Tester|14.12.2026 21:03:11|46005.877212345678901\r\n");
    EXPECT_EQ(page.lvSessionsIndex, 1);
    EXPECT_EQ(page.Details, "User: zoe\r\nPeer: 127.0.0.1\r\nPath: /incoming");
    page.LoadSessionList("adam|Adam Tester|14.12.2026 20:58:02|46005.873633123456789\r\n");
    EXPECT_EQ(page.lvSessionsIndex, -1);
    EXPECT_EQ(page.Details, "");
    EXPECT_EQ(page.CurrentID(), "");
    EXPECT_FALSE(page.btnRefreshInfoEnabled);
    Shot(&view, "lvftpcfg-sessions-page-after-end");
}

// The log report hosted on the Log utility page: its File > Exit leaves the
// page instead of closing the form and leaving the page blank.
TEST_F(CfgWindowsTest, TheEmbeddedReportsExitLeavesTheLogPage)
{
    TfrmServerMainView window(*main);
    main->FormShow({});
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
    window.resize(900, 600);
    window.show();
    main->SelectPage(TfrmServerMain::pgLogs);
    auto* report = window.findChild<TfrmLogsightMain*>();
    ASSERT_NE(report, nullptr);
    Shot(&window, "lvftpcfg-log-utility");
    QAction* exit = nullptr;
    for (QAction* a : report->findChildren<QAction*>())
        if (a->text() == "&Exit")
            exit = a;
    ASSERT_NE(exit, nullptr);
    exit->trigger();
    EXPECT_TRUE(WaitUntil([&] { return main->ActivePage() == TfrmServerMain::pgControl; }));
    EXPECT_TRUE(window.isVisible());
    // Entered again, the page has its report.
    main->SelectPage(TfrmServerMain::pgLogs);
    report = window.findChild<TfrmLogsightMain*>();
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->isVisible());
    main->SelectPage(TfrmServerMain::pgControl);
    Settle();
}

// F1 and the help buttons of the forms open one help document, and offer
// the same download where it is missing.
TEST_F(CfgWindowsTest, EveryHelpCommandOpensTheSameDocument)
{
    TfrmServerMainView window(*main);
    QAction* f1 = nullptr;
    for (QAction* a : window.findChildren<QAction*>())
        if (a->shortcut() == QKeySequence(Qt::Key_F1))
            f1 = a;
    ASSERT_NE(f1, nullptr);
    TfrmOptions options;
    const std::vector<std::pair<const char*, std::function<void()>>> commands = {
        {"F1", [&] { f1->trigger(); }}, {"options form", [&] { options.SpeedButton1Click(); }}};
    for (const auto& [name, run] : commands) {
        SCOPED_TRACE(name);
        prompter.urls.clear();
        prompter.missingHelp.clear();
        std::filesystem::remove(HelpDocumentPath());
        run();
        EXPECT_EQ(prompter.missingHelp, std::vector<std::string>{HelpDocumentPath()});
        EXPECT_TRUE(prompter.urls.empty());
        std::filesystem::create_directories(std::filesystem::path(HelpDocumentPath()).parent_path());
        testsupport::WriteFile(HelpDocumentPath(), "<html></html>");
        run();
        EXPECT_EQ(prompter.urls, std::vector<std::string>{"file://" + HelpDocumentPath()});
        std::filesystem::remove(HelpDocumentPath());
    }
}

// Simple view hides the button bar and switches pages through tabs, with
// the same page rules.
TEST_F(CfgWindowsTest, SimpleViewSwitchesPagesByTabs)
{
    TfrmServerMainView window(*main);
    main->FormCreate();
    main->FormShow({});
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
    window.resize(980, 660);
    window.show();
    auto* bar = window.findChild<QWidget*>("fcOutlookBar1");
    auto* tabs = window.findChild<QTabBar*>("pcPagesTabs");
    ASSERT_TRUE(bar && tabs);
    window.SetSimpleView(true);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(tabs->isVisible());
    EXPECT_EQ(tabs->currentIndex(), int(TfrmServerMain::pgControl));
    tabs->setCurrentIndex(TfrmServerMain::pgProfiles);
    EXPECT_EQ(main->ActivePage(), int(TfrmServerMain::pgProfiles));
    EXPECT_NE(main->Profiles(), nullptr);
    Shot(&window, "lvftpcfg-simple-view-profiles");
    main->SelectPage(TfrmServerMain::pgControl); // the tabs follow the page
    EXPECT_EQ(tabs->currentIndex(), int(TfrmServerMain::pgControl));
    window.SetSimpleView(false);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(tabs->isVisible());
    Settle();
}

// A profile change closes the embedded web administration and opens it again
// for the new profile; one changed while its login is under way ends up on
// the new profile too; without an embedded browser nothing is embedded.
TEST_F(CfgWindowsTest, EmbeddedBrowserFollowsTheChosenProfile)
{
    ScopedEnv cache("XDG_CACHE_HOME", runtime.path + "/cache");
    ScopedEnv data("XDG_DATA_HOME", runtime.path + "/data");
    // Each profile's web administration answers every request with a small page.
    auto pages = [](int n) {
        const std::string body = "<html><body>Profile " + std::to_string(n) + "</body></html>";
        std::deque<ScriptedHttpPeer::Answer> a(
            40, {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body});
        return a;
    };
    ScriptedHttpPeer admin1(pages(1)), admin2(pages(2));
    const int adminPort[3] = {0, admin1.Port(), admin2.Port()};
    for (int n : {1, 2}) {
        TFtpOptionsObject o;
        o.LoadOptions(n);
        o.AdminAddr = "127.0.0.1";
        o.AdminPort = adminPort[n];
        o.SaveOptions(n);
    }
    auto asked = [](const ScriptedHttpPeer& peer, const std::string& start) {
        int count = 0;
        for (const std::string& r : peer.Requests())
            count += r.rfind(start, 0) == 0;
        return count;
    };
    auto homeOf = [&](int n) { return QStringLiteral("http://127.0.0.1:%1/").arg(adminPort[n]); };
    struct Case {
        const char* name;
        bool embedFirst;    // embedded and settled before the change
        bool embedPending;  // Embed pressed just before the change
        bool embeddedAfter; // a browser for profile 2 afterwards
    };
    const Case cases[] = {
        {"embedded", true, false, true},
        {"login under way", false, true, true},
        {"not embedded", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        main = std::make_unique<TfrmServerMain>();
        main->Target = {server.Port(), 5};
        main->OwnFolder = env.server;
        main->FormShow({});
        ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
        TfrmServerControlView page(*main->Control());
        page.ShowEmbedError = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
        page.resize(900, 600);
        page.show();
        browser::TfrmBrowserHolder* first = nullptr;
        if (c.embedFirst) {
            page.btnEmbedClick();
            ASSERT_TRUE(WaitUntil([&] { return page.EmbedShown(); }, 30000));
            first = page.BrowserHolder();
            // Marked: a new holder may be given the freed one's address.
            first->setProperty("forProfile1", true);
            EXPECT_EQ(first->URLComboBox()->currentText().toStdString(), homeOf(1).toStdString());
        }
        if (c.embedPending)
            page.btnEmbedClick();
        const int logins = asked(admin2, "GET /dologin&"), homes = asked(admin2, "GET / HTTP");
        main->cbxProfilesChange(1);
        Settle();
        EXPECT_EQ(asked(admin2, "GET /dologin&") - logins, c.embeddedAfter ? 1 : 0);
        EXPECT_EQ(page.EmbedShown(), c.embeddedAfter);
        if (c.embeddedAfter) {
            EXPECT_FALSE(first && page.BrowserHolder()->property("forProfile1").isValid());
            EXPECT_EQ(page.BrowserHolder()->URLComboBox()->currentText().toStdString(), homeOf(2).toStdString());
            EXPECT_TRUE(WaitUntil([&] { return asked(admin2, "GET / HTTP") > homes; }, 30000));
        }
        if (c.embedFirst)
            Shot(&page, "lvftpcfg-control-embedded-profile2");
    }
}

TEST_F(CfgWindowsTest, LocalChannelShowsAndClosesTheWindow)
{
    TfrmServerMainView window(*main);
    main->FormCreate();
    main->FormShow({});
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
    ASSERT_TRUE(window.ListenOnLocalChannel());
    // A second window (a second program) cannot take the channel.
    TfrmServerMain other;
    TfrmServerMainView second(other);
    EXPECT_FALSE(second.ListenOnLocalChannel());

    auto ask = [](const QString& command) {
        std::optional<QString> answer;
        bool done = false;
        askLocalChannel("LvFTPCfg", command, 10000, [&](std::optional<QString> a) {
            answer = a;
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done; }, 20000));
        return answer;
    };
    EXPECT_EQ(ask("ping"), QString("pong"));
    window.hide();
    EXPECT_EQ(ask("show"), QString("ok"));
    EXPECT_TRUE(WaitUntil([&] { return window.isVisible(); }));

    // "close" takes the normal path: the open Events page sends reinitialize.
    main->SelectPage(TfrmServerMain::pgEvents);
    QSignalSpy closed(main.get(), &TfrmServerMain::Closed);
    EXPECT_EQ(ask("close"), QString("ok"));
    ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }, 30000));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(server.CommandsSent(), std::vector<std::string>{"1:reinitialize"});
}

namespace {

QPushButton* ButtonWithTip(QWidget* in, const QString& tip)
{
    for (auto* b : in->findChildren<QPushButton*>())
        if (b->toolTip() == tip)
            return b;
    return nullptr;
}

QAction* MenuAction(QWidget* window, const QString& text)
{
    for (auto* a : window->findChildren<QAction*>())
        if (a->text() == text)
            return a;
    return nullptr;
}

} // namespace

namespace {

// The program's open windows other than its main window: questions,
// dialogs (modal or window-modal) and popup menus.
QWidget* OpenWindow(QWidget* main)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != main && w->isVisible() &&
            (w->windowType() == Qt::Popup || w->isModal() || w->windowModality() != Qt::NonModal))
            return w;
    return nullptr;
}

std::optional<QString> AskChannel(const QString& command)
{
    std::optional<QString> answer;
    bool done = false;
    askLocalChannel("LvFTPCfg", command, 10000, [&](std::optional<QString> a) {
        answer = a;
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done; }, 20000));
    return answer;
}

} // namespace

// "close" over the local channel, as the tray's toggle sends it, while a
// window of each kind is open: a popup menu (with and without a loop of
// its own), a window-modal dialog shown with open(), application-modal
// dialogs and questions. The program ends, and nothing goes on closing
// what comes later: the program's own question on the way out (the Options
// page's restart question) is asked and answered.
TEST_F(CfgWindowsTest, CloseFromTheTrayWhateverWindowIsOpen)
{
    {
        TUserProfile u;
        u.Login = "zoe";
        u.SetPassword("zoe-pw");
        u.ActiveProfiles = "1";
        u.AppendUser();
    }
    std::filesystem::remove(HelpDocumentPath());
    // Each opens its window from a handler; a window with a loop of its own
    // returns when it has closed, the others at once.
    struct Case {
        const char* what;
        int page;
        std::function<void(TfrmServerMainView&)> open;
    };
    const Case cases[] = {
        {"menu of the menu bar", TfrmServerMain::pgOptions,
         [](TfrmServerMainView& w) { MenuAction(&w, "&Help")->menu()->popup(w.mapToGlobal(QPoint(40, 40))); }},
        {"popup menu run with exec()", TfrmServerMain::pgOptions,
         [](TfrmServerMainView& w) {
             QMenu menu(&w);
             menu.addAction("Close session");
             menu.exec(w.mapToGlobal(QPoint(60, 60)));
         }},
        {"window-modal dialog (F1 without the help)", TfrmServerMain::pgOptions,
         [](TfrmServerMainView& w) { w.Onlinehelp1Click(); }},
        {"question box of the Users page", TfrmServerMain::pgUsers,
         [](TfrmServerMainView& w) { QTest::mouseClick(ButtonWithTip(&w, "Remove user"), Qt::LeftButton); }},
        {"group editor from the Users page", TfrmServerMain::pgUsers,
         [](TfrmServerMainView& w) {
             QTest::mouseClick(ButtonWithTip(&w, "New user"), Qt::LeftButton);
             QTest::mouseClick(ButtonWithTip(&w, "View/Edit User Groups"), Qt::LeftButton);
         }},
        {"profile picker of the Users page", TfrmServerMain::pgUsers,
         [](TfrmServerMainView& w) {
             QTest::mouseClick(ButtonWithTip(&w, "New user"), Qt::LeftButton);
             QTest::mouseClick(ButtonWithTip(&w, "Select active Server Profiles"), Qt::LeftButton);
         }},
        {"group editor from the menu", TfrmServerMain::pgOptions,
         [](TfrmServerMainView& w) { MenuAction(&w, "User groups")->trigger(); }},
        {"import dialog from the menu", TfrmServerMain::pgEvents,
         [](TfrmServerMainView& w) { MenuAction(&w, "Users from Pellom 3.x")->trigger(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.commands.clear();
        env.Ini().WriteInteger("FTP_1", "Port", 2121); // so that 2999 is a change again
        main = std::make_unique<TfrmServerMain>();
        main->Target = {server.Port(), 5};
        main->OwnFolder = env.server;
        auto window = std::make_unique<TfrmServerMainView>(*main);
        WidgetPrompter widgets(window.get());
        SetPrompter(&widgets);
        main->FormCreate();
        main->FormShow({});
        window->show();
        ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
        ASSERT_TRUE(window->ListenOnLocalChannel());
        main->SelectPage(c.page);
        const bool optionsEdited = c.page == TfrmServerMain::pgOptions;
        if (optionsEdited)
            main->Options()->Edit("edtFTPPort", "2999"); // the way out asks about a restart

        QSignalSpy closed(main.get(), &TfrmServerMain::Closed);
        std::optional<QString> reply;
        bool sent = false, blocking = false, ownQuestion = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QWidget* open = OpenWindow(window.get());
            if (!open)
                return;
            if (!sent) {
                sent = true; // as the tray's toggle does
                blocking = QApplication::activeModalWidget() == open || QApplication::activePopupWidget() == open;
                askLocalChannel("LvFTPCfg", "close", 10000, [&](std::optional<QString> a) { reply = a; });
                return;
            }
            // A window that comes up once the close is under way must be the
            // close's own question, left for the user: answered here, No.
            auto* box = qobject_cast<QMessageBox*>(open);
            if (box && box->text().startsWith("The server must be rebooted") && !window->ClosingFromChannel()) {
                ownQuestion = true;
                box->button(QMessageBox::No)->click();
            }
        });
        watch.start(20);
        c.open(*window);
        ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }, 30000));
        watch.stop();
        EXPECT_EQ(reply, QString("ok"));
        EXPECT_TRUE(blocking); // the pages behind it can't be switched meanwhile
        EXPECT_EQ(ownQuestion, optionsEdited);
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(OpenWindow(window.get()), nullptr);
        EXPECT_FALSE(window->ClosingFromChannel());
        // Nothing is left closing windows: a later question reaches the user.
        bool asked = false;
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(WaitUntil([&] { return OpenWindow(window.get()) != nullptr; }));
            asked = true;
            qobject_cast<QMessageBox*>(OpenWindow(window.get()))->button(QMessageBox::Yes)->click();
        });
        EXPECT_TRUE(CurrentPrompter().AskYesNo("Still asked?"));
        EXPECT_TRUE(asked);
        SetPrompter(&prompter);
        window.reset();
        main.reset();
    }
}

// A loop that no window stands for (a wait) keeps its handler below the
// pages: "close" is refused with the reason, nothing is closed, and the
// next question is still asked. So is a close while the Options page holds
// a number it can't store.
TEST_F(CfgWindowsTest, CloseThatCantBeDoneIsRefusedWithTheReason)
{
    {
        TUserProfile u;
        u.Login = "zoe";
        u.SetPassword("zoe-pw");
        u.ActiveProfiles = "1";
        u.AppendUser();
    }
    TfrmServerMainView window(*main);
    WidgetPrompter widgets(&window);
    SetPrompter(&widgets);
    main->FormCreate();
    main->FormShow({});
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
    ASSERT_TRUE(window.ListenOnLocalChannel());
    QSignalSpy closed(main.get(), &TfrmServerMain::Closed);

    std::optional<QString> duringWait;
    QTimer::singleShot(0, [&] { duringWait = AskChannel("close"); });
    WaitSeconds(1);
    ASSERT_TRUE(duringWait.has_value());
    EXPECT_EQ(duringWait->toStdString(), "refused: the program is waiting; try again in a moment");

    main->SelectPage(TfrmServerMain::pgOptions);
    main->Options()->Edit("edtIdleTimeout", "12a");
    EXPECT_EQ(AskChannel("close"), QString("refused: the Options page holds input it can't store: Idle time-out "
                                           "(seconds): please type a whole number from 1 to 2147483647."));
    main->Options()->Edit("edtIdleTimeout", "600");

    // Still running, and a following action still asks: Remove user.
    main->SelectPage(TfrmServerMain::pgUsers);
    bool asked = false;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(WaitUntil([&] { return OpenWindow(&window) != nullptr; }));
        auto* box = qobject_cast<QMessageBox*>(OpenWindow(&window));
        ASSERT_NE(box, nullptr);
        asked = box->text().contains("zoe");
        box->button(QMessageBox::Yes)->click();
    });
    QTest::mouseClick(ButtonWithTip(&window, "Remove user"), Qt::LeftButton);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(FindUserLine("zoe").empty());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(window.isVisible());
    SetPrompter(&prompter);
}

// The close table's rows with a changed FTP port: every way out (the tray's
// "close" over the local channel, the window manager's close, File > Exit)
// asks whether to restart the server, and on Yes lets the restart, its own
// question and the server's answer finish before the program goes; on No
// nothing is sent. Nothing of it may run on a page that is gone (the
// sanitizer build checks this).
TEST_F(CfgWindowsTest, CloseWithAChangedPortFinishesTheRestartFirst)
{
    enum Way { Tray, WindowManager, FileExit };
    const struct Row {
        const char* name;
        Way way;
        bool yes;
        bool refused = false; // the server answers the restart with no "-OK"
    } rows[] = {
        {"tray, Yes", Tray, true},
        {"tray, No", Tray, false},
        {"window manager, Yes", WindowManager, true},
        {"window manager, No", WindowManager, false},
        {"File > Exit, Yes", FileExit, true},
        {"File > Exit, No", FileExit, false},
        {"window manager, Yes, restart refused", WindowManager, true, true},
        {"tray, Yes, restart refused", Tray, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.commands.clear();
        server.replyFor.clear();
        if (row.refused)
            server.replyFor["restart"] = "";
        main = std::make_unique<TfrmServerMain>();
        main->Target = {server.Port(), 5};
        main->OwnFolder = env.server;
        auto window = std::make_unique<TfrmServerMainView>(*main);
        WidgetPrompter widgets(window.get());
        SetPrompter(&widgets);
        main->FormCreate();
        main->FormShow({});
        window->show();
        ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
        ASSERT_TRUE(window->ListenOnLocalChannel());
        Settle();
        main->SelectPage(TfrmServerMain::pgOptions);
        main->Options()->Edit("edtFTPPort", "2999");

        // Plays the user, who takes a moment over each question (a dozen
        // rounds of the program's own waits): the restart question as the
        // row says, the confirmation of the restart Yes.
        std::vector<QString> asked;
        bool editable = true; // the window while the restart's confirmation stood
        QString status;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(OpenWindow(window.get()));
            if (!box || !box->isVisible())
                return;
            const int seen = box->property("seen").toInt() + 1;
            box->setProperty("seen", seen);
            if (seen == 1)
                asked.push_back(box->text());
            if (seen == 1 && box->text().startsWith("Are you sure ?")) {
                editable = window->centralWidget()->isEnabled();
                status = window->statusBar()->currentMessage();
            }
            if (seen != 15)
                return;
            const bool restartQuestion = box->text().startsWith("The server must be rebooted");
            if (box->button(QMessageBox::Yes))
                box->button(restartQuestion && !row.yes ? QMessageBox::No : QMessageBox::Yes)->click();
            else
                box->button(QMessageBox::Ok)->click();
        });
        watch.start(20);
        QSignalSpy closed(main.get(), &TfrmServerMain::Closed);
        switch (row.way) {
        case Tray: EXPECT_EQ(AskChannel("close"), QString("ok")); break;
        case WindowManager: {
            QCloseEvent e;
            QCoreApplication::sendEvent(window->windowHandle(), &e);
            break;
        }
        case FileExit: MenuAction(window.get(), "E&xit")->trigger(); break;
        }
        ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }, 30000));
        watch.stop();
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(env.Ini().ReadInteger("FTP_1", "Port", 0), 2999);
        ASSERT_GE(asked.size(), 1u);
        EXPECT_TRUE(asked[0].startsWith("The server must be rebooted")) << asked[0].toStdString();
        if (row.yes) {
            ASSERT_EQ(asked.size(), row.refused ? 3u : 2u);
            EXPECT_TRUE(asked[1].startsWith("Are you sure ?")) << asked[1].toStdString();
            EXPECT_EQ(server.CommandsSent(), std::vector<std::string>{"1:restart"});
            // Closing: no edits, and the window says what it waits for.
            EXPECT_FALSE(editable);
            EXPECT_EQ(status, TfrmServerMainView::kClosingStatus);
            if (row.refused) {
                EXPECT_EQ(asked[2], QString::fromUtf8(TfrmServerMain::kOptionsNotInUse));
            }
        } else {
            EXPECT_EQ(asked.size(), 1u);
            EXPECT_TRUE(server.CommandsSent().empty());
        }
        EXPECT_TRUE(main->Idle());
        SetPrompter(&prompter);
        window.reset();
        main.reset();
        env.Ini().WriteInteger("FTP_1", "Port", 2121);
    }
}

// Exit's Ctrl+X belongs to the window, not to its text fields: in an
// editable field it cuts, in a read-only one (a spin box's count, a
// memo) it does nothing; anywhere else it closes the program.
TEST_F(CfgWindowsTest, CtrlXCutsInTextFieldsAndExitsElsewhere)
{
    TfrmServerMainView window(*main);
    main->FormCreate();
    main->FormShow({});
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return main->StartupDone(); }, 30000));
    Settle();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QSignalSpy closed(main.get(), &TfrmServerMain::Closed);
    main->SelectPage(TfrmServerMain::pgOptions);
    struct Row {
        const char* field;
        bool readOnly;
    } rows[] = {{"edtIdleTimeout", false}, {"edtMaxClientConn", true}, {"memAllowedIPs", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        QWidget* field = window.findChild<QWidget*>(row.field);
        ASSERT_NE(field, nullptr);
        auto* line = qobject_cast<QLineEdit*>(field);
        auto* memo = qobject_cast<QPlainTextEdit*>(field);
        ASSERT_TRUE(line || memo);
        ASSERT_EQ(line ? line->isReadOnly() : memo->isReadOnly(), row.readOnly);
        field->setFocus();
        if (line)
            line->selectAll();
        else
            memo->selectAll();
        const QString before = line ? line->text() : memo->toPlainText();
        ASSERT_FALSE(before.isEmpty());
        QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
        QCoreApplication::processEvents();
        ASSERT_EQ(main->ActivePage(), TfrmServerMain::pgOptions); // not on the way out
        const QString after = line ? line->text() : memo->toPlainText();
        EXPECT_EQ(after.isEmpty(), !row.readOnly) << after.toStdString();
        main->Options()->Edit(row.field, before.toStdString()); // as it was, for the way out
    }
    // On the page list it is Exit.
    QWidget* list = window.findChild<QWidget*>("fcOutlookBar1");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_X, Qt::ControlModifier);
    EXPECT_TRUE(WaitUntil([&] { return closed.count() == 1; }, 30000));
    EXPECT_TRUE(prompter.errors.empty()) << prompter.errors.front();
}
