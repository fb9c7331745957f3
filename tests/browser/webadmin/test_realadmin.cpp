// The viewer and the fetcher against the real web administration (in this
// process, on a free port): the login form, the administration page, the
// log listing and a daily log, each laid out and photographed; links
// followed and forms posted as the browser sends them (the server's check
// of other origins lets them through), while a page on another port of the
// host gets nothing done.
#include "common/profile_options.h"
#include "tests/support/widget_shot.h"
#include "browser/authform.h"
#include "browser/fetcher.h"
#include "server/admin/adminserver.h"
#include "server/session/ban_kick_counters.h"
#include "tests/support/tempdir.h"
#include "tests/support/qt_app.h"
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace pellom;
using html::DocKind;
using html::HtmlView;
using pellom::testsupport::WaitUntil;

namespace {

struct AdminHost : IAdminHost {
    std::shared_ptr<TFtpOptionsObject> options = std::make_shared<TFtpOptionsObject>();
    std::string admin, logs;
    int Profile() const override { return 1; }
    std::shared_ptr<const TFtpOptionsObject> Options() const override { return options; }
    void LogActivity(int, const std::string&, int) override { }
    void FireEvent(int, const std::string&) override { }
    void SetCaption(const std::string&) override { }
    TBanOptions BanOptions() const override
    {
        TBanOptions b;
        b.BanningOn = false;
        return b;
    }
    bool FtpListening() const override { return true; }
    int ClientCount() const override { return 0; }
    std::string FtpAddressPort() const override { return "127.0.0.1:2121"; }
    void ShowPage() override { }
    void StopFtpServer() override { ++stops; }
    int stops = 0;
    void StartFtpServer() override { }
    void Reinitialize() override { }
    void RestartLogCleanUp() override { }
    void RestartProgram() override { }
    void CloseProgram() override { }
    std::string AdminFolder() const override { return admin; }
    std::string LogFolder() const override { return logs; }
};

class ViewHost : public html::HtmlHost {
public:
    BrowserFetcher* fetcher = nullptr;
    bool getPostRequest(HtmlView* viewer, bool isGet, const QString& url, const QString& query, bool reload,
                        QString& newUrl, DocKind& kind, QByteArray& data) override
    {
        try {
            fetcher->GetPostRequest(viewer, isGet, url, query, reload, newUrl, kind, data);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    html::ImageAnswer imageRequest(HtmlView* viewer, const QString& src, QByteArray& data) override
    {
        return fetcher->GetImageRequest(viewer, src, data);
    }
    void viewerClear(HtmlView* viewer) override { fetcher->ViewerClear(viewer); }
};

void Shot(QWidget& w, const QString& name)
{
    // The shot paints the widget itself (after the posted events).
    pellom::testsupport::Shot(w, name);
}

QStringList Words(const HtmlView& v)
{
    QStringList out;
    for (const auto& r : v.textRuns())
        out << r.text;
    return out;
}

// Clicks the first run of text word (a link) in view.
void ClickWord(HtmlView& view, const QString& word)
{
    for (const auto& r : view.textRuns())
        if (r.text == word) {
            QTest::mouseClick(view.findChild<QScrollArea*>()->widget(), Qt::LeftButton, {}, r.box.center());
            return;
        }
    ADD_FAILURE() << "no " << word.toStdString();
}

TEST(RealAdministration, LogInAndReadTheLogs)
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "pellom_webclient_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    TempDir dir;
    namespace fs = std::filesystem;
    SetBanControlFolder(dir.path + "/");
    AdminHost host;
    host.admin = dir.File("Admin");
    host.logs = dir.File("Log");
    fs::create_directories(host.logs);
    fs::copy(std::string(PELLOM_TEST_SOURCE_DIR) + "/server/admin/templates", host.admin);
    std::ofstream(host.logs + "/20261214_1.html")
        << "<body bgcolor=\"#000000\" text=\"#FFFFCC\" link=\"#CCFFFF\" vlink=\"#CCCCCC\">\r\n"
           "2026-12-14 09:00:01> <b><font color=\"#008000\">Server started</font></b><br>\r\n";
    host.options->AdminLogin = "boss";
    host.options->SetAdminPassword("pw");
    host.options->ServerName = "Test server";
    TAdminServer server(host);
    server.Start("127.0.0.1", "0");
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.Port());

    TDiskCache cache(QString::fromStdString(dir.path) + "/cache/", false);
    TCookieList cookies(QString::fromStdString(dir.path) + "/");
    TAuthForm auth(nullptr);
    BrowserFetcher fetcher(&cache, &cookies, &auth);
    ViewHost vh;
    vh.fetcher = &fetcher;
    HtmlView view;
    view.setHost(&vh);
    view.resize(900, 700);
    view.show();

    // Opens an address and waits until its page is laid out.
    const auto open = [&](const QString& address) {
        view.loadUrl(address);
        EXPECT_TRUE(WaitUntil([&] { return !view.isProcessing() && !view.layoutPending(); }, 20000));
    };
    open(base + "/");
    ASSERT_TRUE(Words(view).contains("login")) << Words(view).join(' ').toStdString();
    Shot(view, "admin_login");
    auto* login = view.findChild<QLineEdit*>("edtLogin");
    auto* password = view.findChild<QLineEdit*>("edtPassword");
    ASSERT_TRUE(login && password);
    login->setText("boss");
    password->setText("pw");
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return Words(view).contains("Administration"); }))
        << Words(view).join(' ').toStdString();
    EXPECT_TRUE(view.documentTitle().startsWith("Administration")) << view.documentTitle().toStdString();
    // The login's redirection led below the session's prefix, and the
    // cookie goes only there.
    const QString home = view.currentUrl();
    ASSERT_EQ(home.toStdString(), (base + QString::fromStdString(server.SessionPrefix())).toStdString());
    EXPECT_FALSE(cookies.CookiesForURL(home).isEmpty());
    EXPECT_TRUE(cookies.CookiesForURL(base + "/").isEmpty());
    Shot(view, "admin_main");

    // The menu's links stay below the prefix.
    QString usersUrl;
    for (const auto& r : view.textRuns())
        if (r.text.contains("users") && usersUrl.isEmpty())
            usersUrl = view.hitAt(r.box.center()).linkUrl;
    EXPECT_EQ(usersUrl.toStdString(), (home + "UserList").toStdString());
    // Links are followed as clicks: the server sees the page's own origin.
    ClickWord(view, "Log");
    ASSERT_TRUE(WaitUntil([&] { return view.currentUrl() == home + "logs" && !view.isProcessing(); }))
        << view.currentUrl().toStdString();
    const QString listing = Words(view).join(' ');
    EXPECT_TRUE(listing.contains("20261214_1.html")) << listing.toStdString();
    // The file icon comes in the background and replaces its placeholder.
    EXPECT_TRUE(WaitUntil([&] { return fetcher.ImagesTotal > 0 && fetcher.ImagesDone == fetcher.ImagesTotal; }));
    Shot(view, "admin_log_listing");
    // The listing's link leads to the daily log.
    QString logUrl;
    for (const auto& r : view.textRuns())
        if (r.text == "20261214_1.html")
            logUrl = view.hitAt(r.box.center()).linkUrl;
    ASSERT_TRUE(logUrl.startsWith(home + "Log/")) << logUrl.toStdString();
    ClickWord(view, "20261214_1.html");
    ASSERT_TRUE(WaitUntil([&] { return Words(view).contains("started"); })) << Words(view).join(' ').toStdString();
    Shot(view, "admin_daily_log");

    // A page on another port of the host that knows the session's prefix
    // asks for a command and posts the log-out: both refused by origin.
    QTcpServer near;
    ASSERT_TRUE(near.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&near, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = near.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, home] {
            s->readAll();
            const QByteArray body = "<html><body><img src=\"" + home.toUtf8() +
                                    "stopit\"><form method=\"post\" action=\"" + home.toUtf8() +
                                    "logout\"><input type=submit value=Go></form></body></html>";
            s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
            s->disconnectFromHost();
        });
    });
    open(QStringLiteral("http://127.0.0.1:%1/").arg(near.serverPort()));
    EXPECT_TRUE(WaitUntil([&] { return fetcher.ImagesTotal == 1 && fetcher.ImagesDone == 1; }));
    for (QWidget* c : view.formControls())
        if (auto* b = qobject_cast<QPushButton*>(c))
            b->click();
    ASSERT_TRUE(WaitUntil([&] { return Words(view).contains("refused."); })) << Words(view).join(' ').toStdString();
    EXPECT_EQ(host.stops, 0);
    open(home + "logs");
    EXPECT_TRUE(Words(view).join(' ').contains("20261214_1.html")) << Words(view).join(' ').toStdString();

    // The administration's own form posts: Log out (a <button> the page
    // draws) ends the session.
    open(home);
    ClickWord(view, "out");
    ASSERT_TRUE(WaitUntil([&] { return view.findChild<QLineEdit*>("edtLogin") != nullptr; }))
        << Words(view).join(' ').toStdString();
    open(home + "logs");
    EXPECT_FALSE(Words(view).join(' ').contains("20261214_1.html"));
    server.Stop();
}

} // namespace
