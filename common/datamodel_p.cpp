#include "common/datamodel_p.h"

#include "common/records.h"

#include <optional>
#include <stdexcept>

namespace pellom::detail {

std::optional<int64_t> ParseInt(const std::string& s)
{
    if (s.empty())
        return std::nullopt;
    size_t p = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        p = 1;
    }
    if (p >= s.size())
        return std::nullopt;
    int64_t v = 0;
    for (; p < s.size(); ++p) {
        if (s[p] < '0' || s[p] > '9')
            return std::nullopt;
        if (v > (INT64_MAX - (s[p] - '0')) / 10)
            return std::nullopt;
        v = v * 10 + (s[p] - '0');
    }
    return neg ? -v : v;
}

std::string ReplaceBytes(const std::string& s, const std::string& from, const std::string& to)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (from.find(c) == std::string::npos)
            out += c;
        else
            out += to;
    }
    return out;
}

std::string EscapeMessage(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\r' || c == '|')
            out += kLineBreakMarker;
        else if (c != '\n')
            out += c;
    }
    return out;
}

} // namespace pellom::detail
