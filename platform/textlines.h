// Text files as lines, the way the older programs read them.
#pragma once
#include <string>
#include <vector>

namespace pellom {

// Each element is the text of a line without its break: LF, CR LF or a lone
// CR ends a line. A final line without a break is kept; an empty text has
// no lines.
std::vector<std::string> SplitTextLines(const std::string& text);

} // namespace pellom
