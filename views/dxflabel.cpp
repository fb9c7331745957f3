/*
 * A Qt widget that paints its caption in layers. The background is filled unless the label is
 * transparent. The 3D effect passes from EffectPasses come next, then the face for the current
 * style, then the glyph tiled inside the letter shapes. Every layer uses the same origin from
 * TextOrigin and the same rotation. The setters store a value and repaint; angles pass through
 * AcceptAngle.
 */
#include "views/dxflabel.h"

#include <QPainter>
#include <QPainterPath>

namespace pellom {

namespace {

QColor ToColor(TRgb c)
{
    return QColor((c >> 16) & 255, (c >> 8) & 255, c & 255);
}

TRgb ToRgb(const QColor& c)
{
    return Rgb(c.red(), c.green(), c.blue());
}

} // namespace

TdxfLabel::TdxfLabel(const QString& caption, QWidget* parent) : QWidget(parent), caption_(caption) { }

void TdxfLabel::SetCaption(const QString& caption)
{
    caption_ = caption;
    updateGeometry();
    update();
}

void TdxfLabel::SetStyle(TdxfLabelStyle style)
{
    style_ = style;
    update();
}

void TdxfLabel::SetAngle(int angle)
{
    angle_ = AcceptAngle(angle_, angle);
    update();
}

void TdxfLabel::SetEffect3D(const Tdxf3DEffect& effect)
{
    effect_ = effect;
    update();
}

void TdxfLabel::SetGlyph(const QPixmap& glyph)
{
    glyph_ = glyph;
    update();
}

void TdxfLabel::SetPenWidth(int width)
{
    penWidth_ = width;
    // The pen width is used only by the outline style.
    if (style_ == dxfOutLine)
        update();
}

void TdxfLabel::SetColor(const QColor& color)
{
    color_ = color;
    update();
}

void TdxfLabel::SetTransparent(bool transparent)
{
    transparent_ = transparent;
    setAttribute(Qt::WA_TranslucentBackground, transparent);
    update();
}

void TdxfLabel::SetTextColor(const QColor& color)
{
    textColor_ = color;
    update();
}

QSize TdxfLabel::sizeHint() const
{
    const QFontMetrics m(font());
    // A 6-pixel margin is added around the unrotated text.
    return QSize(m.horizontalAdvance(caption_) + 6, m.height() + 6);
}

void TdxfLabel::DrawText(QPainter& p, QPoint at, const QColor& color)
{
    // at is the top-left reference point of the unrotated text.
    p.save();
    p.translate(at);
    // Qt turns positive degrees clockwise on screen, so the angle is negated to turn
    // counter-clockwise as TextOrigin assumes.
    p.rotate(-(angle_ % 360));
    p.setPen(color);
    // The baseline is placed one ascent below at, so at is the top-left of the text.
    p.drawText(QPoint(0, p.fontMetrics().ascent()), caption_);
    p.restore();
}

void TdxfLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    if (!transparent_)
        p.fillRect(rect(), color_);
    const QFontMetrics m(font());
    const TPoint o = TextOrigin(width(), height(), m.horizontalAdvance(caption_), m.height(), angle_);
    const QPoint at(o.x, o.y);

    // The effect passes are drawn before the face, so the face covers them.
    for (const TEffectPass& pass :
         EffectPasses(effect_.Style, effect_.Orientation, effect_.Depth, ToRgb(effect_.ShadowedColor), ToRgb(color_)))
        DrawText(p, at + QPoint(pass.offset.x, pass.offset.y), ToColor(pass.color));

    const QColor highlight = palette().color(QPalette::Light);
    const QColor shadow = palette().color(QPalette::Dark);
    switch (style_) {
    case dxfNormal:
        // With a glyph, the normal style draws no face; the tiled picture fills the letters
        // instead.
        if (glyph_.isNull())
            DrawText(p, at, textColor_);
        break;
    case dxfRaised:
        DrawText(p, at, highlight);
        // The extra shadow is drawn only for fonts larger than 11 points.
        if (QFontInfo(font()).pointSizeF() > 11)
            DrawText(p, at + QPoint(2, 2), shadow);
        DrawText(p, at + QPoint(1, 1), textColor_);
        break;
    case dxfLowered:
        DrawText(p, at + QPoint(2, 2), highlight);
        // A third of the way from the ground towards black: the engraved face.
        DrawText(p, at + QPoint(1, 1), ToColor(GradientColor(ToRgb(color_), 0, 1, 3)));
        break;
    case dxfOutLine: {
        QPainterPath path;
        path.addText(QPointF(0, m.ascent()), font(), caption_);
        p.save();
        p.translate(at);
        p.rotate(-(angle_ % 360));
        p.setRenderHint(QPainter::Antialiasing);
        p.strokePath(path, QPen(textColor_, penWidth_));
        p.restore();
        break;
    }
    }
    if (!glyph_.isNull()) {
        // The picture tiled inside the letters.
        QPainterPath path;
        path.addText(QPointF(0, m.ascent()), font(), caption_);
        QTransform t;
        t.translate(at.x(), at.y());
        t.rotate(-(angle_ % 360));
        p.save();
        // The same translation and rotation as DrawText, so the clip matches the drawn letters.
        p.setClipPath(t.map(path));
        // Tiled over the whole widget; the clip keeps only the parts inside the letters.
        p.drawTiledPixmap(rect(), glyph_);
        p.restore();
    }
}

} // namespace pellom
