// The Prompter of the programs with windows: message boxes, file dialogs,
// the desktop's URL handler, and the forms' dialogs.
#pragma once
#include "lvftpcfg/prompter.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

namespace pellom {

class WidgetPrompter : public Prompter {
public:
    explicit WidgetPrompter(QWidget* parent = nullptr) : parent_(parent) { }
    void SetParent(QWidget* parent) { parent_ = parent; }

    bool AskYesNo(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ShowInfo(const std::string& text) override;
    std::optional<std::string> BrowseForFolder(const std::string& title, const std::string& start) override;
    std::optional<std::string> BrowseForFile(const std::string& title, const std::string& filter,
                                             const std::string& start) override;
    void OpenUrl(const std::string& url) override;
    void ShowMissingHelp(const std::string& helpFile) override;
    bool RunAliasForm(TfrmAliases& form) override;
    void RunSelProfilesForm(TfrmSelProfiles& form) override;
    bool RunSelUserGroupsForm(TfrmSelUserGroups& form) override;
    bool RunPasswordForm(TfrmInputPassword& form) override;
    void RunGroupsForm(TfrmGroups& form) override;
    void RunPortOccupiedForm(TfrmPortOccupied& form) override;
    bool RunProfilePropertiesForm(TfrmProfileProperties& form) override;

private:
    QPointer<QWidget> parent_;
};

// The dialogs themselves, for callers that show them their own way (and
// for looking at them).
QDialog* CreateAliasDialog(TfrmAliases& form, QWidget* parent);
QDialog* CreateSelProfilesDialog(TfrmSelProfiles& form, QWidget* parent);
QDialog* CreateSelUserGroupsDialog(TfrmSelUserGroups& form, QWidget* parent);
QDialog* CreatePasswordDialog(TfrmInputPassword& form, QWidget* parent);
QDialog* CreatePortOccupiedDialog(TfrmPortOccupied& form, QWidget* parent);

// "Title (*.a;*.b)|*.a;*.b|..." as a Qt name filter list.
QString QtNameFilters(const std::string& filter);

} // namespace pellom
