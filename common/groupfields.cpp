/*
 * Holds the one table that describes each field of a group line, and reaches a group's members
 * through the member pointer stored in each row. Rows are in line order. The ten rights share
 * position 6 and differ by rightIndex, so readers and writers handle that field once. Number
 * members are int or int64_t, and GroupNumber and SetGroupNumber hide which. GroupMember's
 * std::get throws std::bad_variant_access when the row's member has another type.
 */
#include "common/groupfields.h"

#include "common/profile_options.h"

#include <limits>

namespace pellom {

namespace {

using K = TUserFieldKind;
using G = TGroupItem;

// Aliases has no member (monostate) and is read and written through the aliases text calls. An
// empty MaxConnections field reads as 10; the other Number fields read as 0. The high limits are
// not applied in this file.
const TGroupField kGroupFields[] = {
    {.key = "Name", .kind = K::Text, .member = &G::Name, .position = 1, .label = "Group name"},
    {.key = "BuiltIn", .kind = K::Flag, .member = &G::BuiltIn, .position = 2, .label = "Built-in"},
    // 0 per-user settings, 1 settings controlled by the group.
    {.key = "Mode", .kind = K::Number, .member = &G::Mode, .position = 3, .label = "Mode", .lineDefault = "0",
     .high = 1},
    {.key = "Greeting", .kind = K::Message, .member = &G::Greeting, .position = 4, .label = "Group greeting"},
    {.key = "Goodbye", .kind = K::Message, .member = &G::Goodbye, .position = 5, .label = "Group goodbye"},
    {.key = "CanZip", .kind = K::Right, .member = &G::CanZip, .position = 6, .rightIndex = 0, .label = "Rights"},
    {.key = "CanUnzip", .kind = K::Right, .member = &G::CanUnzip, .position = 6, .rightIndex = 1, .label = "Rights"},
    {.key = "CanCopy", .kind = K::Right, .member = &G::CanCopy, .position = 6, .rightIndex = 2, .label = "Rights"},
    {.key = "CanExec", .kind = K::Right, .member = &G::CanExec, .position = 6, .rightIndex = 3, .label = "Rights"},
    {.key = "CanChangePass", .kind = K::Right, .member = &G::CanChangePass, .position = 6, .rightIndex = 4,
     .label = "Rights"},
    {.key = "CanRead", .kind = K::Right, .member = &G::CanRead, .position = 6, .rightIndex = 5, .label = "Rights"},
    {.key = "CanWrite", .kind = K::Right, .member = &G::CanWrite, .position = 6, .rightIndex = 6, .label = "Rights"},
    {.key = "CanMkd", .kind = K::Right, .member = &G::CanMkd, .position = 6, .rightIndex = 7, .label = "Rights"},
    {.key = "CanDele", .kind = K::Right, .member = &G::CanDele, .position = 6, .rightIndex = 8, .label = "Rights"},
    {.key = "CanRmd", .kind = K::Right, .member = &G::CanRmd, .position = 6, .rightIndex = 9, .label = "Rights"},
    {.key = "Quota", .kind = K::Number, .member = &G::Quota, .position = 7, .label = "Quota", .lineDefault = "0",
     .high = kMaxQuotaMB},
    {.key = "SpeedLimit", .kind = K::Number, .member = &G::SpeedLimit, .position = 8, .label = "Speed limit",
     .lineDefault = "0", .high = kMaxSpeedLimit},
    {.key = "AllowMultipleLogin", .kind = K::Flag, .member = &G::AllowMultipleLogin, .position = 9,
     .label = "Multiple logins"},
    {.key = "CanReadHiddenFiles", .kind = K::Flag, .member = &G::CanReadHiddenFiles, .position = 10,
     .label = "Hidden files"},
    {.key = "CanReadSystemFiles", .kind = K::Flag, .member = &G::CanReadSystemFiles, .position = 11,
     .label = "System files"},
    {.key = "Aliases", .kind = K::Aliases, .position = 12, .label = "Aliases"},
    {.key = "MaxConnections", .kind = K::Number, .member = &G::MaxConnections, .position = 13,
     .label = "Connections", .lineDefault = "10", .high = kMaxUserConnections},
};

} // namespace

std::span<const TGroupField> GroupFields()
{
    return kGroupFields;
}

// Linear search with an exact, case-sensitive key compare; an unknown key gives null.
const TGroupField* FindGroupField(const std::string& key)
{
    for (const TGroupField& f : kGroupFields)
        if (key == f.key)
            return &f;
    return nullptr;
}

int64_t GroupNumber(const TGroupItem& g, const TGroupField& f)
{
    // Mode is the only Number row with an int member; Quota, SpeedLimit and MaxConnections hold
    // int64_t.
    if (const auto* m = std::get_if<int TGroupItem::*>(&f.member))
        return g.**m;
    return GroupMember<int64_t>(g, f);
}

void SetGroupNumber(TGroupItem& g, const TGroupField& f, int64_t value)
{
    // For an int member the value is narrowed by a plain cast, with no range check.
    if (const auto* m = std::get_if<int TGroupItem::*>(&f.member))
        g.**m = static_cast<int>(value);
    else
        GroupMember<int64_t>(g, f) = value;
}

std::string GroupFieldText(const TGroupItem& g, const TGroupField& f)
{
    // Aliases is tested first because its row has no member to read. Text and Message share the
    // default branch, so messages come back with '|' as held, not escaped.
    switch (f.kind) {
    case K::Aliases:
        return g.AliasesToText();
    case K::Flag:
    case K::Right:
        return GroupMember<bool>(g, f) ? "1" : "0";
    case K::Number:
        return std::to_string(GroupNumber(g, f));
    default:
        return GroupMember<std::string>(g, f);
    }
}

} // namespace pellom
