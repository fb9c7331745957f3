#include "browser/html/htmlview.h"
#include "browser/html/defaultstyle.h"
#include "browser/html/pageprune.h"
#include "browser/html/pagetext.h"
#include "browser/html/stylesheets.h"
#include "browser/html/urlutil.h"

#include <litehtml.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace pellom::html {

namespace {

// Framesets nested deeper than this show their inner frames empty.
constexpr int kMaxFrameDepth = 8;
// Frames of one window past this many stay empty.
constexpr int kMaxFrames = 32;
// Decoded pixels of one image, and of all images of a window (4 bytes each).
constexpr qint64 kMaxImagePixels = 16 * 1000 * 1000;
constexpr qint64 kMaxWindowPixels = 64 * 1000 * 1000;
// Pages of one print.
constexpr int kMaxPrintPages = 9999;
// A page this large surely scrolls: it is laid out once, for the width
// beside the scroll bar.
constexpr qsizetype kScrollingPage = 64 * 1024;

QString U(const char* s)
{
    return QString::fromUtf8(s ? s : "");
}

QColor Qc(const litehtml::web_color& c)
{
    return QColor(c.red, c.green, c.blue, c.alpha);
}

QRect Qr(const litehtml::position& p)
{
    return QRect(p.x, p.y, p.width, p.height);
}

litehtml::context& Context()
{
    static litehtml::context* ctx = [] {
        auto* c = new litehtml::context;
        c->load_master_stylesheet(DefaultStyleSheet());
        return c;
    }();
    return *ctx;
}

QString HtmlEscape(const QString& s)
{
    return s.toHtmlEscaped();
}

QString FormEncode(const QString& s)
{
    QByteArray e = QUrl::toPercentEncoding(s, " ");
    e.replace(' ', '+');
    return QString::fromLatin1(e);
}

// The colours of <BODY BGCOLOR= TEXT= LINK=> as a style sheet placed before
// the page's own styles (litehtml reads only BGCOLOR itself).
QByteArray BodyAttributeStyle(const QByteArray& html)
{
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

struct FontData {
    QFont font;
    int ascent = 0;
};

struct ImageSlot {
    enum State { Pending, Loaded, Failed, TooLarge } state = Pending;
    QImage image;
};

// The placeholder of an image too large to show, and its text.
constexpr int kTooLargeWidth = 190, kTooLargeHeight = 22;
const char* const kTooLargeText = "Image not shown: too large";

struct Run {
    QString text;
    QRect box;
    bool space = false;
};

struct Control {
    litehtml::element::ptr el;
    QPointer<QWidget> widget;
    QString tag, type, name, value;
};

// Form controls on the page: the mouse entering one has left the page's
// links; the wheel over a list that hasn't the focus scrolls the page
// instead of changing the choice.
class ControlGuard : public QObject {
public:
    ControlGuard(QObject* parent, std::function<void()> entered, QScrollBar* pageScroll)
        : QObject(parent), entered_(std::move(entered)), pageScroll_(pageScroll)
    { }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Enter)
            entered_();
        if (e->type() == QEvent::Wheel && qobject_cast<QComboBox*>(watched) &&
            !static_cast<QWidget*>(watched)->hasFocus()) {
            if (pageScroll_)
                QCoreApplication::sendEvent(pageScroll_, e);
            return true;
        }
        return false;
    }

private:
    std::function<void()> entered_;
    QPointer<QScrollBar> pageScroll_;
};

} // namespace

// A canvas the size of the laid-out document, inside the scroll area.
class Canvas : public QWidget {
public:
    explicit Canvas(HtmlView::Private* d) : d(d) { setMouseTracking(true); }
    HtmlView::Private* d;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent*) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
};

class HtmlDocument : public litehtml::document_container {
public:
    explicit HtmlDocument(HtmlView::Private* d) : d(d) { }
    HtmlView::Private* d;
    QPainter* painter = nullptr;
    std::vector<Run>* recordRuns = nullptr;
    bool printing = false;
    int printWidth = 0;     // the page's width while printing
    QRect paintClip;        // what is being painted; drawing stays inside
    std::vector<QRect> clips;

    int Width() const;

    litehtml::uint_ptr create_font(const char* faceName, int size, int weight, litehtml::font_style italic,
                                   unsigned int decoration, litehtml::font_metrics* fm) override;
    void delete_font(litehtml::uint_ptr hFont) override { delete reinterpret_cast<FontData*>(hFont); }
    int text_width(const char* text, litehtml::uint_ptr hFont) override
    {
        auto* f = reinterpret_cast<FontData*>(hFont);
        return QFontMetrics(f->font).horizontalAdvance(U(text));
    }
    void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr hFont, litehtml::web_color color,
                   const litehtml::position& pos) override;
    int pt_to_px(int pt) const override { return pt * 96 / 72; }
    int get_default_font_size() const override;
    const char* get_default_font_name() const override;
    void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override;
    void load_image(const char* src, const char* baseurl, bool redraw_on_ready) override;
    void get_image_size(const char* src, const char* baseurl, litehtml::size& sz) override;
    void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override;
    void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& borders, const litehtml::position& draw_pos,
                      bool root) override;
    void set_caption(const char* caption) override;
    void set_base_url(const char* base_url) override;
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override { }
    void on_anchor_click(const char* url, const litehtml::element::ptr& el) override;
    void set_cursor(const char* cursor) override;
    void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override;
    void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring& baseurl) override;
    void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) override;
    void del_clip() override;
    void get_client_rect(litehtml::position& client) const override;
    std::shared_ptr<litehtml::element> create_element(const char*, const litehtml::string_map&,
                                                      const std::shared_ptr<litehtml::document>&) override
    {
        return nullptr;
    }
    void get_media_features(litehtml::media_features& media) const override;
    void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override
    {
        language = "en";
        culture.clear();
    }

    QString Resolve(const char* src, const char* baseurl) const;
};

struct HtmlView::Private {
    HtmlView* q;
    HtmlHost* host = nullptr;
    HtmlView* parentFrame = nullptr;
    HtmlDocument container{this};
    litehtml::document::ptr doc;
    QVBoxLayout* layout = nullptr;
    QScrollArea* scroll = nullptr;
    Canvas* canvas = nullptr;
    QSplitter* splitter = nullptr;
    QList<HtmlView*> frames;
    QString frameName;
    QString url, title, base;
    QList<HistoryEntry> history;
    int historyIndex = -1;
    int historyMax = 15;
    std::map<QString, ImageSlot> images;
    std::vector<Run> runs;
    int selA = -1, selB = -1, pressRun = -1;
    std::vector<Control> controls;
    QTimer metaTimer;
    QString metaUrl;
    QString hoverUrl;
    bool processing = false;
    QString fontFamily = QStringLiteral("Times New Roman");
    QString preFamily = QStringLiteral("Courier New");
    int fontSize = 16;
    QColor background = Qt::white;
    QColor pageColour = Qt::white; // the body's background fills the whole view
    bool viewImages = true;
    bool metaRefresh = true;
    int layoutWidth = 0;
    QPointer<HtmlView> activeFrame;
    QString cursor;
    RequestOrigin origin; // of the request the host is answering
    int framesLoaded = 0;  // by framesets since the top's document came
    QObject* controlGuard = nullptr;
    QString responseCharset;             // named by the host for the next document
    std::unique_ptr<SheetImporter> sheets; // of the shown document
    QByteArray preparedHtml;             // what was laid out, for printing
    DocumentStats stats;
    qint64 windowPixels = 0; // decoded by this window's views (kept by the top)
    // Words and elements, and form fields, laid out by this window's views
    // (kept by the top), and this view's share of them.
    int windowNodes = 0, windowControls = 0;
    int ownNodes = 0, ownControls = 0;
    int nodeShare = 0; // a frame's part of its frameset's words and elements
    qint64 lastLayoutMs = 0;  // what the last layout took
    QTimer relayoutTimer;     // a layout due after images came in or a resize

    explicit Private(HtmlView* q) : q(q) { }

    HtmlView* Top()
    {
        HtmlView* v = q;
        while (v->d->parentFrame)
            v = v->d->parentFrame;
        return v;
    }
    HtmlHost* Host() { return Top()->d->host; }
    QString BaseUrl() const { return base.isEmpty() ? url::Base(url) : base; }
    QString Abs(const QString& rel) const
    {
        return rel.isEmpty() ? url : url::Combine(base.isEmpty() ? url : base, rel);
    }

    void Load(const QString& address, bool isGet, const QString& query, bool reload, bool addHistory,
              const RequestOrigin& from = {});
    QStringList Chain() const;
    // The origin of a load that this document starts in dest.
    RequestOrigin OriginFor(HtmlView* dest);
    // dest for a TARGET; nullptr: a new window.
    HtmlView* TargetView(const QString& target);
    void SetDocument(const QByteArray& data, DocKind kind, const QString& address);
    void DropDocument();
    void Layout();
    void CollectRuns();
    void BuildControls();
    void PlaceControls();
    bool BuildFrames();
    void SetupMetaRefresh();
    void ScrollToAnchor(const QString& anchor);
    void FollowLink(const QString& href, const QString& target);
    void SubmitForm(const litehtml::element::ptr& form, const Control* submitter);
    HtmlView* FindFrame(const QString& name);
    litehtml::element::ptr ElementAt(const QPoint& p) const;
    int RunAt(const QPoint& p) const;
    void PushHistory(const QString& address);
    QString JoinRuns(int lo, int hi, std::vector<int>* owner) const;
    void Paint(QPainter& p, const QRect& clip);
    void Hover(const QPoint& canvasPos);
    void Unhover();
    void Rehover();
    void DecodeImage(ImageSlot& slot, const QByteArray& data);
    void MeasureTree();
    void ScheduleLayout();
};

namespace {

litehtml::element::ptr AncestorWithTag(litehtml::element::ptr el, const char* tag)
{
    while (el) {
        if (el->get_tagName() && litehtml::t_strcasecmp(el->get_tagName(), tag) == 0)
            return el;
        el = el->parent();
    }
    return nullptr;
}

void Walk(const litehtml::element::ptr& el, const std::function<void(const litehtml::element::ptr&)>& fn)
{
    if (!el)
        return;
    fn(el);
    for (size_t i = 0; i < el->get_children_count(); ++i)
        Walk(el->get_child(int(i)), fn);
}

QString Attr(const litehtml::element::ptr& el, const char* name)
{
    return U(el->get_attr(name, ""));
}

QString TagOf(const litehtml::element::ptr& el)
{
    return U(el->get_tagName()).toLower();
}

// The border box of a form control in document coordinates; empty when hidden.
QRect ControlRect(const litehtml::element::ptr& el)
{
    if (el->get_display() == litehtml::display_none)
        return {};
    const litehtml::position p = el->get_placement();
    const QRect r(p.x - el->padding_left() - el->border_left(), p.y - el->padding_top() - el->border_top(),
                  p.width + el->padding_left() + el->padding_right() + el->border_left() + el->border_right(),
                  p.height + el->padding_top() + el->padding_bottom() + el->border_top() + el->border_bottom());
    return r.width() > 0 && r.height() > 0 ? r : QRect();
}

} // namespace

// ---- container ----

QString HtmlDocument::Resolve(const char* src, const char* baseurl) const
{
    const QString s = U(src).trimmed();
    const QString b = U(baseurl);
    if (!b.isEmpty())
        return url::Combine(b, s);
    return d->Abs(s);
}

litehtml::uint_ptr HtmlDocument::create_font(const char* faceName, int size, int weight, litehtml::font_style italic,
                                             unsigned int decoration, litehtml::font_metrics* fm)
{
    auto* f = new FontData;
    QStringList families;
    for (QString fam : U(faceName).split(QLatin1Char(','))) {
        fam = fam.trimmed();
        fam.remove(QLatin1Char('"'));
        fam.remove(QLatin1Char('\''));
        if (fam.compare(QLatin1String("monospace"), Qt::CaseInsensitive) == 0)
            fam = d->preFamily;
        else if (fam.compare(QLatin1String("serif"), Qt::CaseInsensitive) == 0)
            fam = d->fontFamily;
        if (!fam.isEmpty())
            families << fam;
    }
    if (families.isEmpty())
        families << d->fontFamily;
    f->font.setFamilies(families);
    f->font.setPixelSize(qMax(1, size));
    f->font.setWeight(QFont::Weight(qBound(100, weight, 900)));
    f->font.setItalic(italic == litehtml::fontStyleItalic);
    f->font.setUnderline(decoration & litehtml::font_decoration_underline);
    f->font.setStrikeOut(decoration & litehtml::font_decoration_linethrough);
    f->font.setOverline(decoration & litehtml::font_decoration_overline);
    const QFontMetrics m(f->font);
    f->ascent = m.ascent();
    if (fm) {
        fm->ascent = m.ascent();
        fm->descent = m.descent();
        fm->height = m.height();
        fm->x_height = m.xHeight();
        fm->draw_spaces = f->font.underline() || f->font.strikeOut() || f->font.overline();
    }
    return reinterpret_cast<litehtml::uint_ptr>(f);
}

void HtmlDocument::draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr hFont,
                             litehtml::web_color color, const litehtml::position& pos)
{
    if (color.alpha == 0)
        return;
    auto* f = reinterpret_cast<FontData*>(hFont);
    const QString t = U(text);
    const QRect box = Qr(pos);
    if (recordRuns) {
        recordRuns->push_back({t, box, t.trimmed().isEmpty()});
        return;
    }
    auto* p = reinterpret_cast<QPainter*>(hdc);
    if (!p)
        return;
    if (!printing && d->selA >= 0) {
        // Selected runs are found by their box: the same box is drawn each pass.
        const int lo = qMin(d->selA, d->selB), hi = qMax(d->selA, d->selB);
        for (int i = lo; i <= hi && i < int(d->runs.size()); ++i) {
            if (d->runs[size_t(i)].box == box) {
                p->fillRect(box, QColor(51, 102, 204));
                color = litehtml::web_color(255, 255, 255);
                break;
            }
        }
    }
    p->setFont(f->font);
    p->setPen(Qc(color));
    p->drawText(pos.x, pos.y + f->ascent, t);
}

int HtmlDocument::get_default_font_size() const
{
    return d->fontSize;
}

const char* HtmlDocument::get_default_font_name() const
{
    static thread_local std::string name;
    name = d->fontFamily.toStdString();
    return name.c_str();
}

void HtmlDocument::draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker)
{
    auto* p = reinterpret_cast<QPainter*>(hdc);
    if (!p || recordRuns)
        return;
    const QRect r = Qr(marker.pos);
    p->setPen(Qc(marker.color));
    switch (marker.marker_type) {
    case litehtml::list_style_type_circle:
        p->setBrush(Qt::NoBrush);
        p->drawEllipse(r.adjusted(0, 0, -1, -1));
        break;
    case litehtml::list_style_type_square: p->fillRect(r, Qc(marker.color)); break;
    default:
        p->setBrush(Qc(marker.color));
        p->drawEllipse(r.adjusted(0, 0, -1, -1));
        break;
    }
    p->setBrush(Qt::NoBrush);
}

void HtmlDocument::load_image(const char* src, const char* baseurl, bool)
{
    const QString abs = Resolve(src, baseurl);
    if (printing || abs.isEmpty() || d->images.count(abs))
        return;
    ImageSlot& slot = d->images[abs];
    HtmlHost* host = d->Host();
    if (!d->viewImages || !host) {
        slot.state = ImageSlot::Failed;
        return;
    }
    QByteArray data;
    switch (host->imageRequest(d->q, abs, data)) {
    case ImageAnswer::Ready: d->DecodeImage(slot, data); break;
    case ImageAnswer::Later: slot.state = ImageSlot::Pending; break;
    case ImageAnswer::None: slot.state = ImageSlot::Failed; break;
    }
}

void HtmlDocument::get_image_size(const char* src, const char* baseurl, litehtml::size& sz)
{
    const auto it = d->images.find(Resolve(src, baseurl));
    if (it != d->images.end() && it->second.state == ImageSlot::Loaded) {
        sz.width = it->second.image.width();
        sz.height = it->second.image.height();
    } else if (it != d->images.end() && it->second.state == ImageSlot::TooLarge) {
        sz.width = kTooLargeWidth;
        sz.height = kTooLargeHeight;
    } else {
        // Placeholder until the image arrives.
        sz.width = 20;
        sz.height = 20;
    }
}

void HtmlDocument::draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg)
{
    auto* p = reinterpret_cast<QPainter*>(hdc);
    if (!p || recordRuns)
        return;
    // Only what is painted now is drawn: a box may be far larger.
    auto visible = [&](QRect r) { return paintClip.isValid() ? r.intersected(paintClip) : r; };
    if (bg.color.alpha > 0 &&
        !(bg.is_root && printing && bg.color.red == 255 && bg.color.green == 255 && bg.color.blue == 255)) {
        QRect r = Qr(bg.clip_box);
        if (bg.is_root)
            r = r.united(
                QRect(QPoint(0, 0), p->device() ? QSize(p->device()->width(), p->device()->height()) : r.size()));
        p->fillRect(visible(r), Qc(bg.color));
    }
    if (bg.image.empty())
        return;
    const auto it = d->images.find(Resolve(bg.image.c_str(), bg.baseurl.c_str()));
    if (it == d->images.end() || it->second.state != ImageSlot::Loaded) {
        // An <img> still on its way (or missing, or too large): a framed placeholder.
        if (bg.repeat == litehtml::background_repeat_no_repeat && bg.image_size.width == bg.clip_box.width) {
            const QRect box = Qr(bg.clip_box).adjusted(0, 0, -1, -1);
            p->setPen(QColor(160, 160, 160));
            p->setBrush(Qt::NoBrush);
            p->drawRect(box);
            if (it != d->images.end() && it->second.state == ImageSlot::TooLarge) {
                QFont f;
                f.setPixelSize(12);
                p->setFont(f);
                p->setPen(QColor(96, 96, 96));
                p->drawText(box.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                            QFontMetrics(f).elidedText(QString::fromLatin1(kTooLargeText), Qt::ElideRight,
                                                       qMax(0, box.width() - 8)));
            }
        }
        return;
    }
    const QImage& img = it->second.image;
    const QSize size(bg.image_size.width > 0 ? bg.image_size.width : img.width(),
                     bg.image_size.height > 0 ? bg.image_size.height : img.height());
    const QRect area = visible(Qr(bg.clip_box));
    if (area.isEmpty() || size.isEmpty() || img.isNull())
        return;
    const QRect tile(QPoint(bg.position_x, bg.position_y), size);
    const bool acrossX =
        bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_x;
    const bool acrossY =
        bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_y;
    // The tiles that fall into the area, one fill: the painter repeats the
    // image itself, however small the image and however large the box.
    QRect fill = area;
    if (!acrossX)
        fill &= QRect(tile.left(), fill.top(), tile.width(), fill.height());
    if (!acrossY)
        fill &= QRect(fill.left(), tile.top(), fill.width(), tile.height());
    if (fill.isEmpty())
        return;
    if (!acrossX && !acrossY) {
        p->save();
        p->setClipRect(area, Qt::IntersectClip);
        p->drawImage(tile, img);
        p->restore();
        return;
    }
    QBrush brush(img);
    QTransform t = QTransform::fromTranslate(tile.left(), tile.top());
    t.scale(qreal(size.width()) / img.width(), qreal(size.height()) / img.height());
    brush.setTransform(t);
    p->fillRect(fill, brush);
}

void HtmlDocument::draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& b, const litehtml::position& pos, bool)
{
    auto* p = reinterpret_cast<QPainter*>(hdc);
    if (!p || recordRuns)
        return;
    const QRect r = Qr(pos);
    auto side = [&](const litehtml::border& s, const QRect& area, bool lightSide) {
        if (s.width <= 0 || s.style == litehtml::border_style_none || s.style == litehtml::border_style_hidden)
            return;
        QColor c = Qc(s.color);
        if (s.style == litehtml::border_style_inset)
            c = lightSide ? c.darker(140) : c.lighter(140);
        else if (s.style == litehtml::border_style_outset)
            c = lightSide ? c.lighter(140) : c.darker(140);
        p->fillRect(area, c);
    };
    side(b.top, QRect(r.left(), r.top(), r.width(), b.top.width), true);
    side(b.bottom, QRect(r.left(), r.bottom() + 1 - b.bottom.width, r.width(), b.bottom.width), false);
    side(b.left, QRect(r.left(), r.top(), b.left.width, r.height()), true);
    side(b.right, QRect(r.right() + 1 - b.right.width, r.top(), b.right.width, r.height()), false);
}

void HtmlDocument::set_caption(const char* caption)
{
    if (!printing)
        d->title = CleanTitle(U(caption));
}

void HtmlDocument::set_base_url(const char* base_url)
{
    if (printing)
        return;
    const QString b = U(base_url).trimmed();
    if (!b.isEmpty())
        d->base = url::Combine(d->url, b);
}

void HtmlDocument::on_anchor_click(const char* href, const litehtml::element::ptr& el)
{
    QString target = el ? Attr(el, "target") : QString();
    d->FollowLink(U(href), target);
}

void HtmlDocument::set_cursor(const char* cursor)
{
    d->cursor = U(cursor);
}

void HtmlDocument::transform_text(litehtml::tstring& text, litehtml::text_transform tt)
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

void HtmlDocument::import_css(litehtml::tstring& text, const litehtml::tstring& href, litehtml::tstring& baseurl)
{
    // The sheet comes with its imports written in: the layout never asks
    // for another one while it reads this one.
    const QString abs = Resolve(href.c_str(), baseurl.c_str());
    if (!d->sheets || abs.isEmpty())
        return;
    QString css, base;
    // A print's copy of the document reads the sheets already fetched.
    if (printing ? d->sheets->Known(abs, css, base) : d->sheets->Sheet(abs, css, base)) {
        text = css.toStdString();
        baseurl = base.toStdString();
    }
}

void HtmlDocument::set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool)
{
    if (auto* p = painter) {
        p->save();
        p->setClipRect(Qr(pos), Qt::IntersectClip);
    }
    clips.push_back(Qr(pos));
}

void HtmlDocument::del_clip()
{
    if (!clips.empty()) {
        clips.pop_back();
        if (painter)
            painter->restore();
    }
}

int HtmlDocument::Width() const
{
    return printing ? printWidth : d->layoutWidth;
}

void HtmlDocument::get_client_rect(litehtml::position& client) const
{
    client.x = 0;
    client.y = 0;
    client.width = Width();
    client.height = d->scroll ? d->scroll->viewport()->height() : 600;
}

void HtmlDocument::get_media_features(litehtml::media_features& media) const
{
    media.type = printing ? litehtml::media_type_print : litehtml::media_type_screen;
    media.width = Width();
    media.height = d->scroll ? d->scroll->viewport()->height() : 600;
    media.device_width = 1920;
    media.device_height = 1080;
    media.color = 8;
    media.monochrome = 0;
    media.color_index = 256;
    media.resolution = 96;
}

// ---- canvas ----

void HtmlView::Private::Paint(QPainter& p, const QRect& clip)
{
    p.fillRect(clip, pageColour);
    if (!doc)
        return;
    container.painter = &p;
    container.paintClip = clip;
    litehtml::position c(clip.x(), clip.y(), clip.width(), clip.height());
    doc->draw(reinterpret_cast<litehtml::uint_ptr>(&p), 0, 0, &c);
    container.painter = nullptr;
    container.paintClip = QRect();
    container.clips.clear();
}

void Canvas::paintEvent(QPaintEvent* e)
{
    QPainter p(this);
    d->Paint(p, e->rect());
}

void Canvas::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint pt = e->position().toPoint();
    if ((e->buttons() & Qt::LeftButton) && d->pressRun >= 0) {
        const int r = d->RunAt(pt);
        if (r >= 0) {
            d->selA = d->pressRun;
            d->selB = r;
            update();
        }
    }
    d->Hover(pt);
}

void HtmlView::Private::Hover(const QPoint& pt)
{
    if (doc) {
        litehtml::position::vector boxes;
        if (doc->on_mouse_over(pt.x(), pt.y(), pt.x(), pt.y(), boxes))
            canvas->update();
    }
    QString href, target;
    if (auto a = AncestorWithTag(ElementAt(pt), "a"); a && a->get_attr("href")) {
        href = Abs(Attr(a, "href"));
        target = Attr(a, "target");
    }
    canvas->setCursor(href.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (href != hoverUrl) {
        hoverUrl = href;
        if (HtmlHost* h = Host())
            h->hotSpotCovered(q, href, target);
    }
}

void HtmlView::Private::Unhover()
{
    if (doc) {
        litehtml::position::vector boxes;
        if (doc->on_mouse_leave(boxes))
            canvas->update();
    }
    if (!hoverUrl.isEmpty()) {
        hoverUrl.clear();
        if (HtmlHost* h = Host())
            h->hotSpotCovered(q, {}, {});
    }
}

// The page moved under a still mouse: what it points at now.
void HtmlView::Private::Rehover()
{
    if (!canvas || !canvas->isVisible())
        return;
    const QPoint pt = canvas->mapFromGlobal(QCursor::pos());
    if (scroll->viewport()->rect().contains(scroll->viewport()->mapFromGlobal(QCursor::pos())) &&
        canvas->childAt(pt) == nullptr)
        Hover(pt);
    else
        Unhover();
}

void Canvas::mousePressEvent(QMouseEvent* e)
{
    d->Top()->d->activeFrame = d->q;
    const QPoint pt = e->position().toPoint();
    if (e->button() == Qt::LeftButton) {
        d->pressRun = d->RunAt(pt);
        if (d->selA >= 0) {
            d->selA = d->selB = -1;
            update();
        }
        if (d->doc) {
            litehtml::position::vector boxes;
            d->doc->on_lbutton_down(pt.x(), pt.y(), pt.x(), pt.y(), boxes);
        }
    }
}

void Canvas::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !d->doc)
        return;
    const QPoint pt = e->position().toPoint();
    const bool dragged = d->selA >= 0;
    d->pressRun = -1;
    if (dragged)
        return;
    // A <button> submits its form.
    if (auto b = AncestorWithTag(d->ElementAt(pt), "button")) {
        const QString type = Attr(b, "type").toLower();
        if (type.isEmpty() || type == QLatin1String("submit")) {
            if (auto form = AncestorWithTag(b, "form")) {
                Control c;
                c.el = b;
                c.name = Attr(b, "name");
                c.value = Attr(b, "value");
                d->SubmitForm(form, &c);
                return;
            }
        }
    }
    litehtml::position::vector boxes;
    d->doc->on_lbutton_up(pt.x(), pt.y(), pt.x(), pt.y(), boxes);
}

void Canvas::leaveEvent(QEvent*)
{
    d->Unhover();
}

void Canvas::contextMenuEvent(QContextMenuEvent* e)
{
    if (HtmlHost* h = d->Host())
        h->rightClick(d->q, d->q->hitAt(e->pos()), e->globalPos());
}

// ---- view internals ----

litehtml::element::ptr HtmlView::Private::ElementAt(const QPoint& p) const
{
    if (!doc || !doc->root())
        return nullptr;
    return doc->root()->get_element_by_point(p.x(), p.y(), p.x(), p.y());
}

int HtmlView::Private::RunAt(const QPoint& p) const
{
    for (size_t i = 0; i < runs.size(); ++i)
        if (runs[i].box.contains(p))
            return int(i);
    return -1;
}

// The text of runs lo..hi: a line break between rows, a blank where runs
// on one row have a gap. owner gets the run index of every character.
QString HtmlView::Private::JoinRuns(int lo, int hi, std::vector<int>* owner) const
{
    QString out;
    const Run* prev = nullptr;
    for (int i = qMax(0, lo); i <= hi && i < int(runs.size()); ++i) {
        const Run& r = runs[size_t(i)];
        if (r.space)
            continue;
        if (prev) {
            QChar sep;
            if (r.box.top() >= prev->box.bottom())
                sep = QLatin1Char('\n');
            else if (r.box.left() > prev->box.right() + 1)
                sep = QLatin1Char(' ');
            if (!sep.isNull()) {
                out += sep;
                if (owner)
                    owner->push_back(i);
            }
        }
        out += r.text;
        if (owner)
            owner->insert(owner->end(), size_t(r.text.size()), i);
        prev = &r;
    }
    return out;
}

void HtmlView::Private::CollectRuns()
{
    runs.clear();
    if (!doc)
        return;
    container.recordRuns = &runs;
    litehtml::position all(0, 0, qMax(1, doc->width()), qMax(1, doc->height()));
    doc->draw(0, 0, 0, &all);
    container.recordRuns = nullptr;
    container.clips.clear();
}

// A quick layout runs at once; a long one waits, twice as long as it
// takes, gathering what else comes in (images arriving one by one), so the
// window isn't busy laying out all the time.
void HtmlView::Private::ScheduleLayout()
{
    if (lastLayoutMs < 50) {
        Layout();
        return;
    }
    if (!relayoutTimer.isActive())
        relayoutTimer.start(int(qMin<qint64>(1000, 2 * lastLayoutMs)));
}

void HtmlView::Private::Layout()
{
    relayoutTimer.stop();
    if (!doc || !scroll)
        return;
    QElapsedTimer took;
    took.start();
    const QSize vp = scroll->maximumViewportSize();
    const int sb = scroll->verticalScrollBar()->sizeHint().width();
    // Media queries ("max-width") follow the width laid out for.
    auto renderAt = [&](int w) {
        if (w != layoutWidth) {
            layoutWidth = w;
            doc->media_changed();
        }
        doc->render(layoutWidth);
    };
    // A large page surely needs the scroll bar; a small one is tried
    // without it first.
    const bool scrolls = preparedHtml.size() > kScrollingPage;
    renderAt(qMax(50, vp.width() - (scrolls ? sb : 0)));
    if (!scrolls && doc->height() > vp.height())
        renderAt(qMax(50, vp.width() - sb));
    else if (scrolls && doc->height() <= vp.height())
        renderAt(qMax(50, vp.width()));
    CollectRuns();
    // Wide content (a long <PRE> line) widens the canvas; a short page
    // still fills the view.
    int width = layoutWidth;
    for (const Run& r : runs)
        width = qMax(width, r.box.right() + 8);
    if (doc->width() > layoutWidth + 1)
        width = qMax(width, doc->width());
    const int sbh = scroll->horizontalScrollBar()->sizeHint().height();
    const int minHeight = vp.height() - (width > vp.width() ? sbh : 0);
    canvas->resize(width, qMax(doc->height(), minHeight));
    PlaceControls();
    canvas->update();
    lastLayoutMs = took.elapsed();
}

void HtmlView::Private::BuildControls()
{
    for (auto& c : controls)
        delete c.widget;
    controls.clear();
    if (!doc)
        return;
    if (!controlGuard)
        controlGuard = new ControlGuard(
            canvas, [this] { Unhover(); }, scroll->verticalScrollBar());
    Walk(doc->root(), [&](const litehtml::element::ptr& el) {
        const QString tag = TagOf(el);
        if (tag != QLatin1String("input") && tag != QLatin1String("select") && tag != QLatin1String("textarea"))
            return;
        Control c;
        c.el = el;
        c.tag = tag;
        c.type = Attr(el, "type").toLower();
        c.name = Attr(el, "name");
        c.value = Attr(el, "value");
        QWidget* w = nullptr;
        if (tag == QLatin1String("select")) {
            auto* box = new QComboBox(canvas);
            int selected = 0;
            Walk(el, [&](const litehtml::element::ptr& o) {
                if (TagOf(o) != QLatin1String("option"))
                    return;
                litehtml::tstring text;
                o->get_text(text);
                const QString label = U(text.c_str()).simplified();
                const QString value = o->get_attr("value") ? Attr(o, "value") : label;
                if (o->get_attr("selected"))
                    selected = box->count();
                box->addItem(label, value);
                if (o->get_attr("disabled"))
                    if (auto* m = qobject_cast<QStandardItemModel*>(box->model()))
                        m->item(box->count() - 1)->setEnabled(false);
            });
            box->setCurrentIndex(selected);
            box->setFocusPolicy(Qt::StrongFocus);
            w = box;
        } else if (tag == QLatin1String("textarea")) {
            auto* edit = new QPlainTextEdit(canvas);
            litehtml::tstring text;
            el->get_text(text);
            edit->setPlainText(U(text.c_str()));
            edit->setReadOnly(el->get_attr("readonly") != nullptr);
            w = edit;
        } else if (c.type == QLatin1String("hidden")) {
            // no widget
        } else if (c.type == QLatin1String("checkbox") || c.type == QLatin1String("radio")) {
            QAbstractButton* b = c.type == QLatin1String("checkbox")
                                     ? static_cast<QAbstractButton*>(new QCheckBox(canvas))
                                     : new QRadioButton(canvas);
            b->setAutoExclusive(false);
            b->setChecked(el->get_attr("checked") != nullptr);
            if (c.value.isEmpty())
                c.value = QStringLiteral("on");
            if (c.type == QLatin1String("radio")) {
                const QString name = c.name;
                QObject::connect(b, &QAbstractButton::toggled, canvas, [this, b, name](bool on) {
                    if (!on)
                        return;
                    for (auto& o : controls)
                        if (o.type == QLatin1String("radio") && o.name == name && o.widget && o.widget != b)
                            static_cast<QAbstractButton*>(o.widget.data())->setChecked(false);
                });
            }
            w = b;
        } else if (c.type == QLatin1String("submit") || c.type == QLatin1String("reset") ||
                   c.type == QLatin1String("button") || c.type == QLatin1String("image")) {
            QString label = c.value;
            if (label.isEmpty())
                label = c.type == QLatin1String("reset") ? QStringLiteral("Reset") : QStringLiteral("Submit");
            auto* b = new QPushButton(label, canvas);
            w = b;
        } else {
            auto* edit = new QLineEdit(canvas);
            edit->setText(c.value);
            if (c.type == QLatin1String("password"))
                edit->setEchoMode(QLineEdit::Password);
            if (el->get_attr("maxlength"))
                edit->setMaxLength(qMax(1, Attr(el, "maxlength").toInt()));
            edit->setReadOnly(el->get_attr("readonly") != nullptr);
            w = edit;
        }
        if (w) {
            QFont f = w->font();
            f.setPixelSize(13);
            w->setFont(f);
            if (el->get_attr("disabled"))
                w->setEnabled(false);
            w->setObjectName(c.name);
            w->installEventFilter(controlGuard);
        }
        c.widget = w;
        controls.push_back(c);
    });
    // Buttons and Enter in a line edit submit the form.
    for (size_t i = 0; i < controls.size(); ++i) {
        Control& c = controls[i];
        auto form = AncestorWithTag(c.el, "form");
        if (!c.widget || !form)
            continue;
        if (auto* b = qobject_cast<QPushButton*>(c.widget.data())) {
            if (c.type == QLatin1String("submit") || c.type == QLatin1String("image")) {
                QObject::connect(b, &QPushButton::clicked, canvas, [this, i, form] {
                    Control copy = controls[i];
                    SubmitForm(form, &copy);
                });
            } else if (c.type == QLatin1String("reset")) {
                QObject::connect(b, &QPushButton::clicked, canvas, [this, form] {
                    for (auto& o : controls)
                        if (AncestorWithTag(o.el, "form") == form)
                            if (auto* e = qobject_cast<QLineEdit*>(o.widget.data()))
                                e->setText(o.value);
                });
            }
        } else if (auto* e = qobject_cast<QLineEdit*>(c.widget.data())) {
            QObject::connect(e, &QLineEdit::returnPressed, canvas, [this, form] { SubmitForm(form, nullptr); });
        }
    }
}

void HtmlView::Private::PlaceControls()
{
    for (auto& c : controls) {
        if (!c.widget)
            continue;
        const QRect r = ControlRect(c.el);
        if (r.isEmpty()) {
            c.widget->hide();
            continue;
        }
        c.widget->setGeometry(r);
        c.widget->show();
    }
}

void HtmlView::Private::SubmitForm(const litehtml::element::ptr& form, const Control* submitter)
{
    // A form whose fields were left out would be sent without them: the
    // note that says so is shown instead.
    litehtml::element::ptr note;
    Walk(form, [&](const litehtml::element::ptr& el) {
        if (!note && Attr(el, kNotShownAttr) == QLatin1String(kFieldsLeftOut))
            note = el;
    });
    if (note) {
        if (scroll) {
            const QRect r = ControlRect(note);
            scroll->ensureVisible(r.center().x(), r.center().y(), 20, 60);
        }
        return;
    }
    QStringList pairs;
    for (auto& c : controls) {
        if (AncestorWithTag(c.el, "form") != form || c.name.isEmpty())
            continue;
        if ((c.widget && !c.widget->isEnabled()) || c.el->get_attr("disabled"))
            continue;
        QString value;
        if (c.type == QLatin1String("submit") || c.type == QLatin1String("image") || c.type == QLatin1String("reset") ||
            c.type == QLatin1String("button")) {
            continue; // only the one pressed counts, below
        } else if (auto* b = qobject_cast<QAbstractButton*>(c.widget.data())) {
            if (!b->isChecked())
                continue;
            value = c.value;
        } else if (auto* box = qobject_cast<QComboBox*>(c.widget.data())) {
            if (box->currentIndex() < 0)
                continue;
            value = box->currentData().toString();
        } else if (auto* t = qobject_cast<QPlainTextEdit*>(c.widget.data())) {
            value = t->toPlainText();
            value.replace(QLatin1String("\r\n"), QLatin1String("\n"))
                .replace(QLatin1String("\n"), QLatin1String("\r\n"));
        } else if (auto* e = qobject_cast<QLineEdit*>(c.widget.data())) {
            value = e->text();
        } else {
            value = c.value; // hidden
        }
        pairs << FormEncode(c.name) + QLatin1Char('=') + FormEncode(value);
    }
    if (submitter && !submitter->name.isEmpty())
        pairs << FormEncode(submitter->name) + QLatin1Char('=') + FormEncode(submitter->value);
    const QString query = pairs.join(QLatin1Char('&'));
    QString action = Attr(form, "action").trimmed();
    QString target = Attr(form, "target");
    const bool isGet = Attr(form, "method").trimmed().compare(QLatin1String("post"), Qt::CaseInsensitive) != 0;
    QString abs = action.isEmpty() ? url : Abs(action);
    if (isGet) {
        const int q = abs.indexOf(QLatin1Char('?'));
        if (q >= 0)
            abs.truncate(q);
    }
    QPointer<HtmlView> self = q;
    QTimer::singleShot(0, q, [self, abs, isGet, query, target] {
        if (!self)
            return;
        HtmlView* dest = self->d->TargetView(target);
        if (!dest)
            dest = self;
        dest->d->Load(abs, isGet, query, false, true, self->d->OriginFor(dest));
    });
}

HtmlView* HtmlView::Private::FindFrame(const QString& name)
{
    if (frameName.compare(name, Qt::CaseInsensitive) == 0 && !name.isEmpty())
        return q;
    for (HtmlView* f : frames)
        if (HtmlView* hit = f->d->FindFrame(name))
            return hit;
    return nullptr;
}

void HtmlView::Private::FollowLink(const QString& href, const QString& target)
{
    const QString abs = Abs(href.trimmed());
    bool handled = false;
    if (HtmlHost* h = Host())
        h->hotSpotClick(q, abs, target, handled);
    if (handled)
        return;
    // Loads happen after litehtml has finished with the click.
    QPointer<HtmlView> self = q;
    const QString t = target.toLower();
    QTimer::singleShot(0, q, [self, abs, href, target, t] {
        if (!self)
            return;
        Private* d = self->d.get();
        if (href.startsWith(QLatin1Char('#'))) {
            d->ScrollToAnchor(href.mid(1));
            return;
        }
        if (t == QLatin1String("_blank")) {
            if (HtmlHost* h = d->Host())
                h->blankWindowRequest(self, abs);
            return;
        }
        HtmlView* dest = d->TargetView(target);
        if (!dest) {
            if (HtmlHost* h = d->Host())
                h->blankWindowRequest(self, abs);
            return;
        }
        dest->d->Load(abs, true, {}, false, true, d->OriginFor(dest));
    });
}

HtmlView* HtmlView::Private::TargetView(const QString& target)
{
    const QString t = target.toLower();
    if (t == QLatin1String("_top"))
        return Top();
    if (t == QLatin1String("_parent"))
        return parentFrame ? parentFrame : q;
    if (t.isEmpty() || t == QLatin1String("_self"))
        return q;
    if (t == QLatin1String("_blank"))
        return nullptr;
    return Top()->d->FindFrame(target);
}

QStringList HtmlView::Private::Chain() const
{
    QStringList out;
    for (const Private* a = this; a; a = a->parentFrame ? a->parentFrame->d.get() : nullptr)
        out << a->url;
    return out;
}

RequestOrigin HtmlView::Private::OriginFor(HtmlView* dest)
{
    RequestOrigin o;
    o.documents = Chain();
    if (dest == Top()) {
        o.kind = RequestOrigin::Navigation;
    } else {
        // A frame's document is also made for the pages around the frame.
        o.kind = RequestOrigin::Frame;
        if (dest->d->parentFrame)
            for (const QString& u : dest->d->parentFrame->d->Chain())
                if (!o.documents.contains(u))
                    o.documents << u;
    }
    return o;
}

void HtmlView::Private::ScrollToAnchor(const QString& anchor)
{
    if (!doc || anchor.isEmpty() || !scroll)
        return;
    litehtml::element::ptr hit;
    Walk(doc->root(), [&](const litehtml::element::ptr& el) {
        if (hit)
            return;
        if ((TagOf(el) == QLatin1String("a") && Attr(el, "name") == anchor) || Attr(el, "id") == anchor)
            hit = el;
    });
    if (hit)
        scroll->verticalScrollBar()->setValue(hit->get_placement().y);
}

void HtmlView::Private::SetupMetaRefresh()
{
    metaTimer.stop();
    if (!doc || !metaRefresh)
        return;
    Walk(doc->root(), [&](const litehtml::element::ptr& el) {
        if (TagOf(el) != QLatin1String("meta") ||
            Attr(el, "http-equiv").compare(QLatin1String("refresh"), Qt::CaseInsensitive))
            return;
        const QString content = Attr(el, "content");
        static const QRegularExpression re(
            QStringLiteral("^\\s*(\\d+)\\s*(?:[;,]\\s*(?:url\\s*=\\s*)?['\"]?([^'\"]*)['\"]?)?"),
            QRegularExpression::CaseInsensitiveOption);
        const auto m = re.match(content);
        if (!m.hasMatch())
            return;
        // A delay past what a timer holds (or past any number) waits "for ever".
        bool ok = false;
        const qint64 secs = m.captured(1).toLongLong(&ok);
        const qint64 longest = std::numeric_limits<int>::max() / 1000;
        const QString target = m.captured(2).trimmed();
        metaUrl = target.isEmpty() ? url : Abs(target);
        metaTimer.start(int((ok ? qMin(secs, longest) : longest) * 1000));
    });
}

bool HtmlView::Private::BuildFrames()
{
    litehtml::element::ptr set;
    Walk(doc->root(), [&](const litehtml::element::ptr& el) {
        if (!set && TagOf(el) == QLatin1String("frameset"))
            set = el;
    });
    if (!set)
        return false;
    std::function<QWidget*(const litehtml::element::ptr&)> build = [&](const litehtml::element::ptr& fs) -> QWidget* {
        const bool cols = !Attr(fs, "cols").isEmpty();
        const QStringList sizes = Attr(fs, cols ? "cols" : "rows").split(QLatin1Char(','), Qt::SkipEmptyParts);
        auto* sp = new QSplitter(cols ? Qt::Horizontal : Qt::Vertical);
        sp->setChildrenCollapsible(false);
        QList<int> px;
        for (size_t i = 0; i < fs->get_children_count(); ++i) {
            auto ch = fs->get_child(int(i));
            const QString tag = TagOf(ch);
            if (tag == QLatin1String("frameset")) {
                sp->addWidget(build(ch));
            } else if (tag == QLatin1String("frame")) {
                auto* v = new HtmlView;
                v->d->parentFrame = q;
                v->d->frameName = Attr(ch, "name");
                v->d->viewImages = viewImages;
                v->d->fontFamily = fontFamily;
                v->d->preFamily = preFamily;
                v->d->background = background;
                frames << v;
                sp->addWidget(v);
                v->setProperty("pellomFrameSrc", Abs(Attr(ch, "src")));
            } else {
                continue;
            }
            const QString s = sizes.value(sp->count() - 1).trimmed();
            px << (s.endsWith(QLatin1Char('%'))             ? s.chopped(1).toInt() * 10
                   : s == QLatin1String("*") || s.isEmpty() ? 1000
                                                            : s.toInt());
        }
        sp->setSizes(px);
        return sp;
    };
    splitter = static_cast<QSplitter*>(build(set));
    layout->addWidget(splitter);
    scroll->hide();
    // A frame that shows one of the framesets it sits in would nest for ever.
    QStringList around;
    int depth = 0;
    for (Private* a = this; a; a = a->parentFrame ? a->parentFrame->d.get() : nullptr, ++depth)
        around << a->url;
    QList<QPointer<HtmlView>> toLoad;
    for (HtmlView* f : frames)
        toLoad << f;
    // Each frame gets its part of what this view may lay out.
    const int share =
        std::max(1000, (nodeShare > 0 ? nodeShare : PageLimits().maxNodes) / int(std::max<qsizetype>(1, toLoad.size())));
    for (HtmlView* f : frames)
        f->d->nodeShare = share;
    for (const QPointer<HtmlView>& f : toLoad) {
        if (!f)
            continue;
        const QString src = f->property("pellomFrameSrc").toString();
        if (src.isEmpty() || around.contains(src) || depth > kMaxFrameDepth)
            continue;
        // Frames of frames can multiply: the window loads only so many.
        if (Top()->d->framesLoaded >= kMaxFrames)
            break;
        ++Top()->d->framesLoaded;
        f->d->Load(src, true, {}, false, false, RequestOrigin{RequestOrigin::Frame, Chain()});
    }
    return true;
}

void HtmlView::Private::DropDocument()
{
    metaTimer.stop();
    relayoutTimer.stop();
    if (HtmlHost* h = Host())
        h->viewerClear(q);
    for (HtmlView* f : frames) {
        f->d->DropDocument();
        f->d->parentFrame = nullptr;
    }
    frames.clear();
    for (auto& c : controls)
        delete c.widget;
    controls.clear();
    if (splitter) {
        // The child frames go with the splitter; they report their own clears above.
        splitter->deleteLater();
        splitter->hide();
        splitter = nullptr;
    }
    if (scroll)
        scroll->show();
    doc.reset();
    sheets.reset();
    preparedHtml.clear();
    Top()->d->windowPixels -= stats.imagePixels;
    Top()->d->windowNodes -= std::exchange(ownNodes, 0);
    Top()->d->windowControls -= std::exchange(ownControls, 0);
    stats = {};
    images.clear();
    runs.clear();
    selA = selB = pressRun = -1;
    title.clear();
    base.clear();
    if (!hoverUrl.isEmpty()) {
        hoverUrl.clear();
        if (HtmlHost* h = Host())
            h->hotSpotCovered(q, {}, {});
    }
    if (canvas) {
        canvas->resize(1, 1);
        canvas->update();
    }
}

void HtmlView::Private::SetDocument(const QByteArray& data, DocKind kind, const QString& address)
{
    DropDocument();
    url = address;
    if (!parentFrame)
        framesLoaded = 0;
    const QString charset = std::exchange(responseCharset, QString());
    // The frames of a window share its limits: a frameset of long pages
    // costs no more than one long page (each frame still shows its start).
    PageLimits limits;
    Private* top = Top()->d.get();
    if (parentFrame) {
        const int whole = limits.maxNodes;
        const int left = std::max(1000, whole - top->windowNodes);
        limits.maxNodes = std::min(nodeShare > 0 ? nodeShare : whole, left);
        limits.maxBytes = std::max<qint64>(32 * 1024, limits.maxBytes * limits.maxNodes / whole);
        limits.maxControls = std::max(0, limits.maxControls - top->windowControls);
    }
    // Only the start of a long page is read at all (UTF-16 takes two bytes
    // a character).
    const QByteArray head = data.size() > 2 * limits.maxBytes ? data.left(2 * limits.maxBytes) : data;
    QByteArray html;
    if (kind == DocKind::Text) {
        html = "<html><body><pre>" + HtmlEscape(DecodeDocument(head, charset, false)).toUtf8() + "</pre></body></html>";
    } else if (kind == DocKind::Image) {
        DecodeImage(images[address], data);
        html = "<html><body><img src=\"" + HtmlEscape(address).toUtf8() + "\"></body></html>";
    } else {
        html = DecodeDocument(head, charset, true).toUtf8();
    }
    // The tree the page parses into, cut to what is laid out.
    const PreparedPage page = PreparePage(html, limits, head.size() < data.size() ? data.size() : -1);
    html = page.html;
    if (kind == DocKind::Html)
        html.prepend(BodyAttributeStyle(html));
    ownNodes = page.nodes;
    ownControls = page.controls;
    top->windowNodes += ownNodes;
    top->windowControls += ownControls;
    stats.parsedDepth = page.parsedDepth;
    stats.controlsLeftOut = page.controlsLeftOut;
    stats.shownBytes = page.shownBytes;
    stats.totalBytes = page.totalBytes;
    stats.endCut = page.endCut;
    stats.nestingCut = page.nestingCut;
    if (scroll)
        layoutWidth = qMax(50, scroll->maximumViewportSize().width());
    // Style sheets come through the host, imports and all, before the
    // layout reads them.
    QPointer<HtmlView> self = q;
    sheets = std::make_unique<SheetImporter>([this, self](const QString& sheetUrl, QString& css, QString& finalUrl) {
        HtmlHost* host = Host();
        if (!self || !host)
            return false;
        // A page from the web doesn't read local files, style sheets included.
        const QString page = url::Protocol(url);
        if (url::Protocol(sheetUrl) == QLatin1String("file") &&
            (page == QLatin1String("http") || page == QLatin1String("https")))
            return false;
        QString newUrl;
        DocKind sheetKind = DocKind::Html;
        QByteArray bytes;
        const RequestOrigin saved = std::exchange(origin, RequestOrigin{RequestOrigin::Subresource, Chain()});
        responseCharset.clear();
        const bool ok = host->getPostRequest(q, true, sheetUrl, {}, false, newUrl, sheetKind, bytes);
        if (!self)
            return false;
        origin = saved;
        const QString sheetCharset = std::exchange(responseCharset, QString());
        if (!ok)
            return false;
        css = DecodeDocument(bytes, sheetCharset, false);
        finalUrl = newUrl.isEmpty() ? sheetUrl : newUrl;
        return true;
    });
    preparedHtml = html;
    doc = litehtml::document::createFromUTF8(html.constData(), &container, &Context());
    if (!self)
        return;
    stats.styleSheets = sheets ? sheets->Fetched() : 0;
    if (!doc)
        return;
    MeasureTree();
    pageColour = background;
    Walk(doc->root(), [&](const litehtml::element::ptr& el) {
        if (TagOf(el) != QLatin1String("body"))
            return;
        if (const litehtml::background* bg = el->get_background(true); bg && bg->m_color.alpha > 0)
            pageColour = Qc(bg->m_color);
    });
    if (BuildFrames()) {
        canvas->update();
    } else {
        BuildControls();
        stats.controls = int(std::count_if(controls.begin(), controls.end(), [](const Control& c) { return c.widget; }));
        Layout();
    }
    SetupMetaRefresh();
}

// Elements and depths of the tree as laid out.
void HtmlView::Private::MeasureTree()
{
    struct Item {
        litehtml::element::ptr el;
        int depth, tables;
    };
    std::vector<Item> todo{{doc->root(), 1, 0}};
    while (!todo.empty()) {
        const Item it = std::move(todo.back());
        todo.pop_back();
        const int tables = it.tables + (TagOf(it.el) == QLatin1String("table") ? 1 : 0);
        ++stats.elements;
        stats.depth = qMax(stats.depth, it.depth);
        stats.tableDepth = qMax(stats.tableDepth, tables);
        for (size_t i = 0; i < it.el->get_children_count(); ++i)
            if (auto ch = it.el->get_child(int(i)); ch && ch->get_tagName() && *ch->get_tagName())
                todo.push_back({ch, it.depth + 1, tables});
    }
}

// Decodes an image within the limits; what is over them stays a
// placeholder saying so.
void HtmlView::Private::DecodeImage(ImageSlot& slot, const QByteArray& data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    qint64& window = Top()->d->windowPixels;
    auto fits = [&](const QSize& sz) {
        const qint64 px = qint64(sz.width()) * sz.height();
        return px <= kMaxImagePixels && window + px <= kMaxWindowPixels;
    };
    if (size.isValid() && !fits(size)) {
        slot.state = ImageSlot::TooLarge;
        ++stats.imagesLeftOut;
        return;
    }
    QImage img = reader.read();
    if (img.isNull()) {
        slot.state = ImageSlot::Failed;
        return;
    }
    if (!fits(img.size())) {
        slot.state = ImageSlot::TooLarge;
        ++stats.imagesLeftOut;
        return;
    }
    const qint64 px = qint64(img.width()) * img.height();
    window += px;
    stats.imagePixels += px;
    slot.image = std::move(img);
    slot.state = ImageSlot::Loaded;
}

void HtmlView::Private::PushHistory(const QString& address)
{
    HtmlView* top = Top();
    Private* t = top->d.get();
    while (t->history.size() > t->historyIndex + 1)
        t->history.removeLast();
    t->history.append({address, title});
    while (t->history.size() > t->historyMax)
        t->history.removeFirst();
    t->historyIndex = int(t->history.size()) - 1;
}

void HtmlView::Private::Load(const QString& address, bool isGet, const QString& query, bool reload, bool addHistory,
                             const RequestOrigin& from)
{
    HtmlHost* h = Host();
    if (!h)
        return;
    QPointer<HtmlView> self = q;
    QPointer<HtmlView> top = Top();
    QString anchor;
    QString fetch = address;
    const int hash = fetch.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        anchor = fetch.mid(hash + 1);
        fetch.truncate(hash);
    }
    const bool topLevel = !parentFrame;
    // The window is busy from the first load until the last one ends; a
    // link into a frame is such a first load too.
    Private* t = Top()->d.get();
    const bool outermost = !t->processing;
    if (outermost) {
        t->processing = true;
        h->processing(top, true);
    }
    QString newUrl;
    DocKind kind = DocKind::Html;
    QByteArray data;
    const RequestOrigin saved = std::exchange(origin, from);
    responseCharset.clear(); // only this answer may name one
    const bool ok = h->getPostRequest(q, isGet, fetch, query, reload, newUrl, kind, data);
    if (!self) {
        if (outermost && top) {
            top->d->processing = false;
            h->processing(top, false);
        }
        return;
    }
    origin = saved;
    if (ok) {
        QString shown =
            !newUrl.isEmpty() ? newUrl : (isGet && !query.isEmpty() ? fetch + QLatin1Char('?') + query : fetch);
        SetDocument(data, kind, shown);
        if (!anchor.isEmpty())
            ScrollToAnchor(anchor);
        if (addHistory && topLevel && !self.isNull())
            PushHistory(shown);
        if (topLevel) {
            h->titleChanged(q, title);
            h->historyChanged(q);
        }
    }
    if (outermost && top) {
        top->d->processing = false;
        h->processing(top, false);
    }
}

// ---- HtmlView ----

HtmlView::HtmlView(QWidget* parent) : QWidget(parent), d(std::make_unique<Private>(this))
{
    d->layout = new QVBoxLayout(this);
    d->layout->setContentsMargins(0, 0, 0, 0);
    d->scroll = new QScrollArea(this);
    d->scroll->setFrameShape(QFrame::NoFrame);
    d->scroll->setWidgetResizable(false);
    d->canvas = new Canvas(d.get());
    d->canvas->resize(1, 1);
    d->scroll->setWidget(d->canvas);
    d->scroll->setBackgroundRole(QPalette::Base);
    d->layout->addWidget(d->scroll);
    for (QScrollBar* bar : {d->scroll->verticalScrollBar(), d->scroll->horizontalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, this, [this] { d->Rehover(); });
    d->metaTimer.setSingleShot(true);
    d->relayoutTimer.setSingleShot(true);
    connect(&d->relayoutTimer, &QTimer::timeout, this, [this] { d->Layout(); });
    connect(&d->metaTimer, &QTimer::timeout, this, [this] {
        bool handled = false;
        if (HtmlHost* h = d->Host())
            h->metaRefresh(this, d->metaUrl, handled);
        if (!handled)
            d->Load(d->metaUrl, true, {}, true, d->metaUrl != d->url, d->OriginFor(this));
    });
    setFocusPolicy(Qt::StrongFocus);
}

HtmlView::~HtmlView()
{
    d->metaTimer.stop();
    // The host hears of this view and of every frame below it while they
    // can still be told apart; the frames go with their splitter later.
    if (HtmlHost* h = d->Host()) {
        std::function<void(HtmlView*)> clearAll = [&](HtmlView* v) {
            for (HtmlView* f : v->d->frames)
                clearAll(f);
            h->viewerClear(v);
        };
        clearAll(this);
    }
    std::function<void(HtmlView*)> unlink = [&](HtmlView* v) {
        for (HtmlView* f : v->d->frames) {
            unlink(f);
            f->d->parentFrame = nullptr;
        }
    };
    unlink(this);
    d->doc.reset();
}

void HtmlView::setHost(HtmlHost* host)
{
    d->host = host;
}

HtmlHost* HtmlView::host() const
{
    return d->Host();
}

void HtmlView::setDefaultFont(const QString& family, int pixelSize)
{
    d->fontFamily = family;
    d->fontSize = pixelSize;
}

void HtmlView::setDefaultPreFont(const QString& family)
{
    d->preFamily = family;
}

void HtmlView::setDefaultBackground(const QColor& colour)
{
    d->background = colour;
    update();
}

void HtmlView::setViewImages(bool on)
{
    d->viewImages = on;
    for (HtmlView* f : d->frames)
        f->setViewImages(on);
}

bool HtmlView::viewImages() const
{
    return d->viewImages;
}

void HtmlView::setMetaRefreshEnabled(bool on)
{
    d->metaRefresh = on;
    if (!on)
        d->metaTimer.stop();
}

void HtmlView::setHistoryMaxCount(int count)
{
    d->Top()->d->historyMax = qMax(1, count);
}

void HtmlView::loadUrl(const QString& address)
{
    d->Load(address, true, {}, false, true);
}

void HtmlView::submit(const QString& address, bool isGet, const QString& query, const QString& target)
{
    HtmlView* dest = d->TargetView(target);
    if (!dest)
        dest = this;
    dest->d->Load(address, isGet, query, false, true);
}

void HtmlView::reload()
{
    if (!d->url.isEmpty())
        d->Load(d->url, true, {}, true, false);
}

void HtmlView::setContent(const QByteArray& data, DocKind kind, const QString& address)
{
    d->SetDocument(data, kind, address);
}

void HtmlView::clear()
{
    d->DropDocument();
    d->url.clear();
}

bool HtmlView::canGoBack() const
{
    return d->Top()->d->historyIndex > 0;
}

bool HtmlView::canGoForward() const
{
    const auto* t = d->Top()->d.get();
    return t->historyIndex + 1 < t->history.size();
}

void HtmlView::goBack()
{
    setHistoryIndex(d->Top()->d->historyIndex - 1);
}

void HtmlView::goForward()
{
    setHistoryIndex(d->Top()->d->historyIndex + 1);
}

int HtmlView::historyIndex() const
{
    return d->Top()->d->historyIndex;
}

void HtmlView::setHistoryIndex(int index)
{
    HtmlView* top = d->Top();
    auto* t = top->d.get();
    if (index < 0 || index >= t->history.size() || index == t->historyIndex)
        return;
    t->historyIndex = index;
    t->Load(t->history[index].url, true, {}, false, false);
}

QList<HistoryEntry> HtmlView::history() const
{
    return d->Top()->d->history;
}

QString HtmlView::currentUrl() const
{
    return d->url;
}

QString HtmlView::baseUrl() const
{
    return d->BaseUrl();
}

QString HtmlView::documentTitle() const
{
    return d->title;
}

QString HtmlView::frameName() const
{
    return d->frameName;
}

QStringList HtmlView::documentChain() const
{
    return d->Chain();
}

RequestOrigin HtmlView::requestOrigin() const
{
    return d->origin;
}

HtmlView* HtmlView::topView()
{
    return d->Top();
}

HtmlView* HtmlView::activeViewer()
{
    if (!d->frames.isEmpty()) {
        HtmlView* a = d->activeFrame;
        if (!a)
            a = d->frames.value(d->frames.size() - 1);
        return a ? a->activeViewer() : nullptr;
    }
    if (auto* a = d->activeFrame.data(); a && a != this)
        return a->activeViewer();
    return d->doc ? this : nullptr;
}

QList<HtmlView*> HtmlView::frames() const
{
    return d->frames;
}

bool HtmlView::isProcessing() const
{
    return d->Top()->d->processing;
}

bool HtmlView::insertImage(const QString& src, const QByteArray& data)
{
    const auto it = d->images.find(src);
    if (!d->doc || it == d->images.end() || it->second.state != ImageSlot::Pending)
        return false;
    d->DecodeImage(it->second, data);
    // Sizes may change: lay out again.
    if (it->second.state != ImageSlot::Failed)
        d->ScheduleLayout();
    return true;
}

bool HtmlView::find(const QString& text, bool matchCase)
{
    if (!d->frames.isEmpty()) {
        HtmlView* a = activeViewer();
        return a && a != this && a->find(text, matchCase);
    }
    if (text.isEmpty() || d->runs.empty())
        return false;
    std::vector<int> owner;
    const QString all = d->JoinRuns(0, int(d->runs.size()) - 1, &owner);
    int from = 0;
    if (d->selA >= 0) {
        const int after = qMax(d->selA, d->selB);
        for (size_t i = 0; i < owner.size(); ++i)
            if (owner[i] > after) {
                from = int(i);
                break;
            } else if (i + 1 == owner.size())
                from = int(owner.size());
    }
    const int at = all.indexOf(text, from, matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive);
    if (at < 0)
        return false;
    d->selA = owner[size_t(at)];
    d->selB = owner[size_t(at + text.size() - 1)];
    d->scroll->ensureVisible(d->runs[size_t(d->selA)].box.center().x(), d->runs[size_t(d->selA)].box.center().y(), 20,
                             40);
    d->canvas->update();
    return true;
}

void HtmlView::selectAll()
{
    if (HtmlView* a = activeViewer(); a && a != this) {
        a->selectAll();
        return;
    }
    if (d->runs.empty())
        return;
    d->selA = 0;
    d->selB = int(d->runs.size()) - 1;
    d->canvas->update();
}

void HtmlView::copy() const
{
    const QString t = selectedText();
    if (!t.isEmpty())
        QApplication::clipboard()->setText(t);
}

QString HtmlView::selectedText() const
{
    if (!d->frames.isEmpty()) {
        HtmlView* a = const_cast<HtmlView*>(this)->activeViewer();
        return a && a != this ? a->selectedText() : QString();
    }
    if (d->selA < 0)
        return {};
    return d->JoinRuns(qMin(d->selA, d->selB), qMax(d->selA, d->selB), nullptr).trimmed();
}

int HtmlView::selectionLength() const
{
    return int(selectedText().size());
}

QList<TextRun> HtmlView::textRuns() const
{
    QList<TextRun> out;
    for (const Run& r : d->runs)
        if (!r.space)
            out.append({r.text, r.box});
    return out;
}

HitInfo HtmlView::hitAt(const QPoint& viewPos) const
{
    HitInfo hit;
    auto el = d->ElementAt(viewPos);
    if (auto a = AncestorWithTag(el, "a"); a && a->get_attr("href"))
        hit.linkUrl = d->Abs(Attr(a, "href"));
    if (auto img = AncestorWithTag(el, "img")) {
        hit.imageSrc = d->Abs(Attr(img, "src"));
        const auto it = d->images.find(hit.imageSrc);
        hit.imageLoaded = it != d->images.end() && it->second.state == ImageSlot::Loaded;
    }
    const int r = d->RunAt(viewPos);
    if (r >= 0 && !d->runs[size_t(r)].space)
        hit.word = d->runs[size_t(r)].text.trimmed();
    return hit;
}

QSize HtmlView::documentSize() const
{
    return d->doc ? QSize(d->doc->width(), d->doc->height()) : QSize();
}

int HtmlView::print(const PrintRequest& request) const
{
    Private* p = d.get();
    if (!p->doc)
        return 0;
    const QSize pageSize = request.pageSize;
    const QMargins margins = request.margins;
    const int w = qMax(50, pageSize.width() - margins.left() - margins.right());
    const int h = qMax(50, pageSize.height() - margins.top() - margins.bottom());
    QPointer<HtmlView> self = const_cast<HtmlView*>(this);
    // A copy of the document laid out for the paper: the view keeps its own
    // layout while the pages are made (and the window repaints meanwhile).
    HtmlDocument container(p);
    container.printing = true;
    container.printWidth = w;
    litehtml::document::ptr doc = litehtml::document::createFromUTF8(p->preparedHtml.constData(), &container, &Context());
    if (!doc)
        return 0;
    doc->render(w);
    std::vector<Run> runs;
    container.recordRuns = &runs;
    litehtml::position all(0, 0, qMax(1, doc->width()), qMax(1, doc->height()));
    doc->draw(0, 0, 0, &all);
    container.recordRuns = nullptr;
    container.clips.clear();
    // Boxes a page edge must not cut: words, images and form controls.
    std::vector<QRect> keep;
    for (const Run& r : runs)
        keep.push_back(r.box);
    std::vector<litehtml::element::ptr> fields; // in the order of the view's controls
    Walk(doc->root(), [&](const litehtml::element::ptr& el) {
        const QString tag = TagOf(el);
        const bool field =
            tag == QLatin1String("input") || tag == QLatin1String("select") || tag == QLatin1String("textarea");
        if (field)
            fields.push_back(el);
        if (field || tag == QLatin1String("img"))
            if (const QRect r = ControlRect(el); !r.isEmpty())
                keep.push_back(r);
    });
    // Content wider than the page (long <PRE> rows) is printed smaller
    // rather than cut off at the right.
    int contentWidth = qMax(w, doc->width());
    for (const QRect& r : keep)
        contentWidth = qMax(contentWidth, r.right() + 1);
    const qreal scale = qreal(w) / contentWidth;
    const int pageHeight = qMax(1, int(h / scale));

    // Cut into pages. The content as stretches: a page that would hold
    // nothing (a margin of a million pixels) starts at the next stretch.
    std::sort(keep.begin(), keep.end(), [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    std::vector<std::pair<int, int>> stretches; // [top, bottom)
    for (const QRect& r : keep) {
        if (!stretches.empty() && r.top() <= stretches.back().second)
            stretches.back().second = qMax(stretches.back().second, r.bottom() + 1);
        else
            stretches.push_back({r.top(), r.bottom() + 1});
    }
    std::vector<std::pair<int, int>> cuts;
    size_t stretch = 0;
    for (int top = 0; int(cuts.size()) < kMaxPrintPages;) {
        while (stretch < stretches.size() && stretches[stretch].second <= top)
            ++stretch;
        if (stretch == stretches.size())
            break;
        if (stretches[stretch].first >= top + pageHeight)
            top = stretches[stretch].first;
        int bottom = top + pageHeight;
        // Move the cut above anything it would split; a raised cut may
        // split another box, so until nothing moves.
        for (bool moved = true; moved;) {
            moved = false;
            const auto from = std::upper_bound(keep.begin(), keep.end(), top,
                                               [](int y, const QRect& r) { return y < r.top(); });
            for (auto it = from; it != keep.end() && it->top() < bottom; ++it)
                if (it->bottom() >= bottom) {
                    bottom = it->top();
                    moved = true;
                }
        }
        cuts.push_back({top, bottom});
        top = bottom;
    }
    if (cuts.empty())
        cuts.push_back({0, pageHeight});
    const int count = int(cuts.size());
    if (request.counted && (!request.counted(count) || !self))
        return count;

    for (int n = qMax(1, request.first); n <= qMin(request.last, count); ++n) {
        const int top = cuts[size_t(n - 1)].first, bottom = cuts[size_t(n - 1)].second;
        QPicture pic;
        QPainter painter(&pic);
        painter.translate(margins.left(), margins.top());
        painter.scale(scale, scale);
        painter.translate(0, -top);
        const QRect clip(0, top, contentWidth, bottom - top);
        painter.setClipRect(clip);
        container.painter = &painter;
        container.paintClip = clip;
        litehtml::position lclip(0, top, contentWidth, bottom - top);
        doc->draw(reinterpret_cast<litehtml::uint_ptr>(&painter), 0, 0, &lclip);
        // Form controls print as frames holding their values.
        for (size_t i = 0; i < fields.size() && i < p->controls.size(); ++i) {
            const Control& c = p->controls[i];
            if (!c.widget)
                continue;
            const QRect r = ControlRect(fields[i]);
            if (r.isEmpty() || r.bottom() < top || r.top() >= bottom)
                continue;
            painter.setPen(Qt::gray);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(r.adjusted(0, 0, -1, -1));
            QString text;
            if (auto* e = qobject_cast<QLineEdit*>(c.widget.data()))
                text = e->echoMode() == QLineEdit::Password ? QString(e->text().size(), QLatin1Char('*')) : e->text();
            else if (auto* b = qobject_cast<QAbstractButton*>(c.widget.data()))
                text = qobject_cast<QPushButton*>(b) ? b->text() : (b->isChecked() ? QStringLiteral("x") : QString());
            else if (auto* box = qobject_cast<QComboBox*>(c.widget.data()))
                text = box->currentText();
            else if (auto* t = qobject_cast<QPlainTextEdit*>(c.widget.data()))
                text = t->toPlainText();
            QFont f;
            f.setPixelSize(12);
            painter.setFont(f);
            painter.setPen(Qt::black);
            painter.drawText(r.adjusted(3, 1, -3, -1), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
        }
        container.painter = nullptr;
        container.paintClip = QRect();
        container.clips.clear();
        painter.end();
        pic.setBoundingRect(QRect(QPoint(0, 0), pageSize));
        if (!request.drawn || !request.drawn(n, pic) || !self)
            break;
    }
    return count;
}

QList<QPicture> HtmlView::renderPages(const QSize& pageSize, const QMargins& margins) const
{
    QList<QPicture> pages;
    PrintRequest r;
    r.pageSize = pageSize;
    r.margins = margins;
    r.last = kMaxPrintPages;
    r.drawn = [&](int, const QPicture& pic) {
        pages.append(pic);
        return true;
    };
    print(r);
    return pages;
}

DocumentStats HtmlView::stats() const
{
    return d->stats;
}

void HtmlView::setDocumentCharset(const QString& charset)
{
    d->responseCharset = charset;
}

QList<QWidget*> HtmlView::formControls() const
{
    QList<QWidget*> out;
    for (const Control& c : d->controls)
        if (c.widget)
            out << c.widget;
    return out;
}

void HtmlView::paintEvent(QPaintEvent* e)
{
    QWidget::paintEvent(e);
}

void HtmlView::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    if (d->doc && d->frames.isEmpty())
        QTimer::singleShot(0, this, [this] {
            if (d->doc && d->scroll->maximumViewportSize().width() != d->layoutWidth)
                d->ScheduleLayout();
        });
}

void HtmlView::mouseMoveEvent(QMouseEvent* e)
{
    QWidget::mouseMoveEvent(e);
}

void HtmlView::mousePressEvent(QMouseEvent* e)
{
    QWidget::mousePressEvent(e);
}

void HtmlView::mouseReleaseEvent(QMouseEvent* e)
{
    QWidget::mouseReleaseEvent(e);
}

void HtmlView::leaveEvent(QEvent* e)
{
    QWidget::leaveEvent(e);
}

void HtmlView::wheelEvent(QWheelEvent* e)
{
    QWidget::wheelEvent(e);
}

void HtmlView::keyPressEvent(QKeyEvent* e)
{
    if (e->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(e);
}

void HtmlView::contextMenuEvent(QContextMenuEvent* e)
{
    QWidget::contextMenuEvent(e);
}

} // namespace pellom::html
