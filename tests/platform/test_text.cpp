/*
 * Tests the byte-level text helpers: trimming with two blank sets, ASCII-only case mapping and
 * comparison, and integer parsing under configurable syntaxes. Each test is table-driven. A local
 * Case struct lists inputs and expected results, and one loop checks every row. The loop streams
 * the input into each failure message so the failing row can be found. The IntegerSyntax constants
 * are constexpr values built once and shared by the parse table by reference.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

using namespace pellom;
using namespace std::literals;

TEST(Text, TrimSets)
{
    // Each row holds the expected result of trimming both ends, only the left, and only the right.
    // The rows show that Controls strips space and bytes 0x00–0x1F, while Blanks strips only space
    // and tab.
    struct Case {
        std::string_view s;
        TrimSet set;
        std::string_view both, left, right;
    };
    // Rows with an embedded NUL use the sv literal so the zero byte is kept in the view. A plain
    // char pointer would end the text at that NUL.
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
        // TrimView and Trim are held to the same expected text, so the view and string forms must
        // never disagree.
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
        // i covers all 256 byte values, including those that are negative where char is signed.
        // Those values must compare unequal to every letter.
        const char c = static_cast<char>(i);
        const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
        // The expected change is exactly 32, the distance from 'A' (65) to 'a' (97). Every other
        // byte must map to itself.
        EXPECT_EQ(AsciiLowerChar(c), upper ? static_cast<char>(c + 32) : c) << i;
        EXPECT_EQ(AsciiUpperChar(c), lower ? static_cast<char>(c - 32) : c) << i;
    }
    // The UTF-8 pairs C3 A4 and C3 84 pass through untouched. The neighbours of the letter ranges
    // ('@', '[', '`', '{') also stay unchanged.
    EXPECT_EQ(AsciiUpper("ab\xC3\xA4z@[`{"), "AB\xC3\xA4Z@[`{");
    EXPECT_EQ(AsciiLower("AB\xC3\x84Z@[`{"), "ab\xC3\x84z@[`{");

    struct Case {
        std::string_view a, b;
        bool same;
    };
    // "\xC4"/"\xE4" and "@"/"`" each differ by exactly 32, yet they must not match, so only A–Z
    // and a–z fold. The NUL rows require the full length to be compared, not just the text up to
    // the first zero.
    const Case cases[] = {
        {"Admin", "aDMIN", true},
        {"", "", true},
        {"a", "", false},
        {"\xC4", "\xE4", false},
        {"@", "`", false},
        {"[", "{", false},
        {".LNK", ".lnk", true},
        {"ab\0c"sv, "AB\0C"sv, true},
        {"ab\0c"sv, "ab\0d"sv, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameText(c.a, c.b), c.same) << '"' << c.a << "\" / \"" << c.b << '"';
}

namespace {

using Around = IntegerSyntax::Around;

constexpr IntegerSyntax kDecimal{};
// In narrows a syntax to a value range. Here the default syntax is limited to int32, and kOctet
// limits kDigitsOnly to 0..255.
constexpr IntegerSyntax kInt32 = kDecimal.In(INT32_MIN, INT32_MAX);
// Each designated initializer changes one field. Every other field keeps its default: both signs
// allowed, decimal digits, the whole text.
constexpr IntegerSyntax kBlanks{.around = Around::Blanks};
constexpr IntegerSyntax kControls{.around = Around::Controls};
constexpr IntegerSyntax kCSpace{.around = Around::LeadingSpace};
constexpr IntegerSyntax kDollar{.dollarHex = true};
constexpr IntegerSyntax kHex{.zeroXHex = true, .hex = true};
constexpr IntegerSyntax kNoPlus{.plus = false};
constexpr IntegerSyntax kNoMinus{.minus = false};
constexpr IntegerSyntax kNineDigits{.maxDigits = 9};
constexpr IntegerSyntax kOctet = kDigitsOnly.In(0, 255);

} // namespace

TEST(Text, ParseIntegerSyntaxes)
{
    struct Case {
        const char* name;
        const IntegerSyntax& syntax;
        std::string_view text;
        std::optional<int64_t> want;
    };
    // The alias keeps the rows that must fail short.
    const std::nullopt_t no = std::nullopt;
    // The limit rows pin the int64 edges. 9223372036854775807 parses, and one more is rejected.
    // The negative side accepts INT64_MIN, whose magnitude is one above INT64_MAX. Hex mirrors
    // this: 8000000000000000 (2^63) fails unsigned but parses with a minus. Under kNineDigits,
    // "0000000001" is refused, so leading zeros count toward maxDigits. Under kOctet, "0255" is
    // accepted because the range check looks at the value, not the written length.
    const Case cases[] = {
        // The default: sign and decimal digits, the whole text.
        {"decimal", kDecimal, "42", 42},
        {"decimal", kDecimal, "+42", 42},
        {"decimal", kDecimal, "-42", -42},
        {"decimal", kDecimal, "-0", 0},
        {"decimal", kDecimal, "007", 7},
        {"decimal", kDecimal, "", no},
        {"decimal", kDecimal, "+", no},
        {"decimal", kDecimal, "-", no},
        {"decimal", kDecimal, "+-5", no},
        {"decimal", kDecimal, "--5", no},
        {"decimal", kDecimal, " 5", no},
        {"decimal", kDecimal, "5 ", no},
        {"decimal", kDecimal, "5x", no},
        {"decimal", kDecimal, "1e3", no},
        {"decimal", kDecimal, "0x10", no},
        {"decimal", kDecimal, "$10", no},
        {"decimal", kDecimal, "\xD9\xA3", no}, // an Arabic-Indic digit is no digit
        {"decimal", kDecimal, "5\0"sv, no},
        {"decimal", kDecimal, "9223372036854775807", INT64_MAX},
        {"decimal", kDecimal, "9223372036854775808", no},
        {"decimal", kDecimal, "-9223372036854775808", INT64_MIN},
        {"decimal", kDecimal, "-9223372036854775809", no},
        {"decimal", kDecimal, "99999999999999999999999", no},
        {"int32", kInt32, "2147483647", INT32_MAX},
        {"int32", kInt32, "2147483648", no},
        {"int32", kInt32, "-2147483648", INT32_MIN},
        {"int32", kInt32, "-2147483649", no},
        {"int32", kInt32, "4294975997", no}, // not 8701 by truncation
        // Blanks around: spaces and tabs alone.
        {"blanks", kBlanks, " \t-7\t ", -7},
        {"blanks", kBlanks, "\r7", no},
        {"blanks", kBlanks, "- 7", no},
        {"blanks", kBlanks, " ", no},
        // Control bytes and spaces around.
        {"controls", kControls, "\r\n 7\x01", 7},
        {"controls", kControls, "7\x7F", no}, // DEL is no control byte to trim
        // C white space before the number only.
        {"c-space", kCSpace, " \t\n\v\f\r+7", 7},
        {"c-space", kCSpace, "7 ", no},
        {"c-space", kCSpace, "\x01 7", no},
        // Hex forms.
        {"dollar", kDollar, "$1F", 31},
        {"dollar", kDollar, "-$1f", -31},
        {"dollar", kDollar, "$", no},
        {"dollar", kDollar, "$-1", no},
        {"dollar", kDollar, "0x1F", no},
        {"dollar", kDollar, "1F", no},
        {"hex", kHex, "1a", 26},
        {"hex", kHex, "0X1a", 26},
        {"hex", kHex, "0x", no},
        {"hex", kHex, "$1a", no},
        {"hex", kHex, "7fffffffffffffff", INT64_MAX},
        {"hex", kHex, "8000000000000000", no},
        {"hex", kHex, "-8000000000000000", INT64_MIN},
        {"ini", kIniInteger, " $ff ", 255},
        {"ini", kIniInteger, "\t0x10", 16},
        {"ini", kIniInteger, "-0x10", -16},
        {"ini", kIniInteger, "0x", no},
        {"ini", kIniInteger, "$0x1", no},
        {"ini", kIniInteger, "12", 12},
        {"ini", kIniInteger, "0", 0},
        // Signs.
        {"no plus", kNoPlus, "+1", no},
        {"no plus", kNoPlus, "-1", -1},
        {"no minus", kNoMinus, "+1", 1},
        {"no minus", kNoMinus, "-1", no},
        {"digits", kDigitsOnly, "123", 123},
        {"digits", kDigitsOnly, "+1", no},
        {"digits", kDigitsOnly, "-1", no},
        // Digit counts and ranges.
        {"nine digits", kNineDigits, "-999999999", -999999999},
        {"nine digits", kNineDigits, "0000000001", no},
        {"nine digits", kNineDigits, "1234567890", no},
        {"octet", kOctet, "255", 255},
        {"octet", kOctet, "256", no},
        {"octet", kOctet, "0255", 255},
        // The number at the start (atoi).
        {"leading", kLeadingInteger, " 8701abc", 8701},
        {"leading", kLeadingInteger, "-12-3", -12},
        {"leading", kLeadingInteger, "12 3", 12},
        {"leading", kLeadingInteger, "abc", no},
        {"leading", kLeadingInteger, "- 1", no},
        {"leading", kLeadingInteger, "", no},
        {"leading", kLeadingInteger, "99999999999999999999x", no},
    };
    // A failure names the syntax row and quotes the text.
    for (const Case& c : cases)
        EXPECT_EQ(ParseInteger(c.text, c.syntax), c.want) << c.name << " \"" << c.text << '"';
}
