#include "common/records.h"
#include "platform/pathparts.h"

namespace pellom {

namespace {

std::string Describe(char c)
{
    switch (c) {
    case '\r': return "a carriage return";
    case '\n': return "a line feed";
    case '\0': return "a NUL byte";
    case kLineBreakMarker: return "the byte 0xFA";
    default: return std::string("'") + c + "'";
    }
}

} // namespace

void CheckRecordField(const std::string& field, const std::string& value, const std::string& forbidden,
                      bool allowLineBreaks)
{
    for (char c : value) {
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
        if (c == '|' || c == '/' || c == '\\' || c == ':' || c == '\0' || c == '\r' || c == '\n' ||
            c == kLineBreakMarker)
            return false;
    return true;
}

void CheckLogin(const std::string& login)
{
    if (login.empty())
        throw ERecordError("Login may not be empty.");
    if (login == "." || login == "..")
        throw ERecordError("Login may not be \".\" or \"..\".");
    CheckRecordField("Login", login, std::string("|/\\:") + '\0');
}

} // namespace pellom
