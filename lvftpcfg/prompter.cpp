/*
 * Routes the forms' questions and dialogs through a Prompter that a program installs with
 * SetPrompter. Until one is installed, or after a null is installed, CurrentPrompter returns a
 * built-in prompter that answers No, cancels every form and writes errors to stderr.
 */
#include "lvftpcfg/prompter.h"

#include "lvftpcfg/options.h"

#include <cstdio>

namespace pellom {

namespace {
class NullPrompter : public Prompter {
public:
    bool AskYesNo(const std::string&) override { return false; }
    void ShowError(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
    std::optional<std::string> BrowseForFolder(const std::string&, const std::string&) override { return {}; }
    std::optional<std::string> BrowseForFile(const std::string&, const std::string&, const std::string&) override
    {
        return {};
    }
    void OpenUrl(const std::string&) override { }
    bool RunAliasForm(TfrmAliases&) override { return false; }
    void RunSelProfilesForm(TfrmSelProfiles&) override { }
    bool RunSelUserGroupsForm(TfrmSelUserGroups&) override { return false; }
    bool RunPasswordForm(TfrmInputPassword&) override { return false; }
    void RunGroupsForm(TfrmGroups&) override { }
    void RunPortOccupiedForm(TfrmPortOccupied&) override { }
};

NullPrompter nullPrompter;
Prompter* current = nullptr;
} // namespace

void Prompter::ShowMissingHelp(const std::string&)
{
    // The base version opens the maker's help pages. Prompters with a screen may override it.
    OpenUrl(std::string(kMakerWebAddress) + "help/");
}

Prompter& CurrentPrompter()
{
    // A null pointer falls back to the built-in prompter, so callers never get a null reference.
    return current ? *current : nullPrompter;
}

void SetPrompter(Prompter* prompter)
{
    current = prompter;
}

} // namespace pellom
