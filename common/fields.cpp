/*
 * Text helpers for '|'- and ';'-separated records: 1-based field access with trimming,
 * case-insensitive list membership and replacement, escaping of control bytes and hidden Unicode
 * characters, and file-mask matching. BuildMaskList first splits, trims and lower-cases the masks;
 * MatchMaskList then lower-cases the name and tries each mask with MatchMask.
 */
#include "common/fields.h"

#include <algorithm>

namespace pellom {

int CountFields(const std::string& s, char sep)
{
    // One more field than separators: an empty string counts as one field, and "a|b|" counts as
    // three.
    return static_cast<int>(std::count(s.begin(), s.end(), sep)) + 1;
}

std::string_view RawField(std::string_view s, int index, char sep)
{
    // Indexes start at 1; zero, negative indexes and any index past the last field give an empty
    // view. With "a|b|c", index 2 gives b, 3 gives c and 4 gives empty. The view points into s,
    // which must outlive it.
    if (index <= 0)
        return {};
    size_t start = 0;
    for (int i = 1; i < index; ++i) {
        const size_t p = s.find(sep, start);
        if (p == std::string_view::npos)
            return {};
        start = p + 1;
    }
    const size_t end = s.find(sep, start);
    return s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string GetField(const std::string& s, int index, char sep)
{
    return Trim(RawField(s, index, sep));
}

bool FieldInList(const std::string& list, const std::string& value, char sep)
{
    const std::string want = AsciiUpper(value);
    // With the separator appended, the loop always ends on an empty field, so an empty value
    // matches any list; fields are compared trimmed and upper-cased, so "a; B" contains "b".
    const std::string all = list + sep; // the extra empty field is intended
    size_t start = 0;
    for (;;) {
        size_t p = all.find(sep, start);
        std::string field = p == std::string::npos ? all.substr(start) : all.substr(start, p - start);
        if (AsciiUpper(Trim(field)) == want)
            return true;
        if (p == std::string::npos)
            return false;
        start = p + 1;
    }
}

std::string RepeatChar(char ch, int count)
{
    // Zero or a negative count gives an empty string instead of a huge size_t length.
    return count > 0 ? std::string(static_cast<size_t>(count), ch) : std::string();
}

std::string ReplaceAllText(const std::string& s, const std::string& find, const std::string& replace)
{
    if (find.empty())
        return s;
    // Matches are found in lower-cased copies and their positions used on s, which relies on
    // AsciiLower keeping every byte in place; text outside the matches keeps its original case.
    const std::string lowFind = AsciiLower(find);
    const std::string lowS = AsciiLower(s);
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    // Left to right, never rescanning inserted text, so a Replace that
    // contains Find still ends.
    for (;;) {
        size_t hit = lowS.find(lowFind, pos);
        if (hit == std::string::npos) {
            out.append(s, pos, std::string::npos);
            return out;
        }
        out.append(s, pos, hit - pos);
        out += replace;
        // Skips past the match in s: with s "aXa", find "x" and replace "xx", the result is "axxa"
        // and the loop ends.
        pos = hit + find.size();
    }
}

bool IsHiddenCharacter(char32_t c)
{
    // Code points that show nothing or change how text is shown: C0 and C1 controls with DEL, the
    // soft hyphen, zero-width and format characters, direction marks, embeddings and overrides,
    // the byte-order mark, interlinear annotation marks and tag characters.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

namespace {

// The length of the UTF-8 character at s[i] when it is a hidden one
// (0 otherwise, also for bytes that are no UTF-8).
size_t HiddenCharacterAt(std::string_view s, size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: C2-DF two bytes, E0-EF three, F0-F4 four. ASCII,
    // continuation bytes, C0 and C1 give 0; F5 and above land in the three-byte branch and are
    // rejected by the next test.
    const size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || b >= 0xF5 || i + n > s.size())
        return 0;
    // 0x7F >> n keeps the lead byte's payload bits (5, 4 or 3 for n = 2, 3, 4); the bytes E2 80 8B
    // build 2, then 0x80, then 0x200B, a hidden character, so 3 is returned.
    char32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (cont & 0x3F);
    }
    return IsHiddenCharacter(c) ? n : 0;
}

} // namespace

std::string EscapeControlBytes(std::string_view s, std::string_view extra)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    auto escape = [&out](unsigned char b) {
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 15];
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const auto b = static_cast<unsigned char>(c);
        // Bytes below 0x20, DEL and any byte listed in extra become %XX with upper-case hex, so a
        // line feed becomes %0A.
        if (b < 0x20 || b == 0x7F || extra.find(c) != std::string_view::npos) {
            escape(b);
        } else if (const size_t n = b >= 0x80 ? HiddenCharacterAt(s, i) : 0) {
            for (size_t k = 0; k < n; ++k)
                escape(static_cast<unsigned char>(s[i + k]));
            // Only n - 1, because the loop's own increment steps over the last byte.
            i += n - 1;
        } else {
            out += c;
        }
    }
    return out;
}

bool HasWildcards(const std::string& s)
{
    return s.find_first_of("*?") != std::string::npos;
}

void BuildMaskList(const std::string& masks, MaskList& list)
{
    list.clear();
    // No masks means every name matches.
    if (masks.empty()) {
        list.push_back("*");
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t p = masks.find(';', start);
        if (p == std::string::npos) {
            // A trailing ';' adds no empty mask, but an empty mask between two separators is kept;
            // "*.TXT; a?c;" gives "*.txt" and "a?c".
            if (start < masks.size())
                list.push_back(AsciiLower(Trim(masks.substr(start))));
            break;
        }
        list.push_back(AsciiLower(Trim(masks.substr(start, p - start))));
        start = p + 1;
    }
    // The order has no effect on MatchMaskList's result, which tries masks until one hits.
    std::sort(list.begin(), list.end());
}

bool MatchMask(const std::string& name, const std::string& mask)
{
    // Two fast paths: "*" takes every name, and "*.*" takes any name with a dot, which after
    // MatchMaskList adds its dot is every name.
    if (mask == "*")
        return true;
    if (mask == "*.*")
        return name.find('.') != std::string::npos;
    // Without wildcards the comparison is exact and case-sensitive; MatchMaskList lower-cases the
    // name, and BuildMaskList has already lower-cased the mask.
    if (!HasWildcards(mask))
        return name == mask;
    // Wildcard match that backtracks to the last '*', so every real match is
    // found: '*' takes any run of characters, '?' exactly one.
    size_t n = 0, m = 0;
    size_t starM = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            ++m;
            ++n;
        } else if (starM != std::string::npos) {
            // The star takes one more character and matching resumes after it: name "abcbd" with
            // mask "a*bd" fails at c, retries, and matches with the star taking "bc".
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Trailing stars may match nothing, so they are skipped before requiring that the whole mask
    // was used.
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

bool MatchMaskList(const std::string& name, const MaskList* list)
{
    // A null or empty list admits every name.
    if (!list || list->empty())
        return true;
    std::string n = AsciiLower(name);
    // A name without a dot gets one, so "README" is tried as "readme." and matches the mask "*.".
    if (n.find('.') == std::string::npos)
        n += '.';
    for (const std::string& mask : *list)
        if (MatchMask(n, mask))
            return true;
    return false;
}

bool MatchFileMasks(const std::string& name, const std::string& masks)
{
    // The list is built anew on each call; an empty masks string becomes "*" and matches
    // everything.
    MaskList list;
    BuildMaskList(masks, list);
    return MatchMaskList(name, &list);
}

} // namespace pellom
