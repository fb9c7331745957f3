// What the viewer does to a page before laying it out: decoding its bytes,
// cleaning its title, cutting the parsed tree to the limits, and writing
// style-sheet imports into their sheets.
#include "browser/html/pageprune.h"
#include "browser/html/pagetext.h"
#include "browser/html/stylecut.h"
#include "browser/html/stylesheets.h"
#include "tests/support/hostile_pages.h"

#include <QMap>
#include <QStringDecoder>
#include <gtest/gtest.h>

using namespace pellom::html;
using pellom::testsupport::Repeat;

namespace {

QByteArray Utf16(const QString& s, bool bigEndian)
{
    QStringEncoder enc(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
    return enc.encode(s);
}

} // namespace

TEST(DecodeDocument, MarksLabelsAndSniffingChooseTheCharset)
{
    const QString page = QStringLiteral("<html><body>caf\u00e9 \u20ac</body></html>");
    const QString metaPage = QStringLiteral("<meta charset=utf-16><p>caf\u00e9</p>");
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* charset; // the response's
        QString text;
    } cases[] = {
        {"utf-8", page.toUtf8(), "", page},
        {"utf-8 mark", "\xEF\xBB\xBF" + page.toUtf8(), "", page},
        {"utf-16le mark", "\xFF\xFE" + Utf16(page, false), "", page},
        {"utf-16be mark", "\xFE\xFF" + Utf16(page, true), "", page},
        {"utf-16 named by the response", Utf16(page, false), "utf-16", page},
        {"utf-16be named by the response", Utf16(page, true), "UTF-16BE", page},
        // No mark, no label: the zero bytes of its ASCII markup tell.
        {"utf-16le with a meta", Utf16(metaPage, false), "", metaPage},
        {"utf-16be with a meta", Utf16(metaPage, true), "", metaPage},
        {"latin-1 named by the response", "caf\xE9", "iso-8859-1", QStringLiteral("caf\u00e9")},
        {"windows-1252 named by a meta", "<meta charset=windows-1252>\x80", "",
         QStringLiteral("<meta charset=windows-1252>\u20ac")},
        {"invalid utf-8 read as windows-1252", "caf\xE9 \x80", "", QStringLiteral("caf\u00e9 \u20ac")},
        // A NUL would end the document for the layout.
        {"nul", QByteArray("before\0after", 12), "", QStringLiteral("before\ufffdafter")},
        {"nul in utf-16", "\xFF\xFE" + Utf16(QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false), "",
         QStringLiteral("a\ufffdb")},
        {"empty", "", "utf-16", QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeDocument(c.bytes, QString::fromLatin1(c.charset), true), c.text) << c.name;
}

TEST(CleanTitle, BidiAndControlCharactersGo)
{
    struct Case {
        QString title, shown;
    } cases[] = {
        {QStringLiteral("Users"), QStringLiteral("Users")},
        // A right-to-left override would turn the caption around.
        {QStringLiteral("\u202egnp.exe"), QStringLiteral("gnp.exe")},
        {QStringLiteral("a\u202a\u202b\u202c\u202d\u202eb"), QStringLiteral("ab")},
        {QStringLiteral("a\u2066\u2067\u2068\u2069b"), QStringLiteral("ab")},
        {QStringLiteral("a\u200e\u200fb\u061c"), QStringLiteral("ab")},
        {QStringLiteral("tab\tnew\nline\r\u2028end"), QStringLiteral("tab new line end")},
        {QStringLiteral("bell\u0007 del\u007f c1\u0085 bom\ufeff"), QStringLiteral("bell del c1 bom")},
        {QStringLiteral("  lots   of   blanks "), QStringLiteral("lots of blanks")},
        {QStringLiteral("\u05e9\u05dc\u05d5\u05dd"), QStringLiteral("\u05e9\u05dc\u05d5\u05dd")}, // Hebrew stays
    };
    for (const Case& c : cases)
        EXPECT_EQ(CleanTitle(c.title), c.shown) << c.title.toStdString();
}

TEST(PreparePage, CutsTheParsedTreeAndSaysWhat)
{
    PageLimits limits;
    // Within every limit: the page itself.
    const QByteArray plain = "<html><body><table><tr><td><form><input name=a></form></td></tr></table></body></html>";
    PreparedPage p = PreparePage(plain, limits);
    EXPECT_EQ(p.html, plain);
    EXPECT_FALSE(p.endCut || p.nestingCut || p.controlsLeftOut);

    // Fields past the limit give way to one note where the first of them
    // stood; the fields before it stay.
    limits.maxControls = 3;
    p = PreparePage("<form>" + Repeat("<input name=f>", 5) + "<select><option>x</select><input type=hidden name=h>"
                    "</form>after",
                    limits);
    EXPECT_EQ(p.controls, 3);
    EXPECT_EQ(p.controlsLeftOut, 3);
    EXPECT_EQ(p.html.count("<input name=\"f\">"), 3);
    EXPECT_EQ(p.html.count("type=\"hidden\""), 1);
    EXPECT_EQ(p.html.count(kNotShownAttr), 1);
    EXPECT_TRUE(p.html.contains("after"));
    EXPECT_FALSE(p.html.contains("<option"));

    // Elements and words past the limit: the end gives way to a note at
    // the end of the body; a word is never cut.
    limits = {};
    limits.maxNodes = 100;
    p = PreparePage("<html><body><p>" + Repeat("word ", 500) + "</p><p>later</p></body></html>", limits);
    EXPECT_TRUE(p.endCut);
    EXPECT_LE(p.nodes, 100 + 64);
    EXPECT_FALSE(p.html.contains("later"));
    EXPECT_TRUE(p.html.contains("The rest of this page is not shown"));
    EXPECT_TRUE(p.html.contains("word </p>") || p.html.contains("word</p>"));
    EXPECT_LT(p.shownBytes, p.totalBytes);

    // Markup past the byte limit isn't read; the note still goes into the body.
    limits = {};
    limits.maxBytes = 100;
    p = PreparePage("<html><body><script>" + Repeat("x", 200) + "</script><p>later</p>", limits);
    EXPECT_TRUE(p.endCut);
    EXPECT_EQ(p.shownBytes, 100);
    EXPECT_TRUE(p.html.contains("The rest of this page is not shown"));

    // A script or style left out with the elements around it doesn't turn
    // into markup: its text goes with it.
    // (Tables nest twice as deep as their tags: the parser adds a body and
    // a row to each.)
    limits = {};
    limits.maxDepth = 20;
    p = PreparePage(pellom::testsupport::Nested("<table><td>", "</td></table>", 8)
                        .replace("x", "<style>p{}</style><script>document.write('<div>')</script>text"),
                    limits);
    EXPECT_TRUE(p.nestingCut);
    EXPECT_LE(p.depth, 20);
    EXPECT_TRUE(p.html.contains("text"));
    EXPECT_FALSE(p.html.contains("document.write"));
}

// Numbers the layout grows with are brought within their bounds before it
// sees them (written as the page wrote them when within); a page laid out
// without its styles loses its style elements, sheets and attributes.
TEST(PreparePage, NumbersPastTheirBoundsAndStylesLeftOut)
{
    struct Case {
        const char* markup;
        const char* shown; // in the markup laid out
    } cases[] = {
        {"<table><tr><td colspan=\"100000\">x</td></tr></table>", "colspan=\"100\""},
        {"<table><tr><td colspan=\"0\">x</td></tr></table>", "colspan=\"1\""},
        {"<table><tr><td colspan=\" -5\">x</td></tr></table>", "colspan=\"1\""},
        {"<table><tr><td rowspan=\"70000\">x</td></tr></table>", "rowspan=\"1000\""},
        {"<table><tr><td colspan=\"7\">x</td></tr></table>", "colspan=\"7\""},
        {"<ol start=\"2147483640\"><li>x</ol>", "start=\"1000000\""},
        {"<ol><li value=\"-99999999999999999999\">x</ol>", "value=\"-1000000\""},
        {"<ol start=\"0x7fffffff\"><li>x</ol>", "start=\"0x7fffffff\""}, // read as 0
        {"<img src=a.png width=\"1000000000\" height=\"+2000000000px\">", "width=\"10000\" height=\"10000\""},
        {"<img src=a.png width=\"99999999999%\">", "width=\"1000%\""},
        {"<img src=a.png width=\"50%\" height=\"1e9\">", "width=\"50%\" height=\"1e9\""}, // 1: within
        {"<table border=\"4294967296\" cellpadding=\"-4294967296\"><tr><td>x</td></tr></table>",
         "border=\"10000\" cellpadding=\"-10000\""},
        {"<p style=\"width:1e9px\" width=\"1000000000\">x</p>", "width=\"10000\""},
    };
    for (const Case& c : cases) {
        const PreparedPage p = PreparePage(QByteArray("<html><body>") + c.markup + "</body></html>");
        EXPECT_TRUE(p.html.contains(c.shown)) << c.markup << " -> " << p.html.toStdString();
    }
    // Pages within the bounds come back as they were written.
    const QByteArray plain =
        "<html><body><table><tr><td colspan=2 width=\"80%\">x</td></tr></table><ol start=3><li>y</ol></body></html>";
    EXPECT_EQ(PreparePage(plain).html, plain);

    PageLimits unstyled;
    unstyled.keepStyles = false;
    const PreparedPage p = PreparePage(
        "<html><head><style>p{color:red}</style><link rel=\"Stylesheet\" href=\"a.css\"><link rel=icon href=i.png>"
        "</head><body><p style=\"float:left\" class=c>text</p></body></html>",
        unstyled);
    EXPECT_FALSE(p.html.contains("<style")) << p.html.toStdString();
    EXPECT_FALSE(p.html.contains("color:red"));
    EXPECT_FALSE(p.html.contains("a.css"));
    EXPECT_FALSE(p.html.contains("float"));
    EXPECT_TRUE(p.html.contains("i.png"));
    EXPECT_TRUE(p.html.contains("class=\"c\">text"));
}

// Selectors whose ancestor tries could pass the bound on a tree that deep
// are left out, and only they: commas in strings, brackets and comments,
// nested @media blocks and other at-rules keep their place.
TEST(StyleCut, SelectorsTooCostlyForTheTreeAreLeftOut)
{
    const QString chain = Repeat("* ", 30).trimmed();
    struct Case {
        const char* name;
        QString css;
        int depth;
        QString kept; // the sheet as it comes out
        int leftOut;
    } cases[] = {
        {"shallow page keeps long chains", QStringLiteral("#menu ul li a span b { color: red }"), 20,
         QStringLiteral("#menu ul li a span b { color: red }"), 0},
        {"30 universal parts on a deep tree", chain + QStringLiteral(" { color: red } p { margin: 0 }"), 200,
         QStringLiteral(" p { margin: 0 }"), 1},
        {"one of a list", QStringLiteral("a b c d, p { x: y }"), 200, QStringLiteral(" p { x: y }"), 1},
        {"child combinators don't branch", QStringLiteral("a > b > c > d > e { x: y }"), 250,
         QStringLiteral("a > b > c > d > e { x: y }"), 0},
        {"general siblings do", QStringLiteral("a ~ b ~ c ~ d { x: y }"), 200, QString(), 1},
        {"commas inside brackets and strings", QStringLiteral("a[title=\"x, y\"] b, c:not(d, e) { x: y }"), 250,
         QStringLiteral("a[title=\"x, y\"] b, c:not(d, e) { x: y }"), 0},
        {"in @media", QStringLiteral("@media screen { a b c d { x: y } q { z: w } }"), 200,
         QStringLiteral("@media screen {  q { z: w } }"), 1},
        {"other at-rules as written", QStringLiteral("@font-face { a b c d: e } @import url(x.css);"), 200,
         QStringLiteral("@font-face { a b c d: e } @import url(x.css);"), 0},
        {"a comment between the parts", QStringLiteral("a/**/b/**/c/**/d { x: y }"), 200, QString(), 1},
        {"a broken sheet ends as written", QStringLiteral("a b { x: y "), 200, QStringLiteral("a b { x: y "), 0},
    };
    for (const Case& c : cases) {
        int leftOut = 0;
        EXPECT_EQ(LimitSelectors(c.css, c.depth, &leftOut).toStdString(), c.kept.toStdString()) << c.name;
        EXPECT_EQ(leftOut, c.leftOut) << c.name;
    }
    EXPECT_GT(SelectorTries(200, 29), kMaxSelectorTries);
    EXPECT_LT(SelectorTries(20, 5), kMaxSelectorTries);
}

TEST(PreparePage, EveryRouteToDepthEndsAtTheLimits)
{
    // The tree the parser builds, not the tags written: each route nests
    // far past the limits as written, and the parser's first tree already
    // stays near them (its own time grows with that depth).
    for (const auto& page : pellom::testsupport::HostilePages()) {
        if (page.kind != pellom::testsupport::HostileKind::Nesting)
            continue;
        const PreparedPage p = PreparePage(page.html);
        EXPECT_LE(p.parsedDepth, 256 + 8) << page.name;
        EXPECT_LE(p.depth, 256) << page.name;
        EXPECT_LE(p.tableDepth, 8) << page.name;
        // The words stay.
        EXPECT_EQ(p.html.count('x') >= 1, page.html.count('x') >= 1) << page.name;
    }
}

TEST(StyleSheets, ImportRulesAndAddresses)
{
    struct Case {
        const char* css;
        QStringList urls, media;
    } cases[] = {
        {"@import url(a.css);", {"a.css"}, {""}},
        {"@import url( 'a b.css' ) screen, print;\np{}", {"a b.css"}, {"screen, print"}},
        {"@IMPORT \"x.css\" print ;@import 'y.css';", {"x.css", "y.css"}, {"print", ""}},
        {"/* @import url(no.css); */ p{content:\"@import url(no.css);\"}", {}, {}},
        {"@media screen { @import url(in.css); }", {"in.css"}, {""}},
        {"@importer{} @import url(z.css)", {"z.css"}, {""}},
    };
    for (const Case& c : cases) {
        const QString css = QString::fromLatin1(c.css);
        const QList<ImportRule> rules = FindImports(css);
        QStringList urls, media;
        for (const ImportRule& r : rules) {
            urls << r.url;
            media << r.media;
            EXPECT_TRUE(css.mid(r.from).startsWith(QLatin1String("@import"), Qt::CaseInsensitive)) << c.css;
        }
        EXPECT_EQ(urls, c.urls) << c.css;
        EXPECT_EQ(media, c.media) << c.css;
    }
    EXPECT_EQ(AbsoluteUrls(QStringLiteral("a{background:url(i.png)} b{background:url('../j.png')} "
                                          "c{background:url(data:image/png;base64,AA)} d{content:\"url(k)\"}"),
                           QStringLiteral("http://h/s/deep/x.css")),
              QStringLiteral("a{background:url(\"http://h/s/deep/i.png\")} b{background:url(\"http://h/s/j.png\")} "
                             "c{background:url(data:image/png;base64,AA)} d{content:\"url(k)\"}"));
}

TEST(StyleSheets, ImportsAreWrittenInOnceEachWithinTheLimits)
{
    QMap<QString, QString> sheets{
        {"http://h/self.css", "@import url(self.css); s{}"},
        {"http://h/a.css", "@import url(b.css); a{}"},
        {"http://h/b.css", "@import url(a.css) screen; b{}"},
        {"http://h/top.css", "@import url(left.css); @import url(right.css) print; top{}"},
        {"http://h/left.css", "@import url(shared.css); left{}"},
        {"http://h/right.css", "@import url(shared.css); right{background:url(r.png)}"},
        {"http://h/shared.css", "shared{}"},
    };
    for (int i = 0; i < 200; ++i)
        sheets[QStringLiteral("http://h/chain%1.css").arg(i)] =
            QStringLiteral("@import url(chain%1.css); c%2{}").arg(i + 1).arg(i);
    QStringList asked;
    auto fetch = [&](const QString& url, QString& css, QString& finalUrl) {
        asked << url;
        if (!sheets.contains(url))
            return false;
        css = sheets[url];
        finalUrl = url;
        return true;
    };
    struct Case {
        const char* root;
        int fetched;
        QStringList contains, lacks;
    } cases[] = {
        {"http://h/self.css", 1, {"s{}"}, {"@import"}},
        {"http://h/a.css", 2, {"b{}", "a{}"}, {"@import", "@media"}},
        // shared.css comes once, with the first sheet that imports it; the
        // print-only import stays print-only; its url() points at its own folder.
        {"http://h/top.css", 4, {"shared{}", "left{}", "@media print", "right{background:url(\"http://h/r.png\")}"},
         {"@import"}},
        {"http://h/chain0.css", 8, {"c0{}", "c7{}"}, {"c8{}", "@import"}},
    };
    for (const Case& c : cases) {
        asked.clear();
        SheetImporter importer(fetch);
        QString css, base;
        ASSERT_TRUE(importer.Sheet(QString::fromLatin1(c.root), css, base)) << c.root;
        EXPECT_EQ(importer.Fetched(), c.fetched) << c.root;
        EXPECT_EQ(asked.removeDuplicates(), 0) << c.root; // each once
        EXPECT_EQ(base, QString::fromLatin1(c.root));
        for (const QString& s : c.contains)
            EXPECT_TRUE(css.contains(s)) << c.root << " lacks " << s.toStdString();
        for (const QString& s : c.lacks)
            EXPECT_FALSE(css.contains(s, Qt::CaseInsensitive)) << c.root << " holds " << s.toStdString();
        EXPECT_EQ(css.count(QLatin1String("shared{}")), css.contains(QLatin1String("shared")) ? 1 : 0);
        // Asked again: the same text, nothing fetched again.
        QString again;
        ASSERT_TRUE(importer.Sheet(QString::fromLatin1(c.root), again, base));
        EXPECT_EQ(again, css);
        EXPECT_EQ(importer.Fetched(), c.fetched);
    }

    // A fan-out stops at 64 sheets for the document, however they are asked.
    int fetched = 0;
    SheetImporter fan([&](const QString& url, QString& css, QString&) {
        ++fetched;
        css = QStringLiteral("@import url(%1a.css); @import url(%1b.css); @import url(%1c.css);").arg(url.chopped(4));
        return true;
    });
    QString css, base;
    fan.Sheet(QStringLiteral("http://h/f.css"), css, base);
    for (int i = 0; i < 100; ++i)
        fan.Sheet(QStringLiteral("http://h/other%1.css").arg(i), css, base);
    EXPECT_EQ(fetched, 64);
}
