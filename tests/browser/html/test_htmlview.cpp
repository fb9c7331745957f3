// The viewer: layout of fixture pages (the admin templates, a daily log,
// broken markup), forms, links, images, frames, meta refresh, find and
// selection, and printing into pages.
#include "browser/html/layoutclient.h"
#include "browser/html/nesting.h"
#include "browser/html/urlutil.h"
#include "html_env.h"
#include "tests/support/hostile_pages.h"
#include "tests/support/peak_memory.h"
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QPicture>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringEncoder>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

using namespace pellom;
using namespace pellom::testhtml;
using html::HtmlView;

namespace pellom::testhtml {
QByteArray Png(int w, int h, QColor colour)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}
} // namespace pellom::testhtml

namespace {

constexpr int kSettleMs = 180000;

class HtmlViewTest : public ::testing::Test {
protected:
    FakeHost host;
    std::unique_ptr<HtmlView> view;

    void SetUp() override
    {
        EnsureGuiApp();
        view = std::make_unique<HtmlView>();
        view->setHost(&host);
        view->resize(800, 600);
        view->show();
        QCoreApplication::processEvents();
    }
    void Open(const QString& url)
    {
        view->loadUrl(url);
        Settle();
    }
    // Until the window's documents are laid out and shown (a hang deadline:
    // a starved sanitizer build took over a minute on one hostile page).
    void Settle()
    {
        EXPECT_TRUE(
            pellom::testsupport::WaitUntil([&] { return !view->isProcessing() && !view->layoutPending(); }, kSettleMs));
        QCoreApplication::processEvents();
    }
    QStringList Words() const
    {
        QStringList out;
        for (const auto& r : view->textRuns())
            out << r.text;
        return out;
    }
    QString Text() const { return Words().join(QLatin1Char(' ')); }
    html::TextRun RunOf(const QString& word) const
    {
        for (const auto& r : view->textRuns())
            if (r.text == word)
                return r;
        ADD_FAILURE() << "no run " << word.toStdString();
        return {};
    }
    void Pump(int n = 5)
    {
        for (int i = 0; i < n; ++i)
            QCoreApplication::processEvents();
        Settle();
    }
};

TEST_F(HtmlViewTest, AdminTemplatesLayOutWithTheirStyleSheet)
{
    host.docs[QStringLiteral("http://h/admin.css")] = ReadSource("server/admin/templates/admin.css");
    struct Case {
        const char* file;
        const char* title;
        QStringList words; // in reading order
        int controls;
        const char* heading; // of the content, beside the menu (none: no menu)
    } cases[] = {
        {"login.tpl", "Log in - [tg header]", {"Administrator", "login", "Login", "Password", "Log", "in"}, 2, nullptr},
        {"pgadmin.htm",
         "Administration - [tg header]",
         {"Overview", "Transfer", "statistics", "Administration", "Choose"},
         0,
         "Administration"},
        {"UserProperties.html",
         "Edit user - [tg header]",
         {"Edit", "user", "Login", "Password", "Full", "name"},
         -1,
         "Edit"},
        {"ProfileProperties.html", "Preferences - [tg header]", {"Preferences"}, -1, "Preferences"},
        {"pgStatistics.htm", "Statistics - [tg header]", {"Overview"}, -1, "From"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString url = QStringLiteral("http://h/") + QLatin1String(c.file);
        host.docs[url] = ReadSource(QStringLiteral("server/admin/templates/") + QLatin1String(c.file));
        Open(url);
        EXPECT_EQ(view->documentTitle(), QLatin1String(c.title));
        const QList<html::TextRun> runs = view->textRuns();
        ASSERT_FALSE(runs.isEmpty());
        // Every word in order, each inside the page's width.
        int at = 0;
        for (const QString& w : c.words) {
            const QStringList words = Words();
            const int i = words.indexOf(w, at);
            EXPECT_GE(i, 0) << w.toStdString();
            if (i >= 0)
                at = i + 1;
        }
        for (const auto& r : runs) {
            EXPECT_GE(r.box.left(), 0) << r.text.toStdString();
            EXPECT_LE(r.box.right(), 800) << r.text.toStdString();
            EXPECT_GT(r.box.height(), 8) << r.text.toStdString();
        }
        if (c.controls >= 0) {
            EXPECT_EQ(view->formControls().size(), c.controls);
        }
        if (c.heading) {
            // Menu and content side by side: the content right of the menu,
            // near the level of its top.
            const QRect menu = RunOf(QStringLiteral("Overview")).box;
            const QRect heading = RunOf(QString::fromLatin1(c.heading)).box;
            EXPECT_GT(heading.left(), menu.right() + 24);
            EXPECT_LT(std::abs(heading.top() - menu.top()), 80);
        }
        Shot(*view, QStringLiteral("template_") + QString::fromLatin1(c.file).replace('.', '_'));
    }
    // The style sheet was asked of the host, like any document.
    EXPECT_TRUE(std::any_of(host.requests.begin(), host.requests.end(),
                            [](const Request& r) { return r.url == QLatin1String("http://h/admin.css"); }));
}

TEST_F(HtmlViewTest, LoginTemplateLabelsSitLeftOfTheirFields)
{
    host.docs[QStringLiteral("http://h/login")] = ReadSource("server/admin/templates/login.tpl");
    Open(QStringLiteral("http://h/login"));
    const auto controls = view->formControls();
    ASSERT_EQ(controls.size(), 2);
    const html::TextRun login = RunOf(QStringLiteral("Login"));
    const html::TextRun password = RunOf(QStringLiteral("Password"));
    const QRect edit1 = controls[0]->geometry(), edit2 = controls[1]->geometry();
    EXPECT_LT(login.box.right(), edit1.left());
    EXPECT_LT(password.box.right(), edit2.left());
    EXPECT_LT(edit1.bottom(), edit2.top()); // one row each
    EXPECT_NEAR(login.box.center().y(), edit1.center().y(), edit1.height());
    EXPECT_EQ(qobject_cast<QLineEdit*>(controls[1])->echoMode(), QLineEdit::Password);
}

TEST_F(HtmlViewTest, DailyLogShowsColouredLinesOnePerRow)
{
    host.docs[QStringLiteral("file:///srv/Log/20261214_1.html")] = ReadSource("tests/browser/html/fixtures/daily_log.html");
    Open(QStringLiteral("file:///srv/Log/20261214_1.html"));
    const QString text = Text();
    EXPECT_TRUE(text.contains(QLatin1String("Server started on 127.0.0.1:2121"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("530 Login incorrect <bob>"))) << text.toStdString();
    // Five stamped lines, each starting on its own row, top to bottom.
    QList<int> rows;
    for (const auto& r : view->textRuns())
        if (r.text == QLatin1String("2026-12-14"))
            rows << r.box.top();
    ASSERT_EQ(rows.size(), 5);
    for (int i = 1; i < rows.size(); ++i)
        EXPECT_GT(rows[i], rows[i - 1]);
    // Black page: the background reaches the canvas.
    const QImage img = view->grab().toImage();
    EXPECT_EQ(img.pixelColor(790, 590), QColor(Qt::black));
    Shot(*view, QStringLiteral("daily_log"));
}

TEST_F(HtmlViewTest, BrokenMarkupStillShowsEverything)
{
    host.docs[QStringLiteral("http://h/broken.html")] = ReadSource("tests/browser/html/fixtures/broken.html");
    host.images[QStringLiteral("http://h/pic.gif")] = Png(30, 12, Qt::red);
    Open(QStringLiteral("http://h/broken.html"));
    EXPECT_EQ(view->documentTitle(), QLatin1String("Broken page"));
    const QString text = Text();
    for (const char* w : {"raw", "line", "two", "Heading", "red", "First", "bold", "italic", "Second", "cell", "D",
                          "one", "two", "next", "after", "bottom"})
        EXPECT_TRUE(Words().contains(QLatin1String(w))) << w;
    // The table's cells: A left of B on one row, C below A.
    const auto a = RunOf(QStringLiteral("A")), b = RunOf(QStringLiteral("B")), c = RunOf(QStringLiteral("C"));
    EXPECT_LT(a.box.right(), b.box.left());
    EXPECT_EQ(a.box.top(), b.box.top());
    EXPECT_GT(c.box.top(), a.box.bottom());
    // The <PRE> keeps its line break.
    EXPECT_GT(RunOf(QStringLiteral("two")).box.top(), RunOf(QStringLiteral("raw")).box.top());
    EXPECT_EQ(host.imageRequests, QStringList{QStringLiteral("http://h/pic.gif")});
    Shot(*view, QStringLiteral("broken_markup"));
}

TEST_F(HtmlViewTest, FormsHandTheirFieldsToTheHost)
{
    host.docs[QStringLiteral("http://h/dir/form.html")] = ReadSource("tests/browser/html/fixtures/form.html");
    Open(QStringLiteral("http://h/dir/form.html"));
    Shot(*view, QStringLiteral("form"));
    const auto controls = view->formControls();
    ASSERT_EQ(controls.size(), 10); // hidden fields have no widget
    auto* pw = view->findChild<QLineEdit*>(QStringLiteral("pw"));
    ASSERT_TRUE(pw);
    pw->setText(QStringLiteral("s3=&cr"));
    view->findChild<QCheckBox*>(QStringLiteral("off"))->setChecked(true);
    auto* send = view->findChild<QPushButton*>(QStringLiteral("go"));
    ASSERT_TRUE(send);
    send->click();
    Pump();
    ASSERT_EQ(host.requests.size(), 2u);
    EXPECT_TRUE(host.requests[1].isGet);
    EXPECT_EQ(host.requests[1].url, QLatin1String("http://h/cgi/go"));
    EXPECT_EQ(host.requests[1].query,
              QLatin1String("name=Al+Bo&pw=s3%3D%26cr&h=x%26y&cb=yes&off=no&sel=2&ta=line1%0D%0Aline2&go=Send"));
    EXPECT_EQ(view->currentUrl(), QLatin1String("http://h/cgi/go?") + host.requests[1].query);

    // The second form posts its body to a relative action.
    Open(QStringLiteral("http://h/dir/form.html"));
    const auto buttons = view->findChildren<QPushButton*>();
    QPushButton* post = nullptr;
    for (auto* b : buttons)
        if (b->text() == QLatin1String("Post it"))
            post = b;
    ASSERT_TRUE(post);
    post->click();
    Pump();
    const Request& r = host.requests.back();
    EXPECT_FALSE(r.isGet);
    EXPECT_EQ(r.url, QLatin1String("http://h/dir/post.cgi"));
    EXPECT_EQ(r.query, QLatin1String("a=1&b=2+3"));
}

TEST_F(HtmlViewTest, ButtonElementAndEnterSubmit)
{
    host.docs[QStringLiteral("http://h/login")] = ReadSource("server/admin/templates/login.tpl");
    Open(QStringLiteral("http://h/login"));
    auto* login = view->findChild<QLineEdit*>(QStringLiteral("edtLogin"));
    ASSERT_TRUE(login);
    login->setText(QStringLiteral("boss"));
    view->findChild<QLineEdit*>(QStringLiteral("edtPassword"))->setText(QStringLiteral("pw"));
    // The <button> is drawn by the page; a click on its text submits.
    const html::TextRun in = RunOf(QStringLiteral("in"));
    QWidget* canvas = login->parentWidget();
    QTest::mouseClick(canvas, Qt::LeftButton, {}, in.box.center());
    Pump();
    ASSERT_EQ(host.requests.size(), 2u);
    EXPECT_FALSE(host.requests[1].isGet);
    EXPECT_EQ(host.requests[1].url, QLatin1String("http://h/login"));
    EXPECT_EQ(host.requests[1].query, QLatin1String("edtLogin=boss&edtPassword=pw"));

    Open(QStringLiteral("http://h/login"));
    auto* field = view->findChild<QLineEdit*>(QStringLiteral("edtPassword"));
    field->setText(QStringLiteral("x"));
    QTest::keyClick(field, Qt::Key_Return);
    Pump();
    EXPECT_EQ(host.requests.back().query, QLatin1String("edtLogin=&edtPassword=x"));
}

TEST_F(HtmlViewTest, LinksReportHoverAndClickWithHandledFlag)
{
    host.docs[QStringLiteral("http://h/a/broken.html")] = ReadSource("tests/browser/html/fixtures/broken.html");
    host.docs[QStringLiteral("http://h/a/next.html")] = "<title>Next</title>next body";
    Open(QStringLiteral("http://h/a/broken.html"));
    const html::TextRun link = RunOf(QStringLiteral("next"));
    QWidget* canvas = view->findChildren<QWidget*>().last();
    for (QWidget* w : view->findChildren<QWidget*>())
        if (w->metaObject()->className() == QByteArray("QWidget") && w->geometry().contains(link.box.center()) &&
            w->width() > 700)
            canvas = w;
    QTest::mouseMove(canvas, link.box.center());
    Pump();
    ASSERT_FALSE(host.covered.isEmpty());
    EXPECT_EQ(host.covered.last(), QLatin1String("http://h/a/next.html"));
    EXPECT_EQ(view->hitAt(link.box.center()).linkUrl, QLatin1String("http://h/a/next.html"));

    host.handleClicks = true;
    QTest::mouseClick(canvas, Qt::LeftButton, {}, link.box.center());
    Pump();
    EXPECT_EQ(host.clicked, QStringList{QStringLiteral("http://h/a/next.html")});
    EXPECT_EQ(host.requests.size(), 1u); // handled: not followed

    host.handleClicks = false;
    QTest::mouseClick(canvas, Qt::LeftButton, {}, link.box.center());
    Pump();
    EXPECT_EQ(view->currentUrl(), QLatin1String("http://h/a/next.html"));
    EXPECT_EQ(view->documentTitle(), QLatin1String("Next"));

    // History: back and forward.
    ASSERT_TRUE(view->canGoBack());
    view->goBack();
    EXPECT_EQ(view->currentUrl(), QLatin1String("http://h/a/broken.html"));
    EXPECT_TRUE(view->canGoForward());
    view->goForward();
    EXPECT_EQ(view->currentUrl(), QLatin1String("http://h/a/next.html"));
    ASSERT_EQ(view->history().size(), 2);
    EXPECT_EQ(view->history()[0].title, QLatin1String("Broken page"));
}

TEST_F(HtmlViewTest, LateImagesReplaceTheirPlaceholderAndReflow)
{
    host.docs[QStringLiteral("http://h/p.html")] = "<p><img src=\"i/late.png\">after</p>";
    host.laterImages << QStringLiteral("http://h/i/late.png");
    Open(QStringLiteral("http://h/p.html"));
    const int before = RunOf(QStringLiteral("after")).box.left();
    EXPECT_FALSE(view->hitAt(QPoint(12, 20)).imageLoaded);
    EXPECT_FALSE(view->insertImage(QStringLiteral("http://h/i/other.png"), Png(5, 5, Qt::red)));
    EXPECT_TRUE(view->insertImage(QStringLiteral("http://h/i/late.png"), Png(120, 40, Qt::blue)));
    Settle();
    const int after = RunOf(QStringLiteral("after")).box.left();
    EXPECT_GT(after, before + 80);
    EXPECT_EQ(view->grab().toImage().pixelColor(8 + 60, 8 + 16 + 20), QColor(Qt::blue));
    // Taken once; a second copy is refused.
    EXPECT_FALSE(view->insertImage(QStringLiteral("http://h/i/late.png"), Png(120, 40, Qt::blue)));
    Shot(*view, QStringLiteral("late_image"));

    // A cleared viewer takes nothing more and tells the host.
    Open(QStringLiteral("http://h/p.html"));
    host.cleared.clear();
    view->clear();
    EXPECT_FALSE(host.cleared.isEmpty());
    EXPECT_FALSE(view->insertImage(QStringLiteral("http://h/i/late.png"), Png(120, 40, Qt::blue)));
}

TEST_F(HtmlViewTest, FramesLoadTheirPagesAndTargetsFindThem)
{
    host.docs[QStringLiteral("http://h/frames.html")] = ReadSource("tests/browser/html/fixtures/frames.html");
    host.docs[QStringLiteral("http://h/menu.html")] = "<a href=\"two.html\" target=\"main\">two</a>";
    host.docs[QStringLiteral("http://h/main.html")] = "<h1>Main one</h1>";
    host.docs[QStringLiteral("http://h/two.html")] = "<h1>Main two</h1>";
    Open(QStringLiteral("http://h/frames.html"));
    EXPECT_EQ(view->documentTitle(), QLatin1String("Frames"));
    const auto frames = view->frames();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0]->frameName(), QLatin1String("menu"));
    EXPECT_EQ(frames[1]->currentUrl(), QLatin1String("http://h/main.html"));
    Pump();
    EXPECT_GT(frames[1]->width(), frames[0]->width());
    Shot(*view, QStringLiteral("frames"));

    const auto menuRuns = frames[0]->textRuns();
    ASSERT_EQ(menuRuns.size(), 1);
    QWidget* canvas = nullptr;
    for (QWidget* w : frames[0]->findChildren<QWidget*>())
        if (w->metaObject()->className() == QByteArray("QWidget"))
            canvas = w;
    ASSERT_TRUE(canvas);
    // The canvas is the widget the runs are laid out on.
    for (QWidget* w : frames[0]->findChildren<QWidget*>())
        if (w->metaObject()->className() == QByteArray("QWidget") && w->parentWidget() &&
            w->parentWidget()->metaObject()->className() == QByteArray("QWidget"))
            canvas = w;
    host.processingCalls.clear();
    QTest::mouseClick(canvas, Qt::LeftButton, {}, menuRuns[0].box.center());
    Pump();
    EXPECT_EQ(frames[1]->currentUrl(), QLatin1String("http://h/two.html"));
    EXPECT_EQ(frames[0]->currentUrl(), QLatin1String("http://h/menu.html"));
    // The window is busy for that load, and ready again after it.
    EXPECT_EQ(host.processingCalls, (QList<bool>{true, false}));
    EXPECT_FALSE(view->isProcessing());
}

// A new page for the window while its frameset's frames load (the user
// typed one): the window shows it, is busy no longer, and loads nothing
// more for the frames of the page it left.
TEST_F(HtmlViewTest, APageReplacedWhileItsFramesLoad)
{
    host.docs[QStringLiteral("http://h/f.html")] =
        "<html><frameset cols=\"*,*\"><frame src=\"a.html\"><frame src=\"b.html\"></frameset></html>";
    host.docs[QStringLiteral("http://h/a.html")] = "<p>frame a</p>";
    host.docs[QStringLiteral("http://h/b.html")] = "<p>frame b</p>";
    host.docs[QStringLiteral("http://h/other.html")] = "<p>other page</p>";
    host.answering = [&](const QString& url) {
        if (url == QLatin1String("http://h/a.html")) {
            host.answering = nullptr;
            view->loadUrl(QStringLiteral("http://h/other.html"));
        }
    };
    Open(QStringLiteral("http://h/f.html"));
    EXPECT_EQ(Text(), QLatin1String("other page"));
    EXPECT_FALSE(view->isProcessing());
    ASSERT_FALSE(host.processingCalls.isEmpty());
    EXPECT_FALSE(host.processingCalls.last());
    EXPECT_FALSE(std::any_of(host.requests.begin(), host.requests.end(),
                             [](const Request& r) { return r.url == QLatin1String("http://h/b.html"); }));
}

TEST_F(HtmlViewTest, FramesetsThatContainThemselvesStop)
{
    // a holds b and itself; b holds a again and a leaf.
    host.docs[QStringLiteral("http://h/a.html")] =
        "<frameset rows=\"50%,*\"><frame src=\"b.html\"><frame src=\"a.html\"></frameset>";
    host.docs[QStringLiteral("http://h/b.html")] =
        "<frameset cols=\"50%,*\"><frame src=\"a.html\"><frame src=\"c.html\"></frameset>";
    host.docs[QStringLiteral("http://h/c.html")] = "leaf";
    Open(QStringLiteral("http://h/a.html"));
    ASSERT_EQ(view->frames().size(), 2);
    EXPECT_TRUE(view->frames()[1]->currentUrl().isEmpty());
    HtmlView* b = view->frames()[0];
    ASSERT_EQ(b->frames().size(), 2);
    EXPECT_TRUE(b->frames()[0]->currentUrl().isEmpty());
    EXPECT_EQ(b->frames()[1]->currentUrl(), QLatin1String("http://h/c.html"));

    // Ever new addresses: the nesting ends all the same.
    for (int i = 0; i < 40; ++i)
        host.docs[QStringLiteral("http://h/d%1.html").arg(i)] =
            "<frameset rows=\"50%,*\"><frame src=\"d" + QByteArray::number(i + 1) + ".html\"></frameset>";
    Open(QStringLiteral("http://h/d0.html"));
    int depth = 0;
    for (HtmlView* v = view.get(); !v->frames().isEmpty(); v = v->frames()[0])
        ++depth;
    EXPECT_GE(depth, 2);
    EXPECT_LE(depth, 10);
}

TEST_F(HtmlViewTest, WebPagesReadNoLocalStyleSheets)
{
    const QByteArray page = "<link rel=\"stylesheet\" href=\"file:///x/s.css\"><p>styled</p>";
    host.docs[QStringLiteral("http://h/p.html")] = page;
    host.docs[QStringLiteral("file:///x/p.html")] = page;
    host.docs[QStringLiteral("file:///x/s.css")] = "p{color:red}";
    auto asked = [&] {
        return std::count_if(host.requests.begin(), host.requests.end(),
                             [](const Request& r) { return r.url == QLatin1String("file:///x/s.css"); });
    };
    Open(QStringLiteral("http://h/p.html"));
    EXPECT_EQ(asked(), 0);
    Open(QStringLiteral("file:///x/p.html"));
    EXPECT_EQ(asked(), 1);
    // Nor through an import of one of its sheets.
    host.docs[QStringLiteral("http://h/i.html")] = "<link rel=\"stylesheet\" href=\"web.css\"><p>styled</p>";
    host.docs[QStringLiteral("http://h/web.css")] = "@import url(file:///x/s.css); p{margin:0}";
    Open(QStringLiteral("http://h/i.html"));
    EXPECT_EQ(asked(), 1);
}

TEST_F(HtmlViewTest, MetaRefreshAsksTheHostThenLoads)
{
    host.docs[QStringLiteral("http://h/wait.html")] =
        "<meta http-equiv=\"Refresh\" content=\"0; URL=done.html\">waiting";
    host.docs[QStringLiteral("http://h/done.html")] = "done";
    Open(QStringLiteral("http://h/wait.html"));
    EXPECT_TRUE(
        pellom::testsupport::WaitUntil([&] { return view->currentUrl() == QLatin1String("http://h/done.html"); }));
    EXPECT_EQ(host.refreshed, QStringList{QStringLiteral("http://h/done.html")});

    // Delays too long for a timer (or for any number) never come round, nor
    // does any refresh while refreshes are off. Each page waits in a view of
    // its own; a one-second refresh set up after them all is the barrier: a
    // timer of theirs that ran sooner would have asked the host first.
    struct Case {
        const char* page;
        const char* delay;
        bool enabled;
    };
    const Case cases[] = {
        {"slow.html", "3000000", true},
        {"huge.html", "99999999999999999999999", true},
        {"off.html", "0", false},
    };
    std::vector<std::unique_ptr<HtmlView>> waiting;
    auto openIn = [&](const QString& page, const QByteArray& delay, const char* target, bool enabled) {
        host.docs["http://h/" + page] =
            "<meta http-equiv=\"Refresh\" content=\"" + delay + "; URL=" + target + "\">waiting";
        auto& v = waiting.emplace_back(std::make_unique<HtmlView>());
        v->setHost(&host);
        v->setMetaRefreshEnabled(enabled);
        v->loadUrl("http://h/" + page);
    };
    for (const Case& c : cases)
        openIn(QLatin1String(c.page), c.delay, "done.html", c.enabled);
    host.docs[QStringLiteral("http://h/after.html")] = "after";
    openIn(QStringLiteral("barrier.html"), "1", "after.html", true);
    ASSERT_TRUE(pellom::testsupport::WaitUntil(
        [&] { return waiting.back()->currentUrl() == QLatin1String("http://h/after.html"); }));
    EXPECT_EQ(host.refreshed.join(' ').toStdString(), "http://h/done.html http://h/after.html");
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(waiting[i]->currentUrl().toStdString(), std::string("http://h/") + cases[i].page) << cases[i].delay;
}

TEST_F(HtmlViewTest, FindSelectAllAndCopy)
{
    host.docs[QStringLiteral("http://h/t.html")] = "<p>alpha beta gamma</p><p>Beta again</p>";
    Open(QStringLiteral("http://h/t.html"));
    EXPECT_TRUE(view->find(QStringLiteral("beta"), false));
    EXPECT_EQ(view->selectedText(), QLatin1String("beta"));
    EXPECT_TRUE(view->find(QStringLiteral("beta"), false));
    EXPECT_EQ(view->selectedText(), QLatin1String("Beta"));
    EXPECT_FALSE(view->find(QStringLiteral("beta"), false)); // no further one
    EXPECT_FALSE(view->find(QStringLiteral("BETA"), true));
    view->selectAll();
    EXPECT_EQ(view->selectedText(), QLatin1String("alpha beta gamma\nBeta again"));
    view->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QLatin1String("alpha beta gamma\nBeta again"));
}

TEST_F(HtmlViewTest, TextAndImageDocuments)
{
    host.docs[QStringLiteral("file:///x/notes.txt")] = "a <b> line\nsecond";
    Open(QStringLiteral("file:///x/notes.txt"));
    EXPECT_EQ(Words(), (QStringList{"a", "<b>", "line", "second"}));
    EXPECT_GT(RunOf(QStringLiteral("second")).box.top(), RunOf(QStringLiteral("a")).box.bottom() - 1);

    view->setContent(Png(50, 30, Qt::green), html::DocKind::Image, QStringLiteral("http://h/p.png"));
    Settle();
    EXPECT_GE(view->documentSize().height(), 30);
    EXPECT_TRUE(view->hitAt(QPoint(8 + 25, 8 + 15)).imageLoaded);
}

TEST_F(HtmlViewTest, PagesCutBetweenLines)
{
    QByteArray page = "<title>Long</title>";
    for (int i = 0; i < 120; ++i)
        page += "<p>Line number " + QByteArray::number(i) + "</p>";
    host.docs[QStringLiteral("http://h/long.html")] = page;
    Open(QStringLiteral("http://h/long.html"));
    const QSize pageSize(600, 800);
    const QMargins margins(40, 60, 40, 60);
    const QList<QPicture> pages = view->renderPages(pageSize, margins);
    ASSERT_GE(pages.size(), 4);
    // No line is cut: ink on a later page never starts on its first row,
    // and each page shows its own lines ("Line number 0" only on page one).
    for (int i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].boundingRect(), QRect(QPoint(0, 0), pageSize));
        QImage img(pageSize, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        p.drawPicture(0, 0, pages[i]);
        p.end();
        int firstInk = -1;
        for (int y = 0; y < pageSize.height() && firstInk < 0; ++y)
            for (int x = 0; x < pageSize.width(); ++x)
                if (img.pixelColor(x, y) != QColor(Qt::white)) {
                    firstInk = y;
                    break;
                }
        ASSERT_GE(firstInk, margins.top()) << "page " << i;
        if (i > 0) {
            EXPECT_GT(firstInk, margins.top()) << "page " << i;
        }
        for (int x = 0; x < pageSize.width(); x += 7)
            EXPECT_EQ(img.pixelColor(x, pageSize.height() - 10), QColor(Qt::white)) << "page " << i;
        if (i < 2 && !qEnvironmentVariable("PELLOM_SHOTS_DIR").isEmpty())
            img.save(qEnvironmentVariable("PELLOM_SHOTS_DIR") + QStringLiteral("/print_page%1.png").arg(i + 1));
    }
    // The screen layout is back afterwards.
    EXPECT_LE(view->textRuns().last().box.right(), 800);
}

QImage PaintPage(const QPicture& page, const QSize& size)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.drawPicture(0, 0, page);
    return img;
}

TEST_F(HtmlViewTest, PrintedPagesShrinkWideRowsAndNeverCutAnImage)
{
    const QSize pageSize(600, 800);
    const QMargins margins(40, 60, 40, 60);
    // A listing row far wider than the page: its end is printed, smaller.
    host.docs[QStringLiteral("http://h/wide.html")] =
        "<pre>" + QByteArray(160, 'w') + "<span style=\"color:#ff0000\">ENDENDEND</span></pre><p>next</p>";
    Open(QStringLiteral("http://h/wide.html"));
    QList<QPicture> pages = view->renderPages(pageSize, margins);
    ASSERT_EQ(pages.size(), 1);
    QImage img = PaintPage(pages[0], pageSize);
    int red = 0;
    for (int y = 0; y < pageSize.height(); ++y)
        for (int x = 0; x < pageSize.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.red() > c.green() + 60 && c.red() > c.blue() + 60)
                ++red;
            if (x >= pageSize.width() - margins.right() && c != QColor(Qt::white))
                ADD_FAILURE() << "ink in the right margin at " << x << "," << y;
        }
    EXPECT_GT(red, 0);
    // Empty space at the end gets no page of its own.
    host.docs[QStringLiteral("http://h/tail.html")] = "<p>only line</p><div style=\"height:3000px\"></div>";
    Open(QStringLiteral("http://h/tail.html"));
    EXPECT_EQ(view->renderPages(pageSize, margins).size(), 1);
    Open(QStringLiteral("http://h/wide.html"));
    if (!qEnvironmentVariable("PELLOM_SHOTS_DIR").isEmpty())
        img.save(qEnvironmentVariable("PELLOM_SHOTS_DIR") + QStringLiteral("/print_wide_rows.png"));

    // Images (icons of a listing) stacked so that page edges fall on them:
    // every image lies whole on one page.
    const int imageHeight = 40;
    host.images[QStringLiteral("http://h/icon.png")] = Png(30, imageHeight, Qt::green);
    QByteArray stack;
    for (int i = 0; i < 40; ++i)
        stack += "<div style=\"margin:7px\"><img src=\"icon.png\"> row " + QByteArray::number(i) + "</div>";
    host.docs[QStringLiteral("http://h/icons.html")] = stack;
    Open(QStringLiteral("http://h/icons.html"));
    pages = view->renderPages(pageSize, margins);
    ASSERT_GE(pages.size(), 2);
    int rows = 0;
    for (int i = 0; i < pages.size(); ++i) {
        img = PaintPage(pages[i], pageSize);
        int pageRows = 0;
        for (int y = 0; y < pageSize.height(); ++y)
            if (img.pixelColor(margins.left() + 8 + 15, y) == QColor(Qt::green))
                ++pageRows;
        EXPECT_EQ(pageRows % imageHeight, 0) << "page " << i;
        rows += pageRows;
    }
    EXPECT_EQ(rows, 40 * imageHeight);
}

} // namespace

// A page still over the budget when laid out without its styles is not
// shown: the view says why (after trying without the styles), and the next
// page is laid out as ever.
TEST_F(HtmlViewTest, PagesOverTheBudgetWithoutTheirStylesAreNotShown)
{
    host.docs[QStringLiteral("http://h/log.html")] = pellom::testsupport::LogPage(1 << 20);
    host.docs[QStringLiteral("http://h/small.html")] = "<p>small page</p>";
    html::LayoutClient::Instance().SetBudgetMs(1);
    Open(QStringLiteral("http://h/log.html"));
    html::LayoutClient::Instance().SetBudgetMs(0);
    const html::DocumentStats st = view->stats();
    EXPECT_TRUE(view->textRuns().isEmpty());
    EXPECT_TRUE(st.unstyled);
    EXPECT_TRUE(st.notLaidOut);
    EXPECT_EQ(st.layoutAttempts, 2);
    EXPECT_TRUE(view->notice().startsWith(QLatin1String("This page is not shown: laying it out took more than")))
        << view->notice().toStdString();
    Shot(*view, QStringLiteral("not_laid_out"));
    Open(QStringLiteral("http://h/small.html"));
    EXPECT_EQ(Text(), QLatin1String("small page"));
    EXPECT_TRUE(view->notice().isEmpty());
}

// A submit button is as wide as its label.
TEST_F(HtmlViewTest, SubmitButtonsAreAsWideAsTheirLabels)
{
    host.docs[QStringLiteral("http://h/b.html")] =
        "<form><input type=submit value=\"Save these settings for every profile\"><br>"
        "<input type=reset><input type=button value=\"Test the connection\"><input type=submit value=Go></form>";
    Open(QStringLiteral("http://h/b.html"));
    const QList<QWidget*> controls = view->formControls();
    ASSERT_EQ(controls.size(), 4);
    for (QWidget* w : controls) {
        auto* b = qobject_cast<QPushButton*>(w);
        ASSERT_TRUE(b);
        EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()) + 12) << b->text().toStdString();
    }
    Shot(*view, QStringLiteral("button_widths"));
}

TEST(LimitNesting, OrdinaryPagesStayAndDeepOnesAreCut)
{
    // Pages as they are written (unclosed <p>, <li>, <td>, <option>,
    // comments and scripts holding tags): nothing changes.
    for (const char* file :
         {"server/admin/templates/pgmain.htm", "server/admin/templates/UserProperties.html",
          "server/admin/templates/ProfileProperties.html", "server/admin/templates/login.tpl",
          "tests/browser/html/fixtures/daily_log.html", "tests/browser/html/fixtures/broken.html", "tests/browser/html/fixtures/form.html",
          "tests/browser/html/fixtures/frames.html"}) {
        const QByteArray page = ReadSource(QString::fromLatin1(file));
        ASSERT_FALSE(page.isEmpty()) << file;
        EXPECT_EQ(html::LimitNesting(page), page) << file;
    }
    const QByteArray sloppy = "<ul>" + pellom::testsupport::Repeat("<li><p>item<td>cell<tr>", 2000) +
                              "</ul><select>" + pellom::testsupport::Repeat("<option>o", 2000) +
                              "</select><script>" + pellom::testsupport::Repeat("<div>", 500) +
                              "</script><!--" + pellom::testsupport::Repeat("<div>", 500) + "-->";
    EXPECT_EQ(html::LimitNesting(sloppy), sloppy);

    struct Case {
        const char* name;
        QByteArray html;
        const char* tag; // counted in the result
        int most;        // of it left at most
    } cases[] = {
        {"divs", pellom::testsupport::Nested("<div>", "</div>", 5000), "<div", 256},
        {"self-closed divs", pellom::testsupport::Nested("<div/>", "", 5000), "<div", 256},
        {"tables", pellom::testsupport::Nested("<table><tr><td>", "</td></tr></table>", 30), "<table", 8},
        {"table cells", pellom::testsupport::Nested("<table><tr><td>", "</td></tr></table>", 30), "<td", 8},
        {"unclosed", pellom::testsupport::Repeat("<div><b>", 3000), "<b", 128},
    };
    for (const Case& c : cases) {
        const QByteArray out = html::LimitNesting(c.html);
        EXPECT_LE(out.count(c.tag), c.most) << c.name;
        EXPECT_GE(out.count(c.tag), c.most / 2) << c.name;
        EXPECT_EQ(out.count("x"), c.html.count("x")) << c.name; // the text stays
        EXPECT_EQ(out.count("</div>") <= out.count("<div"), true) << c.name;
    }
}

// The pages in shards, each its own test process: a shard's run stays far
// inside the test deadline on a loaded machine, and a fault names its shard.
constexpr int kHostileShards = 8;
class HostilePagesTest : public HtmlViewTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Shards, HostilePagesTest, ::testing::Range(0, kHostileShards));

TEST_P(HostilePagesTest, LoadWithinBounds)
{
    using pellom::testsupport::HostileKind;
    // Bounded by the work each page may cause (elements laid out, fields
    // made, pixels decoded, sheets and documents fetched, what a repaint
    // records, pages counted); the clock and memory only get bounds no
    // loaded machine or sanitizer build comes near (the faults took minutes
    // and gigabytes).
    constexpr qint64 kBoundMs = kSettleMs; // a hang deadline per page, not a measure
    constexpr qint64 kBoundMiB = 1500;
    const auto& pages = pellom::testsupport::HostilePages();
    for (int i = GetParam(); i < pages.size(); i += kHostileShards) {
        const auto& page = pages[i];
        SCOPED_TRACE(page.name);
        pellom::testsupport::HostilePageHost hostile;
        view->setHost(&hostile);
        // The processor-time budget is what cuts the pages built to outrun
        // it; the others are judged by their cuts and notes, which must not
        // hang on how fast (or how loaded) the machine is: a busy sanitizer
        // run spent four times the budget on a 5 MB log and showed nothing,
        // a starved one let a layout go a minute without a word.
        const bool outrunsTheBudget =
            page.kind == HostileKind::Superlinear || QLatin1String(page.name) == QLatin1String("sheet3mb");
        html::LayoutClient::Instance().SetBudgetMs(outrunsTheBudget ? 0 : 8 * html::kLayoutBudgetMs);
        html::LayoutClient::Instance().SetSilenceMs(outrunsTheBudget ? 0 : kSettleMs);
        if (page.kind == HostileKind::Superlinear) {
            // The window answers while such a page is laid out: a Stop
            // posted as the page arrives runs before its layout is in (the
            // layout would have been done first if it held the window),
            // and ends that layout and its process.
            bool stopped = false, laidOutFirst = true;
            QList<qint64> busy;
            hostile.answering = [&](const QString&) {
                QTimer::singleShot(0, view.get(), [&] {
                    laidOutFirst = !view->textRuns().isEmpty() || !view->isProcessing();
                    busy = html::LayoutClient::Instance().BusyProcessIds();
                    view->stop();
                    stopped = true;
                });
            };
            view->loadUrl(QStringLiteral("http://h/") + QLatin1String(page.name));
            Settle();
            EXPECT_TRUE(stopped);
            EXPECT_FALSE(laidOutFirst);
            EXPECT_EQ(busy.size(), 1);
            EXPECT_TRUE(view->textRuns().isEmpty());
            EXPECT_EQ(view->notice().toStdString(), "Stopped before this page was laid out.");
            // The process laying it out was ended.
            for (qint64 pid : busy)
                EXPECT_TRUE(pellom::testsupport::WaitUntil([&] { return ::kill(pid_t(pid), 0) != 0; }, 10000)) << pid;
            hostile.answering = nullptr;
            hostile.documentRequests = 0;
        }
        // An image is decoded off the window's thread: a call posted as
        // its bytes are handed over runs while it is still decoding.
        int decodingWhenAnswered = -1;
        if (page.kind == HostileKind::Images)
            hostile.answeringImage = [&](const QString&) {
                QMetaObject::invokeMethod(
                    view.get(), [&] { decodingWhenAnswered = view->stats().imagesDecoding; }, Qt::QueuedConnection);
            };
        if (QLatin1String(page.name) == QLatin1String("jpegscans90")) {
            Open(QStringLiteral("http://h/") + QLatin1String(page.name));
            EXPECT_EQ(decodingWhenAnswered, 1);
            view->clear();
        }
        hostile.answeringImage = nullptr;
        pellom::testsupport::ResetPeakMemory();
        const qint64 before = pellom::testsupport::StatusKiB("VmRSS:");
        QElapsedTimer t;
        t.start();
        Open(QStringLiteral("http://h/") + QLatin1String(page.name));
        const qint64 ms = t.elapsed();
        const html::DocumentStats st = view->stats();
        EXPECT_LT(ms, kBoundMs);
        EXPECT_LT(pellom::testsupport::PeakRiseMiB(before), kBoundMiB);
        // The parser's own tree stayed shallow (it is what the parser's time
        // grows with); the tree laid out keeps the limits exactly.
        EXPECT_LE(st.parsedDepth, 256 + 8);
        EXPECT_LE(st.depth, 256);
        EXPECT_LE(st.tableDepth, 8);
        EXPECT_LE(st.elements, 64000 + 4); // and the note of what was left out
        EXPECT_LE(view->textRuns().size(), 64000 + 100);
        EXPECT_LE(view->formControls().size(), 2000);
        EXPECT_LE(st.imagePixels, 64 * 1000 * 1000);
        EXPECT_LE(hostile.sheetRequests, 64);
        EXPECT_LE(hostile.documentRequests, 1 + 32 + 64);
        // A repaint at load and after a scroll records what it draws: the
        // visible part, not the whole of a huge box.
        auto* area = view->findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        for (int scroll : {0, 5000}) {
            area->verticalScrollBar()->setValue(scroll);
            QPicture drawn;
            QPainter p(&drawn);
            area->viewport()->render(&p);
            p.end();
            EXPECT_LT(drawn.size(), 1 << 20) << "scrolled to " << scroll;
        }
        html::PrintRequest print;
        print.pageSize = QSize(794, 1123);
        print.margins = QMargins(48, 72, 48, 72);
        const int pages = view->print(print);
        EXPECT_LE(pages, 9999);
        const QString text = Text();
        switch (page.kind) {
        case HostileKind::Nesting: EXPECT_TRUE(st.nestingCut || st.depth < 256); break;
        case HostileKind::Painting: EXPECT_GE(view->documentSize().height(), 16000); break;
        case HostileKind::Fields: {
            if (!QLatin1String(page.name).startsWith(QLatin1String("textarea"))) {
                EXPECT_EQ(view->formControls().size(), 2000);
                EXPECT_GT(st.controlsLeftOut, 0);
                EXPECT_TRUE(text.contains(QLatin1String("past the first 2000 are not shown")));
                break;
            }
            // Values cut to 32 767 characters a field, 256 Ki a page; a
            // cut field is read-only and says its form is not sent.
            qsizetype chars = 0, cut = 0;
            for (QWidget* w : view->formControls())
                if (auto* t = qobject_cast<QPlainTextEdit*>(w)) {
                    const qsizetype n = t->toPlainText().size();
                    EXPECT_LE(n, 32767);
                    chars += n;
                    if (n < 200 || n == 32767) {
                        ++cut;
                        EXPECT_TRUE(t->isReadOnly());
                    }
                }
            EXPECT_EQ(chars, QLatin1String(page.name) == QLatin1String("textarea1400k") ? 32767 : 256 * 1024);
            EXPECT_GT(cut, 0);
            EXPECT_TRUE(text.contains(QLatin1String("This field's value is cut short; this form is not sent.")));
            break;
        }
        case HostileKind::Images:
            if (QLatin1String(page.name) == QLatin1String("jpegscans90")) {
                EXPECT_EQ(st.imagesLeftOut, 0);
                EXPECT_EQ(st.imagePixels, 1200 * 900);
                EXPECT_EQ(st.imagesDecoding, 0);
            } else {
                EXPECT_EQ(st.imagesLeftOut, QLatin1String(page.name) == QLatin1String("pngs40") ? 40 : 1);
                EXPECT_EQ(st.imagePixels, 0);
            }
            break;
        case HostileKind::Length:
            EXPECT_TRUE(st.endCut);
            EXPECT_LT(st.shownBytes, st.totalBytes / 2);
            EXPECT_TRUE(text.contains(QLatin1String("The rest of this page is not shown")));
            break;
        case HostileKind::Printing: EXPECT_EQ(pages, 1); break;
        case HostileKind::Imports: {
            // Each sheet once: a cycle is cut where it closes, a chain after
            // 8 imports, a fan-out at 64 sheets.
            const QString n = QLatin1String(page.name);
            const int expected = n == QLatin1String("importself")   ? 1
                                 : n == QLatin1String("importpair") ? 2
                                 : n == QLatin1String("importchain") ? 8
                                                                     : 64;
            EXPECT_EQ(hostile.sheetRequests, expected);
            EXPECT_EQ(st.styleSheets, expected);
            break;
        }
        case HostileKind::Superlinear:
            // Cut before the layout (selectors, floats), or over the budget
            // and shown without the page's styles.
            EXPECT_TRUE(st.selectorsLeftOut > 0 || st.floatsStopped > 0 || st.unstyled);
            if (QLatin1String(page.name) == QLatin1String("selectorsbudget")) {
                EXPECT_TRUE(st.unstyled && text.contains(QLatin1String("shown without them")));
            }
            break;
        case HostileKind::Shapes:
            // Its markers cut before the layout; on a slow (sanitizer) build
            // the budget may run out first and the page is shown unstyled,
            // with no list counters at all.
            if (QLatin1String(page.name) == QLatin1String("list30000")) {
                EXPECT_TRUE(st.listsPlain == 1 || st.unstyled) << st.listsPlain;
            }
            // Images drawn at 10^9 px, by attribute or by style: 10 000 at most.
            if (QLatin1String(page.name).endsWith(QLatin1String("images3000"))) {
                EXPECT_LE(view->documentSize().width(), 10000 + 100);
            }
            break;
        case HostileKind::Frames: {
            EXPECT_LE(hostile.documentRequests, 1 + 32);
            EXPECT_LE(view->frames().size(), 64); // views made of a frameset's frames
            // Frames share the window's limits.
            int elements = 0, fields = 0;
            for (html::HtmlView* f : view->frames()) {
                elements += f->stats().elements;
                fields += int(f->formControls().size());
            }
            EXPECT_LE(elements, 64000 + 32 * 2000);
            EXPECT_LE(fields, 2000);
            break;
        }
        }
        view->setHost(&host);
        view->clear();
        html::LayoutClient::Instance().SetBudgetMs(0);
        html::LayoutClient::Instance().SetSilenceMs(0);
        std::printf("%-18s %6lld ms %4d documents %5d elements depth %3d%s layout %lld ms cpu\n", page.name,
                    static_cast<long long>(ms), hostile.documentRequests, st.elements, st.depth,
                    st.unstyled ? " unstyled" : "", static_cast<long long>(st.layoutCpuMs));
    }
}

TEST_F(HtmlViewTest, WholeTextDecodedAndTitlesClean)
{
    // A NUL byte doesn't end the document; a right-to-left override in the
    // title doesn't reach the window's caption.
    host.docs[QStringLiteral("http://h/nul.html")] =
        QByteArray("<title>\xE2\x80\xAEtxt.exe</title><p>before") + '\0' + QByteArray("after</p>");
    Open(QStringLiteral("http://h/nul.html"));
    EXPECT_TRUE(Text().contains(QLatin1String("after")));
    EXPECT_EQ(view->documentTitle(), QLatin1String("txt.exe"));
    EXPECT_EQ(host.titles.last(), QLatin1String("txt.exe"));

    // UTF-16: marked, named by the response, or neither.
    QStringEncoder le(QStringConverter::Utf16LE), be(QStringConverter::Utf16BE);
    const QString page = QStringLiteral("<title>Wide</title><p>wide caf\u00e9</p>");
    host.docs[QStringLiteral("http://h/marked.html")] = "\xFF\xFE" + QByteArray(le.encode(page));
    host.docs[QStringLiteral("http://h/named.html")] = be.encode(page);
    host.charsets[QStringLiteral("http://h/named.html")] = QStringLiteral("utf-16be");
    host.docs[QStringLiteral("http://h/bare.html")] = le.encode(page);
    host.docs[QStringLiteral("http://h/wide.txt")] = "\xFE\xFF" + QByteArray(be.encode(QStringLiteral("plain text")));
    for (const char* u : {"http://h/marked.html", "http://h/named.html", "http://h/bare.html"}) {
        Open(QString::fromLatin1(u));
        EXPECT_EQ(Words(), (QStringList{"wide", "caf\u00e9"})) << u;
        EXPECT_EQ(view->documentTitle(), QLatin1String("Wide")) << u;
    }
    Open(QStringLiteral("http://h/wide.txt"));
    EXPECT_EQ(Words(), (QStringList{"plain", "text"}));
}

TEST_F(HtmlViewTest, FormsPastTheFieldLimitAreNotSent)
{
    // 2000 fields are made; the form that lost the rest isn't sent, the
    // form before it still is.
    host.docs[QStringLiteral("http://h/many.html")] =
        "<form action=\"/small\"><input name=q value=1><input type=submit name=go value=Small></form>"
        "<form action=\"/big\"><input type=submit name=go value=Big>" +
        pellom::testsupport::Repeat("<input name=f>", 2000) + "</form>";
    Open(QStringLiteral("http://h/many.html"));
    const QList<QWidget*> fields = view->formControls();
    ASSERT_EQ(fields.size(), 2000);
    EXPECT_EQ(view->stats().controlsLeftOut, 3);
    EXPECT_TRUE(Text().contains(QLatin1String("this form is not sent")));
    auto button = [&](const char* label) {
        for (QWidget* w : fields)
            if (auto* b = qobject_cast<QPushButton*>(w); b && b->text() == QLatin1String(label))
                return b;
        return static_cast<QPushButton*>(nullptr);
    };
    ASSERT_NE(button("Big"), nullptr);
    auto* bar = view->findChild<QScrollArea*>()->verticalScrollBar();
    EXPECT_EQ(bar->value(), 0);
    button("Big")->click();
    Pump();
    // Instead, the note that says why comes into view.
    EXPECT_GT(bar->value(), 0);
    button("Small")->click();
    Pump();
    QStringList asked;
    for (const Request& r : host.requests)
        asked << r.url;
    EXPECT_FALSE(asked.contains(QStringLiteral("http://h/big")));
    EXPECT_TRUE(asked.contains(QStringLiteral("http://h/small")));
}

TEST_F(HtmlViewTest, FormsWithACutValueAreNotSent)
{
    // A value longer than a field shows is never sent cut: the field is
    // read-only and its form isn't sent; one that fits is sent whole.
    const QByteArray fits(32767, 'a'), over(32768, 'b');
    struct Case {
        const char* name;
        QByteArray field;
        qsizetype sent; // characters of f sent; -1: the form is not sent
    } cases[] = {
        {"input that fits", "<input name=f value=\"" + fits + "\">", 32767},
        {"input over", "<input name=f value=\"" + over + "\">", -1},
        {"hidden over", "<input type=hidden name=f value=\"" + over + "\">", -1},
        {"textarea that fits", "<textarea name=f>" + fits + "</textarea>", 32767},
        {"textarea over", "<textarea name=f>" + over + "</textarea>", -1},
        {"textarea 1.4 MB", "<textarea name=f>" + QByteArray(1400 * 1024, 'c') + "</textarea>", -1},
        {"non-ASCII over", "<input name=f value=\"" + QByteArray("\xC3\xA9").repeated(32768) + "\">", -1},
        {"short maxlength", "<input name=f maxlength=3 value=abcdef>", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.requests.clear();
        host.docs[QStringLiteral("http://h/f.html")] =
            "<form action=/sent>" + c.field + "<input type=submit name=go value=Go></form>";
        Open(QStringLiteral("http://h/f.html"));
        QPushButton* go = view->findChild<QPushButton*>(QStringLiteral("go"));
        ASSERT_NE(go, nullptr);
        go->click();
        Pump();
        const auto sent = std::find_if(host.requests.begin(), host.requests.end(),
                                       [](const Request& r) { return r.url == QLatin1String("http://h/sent"); });
        if (c.sent < 0) {
            EXPECT_EQ(sent, host.requests.end());
            EXPECT_TRUE(Text().contains(QLatin1String("this form is not sent")));
            if (QWidget* f = view->findChild<QWidget*>(QStringLiteral("f"))) {
                if (auto* e = qobject_cast<QLineEdit*>(f)) {
                    EXPECT_TRUE(e->isReadOnly());
                } else if (auto* t = qobject_cast<QPlainTextEdit*>(f)) {
                    EXPECT_TRUE(t->isReadOnly());
                    EXPECT_EQ(t->toPlainText().size(), 32767);
                }
            }
            continue;
        }
        ASSERT_NE(sent, host.requests.end());
        const QString query = sent->query;
        const qsizetype at = query.indexOf(QLatin1String("f=")), end = query.indexOf(QLatin1Char('&'), at);
        EXPECT_EQ(end - at - 2, c.sent);
    }
}

TEST_F(HtmlViewTest, ImagesPastThePixelLimitsStayPlaceholders)
{
    // 16 million pixels an image, 64 million a window: 4001 x 4001 is one
    // too many; of twenty 2000 x 2000 images the first sixteen are shown.
    const QByteArray big = Png(4001, 4001, Qt::red), four = Png(2000, 2000, Qt::blue);
    host.images[QStringLiteral("http://h/big.png")] = big;
    QByteArray page = "<img src=big.png>";
    for (int i = 0; i < 20; ++i) {
        host.images[QStringLiteral("http://h/m%1.png").arg(i)] = four;
        page += "<img src=m" + QByteArray::number(i) + ".png>";
    }
    host.laterImages << QStringLiteral("http://h/late.png");
    host.docs[QStringLiteral("http://h/img.html")] = page + "<img src=late.png>";
    Open(QStringLiteral("http://h/img.html"));
    html::DocumentStats st = view->stats();
    EXPECT_EQ(st.imagePixels, 16 * 2000 * 2000);
    EXPECT_EQ(st.imagesLeftOut, 1 + 4);
    // One handed in later counts against the same limits.
    EXPECT_TRUE(view->insertImage(QStringLiteral("http://h/late.png"), four));
    EXPECT_EQ(view->stats().imagesLeftOut, 1 + 4 + 1);
    // Another page starts afresh.
    host.docs[QStringLiteral("http://h/one.html")] = "<img src=m0.png>";
    Open(QStringLiteral("http://h/one.html"));
    EXPECT_EQ(view->stats().imagePixels, 2000 * 2000);
    EXPECT_EQ(view->stats().imagesLeftOut, 0);
}

TEST_F(HtmlViewTest, PrintCountsFirstThenDrawsThePagesAsked)
{
    QByteArray page;
    for (int i = 0; i < 300; ++i)
        page += "<p>Line " + QByteArray::number(i) + "</p>";
    // Empty stretches make no pages: a million pixels of margin between
    // two words are one page break at most.
    page += "<div style=\"height:1000000px\"></div><p>last</p>";
    host.docs[QStringLiteral("http://h/long.html")] = page;
    Open(QStringLiteral("http://h/long.html"));
    const int screenRight = view->textRuns().last().box.right();
    struct Case {
        int first, last, stopAfter; // stopAfter 0: the count refuses
        QList<int> drawn;
    } cases[] = {
        {1, 2, 99, {1, 2}},
        {3, 5, 99, {3, 4, 5}},
        {1, 9999, 2, {1, 2}},
        {1, 9999, 0, {}},
    };
    int total = 0;
    for (const Case& c : cases) {
        QList<int> drawn;
        int counted = -1;
        html::PrintRequest r;
        r.pageSize = QSize(600, 800);
        r.first = c.first;
        r.last = c.last;
        r.counted = [&](int pages) {
            EXPECT_TRUE(drawn.isEmpty()); // before any page is drawn
            counted = pages;
            return c.stopAfter > 0;
        };
        r.drawn = [&](int n, const QPicture& pic) {
            EXPECT_FALSE(pic.isNull());
            drawn << n;
            return drawn.size() < c.stopAfter;
        };
        total = view->print(r);
        EXPECT_EQ(counted, total);
        EXPECT_EQ(drawn, c.drawn) << c.first << "-" << c.last;
    }
    EXPECT_GE(total, 10);
    EXPECT_LE(total, 20); // not a thousand more for the margin
    // The view's own layout stayed as it was.
    EXPECT_EQ(view->textRuns().last().box.right(), screenRight);
}

TEST_F(HtmlViewTest, ImportedSheetsApplyWithTheirOwnAddresses)
{
    host.docs[QStringLiteral("http://h/styled.html")] =
        "<link rel=stylesheet href=/s/top.css><style>@import url(/s/deep/leaf.css);</style>"
        "<p class=r>RED</p><p class=p>PRINTED</p><div class=bg>x</div>";
    host.docs[QStringLiteral("http://h/s/top.css")] = "@import url(deep/colours.css); @import url(print.css) print;";
    host.docs[QStringLiteral("http://h/s/deep/colours.css")] = "@import url(../top.css); p.r { color: #ff0000 }";
    host.docs[QStringLiteral("http://h/s/print.css")] = "p.p { color: #00ff00 }";
    host.docs[QStringLiteral("http://h/s/deep/leaf.css")] =
        "div.bg { width: 40px; height: 40px; background-image: url(tile.png) }";
    host.images[QStringLiteral("http://h/s/deep/tile.png")] = Png(4, 4, Qt::blue);
    Open(QStringLiteral("http://h/styled.html"));
    EXPECT_EQ(view->stats().styleSheets, 4);
    EXPECT_TRUE(host.imageRequests.contains(QStringLiteral("http://h/s/deep/tile.png")));
    const QImage shot = Shot(*view, QStringLiteral("imported_sheets"));
    auto inks = [&](const QString& word, auto test) {
        const QRect box = RunOf(word).box;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (test(shot.pixelColor(x, y)))
                    return true;
        return false;
    };
    EXPECT_TRUE(inks(QStringLiteral("RED"), [](const QColor& c) { return c.red() > 200 && c.green() < 80; }));
    // The print-only sheet doesn't colour the screen.
    EXPECT_FALSE(inks(QStringLiteral("PRINTED"), [](const QColor& c) { return c.green() > 200 && c.red() < 80; }));
}

TEST_F(HtmlViewTest, ReadonlyDisabledAndTheWheelOverAList)
{
    QByteArray rows;
    for (int i = 0; i < 60; ++i)
        rows += "<p>row " + QByteArray::number(i) + "</p>";
    host.docs[QStringLiteral("http://h/f.html")] =
        "<form method=post action=\"save\"><input name=login value=alice readonly>"
        "<input name=off value=x disabled><input type=hidden name=hid value=1 disabled>"
        "<textarea name=note readonly>kept</textarea>"
        "<select name=grp><option>Admins<option>_Anonymous<option disabled>Locked</select>"
        "<input type=submit name=go value=Go></form>" +
        rows;
    Open(QStringLiteral("http://h/f.html"));
    QLineEdit* login = view->findChild<QLineEdit*>(QStringLiteral("login"));
    QLineEdit* off = view->findChild<QLineEdit*>(QStringLiteral("off"));
    auto* note = view->findChild<QPlainTextEdit*>(QStringLiteral("note"));
    auto* grp = view->findChild<QComboBox*>(QStringLiteral("grp"));
    ASSERT_TRUE(login && off && note && grp);

    // Typing changes neither read-only field.
    login->setFocus();
    QTest::keyClicks(login, QStringLiteral("bob"));
    QTest::keyClick(login, Qt::Key_Backspace);
    note->setFocus();
    QTest::keyClicks(note, QStringLiteral("more"));
    EXPECT_EQ(login->text(), QLatin1String("alice"));
    EXPECT_EQ(note->toPlainText(), QLatin1String("kept"));
    EXPECT_FALSE(off->isEnabled());

    // The wheel over the list without focus scrolls the page; with focus
    // it changes the choice.
    QScrollBar* bar = view->findChild<QScrollArea*>()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    view->setFocus();
    auto wheel = [&](QWidget* w) {
        QWheelEvent e(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &e);
    };
    wheel(grp);
    EXPECT_EQ(grp->currentIndex(), 0);
    EXPECT_GT(bar->value(), 0);
    grp->setFocus();
    ASSERT_TRUE(grp->hasFocus());
    const int scrolled = bar->value();
    wheel(grp);
    EXPECT_EQ(grp->currentIndex(), 1);
    EXPECT_EQ(bar->value(), scrolled);
    // A disabled choice can't be taken.
    wheel(grp);
    EXPECT_EQ(grp->currentIndex(), 1);

    // Disabled fields are not sent; the read-only one is, unchanged.
    for (QPushButton* b : view->findChildren<QPushButton*>())
        b->click();
    Pump();
    ASSERT_FALSE(host.requests.empty());
    EXPECT_EQ(host.requests.back().query.toStdString(), "login=alice&note=kept&grp=_Anonymous&go=Go");
}

TEST_F(HtmlViewTest, LinkStatusFollowsThePageUnderTheMouse)
{
    host.docs[QStringLiteral("http://h/a.html")] =
        "<p><a href=\"b.html\">link</a> <input name=q value=v></p><p><a href=\"b.html\" target=\"x\">far</a></p>";
    host.docs[QStringLiteral("http://h/b.html")] = "<p>plain page</p>";
    Open(QStringLiteral("http://h/a.html"));
    QWidget* canvas = view->findChild<QScrollArea*>()->widget();
    const html::TextRun link = RunOf(QStringLiteral("link"));
    auto* edit = view->findChild<QLineEdit*>(QStringLiteral("q"));
    ASSERT_TRUE(edit);
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* covered; // the last link the host was told of ("" none)
    } steps[] = {
        {"over the link", [&] { QTest::mouseMove(canvas, link.box.center()); }, "http://h/b.html"},
        {"into a field",
         [&] {
             QEvent enter(QEvent::Enter);
             QApplication::sendEvent(edit, &enter);
         },
         ""},
        {"over the link again", [&] { QTest::mouseMove(canvas, link.box.center() + QPoint(1, 0)); }, "http://h/b.html"},
        {"a new page", [&] { Open(QStringLiteral("http://h/b.html")); }, ""},
    };
    for (const Step& s : steps) {
        s.act();
        Pump();
        ASSERT_FALSE(host.covered.isEmpty()) << s.what;
        EXPECT_EQ(host.covered.last().toStdString(), s.covered) << s.what;
    }
}

TEST_F(HtmlViewTest, TablesWithoutBorderDrawNone)
{
    struct Case {
        const char* border;
        bool lines;
    } cases[] = {{" border=\"0\"", false}, {"", false}, {" border=\"1\"", true}};
    for (const Case& c : cases) {
        host.docs[QStringLiteral("http://h/t.html")] = QByteArray("<body style=\"margin:20px\"><table") + c.border +
                                                       " cellpadding=\"10\"><tr><td>cell</td></tr></table>";
        Open(QStringLiteral("http://h/t.html"));
        // The band above the text holds the cell's and the table's top lines, if any.
        const QRect text = RunOf(QStringLiteral("cell")).box;
        const QImage shot = view->grab().toImage();
        int dark = 0;
        for (int x = text.left() - 16; x <= text.right() + 16; ++x)
            for (int y = text.top() - 16; y < text.top() - 1; ++y)
                if (qGray(shot.pixel(x, y)) < 200)
                    ++dark;
        EXPECT_EQ(dark > 0, c.lines) << c.border << " dark pixels " << dark;
    }
}
