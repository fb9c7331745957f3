/*
 * Runs litehtml inside the layout process. It turns a request's source into markup, parses it with
 * a Recorder container that records drawing, fonts, image addresses and sheet requests into a
 * LayoutResult, then walks the element tree for links, forms, controls, anchors and frames. Open
 * keeps recently parsed documents keyed by document id and style, most recent first, so a new
 * width or new image sizes lead to a fresh render without a fresh parse. ApplyCuts edits
 * litehtml's computed style after matching, limiting floats, list markers, image sizes and button
 * widths, and runs again when a width change alters the media. Print requests build a separate
 * Document that is not kept.
 */
#include "browser/html/layoutengine.h"
#include "browser/html/defaultstyle.h"
#include "browser/html/htmlview.h"
#include "browser/html/pagetext.h"
#include "browser/html/stylecut.h"
#include "browser/html/urlutil.h"

#include <litehtml.h>

#include <QColor>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace pellom::html {

namespace {

// A page this large surely scrolls: it is laid out once, for the width
// beside the scroll bar.
constexpr qsizetype kScrollingPage = 64 * 1024;
// Documents kept for a new width or new image sizes, while the process
// holds less than kKeptBytes: a page is never cut short by the memory of
// pages laid out before it.
constexpr size_t kKeptDocuments = 6;
// 256 MiB of resident memory. Open drops every kept document when the process holds more, and Run
// keeps only the current one.
constexpr qint64 kKeptBytes = qint64(256) << 20;

// The second field of statm is the resident page count. For example, 1000 pages of 4096 bytes give
// 4096000 bytes. The result is 0 when the file cannot be read, so the kept documents are never
// dropped on that ground.
qint64 ResidentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * qint64(sysconf(_SC_PAGESIZE)) : 0;
}
// The placeholder of an image too large to show.
constexpr int kTooLargeWidth = 190, kTooLargeHeight = 22;

// A null pointer from litehtml becomes an empty string.
QString U(const char* s)
{
    return QString::fromUtf8(s ? s : "");
}

QRect Qr(const litehtml::position& p)
{
    return QRect(p.x, p.y, p.width, p.height);
}

QRgb Rgb(const litehtml::web_color& c)
{
    return qRgba(c.red, c.green, c.blue, c.alpha);
}

// Built once with the default master sheet, shared by every document, and never freed.
litehtml::context& Context()
{
    static litehtml::context* ctx = [] {
        auto* c = new litehtml::context;
        c->load_master_stylesheet(DefaultStyleSheet());
        return c;
    }();
    return *ctx;
}

// The computed style litehtml keeps in protected members, for the cuts
// made between style matching and layout (litehtml offers no setters).
struct TagAccess : litehtml::html_tag {
    // Taking the member pointer through this derived class is what lets these accessors read and
    // write the protected fields of any html_tag. Each returns a reference that callers write to.
    static litehtml::element_float& Float(litehtml::html_tag& t) { return t.*(&TagAccess::m_float); }
    static litehtml::list_style_type& ListStyle(litehtml::html_tag& t) { return t.*(&TagAccess::m_list_style_type); }
    static litehtml::css_length& Width(litehtml::html_tag& t) { return t.*(&TagAccess::m_css_width); }
    static litehtml::css_length& Height(litehtml::html_tag& t) { return t.*(&TagAccess::m_css_height); }
};

// The colours of <BODY BGCOLOR= TEXT= LINK=> as a style sheet placed before
// the page's own styles (litehtml reads only BGCOLOR itself).
QByteArray BodyAttributeStyle(const QByteArray& html)
{
    // Only the first body tag is read, without regard to case. Each value is the run of #, digits
    // and letters after the equals sign. Example: a body tag with bgcolor="#ffffff" text=black
    // yields a style element holding body{color:black}body{background-color:#ffffff}. An empty
    // result means no style element at all.
    static const QRegularExpression body(QStringLiteral("<body\\b([^>]*)>"), QRegularExpression::CaseInsensitiveOption);
    const auto m = body.match(QString::fromUtf8(html));
    if (!m.hasMatch())
        return {};
    const QString attrs = m.captured(1);
    auto attr = [&](const char* name) {
        const QRegularExpression re(QStringLiteral("\\b%1\\s*=\\s*[\"']?([#0-9A-Za-z]+)").arg(QLatin1String(name)),
                                    QRegularExpression::CaseInsensitiveOption);
        return re.match(attrs).captured(1);
    };
    QString css;
    if (const QString t = attr("text"); !t.isEmpty())
        css += QStringLiteral("body{color:%1}").arg(t);
    if (const QString b = attr("bgcolor"); !b.isEmpty())
        css += QStringLiteral("body{background-color:%1}").arg(b);
    if (const QString l = attr("link"); !l.isEmpty())
        css += QStringLiteral("a[href]{color:%1}").arg(l);
    return css.isEmpty() ? QByteArray() : "<style>" + css.toUtf8() + "</style>";
}

// A missing attribute and an empty one both give an empty string.
QString Attr(const litehtml::element::ptr& el, const char* name)
{
    return U(el->get_attr(name, ""));
}

// Lower-cased. An element with no tag name gives an empty string, which Run counts as untagged.
QString TagOf(const litehtml::element::ptr& el)
{
    return U(el->get_tagName()).toLower();
}

// The border box of an element placed at its content box abs; empty when
// it isn't shown.
QRect BorderBox(const litehtml::element::ptr& el, const QRect& abs)
{
    if (el->get_display() == litehtml::display_none)
        return {};
    const QRect r(abs.x() - el->padding_left() - el->border_left(), abs.y() - el->padding_top() - el->border_top(),
                  abs.width() + el->padding_left() + el->padding_right() + el->border_left() + el->border_right(),
                  abs.height() + el->padding_top() + el->padding_bottom() + el->border_top() + el->border_bottom());
    return r.width() > 0 && r.height() > 0 ? r : QRect();
}

// These three become ControlInfo entries; button elements are gathered apart.
bool IsField(const QString& tag)
{
    return tag == QLatin1String("input") || tag == QLatin1String("select") || tag == QLatin1String("textarea");
}

// One created font. Its handle minus one indexes both this vector and the result's fonts, because
// Run copies them in the same order. The metrics are kept for text_width.
struct FontData {
    QFont font;
    QFontMetrics metrics;
    FontInfo info;
};

class Recorder;

// A <style> element whose rules go through the selector cut (and which
// brings nothing when the page is laid out without its styles).
class StyleElement : public litehtml::element {
public:
    StyleElement(const std::shared_ptr<litehtml::document>& doc, Recorder* recorder)
        : litehtml::element(doc), recorder_(recorder)
    { }
    // Children are kept only so parse_attributes can gather their text.
    bool appendChild(const ptr& el) override
    {
        children_.push_back(el);
        return true;
    }
    const litehtml::tchar_t* get_tagName() const override { return "style"; }
    // Attributes are stored here so that get_attr can give parse_attributes the media attribute; a
    // missing one gives def.
    void set_attr(const litehtml::tchar_t* name, const litehtml::tchar_t* val) override
    {
        if (name && val)
            attrs_[name] = val;
    }
    const litehtml::tchar_t* get_attr(const litehtml::tchar_t* name, const litehtml::tchar_t* def) const override
    {
        const auto it = attrs_.find(name ? name : "");
        return it == attrs_.end() ? def : it->second.c_str();
    }
    void parse_attributes() override;

private:
    Recorder* recorder_;
    litehtml::elements_vector children_;
    std::map<std::string, std::string> attrs_;
};

// The container: litehtml asks it for fonts, sizes and style sheets, and
// draws through it into the result.
class Recorder : public litehtml::document_container {
public:
    // url is the page's address, base is url combined with the document's base href, and baseHref
    // is that href as written.
    QString url, base, baseHref, title;
    QString fontFamily = QStringLiteral("Times New Roman"), preFamily = QStringLiteral("Courier New");
    QString controlFamily;
    int fontSize = 16;
    int width = 800, height = 600;
    bool printing = false;
    bool keepStyles = true;
    int depth = 0; // of the page's tree: what a selector may cost on it
    int selectorsLeftOut = 0;
    // Borrowed from the request for the length of one Run and set to null afterwards.
    const QHash<QString, ImageSize>* images = nullptr;
    QStringList imageSources;
    QSet<QString> seenImages;
    std::vector<FontData> fonts;
    LayoutResult* out = nullptr; // drawing goes here
    LayoutEngine::AskSheet ask;

    // A non-empty baseurl from litehtml, such as a sheet's own base, wins. Otherwise the address
    // resolves against base, or the page url when base is empty. An empty src resolves to the page
    // address itself.
    QString Resolve(const char* src, const char* baseurl) const
    {
        const QString s = U(src).trimmed();
        const QString b = U(baseurl);
        if (!b.isEmpty())
            return url::Combine(b, s);
        return s.isEmpty() ? url : url::Combine(base.isEmpty() ? url : base, s);
    }
    QString Resolve(const QString& src) const { return Resolve(src.toUtf8().constData(), ""); }

    // The CSS family list is split and stripped of quotes; monospace and serif map to the
    // configured families, and other names pass through as written. The size is at least 1 px and
    // the weight is clamped to 100–900. The handle is the 1-based position in fonts, so 0 is never
    // valid. delete_font frees nothing, so fonts grows for the life of the Document.
    litehtml::uint_ptr create_font(const char* faceName, int size, int weight, litehtml::font_style italic,
                                   unsigned int decoration, litehtml::font_metrics* fm) override
    {
        QStringList families;
        for (QString fam : U(faceName).split(QLatin1Char(','))) {
            fam = fam.trimmed();
            fam.remove(QLatin1Char('"'));
            fam.remove(QLatin1Char('\''));
            if (fam.compare(QLatin1String("monospace"), Qt::CaseInsensitive) == 0)
                fam = preFamily;
            else if (fam.compare(QLatin1String("serif"), Qt::CaseInsensitive) == 0)
                fam = fontFamily;
            if (!fam.isEmpty())
                families << fam;
        }
        if (families.isEmpty())
            families << fontFamily;
        QFont font;
        font.setFamilies(families);
        font.setPixelSize(qMax(1, size));
        font.setWeight(QFont::Weight(qBound(100, weight, 900)));
        font.setItalic(italic == litehtml::fontStyleItalic);
        font.setUnderline(decoration & litehtml::font_decoration_underline);
        font.setStrikeOut(decoration & litehtml::font_decoration_linethrough);
        font.setOverline(decoration & litehtml::font_decoration_overline);
        QFontMetrics m(font);
        FontInfo info;
        info.families = families;
        info.pixelSize = font.pixelSize();
        info.weight = font.weight();
        info.ascent = m.ascent();
        info.italic = font.italic();
        info.underline = font.underline();
        info.strikeOut = font.strikeOut();
        info.overline = font.overline();
        if (fm) {
            fm->ascent = m.ascent();
            fm->descent = m.descent();
            fm->height = m.height();
            fm->x_height = m.xHeight();
            // Spaces are drawn whenever a line decoration runs under or through them.
            fm->draw_spaces = font.underline() || font.strikeOut() || font.overline();
        }
        fonts.push_back({font, m, info});
        return litehtml::uint_ptr(fonts.size());
    }
    void delete_font(litehtml::uint_ptr) override { }
    // An unknown handle measures 0.
    int text_width(const char* text, litehtml::uint_ptr hFont) override
    {
        if (hFont == 0 || hFont > fonts.size())
            return 0;
        return fonts[hFont - 1].metrics.horizontalAdvance(U(text));
    }
    // Transparent text and unknown handles draw nothing. The item's index points at its run in
    // out->runs, and the run's flag marks text that is only whitespace.
    void draw_text(litehtml::uint_ptr, const char* text, litehtml::uint_ptr hFont, litehtml::web_color color,
                   const litehtml::position& pos) override
    {
        if (!out || color.alpha == 0 || hFont == 0 || hFont > fonts.size())
            return;
        const QString t = U(text);
        DrawItem item;
        item.kind = DrawItem::Text;
        item.box = Qr(pos);
        item.colour = Rgb(color);
        item.index = qint32(out->runs.size());
        item.font = qint32(hFont - 1);
        out->runs.push_back({t, item.box, t.trimmed().isEmpty()});
        out->items.push_back(item);
    }
    // 96 px per 72 pt, with integer division: 12 pt gives 16 px, 10 pt gives 13 px.
    int pt_to_px(int pt) const override { return pt * 96 / 72; }
    int get_default_font_size() const override { return fontSize; }
    // Returns a pointer into a member string, valid until the next call.
    const char* get_default_font_name() const override
    {
        defaultFontName_ = fontFamily.toStdString();
        return defaultFontName_.c_str();
    }
    // The marker's list style type travels in index.
    void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override
    {
        if (!out)
            return;
        DrawItem item;
        item.kind = DrawItem::Marker;
        item.box = Qr(marker.pos);
        item.colour = Rgb(marker.color);
        item.index = marker.marker_type;
        out->items.push_back(item);
    }
    // Each address is listed once per Document, since seenImages lasts across runs of a kept
    // document. A print copy asks for no images.
    void load_image(const char* src, const char* baseurl, bool) override
    {
        if (printing)
            return;
        const QString abs = Resolve(src, baseurl);
        if (abs.isEmpty() || seenImages.contains(abs))
            return;
        seenImages.insert(abs);
        imageSources << abs;
    }
    // Looked up by the resolved address. A TooLarge image gets the 190×22 placeholder, and an
    // unknown or unloaded one gets 20×20.
    void get_image_size(const char* src, const char* baseurl, litehtml::size& sz) override
    {
        const ImageSize known = images ? images->value(Resolve(src, baseurl)) : ImageSize{};
        if (known.state == ImageSize::Loaded) {
            sz.width = known.width;
            sz.height = known.height;
        } else if (known.state == ImageSize::TooLarge) {
            sz.width = kTooLargeWidth;
            sz.height = kTooLargeHeight;
        } else {
            sz.width = 20; // a placeholder until the image arrives
            sz.height = 20;
        }
    }
    // On paper a white root background is left out. flag marks the root's fill. placeholderFrame
    // is set when a no-repeat image is exactly as wide as its clip box.
    void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override
    {
        if (!out)
            return;
        const bool whiteRoot = bg.is_root && bg.color.red == 255 && bg.color.green == 255 && bg.color.blue == 255;
        if (bg.color.alpha > 0 && !(printing && whiteRoot)) {
            DrawItem item;
            item.kind = DrawItem::Fill;
            item.box = Qr(bg.clip_box);
            item.colour = Rgb(bg.color);
            item.flag = bg.is_root;
            out->items.push_back(item);
        }
        if (bg.image.empty())
            return;
        ImagePaint paint;
        paint.src = Resolve(bg.image.c_str(), bg.baseurl.c_str());
        paint.clip = Qr(bg.clip_box);
        paint.position = QPoint(bg.position_x, bg.position_y);
        paint.size = QSize(bg.image_size.width, bg.image_size.height);
        paint.repeat = quint8(bg.repeat);
        paint.placeholderFrame =
            bg.repeat == litehtml::background_repeat_no_repeat && bg.image_size.width == bg.clip_box.width;
        DrawItem item;
        item.kind = DrawItem::Image;
        item.box = paint.clip;
        item.index = qint32(out->images.size());
        out->images.push_back(paint);
        out->items.push_back(item);
    }
    // Each side becomes a filled strip along the box's edge. Top and left count as light sides:
    // inset darkens them by 140 and lightens bottom and right, and outset does the reverse.
    // Example: a box at y 0, 50 high, with a 2 px bottom border gives a strip from y 48, since
    // bottom() is 49.
    void draw_borders(litehtml::uint_ptr, const litehtml::borders& b, const litehtml::position& pos, bool) override
    {
        if (!out)
            return;
        const QRect r = Qr(pos);
        auto side = [&](const litehtml::border& s, const QRect& area, bool lightSide) {
            if (s.width <= 0 || s.style == litehtml::border_style_none || s.style == litehtml::border_style_hidden)
                return;
            QColor c(s.color.red, s.color.green, s.color.blue, s.color.alpha);
            if (s.style == litehtml::border_style_inset)
                c = lightSide ? c.darker(140) : c.lighter(140);
            else if (s.style == litehtml::border_style_outset)
                c = lightSide ? c.lighter(140) : c.darker(140);
            DrawItem item;
            item.kind = DrawItem::Fill;
            item.box = area;
            item.colour = c.rgba();
            out->items.push_back(item);
        };
        side(b.top, QRect(r.left(), r.top(), r.width(), b.top.width), true);
        side(b.bottom, QRect(r.left(), r.bottom() + 1 - b.bottom.width, r.width(), b.bottom.width), false);
        side(b.left, QRect(r.left(), r.top(), b.left.width, r.height()), true);
        side(b.right, QRect(r.right() + 1 - b.right.width, r.top(), b.right.width, r.height()), false);
    }
    // The print copy never changes the title.
    void set_caption(const char* caption) override
    {
        if (!printing)
            title = U(caption);
    }
    // A blank href is ignored; otherwise base resolves it against the page address.
    void set_base_url(const char* base_url) override
    {
        const QString b = U(base_url).trimmed();
        if (b.isEmpty())
            return;
        baseHref = b;
        base = url::Combine(url, b);
    }
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override { }
    void on_anchor_click(const char*, const litehtml::element::ptr&) override { }
    void set_cursor(const char*) override { }
    // Capitalize upper-cases only the first character of the text litehtml passes in.
    void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override
    {
        QString t = QString::fromStdString(text);
        if (tt == litehtml::text_transform_uppercase)
            t = t.toUpper();
        else if (tt == litehtml::text_transform_lowercase)
            t = t.toLower();
        else if (tt == litehtml::text_transform_capitalize && !t.isEmpty())
            t[0] = t[0].toUpper();
        text = t.toStdString();
    }
    // Without kept styles, an import brings nothing. The fetched sheet goes through LimitSelectors
    // for the page's depth, adding to selectorsLeftOut, and baseurl becomes the sheet's own base
    // so its addresses resolve against it.
    void import_css(litehtml::tstring& text, const litehtml::tstring& href, litehtml::tstring& baseurl) override
    {
        // The sheet comes with its imports written in: the layout never
        // asks for another one while it reads this one.
        text.clear();
        if (!keepStyles)
            return;
        const QString abs = Resolve(href.c_str(), baseurl.c_str());
        QString css, sheetBase;
        if (abs.isEmpty() || !ask || !ask(abs, printing, css, sheetBase))
            return;
        text = LimitSelectors(css, depth, &selectorsLeftOut).toStdString();
        baseurl = sheetBase.toStdString();
    }
    // Border radii are not recorded. Each push is matched by the pop del_clip records.
    void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) override
    {
        if (!out)
            return;
        DrawItem item;
        item.kind = DrawItem::ClipPush;
        item.box = Qr(pos);
        out->items.push_back(item);
    }
    void del_clip() override
    {
        if (!out)
            return;
        DrawItem item;
        item.kind = DrawItem::ClipPop;
        out->items.push_back(item);
    }
    void get_client_rect(litehtml::position& client) const override
    {
        client.x = 0;
        client.y = 0;
        client.width = width;
        client.height = height;
    }
    // Only style elements are replaced; nullptr leaves every other tag to litehtml.
    std::shared_ptr<litehtml::element> create_element(const char* tag, const litehtml::string_map&,
                                                      const std::shared_ptr<litehtml::document>& doc) override
    {
        if (tag && litehtml::t_strcasecmp(tag, "style") == 0)
            return std::make_shared<StyleElement>(doc, this);
        return nullptr;
    }
    // The device is fixed at 1920×1080 and 96 dpi, while width and height follow the layout, so
    // width queries change with renderAt.
    void get_media_features(litehtml::media_features& media) const override
    {
        media.type = printing ? litehtml::media_type_print : litehtml::media_type_screen;
        media.width = width;
        media.height = height;
        media.device_width = 1920;
        media.device_height = 1080;
        media.color = 8;
        media.monochrome = 0;
        media.color_index = 256;
        media.resolution = 96;
    }
    void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override
    {
        language = "en";
        culture.clear();
    }

private:
    mutable std::string defaultFontName_;
};

// With styles off, the element adds no sheet. Otherwise its children's text goes through the
// selector cut and is added with its media attribute, which is nullptr when there is none.
void StyleElement::parse_attributes()
{
    if (!recorder_->keepStyles)
        return;
    litehtml::tstring text;
    for (const auto& el : children_)
        el->get_text(text);
    const QByteArray css =
        LimitSelectors(QString::fromUtf8(text.c_str()), recorder_->depth, &recorder_->selectorsLeftOut).toUtf8();
    if (auto doc = get_document())
        doc->add_stylesheet(css.constData(), nullptr, get_attr("media", nullptr));
}

// Every element below root (itself included), parents before children.
template <typename Fn>
void ForEach(const litehtml::element::ptr& root, const Fn& fn)
{
    std::vector<litehtml::element::ptr> todo{root};
    while (!todo.empty()) {
        litehtml::element::ptr el = std::move(todo.back());
        todo.pop_back();
        if (!el)
            continue;
        fn(el);
        for (size_t i = el->get_children_count(); i-- > 0;)
            todo.push_back(el->get_child(int(i)));
    }
}

// cols wins over rows when present. Sizes are split on commas with empty parts dropped, so "20%,*"
// gives two sizes. Tags other than frameset and frame are skipped.
FrameNode FrameSet(const litehtml::element::ptr& fs)
{
    const auto setNode = [](const litehtml::element::ptr& el) {
        FrameNode n;
        n.isSet = true;
        n.cols = !Attr(el, "cols").isEmpty();
        n.sizes = Attr(el, n.cols ? "cols" : "rows").split(QLatin1Char(','), Qt::SkipEmptyParts);
        return n;
    };
    // Built breadth-first without recursion, then put together from the
    // last (children come after their parent).
    struct Built {
        FrameNode node;
        std::vector<size_t> children;
    };
    std::vector<Built> built{{setNode(fs), {}}};
    std::vector<std::pair<litehtml::element::ptr, size_t>> queue{{fs, 0}};
    for (size_t q = 0; q < queue.size(); ++q) {
        const litehtml::element::ptr el = queue[q].first;
        const size_t at = queue[q].second;
        for (size_t i = 0; i < el->get_children_count(); ++i) {
            const auto ch = el->get_child(int(i));
            const QString tag = TagOf(ch);
            if (tag == QLatin1String("frameset")) {
                built.push_back({setNode(ch), {}});
                queue.push_back({ch, built.size() - 1});
            } else if (tag == QLatin1String("frame")) {
                Built b;
                b.node.name = Attr(ch, "name");
                b.node.src = Attr(ch, "src");
                built.push_back(std::move(b));
            } else {
                continue;
            }
            built[at].children.push_back(built.size() - 1);
        }
    }
    // Children always sit at higher indices than their parent, so walking backwards completes each
    // child before it is moved into its parent. Example: set 0 holds frame 1 and set 2, which
    // holds frame 3; set 2 gets frame 3 first, then set 0 gets 1 and the finished 2.
    for (size_t i = built.size(); i-- > 0;)
        for (size_t c : built[i].children)
            built[i].node.children.append(std::move(built[c].node));
    return std::move(built[0].node);
}

} // namespace

// One parsed page for one document id and style. container is declared before doc, so doc, which
// litehtml built around the container, is destroyed first. layoutWidth of -1 makes the first
// renderAt set the width.
struct LayoutEngine::Document {
    quint64 docId = 0;
    LayoutStyle style = LayoutStyle::Full;
    Recorder container;
    litehtml::document::ptr doc;
    PreparedPage page;
    QByteArray html;
    int layoutWidth = -1;
    int floatsStopped = 0, listsPlain = 0;
};

namespace {

// A length in pixels, as far as it is one alone (0 for per cent and
// lengths of the view); worked out without litehtml's integer casts.
double Pixels(const litehtml::css_length& l, int fontSize)
{
    const double v = l.val();
    switch (l.units()) {
    case litehtml::css_units_none:
    case litehtml::css_units_px: return v;
    case litehtml::css_units_em:
    case litehtml::css_units_rem: return v * fontSize;
    case litehtml::css_units_ex: return v * fontSize / 2;
    case litehtml::css_units_pt: return v * 96 / 72;
    case litehtml::css_units_pc: return v * 16;
    case litehtml::css_units_in: return v * 96;
    case litehtml::css_units_cm: return v * 96 / 2.54;
    case litehtml::css_units_mm: return v * 96 / 25.4;
    default: return 0;
    }
}

// The cuts made between style matching and layout.
void ApplyCuts(litehtml::element::ptr root, const Recorder& container, int& floatsStopped, int& listsPlain)
{
    // The counts restart on each run, since a width change runs the cuts again. Floats past
    // kMaxFloats in document order become none. Controls are measured in a 13 px font of
    // controlFamily, or the default family when none is set.
    floatsStopped = listsPlain = 0;
    int floats = 0;
    QFont controlFont;
    if (!container.controlFamily.isEmpty())
        controlFont.setFamily(container.controlFamily);
    controlFont.setPixelSize(13);
    const QFontMetrics controlMetrics(controlFont);
    ForEach(root, [&](const litehtml::element::ptr& el) {
        auto* tag = dynamic_cast<litehtml::html_tag*>(el.get());
        if (!tag)
            return;
        litehtml::element_float& fl = TagAccess::Float(*tag);
        if (fl != litehtml::float_none && ++floats > kMaxFloats) {
            fl = litehtml::float_none;
            ++floatsStopped;
        }
        const size_t n = el->get_children_count();
        // Only parents with more than kMaxNumberedItems children are counted. Items whose style
        // lies from list_style_type_armenian onward in litehtml's enum become disc, and each list
        // changed counts once in listsPlain.
        if (n > size_t(kMaxNumberedItems)) {
            // Each number counts the items before it: a long list's
            // markers would cost its length squared.
            int items = 0;
            for (size_t i = 0; i < n; ++i)
                if (TagOf(el->get_child(int(i))) == QLatin1String("li"))
                    ++items;
            if (items > kMaxNumberedItems) {
                bool changed = false;
                for (size_t i = 0; i < n; ++i) {
                    auto* li = dynamic_cast<litehtml::html_tag*>(el->get_child(int(i)).get());
                    if (li && TagAccess::ListStyle(*li) >= litehtml::list_style_type_armenian) {
                        TagAccess::ListStyle(*li) = litehtml::list_style_type_disc;
                        changed = true;
                    }
                }
                listsPlain += changed ? 1 : 0;
            }
        }
        // A width or height set above kMaxAttributeSize pixels is cut to it; a predefined one such
        // as auto is left alone.
        if (TagOf(el) == QLatin1String("img")) {
            // An image drawn at 10^9 px is drawn at the size an attribute may give.
            for (litehtml::css_length* l : {&TagAccess::Width(*tag), &TagAccess::Height(*tag)})
                if (!l->is_predefined() && Pixels(*l, el->get_font_size()) > kMaxAttributeSize)
                    l->set_value(float(kMaxAttributeSize), litehtml::css_units_px);
        }
        // Example: a label 40 px wide asks for at least 64 px. A per-cent width, or a wider one,
        // is kept. An empty value is measured as the default label.
        if (TagOf(el) == QLatin1String("input")) {
            // A button is as wide as its label.
            const QString type = Attr(el, "type").trimmed().toLower();
            if (type == QLatin1String("submit") || type == QLatin1String("reset") || type == QLatin1String("button") ||
                type == QLatin1String("image")) {
                QString label = Attr(el, "value");
                if (label.isEmpty())
                    label = type == QLatin1String("reset") ? QStringLiteral("Reset") : QStringLiteral("Submit");
                const int wanted = controlMetrics.horizontalAdvance(label) + 24;
                litehtml::css_length& w = TagAccess::Width(*tag);
                const double now = w.is_predefined() ? 0 : Pixels(w, el->get_font_size());
                if (w.units() != litehtml::css_units_percentage && now < wanted)
                    w.set_value(float(wanted), litehtml::css_units_px);
            }
        }
    });
}

} // namespace

LayoutEngine::LayoutEngine(AskSheet ask) : ask_(std::move(ask)) { }
LayoutEngine::~LayoutEngine() = default;

// Plain text is escaped into a pre element, and an image document becomes a single img element.
// The unstyled note gives the budget in seconds, so 2000 ms reads as 2 s. PreparePage is told the
// total size only when fewer bytes arrived than the total, and -1 otherwise. The body colour style
// is prepended to the prepared markup.
QByteArray LayoutEngine::Markup(const LayoutSource& source, LayoutStyle style, int budgetMs, PreparedPage* prepared)
{
    PageLimits limits = source.limits;
    limits.keepStyles = limits.keepStyles && style == LayoutStyle::Full;
    const QByteArray& head = source.bytes;
    QByteArray html;
    switch (DocKind(source.kind)) {
    case DocKind::Text:
        html = "<html><body><pre>" + DecodeDocument(head, source.charset, false).toHtmlEscaped().toUtf8() +
               "</pre></body></html>";
        break;
    case DocKind::Image:
        html = "<html><body><img src=\"" + source.url.toHtmlEscaped().toUtf8() + "\"></body></html>";
        break;
    case DocKind::Html: html = DecodeDocument(head, source.charset, true).toUtf8(); break;
    }
    PageNotes notes;
    if (!source.cutReason.isEmpty())
        notes.end = QStringLiteral("This document arrived cut short: %1").arg(source.cutReason);
    if (style == LayoutStyle::Unstyled)
        notes.top = QStringLiteral("Laying this page out with its own styles took more than %1 s of processor "
                                   "time: it is shown without them.")
                        .arg(budgetMs / 1000.0);
    if (!source.sheetNote.isEmpty())
        notes.top = notes.top.isEmpty() ? source.sheetNote : notes.top + QLatin1Char(' ') + source.sheetNote;
    const PreparedPage page =
        PreparePage(html, limits, head.size() < source.totalBytes ? source.totalBytes : -1, notes);
    html = page.html;
    if (DocKind(source.kind) == DocKind::Html)
        html.prepend(BodyAttributeStyle(html));
    if (prepared)
        *prepared = page;
    return html;
}

// A hit on document id and style moves to the front. On a miss, when resident memory is over 256
// MiB, every kept document is dropped and malloc_trim returns freed heap before the new parse.
// Example: viewport 1000, scroll bar 16 and 100 KiB of markup give a first width of 984; the width
// is never below 50. The cuts run once after parsing, and past six documents the least recently
// used is dropped.
LayoutEngine::Document& LayoutEngine::Open(const LayoutRequest& request)
{
    for (auto it = docs_.begin(); it != docs_.end(); ++it) {
        if ((*it)->docId == request.source.docId && (*it)->style == request.style) {
            docs_.splice(docs_.begin(), docs_, it);
            return *docs_.front();
        }
    }
    if (ResidentBytes() > kKeptBytes) {
        docs_.clear();
        malloc_trim(0);
    }
    auto d = std::make_unique<Document>();
    d->docId = request.source.docId;
    d->style = request.style;
    d->html = Markup(request.source, request.style, request.budgetMs, &d->page);
    Recorder& c = d->container;
    c.url = request.source.url;
    c.fontFamily = request.source.fontFamily.isEmpty() ? c.fontFamily : request.source.fontFamily;
    c.preFamily = request.source.preFamily.isEmpty() ? c.preFamily : request.source.preFamily;
    c.fontSize = request.source.fontSize;
    c.controlFamily = request.source.controlFamily;
    c.keepStyles = request.style == LayoutStyle::Full;
    c.depth = d->page.depth;
    c.ask = ask_;
    c.images = &request.images;
    const bool scrolls = d->html.size() > kScrollingPage;
    c.width = qMax(50, request.viewportWidth - (scrolls ? request.scrollBarWidth : 0));
    c.height = request.viewportHeight;
    d->doc = litehtml::document::createFromUTF8(d->html.constData(), &c, &Context());
    if (d->doc)
        ApplyCuts(d->doc->root(), c, d->floatsStopped, d->listsPlain);
    docs_.push_front(std::move(d));
    while (docs_.size() > kKeptDocuments)
        docs_.pop_back();
    return *docs_.front();
}

LayoutResult LayoutEngine::Run(const LayoutRequest& request)
{
    LayoutResult r;
    r.docId = request.source.docId;
    r.style = request.style;
    // The print copy is destroyed on return. printing makes the container ask for no images, drop
    // a white root background and report print media. keep collects the boxes of text runs, fields
    // and images.
    if (request.op == LayoutRequest::Print) {
        // A copy laid out for the paper: the screen's document keeps its layout.
        Document d;
        d.html = Markup(request.source, request.style, request.budgetMs, &d.page);
        Recorder& c = d.container;
        c.printing = true;
        c.url = request.source.url;
        c.fontFamily = request.source.fontFamily.isEmpty() ? c.fontFamily : request.source.fontFamily;
        c.preFamily = request.source.preFamily.isEmpty() ? c.preFamily : request.source.preFamily;
        c.fontSize = request.source.fontSize;
        c.controlFamily = request.source.controlFamily;
        c.keepStyles = request.style == LayoutStyle::Full;
        c.depth = d.page.depth;
        c.ask = ask_;
        c.images = &request.images;
        c.width = qMax(50, request.printWidth);
        d.doc = litehtml::document::createFromUTF8(d.html.constData(), &c, &Context());
        if (!d.doc)
            return r;
        ApplyCuts(d.doc->root(), c, d.floatsStopped, d.listsPlain);
        d.doc->render(c.width);
        c.out = &r;
        // The whole document is drawn, at least 1×1.
        litehtml::position all(0, 0, qMax(1, d.doc->width()), qMax(1, d.doc->height()));
        d.doc->draw(0, 0, 0, &all);
        c.out = nullptr;
        for (const TextBox& t : r.runs)
            r.keep.push_back(t.box);
        struct Item {
            litehtml::element::ptr el;
            QPoint origin;
        };
        // Each position is added to the sum of its ancestors' positions to give the absolute box.
        std::vector<Item> todo{{d.doc->root(), QPoint()}};
        std::vector<std::pair<QString, QRect>> fields;
        while (!todo.empty()) {
            const Item it = std::move(todo.back());
            todo.pop_back();
            const litehtml::position& p = it.el->get_position();
            const QRect abs(it.origin.x() + p.x, it.origin.y() + p.y, p.width, p.height);
            const QString tag = TagOf(it.el);
            if (IsField(tag))
                r.fieldBoxes.push_back(BorderBox(it.el, abs));
            if (IsField(tag) || tag == QLatin1String("img"))
                if (const QRect b = BorderBox(it.el, abs); !b.isEmpty())
                    r.keep.push_back(b);
            for (size_t i = it.el->get_children_count(); i-- > 0;)
                todo.push_back({it.el->get_child(int(i)), abs.topLeft()});
        }
        r.size = QSize(d.doc->width(), d.doc->height());
        r.layoutWidth = c.width;
        for (const FontData& f : c.fonts)
            r.fonts.push_back(f.info);
        return r;
    }

    // The images pointer is set again for this request, since image sizes may have changed since
    // the document was kept.
    Document& d = Open(request);
    Recorder& c = d.container;
    c.images = &request.images;
    c.height = request.viewportHeight;
    const PreparedPage& page = d.page;
    r.parsedDepth = page.parsedDepth;
    r.nodes = page.nodes;
    r.controlCount = page.controls;
    r.controlsLeftOut = page.controlsLeftOut;
    r.shownBytes = page.shownBytes;
    r.totalBytes = page.totalBytes;
    r.endCut = page.endCut;
    r.nestingCut = page.nestingCut;
    if (!d.doc) {
        c.images = nullptr;
        return r;
    }
    // Media queries ("max-width") follow the width laid out for.
    auto renderAt = [&](int w) {
        if (w != d.layoutWidth) {
            d.layoutWidth = w;
            c.width = w;
            if (d.doc->media_changed())
                ApplyCuts(d.doc->root(), c, d.floatsStopped, d.listsPlain);
        }
        d.doc->render(w);
    };
    // A large page surely needs the scroll bar; a small one is tried
    // without it first.
    const int vw = request.viewportWidth, vh = request.viewportHeight, sb = request.scrollBarWidth;
    const bool scrolls = d.html.size() > kScrollingPage;
    renderAt(qMax(50, vw - (scrolls ? sb : 0)));
    if (!scrolls && d.doc->height() > vh)
        renderAt(qMax(50, vw - sb));
    else if (scrolls && d.doc->height() <= vh)
        renderAt(qMax(50, vw));
    r.layoutWidth = d.layoutWidth;
    r.size = QSize(d.doc->width(), d.doc->height());

    // The drawing.
    c.out = &r;
    litehtml::position all(0, 0, qMax(1, d.doc->width()), qMax(1, d.doc->height()));
    d.doc->draw(0, 0, 0, &all);
    c.out = nullptr;
    for (const FontData& f : c.fonts)
        r.fonts.push_back(f.info);

    // The page's parts, in document order, with their boxes.
    struct Item {
        litehtml::element::ptr el;
        QPoint origin; // the sum of the ancestors' positions
        int link, form, depth, tables;
    };
    // The root starts with no link and no form, at depth 1 and inside no tables.
    std::vector<Item> todo{{d.doc->root(), QPoint(), -1, -1, 1, 0}};
    bool framesetFound = false;
    while (!todo.empty()) {
        Item it = std::move(todo.back());
        todo.pop_back();
        const litehtml::element::ptr& el = it.el;
        const litehtml::position& p = el->get_position();
        const QRect abs(it.origin.x() + p.x, it.origin.y() + p.y, p.width, p.height);
        const QString tag = TagOf(el);
        // depth counts tagged ancestors and tables counts table elements on the path, so
        // r.tableDepth is the deepest table nesting.
        const bool tagged = !tag.isEmpty();
        int tables = it.tables;
        if (tagged) {
            ++r.elements;
            r.depth = std::max(r.depth, it.depth);
            if (tag == QLatin1String("table"))
                ++tables;
            r.tableDepth = std::max(r.tableDepth, tables);
        }
        // A link and a form are inherited by every descendant, so each box inside a link adds an
        // area with its index; an inner link replaces the outer one.
        int link = it.link, form = it.form;
        if (tag == QLatin1String("a") && el->get_attr("href")) {
            link = int(r.links.size());
            r.links.push_back({Attr(el, "href"), Attr(el, "target")});
        }
        if (link >= 0 && abs.width() > 0 && abs.height() > 0)
            r.linkAreas.push_back({abs, link});
        if (tag == QLatin1String("form")) {
            form = int(r.forms.size());
            FormInfo f;
            f.action = Attr(el, "action");
            f.method = Attr(el, "method");
            f.target = Attr(el, "target");
            r.forms.push_back(f);
        }
        // Only the first element carrying the left-out marker within a form records the note box.
        if (form >= 0 && Attr(el, kNotShownAttr) == QLatin1String(kFieldsLeftOut) &&
            !r.forms[size_t(form)].fieldsLeftOut) {
            r.forms[size_t(form)].fieldsLeftOut = true;
            r.forms[size_t(form)].noteBox = BorderBox(el, abs);
        }
        if (IsField(tag)) {
            ControlInfo ci;
            ci.tag = tag;
            ci.type = Attr(el, "type").toLower();
            ci.name = Attr(el, "name");
            ci.value = Attr(el, "value");
            // These attributes count by presence alone. A maxlength that is 0 or not a number
            // becomes 1.
            ci.readOnly = el->get_attr("readonly") != nullptr;
            ci.disabled = el->get_attr("disabled") != nullptr;
            ci.checked = el->get_attr("checked") != nullptr;
            if (el->get_attr("maxlength"))
                ci.maxLength = qMax(1, Attr(el, "maxlength").toInt());
            ci.form = form;
            ci.box = BorderBox(el, abs);
            if (tag == QLatin1String("select")) {
                // Each option's value defaults to its label, whose whitespace is simplified.
                ForEach(el, [&](const litehtml::element::ptr& o) {
                    if (TagOf(o) != QLatin1String("option"))
                        return;
                    litehtml::tstring text;
                    o->get_text(text);
                    OptionInfo option;
                    option.label = U(text.c_str()).simplified();
                    option.value = o->get_attr("value") ? Attr(o, "value") : option.label;
                    option.selected = o->get_attr("selected") != nullptr;
                    option.disabled = o->get_attr("disabled") != nullptr;
                    ci.options.append(option);
                });
            } else if (tag == QLatin1String("textarea")) {
                litehtml::tstring text;
                el->get_text(text);
                ci.text = U(text.c_str());
            }
            r.controls.push_back(std::move(ci));
        }
        if (tag == QLatin1String("button"))
            r.buttons.push_back(
                {BorderBox(el, abs), form, Attr(el, "type").toLower(), Attr(el, "name"), Attr(el, "value")});
        // One entry for each img element, paired with imageAreas by index, unlike imageSources,
        // which holds each address once.
        if (tag == QLatin1String("img")) {
            r.imageAreas.push_back({abs, qint32(r.imgSources.size())});
            r.imgSources << c.Resolve(Attr(el, "src"));
        }
        if (tag == QLatin1String("a") && el->get_attr("name"))
            r.anchors.push_back({Attr(el, "name"), abs.y()});
        if (el->get_attr("id"))
            r.anchors.push_back({Attr(el, "id"), abs.y()});
        if (tag == QLatin1String("meta") &&
            Attr(el, "http-equiv").compare(QLatin1String("refresh"), Qt::CaseInsensitive) == 0)
            r.metaRefresh << Attr(el, "content");
        // Only the first frameset is taken.
        if (tag == QLatin1String("frameset") && !framesetFound) {
            framesetFound = true;
            r.hasFrameset = true;
            r.frameset = FrameSet(el);
        }
        // The first body with a non-transparent background gives the page colour.
        if (tag == QLatin1String("body") && !r.hasPageColour) {
            if (const litehtml::background* bg = el->get_background(true); bg && bg->m_color.alpha > 0) {
                r.hasPageColour = true;
                r.pageColour = Rgb(bg->m_color);
            }
        }
        // Untagged elements add no depth. Children are pushed last to first, so the walk runs in
        // document order.
        const int childDepth = it.depth + (tagged ? 1 : 0);
        for (size_t i = el->get_children_count(); i-- > 0;) {
            auto ch = el->get_child(int(i));
            if (ch)
                todo.push_back({ch, abs.topLeft(), link, form, childDepth, tables});
        }
    }
    r.title = c.title;
    r.baseHref = c.baseHref;
    r.imageSources = c.imageSources;
    r.selectorsLeftOut = c.selectorsLeftOut;
    r.floatsStopped = d.floatsStopped;
    r.listsPlain = d.listsPlain;
    c.images = nullptr;
    // Only this one is kept when the others weigh too much.
    if (docs_.size() > 1 && ResidentBytes() > kKeptBytes) {
        docs_.erase(std::next(docs_.begin()), docs_.end());
        malloc_trim(0);
    }
    return r;
}

} // namespace pellom::html
