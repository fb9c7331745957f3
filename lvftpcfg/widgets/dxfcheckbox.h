// The suite's flat check box: glyphs from a style strip (or its own),
// caption left or right of the glyph, automatic size, radio-like groups of
// boxes under one parent. The rules live in TdxfCheckBoxCore.
#pragma once
#include "lvftpcfg/checkbox.h"

#include <QImage>
#include <QWidget>

namespace pellom {

class TdxfCheckBox : public QWidget {
    Q_OBJECT
public:
    explicit TdxfCheckBox(const QString& caption = {}, QWidget* parent = nullptr);

    bool Checked() const { return core_.Checked(); }
    void SetChecked(bool v) { core_.SetChecked(v); } // never emits clicked()
    QString Caption() const { return caption_; }
    void SetCaption(const QString& c);
    void SetAlignment(TdxfCBAlignment a);
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool v);
    int GroupIndex() const { return core_.GroupIndex; }
    void SetGroupIndex(int v) { core_.GroupIndex = v; }
    bool AllowAllUp() const { return core_.AllowAllUp; }
    void SetAllowAllUp(bool v) { core_.AllowAllUp = v; }
    int Style() const { return core_.Style(); }
    void SetStyle(int s);
    void SetGlyphChecked(const QImage& g);
    void SetGlyphUnChecked(const QImage& g);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The program-wide glyph strip: four square glyphs per style.
    static const QImage& GlyphStrip();

signals:
    void clicked(); // the user's click (OnClick)
    void toggled(bool checked);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override { update(); }
    void focusOutEvent(QFocusEvent*) override { update(); }
    void changeEvent(QEvent*) override;

private:
    CheckBoxMetrics Metrics() const;
    void Resize();
    void UserClick();

    TdxfCheckBoxCore core_;
    QString caption_;
    TdxfCBAlignment alignment_ = TdxfCBAlignment::taRightJustify;
    bool autoSize_ = true;
    QImage glyphChecked_, glyphUnChecked_;
    bool doubleClicked_ = false;
};

} // namespace pellom
