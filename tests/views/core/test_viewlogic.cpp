/*
 * Tests the toolkit-free logic behind the view widgets: gradient colour steps, placement of
 * rotated text and which angles are accepted, the passes of 3D text effects, caret clamping and
 * keyword spans for the editor, and how the tray turns mouse actions, tip text and icon cycling
 * into callbacks. Most tests walk a table of cases through a pure function and compare the result.
 * The tray tests give a TTrayLogic callbacks that append names to a list, so the order in which
 * events fired can be compared as a whole. One TTrayLogic is reused across the mouse cases, with
 * only LeftPopup changed between them.
 */
#include "views/core/labelgeometry.h"
#include "views/core/richeditlogic.h"
#include "views/core/traylogic.h"

#include <gtest/gtest.h>

using namespace pellom;

TEST(LabelGeometry, GradientColorStepsEachChannel)
{
    // One gradient case: the colour at step out of steps on the way from one colour to the other.
    struct Case {
        TRgb from, to;
        int step, steps;
        TRgb expected;
    } cases[] = {
        {Rgb(0, 0, 0), Rgb(255, 255, 255), 1, 2, Rgb(127, 127, 127)}, // truncated
        {Rgb(200, 100, 0), Rgb(0, 0, 200), 3, 4, Rgb(50, 25, 150)},
        {Rgb(10, 20, 30), Rgb(90, 80, 70), 0, 5, Rgb(10, 20, 30)},
        {Rgb(10, 20, 30), Rgb(90, 80, 70), 5, 5, Rgb(90, 80, 70)},
        {Rgb(255, 0, 0), Rgb(0, 255, 0), 1, 3, Rgb(170, 85, 0)},
        {Rgb(10, 20, 30), Rgb(90, 80, 70), 3, 0, Rgb(10, 20, 30)}, // no steps: no division
        {Rgb(128, 64, 32), Rgb(0, 0, 0), 3, 1, Rgb(0, 0, 0)},      // past the end stays in range
    };
    // Each channel moves by (to - from) * step / steps. For 200→0 at 3/4 that gives 200 - 150 =
    // 50, and for 255→0 at 1/3 it gives 255 - 85 = 170. With zero steps the start colour is
    // returned, and a step past the end is held to 0..255: 128 - 128*3 = -256 becomes 0.
    for (const auto& c : cases)
        EXPECT_EQ(GradientColor(c.from, c.to, c.step, c.steps), c.expected) << c.step << "/" << c.steps;
}

// The control is 100x40, so its centre is (50, 20), and the text is 60x20. The origin is the
// centre minus half the text, turned with the angle.
TEST(LabelGeometry, TextIsCentredAfterRotation)
{
    struct Case {
        int angle;
        TPoint origin;
    } cases[] = {
        {0, {50 - 30, 20 - 10}},  // upright: plain centring
        {90, {50 - 10, 20 + 30}}, // bottom-to-top: the reference point lies low and left
        {180, {50 + 30, 20 + 10}}, {270, {50 + 10, 20 - 30}}, {360, {50 - 30, 20 - 10}},
    };
    // At 90 degrees the origin moves down by half the text width (20 + 30) and left by half its
    // height (50 - 10). 360 gives the same origin as 0.
    for (const auto& c : cases)
        EXPECT_EQ(TextOrigin(100, 40, 60, 20, c.angle), c.origin) << c.angle;
    // The first argument is the current angle. A new angle outside the range (361, -1) leaves 45
    // in place, while 360 itself is taken.
    EXPECT_EQ(AcceptAngle(45, 361), 45);
    EXPECT_EQ(AcceptAngle(45, -1), 45);
    EXPECT_EQ(AcceptAngle(45, 360), 360);
}

TEST(LabelGeometry, EffectPassesFollowTheOrientation)
{
    // A shadow of 128 and a label colour of 192 put the Fun midpoint at 128 + (192 - 128) * 1 / 2
    // = 160.
    const TRgb shadow = Rgb(128, 128, 128), color = Rgb(192, 192, 192);
    EXPECT_EQ(EffectOffset(dxfLeftTop, 3), (TPoint{-3, -3}));
    EXPECT_EQ(EffectOffset(dxfBottom, 3), (TPoint{0, 3}));
    EXPECT_EQ(EffectOffset(dxfRight, 2), (TPoint{2, 0}));
    // A depth of zero gives no passes for any effect.
    EXPECT_TRUE(EffectPasses(dxfCool, dxfRightBottom, 0, shadow, color).empty());
    // Cool draws a single pass at the full offset for the orientation, in the shadow colour.
    EXPECT_EQ(EffectPasses(dxfCool, dxfRightBottom, 2, shadow, color), (std::vector<TEffectPass>{{{2, 2}, shadow}}));
    // Extrude draws one pass for each unit of depth, from the farthest offset in to the nearest.
    EXPECT_EQ(EffectPasses(dxfExtrude, dxfLeftTop, 3, shadow, color),
              (std::vector<TEffectPass>{{{-3, -3}, shadow}, {{-2, -2}, shadow}, {{-1, -1}, shadow}}));
    // Fun shades from the shadow colour towards the label colour.
    EXPECT_EQ(EffectPasses(dxfFun, dxfTop, 2, shadow, color),
              (std::vector<TEffectPass>{{{0, -2}, shadow}, {{0, -1}, Rgb(160, 160, 160)}}));
}

TEST(RichEditLogic, ClampsAndKeywordSpans)
{
    // ClampLine holds a line within 0..count-1, and a count of zero gives 0.
    EXPECT_EQ(ClampLine(-5, 10), 0);
    EXPECT_EQ(ClampLine(99, 10), 9);
    EXPECT_EQ(ClampLine(3, 0), 0);
    // ClampColumn allows the column just past the last character: 7 on a 4-character line becomes
    // 4.
    EXPECT_EQ(ClampColumn(7, 4), 4);
    EXPECT_EQ(ClampColumn(-1, 4), 0);

    // The statements are given in lower case, and the cases show that matching ignores case.
    const std::set<std::string> statements = {"port", "user"};
    struct Case {
        const char* line;
        std::optional<THighlightSpan> span;
    } cases[] = {
        {"Port=21", THighlightSpan{0, 4}},
        {"   Port 21", THighlightSpan{3, 4}}, // trimmed first
        {"PORT", THighlightSpan{0, 4}},
        {"Ports=21", std::nullopt},
        {"MaxPort=21", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"=21", std::nullopt},
    };
    // A span is {start, length}. It covers the first word after leading blanks, and only when that
    // whole word is a statement: "Ports" and "MaxPort" give no span, and neither do a blank line
    // or a line that starts with '='.
    for (const auto& c : cases)
        EXPECT_EQ(KeywordSpan(c.line, statements), c.span) << c.line;
}

TEST(TrayLogic, MouseActionsBecomeEventsAndMenuActions)
{
    TTrayLogic t;
    std::vector<std::string> got;
    // Without a popup menu set, the popup and default-item callbacks would have nothing to act on.
    t.PopupMenuSet = true;
    t.OnClick = [&] { got.push_back("click"); };
    t.OnDblClick = [&] { got.push_back("dblclick"); };
    // The "+" records that the shift state reports a held button. Each down below shows one, so
    // the pressed button counts as held.
    t.OnMouseDown = [&](TTrayButton b, TTrayShift s, int, int) {
        got.push_back("down" + std::to_string(int(b)) + (s.left || s.right || s.middle ? "+" : ""));
    };
    t.OnMouseUp = [&](TTrayButton b, TTrayShift, int, int) { got.push_back("up" + std::to_string(int(b))); };
    t.PopupAtCursor = [&] { got.push_back("popup"); };
    t.ClickDefaultItem = [&] { got.push_back("default"); };

    struct Case {
        bool leftPopup;
        std::vector<TTrayMouse> actions;
        std::vector<std::string> expected;
    } cases[] = {
        // An up without its down is no click.
        {false, {TTrayMouse::LeftUp}, {"up0"}},
        {false, {TTrayMouse::LeftDown, TTrayMouse::LeftUp}, {"down0+", "click", "up0"}},
        // A double click runs the menu's default item ("Toggle View" in the server).
        {false, {TTrayMouse::LeftDoubleClick}, {"dblclick", "default"}},
        {true, {TTrayMouse::LeftDoubleClick}, {"dblclick"}},
        {true, {TTrayMouse::LeftDown}, {"down0+", "popup"}},
        {false, {TTrayMouse::RightDown, TTrayMouse::RightUp}, {"down1+", "popup", "up1"}},
        {false, {TTrayMouse::MiddleDown, TTrayMouse::MiddleUp}, {"down2+", "up2"}},
    };
    // got is cleared and LeftPopup set before each case, so each case's expected list holds only
    // that case's events.
    for (const auto& c : cases) {
        got.clear();
        t.LeftPopup = c.leftPopup;
        for (auto a : c.actions)
            t.Mouse(a);
        EXPECT_EQ(got, c.expected);
    }
    got.clear();
    // When disabled, mouse actions fire no callback at all, not even the raw down or double click.
    t.Enabled = false;
    t.Mouse(TTrayMouse::LeftDoubleClick);
    t.Mouse(TTrayMouse::RightDown);
    EXPECT_TRUE(got.empty());
}

TEST(TrayLogic, TipIsCutAndShownOnlyWithShowHint)
{
    TTrayLogic t;
    // The hint is 70 bytes, but with ShowHint off the tip is empty.
    t.Hint = std::string(70, 'x');
    EXPECT_EQ(t.TipText(), "");
    t.ShowHint = true;
    EXPECT_EQ(t.TipText(), std::string(63, 'x'));
    t.Hint = "Pellom FTP Service";
    EXPECT_EQ(t.TipText(), "Pellom FTP Service");
    // 62 ASCII bytes and a two-byte character: the character is left out whole.
    t.Hint = std::string(62, 'a') + "\xC3\xA9" + "b";
    // 62 + 2 bytes would exceed the 63-byte limit, so the tip stops at 62 rather than splitting
    // the character.
    EXPECT_EQ(t.TipText(), std::string(62, 'a'));
}

TEST(TrayLogic, CyclingWrapsAndRestarts)
{
    TTrayLogic t;
    std::vector<int> cycled;
    // OnCycle receives the same index that CycleTick returns.
    t.OnCycle = [&](int i) { cycled.push_back(i); };
    for (int i = 0; i < 4; ++i)
        t.CycleTick(3);
    // With three icons, the fourth tick wraps back to 0.
    EXPECT_EQ(cycled, (std::vector<int>{0, 1, 2, 0}));
    t.RestartCycle();
    EXPECT_EQ(t.CycleTick(3), 0);
    // An empty list gives -1.
    EXPECT_EQ(t.CycleTick(0), -1);
    EXPECT_EQ(t.CycleTick(1), 0); // a shorter list starts over
}
