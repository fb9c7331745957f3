// What the rich-edit log views compute apart from the widget: caret and
// scroll clamping, and the keyword that a line starts with.
#pragma once
#include <optional>
#include <set>
#include <string>

namespace pellom {

// value clamped to 0 .. count - 1 (0 when count is 0).
int ClampLine(int value, int count);
// value clamped to 0 .. length.
int ClampColumn(int value, int length);

struct THighlightSpan {
    int start = 0; // in the untrimmed line
    int length = 0;
    bool operator==(const THighlightSpan&) const = default;
};
// The line trimmed; its first word is the text before the first "=", else
// before the first blank, else the whole line. When that word, lower-cased,
// is among statements (lower case), the span of its first occurrence in the line.
std::optional<THighlightSpan> KeywordSpan(const std::string& line, const std::set<std::string>& statements);

} // namespace pellom
