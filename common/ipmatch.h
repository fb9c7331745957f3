// Matching a peer address against the entries of the allowed and refused
// address lists: masks ("192.168.*"), ranges ("10.0.0.2-10.0.0.9") and
// single addresses. Addresses compare numerically, an IPv4-mapped IPv6 peer
// ("::ffff:a.b.c.d") as the IPv4 address it carries, and an entry that is
// not well formed never matches.
#pragma once
#include <array>
#include <optional>
#include <string>

namespace pellom {

// Each '.'-field of mask (trimmed) is "*" or a number 0-255 that must equal
// the peer's field at the same place; the peer's later fields are not looked
// at. At most four fields.
bool MatchIPMask(const std::string& mask, const std::string& ip);
// low <= ip <= high numerically; an empty high means high = low. Both ends
// must be addresses of one family.
bool IPInRange(const std::string& low, const std::string& high, const std::string& ip);
// A mask when the entry holds '*', else a range "low-high" or one address.
bool MatchIPEntry(const std::string& entry, const std::string& ip);

// An address as 16 bytes (IPv4 in its mapped form); nullopt when malformed.
std::optional<std::array<unsigned char, 16>> ParseIPAddress(const std::string& text);

} // namespace pellom
