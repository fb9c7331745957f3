// The fields of a group line, one row each: its place in the line, what an
// empty field reads as and the range the group editor stores. The group
// file and LvFTPCfg's group editor read this table.
#pragma once
#include "common/groups.h"
#include "common/userfields.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace pellom {

using TGroupMember = std::variant<std::monostate, std::string TGroupItem::*, bool TGroupItem::*,
                                  int64_t TGroupItem::*, int TGroupItem::*>;

struct TGroupField {
    const char* key;
    TUserFieldKind kind; // Text, Flag, Number, Message, Right or Aliases
    TGroupMember member{};
    int position;        // 1-based field of the group line
    int rightIndex = -1; // Right: its place in the rights string
    const char* label;   // named in refusals of the group line
    const char* lineDefault = ""; // an empty field reads as this ("" = as written)
    int64_t high = 0;             // Number: the largest value the editor stores
};

// Every field in line order (rights in rights-string order).
std::span<const TGroupField> GroupFields();
const TGroupField* FindGroupField(const std::string& key);
constexpr int kGroupLineFields = 13;

// A field's value as text: switches "1"/"0", numbers in decimal, texts as
// held ('|' in messages), the aliases' text.
std::string GroupFieldText(const TGroupItem& g, const TGroupField& f);
// Number fields, whatever their member's type.
int64_t GroupNumber(const TGroupItem& g, const TGroupField& f);
void SetGroupNumber(TGroupItem& g, const TGroupField& f, int64_t value);

template <class T>
T& GroupMember(TGroupItem& g, const TGroupField& f)
{
    return g.*std::get<T TGroupItem::*>(f.member);
}
template <class T>
const T& GroupMember(const TGroupItem& g, const TGroupField& f)
{
    return g.*std::get<T TGroupItem::*>(f.member);
}

} // namespace pellom
