#include "platform/text.h"

#include <gtest/gtest.h>

using namespace pellom;
using namespace std::literals;

TEST(Text, TrimSets)
{
    struct Case {
        std::string_view s;
        TrimSet set;
        std::string_view both, left, right;
    };
    const Case cases[] = {
        {"", TrimSet::Controls, "", "", ""},
        {" \t\r\n", TrimSet::Controls, "", "", ""},
        {"\0 a b\x1F"sv, TrimSet::Controls, "a b", "a b\x1F", "\0 a b"sv},
        // 0x7F and bytes >= 0x80 are text, not blanks.
        {"\x7F x \xFA", TrimSet::Controls, "\x7F x \xFA", "\x7F x \xFA", "\x7F x \xFA"},
        {" \xA0x\xA0 ", TrimSet::Controls, "\xA0x\xA0", "\xA0x\xA0 ", " \xA0x\xA0"},
        // Blanks: spaces and tabs alone; a CR or a control byte stays.
        {" \tv a\t ", TrimSet::Blanks, "v a", "v a\t ", " \tv a"},
        {"\r v \r", TrimSet::Blanks, "\r v \r", "\r v \r", "\r v \r"},
        {" \x01 ", TrimSet::Blanks, "\x01", "\x01 ", " \x01"},
        {"\t \t", TrimSet::Blanks, "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrimView(c.s, c.set), c.both) << '"' << c.s << '"';
        EXPECT_EQ(Trim(c.s, c.set), c.both) << '"' << c.s << '"';
        EXPECT_EQ(TrimLeft(c.s, c.set), c.left) << '"' << c.s << '"';
        EXPECT_EQ(TrimRight(c.s, c.set), c.right) << '"' << c.s << '"';
    }
}

TEST(Text, AsciiCaseOnly)
{
    // Every byte: only A-Z and a-z change, whatever the locale.
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
        EXPECT_EQ(AsciiLowerChar(c), upper ? static_cast<char>(c + 32) : c) << i;
        EXPECT_EQ(AsciiUpperChar(c), lower ? static_cast<char>(c - 32) : c) << i;
    }
    EXPECT_EQ(AsciiUpper("ab\xC3\xA4z@[`{"), "AB\xC3\xA4Z@[`{");
    EXPECT_EQ(AsciiLower("AB\xC3\x84Z@[`{"), "ab\xC3\x84z@[`{");

    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"Admin", "aDMIN", true}, {"", "", true},           {"a", "", false},
        {"\xC4", "\xE4", false},  {"@", "`", false},         {"[", "{", false},
        {".LNK", ".lnk", true},   {"ab\0c"sv, "AB\0C"sv, true}, {"ab\0c"sv, "ab\0d"sv, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameText(c.a, c.b), c.same) << '"' << c.a << "\" / \"" << c.b << '"';
}
