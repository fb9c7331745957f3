/*
 * Draws a TXYChart into a widget. The chart works out all placement from the widget size and from
 * a ChartMetrics that measures text with this view's fonts. paintEvent draws the background and
 * labels first. It then calls CalcScale before asking for any rectangle, step or tick, and goes on
 * to the frame, grid, ticks and data.
 */
#include "lvftpcfg/widgets/xychartview.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace pellom {

TXYChartView::TXYChartView(TXYChart& chart, QWidget* parent) : QWidget(parent), chart_(chart)
{
    TitleFont = font();
    TitleFont.setBold(true);
    TitleFont.setPixelSize(19);
    XYLabelFont = font();
    XYLabelFont.setPointSize(8);
    // paintEvent fills the whole widget first, so Qt need not clear it beforehand.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(147, 105);
}

ChartMetrics TXYChartView::Metrics() const
{
    // Title maps to TitleFont, Label to XYLabelFont, and any other value to the widget font. The
    // returned functions capture this, so the metrics must not be used after the view is gone.
    auto fontOf = [this](ChartFont f) {
        return f == ChartFont::Title ? TitleFont : (f == ChartFont::Label ? XYLabelFont : font());
    };
    ChartMetrics m;
    m.TextWidth = [fontOf](ChartFont f, const std::string& t) {
        return QFontMetrics(fontOf(f)).horizontalAdvance(QString::fromStdString(t));
    };
    m.TextHeight = [fontOf](ChartFont f, const std::string&) { return QFontMetrics(fontOf(f)).height(); };
    return m;
}

void TXYChartView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int W = width(), H = height();
    p.fillRect(rect(), BackGround);
    const ChartMetrics m = Metrics();

    // Title, X label, Y label turned by 90 degrees.
    p.setPen(Qt::red);
    p.setFont(TitleFont);
    const QString title = QString::fromStdString(chart_.Title());
    // Centred across the width, with the top of the text about one pixel below the top edge; the X
    // label's descent sits one pixel above the bottom.
    p.drawText((W - p.fontMetrics().horizontalAdvance(title)) / 2, 1 + p.fontMetrics().ascent(), title);
    p.setPen(Qt::black);
    p.setFont(XYLabelFont);
    const QString xl = QString::fromStdString(chart_.XLabel());
    p.drawText((W - p.fontMetrics().horizontalAdvance(xl)) / 2, H - p.fontMetrics().descent() - 1, xl);
    const QString yl = QString::fromStdString(chart_.YLabel());
    p.save();
    // After rotating by -90 the text runs upward from the origin, so starting at (H + width) / 2
    // centres it. With H 360 and a 60-pixel label it spans y 210 up to 150.
    p.translate(1 + p.fontMetrics().ascent(), (H + p.fontMetrics().horizontalAdvance(yl)) / 2);
    p.rotate(-90);
    p.drawText(0, 0, yl);
    p.restore();

    chart_.CalcScale();
    const ChartRect frame = chart_.FrameRect(W, H, m);
    const ChartRect plot = chart_.PlotRect(W, H, m);
    const int bw = chart_.BorderWidth();
    p.setPen(QPen(Qt::black, bw));
    p.setBrush(ChartColor);
    p.drawRoundedRect(QRect(frame.Left, frame.Top, frame.Width(), frame.Height()), 7.5, 7.5);
    p.setBrush(Qt::NoBrush);
    p.setFont(font());

    const int xs = chart_.XSteps(plot, m), ys = chart_.YSteps(plot, m);
    // Grid.
    if (chart_.Grid != TGridType::gtNone) {
        // If the chart area is already that grey, the grid uses Qt::gray so it stays visible.
        p.setPen(QPen(ChartColor == QColor(192, 192, 192) ? Qt::gray : QColor(192, 192, 192), 1));
        if (chart_.Grid == TGridType::gtVert || chart_.Grid == TGridType::gtBoth)
            for (int off : TXYChart::GridOffsets(plot.Width(), xs))
                p.drawLine(plot.Right - off, frame.Top + bw, plot.Right - off, frame.Bottom - bw);
        if (chart_.Grid == TGridType::gtHorz || chart_.Grid == TGridType::gtBoth)
            for (int off : TXYChart::GridOffsets(plot.Height(), ys))
                p.drawLine(frame.Left + bw, plot.Top + off, frame.Right - bw, plot.Top + off);
    }
    // Scales.
    p.setPen(QPen(Qt::black, 1));
    const QFontMetrics fm(font());
    // Each X label gets a cell one step wide, centred on its tick: a 400-pixel plot with 4 steps
    // gives halfStep 50 and 100-pixel cells. Testing xs avoids dividing by zero, and TextDontClip
    // lets longer text spill over.
    const int halfStep = xs > 0 ? plot.Width() / xs / 2 : plot.Width() / 2;
    for (const ChartTick& t : chart_.XTicks(plot.Width(), xs)) {
        const int x = plot.Right - t.Offset;
        p.drawLine(x, frame.Bottom - bw - 5, x, frame.Bottom - bw);
        // Ticks without a value get only their mark.
        if (!t.Value)
            continue;
        const QString text = QString::fromStdString(chart_.LabelText(0, *t.Value));
        const QRect cell(x - halfStep, frame.Bottom + 3, 2 * halfStep, fm.height());
        p.drawText(cell, Qt::AlignHCenter | Qt::AlignTop | Qt::TextDontClip, text);
    }
    for (const ChartTick& t : chart_.YTicks(plot.Height(), ys)) {
        const int y = plot.Top + t.Offset;
        p.drawLine(frame.Left, y, frame.Left + 5, y);
        if (!t.Value)
            continue;
        const QString text = QString::fromStdString(chart_.LabelText(1, *t.Value));
        p.drawText(QRect(0, y - fm.height() / 2, frame.Left - 3, fm.height()), Qt::AlignRight | Qt::AlignVCenter, text);
    }
    // Data, clipped to the plot widened by 5 pixels.
    const auto& pts = chart_.Points();
    // Stops before pts[0] is read below.
    if (pts.empty())
        return;
    p.setClipRect(QRect(plot.Left - 5, plot.Top - 5, plot.Width() + 10, plot.Height() + 10));
    // The bar half-width is half each point's share of the plot width, at most 15: 400 pixels and
    // 10 points give min(15, 20) = 15, and 40 points give 5.
    const int half = std::min(15, pts.empty() ? 15 : int(plot.Width() / int(pts.size())) / 2);
    // last starts on the first point, so the first line segment has zero length.
    QPoint last(plot.Left + int(std::lround(chart_.XToPixel(pts[0].X, plot.Width()))),
                plot.Bottom - int(std::lround(chart_.YToPixel(pts[0].Y, plot.Height()))));
    for (const TDataPoint& d : pts) {
        const double px = chart_.XToPixel(d.X, plot.Width());
        const QPoint at(plot.Left + int(std::lround(px)),
                        plot.Bottom - int(std::lround(chart_.YToPixel(d.Y, plot.Height()))));
        switch (chart_.ChartType) {
        case TChartType::ctScatter: p.drawEllipse(at, 3, 3); break;
        case TChartType::ctLine: p.drawLine(last, at); break;
        case TChartType::ctBar: {
            // Rounding the left edge up and the right edge down keeps each bar inside px ± half; Y
            // is measured up from plot.Bottom.
            const int left = plot.Left + int(std::ceil(px)) - half, right = plot.Left + int(std::floor(px)) + half;
            p.fillRect(QRect(QPoint(left, at.y()), QPoint(right, plot.Bottom)), QColor(0, 0, 128));
            break;
        }
        case TChartType::ctXY:
            p.drawLine(last, at);
            p.drawEllipse(at, 3, 3);
            break;
        }
        last = at;
    }
}

} // namespace pellom
