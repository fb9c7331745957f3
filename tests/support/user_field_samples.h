// A value for any row of the account (or group) field table that no
// default, no other row's value and no empty field reads as, so a test can
// set one field and see where it went.
#pragma once
#include "common/groupfields.h"
#include "common/userfields.h"

#include <algorithm>

#include <string>

inline void SetSampleField(pellom::TUserProfile& u, const pellom::TUserField& f)
{
    using K = pellom::TUserFieldKind;
    const std::string key = f.key;
    switch (f.kind) {
    case K::Login: pellom::UserMember<std::string>(u, f) = "sample-login"; break;
    case K::Password: u.SetPassword("sample pass"); break;
    case K::Date:
        pellom::UserMember<pellom::TDateTime>(u, f) = pellom::ParseRecordDateTime("2023-04-05 06:07:08");
        break;
    case K::Path: pellom::UserMember<std::string>(u, f) = "/srv/ftp/" + key; break;
    case K::Address: pellom::UserMember<std::string>(u, f) = key + " 1\r" + key + " 2"; break;
    case K::Message: pellom::UserMember<std::string>(u, f) = key + "|line 2"; break;
    case K::Flag:
    case K::Right: pellom::UserMember<bool>(u, f) = !pellom::UserMember<bool>(u, f); break;
    case K::Number: pellom::UserMember<int64_t>(u, f) = 7; break;
    case K::Aliases: // A folder that exists: the exchange file tells folders from files by the disk.
        u.AddAlias("/tmp", "Pub", false, "r--");
        break;
    case K::Text:
        // The profile list is read by every program as numbers.
        pellom::UserMember<std::string>(u, f) = key == "ActiveProfiles" ? "2,3" : "sample " + key;
        break;
    }
}

inline void SetSampleGroupField(pellom::TGroupItem& g, const pellom::TGroupField& f)
{
    using K = pellom::TUserFieldKind;
    switch (f.kind) {
    case K::Flag:
    case K::Right:
        pellom::GroupMember<bool>(g, f) = !pellom::GroupMember<bool>(g, f);
        break;
    case K::Number:
        pellom::SetGroupNumber(g, f, std::min<int64_t>(f.high, 7));
        break;
    case K::Message:
        pellom::GroupMember<std::string>(g, f) = std::string(f.key) + "|line 2";
        break;
    case K::Aliases:
        g.AddAlias("/tmp", "Pub", false, "r--");
        break;
    default:
        pellom::GroupMember<std::string>(g, f) = std::string("Sample ") + f.key;
    }
}
