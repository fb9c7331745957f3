#include "tools/dirlend/dirlend.h"
#include "platform/pathparts.h"
#include "platform/textlines.h"

#include "common/datamodel_p.h"
#include "common/fields.h"
#include "common/groups.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/containment.h"
#include "platform/ini.h"
#include "platform/shelllink.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

std::string WithoutTrailingSlash(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The home folder and the alias targets of an account once the login has
// given it its groups' settings: what the server lets it reach.
std::vector<std::string> ReachableRoots(TUserProfile account, const std::string& home, const TUserGroups& groups)
{
    ApplyGroupSettings(account, groups);
    std::vector<std::string> roots{home};
    for (const TAliasObject& a : account.Aliases())
        if (!a.Link.empty())
            roots.push_back(WithoutTrailingSlash(a.Link));
    return roots;
}

// Creates the missing folders of path. Made by root, each new folder gets
// the owner and group of the nearest folder that existed, so a home folder
// made for the server's accounts belongs to whoever owns their tree.
bool MakeFolders(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path existing = path;
    while (!existing.empty() && !std::filesystem::exists(existing, ec))
        existing = existing.parent_path();
    if (!ForceDirectoriesEx(path, true))
        return false;
    struct stat owner { };
    if (::geteuid() != 0 || existing.empty() || ::stat(existing.c_str(), &owner) != 0)
        return true;
    for (std::filesystem::path p = path; p != existing && p.has_relative_path(); p = p.parent_path())
        if (::lchown(p.c_str(), owner.st_uid, owner.st_gid) != 0)
            return false;
    return true;
}

bool InGroupList(const std::string& groups, const std::string& name)
{
    const int count = CountFields(groups, ';');
    for (int i = 1; i <= count; ++i)
        if (SameText(GetField(groups, i, ';'), name))
            return true;
    return false;
}

} // namespace

bool ServesProfile(const std::string& serverList, int n)
{
    if (Trim(serverList).empty())
        return true;
    const int count = CountFields(serverList, ',');
    for (int i = 1; i <= count; ++i)
        if (GetField(serverList, i, ',') == std::to_string(n))
            return true;
    return false;
}

bool IsValidShareName(const std::string& name)
{
    if (Trim(name).empty() || name.find("..") != std::string::npos || HasControlBytes(name))
        return false;
    return name.find_first_of("/\\") == std::string::npos;
}

// ---- TfrmSelectUsers ----

void TfrmSelectUsers::LoadGroups(const std::vector<std::string>& groups)
{
    cbxGroupItems.assign(1, AllGroups);
    cbxGroupItems.insert(cbxGroupItems.end(), groups.begin(), groups.end());
    cbxGroupIndex = 0;
    lbUsers.clear();
}

void TfrmSelectUsers::LoadUserRows(const std::vector<TShareUser>& users, int profile)
{
    lbUsers.clear();
    const bool allGroups = cbxGroupIndex <= 0 || cbxGroupIndex >= static_cast<int>(cbxGroupItems.size());
    for (const TShareUser& u : users) {
        if (!allGroups && !InGroupList(u.Group, cbxGroupItems[static_cast<size_t>(cbxGroupIndex)]))
            continue;
        if (profile > 0 && !ServesProfile(u.ServerList, profile))
            continue;
        lbUsers.push_back({u.Login + "  [" + u.FullName + "]", u.Login, false});
    }
    std::stable_sort(lbUsers.begin(), lbUsers.end(), [](const Row& a, const Row& b) { return a.text < b.text; });
}

void TfrmSelectUsers::SelectAll()
{
    for (Row& r : lbUsers)
        r.checked = true;
}

void TfrmSelectUsers::SelectNone()
{
    for (Row& r : lbUsers)
        r.checked = false;
}

std::set<std::string> TfrmSelectUsers::Ticked() const
{
    std::set<std::string> out;
    for (const Row& r : lbUsers)
        if (r.checked)
            out.insert(r.login);
    return out;
}

// ---- TDirlend ----

TDirlend::TDirlend(std::string serverFolder, std::string folder)
    : edtFolder(std::move(folder)), server_(WithoutTrailingSlash(std::move(serverFolder)))
{ }

void TDirlend::FormCreate()
{
    // A trailing '/' would leave the share without a name.
    edtShareAs = ExtractFileNameAny(WithoutTrailingSlash(edtFolder));
    if (edtShareAs == "/")
        edtShareAs.clear();
    LoadProfilesAndGroups();
    UpdateEnabled();
}

void TDirlend::LoadProfilesAndGroups()
{
    IniFile ini(ProfilesFileName());
    count_ = std::max(1, static_cast<int>(ini.ReadInteger("General", "NumServers", 1)));
    edtFTPProfileItems.assign(1, AllProfiles);
    for (int n = 1; n <= count_; ++n) {
        TFtpOptionsObject o;
        o.ReadOptions(n);
        edtFTPProfileItems.push_back(o.ServerName);
    }
    edtFTPProfileIndex = -1;

    // The group file is read, never rewritten here.
    groups_.clear();
    fullGroups_ = std::make_shared<TUserGroups>();
    if (std::optional<std::string> content = ReadWholeFile(server_ + "/Data/UserGrps.dat"))
        for (const std::string& line : SplitTextLines(*content)) {
            if (Trim(line).empty())
                continue;
            TGroupItem g;
            TUserGroups::ParseGroupLine(line, g);
            groups_.push_back(g.Name);
            try {
                fullGroups_->AddGroup(g.Name) = g;
            } catch (const std::exception&) {
                // A name no longer allowed: listed, but its settings reach no one here.
            }
        }
    SelectUsers.LoadGroups(groups_);
}

void TDirlend::LoadProfileUsers(int n)
{
    TFtpOptionsObject o;
    o.ReadOptions(n);
    defaultFolder_ = WithoutTrailingSlash(o.DefaultDirectory);
    anonymousFolder_ = WithoutTrailingSlash(ExpandPathMacros(o.AnonymousDirectory, defaultFolder_, "anonymous"));
    if (!fullGroups_)
        fullGroups_ = std::make_shared<TUserGroups>();
    TUserProfile anonymous;
    anonymous.UserGroup = o.AnonymousGroup;
    anonymousRoots_ = ReachableRoots(anonymous, anonymousFolder_, *fullGroups_);

    const std::string file = server_ + "/Data/Users.dat";
    std::optional<std::string> content = ReadWholeFile(file);
    if (!content)
        throw std::runtime_error("Cannot open file \"" + file + "\".");
    users_.clear();
    for (const std::string& line : SplitTextLines(*content)) {
        if (Trim(line).empty())
            continue;
        TUserProfile u;
        try {
            u.LoadFromLine(line);
        } catch (const std::exception& e) {
            std::cerr << "Dirlend: a line of the user file was skipped: " << e.what() << '\n';
            continue;
        }
        const std::string home = WithoutTrailingSlash(ExpandPathMacros(u.HomeDir, defaultFolder_, u.Login));
        users_.push_back(
            {u.Login, home, u.UserGroup, u.ActiveProfiles, u.Fullname, ReachableRoots(u, home, *fullGroups_)});
    }
    loaded_ = n;
}

int TDirlend::ChosenProfile() const
{
    if (edtFTPProfileIndex < 0 || edtFTPProfileIndex >= static_cast<int>(edtFTPProfileItems.size()))
        return -1;
    return edtFTPProfileIndex;
}

void TDirlend::UpdateEnabled()
{
    btnApplyEnabled = ChosenProfile() >= 0 && !edtShareAs.empty();
    boxesEnabled = btnApplyEnabled;
    btnSpecifyEnabled = btnApplyEnabled;
}

void TDirlend::edtFTPProfileChange()
{
    UpdateEnabled();
    // The users are loaded once per choice of profile, not on every edit
    // of the share name.
    const int n = ChosenProfile();
    if (n > 0 && n != loaded_)
        LoadProfileUsers(n);
}

void TDirlend::edtShareAsChange()
{
    UpdateEnabled();
}

void TDirlend::cbxAnonymousClick()
{
    btnApplyEnabled = true;
}

void TDirlend::cbxAuthenticatedClick()
{
    btnApplyEnabled = true;
    if (cbxAuthenticated)
        cbxSpecified = false;
}

void TDirlend::cbxSpecifiedClick()
{
    btnApplyEnabled = true;
    btnSpecifyEnabled = true;
    if (cbxSpecified)
        cbxAuthenticated = false;
}

void TDirlend::btnSpecifyClick()
{
    // With "<ALL PROFILES>" chosen first no profile's users are loaded yet;
    // every profile lists the same users, so the first one's will do.
    if (loaded_ == 0)
        LoadProfileUsers(1);
    SelectUsers.LoadUserRows(users_, std::max(0, ChosenProfile()));
}

bool TDirlend::IsOurLink(const std::string& path) const
{
    try {
        return WithoutTrailingSlash(ReadShellLinkFile(path).Target()) == WithoutTrailingSlash(edtFolder);
    } catch (const ShellLinkError&) {
        return false;
    }
}

bool TDirlend::PlaceLink(const std::string& folder, const std::vector<std::string>& roots, const std::string& who)
{
    if (folder.empty() || folder[0] != '/')
        throw std::runtime_error("Unable to create folder \"" + folder + "\".");
    // The server follows a link only into the user's own tree: a link to a
    // folder outside it would be listed and refused.
    if (!LiesInsideAny(edtFolder, roots)) {
        if (std::find(unreachable_.begin(), unreachable_.end(), who) == unreachable_.end())
            unreachable_.push_back(who);
        return false;
    }
    if (!MakeFolders(folder))
        throw std::runtime_error("Unable to create folder \"" + folder + "\".");
    const std::string path = folder + "/" + edtShareAs + ".lnk";
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && IsOurLink(path))) {
        // Someone's own file of that name stays.
        if (std::find(skipped_.begin(), skipped_.end(), path) == skipped_.end())
            skipped_.push_back(path);
        return false;
    }
    ShellLink link = MakeShellLink(edtFolder);
    link.Name = edtShareAs;
    WriteShellLinkFile(path, link);
    // Made by root: the link belongs to the folder's owner, as the folder does.
    struct stat owner { };
    if (::geteuid() == 0 && ::stat(folder.c_str(), &owner) == 0 &&
        ::lchown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
        // The link stays root's: the server still reads and follows it.
    }
    return true;
}

void TDirlend::RemoveLink(const std::string& folder)
{
    if (folder.empty())
        return;
    const std::string path = folder + "/" + edtShareAs + ".lnk";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (IsOurLink(path))
        ::unlink(path.c_str());
}

void TDirlend::btnApplyClick()
{
    if (!IsValidShareName(edtShareAs))
        throw std::runtime_error("The share name can't hold '/', '\\' or \"..\".");
    const int chosen = ChosenProfile();
    if (chosen < 0)
        return;
    skipped_.clear();
    unreachable_.clear();
    // The ticks are kept by login: reloading users per profile below keeps them.
    const std::set<std::string> ticked = SelectUsers.Ticked();
    std::vector<int> profiles;
    if (chosen == 0)
        for (int p = 1; p <= count_; ++p)
            profiles.push_back(p);
    else
        profiles.push_back(chosen);

    std::set<std::string> anonymousDone;
    for (int p : profiles) {
        if (p != loaded_)
            LoadProfileUsers(p);
        // Each profile's own anonymous folder, once however many profiles share it.
        if (anonymousDone.insert(anonymousFolder_).second) {
            if (cbxAnonymous)
                PlaceLink(anonymousFolder_, anonymousRoots_, "anonymous (" + anonymousFolder_ + ")");
            else
                RemoveLink(anonymousFolder_);
        }
        for (const TShareUser& u : users_) {
            if (!ServesProfile(u.ServerList, p))
                continue;
            if (cbxAuthenticated)
                PlaceLink(u.HomeDir, u.Roots, u.Login);
            else if (cbxSpecified) {
                if (ticked.count(u.Login))
                    PlaceLink(u.HomeDir, u.Roots, u.Login);
            } else {
                // Both unchecked: the share goes from every user of the profile.
                RemoveLink(u.HomeDir);
            }
        }
    }
    btnApplyEnabled = false;
}

bool TDirlend::btnOKClick()
{
    if (btnApplyEnabled)
        btnApplyClick();
    return true;
}

} // namespace pellom
