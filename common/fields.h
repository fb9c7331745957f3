// Field-string and file-mask routines. "Without regard to case" is ASCII
// case folding: bytes >= 0x80 (such as the 0xFA line-break marker) are never
// changed.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pellom {

std::string AsciiUpper(std::string s);
std::string AsciiLower(std::string s);
bool SameText(const std::string& a, const std::string& b); // ASCII, no case
std::string Trim(const std::string& s);                    // removes chars <= ' ' at both ends
std::string_view TrimView(std::string_view s);             // the same, without a copy
std::string TrimLeft(const std::string& s);
std::string TrimRight(const std::string& s);

// A byte below 0x20 (line breaks and tabs included) or 0x7F.
bool HasControlBytes(std::string_view s);

int CountFields(const std::string& s, char sep);
std::string GetField(const std::string& s, int index, char sep); // 1-based, trimmed
bool FieldInList(const std::string& list, const std::string& value, char sep);
std::string RepeatChar(char ch, int count);
std::string ReplaceAllText(const std::string& s, const std::string& find, const std::string& replace);
bool HasWildcards(const std::string& s);

using MaskList = std::vector<std::string>;
void BuildMaskList(const std::string& masks, MaskList& list);
bool MatchMask(const std::string& name, const std::string& mask);
// A null list matches everything.
bool MatchMaskList(const std::string& name, const MaskList* list);
bool MatchFileMasks(const std::string& name, const std::string& masks);

} // namespace pellom
