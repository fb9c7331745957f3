/*
 * Pure geometry and colour helpers for the label. EffectPasses builds the shadow passes from
 * EffectOffset and, for the fun style, from GradientColor. TextOrigin centres rotated text.
 * AcceptAngle filters out invalid angles.
 */
#include "views/core/labelgeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pellom {

TRgb GradientColor(TRgb from, TRgb to, int step, int steps)
{
    if (steps == 0)
        return from;
    auto part = [&](int shift) {
        const int f = static_cast<int>((from >> shift) & 255);
        const int t = static_cast<int>((to >> shift) & 255);
        // Integer division truncates. For example, a channel going from 192 towards 0, at step 1
        // of 3, gives 192 + 1 * (-192) / 3 = 128.
        return std::clamp(f + step * (t - f) / steps, 0, 255);
    };
    return Rgb(part(16), part(8), part(0));
}

TPoint TextOrigin(int width, int height, int textWidth, int textHeight, int angle)
{
    // At angle 0 the origin is (w/2 - tw/2, h/2 - th/2). At 90 it is (w/2 - th/2, h/2 + tw/2), so
    // the text starts at the bottom and rises.
    const double a = (angle % 360) * M_PI / 180.0;
    const double c = std::cos(a);
    const double s = std::sin(a);
    return {width / 2 - static_cast<int>(std::lround(c * textWidth / 2)) -
                static_cast<int>(std::lround(s * textHeight / 2)),
            height / 2 + static_cast<int>(std::lround(s * textWidth / 2)) -
                static_cast<int>(std::lround(c * textHeight / 2))};
}

TPoint EffectOffset(TdxfOrientation o, int depth)
{
    TPoint p;
    if (o == dxfLeft || o == dxfLeftTop || o == dxfLeftBottom)
        p.x = -depth;
    if (o == dxfRight || o == dxfRightTop || o == dxfRightBottom)
        p.x = depth;
    if (o == dxfTop || o == dxfLeftTop || o == dxfRightTop)
        p.y = -depth;
    if (o == dxfBottom || o == dxfLeftBottom || o == dxfRightBottom)
        p.y = depth;
    return p;
}

std::vector<TEffectPass> EffectPasses(TdxfEffectStyle style, TdxfOrientation orientation, int depth, TRgb shadowColor,
                                      TRgb color)
{
    std::vector<TEffectPass> passes;
    // A depth of zero or less gives no passes.
    if (depth <= 0)
        return passes;
    const TPoint d = EffectOffset(orientation, depth);
    if (style == dxfCool) {
        passes.push_back({d, shadowColor});
        return passes;
    }
    // For example, LeftTop at depth 3 gives d = (-3, -3) and n = 3, with passes at (-3,-3),
    // (-2,-2) and (-1,-1).
    const int n = std::max(std::abs(d.x), std::abs(d.y));
    auto toward = [](int v, int steps) { return v > 0 ? v - steps : (v < 0 ? v + steps : 0); };
    for (int i = 1; i <= n; ++i) {
        const TPoint at{toward(d.x, i - 1), toward(d.y, i - 1)};
        passes.push_back({at, style == dxfFun ? GradientColor(shadowColor, color, i - 1, n) : shadowColor});
    }
    return passes;
}

int AcceptAngle(int oldAngle, int newAngle)
{
    // Both 0 and 360 are accepted.
    return newAngle < 0 || newAngle > 360 ? oldAngle : newAngle;
}

} // namespace pellom
