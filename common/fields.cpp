#include "common/fields.h"

#include <algorithm>

namespace pellom {

namespace {

char Up(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char Low(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes >= 0x80 are not control characters: compare unsigned.
bool IsTrimmed(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

} // namespace

std::string AsciiUpper(std::string s)
{
    for (char& c : s)
        c = Up(c);
    return s;
}

std::string AsciiLower(std::string s)
{
    for (char& c : s)
        c = Low(c);
    return s;
}

bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Low(a[i]) != Low(b[i]))
            return false;
    return true;
}

bool HasControlBytes(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string_view TrimView(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsTrimmed(s[b]))
        ++b;
    while (e > b && IsTrimmed(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string Trim(const std::string& s)
{
    return std::string(TrimView(s));
}

std::string TrimLeft(const std::string& s)
{
    size_t b = 0;
    while (b < s.size() && IsTrimmed(s[b]))
        ++b;
    return s.substr(b);
}

std::string TrimRight(const std::string& s)
{
    size_t e = s.size();
    while (e > 0 && IsTrimmed(s[e - 1]))
        --e;
    return s.substr(0, e);
}

int CountFields(const std::string& s, char sep)
{
    return static_cast<int>(std::count(s.begin(), s.end(), sep)) + 1;
}

std::string GetField(const std::string& s, int index, char sep)
{
    if (index <= 0)
        return {};
    size_t start = 0;
    for (int i = 1; i < index; ++i) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos)
            return {};
        start = p + 1;
    }
    size_t end = s.find(sep, start);
    return Trim(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

bool FieldInList(const std::string& list, const std::string& value, char sep)
{
    const std::string want = AsciiUpper(value);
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
    return count > 0 ? std::string(static_cast<size_t>(count), ch) : std::string();
}

std::string ReplaceAllText(const std::string& s, const std::string& find, const std::string& replace)
{
    if (find.empty())
        return s;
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
        pos = hit + find.size();
    }
}

bool HasWildcards(const std::string& s)
{
    return s.find_first_of("*?") != std::string::npos;
}

void BuildMaskList(const std::string& masks, MaskList& list)
{
    list.clear();
    if (masks.empty()) {
        list.push_back("*");
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t p = masks.find(';', start);
        if (p == std::string::npos) {
            if (start < masks.size())
                list.push_back(AsciiLower(Trim(masks.substr(start))));
            break;
        }
        list.push_back(AsciiLower(Trim(masks.substr(start, p - start))));
        start = p + 1;
    }
    std::sort(list.begin(), list.end());
}

bool MatchMask(const std::string& name, const std::string& mask)
{
    if (mask == "*")
        return true;
    if (mask == "*.*")
        return name.find('.') != std::string::npos;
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
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

bool MatchMaskList(const std::string& name, const MaskList* list)
{
    if (!list || list->empty())
        return true;
    std::string n = AsciiLower(name);
    if (n.find('.') == std::string::npos)
        n += '.';
    for (const std::string& mask : *list)
        if (MatchMask(n, mask))
            return true;
    return false;
}

bool MatchFileMasks(const std::string& name, const std::string& masks)
{
    MaskList list;
    BuildMaskList(masks, list);
    return MatchMaskList(name, &list);
}

} // namespace pellom
