/*
 * Matches peer addresses against IP list entries: a dotted mask with '*' fields, a single address,
 * or a low-high range. Addresses parse into 16 bytes, with IPv4 held as an IPv4-mapped IPv6
 * address, so ranges compare byte by byte in either family.
 */
#include "common/ipmatch.h"

#include "common/fields.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace pellom {

namespace {

using Addr = std::array<unsigned char, 16>;

// A decimal field of 1 to 3 digits, 0-255 ("0255" is refused).
constexpr IntegerSyntax kOctet = IntegerSyntax{.plus = false, .minus = false, .maxDigits = 3}.In(0, 255);

// Empty fields are kept: "1..2" gives three parts and "" gives one empty part.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            break;
        start = p + 1;
    }
    return out;
}

std::optional<std::array<int, 4>> ParseIPv4(const std::string& text)
{
    std::vector<std::string> f = Split(text, '.');
    if (f.size() != 4)
        return std::nullopt;
    std::array<int, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
        const auto o = ParseInteger(f[i], kOctet);
        if (!o)
            return std::nullopt;
        out[i] = static_cast<int>(*o);
    }
    return out;
}

bool IsMappedV4(const Addr& a)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.data(), prefix, 12) == 0;
}

} // namespace

std::optional<Addr> ParseIPAddress(const std::string& text)
{
    const std::string t = Trim(text);
    // Dotted IPv4 is tried first and stored as ::ffff:a.b.c.d. Anything else that contains a ':'
    // goes to inet_pton as IPv6.
    if (auto v4 = ParseIPv4(t)) {
        Addr a{};
        a[10] = a[11] = 0xFF;
        for (size_t i = 0; i < 4; ++i)
            a[12 + i] = (unsigned char)(*v4)[i];
        return a;
    }
    if (t.find(':') == std::string::npos)
        return std::nullopt;
    Addr a{};
    if (::inet_pton(AF_INET6, t.c_str(), a.data()) != 1)
        return std::nullopt;
    return a;
}

bool MatchIPMask(const std::string& mask, const std::string& ip)
{
    auto peer = ParseIPAddress(ip);
    // Masks match IPv4 peers only, so an IPv6 peer never matches.
    if (!peer || !IsMappedV4(*peer))
        return false;
    std::vector<std::string> fields = Split(mask, '.');
    if (fields.size() > 4)
        return false;
    // Check the whole mask first: a malformed one never matches.
    std::vector<int> want;
    for (const std::string& raw : fields) {
        std::string f = Trim(raw);
        if (f == "*") {
            want.push_back(-1);
            continue;
        }
        const auto o = ParseInteger(f, kOctet);
        if (!o)
            return false;
        want.push_back(static_cast<int>(*o));
    }
    // Only the mask's own fields are compared, so a shorter mask matches a prefix: "192.168.*"
    // matches 192.168.5.9. A '*' field (-1) matches any octet.
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] >= 0 && want[i] != (*peer)[12 + i])
            return false;
    return true;
}

bool IPInRange(const std::string& low, const std::string& high, const std::string& ip)
{
    // An empty High makes a range of one address.
    const std::string hi = Trim(high).empty() ? low : high;
    auto lo = ParseIPAddress(low);
    auto up = ParseIPAddress(hi);
    auto peer = ParseIPAddress(ip);
    if (!lo || !up || !peer)
        return false;
    if (IsMappedV4(*lo) != IsMappedV4(*up))
        return false;
    return *lo <= *peer && *peer <= *up;
}

bool MatchIPEntry(const std::string& entry, const std::string& ip)
{
    // Any '*' makes the entry a mask. Otherwise the entry is split at '-', each part is trimmed,
    // and an entry with more than one '-' is refused.
    if (entry.find('*') != std::string::npos)
        return MatchIPMask(entry, ip);
    std::vector<std::string> parts = Split(entry, '-');
    if (parts.size() > 2)
        return false;
    return IPInRange(Trim(parts[0]), parts.size() > 1 ? Trim(parts[1]) : std::string(), ip);
}

} // namespace pellom
