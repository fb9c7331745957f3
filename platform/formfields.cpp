/*
 * Parses a urlencoded form body into a map keyed by the decoded, lower-cased name. The constructor
 * splits the body once at '&' and '=', Decode handles '+' and %XX, and Get lower-cases the name it
 * looks up the same way.
 */
#include "platform/formfields.h"
#include "platform/text.h"

namespace pellom {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Example: "a%2Bb+c" gives "a+b c". "%4" at the end, or "%zz", stays as it is.
std::string Decode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

TFormFields::TFormFields(std::string_view body)
{
    size_t start = 0;
    // The <= lets an empty body or a trailing '&' yield an empty pair, which has no name and is
    // dropped.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        start = end + 1;
        const size_t eq = pair.find('=');
        // A pair without '=' is all name with an empty value: "flag" gives flag="".
        std::string name = AsciiLower(Decode(pair.substr(0, eq)));
        if (name.empty() || fields_.count(name))
            continue;
        fields_.emplace(std::move(name), eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1)));
    }
}

std::string TFormFields::Get(std::string_view name) const
{
    const auto it = fields_.find(AsciiLower(std::string(name)));
    return it == fields_.end() ? std::string() : it->second;
}

} // namespace pellom
