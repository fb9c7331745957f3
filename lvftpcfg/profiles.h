// Behaviour of the "Profiles" page: the server profiles of the profile INI
// file, their properties dialog, adding, editing and removing a profile with
// the renumbering of the later profiles' sections, event files, plug-in
// lists and the users' profile lists.
#pragma once
#include "common/profile_options.h"

#include <functional>
#include <string>
#include <vector>

namespace pellom {

class TfrmProfileProperties {
public:
    std::string edtName;
    std::string edtPort;
    std::string edtIp;
    std::vector<std::string> edtIpItems; // "0.0.0.0" first, then the machine's addresses
    // The machine's addresses (tests replace it).
    std::function<std::vector<std::string>()> LocalAddresses;

    void FormShow();
    // Throws std::runtime_error with the text to show for a port outside
    // 1-65535; the dialog stays open.
    void btnOkClick();
};

// Shows the dialog through the program's Prompter; true on OK, and the
// three texts handed back.
bool EditProfileProperties(std::string& name, std::string& address, std::string& port);

class TfrmProfiles {
public:
    // ---- Controls ----
    struct Row {
        int number = 0;
        std::string name;
        std::string port;
    };
    std::vector<Row> lvProfiles;
    int lvProfilesIndex = -1;
    bool btnAddEnabled = true, btnEditEnabled = false, btnRemoveEnabled = false, btnEditOptionsEnabled = false;

    // ---- What the main window provides ----
    // New profile's name for the profile combo (the window selects it and
    // runs its profile change).
    std::function<void(const std::string&)> AddProfileToCombo;
    std::function<void()> LoadProfileCombo;
    // Combo index without running the profile change.
    std::function<void(int)> SetProfileComboIndex;
    std::function<void()> OpenOptionsPage;
    std::function<void()> OpenControlPage;
    // Removes profile n: asks, takes the running server's profiles from n
    // on out of service, changes the files (RemoveProfileFiles) and restarts
    // the server. Without it the question and the files only.
    std::function<void(int n)> RemoveProfile;
    // The view's refresh after a change made outside its own handlers.
    std::function<void()> OnChanged;

    int Count() const { return count_; }
    // The number of the selected profile; 0 when none is.
    int SelectedNumber() const;
    // What the page waits for (a removal asking the running server); shown
    // above the list.
    std::string StatusText;
    // The file names more profiles than the program handles (kMaxProfiles):
    // adding and removing are refused.
    bool Capped() const { return capped_; }

    // ---- Page ----
    void InitPage();
    void ReadProfileCount();
    void LoadProfileList();
    // Reads the profiles again and tells the view.
    void Reload();

    // ---- Handlers ----
    void lvProfilesChange();
    void btnAddClick();
    void btnEditClick();
    // Throws std::runtime_error when the last profile would go.
    void btnRemoveClick();
    void btnEditOptionsClick();

private:
    int count_ = 1;
    bool capped_ = false;
};

// What to tell when the file names more profiles than kMaxProfiles (the
// cap and the count are common/profile_options.h's).
std::string ProfileCapNote();

constexpr const char* kAskRemoveProfile = "Are you sure you want to remove the Server Profile ?";
// The question's second line: "Profile <n>: <name>", the name without
// control bytes (they would break the question's lines).
std::string RemovalQuestionLine(int n, const std::string& name);
constexpr const char* kRemovalUnderWay =
    "A profile removal is already under way: wait until it is finished, then remove the next one.";
// A running server may be busy: a profile removed without its answer would
// leave its profiles counting accounts by the old numbers.
constexpr const char* kRemovalNoAnswer =
    "The server did not answer, so the profile was not removed: a running server would go on counting the "
    "accounts by the old profile numbers. Try again in a moment, or end the server first.";
// Profile n of count goes from the files: every account's profile list, the
// sections [FTP_<m>], the event and plug-in files of the later profiles move
// down one number, NumServers, and the section [FTP_<count>] goes. usersChanged, when given, tells whether
// the user file was rewritten before a failure (it is changed first: a user
// file that can't be read stops the removal with nothing changed).
void RemoveProfileFiles(int n, int count, bool* usersChanged = nullptr);

// Profile files below the server folder that follow their profile's number.
std::vector<std::string> ProfileFileNames(int n);

} // namespace pellom
