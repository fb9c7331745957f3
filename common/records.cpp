/*
 * Checks values before they go into a record line. CheckRecordField rejects the given characters,
 * the line-break marker and, unless allowed, CR and LF, and names the offending character through
 * Describe. CheckPathField and the login checks reject control bytes through HasControlBytes.
 * IsValidLogin answers with a bool, while CheckLogin throws ERecordError naming the first bad
 * character.
 */
#include "common/records.h"
#include "platform/pathparts.h"

#include <cstdio>

namespace pellom {

namespace {

// Puts a name to a character for an error message, so the text shows the character and not the
// value: a tab gives "a control character (0x09)" and '|' gives "'|'".
std::string Describe(char c)
{
    switch (c) {
    case '\r': return "a carriage return";
    case '\n': return "a line feed";
    case '\0': return "a NUL byte";
    case kLineBreakMarker: return "the byte 0xFA";
    default: break;
    }
    // The cast keeps bytes above 0x7F, which are negative as signed char, out of the control
    // range, so 0xE9 is quoted as it is.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        char text[32];
        std::snprintf(text, sizeof text, "a control character (0x%02X)", unsigned(static_cast<unsigned char>(c)));
        return text;
    }
    return std::string("'") + c + "'";
}

} // namespace

void CheckRecordField(const std::string& field, const std::string& value, const std::string& forbidden,
                      bool allowLineBreaks)
{
    for (char c : value) {
        // The marker is refused even with allowLineBreaks, since a literal one could not be told
        // from an encoded line break when the record is read back.
        bool bad = forbidden.find(c) != std::string::npos || c == kLineBreakMarker;
        if (!allowLineBreaks && (c == '\r' || c == '\n'))
            bad = true;
        if (bad)
            throw ERecordError(field + " may not contain " + Describe(c) + ".");
    }
}

void CheckPathField(const std::string& field, const std::string& value)
{
    if (HasControlBytes(value))
        throw ERecordError(field + " may not contain control characters.");
}

bool IsValidLogin(const std::string& login)
{
    if (login.empty() || login == "." || login == "..")
        return false;
    for (char c : login)
        if (c == '|' || c == '/' || c == '\\' || c == ':' || c == kLineBreakMarker)
            return false;
    return !HasControlBytes(login);
}

void CheckLogin(const std::string& login)
{
    if (login.empty())
        throw ERecordError("Login may not be empty.");
    if (login == "." || login == "..")
        throw ERecordError("Login may not be \".\" or \"..\".");
    // NUL is appended as a char because inside the literal it would end the text.
    CheckRecordField("Login", login, std::string("|/\\:") + '\0');
    // Every other control byte too: a login becomes part of paths and of
    // log lines.
    for (char c : login)
        if (HasControlBytes(std::string_view(&c, 1)))
            throw ERecordError("Login may not contain " + Describe(c) + ".");
}

} // namespace pellom
