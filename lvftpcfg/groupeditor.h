// Behaviour of the group editor (the "User groups" dialog): a sorted list of
// the groups of the group file and an editor for one group at a time. Every
// successful OK and every removal rewrites the file at once.
#pragma once
#include "common/groups.h"
#include "common/profile_options.h"
#include "lvftpcfg/editorcontrols.h"
#include "lvftpcfg/pickers.h"

#include <array>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pellom {

struct TListChange;
class TfrmGroups;

// The group editor's controls. The built-in mark passes through, the mode
// is the authentication type and the aliases have their own list.
using TGroupControl = TEditorControl<TfrmGroups>;
std::span<const TGroupControl> GroupEditorControls();

class TfrmGroups {
public:
    enum Page { pgAuthentication, pgRights, pgAdvanced, pgGreetings, pgRestrictions, pgAliases, pgCount };
    static const std::array<const char*, pgCount> PageCaptions;

    // ---- Controls ----
    struct ListItem {
        std::string name;
        int index = 0; // the group's place in the groups list when listed
    };
    std::vector<ListItem> lbGroups; // sorted without regard to case
    int lbGroupsIndex = -1;         // selected item, -1 for none
    std::string pnlActivity;        // header
    std::string edtName;
    bool edtNameEnabled = true;
    int cbxGroups = -1; // "Authentication type:" 0 per user, 1 controlled by group, -1 none
    bool cbxCanRead = false, cbxCanWrite = false, cbxCanMkd = false, cbxCanRmd = false, cbxCanDele = false;
    bool cbxMultiple = false, cbxHidden = false, cbxSystem = false;
    bool cbxCanZip = false, cbxCanUnzip = false, cbxCanCopy = false, cbxCanExec = false, cbxCanChangePAss = false;
    std::string edtQuota, edtSpeed, edtMaxClientConn; // number edits: any text
    std::string memGreetings, memGoodbye;             // '\n' between lines
    using AliasRow = pellom::AliasRow;
    std::vector<AliasRow> lvAliases;
    int lvAliasesIndex = -1;
    int pageIndex = pgAuthentication;
    std::array<bool, pgCount> tabVisible{true, true, true, true, true, true};

    bool Editing() const { return editing_; }
    // The groups file was written since the editor opened.
    bool Changed() const { return changed_; }

    // ---- Opening and closing ----
    // groupFile: empty for the server folder's group file.
    void InitEditor(const std::string& groupFile = {});
    void LoadGroupList();
    void DoneEditor();

    // ---- Handlers ----
    void btnNewClick();
    void btnEditClick();
    void btnDuplicateClick();
    // Throws std::runtime_error with the text to show; the editor keeps its state.
    void btnOkClick();
    void btnCancelClick();
    void btnRemoveClick();
    void cbxGroupsChange();
    void BitBtn1Click(); // Advanced: check all
    void BitBtn2Click(); // Advanced: uncheck all
    void BitBtn3Click(); // Rights: check all
    void BitBtn4Click(); // Rights: uncheck all
    void btnAliasNewClick();
    void btnAliasEditClick();
    void btnAliasDeleteClick();
    void ShowAliases();

    const TUserGroups& Groups() const { return groups_; }

private:
    // Writes one group's change against the groups file as it is now, then
    // reads the groups again. Throws std::runtime_error when the group was
    // changed or removed meanwhile, writing nothing.
    void Commit(const TListChange& change);
    void SetEditing(bool editing);
    void FillFrom(const TGroupItem& g);
    // The place in the groups list of the selected item, -1 for none.
    int SelectedIndex() const;
    // The place of another group named Name without regard to case, or -1.
    int OtherWithName(const std::string& name, int except) const;
    std::string SelectedName() const;

    TGroupItem working_;
    std::string editingName_; // empty while a new group is being made
    // The number texts as Edit or New filled them, by field key.
    std::map<std::string, std::string> filled_;
    int editingIndex_ = -1;   // its place in the groups list
    TFtpOptionsObject profile1_;
    TUserGroups groups_;
    bool editing_ = false;
    bool changed_ = false;
};

// Creates the editor, shows it through the program's Prompter and closes it.
// True when the groups file was written; then the handler set below (the
// configuration program tells the running server) has run.
bool ShowGroupEditor(const std::string& groupFile = {});
// Called after the group editor, wherever it was opened from, changed the
// groups file. Empty by default.
void SetGroupsChangedHandler(std::function<void()> handler);

} // namespace pellom
