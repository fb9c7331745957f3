/*
 * Tests the text helpers used by the record files. They count and pick separated fields, test list
 * membership, change case and trim, detect control bytes, replace text ignoring case and match
 * file masks with '*' and '?'. In these cases bytes at 0x80 and above, such as the 0xFA line
 * marker, are neither case-folded nor trimmed.
 */
#include "common/fields.h"

#include <gtest/gtest.h>

using namespace pellom;

TEST(Fields, CountAndGet)
{
    // An empty string is one empty field, and a trailing separator adds an empty last field.
    EXPECT_EQ(CountFields("", '|'), 1);
    EXPECT_EQ(CountFields("a|b|", '|'), 3);
    struct Case {
        const char* s;
        int index;
        char sep;
        const char* want;
    };
    // Indices are 1-based; 0, negative and past-the-end indices give an empty string, and each
    // field comes back trimmed of blanks, tabs and CR/LF.
    const Case cases[] = {
        {"a | b |c", 2, '|', "b"},   {"a|b", 3, '|', ""},    {"a|b", 0, '|', ""},   {"a|b", -1, '|', ""},
        {"x", 1, '|', "x"},          {"a||c", 2, '|', ""},   {"a||c", 3, '|', "c"}, {"a|b|", 3, '|', ""},
        {"\t a\r\n|b", 1, '|', "a"}, {"p*q*r", 3, '*', "r"}, {"", 1, '|', ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetField(c.s, c.index, c.sep), c.want) << c.s << " #" << c.index;
    // Marker bytes are not blanks.
    EXPECT_EQ(GetField("\xFA"
                       "a\xFA|b",
                       1, '|'),
              "\xFA"
              "a\xFA");
}

TEST(Fields, FieldInList)
{
    struct Case {
        const char* list;
        const char* value;
        char sep;
        bool want;
    };
    // List entries are trimmed and compared ignoring case, but the value is not trimmed; an empty
    // value matches any list, even an empty one.
    const Case cases[] = {
        {"1, 2,3", "2", ',', true},
        {"1,2", "", ',', true},
        {"", "", ',', true},
        {"", "1", ',', false},
        {"admin;guests", "Admin", ';', true},
        {"admin;guests", "guest", ';', false},
        {"a, b", " b", ',', false}, // Value is not trimmed
    };
    for (const Case& c : cases)
        EXPECT_EQ(FieldInList(c.list, c.value, c.sep), c.want) << '"' << c.list << "\" / \"" << c.value << '"';
}

TEST(Fields, TextHelpers)
{
    EXPECT_EQ(RepeatChar('-', 3), "---");
    EXPECT_EQ(RepeatChar('-', 0), "");
    // A negative count gives an empty string, as zero does.
    EXPECT_EQ(RepeatChar('-', -2), "");
    EXPECT_EQ(AsciiUpper("ab\xFA\xE4z"), "AB\xFA\xE4Z");
    EXPECT_EQ(AsciiLower("AB\xDA\xC4Z"), "ab\xDA\xC4z");
    EXPECT_TRUE(SameText("Admin", "aDMIN"));
    // SameText folds ASCII letters only, so the bytes 0xC4 and 0xE4 stay different.
    EXPECT_FALSE(SameText("\xC4", "\xE4"));
    // Blanks, tabs and CR/LF are removed from both ends, but 0xFA is kept.
    EXPECT_EQ(Trim(" \t\xFA x \xFA\r\n"), "\xFA x \xFA");
    EXPECT_EQ(TrimLeft("  a "), "a ");
    EXPECT_EQ(TrimRight("  a "), "  a");
    EXPECT_TRUE(HasWildcards("a?"));
    EXPECT_TRUE(HasWildcards("*"));
    EXPECT_FALSE(HasWildcards("a.b"));
}

TEST(Fields, ControlBytes)
{
    // Every byte value is checked; only 0x00 to 0x1F and 0x7F count as control bytes.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(HasControlBytes(std::string("a") + char(c) + "b"), c < 0x20 || c == 0x7f) << c;
    EXPECT_FALSE(HasControlBytes(""));
    // A string_view with an explicit length carries the NUL byte, which would end a C string.
    EXPECT_TRUE(HasControlBytes(std::string_view("\0", 1)));
}

TEST(Fields, ReplaceAllText)
{
    struct Case {
        const char* s;
        const char* find;
        const char* replace;
        const char* want;
    };
    // Find is matched ignoring ASCII case, and scanning resumes after each inserted text. A
    // replacement that contains Find, or a join that forms a new match, is therefore not replaced
    // again. An empty Find leaves the text unchanged.
    const Case cases[] = {
        {"Path %%USER%%\\x", "%%user%%", "bob", "Path bob\\x"},
        {"%%USER%% and %%user%%", "%%User%%", "Ann", "Ann and Ann"},
        {"aabb", "ab", "", "ab"},                                       // no rescanning of the joined text
        {"user %%USER%%", "%%USER%%", "x%%user%%y", "user x%%user%%y"}, // Replace contains Find: still ends
        {"aaa", "a", "aa", "aaaaaa"},
        {"abc", "", "x", "abc"},
        {"", "a", "b", ""},
        {"line\xFA"
         "next",
         "\xFA", "|", "line|next"},
        {"\xDA", "\xFA", "|", "\xDA"}, // no case folding outside ASCII
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceAllText(c.s, c.find, c.replace), c.want) << c.s << " / " << c.find;
}

TEST(Fields, MatchMask)
{
    struct Case {
        const char* name;
        const char* mask;
        bool want;
    };
    // '*' matches any run, including none, and '?' exactly one character; the whole name must
    // match, so "*.txt" misses "report.txt.bak" and an empty mask matches no name.
    const Case cases[] = {
        {"anything", "*", true},
        {"", "*", true},
        {"a.b", "*.*", true},
        {"ab", "*.*", false},
        {"a.b", "?.?", true},
        {"ab", "a?b", false},
        {"axb", "a?b", true},
        {"abxabcd", "*ab?d", true},
        {"abxabd", "*ab?d", false},
        {"report.txt", "*.txt", true},
        {"report.txt.bak", "*.txt", false},
        {"a.txt", "a.txt", true},
        {"a.txt", "a.tx", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*x", false},
        {"abc", "abc*", true},
        {"abc", "*abc*", true},
        {"abc", "????", false},
        {"abc", "???", true},
        {"abc", "*?", true},
        {"", "?", false},
        {"aXb", "a*b*", true},
        {"a", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchMask(c.name, c.mask), c.want) << c.name << " ~ " << c.mask;
}

TEST(Fields, MaskLists)
{
    MaskList list;
    BuildMaskList("", list);
    // An empty mask text becomes the single mask "*".
    EXPECT_EQ(list, MaskList{"*"});
    BuildMaskList("*.TXT; *.doc ;;*.txt", list);
    // Masks are split on ';', trimmed and lower-cased; the empty piece between ";;" stays as an
    // empty mask, while a trailing ';' adds none.
    EXPECT_EQ(list, (MaskList{"", "*.doc", "*.txt", "*.txt"})); // sorted, duplicates kept
    BuildMaskList("a;", list);
    EXPECT_EQ(list, MaskList{"a"});

    struct Case {
        const char* name;
        const char* masks;
        bool want;
    };
    const Case cases[] = {
        {"Report.TXT", "*.txt;*.doc", true},
        {"a.doc", "*.txt; *.doc", true},
        {"a.pdf", "*.txt;*.doc", false},
        {"readme", "*.*", true},
        {"readme", "", true},
        {"any.thing", "", true},
        {"readme", "readme", false},
        {"readme", "readme.", true},
    };
    // Matching ignores case; a name with no dot matches "*.*", and an empty mask text matches any
    // name.
    for (const Case& c : cases)
        EXPECT_EQ(MatchFileMasks(c.name, c.masks), c.want) << c.name << " ~ " << c.masks;

    // A null list or an empty one matches any name.
    EXPECT_TRUE(MatchMaskList("x", nullptr));
    MaskList empty;
    EXPECT_TRUE(MatchMaskList("x", &empty));
}
