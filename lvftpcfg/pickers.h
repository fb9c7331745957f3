// The alias editor, the profile and group pickers and the administrator
// password prompt: the forms' behaviour and the four functions behind them.
// Each function shows its form through the program's Prompter.
#pragma once
#include "common/alias.h"
#include "common/profile_options.h"

#include <string>
#include <vector>

namespace pellom {

// The alias name with every character dropped that can't be part of one:
// kept are A-Z, a-z, 0-9 and ! # $ % & ( ) , - . ; [ ] ^ _ { } ~ @.
std::string FilterAliasName(const std::string& text);

class TfrmAliases {
public:
    // Controls.
    std::string edtLinkedTo;
    std::string edtAlias;
    bool cbxRead = false, cbxWrite = false, cbxDelete = false;

    // Fills the controls from an alias ('r', 'w', 'd' at positions 1 to 3).
    void Load(const std::string& link, const std::string& aliasName, const std::string& rights);
    // Browse for Folder / Browse for File: a confirmed choice sets the link
    // and the alias name.
    void SpeedButton1Click();
    void SpeedButton2Click();
    void edtAliasEnter();
    // Returns true when the text had to be cleaned (edtAlias then holds
    // the cleaned text).
    bool edtAliasChange();
    // Throws std::runtime_error for an empty alias name, "." or "..", and
    // "File or Folder does not exist!".
    void btnOkClick();

    // Results of an accepted OK.
    bool IsFolder = false;
    std::string Rights() const;
};

// True when the user confirmed an existing target; the arguments then hold
// the result. Unchanged on Cancel.
bool EditAlias(std::string& link, std::string& aliasName, std::string& rights, bool& isFolder);

// The alias list of the user and group editors.
struct AliasRow {
    std::string alias, link, kind, rights; // kind "<File>" or "<Dir>"
};
// The rows of list; index moves up to the last row when the list got shorter.
std::vector<AliasRow> AliasRows(const TAliasList& list, int& index);
// Edits alias index of list through EditAlias; an index off the list does nothing.
void EditAliasAt(TAliasList& list, int index);

class TfrmSelProfiles {
public:
    struct Item {
        std::string text; // "<ServerName> (<Addr>)"
        bool checked = false;
    };
    std::vector<Item> clbProfiles;
    // Fills the list for profiles 1 .. NumServers.
    void FormShow(const std::string& current);
    // The checked profile numbers joined by ','.
    std::string Result() const;
};

std::string SelectServerProfiles(const std::string& current);

class TfrmSelUserGroups {
public:
    struct Item {
        std::string name;
        bool checked = false;
    };
    std::vector<Item> clbGroups; // sorted without regard to case
    // Lists the groups of the group file, checking those in names.
    void Load(const std::vector<std::string>& names, const std::string& groupFile);
    std::vector<std::string> Checked() const;
};

// groupFile: empty for the server folder's group file.
bool SelectUserGroups(std::vector<std::string>& names, const std::string& groupFile = {});

class TfrmInputPassword {
public:
    std::string edtPass;
};

// True when the administrator password of options is known: asked once and
// remembered for the run.
bool CheckAdminPassword(const TFtpOptionsObject& options);
// Forgets the remembered password (tests, a new login).
void ForgetAdminPassword();

} // namespace pellom
