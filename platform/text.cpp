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
    while (right && e > b && Trimmed(s[e - 1], set))
        --e;
    return s.substr(b, e - b);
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

} // namespace pellom
