// Small helpers shared by the options, user and group files. Internal to
// pellom_common: other folders use the public headers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellom::detail {

// Several INI writes applied as one atomic, locked rewrite of the file, with
// the same layout rules as IniFile (names without regard to case, key order
// kept, a new key after the last key of its section, a new section at the
// end). Throws std::runtime_error when a write fails or a name or value
// would break the line structure.
struct IniWrite {
    std::string section, key, value;
};
void WriteIniBatch(const std::string& path, const std::vector<IniWrite>& writes, unsigned mode = 0600);

// Splits file content into lines: each element is the text of a line without
// its break (LF, CR LF or a lone CR as a line break, as the older programs
// read them). A final line without a break is kept.
std::vector<std::string> SplitLines(const std::string& content);

// A decimal integer (optional sign, nothing else); nullopt otherwise.
std::optional<int64_t> ParseInt(const std::string& s);

// Every byte of S found in From replaced by To, byte for byte: the 0xFA
// marker must never be matched through case folding.
std::string ReplaceBytes(const std::string& s, const std::string& from, const std::string& to);

} // namespace pellom::detail
