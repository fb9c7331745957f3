#include "common/fields.h"

#include <algorithm>

namespace pellom {

int CountFields(const std::string& s, char sep)
{
    return static_cast<int>(std::count(s.begin(), s.end(), sep)) + 1;
}

std::string_view RawField(std::string_view s, int index, char sep)
{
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

std::string EscapeControlBytes(std::string_view s, std::string_view extra)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || extra.find(c) != std::string_view::npos) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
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
