/*
 * Converts stored text to and from memo text, strips a pair of quotes, reads bounded whole numbers
 * typed into fields, and builds and writes XDG desktop entries. DesktopExecValue quotes each
 * argument with ExecArg, then escapes the joined command for the entry's string value with
 * EntryValue. WriteDesktopEntry puts that together with the PlainValue-escaped name and comment
 * and writes the entry in one piece with WriteFileAtomic.
 */
#include "lvftpcfg/formutil.h"

#include "platform/atomicfile.h"
#include "platform/text.h"

#include <stdexcept>

namespace pellom {

std::string BarsToLines(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c == '|')
            c = '\n';
    return out;
}

std::string LinesToBars(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '|';
            // CR followed by LF is one break: "a\r\nb\rc\nd" becomes "a|b|c|d".
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else if (s[i] == '\n') {
            out += '|';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string StripQuotes(const std::string& s)
{
    // At least two characters are needed, so a lone '"' is kept; only the outer pair goes: ""x""
    // becomes "x" in quotes.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

int64_t NumberInput(const std::string& field, const std::string& text, int64_t low, int64_t high)
{
    // 18 digits stay inside int64_t, whose largest value has 19 digits.
    const IntegerSyntax syntax = IntegerSyntax{.around = IntegerSyntax::Around::Blanks, .maxDigits = 18}.In(low, high);
    const std::optional<int64_t> v = ParseInteger(text, syntax);
    if (!v)
        throw EInvalidInput(field + ": please type a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ".");
    return *v;
}

namespace {

void CheckPrintable(const std::string& s)
{
    // Bytes below 0x20 and DEL are refused; a line break would end the entry's key early.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            throw std::runtime_error("A start-up command can't hold control characters.");
}

std::string ExecArg(const std::string& arg)
{
    CheckPrintable(arg);
    std::string out = "\"";
    for (char c : arg) {
        // Inside the double quotes, '"', '`', '$' and '\' each get a backslash, as the desktop
        // entry Exec key requires.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Exec field codes start with '%'; the string value escapes '\'.
std::string EntryValue(const std::string& exec)
{
    std::string out;
    for (char c : exec) {
        // Doubling '%' keeps it from reading as a field code, and doubling '\' survives the
        // string-value unescaping: the argument a$b is written to the file as "a\\$b".
        if (c == '%')
            out += "%%";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

std::string PlainValue(const std::string& s)
{
    // Name and comment are checked for control characters as well, and only '\' needs escaping
    // there.
    CheckPrintable(s);
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

} // namespace

std::string DesktopExecValue(const std::string& program, const std::vector<std::string>& args)
{
    std::string exec = ExecArg(program);
    for (const std::string& a : args)
        exec += " " + ExecArg(a);
    return EntryValue(exec);
}

void WriteDesktopEntry(const std::string& path, const std::string& name, const std::string& comment,
                       const std::string& program, const std::vector<std::string>& args)
{
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=" +
                       PlainValue(name) +
                       "\n"
                       "Comment=" +
                       PlainValue(comment) +
                       "\n"
                       "Exec=" +
                       DesktopExecValue(program, args) +
                       "\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n";
    // Any failure to write comes from WriteFileAtomic.
    WriteFileAtomic(path, text);
}

} // namespace pellom
