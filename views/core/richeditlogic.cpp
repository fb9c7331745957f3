/*
 * Clamps the caret line and column, and finds the span of a line's leading keyword.
 */
#include "views/core/richeditlogic.h"

#include "common/fields.h"

#include <algorithm>

namespace pellom {

int ClampLine(int value, int count)
{
    return count <= 0 ? 0 : std::clamp(value, 0, count - 1);
}

int ClampColumn(int value, int length)
{
    return std::clamp(value, 0, std::max(length, 0));
}

std::optional<THighlightSpan> KeywordSpan(const std::string& line, const std::set<std::string>& statements)
{
    const std::string trimmed = Trim(line);
    if (trimmed.empty())
        return std::nullopt;
    // "=" is searched before any blank. For example, "set a=b" yields the word "set a".
    size_t end = trimmed.find('=');
    if (end == std::string::npos)
        end = trimmed.find(' ');
    const std::string word = end == std::string::npos ? trimmed : trimmed.substr(0, end);
    if (word.empty() || !statements.count(AsciiLower(word)))
        return std::nullopt;
    // The trimmed line starts with the word, so this finds it just after the leading blanks. For
    // example, "  user=x" gives start 2 and length 4.
    const size_t at = line.find(word);
    if (at == std::string::npos)
        return std::nullopt;
    return THighlightSpan{static_cast<int>(at), static_cast<int>(word.size())};
}

} // namespace pellom
