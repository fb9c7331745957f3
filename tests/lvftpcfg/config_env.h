// The configuration forms' tests: a private settings and server folder, a
// private XDG home, a Qt application for the event loop and the windows,
// and a scripted Prompter.
#pragma once
#include "tests/common/datamodel_env.h"

#include "lvftpcfg/pickers.h"
#include "lvftpcfg/profiles.h"
#include "lvftpcfg/prompter.h"

#include <QApplication>

#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline QApplication& TestApp()
{
    static int argc = 1;
    static char name[] = "pellom_tests_lvftpcfg";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* v = std::getenv(name))
            old_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Answers from queues; records what was asked. Forms get a callback that
// plays the user's part and says whether OK was pressed.
class FakePrompter : public pellom::Prompter {
public:
    std::deque<bool> yesNo;
    std::vector<std::string> asked, errors, urls, infos;
    std::optional<std::string> folder, file;
    std::function<bool(pellom::TfrmAliases&)> aliasForm;
    std::function<void(pellom::TfrmSelProfiles&)> profilesForm;
    std::function<bool(pellom::TfrmSelUserGroups&)> groupsPicker;
    std::deque<std::string> passwords;
    int passwordPrompts = 0;
    std::function<void(pellom::TfrmGroups&)> groupsForm;
    std::deque<bool> portLater; // per occupied address: true "I will fix this later..."
    std::vector<std::string> portMessages;
    std::function<bool(pellom::TfrmProfileProperties&)> profileForm;
    std::function<void()> onAsk; // runs while a question stands

    FakePrompter() { pellom::SetPrompter(this); }
    ~FakePrompter() override { pellom::SetPrompter(nullptr); }

    bool AskYesNo(const std::string& text) override
    {
        asked.push_back(text);
        if (onAsk)
            onAsk();
        if (yesNo.empty())
            return false;
        bool a = yesNo.front();
        yesNo.pop_front();
        return a;
    }
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowInfo(const std::string& text) override { infos.push_back(text); }
    std::optional<std::string> BrowseForFolder(const std::string&, const std::string&) override { return folder; }
    std::optional<std::string> BrowseForFile(const std::string&, const std::string&, const std::string&) override
    {
        return file;
    }
    void OpenUrl(const std::string& url) override { urls.push_back(url); }
    std::vector<std::string> missingHelp;
    void ShowMissingHelp(const std::string& helpFile) override { missingHelp.push_back(helpFile); }
    bool RunAliasForm(pellom::TfrmAliases& f) override { return aliasForm ? aliasForm(f) : false; }
    void RunSelProfilesForm(pellom::TfrmSelProfiles& f) override
    {
        if (profilesForm)
            profilesForm(f);
    }
    bool RunSelUserGroupsForm(pellom::TfrmSelUserGroups& f) override { return groupsPicker ? groupsPicker(f) : false; }
    bool RunPasswordForm(pellom::TfrmInputPassword& f) override
    {
        ++passwordPrompts;
        if (!passwords.empty()) {
            f.edtPass = passwords.front();
            passwords.pop_front();
        }
        return true;
    }
    void RunGroupsForm(pellom::TfrmGroups& f) override
    {
        if (groupsForm)
            groupsForm(f);
    }
    void RunPortOccupiedForm(pellom::TfrmPortOccupied& f) override;
    bool RunProfilePropertiesForm(pellom::TfrmProfileProperties& f) override
    {
        return profileForm ? profileForm(f) : false;
    }
};
