// Field-string and file-mask routines. Trimming and ASCII case come from
// platform/text.h, which this header brings along.
#pragma once
#include "platform/text.h"

#include <string>
#include <string_view>
#include <vector>

namespace pellom {

int CountFields(const std::string& s, char sep);
std::string GetField(const std::string& s, int index, char sep); // 1-based, trimmed
// The same field as written, untrimmed.
std::string_view RawField(std::string_view s, int index, char sep);
bool FieldInList(const std::string& list, const std::string& value, char sep);
std::string RepeatChar(char ch, int count);
std::string ReplaceAllText(const std::string& s, const std::string& find, const std::string& replace);
bool HasWildcards(const std::string& s);
// Characters that change how text reads without being seen: C0 and C1
// controls, DEL, line and paragraph separators, bidi and other format
// characters.
bool IsHiddenCharacter(char32_t c);
// Text from outside for a log line: each byte below 0x20, 0x7F, each byte
// of extra and each byte of a hidden character in UTF-8 (C1, U+2028, bidi
// overrides, ...) becomes "%XX" (CR is "%0D"), so it can't start a line of
// its own, reorder what a reader shows or reach a reader's terminal as a
// control sequence.
std::string EscapeControlBytes(std::string_view s, std::string_view extra = {});

using MaskList = std::vector<std::string>;
void BuildMaskList(const std::string& masks, MaskList& list);
bool MatchMask(const std::string& name, const std::string& mask);
// A null list matches everything.
bool MatchMaskList(const std::string& name, const MaskList* list);
bool MatchFileMasks(const std::string& name, const std::string& masks);

} // namespace pellom
