// Small conversions shared by the forms.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellom {

// A stored text with '|' for line breaks, as a memo shows it ('\n').
std::string BarsToLines(const std::string& s);
// A memo's text as stored: CR, LF and CR LF each become one '|'.
std::string LinesToBars(const std::string& s);
// One pair of surrounding double quotes removed.
std::string StripQuotes(const std::string& s);

// Input a form can't store; the text names the field. The form keeps its
// state: nothing was written.
class EInvalidInput : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A number typed into a field: decimal digits with an optional sign (blanks
// around allowed), from low to high. Anything else ("1,000", "5O", a number
// past the range or too long for one) throws EInvalidInput naming field and
// range: a number edit must never turn a typing error into 0 (unlimited).
int64_t NumberInput(const std::string& field, const std::string& text, int64_t low, int64_t high);

// The Exec value of a desktop entry running program with args: every
// argument quoted and escaped for the Exec key, then for the entry's
// string value. Throws std::runtime_error for control characters.
std::string DesktopExecValue(const std::string& program, const std::vector<std::string>& args);
// Writes (atomically) an XDG desktop entry of an application.
void WriteDesktopEntry(const std::string& path, const std::string& name, const std::string& comment,
                       const std::string& program, const std::vector<std::string>& args);

} // namespace pellom
