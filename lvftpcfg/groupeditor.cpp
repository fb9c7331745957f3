/*
 * Drives the group editor form: InitEditor loads profile 1's options and the group file,
 * LoadGroupList shows the groups sorted by name, and New, Edit and Duplicate fill the controls
 * that kGroupControls ties to the group's fields. OK checks the name and the retyped numbers,
 * builds the group line from the controls and the working alias list, and stores it with Commit as
 * a before and after change against the file as it is now. Commit, Cancel and a failed Remove read
 * the file again. ShowGroupEditor runs the form and calls the registered handler when anything was
 * stored.
 */
#include "lvftpcfg/groupeditor.h"

#include "common/fields.h"
#include "common/groupfields.h"
#include "common/users.h"
#include "lvftpcfg/checkbox.h"
#include "lvftpcfg/formutil.h"
#include "lvftpcfg/listfile.h"
#include "lvftpcfg/pickers.h"
#include "lvftpcfg/prompter.h"

#include <algorithm>
#include <stdexcept>

namespace pellom {

const std::array<const char*, TfrmGroups::pgCount> TfrmGroups::PageCaptions = {
    "Authentication", "Rights", "Advanced", "Greetings", "Restrictions", "Aliases"};

void TfrmGroups::InitEditor(const std::string& groupFile)
{
    working_ = TGroupItem();
    changed_ = false;
    pageIndex = pgAuthentication;
    profile1_ = TFtpOptionsObject();
    profile1_.LoadOptions(1);
    // An empty groupFile means the default group file.
    groups_ = TUserGroups(groupFile.empty() ? TUserGroups::DefaultFileName() : groupFile);
    // Starts out of edit mode, with the name edit enabled.
    SetEditing(false);
}

void TfrmGroups::LoadGroupList()
{
    // The list shows the groups as loaded (blank lines of the file name no
    // group), each with its place in the list.
    lbGroups.clear();
    for (int i = 0; i < groups_.Count(); ++i)
        lbGroups.push_back({groups_.GetGroup(i).Name, i});
    // A stable sort without regard to case keeps the file's order among names that differ only in
    // case.
    std::stable_sort(lbGroups.begin(), lbGroups.end(),
                     [](const ListItem& a, const ListItem& b) { return AsciiLower(a.name) < AsciiLower(b.name); });
    // The first row is selected, or none for an empty list.
    lbGroupsIndex = lbGroups.empty() ? -1 : 0;
}

void TfrmGroups::DoneEditor()
{
    working_ = TGroupItem();
    profile1_ = TFtpOptionsObject();
    groups_ = TUserGroups();
}

void TfrmGroups::SetEditing(bool editing)
{
    editing_ = editing;
    // Leaving edit mode enables the name edit again, also after a built-in group locked it.
    if (!editing)
        edtNameEnabled = true;
}

std::string TfrmGroups::SelectedName() const
{
    if (lbGroupsIndex < 0 || lbGroupsIndex >= static_cast<int>(lbGroups.size()))
        return {};
    return lbGroups[static_cast<size_t>(lbGroupsIndex)].name;
}

int TfrmGroups::SelectedIndex() const
{
    // The list is rebuilt from the groups after every change, so an item's
    // place is current; the name check guards against a stale list.
    if (lbGroupsIndex < 0 || lbGroupsIndex >= static_cast<int>(lbGroups.size()))
        return -1;
    const ListItem& item = lbGroups[static_cast<size_t>(lbGroupsIndex)];
    // If the name at that place differs, the row is stale and -1 is given rather than another
    // group's index.
    if (item.index >= 0 && item.index < groups_.Count() && groups_.GetGroup(item.index).Name == item.name)
        return item.index;
    return -1;
}

int TfrmGroups::OtherWithName(const std::string& name, int except) const
{
    // Names are compared without regard to case; except skips the group being edited, so renaming
    // it to its own name in other case is allowed.
    for (int i = 0; i < groups_.Count(); ++i)
        if (i != except && SameText(groups_.GetGroup(i).Name, name))
            return i;
    return -1;
}

void TfrmGroups::cbxGroupsChange()
{
    // Mode 0 hides every page after Authentication; any other mode shows them all.
    for (int p = pgRights; p < pgCount; ++p)
        tabVisible[static_cast<size_t>(p)] = cbxGroups > 0;
    pageIndex = pgAuthentication;
}

void TfrmGroups::btnNewClick()
{
    pnlActivity = "  New Group...";
    editingName_.clear();
    editingIndex_ = -1;
    // The working group only carries aliases here; the other fields live in the controls.
    working_.ClearAliases();
    edtNameEnabled = true;
    edtName.clear();
    edtSpeed = "0";
    edtQuota = "0";
    cbxGroups = 1;
    edtMaxClientConn = "10";
    cbxCanZip = cbxCanUnzip = cbxCanCopy = cbxCanExec = cbxCanChangePAss = false;
    cbxCanRead = cbxCanWrite = cbxCanMkd = true;
    // A new group grants removing folders and deleting only when asked to.
    cbxCanRmd = cbxCanDele = false;
    cbxMultiple = cbxHidden = cbxSystem = true;
    // A new group's numbers are checked whatever they read.
    filled_.clear();
    ShowAliases();
    memGreetings.clear();
    memGoodbye.clear();
    cbxGroupsChange();
    pageIndex = pgAuthentication;
    SetEditing(true);
}

namespace {

using F = TfrmGroups;
// Name comes first, then the shared rows; "Connections of a member" is the caption the
// MaxConnections refusal gives.
const std::vector<TGroupControl> kGroupControls = WithSharedControls<F>(
    {
        {"Name", &F::edtName},
    },
    "Connections of a member");

} // namespace

std::span<const TGroupControl> GroupEditorControls()
{
    return kGroupControls;
}

void TfrmGroups::FillFrom(const TGroupItem& g)
{
    using K = TUserFieldKind;
    // Any mode other than 0 shows as 1.
    cbxGroups = g.Mode == 0 ? 0 : 1;
    filled_.clear();
    for (const TGroupControl& c : kGroupControls) {
        const TGroupField& f = *FindGroupField(c.key);
        // The field's kind picks the variant member: flags and rights are bool controls, all
        // others string controls.
        if (f.kind == K::Flag || f.kind == K::Right) {
            this->*std::get<bool TfrmGroups::*>(c.control) = GroupMember<bool>(g, f);
            continue;
        }
        std::string& text = this->*std::get<std::string TfrmGroups::*>(c.control);
        // Messages are stored with '|' between lines and shown with line breaks.
        text = f.kind == K::Message ? BarsToLines(GroupMember<std::string>(g, f)) : GroupFieldText(g, f);
        // The text shown for each number is kept, so OK can tell which numbers were retyped.
        if (f.kind == K::Number)
            filled_[c.key] = text;
    }
}

void TfrmGroups::btnEditClick()
{
    if (lbGroupsIndex < 0)
        return;
    // SelectedIndex gives -1 for a stale row as well as for no selection.
    const int index = SelectedIndex();
    if (index < 0)
        throw std::runtime_error("Group unknown");
    const TGroupItem* g = &groups_.GetGroup(index);
    editingName_ = g->Name;
    editingIndex_ = index;
    pnlActivity = "  Editing Group...";
    FillFrom(*g);
    // A built-in group keeps its name.
    edtNameEnabled = !g->BuiltIn;
    cbxGroupsChange();
    working_.ClearAliases();
    // Aliases are copied into working_, so alias edits reach the group only through OK.
    for (const TAliasObject& a : g->Aliases())
        working_.AddAlias(a.Link, a.Alias, a.IsFile, a.RightsText());
    ShowAliases();
    pageIndex = pgAuthentication;
    SetEditing(true);
}

void TfrmGroups::btnDuplicateClick()
{
    if (lbGroupsIndex < 0)
        return;
    // The form is filled from the selected group; filled_ stays as FillFrom left it, so numbers
    // the copy keeps unchanged are not checked again.
    btnEditClick();
    // The copy is a new group: its name is free to type, also for a copy
    // of a built-in group.
    edtName = "<New Group>";
    edtNameEnabled = true;
    editingName_.clear();
    // editingIndex_ -1 makes OK add a group instead of replacing the source.
    editingIndex_ = -1;
}

namespace {

// The group file as the editor writes it: records keyed by group name
// (without regard to case), and no two groups of one name.
TListFormat GroupListFormat()
{
    TListFormat f;
    // Lines are parsed and rebuilt to compare them in the form GroupToLine writes; a line that
    // does not parse gives nullopt.
    f.normalize = [](const std::string& line) -> std::optional<std::string> {
        try {
            TGroupItem g;
            TUserGroups::ParseGroupLine(line, g);
            return TUserGroups::GroupToLine(g);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    f.sameRecord = [](const std::string& a, const std::string& b) {
        // Lines are the same record when their first fields, the group names, match without regard
        // to case.
        return SameText(GetField(a, 1, '|'), GetField(b, 1, '|'));
    };
    f.check = [](const std::vector<std::string>& lines) {
        // Every pair of lines in the resulting list is compared, so a duplicate name from any
        // source refuses the whole change.
        for (size_t i = 0; i < lines.size(); ++i)
            for (size_t j = i + 1; j < lines.size(); ++j)
                if (SameText(GetField(lines[i], 1, '|'), GetField(lines[j], 1, '|')))
                    throw std::runtime_error("This group already exists.");
    };
    return f;
}

} // namespace

void TfrmGroups::Commit(const TListChange& change)
{
    try {
        ApplyListChanges(groups_.FileName(), {change}, GroupListFormat());
    } catch (const EListConflict& e) {
        // Only a change with a before line names the group; a new group's message has an empty
        // name.
        const std::string name = change.before ? GetField(*change.before, 1, '|') : std::string();
        throw std::runtime_error("The group \"" + name + "\" was " + e.what() +
                                 " since it was opened here. Nothing was stored: press Cancel to see the groups as "
                                 "they are now.");
    }
    // Set only after the file was written.
    changed_ = true;
    // The list as the file holds it now, others' changes included.
    groups_ = TUserGroups(groups_.FileName());
}

void TfrmGroups::btnOkClick()
{
    pageIndex = pgAuthentication;
    pnlActivity.clear();
    if (cbxGroups < 0)
        throw std::runtime_error("Invalid Group type");
    // CheckGroupName refuses a name the file can't hold before any other check.
    CheckGroupName(edtName);

    TGroupItem* g = nullptr;
    if (editingIndex_ >= 0) {
        // The group opened for editing must still be at its index with the same name, or OK
        // refuses rather than replace a different group.
        if (editingIndex_ >= groups_.Count() || groups_.GetGroup(editingIndex_).Name != editingName_)
            throw std::runtime_error("Group unknown");
        g = &groups_.GetGroup(editingIndex_);
        if (OtherWithName(edtName, editingIndex_) >= 0)
            throw std::runtime_error("This group already exists.");
        if (g->BuiltIn && edtName != g->Name)
            throw std::runtime_error("This is a \"System Group\" and cannot be renamed.");
    } else {
        if (OtherWithName(edtName, -1) >= 0)
            throw std::runtime_error("This group already exists.");
    }
    // A typing error must not become 0 (unlimited); what was not typed here
    // stays as stored.
    for (const TGroupControl& c : kGroupControls) {
        const TGroupField& f = *FindGroupField(c.key);
        if (f.kind != TUserFieldKind::Number)
            continue;
        const std::string& text = this->*std::get<std::string TfrmGroups::*>(c.control);
        const auto filled = filled_.find(c.key);
        // Only numbers retyped since FillFrom are checked, or every number of a new group.
        if (filled == filled_.end() || text != filled->second) {
            // The field's page is shown first, so a refusal from NumberInput leaves the form on
            // the page with the bad field.
            pageIndex = c.page;
            NumberInput(c.caption, text, 0, f.high);
        }
    }
    pageIndex = pgAuthentication;

    // An edit starts from the stored group, keeping what the controls don't cover; a new group
    // starts from defaults and is never built-in.
    TGroupItem updated = g ? *g : TGroupItem();
    if (!g)
        updated.BuiltIn = false;
    updated.Mode = cbxGroups;
    for (const TGroupControl& c : kGroupControls) {
        const TGroupField& f = *FindGroupField(c.key);
        if (f.kind == TUserFieldKind::Flag || f.kind == TUserFieldKind::Right) {
            GroupMember<bool>(updated, f) = this->*std::get<bool TfrmGroups::*>(c.control);
            continue;
        }
        const std::string& text = this->*std::get<std::string TfrmGroups::*>(c.control);
        if (f.kind == TUserFieldKind::Number)
            SetGroupNumber(updated, f, StrToIntDef(text, StrToIntDef(f.lineDefault, 0))); // checked above
        else if (f.kind == TUserFieldKind::Message)
            GroupMember<std::string>(updated, f) = LinesToBars(text);
        else
            GroupMember<std::string>(updated, f) = text;
    }
    // The stored aliases are replaced by the working list whole.
    updated.ClearAliases();
    for (const TAliasObject& a : working_.Aliases())
        updated.AddAlias(a.Link, a.Alias, a.IsFile, a.RightsText());
    // Refuses what the group line can't hold before anything changes.
    const std::string line = TUserGroups::GroupToLine(updated);

    // The group as it was read, against the file as it is now.
    TListChange change;
    if (g)
        change.before = TUserGroups::GroupToLine(*g);
    // A new group has no before line, so the change only adds.
    change.after = line;
    Commit(change);

    LoadGroupList();
    // The row is found by exact name; if several match, the last one is selected.
    for (size_t i = 0; i < lbGroups.size(); ++i)
        if (lbGroups[i].name == updated.Name)
            lbGroupsIndex = static_cast<int>(i);
    editingName_.clear();
    editingIndex_ = -1;
    // Edit state is cleared only after Commit succeeded, so a refusal leaves the editor open.
    SetEditing(false);
}

void TfrmGroups::btnCancelClick()
{
    pnlActivity.clear();
    editingName_.clear();
    editingIndex_ = -1;
    SetEditing(false);
    // What other programs stored meanwhile shows now.
    const std::string selected = SelectedName();
    groups_ = TUserGroups(groups_.FileName());
    LoadGroupList();
    for (size_t i = 0; i < lbGroups.size(); ++i)
        if (lbGroups[i].name == selected)
            lbGroupsIndex = static_cast<int>(i);
}

void TfrmGroups::btnRemoveClick()
{
    if (lbGroupsIndex < 0)
        return;
    const std::string name = SelectedName();
    const int index = SelectedIndex();
    if (index < 0)
        throw std::runtime_error("Group unknown");
    const TGroupItem* g = &groups_.GetGroup(index);
    // Built-in groups are refused before the question is asked.
    if (g->BuiltIn)
        throw std::runtime_error("This is a \"System Group\" and cannot be removed.");
    if (!CurrentPrompter().AskYesNo("Are you sure you want to remove this group: \"" + name + "\" ?"))
        return;
    const std::string before = TUserGroups::GroupToLine(*g);
    try {
        Commit({before, std::nullopt});
    } catch (...) {
        // On failure the file is read again and the list rebuilt, then the error goes on to the
        // caller.
        groups_ = TUserGroups(groups_.FileName());
        LoadGroupList();
        throw;
    }
    // Commit has already read the file again; the rebuilt list selects its first row.
    LoadGroupList();
}

void TfrmGroups::BitBtn1Click()
{
    // Grants all five extra rights; BitBtn2Click takes them back.
    cbxCanZip = cbxCanUnzip = cbxCanCopy = cbxCanExec = cbxCanChangePAss = true;
}

void TfrmGroups::BitBtn2Click()
{
    cbxCanZip = cbxCanUnzip = cbxCanCopy = cbxCanExec = cbxCanChangePAss = false;
}

void TfrmGroups::BitBtn3Click()
{
    // Grants the basic rights and the three login switches; BitBtn4Click takes them all back.
    cbxCanRead = cbxCanWrite = cbxCanMkd = cbxCanRmd = cbxCanDele = cbxMultiple = cbxHidden = cbxSystem = true;
}

void TfrmGroups::BitBtn4Click()
{
    cbxCanRead = cbxCanWrite = cbxCanMkd = cbxCanRmd = cbxCanDele = cbxMultiple = cbxHidden = cbxSystem = false;
}

void TfrmGroups::btnAliasNewClick()
{
    // A new alias offers rights "rwd" and a file link, unless the dialog marks it a folder.
    std::string link, name, rights = "rwd";
    bool isFolder = false;
    if (EditAlias(link, name, rights, isFolder))
        working_.AddAlias(link, name, !isFolder, rights);
    ShowAliases();
}

void TfrmGroups::btnAliasEditClick()
{
    // No alias row selected, or a stale index, does nothing.
    if (lvAliasesIndex < 0 || lvAliasesIndex >= working_.AliasCount())
        return;
    EditAliasAt(working_, lvAliasesIndex);
    ShowAliases();
}

void TfrmGroups::btnAliasDeleteClick()
{
    if (lvAliasesIndex < 0 || lvAliasesIndex >= working_.AliasCount())
        return;
    working_.DeleteAlias(lvAliasesIndex);
    ShowAliases();
}

void TfrmGroups::ShowAliases()
{
    // The rows are built from working_, keeping lvAliasesIndex as the selection.
    lvAliases = AliasRows(working_, lvAliasesIndex);
}

namespace {
std::function<void()>& GroupsChangedHandler()
{
    // One handler for the program, kept across every editor shown.
    static std::function<void()> handler;
    return handler;
}
} // namespace

void SetGroupsChangedHandler(std::function<void()> handler)
{
    GroupsChangedHandler() = std::move(handler);
}

bool ShowGroupEditor(const std::string& groupFile)
{
    TfrmGroups form;
    form.InitEditor(groupFile);
    // The list is loaded after InitEditor has read the group file.
    form.LoadGroupList();
    CurrentPrompter().RunGroupsForm(form);
    form.DoneEditor();
    // The handler runs only when a change was stored and a handler is set.
    if (form.Changed() && GroupsChangedHandler())
        GroupsChangedHandler()();
    return form.Changed();
}

} // namespace pellom
