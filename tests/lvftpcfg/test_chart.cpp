// The statistics graph: Y range and label texts of the control page, the
// chart's scaling, step counts and scale ticks with fixed font metrics.
#include "tests/support/tempdir.h"
#include "lvftpcfg/chart.h"
#include "lvftpcfg/servercontrol.h"

#include <gtest/gtest.h>

#include <set>

#include <cmath>

using namespace pellom;

namespace {

// Builds one point per value, with the index as X, so a 24-value list becomes hours 0 to 23.
std::vector<TDataPoint> Points(std::vector<double> ys)
{
    std::vector<TDataPoint> p;
    for (size_t i = 0; i < ys.size(); ++i)
        p.push_back({double(i), ys[i]});
    return p;
}

// A 24-hour day in which every hour holds rest except hour 13, which holds peak; Day(7, 1)
// therefore has a lowest value of 1 and a highest of 7.
std::vector<double> Day(double peak, double rest = 0)
{
    std::vector<double> v(24, rest);
    v[13] = peak;
    return v;
}

// Every character 6 pixels wide, every line 10 high.
ChartMetrics FixedMetrics()
{
    ChartMetrics m;
    // The font argument is ignored, so a label's width depends only on its length: "23.000" is 6
    // characters, 36 px.
    m.TextWidth = [](ChartFont, const std::string& t) { return int(t.size()) * 6; };
    m.TextHeight = [](ChartFont, const std::string&) { return 10; };
    return m;
}

} // namespace

// The table expects the default 0 to 10 for no points, for 22 points and for 24 zeros. Maxima of
// 100 or less are kept as they are, and larger ones are raised to the next leading digit: 101
// gives 200, 4567 gives 5000, 23456789 gives 30000000. With 23 points the range is simply 40 to
// 40.
TEST(ComputeYRange, Table)
{
    struct Case {
        const char* name;
        std::vector<double> ys;
        double min, max;
    } cases[] = {
        {"no points", {}, 0, 10},
        {"22 points", std::vector<double>(22, 500), 0, 10},
        {"24 zeros", std::vector<double>(24, 0), 0, 10},
        {"small values", Day(7, 1), 1, 7},
        {"exactly 100", Day(100), 0, 100},
        {"101", Day(101), 0, 200},
        {"950", Day(950), 0, 1000},
        {"999", Day(999), 0, 1000},
        {"4567", Day(4567), 0, 5000},
        {"23456789 bytes", Day(23456789), 0, 30000000},
        {"23 points count", std::vector<double>(23, 40), 40, 40},
    };
    for (const Case& c : cases) {
        // Starting both outputs at -1 makes a range that ComputeYRange never wrote show up as a
        // failure.
        double lo = -1, hi = -1;
        ComputeYRange(Points(c.ys), lo, hi);
        EXPECT_EQ(lo, c.min) << c.name;
        EXPECT_EQ(hi, c.max) << c.name;
    }
}

// The unit follows the axis maximum, not the value. A maximum of 10001 already gives KB while
// 10000 prints plain 2500, and 1e10 still gives MB, so 5e9 reads "5000.00 MB". Plain values are
// rounded, so 37.5 reads "38".
TEST(ValueAxisLabel, UnitFollowsTheAxisMaximum)
{
    struct Case {
        double max, value;
        const char* text;
    } cases[] = {
        {30000000, 15000000, "15.00 MB"}, {30000000, 0, "0.00 MB"}, {10, 7, "7"},
        {10001, 2500, "2.50 KB"},         {10000, 2500, "2500"},    {2e10, 5e9, "5.00 GB"},
        {1e10, 5e9, "5000.00 MB"},        {200, 37.5, "38"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValueAxisLabel(c.max, c.value), c.text) << c.max << " " << c.value;
}

TEST(ValueAxisLabel, GridlinesOfSmallMaximaReadDifferently)
{
    // Between whole numbers they keep their decimals.
    EXPECT_EQ(ValueAxisLabel(4, 0.4), "0.4");
    EXPECT_EQ(ValueAxisLabel(4, 1.2), "1.2");
    EXPECT_EQ(ValueAxisLabel(4, 2), "2");
    EXPECT_EQ(ValueAxisLabel(3, 0.75), "0.75");
    // For several small maxima and step counts, no two gridlines may share a label, which rounding
    // to whole numbers would break.
    for (double max : {1.0, 3.0, 4.0, 7.0, 23.0}) {
        TXYChart c;
        c.MinY = 0;
        c.MaxY = max;
        for (int steps : {2, 3, 4, 10}) {
            std::set<std::string> seen;
            // insert(...).second is false when the label was already seen.
            for (const ChartTick& t : c.YTicks(200, steps))
                EXPECT_TRUE(seen.insert(ValueAxisLabel(max, *t.Value)).second) << max << " " << *t.Value;
        }
    }
}

// Each of 30 lines starts with i*10, but only the first 24 values are kept, so the last one is
// 230.
TEST(ReadStatisticsValues, WholeNumbersAtLineStartsUpToTwentyFour)
{
    TempDir dir;
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += std::to_string(i * 10) + " rest of line\r\n";
    testsupport::WriteFile(dir.File("full.sta"), text);
    const auto full = ReadStatisticsValues(dir.File("full.sta"));
    ASSERT_EQ(full.size(), 24u);
    EXPECT_EQ(full[23], 230);
    // Reading stops at the first line that does not start with a number, so the 7 after it is
    // dropped.
    testsupport::WriteFile(dir.File("broken.sta"), "5\n6\nnot a number\n7\n");
    EXPECT_EQ(ReadStatisticsValues(dir.File("broken.sta")), (std::vector<long long>{5, 6}));
    // A missing file yields an empty list rather than an error.
    EXPECT_TRUE(ReadStatisticsValues(dir.File("missing.sta")).empty());
}

// Border width is clamped to the range 1 to 4, and the title is cut to 35 characters.
TEST(XYChart, PropertiesAndScaling)
{
    TXYChart c;
    c.SetBorderWidth(0);
    EXPECT_EQ(c.BorderWidth(), 1);
    c.SetBorderWidth(9);
    EXPECT_EQ(c.BorderWidth(), 4);
    c.SetTitle(std::string(50, 'x'));
    EXPECT_EQ(c.Title().size(), 35u);
    EXPECT_EQ(std::string(TXYChart::kDefaultTitle).size(), 16u);

    // No points: the ranges stay.
    c.CalcScale();
    EXPECT_EQ(c.MinX, 0);
    EXPECT_EQ(c.MaxX, 50);
    EXPECT_EQ(c.MaxY, 50);
    // One point: both ranges widened by 0.1.
    c.AddPoint(3, 7);
    c.CalcScale();
    EXPECT_DOUBLE_EQ(c.MinX, 2.9);
    EXPECT_DOUBLE_EQ(c.MaxX, 3.1);
    EXPECT_DOUBLE_EQ(c.MinY, 6.9);
    EXPECT_DOUBLE_EQ(c.MaxY, 7.1);
    // OnScaling has the last word, then zero widths are widened again.
    c.OnScaling = [](double& x0, double& x1, double& y0, double& y1) { x0 = x1 = 5, y0 = 0, y1 = 10; };
    c.CalcScale();
    EXPECT_DOUBLE_EQ(c.MinX, 4.9);
    EXPECT_DOUBLE_EQ(c.MaxY, 10);
}

TEST(XYChart, StepCountsFollowTheRoom)
{
    TXYChart c;
    c.MaxX = 23;
    const ChartMetrics m = FixedMetrics();
    struct Case {
        int width, height, xSteps, ySteps;
    } cases[] = {
        {120, 100, 0, 2}, // an X label ("23.000") is 36 px: no room for two
        {160, 120, 1, 3},
        {300, 150, 2, 4},
        {900, 500, 10, 10},
    };
    for (const Case& k : cases) {
        // The plot rectangle comes from the text metrics first, and both step counts are then
        // judged from its size.
        const ChartRect plot = c.PlotRect(k.width, k.height, m);
        EXPECT_EQ(c.XSteps(plot, m), k.xSteps) << k.width;
        EXPECT_EQ(c.YSteps(plot, m), k.ySteps) << k.height;
    }
}

// On a 0 to 23 hour axis 690 px wide, 10 steps give 12 ticks and 4 steps give one tick per hour,
// 24 in all.
TEST(XYChart, HourScaleTicksSitWhereTheirValuesAre)
{
    TXYChart c;
    for (int h = 0; h < 24; ++h)
        c.AddPoint(h, h * 3);
    c.OnScaling = [](double& x0, double& x1, double&, double&) { x0 = 0, x1 = 23; };
    c.CalcScale();
    const int w = 690;
    for (int steps : {4, 10}) {
        const auto ticks = c.XTicks(w, steps);
        EXPECT_EQ(ticks.size(), steps == 10 ? 12u : 24u) << steps;
        for (const ChartTick& t : ticks) {
            ASSERT_TRUE(t.Value);
            // Offsets count from the right edge.
            EXPECT_NEAR(w - t.Offset, c.XToPixel(*t.Value, w), 1.0) << *t.Value;
        }
    }
}

// From 23 up to 1e15, the tick count stays between 2 and 151 and every offset stays within the 600
// px.
TEST(XYChart, TicksOfAWideRangeStayWithinTheRoom)
{
    TXYChart c;
    c.MinX = 0;
    for (double max : {23.0, 1000.0, 1e8, 1e15}) {
        c.MaxX = max;
        for (int steps : {4, 10}) {
            const auto ticks = c.XTicks(600, steps);
            EXPECT_LE(ticks.size(), 151u) << max;
            EXPECT_GE(ticks.size(), 2u) << max;
            for (const ChartTick& t : ticks) {
                EXPECT_GE(t.Offset, 0);
                EXPECT_LE(t.Offset, 600);
            }
        }
    }
    c.MaxX = 23; // the hour scale keeps a tick per hour
    // At 600 px with 4 steps, the 0 to 23 range gives 24 ticks.
    EXPECT_EQ(c.XTicks(600, 4).size(), 24u);
}

TEST(XYChart, ScalesNeverDivideByZero)
{
    TXYChart c;
    c.MinX = -5;
    // With MinX at -5, this checks offsets and values across many step counts, including 0 and 1.
    c.MaxX = 0; // "divisions" up to MaxX: none
    for (int steps : {0, 1, 2, 3, 4, 10})
        for (const ChartTick& t : c.XTicks(400, steps)) {
            EXPECT_GE(t.Offset, 0) << steps;
            EXPECT_LE(t.Offset, 400) << steps;
            if (t.Value)
                EXPECT_TRUE(std::isfinite(*t.Value)) << steps;
        }
    c.MinX = c.MaxX = 2;
    // A zero-wide X range maps its value to pixel 0.
    EXPECT_EQ(c.XToPixel(2, 400), 0);
    // Metrics of zero width give the widest step count, not a crash.
    ChartMetrics zero = FixedMetrics();
    zero.TextWidth = [](ChartFont, const std::string&) { return 0; };
    zero.TextHeight = [](ChartFont, const std::string&) { return 0; };
    const ChartRect plot = c.PlotRect(400, 300, zero);
    EXPECT_EQ(c.XSteps(plot, zero), 10);
    EXPECT_EQ(c.YSteps(plot, zero), 10);
}

TEST(XYChart, ValueAxisTicks)
{
    TXYChart c;
    c.MinY = 0;
    c.MaxY = 30000000;
    // The callback replaces only the value-axis text (axis 1), and LabelText applies it.
    c.OnDrawScales = [&](int axis, double v, std::string& text) {
        if (axis == 1)
            text = ValueAxisLabel(c.MaxY, v);
    };
    const auto ticks = c.YTicks(200, 4);
    // 4 steps over 200 px give 6 ticks. The top one, at offset 0, carries the maximum, and the
    // bottom one, at offset 200, carries 0.
    ASSERT_EQ(ticks.size(), 6u);
    EXPECT_EQ(ticks.front().Offset, 0);
    EXPECT_EQ(c.LabelText(1, *ticks.front().Value), "30.00 MB");
    EXPECT_EQ(ticks.back().Offset, 200);
    EXPECT_EQ(c.LabelText(1, *ticks.back().Value), "0.00 MB");
    // Axis 0 has no override, so its labels print the number as it is, with no unit and no forced
    // decimals.
    EXPECT_EQ(c.LabelText(0, 22), "22");
    EXPECT_EQ(c.LabelText(0, 11.5), "11.5");
}
