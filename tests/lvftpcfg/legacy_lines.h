// Lines of the older product version's user file, as the import reads them.
#pragma once
#include "lvftpcfg/importpellom.h"

#include <string>
#include <vector>

// The stored form of a plain password under the shipped alphabets.
inline std::string OldStored(const std::string& plain)
{
    const pellom::LegacyPasswordAlphabets& a = pellom::LegacyAlphabets();
    std::string s = plain;
    for (char& c : s)
        for (size_t g = 0; g < 3; ++g) {
            size_t p = a.plain[g].find(c);
            if (p != std::string::npos) {
                c = a.stored[g][p];
                break;
            }
        }
    return s;
}

// Fields joined by the older file's separator, the byte 0xB7.
inline std::string OldLine(const std::vector<std::string>& fields)
{
    std::string s;
    for (size_t i = 0; i < fields.size(); ++i)
        s += (i ? "\xB7" : "") + fields[i];
    return s;
}
