// A label drawn rotated, raised, lowered or outlined, with a shadow or an
// extrusion; the geometry comes from views/core/labelgeometry.h.
#pragma once
#include "views/core/labelgeometry.h"

#include <QPixmap>
#include <QWidget>

namespace pellom {

struct Tdxf3DEffect {
    TdxfEffectStyle Style = dxfCool;
    TdxfOrientation Orientation = dxfRightBottom;
    int Depth = 0;
    QColor ShadowedColor = QColor(0x80, 0x80, 0x80);
};

class TdxfLabel : public QWidget {
    Q_OBJECT
public:
    explicit TdxfLabel(const QString& caption = {}, QWidget* parent = nullptr);

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    TdxfLabelStyle Style() const { return style_; }
    void SetStyle(TdxfLabelStyle style);
    int Angle() const { return angle_; }
    // Values outside 0..360 are ignored.
    void SetAngle(int angle);
    Tdxf3DEffect Effect3D() const { return effect_; }
    void SetEffect3D(const Tdxf3DEffect& effect);
    void SetGlyph(const QPixmap& glyph);
    void SetPenWidth(int width);
    // Background colour; transparent labels leave it out.
    void SetColor(const QColor& color);
    void SetTransparent(bool transparent);
    void SetTextColor(const QColor& color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void DrawText(QPainter& p, QPoint at, const QColor& color);

    QString caption_;
    TdxfLabelStyle style_ = dxfNormal;
    int angle_ = 0;
    Tdxf3DEffect effect_;
    QPixmap glyph_;
    int penWidth_ = 1;
    QColor color_ = QColor(0xC0, 0xC0, 0xC0);
    QColor textColor_ = Qt::black;
    bool transparent_ = false;
};

} // namespace pellom
