/*
 * Checks the check box core's group rules, its style range against a glyph strip, the glyph index
 * within that strip, its layout rectangles and the StrToIntDef conversion. In the group tests a
 * Family's Peers lambda defines which boxes share a parent. Each case first sets its start states
 * with GroupIndex 0, so no group effect applies, then restores the groups and applies one click or
 * one assignment from code. After that it compares every box's state and how often each OnClick
 * fired.
 */
#include "lvftpcfg/checkbox.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

using namespace pellom;

namespace {

// Four boxes under one parent: 0..2 share group 1, box 3 is in group 2;
// box 4 has group 1 but another parent.
struct Family {
    // Built in place and never copied, because the OnClick and Peers lambdas below capture this.
    std::array<TdxfCheckBoxCore, 5> box;
    // Per-box count of OnClick calls, zeroed for every new Family.
    std::array<int, 5> clicks{};
    Family(bool allowAllUp)
    {
        for (int i = 0; i < 5; ++i) {
            box[i].GroupIndex = i == 3 ? 2 : 1;
            box[i].AllowAllUp = allowAllUp;
            box[i].OnClick = [this, i] { ++clicks[i]; };
            // Peers includes the asking box itself; box 4 sees only itself, so it behaves as if it
            // sat under another parent.
            box[i].Peers = [this, i]() -> std::vector<TdxfCheckBoxCore*> {
                if (i == 4)
                    return {&box[4]};
                return {&box[0], &box[1], &box[2], &box[3]};
            };
        }
    }
    std::array<bool, 5> States() const
    {
        std::array<bool, 5> s{};
        for (int i = 0; i < 5; ++i)
            s[i] = box[i].Checked();
        return s;
    }
};

} // namespace

TEST(CheckBoxGroup, ClicksAndCodeFollowTheGroupRules)
{
    // One scenario: start states, which box is acted on and how, and the expected states of all
    // five boxes afterwards.
    struct Case {
        const char* what;
        bool allowAllUp;
        std::array<bool, 5> before;
        int target;
        bool byClick; // else Checked set from code to value
        bool value;
        std::array<bool, 5> after;
    };
    // First case traced: a click checks box 1; box 0 shares group 1 and the parent, so it is
    // cleared; box 3 is in group 2 and box 4 has another parent, so both stay checked.
    const Case cases[] = {
        {"checking one unchecks the group's others under the same parent only",
         true,
         {true, false, false, true, true},
         1,
         true,
         true,
         {false, true, false, true, true}},
        {"a click on a checked box with AllowAllUp unchecks it",
         true,
         {true, false, false, false, false},
         0,
         true,
         false,
         {false, false, false, false, false}},
        {"a click on a checked box without AllowAllUp keeps it",
         false,
         {true, false, false, false, false},
         0,
         true,
         false,
         {true, false, false, false, false}},
        {"code can't uncheck without AllowAllUp either",
         false,
         {false, true, false, false, false},
         1,
         false,
         false,
         {false, true, false, false, false}},
        {"setting the state it has changes nothing",
         true,
         {false, true, false, true, false},
         1,
         false,
         true,
         {false, true, false, true, false}},
        {"code checking a box clears the others",
         false,
         {true, false, false, true, false},
         2,
         false,
         true,
         {false, false, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Family per case, so click counters and states never leak between cases.
        Family f(c.allowAllUp);
        for (int i = 0; i < 5; ++i) {
            // Start states set without group effects.
            f.box[i].GroupIndex = 0;
            // With GroupIndex 0 here, setting box 1 checked cannot clear box 0, so any start
            // pattern can be built.
            f.box[i].SetChecked(c.before[i]);
            f.box[i].GroupIndex = i == 3 ? 2 : 1;
        }
        if (c.byClick)
            f.box[c.target].Click();
        else
            f.box[c.target].SetChecked(c.value);
        EXPECT_EQ(f.States(), c.after);
        // OnClick only for the user's click, also when the state was kept.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(f.clicks[i], c.byClick && i == c.target ? 1 : 0) << "box " << i;
    }
}

// A box left with its default group simply toggles: two clicks return it to unchecked, and
// OnChanged fires for each of the two changes.
TEST(CheckBoxGroup, BoxWithoutGroupToggles)
{
    TdxfCheckBoxCore b;
    int changes = 0;
    b.OnChanged = [&] { ++changes; };
    b.Click();
    b.Click();
    EXPECT_FALSE(b.Checked());
    EXPECT_EQ(changes, 2);
}

TEST(CheckBoxStyle, StyleAndGlyphOfStrip)
{
    // A strip of three styles of 13-pixel glyphs.
    const int styles = StripStyleCount(13 * 12, 13);
    // 13 * 12 = 156 pixels hold 12 glyphs of 13 pixels, and 12 glyphs make 3 styles of 4 glyphs
    // each.
    EXPECT_EQ(styles, 3);
    TdxfCheckBoxCore b;
    // SetStyle clamps to 1..styles: 99 becomes 3, while 0 and -4 become 1.
    for (auto [given, stored] : {std::pair{99, 3}, {0, 1}, {-4, 1}, {2, 2}}) {
        b.SetStyle(given, styles);
        EXPECT_EQ(b.Style(), stored) << given;
    }
    // Style 2 starts at glyph (2 - 1) * 4 = 4; the second argument selects the disabled glyph (+1)
    // and a false third argument selects the checked pair (+2).
    EXPECT_EQ(StripGlyphIndex(2, false, true), 4);
    EXPECT_EQ(StripGlyphIndex(2, true, true), 5);
    EXPECT_EQ(StripGlyphIndex(2, false, false), 6);
    EXPECT_EQ(StripGlyphIndex(2, true, false), 7); // disabled glyph of the checked state
    // A zero glyph width yields no styles instead of a division by zero.
    EXPECT_EQ(StripStyleCount(10, 0), 0);
}

TEST(CheckBoxLayout, CaptionNeverCoversTheGlyph)
{
    CheckBoxMetrics m{13, 13, 80, 15};
    EXPECT_EQ(AutoSizeFor(m), (BoxRect{0, 0, 97, 17}));
    // A box narrower than its caption: the caption stops short of the glyph's margin.
    BoxRect glyph = GlyphRect(m, TdxfCBAlignment::taLeftJustify, 60, 17);
    BoxRect caption = CaptionRect(m, TdxfCBAlignment::taLeftJustify, 60, 17);
    // In a 60-pixel box the 13-pixel glyph sits at 60 - 13 = 47, at the right edge.
    EXPECT_EQ(glyph.left, 47);
    EXPECT_LE(caption.left + caption.width, glyph.left - 2);
    BoxRect right = CaptionRect(m, TdxfCBAlignment::taRightJustify, 100, 17);
    EXPECT_EQ(right.left, 15);
}

TEST(NumbersEdit, TextsConvertWithTheirDefault)
{
    const struct {
        const char* text;
        long long expected;
    } cases[] = {{"12", 12}, {"-3", -3}, {" 7 ", 7}, {"", 42}, {"abc", 42}, {"1.5", 42}, {"12abc", 42}, {"$10", 16}};
    for (const auto& c : cases)
        EXPECT_EQ(StrToIntDef(c.text, 42), c.expected) << '"' << c.text << '"';
}
