// Pages that cost a viewer far more than their size (deep nesting by every
// route the parser nests by, nested tables, a huge painted area, form
// fields by the hundred thousand, huge images, long documents, print
// margins, style-sheet import cycles, frames of frames), and a host that
// serves them; shared by the viewer's tests and bench/bench_html. Header
// only: the user links pellom_html.
#pragma once
#include "browser/html/htmlview.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QString>
#include <functional>

namespace pellom::testsupport {

// What a page attacks, and so what bounds it.
enum class HostileKind {
    Nesting,  // the tree's depth and tables
    Painting, // the area painted at load and per scroll
    Fields,   // form fields made
    Images,   // pixels decoded
    Length,   // elements and words laid out
    Printing, // pages counted
    Imports,  // style sheets fetched
    Frames,   // documents loaded
    // Small pages whose style matching or layout alone would hold a
    // window for minutes: the window answers while they are laid out.
    Superlinear,
    // Shapes the layout is slow on within the other limits (inline boxes,
    // list counters, spans, huge images, a huge style sheet, many frames).
    Shapes
};

struct HostilePage {
    const char* name;
    QByteArray html;
    HostileKind kind;
};

inline QByteArray Repeat(const QByteArray& part, int n)
{
    QByteArray out;
    out.reserve(part.size() * n);
    for (int i = 0; i < n; ++i)
        out += part;
    return out;
}

inline QByteArray Nested(const QByteArray& open, const QByteArray& close, int levels)
{
    return "<html><body>" + Repeat(open, levels) + "x" + Repeat(close, levels) + "</body></html>";
}

// n copies of part with "#" replaced by the copy's number.
inline QByteArray Numbered(const QByteArray& part, int n)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out += QByteArray(part).replace('#', QByteArray::number(i));
    return out;
}

// Lines of a daily HTML log up to about bytes.
inline QByteArray LogPage(qint64 bytes)
{
    const QByteArray line = "<font color=\"#000080\">12:00:01 [1] 127.0.0.1 RETR /pub/file.zip 226 Transfer "
                            "complete</font><br>\n";
    QByteArray log = "<html><body>";
    log.reserve(bytes + line.size());
    while (log.size() + line.size() < bytes)
        log += line;
    return log;
}

// n floated boxes of varied sizes, left and right in turn (56 bytes each).
inline QByteArray Floats(int n)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out += "<div style=\"float:" + QByteArray(i % 2 ? "right" : "left ") +
               ";width:" + QByteArray::number(10 + i * 37 % 90).rightJustified(3, '0') +
               "px;height:" + QByteArray::number(5 + i * 53 % 60).rightJustified(2, '0') + "px\"></div>";
    return out;
}

// A style sheet of about 3.6 MB: 100 000 class rules.
inline const QByteArray& BigSheet()
{
    static const QByteArray sheet = [] {
        QByteArray out;
        for (int i = 0; i < 100000; ++i)
            out += ".c" + QByteArray::number(i) + " { color: #" +
                   QByteArray::number(i % 4096, 16).rightJustified(3, '0') + "; margin: 1px }\n";
        return out;
    }();
    return sheet;
}

inline QByteArray PngOf(const QImage& img)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}

// A 5600 x 5600 PNG of 90 KB (31 million pixels once decoded).
inline const QByteArray& HugePng()
{
    static const QByteArray png = [] {
        QImage img(5600, 5600, QImage::Format_Grayscale8);
        img.fill(200);
        return PngOf(img);
    }();
    return png;
}

// A progressive JPEG of 1200 x 900 with its last scan repeated up to the
// given number of scans: each costs the decoder a pass over the image
// (3000 scans take about 100 KB).
inline QByteArray ScansJpeg(int scans)
{
    static const QByteArray jpg = [] {
        // One colour: each scan takes a few bytes.
        QImage img(1200, 900, QImage::Format_RGB32);
        img.fill(QColor(40, 90, 160));
        QByteArray out;
        QBuffer b(&out);
        b.open(QIODevice::WriteOnly);
        QImageWriter w(&b, "jpeg");
        w.setProgressiveScanWrite(true);
        w.write(img);
        return out;
    }();
    // Entropy-coded data stuffs every 0xFF: each FF DA is a scan.
    const qsizetype last = jpg.lastIndexOf("\xFF\xDA");
    const QByteArray scan = jpg.mid(last, jpg.size() - 2 - last);
    QByteArray out = jpg.left(jpg.size() - 2);
    for (qsizetype n = jpg.count("\xFF\xDA"); n < scans; ++n)
        out += scan;
    return out + "\xFF\xD9";
}

inline const QByteArray& DotPng()
{
    static const QByteArray png = [] {
        QImage img(1, 1, QImage::Format_RGB32);
        img.fill(QColor(230, 230, 250));
        return PngOf(img);
    }();
    return png;
}

// Every page is served at http://h/<name>. Frames of "fan" ask for ever new
// addresses; /css/ serves style sheets that import each other, /img/ the
// images.
inline const QList<HostilePage>& HostilePages()
{
    using K = HostileKind;
    static const QList<HostilePage> pages = {
        {"tables20", Nested("<table><tr><td>", "</td></tr></table>", 20), K::Nesting},
        {"tables40", Nested("<table border=1><tr><td>a", "</td><td>b</td></tr></table>", 40), K::Nesting},
        {"divs20000", Nested("<div>", "</div>", 20000), K::Nesting},
        {"spans20000", Nested("<span>", "</span>", 20000), K::Nesting},
        {"unclosed20000", "<html><body>" + Repeat("<div><b>", 20000) + "x</body></html>", K::Nesting},
        {"lists5000", Nested("<ul><li>", "</li></ul>", 5000), K::Nesting},
        // A cell left open while its outer element is closed: the parser
        // ignores the </div>, so every round nests a table deeper (583 bytes).
        {"opencells22", "<html><body>" + Repeat("<div><table><tr><td></div>", 22) + "x", K::Nesting},
        // Formatting elements closed across a block: the parser clones them.
        {"misnested5000", "<html><body>" + Repeat("<b><div>x</b>", 5000), K::Nesting},
        {"misnestedspan5000", "<html><body>" + Repeat("<span><div></span>", 5000), K::Nesting},
        {"misnestedlink5000", "<html><body>" + Repeat("<a href=x><div>x</a>", 5000), K::Nesting},
        // Formatting elements a closed paragraph leaves open: re-opened at
        // every word, each time one more.
        {"reopened3000", "<html><body>" + Numbered("<p><b id=#></p>x", 3000), K::Nesting},
        {"captions200", "<html><body>" + Repeat("<table><caption>", 200) + "x", K::Nesting},
        {"options5000", "<html><body>" + Repeat("<option><b>", 5000) + "x", K::Nesting},
        {"listitems5000", "<html><body><ul>" + Repeat("<li><blockquote>", 5000) + "x", K::Nesting},
        // Markup hidden from a reader that ends comments and CDATA elsewhere
        // than the parser does.
        {"hidden200",
         "<html><body>" + Repeat("<!-->" + Repeat("<div>", 50) + "-->", 100) +
             Repeat("<svg><div><![CDATA[>" + Repeat("<div>", 50) + "]]>", 100),
         K::Nesting},
        {"background16000",
         "<html><body><div style=\"width:16000px;height:16000px;background-image:url(/img/dot.png)\">x</div>"
         "</body></html>",
         K::Painting},
        {"inputs100000", "<html><body><form>" + Repeat("<input name=a>", 100000) + "</form></body></html>", K::Fields},
        // One word of 1.4 MB in a textarea, and 2000 textareas of 200
        // characters each: fields show so much, and a page so much in all.
        {"textarea1400k",
         "<html><body><form action=/t><textarea name=t>" + QByteArray(1400 * 1024, 'w') +
             "</textarea><input type=submit></form></body></html>",
         K::Fields},
        {"textareas2000",
         "<html><body><form action=/t>" + Repeat("<textarea name=t>" + QByteArray(200, 'w') + "</textarea>", 2000) +
             "</form></body></html>",
         K::Fields},
        {"pngs40", "<html><body>" + Numbered("<img src=\"/img/huge#.png\">", 40) + "</body></html>", K::Images},
        // A progressive JPEG of many scans: decoded off the window's
        // thread within 100 scans, refused past them.
        {"jpegscans90", "<html><body><img src=\"/img/scans90.jpg\"></body></html>", K::Images},
        {"jpegscans3000", "<html><body><img src=\"/img/scans3000.jpg\"></body></html>", K::Images},
        {"log5mb", LogPage(5 << 20), K::Length},
        {"log31mb", LogPage(31 << 20), K::Length},
        {"text31mb", Repeat("lorem ipsum dolor sit amet ", (31 << 20) / 27), K::Length},
        {"margin", "<html><body style=\"margin-top:2000000000px\">x</body></html>", K::Printing},
        {"importself", "<html><head><link rel=stylesheet href=/css/self.css></head><body>x</body></html>", K::Imports},
        {"importpair", "<html><head><link rel=stylesheet href=/css/a.css></head><body>x</body></html>", K::Imports},
        {"importchain", "<html><head><style>@import url(/css/chain/0.css);</style></head><body>x</body></html>",
         K::Imports},
        {"importfan", "<html><head><link rel=stylesheet href=/css/fan/r.css></head><body>x</body></html>", K::Imports},
        {"fan",
         "<html><frameset cols=\"*,*,*\"><frame src=\"fan/a\"><frame src=\"fan/b\"><frame "
         "src=\"fan/c\"></frameset></html>",
         K::Frames},
        // The frames of one window share its limits.
        {"framedlogs",
         "<html><frameset cols=\"" + Repeat("*,", 31) + "*\">" + Repeat("<frame src=\"log5mb\">", 32) +
             "</frameset></html>",
         K::Frames},
        {"framedfields",
         "<html><frameset rows=\"" + Repeat("*,", 31) + "*\">" + Repeat("<frame src=\"inputs100000\">", 32) +
             "</frameset></html>",
         K::Frames},
        // A frameset of 60 000 frames: only so many become views.
        {"frames60000",
         "<html><frameset cols=\"" + Repeat("*,", 59999) + "*\">" + Repeat("<frame src=\"none\">", 60000) +
             "</frameset></html>",
         K::Frames},
        // Small pages whose layout grows far faster than they do: a rule of
        // 30 universal selectors over 200 nested blocks (2.3 KB), twenty
        // such rules, and thousands of floats of varied sizes.
        {"selectors30",
         "<html><head><style>" + Repeat("* ", 30) + "{ color: #203040 }</style></head><body>" + Repeat("<div>", 200) +
             "x" + Repeat("</div>", 200) + "</body></html>",
         K::Superlinear},
        {"selectors20x30",
         "<html><head><style>" + Numbered(Repeat("* ", 30) + "{ margin-left: #px }\n", 20) + "</style></head><body>" +
             Repeat("<div>", 200) + "x" + Repeat("</div>", 200) + "</body></html>",
         K::Superlinear},
        // Selectors each cheap enough to be kept, together far over what a
        // layout may spend: only the budget ends it (the page is then laid
        // out without its styles).
        {"selectorsbudget",
         "<html><head><style>" + Numbered("x#a * * { margin-left: 1px }\n", 4000) + "</style></head><body>" +
             Repeat("<div>", 200) + "x" + Repeat("</div>", 200) + "</body></html>",
         K::Superlinear},
        {"floats5000", "<html><body>" + Floats(5000) + "</body></html>", K::Superlinear},
        {"floats20000", "<html><body>" + Floats(20000) + "</body></html>", K::Superlinear},
        // Shapes the layout is slow on, within the other limits.
        {"spans150000", "<html><body>" + Repeat("<span></span>", 150000) + "</body></html>", K::Shapes},
        {"list30000", "<html><body><ol start=\"2147483640\">" + Repeat("<li>x", 30000) + "</ol></body></html>",
         K::Shapes},
        {"colspans",
         "<html><body><table>" + Repeat("<tr><td colspan=\"100000\">x</td></tr>", 200) +
             "<tr><td rowspan=\"100000\">y</td></tr></table></body></html>",
         K::Shapes},
        {"hugeimages3000",
         "<html><body>" + Repeat("<img src=\"/img/dot.png\" width=\"1000000000\" height=\"1000000000\">", 3000) +
             "</body></html>",
         K::Shapes},
        {"cssimages3000",
         "<html><body>" + Repeat("<img src=\"/img/dot.png\" style=\"width:1000000000px;height:1000000000px\">", 3000) +
             "</body></html>",
         K::Shapes},
        {"sheet3mb",
         "<html><head><link rel=stylesheet href=/css/big.css></head><body>" + Numbered("<p class=c#>x</p>", 2000) +
             "</body></html>",
         K::Shapes},
        {"framedwords",
         "<html><frameset cols=\"" + Repeat("*,", 31) + "*\">" + Repeat("<frame src=\"text31mb\">", 32) +
             "</frameset></html>",
         K::Shapes},
    };
    return pages;
}

inline const HostilePage* FindHostilePage(const QString& name)
{
    for (const HostilePage& p : HostilePages())
        if (name == QLatin1String(p.name))
            return &p;
    return nullptr;
}

// Serves the hostile pages; any address below http://h/fan/ is a frameset
// of three new addresses, and /css/ sheets import themselves, each other,
// a chain without end and three new sheets each.
class HostilePageHost : public html::HtmlHost {
public:
    int documentRequests = 0, sheetRequests = 0, imageRequests = 0;
    // Told of each document as it is answered (before the viewer has it),
    // and of each image.
    std::function<void(const QString& url)> answering, answeringImage;
    bool getPostRequest(html::HtmlView*, bool, const QString& url, const QString&, bool, QString&,
                        html::DocKind& kind, QByteArray& data) override
    {
        ++documentRequests;
        if (answering)
            answering(url);
        kind = html::DocKind::Html;
        const QString fan = QStringLiteral("http://h/fan/");
        const QString css = QStringLiteral("http://h/css/");
        if (url.startsWith(fan)) {
            const QString me = url.mid(fan.size());
            data = QStringLiteral("<html><frameset rows=\"*,*,*\"><frame src=\"/fan/%1a\"><frame "
                                  "src=\"/fan/%1b\"><frame src=\"/fan/%1c\"></frameset></html>")
                       .arg(me)
                       .toUtf8();
            return true;
        }
        if (url.startsWith(css)) {
            ++sheetRequests;
            const QString sheet = url.mid(css.size());
            if (sheet == QLatin1String("self.css"))
                data = "@import url(self.css); body { color: #102030 }";
            else if (sheet == QLatin1String("a.css"))
                data = "@import \"b.css\"; p { margin: 1px }";
            else if (sheet == QLatin1String("b.css"))
                data = "@import url('a.css') screen; p { padding: 1px }";
            else if (sheet.startsWith(QLatin1String("chain/")))
                data = QStringLiteral("@import url(%1.css); b { color: red }")
                           .arg(sheet.mid(6).chopped(4).toInt() + 1)
                           .toUtf8();
            else if (sheet == QLatin1String("big.css"))
                data = BigSheet();
            else if (sheet.startsWith(QLatin1String("fan/")))
                data = QStringLiteral("@import url(%1a.css); @import url(%1b.css); @import url(%1c.css); i { }")
                           .arg(sheet.mid(4).chopped(4))
                           .toUtf8();
            return true;
        }
        if (const HostilePage* p = FindHostilePage(url.mid(QStringLiteral("http://h/").size()))) {
            data = p->html;
            return true;
        }
        data = "<html><body>none</body></html>";
        return true;
    }
    html::ImageAnswer imageRequest(html::HtmlView*, const QString& src, QByteArray& data) override
    {
        ++imageRequests;
        if (answeringImage)
            answeringImage(src);
        if (src == QLatin1String("http://h/img/dot.png"))
            data = DotPng();
        else if (src.startsWith(QLatin1String("http://h/img/huge")))
            data = HugePng();
        else if (src == QLatin1String("http://h/img/scans90.jpg"))
            data = ScansJpeg(90);
        else if (src == QLatin1String("http://h/img/scans3000.jpg"))
            data = ScansJpeg(3000);
        else
            return html::ImageAnswer::None;
        return html::ImageAnswer::Ready;
    }
};

} // namespace pellom::testsupport
