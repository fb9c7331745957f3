#include "platform/textlines.h"

#include <gtest/gtest.h>

using pellom::SplitTextLines;
using Lines = std::vector<std::string>;

TEST(TextLines, EveryBreakEndsALine)
{
    const struct {
        const char* text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\n\r\nb", {"a", "", "b"}}, // LF, then CR LF: one empty line between
        {"a\n\rb", {"a", "", "b"}},   // LF CR is two breaks
        {"\n", {""}},
        {"a\r\n\r\n", {"a", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitTextLines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
}
