/*
 * Draws and drives the flat check box. Glyphs come from one program-wide image strip, built on
 * first use, unless the box has its own checked or unchecked image. TdxfCheckBoxCore holds the
 * checked state and the group rules. The constructor wires the core's callbacks: a state change
 * repaints and emits toggled, a user click emits clicked, and a group's peers are the TdxfCheckBox
 * widgets that are direct children of the same parent. Mouse release, double click and a space key
 * release all end in UserClick. The size follows the caption and glyphs while auto size is on.
 */
#include "lvftpcfg/widgets/dxfcheckbox.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>

#include <utility>

namespace pellom {

namespace {

// Side in pixels of each square glyph; the strip is exactly one glyph tall.
constexpr int kGlyph = 13;
constexpr int kStyles = 3;

// Three styles: a square box with a tick, a round button with a dot, a
// square box with a cross. Each: unchecked, checked, and the two disabled.
QImage MakeStrip()
{
    // Glyph g of style s starts at x = (s*4+g)*13; for example, style 1 disabled and checked (g=3)
    // starts at 91, and the whole strip is 156 wide.
    QImage strip(kGlyph * 4 * kStyles, kGlyph, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    for (int s = 0; s < kStyles; ++s)
        for (int g = 0; g < 4; ++g) {
            // Order within a style: 0 unchecked, 1 checked, 2 disabled unchecked, 3 disabled
            // checked.
            const bool checked = g & 1;
            const bool enabled = g < 2;
            // The half-pixel offset and the side one less than the cell put the 1-pixel frame on
            // pixel centres inside the cell; cell 0 spans 0.5 to 12.5.
            const QRectF r((s * 4 + g) * kGlyph + 0.5, 0.5, kGlyph - 1, kGlyph - 1);
            const QColor frame = enabled ? QColor(0x40, 0x55, 0x80) : QColor(0xa0, 0xa0, 0xa0);
            const QColor fill = enabled ? QColor(Qt::white) : QColor(0xee, 0xee, 0xee);
            const QColor mark = enabled ? QColor(0x1a, 0x4d, 0xb3) : QColor(0x90, 0x90, 0x90);
            p.setPen(QPen(frame, 1));
            p.setBrush(fill);
            if (s == 1)
                p.drawEllipse(r);
            else
                p.drawRoundedRect(r, 2, 2);
            // An unchecked glyph is only the frame and its fill.
            if (!checked)
                continue;
            if (s == 0) {
                QPainterPath tick;
                tick.moveTo(r.left() + 2.5, r.center().y());
                tick.lineTo(r.left() + 5, r.bottom() - 3);
                tick.lineTo(r.right() - 2.5, r.top() + 3);
                p.setPen(QPen(mark, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                p.setBrush(Qt::NoBrush);
                p.drawPath(tick);
            } else if (s == 1) {
                p.setPen(Qt::NoPen);
                p.setBrush(mark);
                p.drawEllipse(r.center(), 3, 3);
            } else {
                p.setPen(QPen(mark, 2, Qt::SolidLine, Qt::RoundCap));
                p.drawLine(r.topLeft() + QPointF(3, 3), r.bottomRight() - QPointF(3, 3));
                p.drawLine(r.topRight() + QPointF(-3, 3), r.bottomLeft() + QPointF(3, -3));
            }
        }
    return strip;
}

QRect ToQRect(const BoxRect& r)
{
    return QRect(r.left, r.top, r.width, r.height);
}

} // namespace

const QImage& TdxfCheckBox::GlyphStrip()
{
    // Function-local static: built once, on the first call.
    static const QImage strip = MakeStrip();
    return strip;
}

TdxfCheckBox::TdxfCheckBox(const QString& caption, QWidget* parent) : QWidget(parent), caption_(caption)
{
    resize(100, 17);
    setFocusPolicy(Qt::StrongFocus);
    // toggled carries the state after the change, read back from the core.
    core_.OnChanged = [this] {
        update();
        emit toggled(core_.Checked());
    };
    core_.OnClick = [this] { emit clicked(); };
    // The list includes this box itself, since it is a direct child of its parent; a box with no
    // parent has no peers.
    core_.Peers = [this] {
        std::vector<TdxfCheckBoxCore*> peers;
        if (QWidget* p = parentWidget())
            for (TdxfCheckBox* b : p->findChildren<TdxfCheckBox*>(Qt::FindDirectChildrenOnly))
                peers.push_back(&b->core_);
        return peers;
    };
    // Replaces the 100x17 default with the auto size, because auto size starts on.
    Resize();
}

void TdxfCheckBox::SetCaption(const QString& c)
{
    caption_ = c;
    Resize();
    update();
}

void TdxfCheckBox::SetAlignment(TdxfCBAlignment a)
{
    alignment_ = a;
    update();
}

void TdxfCheckBox::SetAutoSize(bool v)
{
    autoSize_ = v;
    Resize();
}

void TdxfCheckBox::SetStyle(int s)
{
    // The core is told how many styles the strip holds, derived from the strip's width and height.
    core_.SetStyle(s, StripStyleCount(GlyphStrip().width(), GlyphStrip().height()));
}

void TdxfCheckBox::SetGlyphChecked(const QImage& g)
{
    glyphChecked_ = g;
    Resize();
    update();
}

void TdxfCheckBox::SetGlyphUnChecked(const QImage& g)
{
    glyphUnChecked_ = g;
    Resize();
    update();
}

CheckBoxMetrics TdxfCheckBox::Metrics() const
{
    const int strip = GlyphStrip().height();
    // A null own image counts as a strip glyph, so a box with a single own image sizes to the
    // larger of that image and a strip glyph.
    auto side = [strip](const QImage& own, bool w) { return own.isNull() ? strip : (w ? own.width() : own.height()); };
    CheckBoxMetrics m;
    m.glyphWidth = std::max(side(glyphChecked_, true), side(glyphUnChecked_, true));
    m.glyphHeight = std::max(side(glyphChecked_, false), side(glyphUnChecked_, false));
    const QFontMetrics fm(font());
    m.textWidth = fm.horizontalAdvance(caption_);
    m.textHeight = fm.height();
    return m;
}

QSize TdxfCheckBox::sizeHint() const
{
    const BoxRect r = AutoSizeFor(Metrics());
    return QSize(r.width + 4, r.height); // room for the focus frame
}

void TdxfCheckBox::Resize()
{
    // With auto size off, the size stays whatever was set from outside.
    if (autoSize_) {
        resize(sizeHint());
        updateGeometry();
    }
}

void TdxfCheckBox::changeEvent(QEvent* e)
{
    // Only a font change alters the size; any other change, such as the enabled state, just needs
    // a repaint.
    if (e->type() == QEvent::FontChange)
        Resize();
    update();
    QWidget::changeEvent(e);
}

void TdxfCheckBox::UserClick()
{
    core_.Click();
    // Focus follows the click so that the focus frame moves to this box.
    setFocus(Qt::MouseFocusReason);
}

void TdxfCheckBox::mouseReleaseEvent(QMouseEvent* e)
{
    // The release that ends a double click was counted by the double click.
    const bool afterDouble = std::exchange(doubleClicked_, false);
    // A release outside the widget cancels the click, and every release clears the double-click
    // flag.
    if (e->button() == Qt::LeftButton && !afterDouble && rect().contains(e->position().toPoint()))
        UserClick();
}

void TdxfCheckBox::mouseDoubleClickEvent(QMouseEvent* e)
{
    // A double click is two clicks: the first release made one, this the second.
    if (e->button() == Qt::LeftButton) {
        doubleClicked_ = true;
        UserClick();
    }
}

void TdxfCheckBox::keyReleaseEvent(QKeyEvent* e)
{
    // Auto-repeat releases are ignored, so holding space down clicks only once.
    if (e->key() == Qt::Key_Space && !e->isAutoRepeat())
        UserClick();
    else
        QWidget::keyReleaseEvent(e);
}

void TdxfCheckBox::paintEvent(QPaintEvent*)
{
    // The parent's background shows through (group boxes, tab pages).
    QPainter p(this);
    const CheckBoxMetrics m = Metrics();
    const QRect glyphRect = ToQRect(GlyphRect(m, alignment_, width(), height()));
    const bool enabled = isEnabled();
    const QImage& own = Checked() ? glyphChecked_ : glyphUnChecked_;
    if (!own.isNull()) {
        p.drawImage(glyphRect, own);
    } else {
        const QImage& strip = GlyphStrip();
        const int side = strip.height();
        // The source square is taken at index*side along the strip.
        const int index = StripGlyphIndex(Style(), Checked(), enabled);
        p.drawImage(glyphRect, strip, QRect(index * side, 0, side, side));
    }
    // Clipped to the widget so that a long caption never draws past its edge.
    QRect captionRect = ToQRect(CaptionRect(m, alignment_, width(), height())).intersected(rect());
    // A disabled caption is drawn as a white copy offset by one pixel, with a gray copy on top of
    // it.
    if (!enabled) {
        p.setPen(Qt::white);
        p.drawText(captionRect.translated(1, 1), Qt::AlignLeft | Qt::AlignVCenter, caption_);
        p.setPen(Qt::gray);
    } else {
        p.setPen(palette().color(QPalette::WindowText));
    }
    p.drawText(captionRect, Qt::AlignLeft | Qt::AlignVCenter, caption_);
    // The focus frame goes around the caption only, so a box with no caption shows none.
    if (hasFocus() && !caption_.isEmpty()) {
        QStyleOptionFocusRect o;
        o.initFrom(this);
        o.rect = captionRect.adjusted(-1, 0, 1, 0);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &p, this);
    }
}

} // namespace pellom
