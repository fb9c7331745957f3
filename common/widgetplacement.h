// FormPlacementTarget over a QWidget, for the programs with windows (they
// link Qt Widgets; the common library itself does not).
#pragma once
#include "common/formplacement.h"

#include <QWidget>

namespace pellom {

// Lets the shared placement code read and set a QWidget's window state, position and size. The
// widget is held by pointer and never deleted here, so it must outlive this object.
class WidgetPlacement : public FormPlacementTarget {
public:
    explicit WidgetPlacement(QWidget* w) : w_(w) { }
    // Minimized is tested first, so a maximized window that is minimized reports 1.
    int WindowState() const override
    {
        if (w_->isMinimized())
            return 1;
        if (w_->isMaximized())
            return 3;
        return 2;
    }
    int Top() const override { return w_->y(); }
    int Left() const override { return w_->x(); }
    int Width() const override { return w_->width(); }
    int Height() const override { return w_->height(); }
    // Each setter keeps the other coordinate by reading the widget's current value, so the values
    // can be set in any order.
    void SetTop(int v) override { w_->move(w_->x(), v); }
    void SetLeft(int v) override { w_->move(v, w_->y()); }
    void SetWidth(int v) override { w_->resize(v, w_->height()); }
    void SetHeight(int v) override { w_->resize(w_->width(), v); }
    // Minimizing and restoring act on the widget's top-level window; maximizing acts on the widget
    // itself.
    void MinimizeApplication() override { w_->window()->showMinimized(); }
    void RestoreApplication() override { w_->window()->showNormal(); }
    void MaximizeForm() override { w_->showMaximized(); }

private:
    QWidget* w_;
};

} // namespace pellom
