// Text helpers every layer shares: trimming, ASCII case, integers. "Without
// regard to case" is ASCII case folding: bytes >= 0x80 (such as the 0xFA
// line-break marker of field strings, or UTF-8) are never changed, and the
// locale never takes part.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellom {

// What a trim removes at the ends: every byte up to ' ' (control bytes and
// space), or spaces and tabs alone (INI lines, reply fields).
enum class TrimSet { Controls, Blanks };

std::string_view TrimView(std::string_view s, TrimSet set = TrimSet::Controls);
std::string Trim(std::string_view s, TrimSet set = TrimSet::Controls);
std::string TrimLeft(std::string_view s, TrimSet set = TrimSet::Controls);
std::string TrimRight(std::string_view s, TrimSet set = TrimSet::Controls);

constexpr char AsciiLowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpperChar(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string AsciiUpper(std::string s);
std::string AsciiLower(std::string s);
bool SameText(std::string_view a, std::string_view b); // equal without regard to case

// How an integer is written where it is read. The default is an optional
// sign and decimal digits, the whole text, any 64-bit value; each file
// format or protocol field keeps the form it has always taken.
struct IntegerSyntax {
    enum class Around {
        Nothing,      // the text is the number
        Blanks,       // spaces and tabs at both ends
        Controls,     // bytes up to ' ' at both ends (as Trim)
        LeadingSpace, // C white space (space, \t \n \v \f \r) before it, as strtol
    };
    Around around = Around::Nothing;
    bool plus = true;                          // a leading '+'
    bool minus = true;                         // a leading '-'
    bool dollarHex = false;                    // "$1F" is hex
    bool zeroXHex = false;                     // "0x1F" is hex
    bool hex = false;                          // hex digits without a prefix
    int maxDigits = 0;                         // more digits (leading zeros count) are refused; 0: any
    bool leading = false;                      // the number at the start, what follows ignored (as atoi)
    int64_t low = INT64_MIN, high = INT64_MAX; // a value outside is refused

    constexpr IntegerSyntax In(int64_t lowest, int64_t highest) const
    {
        IntegerSyntax s = *this;
        s.low = lowest;
        s.high = highest;
        return s;
    }
};

// Decimal digits alone: no sign, no blanks.
inline constexpr IntegerSyntax kDigitsOnly{.plus = false, .minus = false};
// The number at the start of the text, as atoi and strtol read it.
inline constexpr IntegerSyntax kLeadingInteger{.around = IntegerSyntax::Around::LeadingSpace, .leading = true};
// INI values: blanks around, a sign, decimal or hex ("$1F", "0x1F").
inline constexpr IntegerSyntax kIniInteger{
    .around = IntegerSyntax::Around::Blanks, .dollarHex = true, .zeroXHex = true};

// nullopt for text that is not a number of that syntax, an overflow, or a
// value out of the syntax's range.
std::optional<int64_t> ParseInteger(std::string_view text, const IntegerSyntax& syntax = {});

inline std::optional<int64_t> ParseIniInteger(std::string_view text)
{
    return ParseInteger(text, kIniInteger);
}

// A number edit of the configuration forms: an INI integer, def for any
// other typing.
inline long long StrToIntDef(std::string_view text, long long def)
{
    return ParseIniInteger(text).value_or(def);
}

} // namespace pellom
