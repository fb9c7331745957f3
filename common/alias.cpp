/*
 * Keeps the alias list of an account or group as a vector and converts it to and from one text
 * field. Each alias is written as "Link*Alias*flag*rights", and the items are joined by '?'.
 * ToText refuses a Link or Alias holding those separators, so AliasesFromText can split back what
 * AliasesToText wrote.
 */
#include "common/alias.h"

#include "common/fields.h"
#include "common/records.h"

namespace pellom {

std::string TAliasObject::RightsText() const
{
    std::string s;
    s += CanRead ? 'r' : '-';
    s += CanWrite ? 'w' : '-';
    s += CanDelete ? 'd' : '-';
    return s;
}

std::string TAliasObject::ToText() const
{
    CheckRecordField("Alias target", Link, "*?|");
    CheckRecordField("Alias name", Alias, "*?|");
    CheckPathField("Alias target", Link);
    CheckPathField("Alias name", Alias);
    // The flag is "1" for a file and "0" for a folder; a readable, deletable folder "/srv/x"
    // listed as "Docs" gives "/srv/x*Docs*0*r-d".
    return Link + "*" + Alias + "*" + (IsFile ? "1" : "0") + "*" + RightsText();
}

TAliasObject& TAliasList::AddAlias(const std::string& link, const std::string& alias, bool isFile,
                                   const std::string& rights)
{
    TAliasObject a;
    a.Link = link;
    a.Alias = alias;
    a.IsFile = isFile;
    // Each right is read only at its own position: "r-d" grants read and delete, "wr" grants
    // neither read nor write, and an empty string grants nothing.
    a.CanRead = rights.size() > 0 && rights[0] == 'r';
    a.CanWrite = rights.size() > 1 && rights[1] == 'w';
    a.CanDelete = rights.size() > 2 && rights[2] == 'd';
    aliases_.push_back(std::move(a));
    // The reference points into the vector and goes stale after the next AddAlias, DeleteAlias or
    // ClearAliases.
    return aliases_.back();
}

std::string TAliasList::AliasesToText() const
{
    std::string s;
    for (size_t i = 0; i < aliases_.size(); ++i) {
        if (i)
            s += '?';
        s += aliases_[i].ToText();
    }
    return s;
}

void TAliasList::AliasesFromText(const std::string& text)
{
    ClearAliases();
    const int n = CountFields(text, '?');
    // GetField counts from 1, and empty items are skipped instead of becoming blank aliases.
    for (int i = 1; i <= n; ++i) {
        const std::string item = GetField(text, i, '?');
        if (item.empty())
            continue;
        // Only the exact text "1" makes a file alias.
        AddAlias(GetField(item, 1, '*'), GetField(item, 2, '*'), GetField(item, 3, '*') == "1", GetField(item, 4, '*'));
    }
}

const TAliasObject* TAliasList::FindAliasByLink(const std::string& link) const
{
    for (const TAliasObject& a : aliases_)
        if (a.Link == link)
            return &a;
    return nullptr;
}

TAliasObject* TAliasList::FindAliasByLink(const std::string& link)
{
    // The writable overload reuses the const search, then removes const from a result that points
    // into this non-const list.
    return const_cast<TAliasObject*>(static_cast<const TAliasList*>(this)->FindAliasByLink(link));
}

} // namespace pellom
