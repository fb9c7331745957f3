// Behaviour of the suite's flat check box (the widget TdxfCheckBox in
// lvftpcfg/widgets): checked state with radio-like groups, glyph styles of a
// strip, and the automatic size and layout, all without painting.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace pellom {

enum class TdxfCBAlignment { taLeftJustify, taRightJustify };

// A glyph strip holds square glyphs, four per style: unchecked, checked,
// unchecked disabled, checked disabled.
int StripStyleCount(int stripWidth, int stripHeight);
int StripGlyphIndex(int style, bool checked, bool enabled);

struct CheckBoxMetrics {
    int glyphWidth = 0, glyphHeight = 0; // the larger of the two glyphs
    int textWidth = 0;                   // of the caption
    int textHeight = 0;                  // of "Wg"
};
struct BoxRect {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const BoxRect&) const = default;
};
// AutoSize: width = caption + glyph + 4, height = max(glyph, text + 2).
BoxRect AutoSizeFor(const CheckBoxMetrics& m);
BoxRect GlyphRect(const CheckBoxMetrics& m, TdxfCBAlignment a, int boxWidth, int boxHeight);
BoxRect CaptionRect(const CheckBoxMetrics& m, TdxfCBAlignment a, int boxWidth, int boxHeight);

class TdxfCheckBoxCore {
public:
    int GroupIndex = 0;     // above 0: radio-like with the same index under one parent
    bool AllowAllUp = true; // a checked box of a group may be unchecked

    // The boxes under the same parent (this one may be among them).
    std::function<std::vector<TdxfCheckBoxCore*>()> Peers;
    std::function<void()> OnClick;   // the user clicked
    std::function<void()> OnChanged; // the state changed (repaint)

    bool Checked() const { return checked_; }
    // Never fires OnClick.
    void SetChecked(bool value);
    // The user's click: toggles, then OnClick (also when a group kept the box checked).
    void Click();

    int Style() const { return style_; }
    // Values below 1 become 1, above styleCount become styleCount.
    void SetStyle(int style, int styleCount);

    // CM_BUTTONPRESSED from a peer.
    void ButtonPressed(int groupIndex, const TdxfCheckBoxCore* sender);

private:
    void UpdateExclusive();
    bool checked_ = false;
    int style_ = 1;
};

} // namespace pellom
