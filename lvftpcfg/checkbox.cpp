/*
 * Lays out the flat check box's glyph strip, automatic size and glyph and caption rectangles, and
 * keeps its checked state with radio-like groups. SetChecked and Click change the state and fire
 * OnChanged. When a box with a positive GroupIndex becomes checked, UpdateExclusive walks Peers
 * and calls ButtonPressed on each peer, which unchecks the other checked boxes of that index
 * without going on to their own peers.
 */
#include "lvftpcfg/checkbox.h"

#include <algorithm>

namespace pellom {

int StripStyleCount(int stripWidth, int stripHeight)
{
    if (stripHeight <= 0)
        return 0;
    // Each style takes four square glyphs as wide as the strip is high, so a 64x16 strip holds 64
    // / (16 * 4) = 1 style; a height of zero or less gives 0 styles rather than dividing by zero.
    return stripWidth / (stripHeight * 4);
}

int StripGlyphIndex(int style, bool checked, bool enabled)
{
    // Style 2, checked and disabled gives (2 - 1) * 4 + 1 + 2 = 7, the eighth glyph of the strip.
    return (style - 1) * 4 + (checked ? 1 : 0) + (enabled ? 0 : 2);
}

BoxRect AutoSizeFor(const CheckBoxMetrics& m)
{
    return {0, 0, m.textWidth + m.glyphWidth + 4, std::max(m.glyphHeight, m.textHeight + 2)};
}

BoxRect GlyphRect(const CheckBoxMetrics& m, TdxfCBAlignment a, int boxWidth, int boxHeight)
{
    int top = (boxHeight - m.glyphHeight) / 2;
    // Right-justified puts the glyph at the left edge with the caption on its right; otherwise the
    // glyph takes the right edge.
    int left = a == TdxfCBAlignment::taRightJustify ? 0 : boxWidth - m.glyphWidth;
    return {left, top, m.glyphWidth, m.glyphHeight};
}

BoxRect CaptionRect(const CheckBoxMetrics& m, TdxfCBAlignment a, int boxWidth, int boxHeight)
{
    int top = (boxHeight - m.textHeight) / 2;
    if (a == TdxfCBAlignment::taRightJustify)
        return {m.glyphWidth + 2, top, m.textWidth + 4, m.textHeight};
    // Caption at the left, kept out of the glyph's 2-pixel margin.
    int width = std::min(m.textWidth + 2, boxWidth - m.glyphWidth - 2);
    // A box narrower than the glyph plus 2 gives a caption width of 0, not a negative one.
    return {0, top, std::max(0, width), m.textHeight};
}

void TdxfCheckBoxCore::SetChecked(bool value)
{
    if (value == checked_)
        return;
    // Unchecking is refused for any negative group index, and for a positive one unless AllowAllUp
    // is set; GroupIndex 0 may always uncheck.
    if (!value && GroupIndex != 0 && !(GroupIndex > 0 && AllowAllUp))
        return;
    checked_ = value;
    if (OnChanged)
        OnChanged();
    // Peers are told only after this box's OnChanged, and only when it became checked.
    if (GroupIndex > 0 && checked_)
        UpdateExclusive();
}

void TdxfCheckBoxCore::Click()
{
    SetChecked(!checked_);
    if (OnClick)
        OnClick();
}

void TdxfCheckBoxCore::SetStyle(int style, int styleCount)
{
    // A styleCount below 1 counts as 1, which makes the style 1 whatever is asked.
    style_ = std::max(1, std::min(style, std::max(1, styleCount)));
    if (OnChanged)
        OnChanged();
}

void TdxfCheckBoxCore::UpdateExclusive()
{
    if (!Peers)
        return;
    for (TdxfCheckBoxCore* peer : Peers())
        if (peer)
            peer->ButtonPressed(GroupIndex, this);
}

void TdxfCheckBoxCore::ButtonPressed(int groupIndex, const TdxfCheckBoxCore* sender)
{
    // checked_ is cleared directly, so the peer ignores AllowAllUp and does not notify peers of
    // its own.
    if (sender == this || groupIndex != GroupIndex || !checked_)
        return;
    checked_ = false;
    if (OnChanged)
        OnChanged();
}

} // namespace pellom
