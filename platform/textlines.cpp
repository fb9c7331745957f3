/*
 * Splits text into lines by scanning for LF or CR, with CR LF taken as one break; a break at the
 * very end adds no empty line, because the loop stops once start reaches the size.
 */
#include "platform/textlines.h"

namespace pellom {

std::vector<std::string> SplitTextLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    const size_t n = text.size();
    while (start < n) {
        size_t p = start;
        while (p < n && text[p] != '\n' && text[p] != '\r')
            ++p;
        lines.push_back(text.substr(start, p - start));
        if (p == n)
            break;
        if (text[p] == '\r' && p + 1 < n && text[p + 1] == '\n')
            ++p;
        start = p + 1;
    }
    return lines;
}

} // namespace pellom
