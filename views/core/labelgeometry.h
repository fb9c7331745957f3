// The geometry and colours of the shaded, rotated label: pure functions that
// the label widget paints with.
#pragma once
#include <cstdint>
#include <vector>

namespace pellom {

enum TdxfLabelStyle { dxfNormal, dxfRaised, dxfLowered, dxfOutLine };
enum TdxfEffectStyle { dxfFun, dxfExtrude, dxfCool };
enum TdxfOrientation { dxfLeft, dxfRight, dxfTop, dxfBottom, dxfLeftTop, dxfLeftBottom, dxfRightTop, dxfRightBottom };

// 0x00RRGGBB.
using TRgb = uint32_t;
constexpr TRgb Rgb(int r, int g, int b)
{
    return (TRgb(r & 255) << 16) | (TRgb(g & 255) << 8) | TRgb(b & 255);
}

// Each of red, green and blue: From + Step * (To - From) / Steps, truncated
// and kept within 0..255. Steps 0 gives From.
TRgb GradientColor(TRgb from, TRgb to, int step, int steps);

struct TPoint {
    int x = 0;
    int y = 0;
    bool operator==(const TPoint&) const = default;
};

// Top-left reference point of the text so that, rotated counter-clockwise by
// angle degrees, it is centred on a label of width x height.
TPoint TextOrigin(int width, int height, int textWidth, int textHeight, int angle);

// The shadow's offset: depth in the orientation's direction.
TPoint EffectOffset(TdxfOrientation orientation, int depth);

// One pass of the effect: the text drawn at the offset in a colour.
struct TEffectPass {
    TPoint offset;
    TRgb color = 0;
    bool operator==(const TEffectPass&) const = default;
};
// Cool: one pass at the full offset in the shadow colour. Extrude and fun:
// n = max(|dx|, |dy|) passes from the full offset one pixel back towards the
// text each time; fun shades pass i (from 1) GradientColor(shadow, color, i - 1, n),
// from the shadow colour towards the label colour.
std::vector<TEffectPass> EffectPasses(TdxfEffectStyle style, TdxfOrientation orientation, int depth, TRgb shadowColor,
                                      TRgb color);

// Angle values outside 0..360 are ignored (the old angle stays).
int AcceptAngle(int oldAngle, int newAngle);

} // namespace pellom
