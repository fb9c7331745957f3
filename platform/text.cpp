/*
 * Implements the shared text helpers: trimming, ASCII case mapping and comparison, and an integer
 * parser driven by an IntegerSyntax. Every trim goes through TrimEnds, which returns a view into
 * the input, so only the string-returning variants copy. ParseInteger first removes the
 * surrounding text the syntax allows, then takes a sign and a base prefix. It then adds up digits
 * in unsigned arithmetic, checking for overflow before each step, and applies the low/high range
 * last.
 */
#include "platform/text.h"

namespace pellom {

namespace {

bool Trimmed(char c, TrimSet set)
{
    // Bytes >= 0x80 are not control bytes: compare unsigned.
    return set == TrimSet::Blanks ? (c == ' ' || c == '\t') : static_cast<unsigned char>(c) <= ' ';
}

std::string_view TrimEnds(std::string_view s, TrimSet set, bool left, bool right)
{
    size_t b = 0, e = s.size();
    while (left && b < e && Trimmed(s[b], set))
        ++b;
    // e > b keeps the right scan from crossing the left one, so an all-blank text gives an empty
    // view.
    while (right && e > b && Trimmed(s[e - 1], set))
        --e;
    return s.substr(b, e - b);
}

bool IsCSpace(char c)
{
    // Matches isspace in the C locale: tab through carriage return are the contiguous bytes 9 to
    // 13.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Only bases 10 and 16 occur; -1 ends the digit run, so a letter in decimal text stops the scan
// there.
int DigitValue(char c, int base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string_view TrimView(std::string_view s, TrimSet set)
{
    return TrimEnds(s, set, true, true);
}

std::string Trim(std::string_view s, TrimSet set)
{
    return std::string(TrimEnds(s, set, true, true));
}

std::string TrimLeft(std::string_view s, TrimSet set)
{
    return std::string(TrimEnds(s, set, true, false));
}

std::string TrimRight(std::string_view s, TrimSet set)
{
    return std::string(TrimEnds(s, set, false, true));
}

std::string AsciiUpper(std::string s)
{
    for (char& c : s)
        c = AsciiUpperChar(c);
    return s;
}

std::string AsciiLower(std::string s)
{
    for (char& c : s)
        c = AsciiLowerChar(c);
    return s;
}

bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i]))
            return false;
    return true;
}

std::optional<int64_t> ParseInteger(std::string_view text, const IntegerSyntax& syntax)
{
    using Around = IntegerSyntax::Around;
    std::string_view s = text;
    if (syntax.around == Around::Blanks)
        s = TrimView(s, TrimSet::Blanks);
    else if (syntax.around == Around::Controls)
        s = TrimView(s, TrimSet::Controls);
    else if (syntax.around == Around::LeadingSpace)
        while (!s.empty() && IsCSpace(s.front()))
            s.remove_prefix(1);

    size_t p = 0;
    bool neg = false;
    // A sign the syntax does not allow is left in place; no digit is read past it, so the parse
    // fails.
    if (p < s.size() && ((s[p] == '+' && syntax.plus) || (s[p] == '-' && syntax.minus)))
        neg = s[p++] == '-';
    int base = syntax.hex ? 16 : 10;
    // A prefix is read after the sign, so "-$1F" gives -31; when both prefixes are enabled, '$' is
    // tried first.
    if (syntax.dollarHex && p < s.size() && s[p] == '$') {
        base = 16;
        ++p;
    } else if (syntax.zeroXHex && p + 1 < s.size() && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) {
        base = 16;
        p += 2;
    }

    // Accumulated unsigned: INT64_MIN has no positive counterpart.
    const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t acc = 0;
    int digits = 0;
    for (; p < s.size(); ++p) {
        const int d = DigitValue(s[p], base);
        if (d < 0)
            break;
        // The count is checked before the digit is taken, so maxDigits 3 refuses a fourth digit
        // even when the digits are leading zeros.
        if (syntax.maxDigits > 0 && digits == syntax.maxDigits)
            return std::nullopt;
        ++digits;
        // Refuses when acc*base+d would exceed limit. Negative decimal example: limit is
        // 9223372036854775808; with acc 922337203685477580 and d 8, (limit-8)/10 is
        // 922337203685477580, which is not greater, so the digit is taken and acc reaches the
        // limit.
        if (acc > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return std::nullopt;
        acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // Trailing text is refused unless leading is set; with leading, "12ab" gives 12.
    if (digits == 0 || (p < s.size() && !syntax.leading))
        return std::nullopt;
    // acc equals limit only for a negative value of INT64_MIN, whose magnitude does not fit
    // int64_t, so that value is produced directly.
    const int64_t v = !neg ? static_cast<int64_t>(acc) : (acc == limit ? INT64_MIN : -static_cast<int64_t>(acc));
    if (v < syntax.low || v > syntax.high)
        return std::nullopt;
    return v;
}

} // namespace pellom
