/*
 * Byte-level rewriting of text fields for the record files: swapping chosen bytes for a string,
 * and folding a message's line breaks and '|' into the marker.
 */
#include "common/datamodel_p.h"

#include "common/records.h"

#include <optional>
#include <stdexcept>

namespace pellom::detail {

std::string ReplaceBytes(const std::string& s, const std::string& from, const std::string& to)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Each matching byte gets the whole To text, so ReplaceBytes("a|b", "|", "") gives "ab".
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
        // A CR LF pair becomes one marker, because the LF is dropped.
        if (c == '\r' || c == '|')
            out += kLineBreakMarker;
        else if (c != '\n')
            out += c;
    }
    return out;
}

} // namespace pellom::detail
