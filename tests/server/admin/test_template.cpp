/*
 * Tests for the template object: text or a file is split into lines, each "[tg name]" tag, in any
 * letter case, becomes an item with a name, a 1-based position, a length and a line index, and
 * rendering puts each item's padded value in place of its tag. The tests load, read or set item
 * values, then compare the rendered lines.
 */
#include "tests/support/tempdir.h"
#include "server/admin/templatecontrol.h"
#include <fstream>
#include <gtest/gtest.h>

using namespace pellom;

namespace {

// Each rendered line is followed by "\n", so a last line that renders empty still shows as a final
// "\n".
std::string Rendered(TTemplateObject& t)
{
    std::string out;
    for (const auto& line : t.Render())
        out += line + "\n";
    return out;
}

} // namespace

TEST(TemplateTags, FoundWithPositionsAndRenderedInPlace)
{
    TTemplateObject t;
    t.LoadFromText("a [tg x] b [TG y] c\r\nno tags\r\n[tg  spaced name  ]");
    ASSERT_EQ(t.ItemCount(), 3);
    EXPECT_EQ(t.Items(0).Name, "x");
    // Position is 1-based: "[tg x]" starts at index 2 of the line, and its Length counts both
    // brackets (6).
    EXPECT_EQ(t.Items(0).Position, 3);
    EXPECT_EQ(t.Items(0).Length, 6);
    EXPECT_EQ(t.Items(1).Name, "y");
    EXPECT_EQ(t.Items(1).Position, 12);
    EXPECT_EQ(t.Items(1).LineIndex, 0);
    // The name is trimmed: "  spaced name  " inside the tag becomes "spaced name".
    EXPECT_EQ(t.Items(2).Name, "spaced name");
    EXPECT_EQ(t.Items(2).LineIndex, 2);
    t.Items(0).Value = "1";
    t.Items(1).Value = "22";
    // The third never gets a value: the tag disappears.
    EXPECT_EQ(Rendered(t), "a 1 b 22 c\nno tags\n\n");
}

TEST(TemplateTags, LinesThatHoldNoTagOrAnOddOne)
{
    struct Case {
        const char* line;
        std::vector<std::string> names;
        const char* rendered; // every value "V"
    } cases[] = {
        {"[tgx] plain", {}, "[tgx] plain"},
        {"[tg x and no bracket [tg y]", {"x and no bracket [tg y"}, "V"},
        {"open [tg x", {}, "open [tg x"},
        {"[tg a] then [tg b", {"a"}, "V then [tg b"},
        // A tag runs to its first ']'; the search goes on after it.
        {"[tg a [tg b] c]", {"a [tg b"}, "V c]"},
        {"[tg a][tg b]", {"a", "b"}, "VV"},
    };
    for (const auto& c : cases) {
        TTemplateObject t;
        t.LoadFromText(c.line);
        std::vector<std::string> names;
        for (int i = 0; i < t.ItemCount(); ++i) {
            names.push_back(t.Items(i).Name);
            t.Items(i).Value = "V";
        }
        EXPECT_EQ(names, c.names) << c.line;
        EXPECT_EQ(t.Render().at(0), c.rendered) << c.line;
    }
}

TEST(TemplateTags, SameNameTwiceGetsTwoItemsAndSetValueFillsBoth)
{
    TTemplateObject t;
    t.LoadFromText("[tg Header] and\n[tg header]");
    ASSERT_EQ(t.ItemCount(), 2);
    // SetValue matches "Header" and "header" alike, filling both items.
    t.SetValue("header", "H");
    EXPECT_EQ(Rendered(t), "H and\nH\n");
}

TEST(TemplatePadding, Modes)
{
    struct Case {
        const char* value;
        int width;
        int mode;
        const char* out;
    } cases[] = {
        {"ab", 5, 2, " ab  "}, {"abc", 6, 2, "  abc "}, {"abcdef", 3, 0, "abcdef"}, {"ab", 4, 0, "ab  "},
        {"ab", 4, 1, "  ab"},  {"ab", 4, 7, "ab"},      {"", 3, 2, "   "},          {"ab", 2, 1, "ab"},
    };
    // Mode 0 pads on the right and mode 1 on the left. Mode 7 returns the value unpadded, as does
    // any width no larger than the value.
    for (const auto& c : cases)
        EXPECT_EQ(PadText(c.value, c.width, c.mode), c.out) << c.value << " " << c.width << " " << c.mode;

    TTemplateObject t;
    t.LoadFromText("|[tg v]|");
    t.Items(0).Value = "ab";
    t.Items(0).Width = 5;
    t.Items(0).PadMode = 1;
    EXPECT_EQ(t.Render().at(0), "|   ab|");
}

TEST(TemplateFiles, LoadReplacesItemsAndFindsNamesWithoutCase)
{
    TempDir dir;
    std::ofstream(dir.File("First.HTM")) << "[tg one] [tg two]\r\n";
    std::ofstream(dir.File("second.htm")) << "x [tg three]\r\n";
    TTemplateObject t;
    t.LoadFromFile(dir.File("first.htm"));
    EXPECT_EQ(t.ItemCount(), 2);
    // A second load replaces the items rather than adding to them: two become one.
    t.LoadFromFile(dir.File("second.htm"));
    ASSERT_EQ(t.ItemCount(), 1);
    EXPECT_EQ(t.Items(0).Name, "three");
    t.Items(0).Value = "3";
    EXPECT_EQ(t.Render(), std::vector<std::string>{"x 3"});
}

TEST(TemplateFiles, MissingFileRaisesAndDropsTheOldItems)
{
    TempDir dir;
    std::ofstream(dir.File("a.htm")) << "[tg one]\n";
    TTemplateObject t;
    t.LoadFromFile(dir.File("a.htm"));
    const std::string missing = dir.File("nothere.htm");
    try {
        t.LoadFromFile(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "900 File \"" + missing + "\" does not exist.");
    }
    EXPECT_EQ(t.ItemCount(), 0);
    // The failed load clears the items but leaves TemplateLines as the earlier file gave them.
    EXPECT_EQ(t.TemplateLines, std::vector<std::string>{"[tg one]"});
}
