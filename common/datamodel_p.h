// Small helpers shared by the options, user and group files. Internal to
// pellom_common: other folders use the public headers.
#pragma once
#include "common/fields.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellom::detail {

// Every byte of S found in From replaced by To, byte for byte: the 0xFA
// marker must never be matched through case folding.
std::string ReplaceBytes(const std::string& s, const std::string& from, const std::string& to);

// Greeting and goodbye fields of user and group lines: CR and '|' become
// the 0xFA marker, LF is dropped.
std::string EscapeMessage(const std::string& s);

// The rights string of an account or a group: '0'/'1' for CanZip, CanUnzip,
// CanCopy, CanExec, CanChangePass, CanRead, CanWrite, CanMkd, CanDele,
// CanRmd. On reading, a blank field stands for read, write and make folder
// ("0000011100"), a shorter one is padded with '0', and only '1' grants.
template <class T>
std::string RightsToString(const T& x)
{
    const bool r[] = {x.CanZip,  x.CanUnzip, x.CanCopy, x.CanExec, x.CanChangePass,
                      x.CanRead, x.CanWrite, x.CanMkd,  x.CanDele, x.CanRmd};
    std::string s;
    for (bool b : r)
        s += b ? '1' : '0';
    return s;
}

template <class T>
void RightsFromString(T& x, const std::string& rights)
{
    std::string s = Trim(rights);
    if (s.empty())
        s = "0000011100";
    else
        s += "0000000000";
    bool* r[] = {&x.CanZip,  &x.CanUnzip, &x.CanCopy, &x.CanExec, &x.CanChangePass,
                 &x.CanRead, &x.CanWrite, &x.CanMkd,  &x.CanDele, &x.CanRmd};
    for (size_t i = 0; i < std::size(r); ++i)
        *r[i] = s[i] == '1';
}

} // namespace pellom::detail
