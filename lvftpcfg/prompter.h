// Every question, message box, file dialog and modal form of the
// configuration forms goes through one injectable Prompter, so the forms'
// behaviour runs and is tested without a screen. The widgets library
// installs the real one (lvftpcfg/widgets/widgetprompter.h).
#pragma once
#include <optional>
#include <string>

namespace pellom {

class TfrmAliases;
class TfrmSelProfiles;
class TfrmSelUserGroups;
class TfrmInputPassword;
class TfrmGroups;
class TfrmPortOccupied;
class TfrmProfileProperties;

class Prompter {
public:
    virtual ~Prompter() = default;
    // A warning with Yes and No; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
    // An error box (an exception that ended a handler).
    virtual void ShowError(const std::string& text) = 0;
    // An information box; a prompter without a screen says nothing.
    virtual void ShowInfo(const std::string&) { }
    // Folder browser and file dialog; nullopt when cancelled. filter uses
    // the "Title (*.a;*.b)|*.a;*.b|..." form.
    virtual std::optional<std::string> BrowseForFolder(const std::string& title, const std::string& start) = 0;
    virtual std::optional<std::string> BrowseForFile(const std::string& title, const std::string& filter,
                                                     const std::string& start) = 0;
    // Opens a web address or a local file through the desktop.
    virtual void OpenUrl(const std::string& url) = 0;
    // The help document is not installed (at helpFile): a prompter with a
    // screen offers to fetch it; without one, the maker's help pages.
    virtual void ShowMissingHelp(const std::string& helpFile);

    // Modal forms: each shows the form over its behaviour object and
    // returns true when it was closed with OK (the form's OK handler having
    // accepted); false for Cancel or closing the window.
    virtual bool RunAliasForm(TfrmAliases& form) = 0;
    virtual void RunSelProfilesForm(TfrmSelProfiles& form) = 0;
    virtual bool RunSelUserGroupsForm(TfrmSelUserGroups& form) = 0;
    virtual bool RunPasswordForm(TfrmInputPassword& form) = 0;
    virtual void RunGroupsForm(TfrmGroups& form) = 0;
    virtual void RunPortOccupiedForm(TfrmPortOccupied& form) = 0;
    // Added later: a prompter that doesn't show it cancels.
    virtual bool RunProfilePropertiesForm(TfrmProfileProperties&) { return false; }
};

// The program's prompter; a prompter that answers No, cancels every dialog
// and writes errors to stderr until a program sets its own. Not owned.
Prompter& CurrentPrompter();
void SetPrompter(Prompter* prompter);

} // namespace pellom
