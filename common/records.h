// Checks shared by the writers of the user, group and alias records: a value
// that holds a separator of its line would split the line and let its text
// rewrite other fields (a password change rewriting the account's rights).
#pragma once
#include <stdexcept>
#include <string>

namespace pellom {

// A value that can't be stored in its record. The text names the field and
// the character, never the value (it may be a password).
class ERecordError : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A record an editor read was changed or removed by another program before
// the editor's own change was written: nothing was written, the record as
// it is now stays.
class EChangedMeanwhile : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The byte that stands for a line break inside record fields.
constexpr char kLineBreakMarker = '\xFA';

// Throws ERecordError when Value holds one of Forbidden, CR, LF or the 0xFA
// marker byte (line breaks and the marker only when not allowed).
void CheckRecordField(const std::string& field, const std::string& value, const std::string& forbidden,
                      bool allowLineBreaks = false);

// A path or file name field (home folder, alias target and name): throws
// ERecordError when it holds a control character (a byte below 0x20 or
// 0x7F): the system cuts a path at NUL, and no other has a place in a name.
void CheckPathField(const std::string& field, const std::string& value);

// A login becomes part of paths, log lines and the record line: no '|',
// '/', '\', ':', 0xFA or control character (below 32, and 127), not
// empty, not "." or "..".
bool IsValidLogin(const std::string& login);
void CheckLogin(const std::string& login);

} // namespace pellom
