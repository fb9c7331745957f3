/*
 * Computes the chart's geometry and scales without drawing anything. CalcScale sets the X and Y
 * ranges from the points and the OnScaling hook, and the other methods read those ranges.
 * FrameRect and PlotRect divide the control into frame and plot using injected text sizes, and
 * XSteps and YSteps choose how many divisions fit. GridOffsets, XTicks and YTicks turn a step
 * count into offsets and values, with X offsets counted from the plot's right edge and Y offsets
 * from its top.
 */
#include "lvftpcfg/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellom {

TXYChart::TXYChart() = default;

std::string TXYChart::FloatText(double v)
{
    char buf[64];
    // Writes up to 15 significant digits and switches to exponent form for extreme values: 0.1
    // gives "0.1", 1e20 gives "1e+20".
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::string TXYChart::Fixed63(double v)
{
    char buf[64];
    // Width 6 with three decimals: 2.5 gives " 2.500", and a longer value such as 1234.5 grows to
    // "1234.500".
    std::snprintf(buf, sizeof buf, "%6.3f", v);
    return buf;
}

void TXYChart::CalcScale()
{
    // Without points, the ranges stay as they are.
    if (!points_.empty()) {
        double loX = points_[0].X, hiX = loX, loY = points_[0].Y, hiY = loY;
        for (const TDataPoint& p : points_) {
            loX = std::min(loX, p.X);
            hiX = std::max(hiX, p.X);
            loY = std::min(loY, p.Y);
            hiY = std::max(hiY, p.Y);
        }
        MinX = loX;
        MaxX = hiX;
        const double mid = (loY + hiY) / 2, half = (hiY - loY) / 2;
        MinY = mid - half;
        MaxY = mid + half;
    }
    // The hook runs before the widening, so a zero-width range it leaves is still widened.
    if (OnScaling)
        OnScaling(MinX, MaxX, MinY, MaxY);
    // Example: if all points lie at X = 3, the range becomes 2.9 to 3.1.
    if (MinX == MaxX) {
        MinX -= 0.1;
        MaxX += 0.1;
    }
    if (MinY == MaxY) {
        MinY -= 0.1;
        MaxY += 0.1;
    }
}

ChartRect TXYChart::FrameRect(int width, int height, const ChartMetrics& m) const
{
    ChartRect r;
    // The side margins are 1.5 times the label font's height of "Aj"; a 12 px height gives 18 px.
    const int side = int(std::lround(1.5 * m.TextHeight(ChartFont::Label, "Aj")));
    r.Top = int(std::lround(1.5 * m.TextHeight(ChartFont::Title, title_)));
    r.Left = side;
    r.Right = width - side;
    r.Bottom = height - side;
    // This leaves room on the left for the widest Y scale number and at the bottom for one line of
    // X scale numbers.
    r.Left += m.TextWidth(ChartFont::Scale, Fixed63(MaxY));
    r.Bottom -= m.TextHeight(ChartFont::Scale, "Aj");
    return r;
}

ChartRect TXYChart::PlotRect(int width, int height, const ChartMetrics& m) const
{
    ChartRect r = FrameRect(width, height, m);
    // All four insets are fractions of the width, using integer division: width 400 takes 16 px
    // off left and right and 12 px off top and bottom.
    r.Left += 4 * width / 100;
    r.Right -= 4 * width / 100;
    r.Top += 3 * width / 100;
    r.Bottom -= 3 * width / 100;
    return r;
}

namespace {
int StepsOf(int extent, int textExtent)
{
    // A text extent of 0 or less gives 10 steps.
    if (textExtent <= 0)
        return 10;
    // Each division gets at least twice the label's extent, and 5 or more divisions become 10.
    // Example: 300 px with 40 px labels gives 300 / 80 = 3 steps; 500 px gives 6, hence 10.
    const int s = extent / (2 * textExtent);
    return s < 0 ? 0 : (s < 5 ? s : 10);
}
} // namespace

int TXYChart::XSteps(const ChartRect& plot, const ChartMetrics& m) const
{
    return StepsOf(plot.Width(), m.TextWidth(ChartFont::Scale, Fixed63(MaxX)));
}

int TXYChart::YSteps(const ChartRect& plot, const ChartMetrics& m) const
{
    return StepsOf(plot.Height(), m.TextHeight(ChartFont::Scale, "Aj"));
}

std::vector<int> TXYChart::GridOffsets(int w, int steps)
{
    switch (steps) {
    case 0:
    case 1:
    // Up to 2 steps draws lines at both edges and the middle; 3 steps draws quarters.
    case 2: return {w, w / 2, 0};
    case 3: return {0, w / 4, w / 2, (w / 4) * 3, w};
    default: {
        // 10 steps gives all eleven tenths; 4 steps keeps only the even tenths (fifths), so width
        // 200 gives 0, 40, 80, 120, 160, 200.
        std::vector<int> out;
        for (int i = 0; i <= 10; ++i)
            if (steps == 10 || i % 2 == 0)
                out.push_back(int(std::lround(double(w) * i / 10)));
        return out;
    }
    }
}

std::vector<ChartTick> TXYChart::XTicks(int w, int steps) const
{
    const double r = MaxX - MinX;
    switch (steps) {
    // With no steps, an unlabelled stroke goes in the middle.
    case 0: return {{w / 2, std::nullopt}};
    case 1: return {{w / 2, MinX + r / 2}};
    case 2: return {{w, MinX}, {w / 2, MinX + r / 2}, {0, MaxX}};
    case 3:
        return {{0, MaxX}, {w / 4, MinX + 3 * r / 4}, {w / 2, MinX + r / 2}, {(w / 4) * 3, MinX + r / 4}, {w, MinX}};
    default: {
        // One tick per whole X up to MaxX (its count of divisions). A MaxX of
        // 0 or below has no divisions: one tick at the right edge.
        std::vector<ChartTick> out;
        if (MaxX <= 0) {
            if (MaxX > -0.5)
                out.push_back({0, MaxX});
            return out;
        }
        const double top = std::floor(MaxX + 0.5);
        // No more divisions than the plot has room for (a tick every 4
        // pixels at most): a large MaxX takes every stride-th whole X.
        const double room = std::max(1, w / 4);
        // Example: MaxX 1000 on 200 px gives room 50 and stride ceil(1000 / 50) = 20, so ticks for
        // X 0, 20, ... 1000 fall 4 px apart. MaxX 5 with MinX 0 gives stride 1, offsets 0, 40, ...
        // 200 and values 5 down to 0.
        const double stride = top > room ? std::ceil(top / room) : 1;
        for (long k = 0; k * stride <= top; ++k) {
            if (steps == 10 && k % 2 != 0)
                continue;
            const double h = k * stride;
            // Tick h lies at offset w·h/MaxX from the right edge and carries the value h/MaxX of
            // the range below MaxX.
            out.push_back({int(std::lround(w * h / MaxX)), (MaxX - h) * r / MaxX + MinX});
        }
        return out;
    }
    }
}

std::vector<ChartTick> TXYChart::YTicks(int hgt, int steps) const
{
    const double r = MaxY - MinY;
    // Offset 0 is the top and carries MaxY; offset hgt carries MinY.
    switch (steps) {
    case 0: return {{hgt / 2, std::nullopt}};
    case 1: return {{hgt / 2, MinY + r / 2}};
    case 2: return {{hgt, MinY}, {hgt / 2, MinY + r / 2}, {0, MaxY}};
    case 3:
        return {{hgt, MinY},
                {hgt / 4, MinY + 3 * r / 4},
                {hgt / 2, MinY + r / 2},
                {(hgt / 4) * 3, MinY + r / 4},
                {0, MaxY}};
    default: {
        std::vector<ChartTick> out;
        for (int i = 0; i <= 10; ++i)
            if (steps == 10 || i % 2 == 0)
                out.push_back({int(std::lround(double(hgt) * i / 10)), (10 - i) * r / 10 + MinY});
        return out;
    }
    }
}

std::string TXYChart::LabelText(int axis, double value) const
{
    std::string text = FloatText(value);
    // The hook gets the value and may rewrite the text in place.
    if (OnDrawScales)
        OnDrawScales(axis, value, text);
    return text;
}

double TXYChart::XToPixel(double x, int plotWidth) const
{
    const double r = MaxX - MinX;
    // A zero-width range gives 0 instead of dividing by zero, because the ranges are public and
    // may be set without CalcScale. Example: X from 0 to 50 with x = 25 on 200 px gives 100,
    // counted from MinX.
    return r == 0 ? 0 : (x - MinX) * plotWidth / r;
}

double TXYChart::YToPixel(double y, int plotHeight) const
{
    const double r = MaxY - MinY;
    return r == 0 ? 0 : (y - MinY) * plotHeight / r;
}

} // namespace pellom
