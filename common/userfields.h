// The fields of an account, one row each: where the record line keeps it,
// what an empty field reads as, the range the forms store, the web form's
// names for it and the user exchange file's key. The user file, the web
// administration, the configuration program and the maintenance console
// all read this table, so a field added here reaches each of them.
#pragma once
#include "common/users.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pellom {

enum class TUserFieldKind {
    Login,    // case matters, checked by CheckLogin
    Password, // plain in the line, scrambled in memory
    Date,     // FormatRecordDateTime
    Text,     // one line, no '|'
    Path,     // Text that is also a path (CheckPathField)
    Address,  // line breaks are CR, stored as the 0xFA marker
    Message,  // '|' stands for a line break, stored as the 0xFA marker
    Flag,     // "1" or "0"
    Right,    // one place of the rights string
    Number,   // decimal
    Aliases,  // TAliasList text
};

using TUserMember = std::variant<std::monostate, std::string TUserProfile::*, bool TUserProfile::*,
                                 int64_t TUserProfile::*, TDateTime TUserProfile::*>;

struct TUserField {
    const char* key; // the exchange file's key; the field's name everywhere else
    TUserFieldKind kind;
    TUserMember member{};         // none for Password and Aliases
    int position;                 // 1-based field of the record line
    int rightIndex = -1;          // Right: its place in the rights string
    const char* label;            // named in refusals of the record line
    const char* lineDefault = ""; // an empty field of the line reads as this ("" = as written)
    int64_t high = 0;             // Number: the largest value the forms store
    // The web form: posted name, template tag and the name its refusals
    // give; "" when the form does not show the field.
    const char* formName = "";
    const char* formTag = "";
    const char* formLabel = "";
    // The user exchange file: place among its keys (0 = not carried), the
    // value a new account takes when the key is missing, and the console's
    // help (an example value and what it holds).
    int exchangeOrder = 0;
    const char* exchangeDefault = "";
    const char* example = "";
    const char* help = "";
};

// Every field, in the order the web form checks posted values.
std::span<const TUserField> UserFields();
// The same in record-line order (rights in rights-string order).
const std::vector<const TUserField*>& UserFieldsByPosition();
// The fields the exchange file carries, in its order.
const std::vector<const TUserField*>& UserExchangeFields();
// The row named Key (exact), or null.
const TUserField* FindUserField(const std::string& key);
// The row whose web form name is Name, or null.
const TUserField* FindUserFormField(const std::string& name);

// The number of fields of a record line.
constexpr int kUserLineFields = 24;

// The member a row names; Type must be the member's type.
template <class T>
T& UserMember(TUserProfile& u, const TUserField& f)
{
    return u.*std::get<T TUserProfile::*>(f.member);
}
template <class T>
const T& UserMember(const TUserProfile& u, const TUserField& f)
{
    return u.*std::get<T TUserProfile::*>(f.member);
}

// A field's value as text, as the forms and the exchange file show it:
// texts as held (line breaks as CR, '|' in messages), switches "1"/"0",
// numbers in decimal, dates as stored, the plain password, the aliases'
// text.
std::string UserFieldText(const TUserProfile& u, const TUserField& f);

} // namespace pellom
