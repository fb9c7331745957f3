/*
 * Shows an HTML document that a separate layout process lays out. The view paints the returned
 * draw items on a canvas inside a scroll area, lays Qt widgets over the form-field boxes, and
 * builds nested HtmlViews in splitters for framesets. Data goes Load, which asks the host for the
 * bytes, then SetDocument, which builds a LayoutSource within the page limits, then RequestLayout,
 * then LayoutDone and Install, which take the result and ask for images, and finally FirstShown,
 * which makes controls, frames and the refresh timer. The top view of a frame tree holds what the
 * whole window shares: history, busy counts, frame counters and pixel, node and field budgets.
 * Host calls may run an event loop, so after each call the code checks again that the view is
 * alive and its docId unchanged.
 */
#include "browser/html/htmlview.h"
#include "browser/html/imagedecode.h"
#include "browser/html/layoutclient.h"
#include "browser/html/layoutmodel.h"
#include "browser/html/pageprune.h"
#include "browser/html/pagetext.h"
#include "browser/html/stylesheets.h"
#include "browser/html/urlutil.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace pellom::html {

namespace {

// Framesets nested deeper than this show their inner frames empty.
constexpr int kMaxFrameDepth = 8;
// Frames of one window past this many stay empty.
constexpr int kMaxFrames = 32;
// Frames and framesets a window makes views of at all (the rest of a
// frameset is left out).
constexpr int kMaxFrameViews = 64;
// Decoded pixels of one image, and of all images of a window (4 bytes each).
constexpr qint64 kMaxImagePixels = 16 * 1000 * 1000;
// At 4 bytes a pixel, one image may take at most 64 MB decoded and all images of a window 256 MB.
// DecodeImage checks both limits before a decode starts.
constexpr qint64 kMaxWindowPixels = 64 * 1000 * 1000;
// Pages of one print.
constexpr int kMaxPrintPages = 9999;
// The placeholder text of an image too large to show.
const char* const kTooLargeText = "Image not shown: too large";

// Encodes a form name or value in the form-urlencoded way. Blanks are left out of the
// percent-encoding so they can turn into '+', and a literal '+' is encoded as %2B. For example, "a
// b&c" gives "a b%26c" and then "a+b%26c".
QString FormEncode(const QString& s)
{
    QByteArray e = QUrl::toPercentEncoding(s, " ");
    e.replace(' ', '+');
    return QString::fromLatin1(e);
}

// One counter for all views gives every LayoutSource a fresh id, so callbacks can drop answers
// meant for a document that has since been replaced. The first id is 1, which leaves 0 free to
// mean "no source" in Handlers and FirstShown.
quint64 NextDocId()
{
    static quint64 next = 0;
    return ++next;
}

// A decode under way, cancelled when its image goes.
class DecodeHold {
public:
    DecodeHold() = default;
    explicit DecodeHold(ImageDecodeTicket t) : t_(std::move(t)) { }
    DecodeHold(DecodeHold&& o) noexcept : t_(std::move(o.t_)) { }
    // Assigning to a hold cancels the decode it held before taking the other one. Callers use
    // "slot.decode = DecodeHold()" to cancel a decode.
    DecodeHold& operator=(DecodeHold&& o) noexcept
    {
        if (this != &o) {
            CancelImageDecode(t_);
            t_ = std::move(o.t_);
        }
        return *this;
    }
    // An ImageSlot erased from the map (as images.clear() does in DropDocument) cancels its decode
    // through this destructor.
    ~DecodeHold() { CancelImageDecode(t_); }

private:
    ImageDecodeTicket t_;
};

// The state of one image source of the document, kept under its src in Private::images. Pending
// means the host answered Later. Failed means no data, no valid header, a failed decode or images
// turned off. TooLarge means it is over a pixel limit. Loaded means the pixels are in image.
struct ImageSlot {
    // Decoding: its size (from the header) counts and is laid out; its
    // pixels come from a decode thread.
    enum State { Pending, Decoding, Loaded, Failed, TooLarge } state = Pending;
    QImage image;
    QSize size;
    // ReleaseImage gives these pixels back one slot at a time, and DropDocument gives back the
    // whole of stats.imagePixels at once.
    qint64 reserved = 0; // pixels counted against the limits
    DecodeHold decode;
};

// A form field as the view keeps it. value is the page's value at build time; reset, checkboxes,
// radios and hidden fields read it back. widget is null for hidden fields, and a QPointer so that
// a deleted widget reads as null.
struct Control {
    int index = -1; // into the layout's controls
    QPointer<QWidget> widget;
    QString tag, type, name, value;
    // Index into the layout's forms; -1 for a field outside any form, which never submits.
    int form = -1;
};

// Form controls on the page: the mouse entering one has left the page's
// links; the wheel over a list that hasn't the focus scrolls the page
// instead of changing the choice.
class ControlGuard : public QObject {
public:
    // The scroll bar is held in a QPointer so that a wheel event arriving after the bar is gone is
    // not sent to freed memory.
    ControlGuard(QObject* parent, std::function<void()> entered, QScrollBar* pageScroll)
        : QObject(parent), entered_(std::move(entered)), pageScroll_(pageScroll)
    { }

protected:
    // Returning false lets Enter go on to the control. A wheel event on a combo box without focus
    // is handed to the page's vertical scroll bar and then swallowed, even when the bar is gone,
    // so the choice never changes under a passing wheel.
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

// The fonts of a layout, made once per layout.
std::vector<QFont> FontsOf(const LayoutResult& r)
{
    // Makes one QFont per FontInfo in the same order, so a draw item's font index picks both the
    // QFont and the FontInfo whose ascent Paint uses. The pixel size is at least 1 and the weight
    // is clamped to Qt's 100–900 range; for example, a weight of 1000 becomes 900.
    std::vector<QFont> out;
    out.reserve(r.fonts.size());
    for (const FontInfo& i : r.fonts) {
        QFont f;
        f.setFamilies(i.families);
        f.setPixelSize(qMax(1, i.pixelSize));
        f.setWeight(QFont::Weight(qBound(100, i.weight, 900)));
        f.setItalic(i.italic);
        f.setUnderline(i.underline);
        f.setStrikeOut(i.strikeOut);
        f.setOverline(i.overline);
        out.push_back(f);
    }
    return out;
}

} // namespace

// A canvas the size of the laid-out document, inside the scroll area.
class Canvas : public QWidget {
public:
    // Mouse tracking lets moves without a pressed button reach mouseMoveEvent, which drives link
    // hovering. d is the owning view's state, used for all painting and hit tests.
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

// The whole state of one view. Fields about the window (history, historyIndex, historyMax,
// loading, layoutsDue, activeFrame, framesLoaded, framesMade, windowPixels, windowNodes,
// windowControls) are read through Top(), so in a frame they stay unused. The host is also found
// through the top.
struct HtmlView::Private {
    HtmlView* q;
    HtmlHost* host = nullptr;
    HtmlView* parentFrame = nullptr;
    QVBoxLayout* layout = nullptr;
    QScrollArea* scroll = nullptr;
    Canvas* canvas = nullptr;
    QLabel* noticeLabel = nullptr;
    QSplitter* splitter = nullptr;
    QList<HtmlView*> frames;
    QString frameName;
    QString url, title, base;
    QList<HistoryEntry> history;
    // -1 while the history is empty; otherwise the entry shown, from 0 to history.size() - 1.
    int historyIndex = -1;
    int historyMax = 15;
    std::map<QString, ImageSlot> images;
    // selA and selB are the run indexes of the two ends of the selection, in either order, with -1
    // for none. pressRun is the run under the last left press, -1 when the press missed text or
    // the button is up.
    int selA = -1, selB = -1, pressRun = -1;
    std::vector<Control> controls;
    QTimer metaTimer;
    QString metaUrl;
    QString hoverUrl;
    // The window is busy while a document request is on its way (loading)
    // and while documents of it wait for their first layout (kept by the top).
    bool loading = false;
    // Documents of the window that have called BeginDue and not yet EndDue.
    int layoutsDue = 0;
    QString fontFamily = QStringLiteral("Times New Roman");
    QString preFamily = QStringLiteral("Courier New");
    int fontSize = 16;
    QColor background = Qt::white;
    QColor pageColour = Qt::white; // the body's background fills the whole view
    bool viewImages = true;
    bool metaRefresh = true;
    QPointer<HtmlView> activeFrame;
    RequestOrigin origin; // of the request the host is answering
    int framesLoaded = 0;  // by framesets since the top's document came
    int framesMade = 0;    // frame views and framesets made since then
    QObject* controlGuard = nullptr;
    QString responseCharset, responseCut;  // named by the host for the next document
    std::shared_ptr<SheetImporter> sheets; // of the shown document
    QStringList sheetsLeftOut;             // cut short on their way, and why
    DocumentStats stats;
    qint64 windowPixels = 0; // decoded by this window's views (kept by the top)
    // Words and elements, and form fields, laid out by this window's views
    // (kept by the top), and this view's share of them.
    int windowNodes = 0, windowControls = 0;
    int ownNodes = 0, ownControls = 0;
    int nodeShare = 0; // a frame's part of its frameset's words and elements
    int controlShare = -1; // and of its form fields (-1: no part, all)

    // The document and its layout.
    std::shared_ptr<const LayoutSource> source;
    LayoutStyle style = LayoutStyle::Full;
    std::shared_ptr<const LayoutResult> model;
    std::vector<QFont> fonts;  // of the model
    quint64 pending = 0;       // the layout request on its way
    bool again = false;        // another layout is due when it is in
    bool shown = false;        // the first layout is in (or was given up)
    bool due = false;          // counted in the top's layoutsDue
    bool layoutFailed = false; // no more layouts of this document
    QString pendingAnchor;
    QString notice;
    qint64 lastLayoutMs = 0; // what the last layout took, on the clock
    QElapsedTimer layoutClock;
    QTimer relayoutTimer;     // a layout due after images came in or a resize

    explicit Private(HtmlView* q) : q(q) { }

    // Walks up the parentFrame links. DropDocument and the destructor set a child's parentFrame to
    // null, so a child cut loose becomes its own top.
    HtmlView* Top()
    {
        HtmlView* v = q;
        while (v->d->parentFrame)
            v = v->d->parentFrame;
        return v;
    }
    HtmlHost* Host() { return Top()->d->host; }
    // base holds <base href> already combined with url by Install; without it, url::Base of the
    // document address is used.
    QString BaseUrl() const { return base.isEmpty() ? url::Base(url) : base; }
    // An address the page names (link, form, frame, refresh) as it is
    // followed: blanks around it don't count (as for every browser).
    QString Abs(const QString& written) const
    {
        // An empty address after trimming means the document itself, so href="" or action=" "
        // loads url again.
        const QString rel = written.trimmed();
        return rel.isEmpty() ? url : url::Combine(base.isEmpty() ? url : base, rel);
    }
    // The state the host hears through processing().
    bool Busy() const { return loading || layoutsDue > 0; }
    // The document counts as due to the window until it is shown, given
    // up or dropped: exactly once each way.
    void BeginDue()
    {
        // std::exchange returns the old flag, so only a change from false to true adds to
        // layoutsDue; a second BeginDue counts nothing.
        if (!std::exchange(due, true))
            ChangeBusy([](Private& t) { ++t.layoutsDue; });
    }
    void EndDue()
    {
        // The count is clamped at 0, so an EndDue on a top whose counts were reset cannot go
        // negative.
        if (std::exchange(due, false))
            ChangeBusy([](Private& t) { t.layoutsDue = std::max(0, t.layoutsDue - 1); });
    }
    // Changes the top's busy state, telling the host when it turns.
    void ChangeBusy(const std::function<void(Private& top)>& change);

    void Load(const QString& address, bool isGet, const QString& query, bool reload, bool addHistory,
              const RequestOrigin& from = {});
    QStringList Chain() const;
    RequestOrigin OriginFor(HtmlView* dest);
    HtmlView* TargetView(const QString& target);
    void SetDocument(const QByteArray& data, DocKind kind, const QString& address);
    void DropDocument();
    LayoutRequest MakeRequest(LayoutRequest::Op op) const;
    LayoutClient::Handlers Handlers(bool printing);
    void RequestLayout();
    void ScheduleLayout();
    void LayoutDone(quint64 id, const LayoutOutcome& outcome);
    void Install(std::shared_ptr<const LayoutResult> result);
    bool RequestImages();
    void FirstShown();
    void GiveUp(const QString& text);
    void ShowNotice(const QString& text);
    void Stop();
    void BuildControls();
    void PlaceControls();
    bool BuildFrames();
    void SetupMetaRefresh();
    void ScrollToAnchor(const QString& anchor);
    void FollowLink(const QString& href, const QString& target);
    void SubmitForm(int form, const Control* submitter);
    HtmlView* FindFrame(const QString& name);
    int RunAt(const QPoint& p) const;
    const LinkInfo* LinkAt(const QPoint& p) const;
    const ButtonInfo* ButtonAt(const QPoint& p) const;
    void PushHistory(const QString& address);
    QString JoinRuns(int lo, int hi, std::vector<int>* owner) const;
    void Paint(QPainter& p, const QRect& clip, const LayoutResult& m, const std::vector<QFont>& f, bool printing);
    void PaintImage(QPainter& p, const QRect& clip, const ImagePaint& paint);
    void Hover(const QPoint& canvasPos);
    void Unhover();
    void Rehover();
    void DecodeImage(const QString& src, const QByteArray& data);
    void ImageDecoded(const QString& src, QImage img);
    void ReleaseImage(ImageSlot& slot);
};

// Compares the top's Busy() before and after the change, so a change that leaves the window busy,
// such as a frame's load under a top that is already loading, tells the host nothing.
void HtmlView::Private::ChangeBusy(const std::function<void(Private& top)>& change)
{
    QPointer<HtmlView> top = Top();
    Private& t = *top->d;
    const bool before = t.Busy();
    change(t);
    const bool after = t.Busy();
    if (before != after)
        if (HtmlHost* h = t.host)
            h->processing(top, after);
}

// ---- painting ----

void HtmlView::Private::PaintImage(QPainter& p, const QRect& clip, const ImagePaint& bg)
{
    // Any slot that is not Loaded draws at most a grey framed placeholder; the "too large" text
    // appears only for TooLarge slots, cut to the box width less 8 pixels of padding.
    const auto it = images.find(bg.src);
    if (it == images.end() || it->second.state != ImageSlot::Loaded) {
        // An <img> still on its way (or missing, or too large): a framed placeholder.
        if (!bg.placeholderFrame)
            return;
        // The frame is shrunk by one pixel on the right and bottom so that drawRect's outline
        // stays inside the clip box.
        const QRect box = bg.clip.adjusted(0, 0, -1, -1);
        p.setPen(QColor(160, 160, 160));
        p.setBrush(Qt::NoBrush);
        p.drawRect(box);
        if (it != images.end() && it->second.state == ImageSlot::TooLarge) {
            QFont f;
            f.setPixelSize(12);
            p.setFont(f);
            p.setPen(QColor(96, 96, 96));
            p.drawText(box.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       QFontMetrics(f).elidedText(QString::fromLatin1(kTooLargeText), Qt::ElideRight,
                                                  qMax(0, box.width() - 8)));
        }
        return;
    }
    const QImage& img = it->second.image;
    // A width or height of 0 in the paint means the image's own. For example, a 0×40 paint of a
    // 100×50 image makes 100×40 tiles.
    const QSize size(bg.size.width() > 0 ? bg.size.width() : img.width(),
                     bg.size.height() > 0 ? bg.size.height() : img.height());
    // Only what is painted now is drawn: a box may be far larger.
    const QRect area = clip.isValid() ? bg.clip.intersected(clip) : bg.clip;
    if (area.isEmpty() || size.isEmpty() || img.isNull())
        return;
    const QRect tile(bg.position, size);
    // The repeat code: 0 repeats both ways, 1 only across, 2 only down; any other value is painted
    // once.
    const bool acrossX = bg.repeat == 0 || bg.repeat == 1; // repeat, repeat-x
    const bool acrossY = bg.repeat == 0 || bg.repeat == 2; // repeat, repeat-y
    // On an axis that doesn't repeat, the fill shrinks to the tile's column or row, so nothing is
    // painted beside the single tile.
    QRect fill = area;
    if (!acrossX)
        fill &= QRect(tile.left(), fill.top(), tile.width(), fill.height());
    if (!acrossY)
        fill &= QRect(fill.left(), tile.top(), fill.width(), tile.height());
    if (fill.isEmpty())
        return;
    // With no repeat, only the visible part of the tile is drawn, from the matching part of the
    // image. For example, a 10×10 image in a 1000×1000 tile at 0,0 with only 100,100–199,199
    // showing draws image rectangle (1,1,1,1) scaled into that area, not the whole tile.
    if (!acrossX && !acrossY) {
        // The part of the (perhaps huge) tile that shows, from the part of
        // the image it comes from.
        const QRect shown = tile.intersected(fill);
        const qreal sx = qreal(img.width()) / tile.width(), sy = qreal(img.height()) / tile.height();
        const QRectF from((shown.left() - tile.left()) * sx, (shown.top() - tile.top()) * sy, shown.width() * sx,
                          shown.height() * sy);
        p.drawImage(QRectF(shown), img, from);
        return;
    }
    // The tiles that fall into the area, one fill: the painter repeats the
    // image itself, however small the image and however large the box.
    QBrush brush(img);
    // The brush pattern starts at the tile's corner and is scaled to the tile size, so tiles line
    // up with the background position whatever part of the fill is painted. img is non-null here,
    // so the divisions are by non-zero widths.
    QTransform t = QTransform::fromTranslate(tile.left(), tile.top());
    t.scale(qreal(size.width()) / img.width(), qreal(size.height()) / img.height());
    brush.setTransform(t);
    p.fillRect(fill, brush);
}

void HtmlView::Private::Paint(QPainter& p, const QRect& clip, const LayoutResult& m, const std::vector<QFont>& f,
                              bool printing)
{
    // saved counts the ClipPush saves made here. A ClipPop without a push is ignored, and pushes
    // left open are restored at the end, so the painter comes back as it was given.
    int saved = 0;
    // lo..hi is the selected run range. When printing or with no selection it is -1..-2, a range
    // no index falls in, so nothing paints as selected.
    const int lo = printing || selA < 0 ? -1 : qMin(selA, selB), hi = printing || selA < 0 ? -2 : qMax(selA, selB);
    for (const DrawItem& item : m.items) {
        switch (item.kind) {
        case DrawItem::ClipPush:
            p.save();
            p.setClipRect(item.box, Qt::IntersectClip);
            ++saved;
            continue;
        case DrawItem::ClipPop:
            if (saved > 0) {
                p.restore();
                --saved;
            }
            continue;
        default: break;
        }
        // An item with flag set skips the clip test; for a Fill it also grows to cover the whole
        // paint device.
        if (!item.flag && !item.box.intersects(clip))
            continue;
        switch (item.kind) {
        case DrawItem::Text: {
            // Run and font indexes from the layout are checked, so a bad item is skipped rather
            // than read out of range.
            if (item.index < 0 || size_t(item.index) >= m.runs.size() || item.font < 0 || size_t(item.font) >= f.size())
                break;
            QColor colour = QColor::fromRgba(item.colour);
            if (item.index >= lo && item.index <= hi) {
                p.fillRect(item.box, QColor(51, 102, 204));
                colour = Qt::white;
            }
            p.setFont(f[size_t(item.font)]);
            p.setPen(colour);
            // The y given to drawText is the baseline: the box top plus the ascent the layout
            // measured for that font.
            p.drawText(item.box.left(), item.box.top() + m.fonts[size_t(item.font)].ascent,
                       m.runs[size_t(item.index)].text);
            break;
        }
        case DrawItem::Fill: {
            QRect r = item.box;
            if (item.flag && p.device())
                r = r.united(QRect(0, 0, p.device()->width(), p.device()->height()));
            r &= clip;
            if (!r.isEmpty())
                p.fillRect(r, QColor::fromRgba(item.colour));
            break;
        }
        case DrawItem::Image:
            if (item.index >= 0 && size_t(item.index) < m.images.size())
                PaintImage(p, clip, m.images[size_t(item.index)]);
            break;
        case DrawItem::Marker: {
            const QColor c = QColor::fromRgba(item.colour);
            p.setPen(c);
            // The marker index picks the shape: 1 is an outlined circle, 3 a filled square, and
            // any other value a filled disc.
            switch (item.index) {
            case 1: // circle
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(item.box.adjusted(0, 0, -1, -1));
                break;
            case 3: p.fillRect(item.box, c); break; // square
            default:
                p.setBrush(c);
                p.drawEllipse(item.box.adjusted(0, 0, -1, -1));
                break;
            }
            p.setBrush(Qt::NoBrush);
            break;
        }
        default: break;
        }
    }
    while (saved-- > 0)
        p.restore();
}

// The exposed area is filled with the page colour first, so the canvas beyond the last item shows
// the body background.
void Canvas::paintEvent(QPaintEvent* e)
{
    QPainter p(this);
    p.fillRect(e->rect(), d->pageColour);
    if (d->model)
        d->Paint(p, e->rect(), *d->model, d->fonts, false);
}

// A drag selects from the pressed run to the run under the mouse. Over a gap between runs RunAt
// gives -1, so the last selection stays.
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

// Link areas nest, and the last one containing the point is the innermost. An index outside links
// is skipped.
const LinkInfo* HtmlView::Private::LinkAt(const QPoint& pt) const
{
    if (!model)
        return nullptr;
    // The innermost (and topmost) box comes last.
    for (auto it = model->linkAreas.rbegin(); it != model->linkAreas.rend(); ++it)
        if (it->box.contains(pt) && it->index >= 0 && size_t(it->index) < model->links.size())
            return &model->links[size_t(it->index)];
    return nullptr;
}

// Like LinkAt: the last button box containing the point is the topmost.
const ButtonInfo* HtmlView::Private::ButtonAt(const QPoint& pt) const
{
    if (!model)
        return nullptr;
    for (auto it = model->buttons.rbegin(); it != model->buttons.rend(); ++it)
        if (it->box.contains(pt))
            return &*it;
    return nullptr;
}

// The host hears hotSpotCovered only when the absolute address changes, including the change to
// none, which gives the host an empty href.
void HtmlView::Private::Hover(const QPoint& pt)
{
    QString href, target;
    if (const LinkInfo* l = LinkAt(pt)) {
        href = Abs(l->href);
        target = l->target;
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
    if (!hoverUrl.isEmpty()) {
        hoverUrl.clear();
        if (HtmlHost* h = Host())
            h->hotSpotCovered(q, {}, {});
    }
}

// The page moved under a still mouse: what it points at now.
void HtmlView::Private::Rehover()
{
    // Runs when a scroll bar moves. A cursor outside the viewport, or over a child widget such as
    // a form control, counts as having left the page's links.
    if (!canvas || !canvas->isVisible())
        return;
    const QPoint pt = canvas->mapFromGlobal(QCursor::pos());
    if (scroll->viewport()->rect().contains(scroll->viewport()->mapFromGlobal(QCursor::pos())) &&
        canvas->childAt(pt) == nullptr)
        Hover(pt);
    else
        Unhover();
}

// Makes this view the window's active frame, the view that activeViewer, find, selectAll and copy
// use. A left press clears any selection, so on release selA is set only if the mouse has dragged
// since.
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
    }
}

// A press that became a drag selection neither follows a link nor presses a button.
void Canvas::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !d->model)
        return;
    const QPoint pt = e->position().toPoint();
    const bool dragged = d->selA >= 0;
    d->pressRun = -1;
    if (dragged)
        return;
    // A <button> submits its form.
    if (const ButtonInfo* b = d->ButtonAt(pt)) {
        // Only a <button> of type submit, or with no type, inside a form submits, with its name
        // and value as the pressed control. Other buttons fall through to the link test.
        if ((b->type.isEmpty() || b->type == QLatin1String("submit")) && b->form >= 0) {
            Control c;
            c.name = b->name;
            c.value = b->value;
            d->SubmitForm(b->form, &c);
            return;
        }
    }
    if (const LinkInfo* l = d->LinkAt(pt))
        d->FollowLink(l->href, l->target);
}

void Canvas::leaveEvent(QEvent*)
{
    d->Unhover();
}

// The canvas point is passed to hitAt, which works in canvas coordinates because all layout boxes
// are.
void Canvas::contextMenuEvent(QContextMenuEvent* e)
{
    if (HtmlHost* h = d->Host())
        h->rightClick(d->q, d->q->hitAt(e->pos()), e->globalPos());
}

// ---- view internals ----

int HtmlView::Private::RunAt(const QPoint& p) const
{
    // A linear scan; the first run whose box contains the point wins, or -1 when none does.
    if (!model)
        return -1;
    for (size_t i = 0; i < model->runs.size(); ++i)
        if (model->runs[i].box.contains(p))
            return int(i);
    return -1;
}

// The text of runs lo..hi: a line break between rows, a blank where runs
// on one row have a gap. owner gets the run index of every character.
QString HtmlView::Private::JoinRuns(int lo, int hi, std::vector<int>* owner) const
{
    QString out;
    if (!model)
        return out;
    // Space runs are skipped and the separators are worked out again from the boxes. A run whose
    // top is at or below the previous run's bottom starts a new line, and a horizontal gap of more
    // than a pixel gives a blank. For example, "Hello" at x 0–29 and "world" at x 40 on one row
    // give "Hello world". Each separator is owned by the run after it, so owner has exactly one
    // entry per character of the result.
    const auto& runs = model->runs;
    const TextBox* prev = nullptr;
    for (int i = qMax(0, lo); i <= hi && i < int(runs.size()); ++i) {
        const TextBox& r = runs[size_t(i)];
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

// The viewport is measured without scroll bars (maximumViewportSize), and the bar's width is sent
// too. Decoding slots are sent as Loaded with their header size, so their boxes are kept before
// the pixels arrive. Pending and Failed images are left out of the request.
LayoutRequest HtmlView::Private::MakeRequest(LayoutRequest::Op op) const
{
    LayoutRequest r;
    r.op = op;
    r.style = style;
    r.source = *source;
    if (scroll) {
        const QSize vp = scroll->maximumViewportSize();
        r.viewportWidth = vp.width();
        r.viewportHeight = vp.height();
        r.scrollBarWidth = scroll->verticalScrollBar()->sizeHint().width();
    }
    for (const auto& [src, slot] : images) {
        ImageSize s;
        if (slot.state == ImageSlot::Loaded || slot.state == ImageSlot::Decoding) {
            s.state = ImageSize::Loaded;
            s.width = slot.size.width();
            s.height = slot.size.height();
        } else if (slot.state == ImageSlot::TooLarge) {
            s.state = ImageSize::TooLarge;
        } else {
            continue;
        }
        r.images.insert(src, s);
    }
    return r;
}

// The sheet callback first answers from sheets fetched before, so a relayout in a new process or a
// print sees the same CSS. Only a screen layout of the same document (same docId) may fetch
// another sheet. The importer is captured by shared pointer, so it outlives the reset in
// DropDocument.
LayoutClient::Handlers HtmlView::Private::Handlers(bool printing)
{
    LayoutClient::Handlers h;
    QPointer<HtmlView> self = q;
    const quint64 docId = source ? source->docId : 0;
    const std::shared_ptr<SheetImporter> importer = sheets;
    h.sheet = [self, docId, importer, printing](const QString& address, bool, QString& css, QString& base) {
        if (!importer)
            return false;
        // Asked again (a new process, a print): what was fetched before.
        if (importer->Known(address, css, base))
            return true;
        if (printing || !self || !self->d->source || self->d->source->docId != docId)
            return false;
        return importer->Sheet(address, css, base);
    };
    return h;
}

void HtmlView::Private::RequestLayout()
{
    // Nothing is laid out without a source, or after the unstyled layout too has failed.
    if (!source || layoutFailed)
        return;
    // At most one layout per view is on its way; a request meanwhile only marks again, and
    // LayoutDone sends it.
    if (pending) {
        again = true;
        return;
    }
    again = false;
    relayoutTimer.stop();
    LayoutClient::Handlers h = Handlers(false);
    QPointer<HtmlView> self = q;
    const quint64 docId = source->docId;
    auto id = std::make_shared<quint64>(0);
    // The callback reads the id through the shared pointer filled in once Submit returns. An
    // answer for an older submission, a replaced document or a deleted view is dropped.
    h.done = [self, docId, id](const LayoutOutcome& outcome) {
        if (self && self->d->source && self->d->source->docId == docId && self->d->pending == *id)
            self->d->LayoutDone(*id, outcome);
    };
    layoutClock.start();
    *id = pending = LayoutClient::Instance().Submit(MakeRequest(LayoutRequest::Screen), std::move(h));
}

// A quick layout runs at once; a long one waits, twice as long as it
// took, gathering what else comes in (images arriving one by one), so the
// layout process isn't busy with one page all the time.
void HtmlView::Private::ScheduleLayout()
{
    // For example, a layout that took 300 ms waits 600 ms, and one of 500 ms or more waits the
    // 1000 ms cap. A timer already running is left alone, so a burst of images brings one layout.
    if (lastLayoutMs < 50) {
        RequestLayout();
        return;
    }
    if (!relayoutTimer.isActive())
        relayoutTimer.start(int(qMin<qint64>(1000, 2 * lastLayoutMs)));
}

void HtmlView::Private::LayoutDone(quint64, const LayoutOutcome& outcome)
{
    // pending is cleared first so that the RequestLayout calls below can submit at once.
    pending = 0;
    lastLayoutMs = layoutClock.elapsed();
    ++stats.layoutAttempts;
    if (outcome.status != LayoutOutcome::Done || !outcome.result) {
        if (outcome.status == LayoutOutcome::Missing) {
            GiveUp(QStringLiteral("This page can't be shown: the layout program (PlmLayout) is missing."));
            return;
        }
        if (outcome.status == LayoutOutcome::NotStarted) {
            GiveUp(QStringLiteral("This page can't be shown: no layout process could be started."));
            return;
        }
        // The first failure of a styled layout retries without styles. A failure of the unstyled
        // layout stops layouts of this document. The notice appears only if nothing has been shown
        // yet, so a page already on screen keeps its last layout.
        if (style == LayoutStyle::Full) {
            // Over the budget (or broken) with the page's styles: without them.
            style = LayoutStyle::Unstyled;
            stats.unstyled = true;
            again = false;
            RequestLayout();
            return;
        }
        const QString why = outcome.status == LayoutOutcome::OutOfMemory
                                ? QStringLiteral("laying it out needed more memory than the viewer allows")
                            : outcome.status == LayoutOutcome::OverBudget
                                ? QStringLiteral("laying it out took more than %1 s of processor time")
                                      .arg(LayoutClient::Instance().BudgetMs() / 1000.0)
                                : QStringLiteral("the layout process failed on it");
        layoutFailed = true;
        if (!shown)
            GiveUp(QStringLiteral("This page is not shown: ") + why + QLatin1Char('.'));
        return;
    }
    stats.layoutCpuMs += outcome.result->cpuMs;
    // The copy gets a new docId, so answers for the old source are dropped. Once sheetNote is set,
    // this branch is not taken again for the document.
    if (!sheetsLeftOut.isEmpty() && source && source->sheetNote.isEmpty()) {
        // Laid out again with a note of the sheets left out (the sheets
        // that came are known; no others are fetched for it).
        auto s = std::make_shared<LayoutSource>(*source);
        s->docId = NextDocId();
        s->sheetNote = QStringLiteral("Style sheets that did not arrive whole are left out: %1.")
                           .arg(sheetsLeftOut.join(QStringLiteral(", ")));
        source = s;
        stats.sheetsLeftOut = int(sheetsLeftOut.size());
        again = true;
    }
    Install(outcome.result);
    // Images the page asked for that are in at once change sizes: laid out
    // again before the page counts as shown.
    const bool resized = RequestImages();
    if (resized || again) {
        RequestLayout();
        // When images came in at once, the page counts as shown only after the layout with their
        // sizes. A relayout that is only for again lets the current layout count as shown now.
        if (resized && !shown)
            return;
    }
    if (!shown)
        FirstShown();
}

void HtmlView::Private::Install(std::shared_ptr<const LayoutResult> result)
{
    // Only the first install of a document sets the title and base and adds its nodes and fields
    // to the top's window totals; DropDocument takes them off again. Later installs refresh only
    // the per-layout stats.
    const bool first = !model;
    model = std::move(result);
    fonts = FontsOf(*model);
    const LayoutResult& m = *model;
    if (first) {
        title = CleanTitle(m.title);
        base = m.baseHref.isEmpty() ? QString() : url::Combine(url, m.baseHref);
        stats.parsedDepth = m.parsedDepth;
        stats.controlsLeftOut = m.controlsLeftOut;
        stats.shownBytes = m.shownBytes;
        stats.totalBytes = m.totalBytes;
        stats.endCut = m.endCut;
        stats.nestingCut = m.nestingCut;
        ownNodes = m.nodes;
        ownControls = m.controlCount;
        Top()->d->windowNodes += ownNodes;
        Top()->d->windowControls += ownControls;
    }
    stats.elements = m.elements;
    stats.depth = m.depth;
    stats.tableDepth = m.tableDepth;
    stats.unstyled = m.style == LayoutStyle::Unstyled;
    stats.selectorsLeftOut = m.selectorsLeftOut;
    stats.floatsStopped = m.floatsStopped;
    stats.listsPlain = m.listsPlain;
    if (sheets)
        stats.styleSheets = sheets->Fetched();
    // The body's background when the page gives one, otherwise the view's default background.
    pageColour = m.hasPageColour ? QColor::fromRgba(m.pageColour) : background;
    // A frameset shows splitters instead of the canvas, and a view without a scroll area has no
    // canvas to size.
    if (m.hasFrameset || !scroll)
        return;
    // Wide content (a long <PRE> line) widens the canvas; a short page
    // still fills the view.
    const QSize vp = scroll->maximumViewportSize();
    // For example, with layoutWidth 800 and a <PRE> run whose right edge is at x 1192, the canvas
    // is 1200 wide. The height is at least the viewport height, less the horizontal bar's height
    // when the canvas is wider than the view, so the horizontal bar alone doesn't bring a vertical
    // one.
    int width = m.layoutWidth;
    for (const TextBox& r : m.runs)
        width = qMax(width, r.box.right() + 8);
    if (m.size.width() > m.layoutWidth + 1)
        width = qMax(width, m.size.width());
    const int sbh = scroll->horizontalScrollBar()->sizeHint().height();
    const int minHeight = vp.height() - (width > vp.width() ? sbh : 0);
    canvas->resize(width, qMax(m.size.height(), minHeight));
    if (noticeLabel)
        noticeLabel->hide();
    // On a first install, FirstShown builds and places the controls; later installs only move the
    // widgets that already exist.
    if (!first)
        PlaceControls();
    canvas->update();
}

// Asks the host for the images the page uses that it hasn't asked for;
// true when one came in at once (the page's sizes change).
bool HtmlView::Private::RequestImages()
{
    // Needs model. The slot is made before the host is asked, so each source is asked for once
    // even if a layout comes in during the call. With images off or no host, the slot is Failed
    // without asking. imageRequest may run an event loop that deletes the view or drops the
    // document, which clears images, so both are checked before the slot is used again.
    HtmlHost* h = Host();
    bool resized = false;
    for (const QString& src : model->imageSources) {
        if (images.count(src))
            continue;
        ImageSlot& slot = images[src];
        if (!viewImages || !h) {
            slot.state = ImageSlot::Failed;
            continue;
        }
        QByteArray data;
        QPointer<HtmlView> self = q;
        const ImageAnswer answer = h->imageRequest(q, src, data);
        if (!self)
            return false;
        auto it = images.find(src);
        if (it == images.end())
            return false; // the document went meanwhile
        switch (answer) {
        case ImageAnswer::Ready:
            DecodeImage(src, data);
            // DecodeImage leaves the slot Decoding, TooLarge or Failed; the first two change the
            // layout's sizes.
            resized = resized || it->second.state != ImageSlot::Failed;
            break;
        // The bytes are to come later through insertImage, which accepts only Pending slots.
        case ImageAnswer::Later: it->second.state = ImageSlot::Pending; break;
        case ImageAnswer::None: it->second.state = ImageSlot::Failed; break;
        }
    }
    return resized;
}

// The document's first layout is in: its fields, frames, refresh and the
// place asked for; the window hears of it.
void HtmlView::Private::FirstShown()
{
    // shown is set first, so images decoded during the event loops below schedule relayouts
    // instead of waiting for a first layout.
    shown = true;
    QPointer<HtmlView> self = q;
    const quint64 docId = source ? source->docId : 0;
    // (The frames' loads wait for their documents with an event loop: this
    // document may be replaced meanwhile, and its due count ended by that.)
    const auto replaced = [&] { return !self || !source || source->docId != docId; };
    // BuildFrames loads the frames' documents there and then, so this document may be gone when it
    // returns.
    if (model && model->hasFrameset) {
        BuildFrames();
        if (replaced())
            return;
        canvas->update();
    } else if (model) {
        BuildControls();
        // Counts only fields with a widget, which leaves hidden fields out.
        stats.controls =
            int(std::count_if(controls.begin(), controls.end(), [](const Control& c) { return !c.widget.isNull(); }));
        PlaceControls();
    }
    SetupMetaRefresh();
    if (!pendingAnchor.isEmpty())
        ScrollToAnchor(std::exchange(pendingAnchor, QString()));
    // Only a top-level document names its history entry and tells the host of its title and
    // history. Either host call may replace the document, hence the checks.
    if (!parentFrame) {
        // The history entry of this document gets its title.
        if (historyIndex >= 0 && historyIndex < history.size() && history[historyIndex].url == url)
            history[historyIndex].title = title;
        if (HtmlHost* h = Host()) {
            h->titleChanged(q, title);
            if (replaced())
                return;
            h->historyChanged(q);
            if (replaced())
                return;
        }
    }
    // Ended last, so the window stays busy until the frames, fields and host calls above are done.
    EndDue();
}

// The page counts as shown, so FirstShown is never run for it. notLaidOut records that no layout
// came in at all.
void HtmlView::Private::GiveUp(const QString& text)
{
    ShowNotice(text);
    stats.notLaidOut = !model;
    shown = true;
    EndDue();
}

// The label is made once, as a child of the canvas, 16 pixels narrower than the viewport (at least
// 100, or 400 without a scroll area). With no layout, the canvas grows to hold it at 8,8 with an
// 8-pixel margin.
void HtmlView::Private::ShowNotice(const QString& text)
{
    notice = text;
    if (!noticeLabel) {
        noticeLabel = new QLabel(canvas);
        noticeLabel->setObjectName(QStringLiteral("pellomViewNotice"));
        noticeLabel->setTextFormat(Qt::PlainText);
        noticeLabel->setWordWrap(true);
        noticeLabel->setStyleSheet(QStringLiteral("QLabel { border: 1px solid #b07000; background-color: #fff3cc; "
                                                  "color: #000000; padding: 3px 8px; }"));
    }
    noticeLabel->setText(text);
    const int w = qMax(100, scroll ? scroll->viewport()->width() - 16 : 400);
    noticeLabel->setFixedWidth(w);
    noticeLabel->adjustSize();
    if (!model)
        canvas->resize(qMax(canvas->width(), w + 16), qMax(canvas->height(), noticeLabel->height() + 16));
    noticeLabel->move(8, 8);
    noticeLabel->show();
    noticeLabel->raise();
}

// Frames are stopped first. A view with no layout on its way keeps its decodes; otherwise its
// decodes are cancelled and their pixels given back. A page not yet shown gets a notice.
void HtmlView::Private::Stop()
{
    for (HtmlView* f : frames)
        f->d->Stop();
    if (!pending)
        return;
    LayoutClient::Instance().Cancel(std::exchange(pending, 0));
    again = false;
    relayoutTimer.stop();
    for (auto& [src, slot] : images)
        if (slot.state == ImageSlot::Decoding)
            ReleaseImage(slot);
    if (!shown)
        GiveUp(QStringLiteral("Stopped before this page was laid out."));
}

// Old widgets are deleted before new ones are made. The guard is made once per view, as a child of
// the canvas, and every widget gets it as an event filter.
void HtmlView::Private::BuildControls()
{
    for (auto& c : controls)
        delete c.widget;
    controls.clear();
    if (!model)
        return;
    if (!controlGuard)
        controlGuard = new ControlGuard(
            canvas, [this] { Unhover(); }, scroll->verticalScrollBar());
    for (size_t i = 0; i < model->controls.size(); ++i) {
        const ControlInfo& info = model->controls[i];
        Control c;
        c.index = int(i);
        c.tag = info.tag;
        c.type = info.type;
        c.name = info.name;
        c.value = info.value;
        c.form = info.form;
        QWidget* w = nullptr;
        if (c.tag == QLatin1String("select")) {
            auto* box = new QComboBox(canvas);
            // The last option marked selected wins, and the first option when none is. Disabled
            // options are greyed through the QStandardItemModel that a QComboBox has by default.
            int selected = 0;
            for (const OptionInfo& o : info.options) {
                if (o.selected)
                    selected = box->count();
                box->addItem(o.label, o.value);
                if (o.disabled)
                    if (auto* m = qobject_cast<QStandardItemModel*>(box->model()))
                        m->item(box->count() - 1)->setEnabled(false);
            }
            box->setCurrentIndex(selected);
            box->setFocusPolicy(Qt::StrongFocus);
            w = box;
        } else if (c.tag == QLatin1String("textarea")) {
            auto* edit = new QPlainTextEdit(canvas);
            // A long unbroken line scrolls rather than being broken (and
            // measured) character by character.
            edit->setWordWrapMode(QTextOption::WordWrap);
            edit->setPlainText(info.text);
            edit->setReadOnly(info.readOnly);
            w = edit;
        } else if (c.type == QLatin1String("hidden")) {
            // no widget
        } else if (c.type == QLatin1String("checkbox") || c.type == QLatin1String("radio")) {
            QAbstractButton* b = c.type == QLatin1String("checkbox")
                                     ? static_cast<QAbstractButton*>(new QCheckBox(canvas))
                                     : new QRadioButton(canvas);
            // Qt's own exclusivity goes by parent widget, and all these widgets share the canvas.
            // Radios are therefore grouped by name in the toggled handler below, which unchecks
            // every other radio of that name on the page, whatever its form.
            b->setAutoExclusive(false);
            b->setChecked(info.checked);
            // A checkbox or radio without a value sends "on".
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
            // The label is the page's value; without one it is "Reset" for reset and "Submit" for
            // the submit, button and image types.
            QString label = c.value;
            if (label.isEmpty())
                label = c.type == QLatin1String("reset") ? QStringLiteral("Reset") : QStringLiteral("Submit");
            w = new QPushButton(label, canvas);
        } else {
            auto* edit = new QLineEdit(canvas);
            edit->setText(c.value);
            if (c.type == QLatin1String("password"))
                edit->setEchoMode(QLineEdit::Password);
            // (A shorter limit would cut the page's value unseen.)
            if (info.maxLength > 0)
                edit->setMaxLength(std::max<int>(info.maxLength, int(c.value.size())));
            edit->setReadOnly(info.readOnly);
            w = edit;
        }
        // A 13-pixel font, the size the default style sheet gives controls. The object name is the
        // field's name.
        if (w) {
            QFont f = w->font();
            f.setPixelSize(13);
            w->setFont(f);
            if (info.disabled)
                w->setEnabled(false);
            w->setObjectName(c.name);
            w->installEventFilter(controlGuard);
        }
        c.widget = w;
        controls.push_back(c);
    }
    // Buttons and Enter in a line edit submit the form.
    for (size_t i = 0; i < controls.size(); ++i) {
        Control& c = controls[i];
        const int form = c.form;
        if (!c.widget || form < 0)
            continue;
        if (auto* b = qobject_cast<QPushButton*>(c.widget.data())) {
            if (c.type == QLatin1String("submit") || c.type == QLatin1String("image")) {
                QObject::connect(b, &QPushButton::clicked, canvas, [this, i, form] {
                    if (i >= controls.size())
                        return;
                    Control copy = controls[i];
                    SubmitForm(form, &copy);
                });
            } else if (c.type == QLatin1String("reset")) {
                // Reset puts back the page's values in line edits only; checkboxes, radios, lists
                // and text areas keep their state.
                QObject::connect(b, &QPushButton::clicked, canvas, [this, form] {
                    for (auto& o : controls)
                        if (o.form == form)
                            if (auto* e = qobject_cast<QLineEdit*>(o.widget.data()))
                                e->setText(o.value);
                });
            }
        } else if (auto* e = qobject_cast<QLineEdit*>(c.widget.data())) {
            // Enter in a line edit submits the form with no pressed button, so no button name and
            // value is sent.
            QObject::connect(e, &QLineEdit::returnPressed, canvas, [this, form] { SubmitForm(form, nullptr); });
        }
    }
}

// Each widget takes its control's box from the current layout. An empty box, or an index the
// layout no longer has, hides the widget.
void HtmlView::Private::PlaceControls()
{
    if (!model)
        return;
    for (auto& c : controls) {
        if (!c.widget)
            continue;
        const QRect r =
            c.index >= 0 && size_t(c.index) < model->controls.size() ? model->controls[size_t(c.index)].box : QRect();
        if (r.isEmpty()) {
            c.widget->hide();
            continue;
        }
        c.widget->setGeometry(r);
        c.widget->show();
    }
}

// Pairs go in control order with the pressed button last. Unnamed and disabled fields are skipped,
// whether the page or the widget disables them. For example, q "a b" and lang "en", sent with a
// button named go valued "Go", give "q=a+b&lang=en&go=Go".
void HtmlView::Private::SubmitForm(int formIndex, const Control* submitter)
{
    if (!model || formIndex < 0 || size_t(formIndex) >= model->forms.size())
        return;
    const FormInfo& form = model->forms[size_t(formIndex)];
    // A form whose fields were left out would be sent without them: the
    // note that says so is shown instead.
    if (form.fieldsLeftOut) {
        if (scroll && !form.noteBox.isEmpty())
            scroll->ensureVisible(form.noteBox.center().x(), form.noteBox.center().y(), 20, 60);
        return;
    }
    QStringList pairs;
    for (auto& c : controls) {
        if (c.form != formIndex || c.name.isEmpty())
            continue;
        const bool disabled =
            c.index >= 0 && size_t(c.index) < model->controls.size() && model->controls[size_t(c.index)].disabled;
        if ((c.widget && !c.widget->isEnabled()) || disabled)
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
            // Line ends are made CRLF without doubling existing ones: "a\r\nb\nc" becomes
            // "a\nb\nc" and then "a\r\nb\r\nc".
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
    const QString action = form.action.trimmed();
    const QString target = form.target;
    // Any method other than post, in any case and with blanks trimmed, is GET.
    const bool isGet = form.method.trimmed().compare(QLatin1String("post"), Qt::CaseInsensitive) != 0;
    QString abs = action.isEmpty() ? url : Abs(action);
    // A GET replaces a query already in the action: "find?x=1" sends only the form's pairs.
    if (isGet) {
        const int qm = abs.indexOf(QLatin1Char('?'));
        if (qm >= 0)
            abs.truncate(qm);
    }
    QPointer<HtmlView> self = q;
    // The load waits for a zero timer, so the click or key that set it off finishes before the
    // document and its widgets are replaced.
    QTimer::singleShot(0, q, [self, abs, isGet, query, target] {
        if (!self)
            return;
        HtmlView* dest = self->d->TargetView(target);
        if (!dest)
            dest = self;
        dest->d->Load(abs, isGet, query, false, true, self->d->OriginFor(dest));
    });
}

// Searches depth first and ignores case; an empty name never matches.
HtmlView* HtmlView::Private::FindFrame(const QString& name)
{
    if (frameName.compare(name, Qt::CaseInsensitive) == 0 && !name.isEmpty())
        return q;
    for (HtmlView* f : frames)
        if (HtmlView* hit = f->d->FindFrame(name))
            return hit;
    return nullptr;
}

// The host may take the click itself by setting handled. Otherwise a "#name" link only scrolls
// this view, "_blank" or an unknown frame name goes to the host as a new window, and any other
// target is loaded.
void HtmlView::Private::FollowLink(const QString& href, const QString& target)
{
    const QString abs = Abs(href);
    bool handled = false;
    if (HtmlHost* h = Host())
        h->hotSpotClick(q, abs, target, handled);
    if (handled)
        return;
    // Loads happen after the click has been handled.
    QPointer<HtmlView> self = q;
    const QString t = target.toLower();
    QTimer::singleShot(0, q, [self, abs, href, target, t] {
        if (!self)
            return;
        Private* d = self->d.get();
        if (href.trimmed().startsWith(QLatin1Char('#'))) {
            d->ScrollToAnchor(href.trimmed().mid(1));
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

// "_parent" of a top view is the view itself; any other name is looked up in the whole window.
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

// This view's address first, then each enclosing frameset's up to the top.
QStringList HtmlView::Private::Chain() const
{
    QStringList out;
    for (const Private* a = this; a; a = a->parentFrame ? a->parentFrame->d.get() : nullptr)
        out << a->url;
    return out;
}

// For example, a link in frame A of top T that targets frame C, inside frameset F within T, gives
// the documents A, T and then F.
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
    // The first anchor whose key matches exactly, case included, scrolls the view vertically to
    // its y.
    if (!model || anchor.isEmpty() || !scroll)
        return;
    for (const AnchorInfo& a : model->anchors)
        if (a.key == anchor) {
            scroll->verticalScrollBar()->setValue(a.y);
            return;
        }
}

// Each matching content string restarts the timer, so the last valid one wins. For example, "5;
// url=next.html" waits 5 s for next.html, and "0" reloads this address at once. longest is 2147483
// s, the most whose milliseconds fit an int, so a huge or unreadable delay becomes that.
void HtmlView::Private::SetupMetaRefresh()
{
    metaTimer.stop();
    if (!model || !metaRefresh)
        return;
    for (const QString& content : model->metaRefresh) {
        static const QRegularExpression re(
            QStringLiteral("^\\s*(\\d+)\\s*(?:[;,]\\s*(?:url\\s*=\\s*)?['\"]?([^'\"]*)['\"]?)?"),
            QRegularExpression::CaseInsensitiveOption);
        const auto m = re.match(content);
        if (!m.hasMatch())
            continue;
        // A delay past what a timer holds (or past any number) waits "for ever".
        bool ok = false;
        const qint64 secs = m.captured(1).toLongLong(&ok);
        const qint64 longest = std::numeric_limits<int>::max() / 1000;
        const QString target = m.captured(2).trimmed();
        metaUrl = target.isEmpty() ? url : Abs(target);
        metaTimer.start(int((ok ? qMin(secs, longest) : longest) * 1000));
    }
}

bool HtmlView::Private::BuildFrames()
{
    if (!model || !model->hasFrameset)
        return false;
    // Each child counts against the window's framesMade before it is made; past 64, the rest of
    // that frameset is left out. Frame views take this view's image setting, font families and
    // background.
    std::function<QWidget*(const FrameNode&)> build = [&](const FrameNode& fs) -> QWidget* {
        auto* sp = new QSplitter(fs.cols ? Qt::Horizontal : Qt::Vertical);
        sp->setChildrenCollapsible(false);
        QList<int> px;
        for (const FrameNode& ch : fs.children) {
            if (++Top()->d->framesMade > kMaxFrameViews)
                break;
            if (ch.isSet) {
                sp->addWidget(build(ch));
            } else {
                auto* v = new HtmlView;
                v->d->parentFrame = q;
                v->d->frameName = ch.name;
                v->d->viewImages = viewImages;
                v->d->fontFamily = fontFamily;
                v->d->preFamily = preFamily;
                v->d->background = background;
                frames << v;
                sp->addWidget(v);
                v->setProperty("pellomFrameSrc", Abs(ch.src));
            }
            // Sizes as written, within what a window could show.
            const QString s = fs.sizes.value(sp->count() - 1).trimmed();
            // QSplitter shares space in proportion, so "30%" becomes 300, "*" or a missing size
            // 1000, and "200" stays 200 (at most 100000). For example, cols="50%,*" gives
            // 500:1000, a third and two thirds.
            px << (s.endsWith(QLatin1Char('%'))             ? qBound(0, s.chopped(1).toInt(), 100) * 10
                   : s == QLatin1String("*") || s.isEmpty() ? 1000
                                                            : qBound(0, s.toInt(), 100000));
        }
        sp->setSizes(px);
        return sp;
    };
    // The outermost frameset's splitter takes the scroll area's place in this view's layout.
    splitter = static_cast<QSplitter*>(build(model->frameset));
    layout->addWidget(splitter);
    scroll->hide();
    // A frame that shows one of the framesets it sits in would nest for ever.
    QStringList around;
    int depth = 0;
    // around holds this address and every enclosing one; depth counts the views in that chain, 1
    // for a top.
    for (Private* a = this; a; a = a->parentFrame ? a->parentFrame->d.get() : nullptr, ++depth)
        around << a->url;
    QList<QPointer<HtmlView>> toLoad;
    for (HtmlView* f : frames)
        toLoad << f;
    // Each frame gets its part of what this view may lay out.
    const int share =
        std::max(1000, (nodeShare > 0 ? nodeShare : PageLimits().maxNodes) / int(std::max<qsizetype>(1, toLoad.size())));
    const int fields =
        (controlShare >= 0 ? controlShare : PageLimits().maxControls) / int(std::max<qsizetype>(1, toLoad.size()));
    for (HtmlView* f : frames) {
        f->d->nodeShare = share;
        f->d->controlShare = fields;
    }
    const quint64 docId = source ? source->docId : 0;
    QPointer<HtmlView> self = q;
    // QPointers, because one frame's load may delete the others.
    for (const QPointer<HtmlView>& f : toLoad) {
        // A frame's load may replace this document (its event loop runs):
        // the frames left belong to no page any more.
        if (!self || !source || source->docId != docId)
            break;
        if (!f)
            continue;
        const QString src = f->property("pellomFrameSrc").toString();
        if (src.isEmpty() || around.contains(src) || depth > kMaxFrameDepth)
            continue;
        // Frames of frames can multiply: the window loads only so many.
        if (Top()->d->framesLoaded >= kMaxFrames)
            break;
        ++Top()->d->framesLoaded;
        // Frame loads don't go into the window's history.
        f->d->Load(src, true, {}, false, false, RequestOrigin{RequestOrigin::Frame, Chain()});
    }
    return true;
}

// Timers and the pending layout go first, and the due count ends before the host hears
// viewerClear. Frames are dropped recursively and unlinked, so their later deletion with the
// splitter touches nothing of this view's top. The window totals lose this document's pixels,
// nodes and fields before images.clear() cancels the decodes still running.
void HtmlView::Private::DropDocument()
{
    metaTimer.stop();
    relayoutTimer.stop();
    if (pending)
        LayoutClient::Instance().Cancel(std::exchange(pending, 0));
    again = false;
    // A document still due to the window is due no longer.
    EndDue();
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
        // Hidden at once, since deleteLater removes it only when the event loop runs.
        splitter->hide();
        splitter = nullptr;
    }
    if (scroll)
        scroll->show();
    source.reset();
    model.reset();
    fonts.clear();
    sheets.reset();
    sheetsLeftOut.clear();
    shown = false;
    layoutFailed = false;
    style = LayoutStyle::Full;
    pendingAnchor.clear();
    notice.clear();
    if (noticeLabel)
        noticeLabel->hide();
    Top()->d->windowPixels -= stats.imagePixels;
    Top()->d->windowNodes -= std::exchange(ownNodes, 0);
    Top()->d->windowControls -= std::exchange(ownControls, 0);
    stats = {};
    images.clear();
    selA = selB = pressRun = -1;
    title.clear();
    base.clear();
    pageColour = background;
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

// A new top-level document restarts the window's frame counters. The charset and cut named by the
// host are taken once, for this document only.
void HtmlView::Private::SetDocument(const QByteArray& data, DocKind kind, const QString& address)
{
    DropDocument();
    url = address;
    if (!parentFrame)
        framesLoaded = framesMade = 0;
    const QString charset = std::exchange(responseCharset, QString());
    const QString cut = std::exchange(responseCut, QString());
    // The frames of a window share its limits: a frameset of long pages
    // costs no more than one long page (each frame still shows its start).
    PageLimits limits;
    Private* top = Top()->d.get();
    // For example, if the whole were 50000 nodes with 48000 already used by the window, left would
    // be 2000, a share of 3000 would be cut to 2000, and maxBytes would scale by 2000/50000 but
    // stay at least 32 KB.
    if (parentFrame) {
        const int whole = limits.maxNodes;
        const int left = std::max(1000, whole - top->windowNodes);
        limits.maxNodes = std::min(nodeShare > 0 ? nodeShare : whole, left);
        limits.maxBytes = std::max<qint64>(32 * 1024, limits.maxBytes * limits.maxNodes / whole);
        // Frames are laid out side by side: each gets its part of the
        // fields at once rather than what the others have left.
        limits.maxControls = std::max(0, std::min(controlShare >= 0 ? controlShare : limits.maxControls,
                                                  limits.maxControls - top->windowControls));
    }
    auto s = std::make_shared<LayoutSource>();
    s->docId = NextDocId();
    // Only the start of a long page is read at all (UTF-16 takes two bytes
    // a character).
    s->bytes = data.size() > 2 * limits.maxBytes ? data.left(2 * limits.maxBytes) : data;
    s->totalBytes = data.size();
    s->kind = quint8(kind);
    s->charset = charset;
    s->url = address;
    s->limits = limits;
    s->fontFamily = fontFamily;
    s->preFamily = preFamily;
    s->fontSize = fontSize;
    s->controlFamily = QApplication::font("QPushButton").family();
    s->cutReason = cut;
    source = s;
    stats.arrivedCut = !cut.isEmpty();
    // An image document is decoded under its own address, the key its page will use.
    if (kind == DocKind::Image) {
        DecodeImage(address, data);
    }
    // Style sheets come through the host, imports and all, while the layout
    // reads the page.
    QPointer<HtmlView> self = q;
    const quint64 docId = s->docId;
    // Fetches one style sheet through the host as a subresource of this document, with origin
    // changed only for the call. this is used only after self shows the view still exists.
    // getPostRequest may run an event loop, so the view and the docId are checked again after it.
    sheets = std::make_shared<SheetImporter>([this, self, docId](const QString& sheetUrl, QString& css,
                                                                 QString& finalUrl) {
        HtmlHost* host = self ? Host() : nullptr;
        if (!self || !host || !source || source->docId != docId)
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
        const QString sheetCut = std::exchange(responseCut, QString());
        if (!source || source->docId != docId)
            return false;
        // Half a sheet would style the page wrongly: it is left out, and
        // the page says so.
        if (!sheetCut.isEmpty()) {
            sheetsLeftOut << sheetUrl + QStringLiteral(" (") + sheetCut + QLatin1Char(')');
            return false;
        }
        if (!ok)
            return false;
        css = DecodeDocument(bytes, sheetCharset, false);
        finalUrl = newUrl.isEmpty() ? sheetUrl : newUrl;
        return true;
    });
    // Due before the layout is asked for, so the window reads as busy until FirstShown or GiveUp
    // ends it.
    BeginDue();
    if (scroll)
        canvas->resize(1, 1);
    RequestLayout();
}

// Judges an image by its header (pixels, scans) and has it decoded off
// the window's thread, its pixels counted from the start; what is over the
// limits stays a placeholder saying so.
void HtmlView::Private::DecodeImage(const QString& src, const QByteArray& data)
{
    // Assigning a new hold cancels any earlier decode of the same source.
    ImageSlot& slot = images[src];
    slot.decode = DecodeHold();
    const ImageHeader header = ReadImageHeader(data);
    if (!header.size.isValid()) {
        slot.state = ImageSlot::Failed;
        return;
    }
    qint64& window = Top()->d->windowPixels;
    const qint64 px = qint64(header.size.width()) * header.size.height();
    // For example, a 5000×4000 image is 20 million pixels, over the 16 million limit, and stays a
    // TooLarge placeholder. Four 4000×4000 images fill a window's 64 million exactly; a fifth
    // would be refused.
    if (header.refused || px > kMaxImagePixels || window + px > kMaxWindowPixels) {
        slot.state = ImageSlot::TooLarge;
        ++stats.imagesLeftOut;
        return;
    }
    window += px;
    stats.imagePixels += px;
    slot.reserved = px;
    slot.size = header.size;
    slot.state = ImageSlot::Decoding;
    slot.decode =
        DecodeHold(StartImageDecode(data, px, q, [this, src](QImage img) { ImageDecoded(src, std::move(img)); }));
}

// Results for slots no longer decoding, such as those released by Stop, are ignored. A null image
// gives its pixels back and becomes Failed. A relayout follows a failure or a size that differs
// from the header's; the same size only repaints.
void HtmlView::Private::ImageDecoded(const QString& src, QImage img)
{
    const auto it = images.find(src);
    if (it == images.end() || it->second.state != ImageSlot::Decoding)
        return;
    ImageSlot& slot = it->second;
    slot.decode = DecodeHold();
    if (img.isNull()) {
        ReleaseImage(slot);
    } else {
        slot.state = ImageSlot::Loaded;
        slot.image = std::move(img);
    }
    if (!shown || !source)
        return; // the first layout paints it
    if (slot.state != ImageSlot::Loaded || slot.image.size() != slot.size) {
        slot.size = slot.image.size();
        ScheduleLayout();
    } else if (canvas) {
        canvas->update();
    }
}

// An image that won't be shown gives its pixels back.
void HtmlView::Private::ReleaseImage(ImageSlot& slot)
{
    // Cancels the decode and gives back the pixels this slot reserved, so the window's total and
    // this document's total fall by the same amount.
    slot.decode = DecodeHold();
    Top()->d->windowPixels -= slot.reserved;
    stats.imagePixels -= slot.reserved;
    slot.reserved = 0;
    slot.state = ImageSlot::Failed;
}

// Forward entries are dropped, the new one is added, and the oldest go beyond historyMax. For
// example, [A,B,C] at index 0 plus D gives [A,D] at index 1. The title stays empty here after
// SetDocument; FirstShown fills it in.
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

// The fragment is split off and kept for ScrollToAnchor once the page is shown. getPostRequest
// answers synchronously and may run an event loop. A failed request leaves the current document as
// it was.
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
    // The window is busy from the first load until the last document is
    // shown; a link into a frame is such a first load too.
    const bool outermost = !Top()->d->loading;
    if (outermost)
        ChangeBusy([](Private& t) { t.loading = true; });
    QString newUrl;
    DocKind kind = DocKind::Html;
    QByteArray data;
    const RequestOrigin saved = std::exchange(origin, from);
    responseCharset.clear(); // only this answer may name one
    responseCut.clear();
    const bool ok = h->getPostRequest(q, isGet, fetch, query, reload, newUrl, kind, data);
    if (!self) {
        if (outermost && top)
            top->d->ChangeBusy([](Private& t) { t.loading = false; });
        return;
    }
    origin = saved;
    if (ok) {
        QString shownUrl =
            !newUrl.isEmpty() ? newUrl : (isGet && !query.isEmpty() ? fetch + QLatin1Char('?') + query : fetch);
        SetDocument(data, kind, shownUrl);
        pendingAnchor = anchor;
        if (addHistory && topLevel)
            PushHistory(shownUrl);
        if (topLevel)
            h->historyChanged(q);
    }
    if (outermost && top)
        top->d->ChangeBusy([](Private& t) { t.loading = false; });
}

// ---- HtmlView ----

HtmlView::HtmlView(QWidget* parent) : QWidget(parent), d(std::make_unique<Private>(this))
{
    // The scroll area does not resize its widget; Install sizes the canvas to the layout.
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
    // A scroll under a still mouse moves the page beneath it, so the hovered link is worked out
    // again.
    for (QScrollBar* bar : {d->scroll->verticalScrollBar(), d->scroll->horizontalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, this, [this] { d->Rehover(); });
    d->metaTimer.setSingleShot(true);
    d->relayoutTimer.setSingleShot(true);
    connect(&d->relayoutTimer, &QTimer::timeout, this, [this] { d->RequestLayout(); });
    // The host may take the refresh itself. Otherwise the page is reloaded, and a history entry is
    // added only when the refresh goes to another address.
    connect(&d->metaTimer, &QTimer::timeout, this, [this] {
        bool handled = false;
        if (HtmlHost* h = d->Host())
            h->metaRefresh(this, d->metaUrl, handled);
        if (!handled)
            d->Load(d->metaUrl, true, {}, true, d->metaUrl != d->url, d->OriginFor(this));
    });
    setFocusPolicy(Qt::StrongFocus);
    // The first page needn't wait for the layout process's fonts.
    LayoutClient::Instance().Prestart();
}

// Pending layouts of the whole frame tree are cancelled first. viewerClear goes to the children
// before their parent, and finally every child is unlinked from its parent.
HtmlView::~HtmlView()
{
    d->metaTimer.stop();
    std::function<void(HtmlView*)> cancel = [&](HtmlView* v) {
        for (HtmlView* f : v->d->frames)
            cancel(f);
        if (v->d->pending)
            LayoutClient::Instance().Cancel(std::exchange(v->d->pending, 0));
    };
    cancel(this);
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
    if (!d->model || !d->model->hasPageColour)
        d->pageColour = colour;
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
    // The limit is kept by the top and is at least 1; history already longer is trimmed only at
    // the next push.
    d->Top()->d->historyMax = qMax(1, count);
}

void HtmlView::loadUrl(const QString& address)
{
    // Adds a history entry when this is a top view; the origin is the default one.
    d->Load(address, true, {}, false, true);
}

void HtmlView::submit(const QString& address, bool isGet, const QString& query, const QString& target)
{
    HtmlView* dest = d->TargetView(target);
    if (!dest)
        dest = this;
    // Like SubmitForm, a target naming no frame loads into this view.
    dest->d->Load(address, isGet, query, false, true);
}

void HtmlView::reload()
{
    // Asks the host to reload and keeps the history as it is.
    if (!d->url.isEmpty())
        d->Load(d->url, true, {}, true, false);
}

void HtmlView::setContent(const QByteArray& data, DocKind kind, const QString& address)
{
    d->SetDocument(data, kind, address);
}

void HtmlView::clear()
{
    // The address is cleared too, so a later reload does nothing.
    d->DropDocument();
    d->url.clear();
}

void HtmlView::stop()
{
    // Stops the whole window, whichever view is asked.
    d->Top()->d->Stop();
}

QString HtmlView::notice() const
{
    return d->notice;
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

// The index moves before the load and stays moved whether or not the load succeeds. The load adds
// no history entry.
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

// In a frameset this is the active frame, or the last frame when none is active, followed down. A
// page view gives itself only when it has a layout.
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
    return d->model ? this : nullptr;
}

QList<HtmlView*> HtmlView::frames() const
{
    return d->frames;
}

bool HtmlView::isProcessing() const
{
    return d->Top()->d->Busy();
}

// Looks at the whole window from the top: a layout on its way, one due or timed, or an image still
// decoding in any view.
bool HtmlView::layoutPending() const
{
    std::function<bool(const HtmlView*)> due = [&](const HtmlView* v) {
        if (v->d->pending || v->d->again || v->d->relayoutTimer.isActive())
            return true;
        for (const auto& [src, slot] : v->d->images)
            if (slot.state == ImageSlot::Decoding)
                return true;
        return std::any_of(v->d->frames.begin(), v->d->frames.end(), due);
    };
    return due(const_cast<HtmlView*>(this)->topView());
}

// Accepts data only for a slot the host answered Later. Before the first show, the layout is asked
// for at once; afterwards it is scheduled.
bool HtmlView::insertImage(const QString& src, const QByteArray& data)
{
    const auto it = d->images.find(src);
    if (!d->source || it == d->images.end() || it->second.state != ImageSlot::Pending)
        return false;
    d->DecodeImage(src, data);
    // Sizes may change: lay out again.
    if (it->second.state != ImageSlot::Failed) {
        if (d->shown)
            d->ScheduleLayout();
        else
            d->RequestLayout();
    }
    return true;
}

// A frameset passes the search to its active viewer. The search starts at the first character
// owned by a run after the selection's end; there is no wrap, so when nothing follows, from is
// past the end and nothing is found. The match's first and last characters map back to runs
// through owner.
bool HtmlView::find(const QString& text, bool matchCase)
{
    if (!d->frames.isEmpty()) {
        HtmlView* a = activeViewer();
        return a && a != this && a->find(text, matchCase);
    }
    if (text.isEmpty() || !d->model || d->model->runs.empty())
        return false;
    std::vector<int> owner;
    const QString all = d->JoinRuns(0, int(d->model->runs.size()) - 1, &owner);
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
    const QRect box = d->model->runs[size_t(d->selA)].box;
    d->scroll->ensureVisible(box.center().x(), box.center().y(), 20, 40);
    d->canvas->update();
    return true;
}

// A frameset hands this to its active viewer.
void HtmlView::selectAll()
{
    if (HtmlView* a = activeViewer(); a && a != this) {
        a->selectAll();
        return;
    }
    if (!d->model || d->model->runs.empty())
        return;
    d->selA = 0;
    d->selB = int(d->model->runs.size()) - 1;
    d->canvas->update();
}

void HtmlView::copy() const
{
    const QString t = selectedText();
    if (!t.isEmpty())
        QApplication::clipboard()->setText(t);
}

// The selected runs joined with line breaks and blanks, trimmed at both ends.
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

// Space runs are left out; the boxes are in canvas coordinates.
QList<TextRun> HtmlView::textRuns() const
{
    QList<TextRun> out;
    if (!d->model)
        return out;
    for (const TextBox& r : d->model->runs)
        if (!r.space)
            out.append({r.text, r.box});
    return out;
}

// Any of the link, the topmost image and the word may be empty when nothing of that kind is at the
// point.
HitInfo HtmlView::hitAt(const QPoint& viewPos) const
{
    HitInfo hit;
    if (!d->model)
        return hit;
    if (const LinkInfo* l = d->LinkAt(viewPos))
        hit.linkUrl = d->Abs(l->href);
    for (auto it = d->model->imageAreas.rbegin(); it != d->model->imageAreas.rend(); ++it) {
        if (!it->box.contains(viewPos) || it->index < 0 || it->index >= d->model->imgSources.size())
            continue;
        hit.imageSrc = d->model->imgSources[it->index];
        const auto slot = d->images.find(hit.imageSrc);
        hit.imageLoaded = slot != d->images.end() && slot->second.state == ImageSlot::Loaded;
        break;
    }
    const int r = d->RunAt(viewPos);
    if (r >= 0 && !d->model->runs[size_t(r)].space)
        hit.word = d->model->runs[size_t(r)].text.trimmed();
    return hit;
}

QSize HtmlView::documentSize() const
{
    return d->model ? d->model->size : QSize();
}

// The document is laid out again there and then at the printable width, using only sheets fetched
// before. For example, a 600-pixel printable width with content 900 wide scales by 2/3, so a page
// holds h × 1.5 layout pixels.
int HtmlView::print(const PrintRequest& request) const
{
    Private* p = const_cast<Private*>(d.get());
    if (!p->source || !p->model)
        return 0;
    const QSize pageSize = request.pageSize;
    const QMargins margins = request.margins;
    const int w = qMax(50, pageSize.width() - margins.left() - margins.right());
    const int h = qMax(50, pageSize.height() - margins.top() - margins.bottom());
    QPointer<HtmlView> self = const_cast<HtmlView*>(this);
    // A copy of the document laid out for the paper: the view keeps its own
    // layout while the pages are made (and the window repaints meanwhile).
    LayoutRequest lr = p->MakeRequest(LayoutRequest::Print);
    lr.printWidth = w;
    const LayoutOutcome outcome = LayoutClient::Instance().RunNow(lr, p->Handlers(true));
    if (!self || outcome.status != LayoutOutcome::Done || !outcome.result)
        return 0;
    const LayoutResult& doc = *outcome.result;
    const std::vector<QFont> fonts = FontsOf(doc);
    // Boxes a page edge must not cut: words, images and form controls.
    std::vector<QRect> keep = doc.keep;
    // Content wider than the page (long <PRE> rows) is printed smaller
    // rather than cut off at the right.
    int contentWidth = qMax(w, doc.size.width());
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
        // A page that would start in an empty gap starts at the next stretch instead.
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
    // A document with no keep boxes still prints one page.
    if (cuts.empty())
        cuts.push_back({0, pageHeight});
    const int count = int(cuts.size());
    // counted may refuse the count, in which case only the count is returned.
    if (request.counted && (!request.counted(count) || !self))
        return count;

    // Pages are numbered from 1; first and last are clamped to the pages there are.
    for (int n = qMax(1, request.first); n <= qMin(request.last, count); ++n) {
        const int top = cuts[size_t(n - 1)].first, bottom = cuts[size_t(n - 1)].second;
        QPicture pic;
        QPainter painter(&pic);
        // Margin, then scale, then shift by the page's top, so the clip and Paint work in layout
        // coordinates.
        painter.translate(margins.left(), margins.top());
        painter.scale(scale, scale);
        painter.translate(0, -top);
        const QRect clip(0, top, contentWidth, bottom - top);
        painter.setClipRect(clip);
        p->Paint(painter, clip, doc, fonts, true);
        // Form controls print as frames holding their values.
        for (size_t i = 0; i < doc.fieldBoxes.size() && i < p->controls.size(); ++i) {
            const Control& c = p->controls[i];
            if (!c.widget)
                continue;
            const QRect r = doc.fieldBoxes[i];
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
        painter.end();
        // The picture covers the whole page, margins included.
        pic.setBoundingRect(QRect(QPoint(0, 0), pageSize));
        // Printing stops when there is no drawn callback, when it returns false, or when the view
        // is gone.
        if (!request.drawn || !request.drawn(n, pic) || !self)
            break;
    }
    return count;
}

// Every page up to kMaxPrintPages, collected as pictures.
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

// imagesDecoding is counted from the slots at the time of the call.
DocumentStats HtmlView::stats() const
{
    DocumentStats s = d->stats;
    for (const auto& [src, slot] : d->images)
        if (slot.state == ImageSlot::Decoding)
            ++s.imagesDecoding;
    return s;
}

// Meant for the host to call while it answers a request. Load clears the value before asking the
// host, and the next SetDocument takes it.
void HtmlView::setDocumentCharset(const QString& charset)
{
    d->responseCharset = charset;
}

void HtmlView::setDocumentCut(const QString& reason)
{
    d->responseCut = reason;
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

// Waits for the resize to settle, then lays out again only when the viewport width differs from
// the width last laid out; a change of height alone causes no layout.
void HtmlView::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    if (d->source && d->shown && d->frames.isEmpty())
        QTimer::singleShot(0, this, [this] {
            if (d->model && !d->model->hasFrameset && d->scroll->maximumViewportSize().width() != d->model->layoutWidth)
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

// Copy and Select All are taken here, and all other keys go to QWidget.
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
