// Text helpers every layer shares: trimming and ASCII case. "Without regard
// to case" is ASCII case folding: bytes >= 0x80 (such as the 0xFA line-break
// marker of field strings, or UTF-8) are never changed, and the locale never
// takes part.
#pragma once
#include <string>
#include <string_view>

namespace pellom {

// What a trim removes at the ends: every byte up to ' ' (control bytes and
// space), or spaces and tabs alone (INI lines, reply fields).
enum class TrimSet { Controls, Blanks };

std::string_view TrimView(std::string_view s, TrimSet set = TrimSet::Controls);
std::string Trim(std::string_view s, TrimSet set = TrimSet::Controls);
std::string TrimLeft(std::string_view s, TrimSet set = TrimSet::Controls);
std::string TrimRight(std::string_view s, TrimSet set = TrimSet::Controls);

constexpr char AsciiLowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpperChar(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string AsciiUpper(std::string s);
std::string AsciiLower(std::string s);
bool SameText(std::string_view a, std::string_view b); // equal without regard to case

} // namespace pellom
