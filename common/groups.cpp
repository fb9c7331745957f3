/*
 * Loads, stores and looks up user groups, and merges a profile's groups into it. TUserGroups reads
 * each non-blank line through ParseGroupLine and writes lines back through GroupToLine; both are
 * driven by the GroupFields table. SaveToFile builds the whole text before one locked rewrite.
 * FindAliasForPath maps a path to one of a profile's aliases. ApplyAccountGroups clears an
 * account's rights when ControlledByGroups holds, then ApplyGroupSettings ORs in the rights of
 * each controlling group.
 */
#include "common/groups.h"
#include "platform/textlines.h"

#include "common/datamodel_p.h"
#include "common/fields.h"
#include "common/groupfields.h"
#include "common/records.h"
#include "common/serverutils.h"
#include "platform/atomicfile.h"
#include "platform/pathparts.h"

#include <optional>

namespace pellom {

namespace {

// The one-character line-break marker that ParseGroupLine turns back into '|' in messages.
const std::string kMarker(1, kLineBreakMarker);

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string TGroupItem::RightsToString() const
{
    return detail::RightsToString(*this);
}

void TGroupItem::RightsFromString(const std::string& rights)
{
    detail::RightsFromString(*this, rights);
}

void CheckGroupName(const std::string& name)
{
    if (Trim(name).empty())
        throw ERecordError("Group name may not be empty.");
    CheckRecordField("Group name", name, "|;");
}

TUserGroups::TUserGroups(std::string fileName) : fileName_(std::move(fileName))
{
    LoadFromFile();
}

std::string TUserGroups::DefaultFileName()
{
    return ServerPath + "Data/UserGrps.dat";
}

void TUserGroups::LoadFromFile()
{
    groups_.clear();
    // Without a file the list stays empty and no built-in group is added.
    if (fileName_.empty())
        return;
    if (std::optional<std::string> content = ReadWholeFile(fileName_)) {
        for (const std::string& line : SplitTextLines(*content)) {
            if (Trim(line).empty())
                continue;
            TGroupItem g;
            ParseGroupLine(line, g);
            groups_.push_back(std::move(g));
        }
    }
    // This test is exact and case-sensitive, unlike FindGroup, so a file holding only "_anonymous"
    // still gets the built-in "_Anonymous" added and saved.
    for (const TGroupItem& g : groups_)
        if (g.Name == "_Anonymous")
            return;
    TGroupItem builtIn;
    ParseGroupLine(kBuiltInGroupLine, builtIn);
    groups_.push_back(std::move(builtIn));
    SaveToFile();
}

void TUserGroups::SaveToFile() const
{
    if (fileName_.empty())
        return;
    std::string content;
    // Every line is built, and so checked by GroupToLine, before RewriteFileLocked is called, so a
    // refusal there throws before the rewrite starts.
    for (const TGroupItem& g : groups_) {
        content += GroupToLine(g);
        content += "\r\n";
    }
    RewriteFileLocked(fileName_, [&](const std::optional<std::string>& old) -> std::optional<std::string> {
        // A name with ';' (it would split the users' group lists) is kept
        // only as an older file already holds it; no write makes a new one,
        // whether by adding a group or by renaming one.
        for (const TGroupItem& g : groups_) {
            if (g.Name.find(';') == std::string::npos)
                continue;
            // Stored means some line of the old file has that exact trimmed first field. With no
            // old file, every name with ';' reaches CheckGroupName, which refuses it.
            bool stored = false;
            for (const std::string& line : SplitTextLines(old.value_or(std::string())))
                stored = stored || GetField(line, 1, '|') == g.Name;
            if (!stored)
                CheckGroupName(g.Name);
        }
        return content;
    });
}

TGroupItem& TUserGroups::AddGroup(const std::string& name)
{
    // The name is checked before insertion, so a refused name leaves the list unchanged; duplicate
    // names are not refused. The returned reference is good until the vector next grows.
    CheckGroupName(name);
    TGroupItem g;
    g.Name = name;
    groups_.push_back(std::move(g));
    return groups_.back();
}

void TUserGroups::ParseGroupLine(const std::string& line, TGroupItem& group)
{
    using K = TUserFieldKind;
    for (const TGroupField& f : GroupFields()) {
        const std::string v = GetField(line, f.position, '|');
        switch (f.kind) {
        case K::Flag:
            GroupMember<bool>(group, f) = v == "1";
            break;
        case K::Right:
            // The ten Right rows share field 6; only the row with rightIndex 0 parses the whole
            // rights string, and it does so once.
            if (f.rightIndex == 0)
                group.RightsFromString(v);
            break;
        case K::Number:
            // A field that doesn't parse falls back to the row's lineDefault and then to 0, so an
            // unparsable MaxConnections gives 10 and an unparsable Quota gives 0. No upper limit
            // is applied here.
            SetGroupNumber(group, f, ParseInteger(v).value_or(ParseInteger(f.lineDefault).value_or(0)));
            break;
        case K::Message:
            GroupMember<std::string>(group, f) = detail::ReplaceBytes(v, kMarker, "|");
            break;
        case K::Aliases:
            group.AliasesFromText(v);
            break;
        default:
            GroupMember<std::string>(group, f) = v;
        }
    }
}

std::string TUserGroups::GroupToLine(const TGroupItem& g)
{
    using K = TUserFieldKind;
    // Names loaded from older files may hold ';'; only what breaks the line
    // is refused here.
    for (const TGroupField& f : GroupFields())
        if (f.kind == K::Text)
            CheckRecordField(f.label, GroupMember<std::string>(g, f), "|");
        else if (f.kind == K::Message)
            CheckRecordField(f.label, GroupMember<std::string>(g, f), "", true);
    std::string line;
    // Last holds the previous row's position. This writes the shared rights field once and puts
    // '|' before every field but the first, giving 13 fields.
    int last = 0;
    for (const TGroupField& f : GroupFields()) {
        if (f.position == last)
            continue; // the other rights of the rights field
        if (last)
            line += '|';
        last = f.position;
        if (f.kind == K::Message)
            line += detail::EscapeMessage(GroupMember<std::string>(g, f));
        else if (f.kind == K::Right)
            line += g.RightsToString();
        else
            line += GroupFieldText(g, f);
    }
    return line;
}

const TGroupItem* TUserGroups::FindGroup(const std::string& name) const
{
    for (const TGroupItem& g : groups_)
        if (SameText(g.Name, name))
            return &g;
    return nullptr;
}

TGroupItem* TUserGroups::FindGroup(const std::string& name)
{
    // Reuses the const search. The const_cast only gives back the non-constness that this call
    // already had.
    return const_cast<TGroupItem*>(static_cast<const TUserGroups*>(this)->FindGroup(name));
}

int FindAliasForPath(const TUserProfile& profile, const std::string& homeDir, const std::string& currentDir,
                     const std::string& path)
{
    // A relative Path is joined to CurrentDir, with CurrentDir's trailing slashes removed. A '/'
    // is then appended, so a folder and the files below it compare alike: "/srv/ftp/docs" becomes
    // "/srv/ftp/docs/".
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        std::string cur = currentDir;
        while (!cur.empty() && cur.back() == '/')
            cur.pop_back();
        full = cur + "/" + full;
    }
    full += '/';

    std::string home = homeDir;
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    const std::string homePrefix = home + "/";

    int chosen = -1;
    size_t chosenLen = 0;
    // First pass, only under the home folder: the part after HomePrefix must start with an alias
    // name followed by '/'. With home "/srv/ftp", the path "/srv/ftp/Docs/a.txt" matches alias
    // "docs". The longest matching name wins.
    if (StartsWith(full, homePrefix)) {
        for (int i = 0; i < profile.AliasCount(); ++i) {
            const std::string& name = profile.GetAlias(i).Alias;
            const size_t n = name.size();
            if (full.size() < homePrefix.size() + n + 1 || full[homePrefix.size() + n] != '/')
                continue;
            if (!SameText(full.substr(homePrefix.size(), n), name))
                continue;
            if (chosen < 0 || n > chosenLen) {
                chosen = i;
                chosenLen = n;
            }
        }
    }
    if (chosen >= 0)
        return chosen;
    // Second pass, reached only when no name matched: it picks the alias whose link, taken as a
    // folder, is the longest prefix of the path. A link of "/" matches every absolute path, and
    // "/data" matches "/data/x" but not "/database".
    for (int i = 0; i < profile.AliasCount(); ++i) {
        const std::string link = StripTrailingSlashes(profile.GetAlias(i).Link);
        if (link.empty())
            continue;
        const std::string candidate = link == "/" ? link : link + "/";
        if (!StartsWith(full, candidate))
            continue;
        if (chosen < 0 || link.size() > chosenLen) {
            chosen = i;
            chosenLen = link.size();
        }
    }
    return chosen;
}

bool ControlledByGroups(const TUserProfile& p, const TUserGroups& groups)
{
    bool controlled = false;
    // Names are ';'-separated, and empty or unknown names are skipped. One per-user group (Mode 0)
    // returns false at once: "Staff;Ops", with Staff controlling and Ops per-user, gives false.
    for (int i = 1, n = CountFields(p.UserGroup, ';'); i <= n; ++i) {
        const std::string name = GetField(p.UserGroup, i, ';');
        const TGroupItem* g = name.empty() ? nullptr : groups.FindGroup(name);
        if (!g)
            continue;
        if (g->Mode == 0)
            return false;
        controlled = true;
    }
    return controlled;
}

void ApplyGroupSettings(TUserProfile& p, const TUserGroups& groups)
{
    if (p.UserGroup.empty())
        return;
    const int n = CountFields(p.UserGroup, ';');
    for (int i = 1; i <= n; ++i) {
        const std::string name = GetField(p.UserGroup, i, ';');
        if (name.empty())
            continue;
        const TGroupItem* g = groups.FindGroup(name);
        // Per-user groups and unknown names contribute nothing to the profile.
        if (!g || g->Mode == 0)
            continue;
        // Rights are only ever added: a group's false leaves the profile's true as it was.
        p.CanZip |= g->CanZip;
        p.CanUnzip |= g->CanUnzip;
        p.CanCopy |= g->CanCopy;
        p.CanExec |= g->CanExec;
        p.CanChangePass |= g->CanChangePass;
        p.CanRead |= g->CanRead;
        p.CanWrite |= g->CanWrite;
        p.CanMkd |= g->CanMkd;
        p.CanDele |= g->CanDele;
        p.CanRmd |= g->CanRmd;
        // Quota takes the larger value: profile 100 and group 500 give 500.
        if (p.Quota < g->Quota)
            p.Quota = g->Quota;
        if (!p.Greeting.empty())
            p.Greeting = g->Greeting;
        if (!p.Goodbye.empty())
            p.Goodbye = g->Goodbye;
        // A group without a limit of its own (0) leaves the member's.
        if (g->SpeedLimit > 0 && p.SpeedLimit > g->SpeedLimit)
            p.SpeedLimit = g->SpeedLimit;
        p.AllowMultipleLogin |= g->AllowMultipleLogin;
        p.CanReadHiddenFiles |= g->CanReadHiddenFiles;
        p.CanReadSystemFiles |= g->CanReadSystemFiles;
        if (p.MaxConnections < g->MaxConnections || g->MaxConnections == 0)
            p.MaxConnections = g->MaxConnections;
        p.Greeting = detail::ReplaceBytes(p.Greeting, kMarker, "|");
        p.Goodbye = detail::ReplaceBytes(p.Goodbye, kMarker, "|");
        p.ClearAliases();
        for (const TAliasObject& a : g->Aliases())
            if (!p.FindAliasByLink(a.Link))
                p.AddAlias(a.Link, a.Alias, a.IsFile, a.RightsText());
    }
}

void ApplyAccountGroups(TUserProfile& p, const TUserGroups& groups)
{
    // Clearing first means the OR in ApplyGroupSettings leaves only the rights that some
    // controlling group grants. Quota, speed limit and connections are not reset.
    if (ControlledByGroups(p, groups)) {
        // The groups decide, also when they grant less than the account.
        p.CanZip = p.CanUnzip = p.CanCopy = p.CanExec = p.CanChangePass = false;
        p.CanRead = p.CanWrite = p.CanMkd = p.CanDele = p.CanRmd = false;
        p.AllowMultipleLogin = p.CanReadHiddenFiles = p.CanReadSystemFiles = false;
    }
    ApplyGroupSettings(p, groups);
}

} // namespace pellom
