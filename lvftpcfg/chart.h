// The chart of the statistics graphs without pixels: ranges, scaling, step
// counts, rectangles, ticks and label texts as functions of the control's
// size and of injected font metrics. lvftpcfg/widgets/xychartview.h paints it.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

enum class TGridType { gtNone, gtHorz, gtVert, gtBoth };
enum class TChartType { ctScatter, ctLine, ctBar, ctXY };
enum class ChartFont { Title, Label, Scale };

struct TDataPoint {
    double X = 0, Y = 0;
};

struct ChartRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
};

// Text sizes in pixels of the three fonts.
struct ChartMetrics {
    std::function<int(ChartFont, const std::string&)> TextWidth;
    std::function<int(ChartFont, const std::string&)> TextHeight;
};

// One tick of a scale: its offset (from the plot's right edge for X, from
// its top for Y) and its value; no value: a stroke without a label.
struct ChartTick {
    int Offset = 0;
    std::optional<double> Value;
};

class TXYChart {
public:
    static constexpr size_t kMaxText = 35;
    static constexpr const char* kDefaultTitle = "Statistics graph"; // 16 characters

    TXYChart();

    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& t) { title_ = t.substr(0, kMaxText); }
    const std::string& XLabel() const { return xLabel_; }
    void SetXLabel(const std::string& t) { xLabel_ = t.substr(0, kMaxText); }
    const std::string& YLabel() const { return yLabel_; }
    void SetYLabel(const std::string& t) { yLabel_ = t.substr(0, kMaxText); }
    int BorderWidth() const { return borderWidth_; }
    void SetBorderWidth(int w) { borderWidth_ = w < 1 ? 1 : (w > 4 ? 4 : w); }

    TGridType Grid = TGridType::gtNone;
    TChartType ChartType = TChartType::ctScatter;
    double MinX = 0, MaxX = 50, MinY = 0, MaxY = 50;

    // May change the ranges before a drawing.
    std::function<void(double& MinX, double& MaxX, double& MinY, double& MaxY)> OnScaling;
    // May change the text of one scale number (axis 0 = X, 1 = Y).
    std::function<void(int Axis, double Data, std::string& DataText)> OnDrawScales;

    void AddPoint(double x, double y) { points_.push_back({x, y}); }
    void ClearData() { points_.clear(); }
    const std::vector<TDataPoint>& Points() const { return points_; }

    // Ranges from the points (kept without any), then OnScaling, then a
    // range of zero width widened by 0.1 on each side.
    void CalcScale();

    // Rectangles for a control of width by height.
    ChartRect FrameRect(int width, int height, const ChartMetrics& m) const;
    ChartRect PlotRect(int width, int height, const ChartMetrics& m) const;
    // 0..4, or 10 for room for more.
    int XSteps(const ChartRect& plot, const ChartMetrics& m) const;
    int YSteps(const ChartRect& plot, const ChartMetrics& m) const;
    // Grid offsets (from the right / the top) of a plot extent.
    static std::vector<int> GridOffsets(int extent, int steps);
    std::vector<ChartTick> XTicks(int plotWidth, int steps) const;
    std::vector<ChartTick> YTicks(int plotHeight, int steps) const;
    // A scale number's text: plain floating-point text, then OnDrawScales.
    std::string LabelText(int axis, double value) const;
    // Pixel offsets inside the plot (0 when the range has no width).
    double XToPixel(double x, int plotWidth) const;
    double YToPixel(double y, int plotHeight) const;

    static std::string FloatText(double v);
    static std::string Fixed63(double v); // "%6.3f"

private:
    std::string title_ = kDefaultTitle;
    std::string xLabel_ = "X-Axis";
    std::string yLabel_ = "Y-Axis";
    int borderWidth_ = 1;
    std::vector<TDataPoint> points_;
};

} // namespace pellom
