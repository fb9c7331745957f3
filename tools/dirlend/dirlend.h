// Dirlend: publishes one local folder to the FTP users of a profile by
// placing "<share>.lnk" links to it in the profile's anonymous folder and in
// users' home folders. The server follows such links as folders. This is
// the window's behaviour without widgets; the user file and group file are
// those of the server folder.
#pragma once
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pellom {

class TUserGroups;

// One user record as the sharing tool needs it.
struct TShareUser {
    std::string Login;
    std::string HomeDir; // macros expanded with the loaded profile's folder
    std::string Group;   // ';'-separated group names
    std::string ServerList;
    std::string FullName;
    // The folders the server lets this user reach: the home folder and the
    // aliases the login gives (the user's own, or those of its groups).
    std::vector<std::string> Roots;
};

// True when a user's profile list holds profile n; an empty list means
// every profile (as the server reads it at login).
bool ServesProfile(const std::string& serverList, int n);
// True when a share name can name a link file: not empty, no '/' or '\',
// no "..", no control characters.
bool IsValidShareName(const std::string& name);

class TfrmSelectUsers {
public:
    static constexpr const char* AllGroups = "<ALL GROUPS>";

    struct Row {
        std::string text; // login + "  [" + full name + "]"
        std::string login;
        bool checked = false;
    };
    std::vector<std::string> cbxGroupItems;
    int cbxGroupIndex = 0;
    std::vector<Row> lbUsers; // sorted by text

    void LoadGroups(const std::vector<std::string>& groups);
    // Rows of the users of the chosen group that serve profile (0: every
    // user). Ticks are cleared.
    void LoadUserRows(const std::vector<TShareUser>& users, int profile);
    void SelectAll();
    void SelectNone();
    // The ticked logins (kept by login, so reloading the user list for
    // another profile keeps pointing at the same people).
    std::set<std::string> Ticked() const;
};

class TDirlend {
public:
    static constexpr const char* AllProfiles = "<ALL PROFILES>";

    // serverFolder: where Data/ lies (the server folder).
    TDirlend(std::string serverFolder, std::string folder);

    // ---- Controls ----
    std::string edtFolder;
    std::string edtShareAs;
    std::vector<std::string> edtFTPProfileItems; // AllProfiles, then each profile's name
    int edtFTPProfileIndex = -1;
    bool cbxAnonymous = false, cbxAuthenticated = false, cbxSpecified = false;
    bool boxesEnabled = false; // the three boxes
    bool btnSpecifyEnabled = false;
    bool btnApplyEnabled = false;
    TfrmSelectUsers SelectUsers;

    // ---- State ----
    int ProfileCount() const { return count_; }
    const std::vector<std::string>& Groups() const { return groups_; }
    const std::vector<TShareUser>& Users() const { return users_; }
    // Links that Apply left alone because a file of that name exists that
    // is not a link to this folder.
    const std::vector<std::string>& Skipped() const { return skipped_; }
    void ClearSkipped() { skipped_.clear(); }
    // Who got no link because the shared folder lies outside everything the
    // server lets them reach (it would list the link and refuse to enter
    // it): logins, and "anonymous (<folder>)" for an anonymous folder.
    const std::vector<std::string>& Unreachable() const { return unreachable_; }
    void ClearUnreachable() { unreachable_.clear(); }

    // ---- Handlers ----
    void FormCreate();
    void LoadProfilesAndGroups();
    // Throws std::runtime_error when the user file can't be read.
    void LoadProfileUsers(int n);
    void edtFTPProfileChange();
    void edtShareAsChange();
    void cbxAnonymousClick();
    void cbxAuthenticatedClick();
    void cbxSpecifiedClick();
    // Before the user picker shows: its rows for the chosen profile.
    void btnSpecifyClick();
    // Throws std::runtime_error for an invalid share name or a folder that
    // can't be made; the links made before stay.
    void btnApplyClick();
    // Apply when enabled; true when the window may close.
    bool btnOKClick();

private:
    int ChosenProfile() const; // 0 for AllProfiles, -1 for none
    void UpdateEnabled();
    bool PlaceLink(const std::string& folder, const std::vector<std::string>& roots, const std::string& who);
    void RemoveLink(const std::string& folder);
    bool IsOurLink(const std::string& path) const;

    std::string server_;
    int count_ = 1;
    std::vector<std::string> groups_;
    std::vector<TShareUser> users_;
    int loaded_ = 0;
    std::string defaultFolder_, anonymousFolder_;
    std::vector<std::string> anonymousRoots_;
    std::shared_ptr<TUserGroups> fullGroups_;
    std::vector<std::string> skipped_;
    std::vector<std::string> unreachable_;
};

} // namespace pellom
