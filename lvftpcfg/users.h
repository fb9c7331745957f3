// Operations on the user file that only the configuration programs use, the
// small string and timing helpers that go with them, and the behaviour of the
// Users page (a sorted list of the stored logins and an editor for one
// account at a time that writes only on OK).
#pragma once
#include "common/accountrules.h"
#include "common/groups.h"
#include "common/profile_options.h"
#include "common/users.h"
#include "lvftpcfg/editorcontrols.h"
#include "lvftpcfg/formutil.h"
#include "lvftpcfg/pickers.h"

#include <array>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pellom {

// Removes the stored line of Login (exact match) from the user file. Throws
// EConvertError, writing nothing, when a line before it is not hex text.
void DeleteUser(const std::string& login);
// Takes profile N out of every account's ActiveProfiles and lowers the
// higher numbers by one. An account that was allowed on N alone is then
// allowed on none: its list becomes kNoProfile (an empty list would mean
// every profile). Throws, writing nothing, when a list holds a non-number
// or a line is not hex text.
void RemoveProfileFromUsers(int n);
// The list of an account allowed on no profile: no profile has number 0.
constexpr const char* kNoProfile = "0";
// A list that is not empty (empty means every profile) but names no profile.
bool AllowedOnNoProfile(const std::string& activeProfiles);

std::string ReplaceChar(const std::string& s, char from, char to);
std::string RemoveChar(const std::string& s, char ch);
// Waits N seconds in rounds of one second, processing events in between;
// returns early when the application is closing.
void WaitSeconds(int n);
// How many WaitSeconds loops run now (a loop no window stands for: the
// program can't be closed from outside while one waits).
int WaitsRunning();

// A field of an account that the account editor refuses; Key names its row
// of the account field table, the text names the field and the reason,
// never the value (it may be a password).
class EAccountFieldError : public EInvalidInput {
public:
    EAccountFieldError(std::string key, const std::string& what) : EInvalidInput(what), Key(std::move(key)) { }
    std::string Key;
};

// What the account editor's OK refuses, and what everything else that
// makes accounts (the import) refuses with it: the rule of every account
// writer (AccountRefusal), thrown with the field's key. stored is the
// account as it was read when an existing one is changed.
void CheckAccountFields(const TUserProfile& u, const TUserProfile* stored = nullptr);

class TfrmUsers;

// The account editor's controls. Fields without one (the record's dates and
// field 6) pass through unchanged; the aliases have their own list.
using TUserControl = TEditorControl<TfrmUsers>;
std::span<const TUserControl> UserEditorControls();

class TfrmUsers {
public:
    enum Page { pgLogin, pgRights, pgAdvanced, pgGreetings, pgRestrictions, pgAliases, pgCount };
    static const std::array<const char*, pgCount> PageCaptions;

    // ---- Controls ----
    struct ListItem {
        std::string login;
        int line = 0; // its line in the user file at load time
    };
    std::vector<ListItem> lbUsers; // sorted
    int lbUsersIndex = -1;
    std::string pnlActivity;
    std::string edtLogin, edtPassword, edtFullname, edtPhone, edtFax, edtEmail;
    std::string edtAddress; // memo: '\n' between lines
    std::string edtHome, edtProfiles, cbxGroups;
    bool cbxBlocked = false;
    bool cbxCanRead = false, cbxCanWrite = false, cbxCanMkd = false, cbxCanRmd = false, cbxCanDele = false;
    bool cbxMultiple = false, cbxHidden = false, cbxSystem = false;
    bool cbxCanZip = false, cbxCanUnzip = false, cbxCanCopy = false, cbxCanExec = false, cbxCanChangePAss = false;
    std::string edtQuota, edtSpeed, edtMaxClientConn;
    std::string memGreetings, memGoodbye; // '\n' between lines
    using AliasRow = pellom::AliasRow;
    std::vector<AliasRow> lvAliases;
    int lvAliasesIndex = -1;
    int pageIndex = pgLogin;
    std::array<bool, pgCount> tabVisible{true, false, false, false, false, false};
    bool passwordVisible = false;
    bool pnlVariablesVisible = false;
    // Set when the group editor was opened from this page.
    bool GroupEditorOpened = false;

    bool Editing() const { return editing_; }
    const std::string& EditingLogin() const { return editingLogin_; }

    // ---- Page ----
    void InitEditor();
    void LoadUserList();
    void DoneEditor() { }

    // ---- Handlers ----
    void btnNewClick();
    // Throws std::runtime_error("User unknown").
    void btnEditClick();
    void btnDuplicateClick();
    // Throws std::runtime_error with the text to show; nothing is stored
    // and the editor keeps its state.
    void btnOkClick();
    void btnCancelClick();
    void btnRemoveClick();
    void edtLoginExit();
    void cbxGroupsChange();
    void btnViewPassClick();
    void SpeedButton1Click();
    void btnProfilesClick();
    void btnSelectGrpsClick();
    void btnVariablesClick() { pnlVariablesVisible = !pnlVariablesVisible; }
    void SpeedButton2Click() { edtHome = "%%BaseDir%%/%%User%%"; }
    void BitBtn1Click() { SetAdvanced(true); }
    void BitBtn2Click() { SetAdvanced(false); }
    void BitBtn3Click() { SetRights(true); }
    void BitBtn4Click() { SetRights(false); }
    void btnAliasNewClick();
    void btnAliasEditClick();
    void btnAliasDeleteClick();
    void ShowAliases();

    const TUserProfile& CurrentUser() const { return current_; }

private:
    void SetEditing(bool editing);
    void SetAdvanced(bool on);
    void SetRights(bool on);
    void FillFrom(const TUserProfile& u);
    void TakeInto(TUserProfile& u) const;
    void AddToList(const std::string& login, int line);
    std::string SelectedLogin() const;

    TUserProfile aliases_; // the working aliases
    TUserProfile current_;
    std::string editingLogin_;
    std::string editedLine_; // its stored line when Edit read it
    // The number texts as Edit or New filled them, by field key.
    std::map<std::string, std::string> filled_;
    TFtpOptionsObject profile1_;
    TUserGroups groups_;
    bool editing_ = false;
};

} // namespace pellom
