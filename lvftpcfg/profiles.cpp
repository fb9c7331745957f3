/*
 * Drives the Profiles page and its properties dialog over the profile INI file and each profile's
 * options. The count comes from ConfiguredProfileCount, which also reports when the file names
 * more profiles than the program handles; adding and removing are then refused. Adding saves
 * options under number count+1 and then raises NumServers. Removing clears the profile from the
 * users, deletes its files and moves every later profile's options and files down one number. The
 * main window's hooks, which may be empty, carry the combo and page changes outward.
 */
#include "lvftpcfg/profiles.h"

#include "common/serverutils.h"
#include "lvftpcfg/checkbox.h"
#include "lvftpcfg/options.h"
#include "lvftpcfg/prompter.h"
#include "lvftpcfg/users.h"
#include "platform/ini.h"

#include <algorithm>
#include <filesystem>

namespace pellom {

// ---- TfrmProfileProperties ----

void TfrmProfileProperties::FormShow()
{
    // Tests can replace the machine's address list through LocalAddresses.
    edtIpItems = LocalAddresses ? LocalAddresses() : MachineLocalAddresses();
    edtIpItems.insert(edtIpItems.begin(), "0.0.0.0");
}

void TfrmProfileProperties::btnOkClick()
{
    // Text that isn't a number reads as -1 before the range check.
    const long long port = StrToIntDef(edtPort, -1);
    const TOptionRange range = *OptionRange("Port");
    if (port < range.Low || port > range.High)
        throw std::runtime_error("Please enter a port number from " + std::to_string(range.Low) + " to " +
                                 std::to_string(range.High) + ".");
}

bool EditProfileProperties(std::string& name, std::string& address, std::string& port)
{
    TfrmProfileProperties form;
    form.edtName = name;
    form.edtIp = address;
    form.edtPort = port;
    form.FormShow();
    // The caller's strings change only when the dialog closes with OK.
    if (!CurrentPrompter().RunProfilePropertiesForm(form))
        return false;
    name = form.edtName;
    address = form.edtIp;
    port = form.edtPort;
    return true;
}

// ---- TfrmProfiles ----

namespace {

std::string AdminAddrFor(const std::string& addr)
{
    // The wildcard address is replaced with DefaultLocalIP for the admin connection. Any other
    // address is used as it is.
    return addr == "0.0.0.0" ? DefaultLocalIP : addr;
}

int PortOf(const std::string& text)
{
    // Text that isn't a number falls back to profile 1's default port.
    return static_cast<int>(StrToIntDef(text, DefaultOptions(1).Port));
}

void RemoveQuietly(const std::string& f)
{
    std::error_code ec;
    // The error_code overload means a missing or locked file is passed over without throwing.
    std::filesystem::remove(f, ec);
}

} // namespace

std::vector<std::string> ProfileFileNames(int n)
{
    const std::string d = ServerPath + "Data/";
    const std::string s = std::to_string(n);
    // RemoveProfileFiles pairs these names by position between two profile numbers, so the order
    // must be the same for every n.
    return {d + "Events_" + s + ".dat", d + "Events_lst_" + s + ".dat", d + "Plugins_lst_" + s + ".dat"};
}

std::string RemovalQuestionLine(int n, const std::string& name)
{
    std::string clean;
    for (const char c : name)
        clean += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    return "Profile " + std::to_string(n) + ": " + clean;
}

void TfrmProfiles::InitPage()
{
    ReadProfileCount();
    LoadProfileList();
}

std::string ProfileCapNote()
{
    return ProfileCapText() + ": it shows profiles 1 to " + std::to_string(kMaxProfiles) +
           " and adds or removes none until the number is corrected.";
}

void TfrmProfiles::ReadProfileCount()
{
    // capped_ is set as a side effect of this call.
    count_ = ConfiguredProfileCount(&capped_);
}

void TfrmProfiles::Reload()
{
    InitPage();
    if (OnChanged)
        OnChanged();
}

void TfrmProfiles::LoadProfileList()
{
    lvProfiles.clear();
    for (int n = 1; n <= count_; ++n) {
        TFtpOptionsObject o;
        o.LoadOptions(n);
        lvProfiles.push_back({n, o.ServerName, std::to_string(o.Port)});
    }
    // A selection past the end, left by a shorter list, is cleared.
    if (lvProfilesIndex >= static_cast<int>(lvProfiles.size()))
        lvProfilesIndex = -1;
    lvProfilesChange();
}

void TfrmProfiles::lvProfilesChange()
{
    btnRemoveEnabled = lvProfilesIndex >= 0 && lvProfilesIndex < static_cast<int>(lvProfiles.size());
    btnEditEnabled = btnEditOptionsEnabled = btnRemoveEnabled;
}

int TfrmProfiles::SelectedNumber() const
{
    if (lvProfilesIndex < 0 || lvProfilesIndex >= static_cast<int>(lvProfiles.size()))
        return 0;
    return lvProfiles[static_cast<size_t>(lvProfilesIndex)].number;
}

void TfrmProfiles::btnAddClick()
{
    // The cap check comes first, so a capped file always shows the cap note.
    if (capped_)
        throw std::runtime_error(ProfileCapNote());
    if (count_ >= kMaxProfiles)
        throw std::runtime_error("This program handles at most " + std::to_string(kMaxProfiles) +
                                 " server profiles.");
    TFtpOptionsObject work;
    // The new profile starts as a copy of profile 1's options, with the admin port, name, address
    // and port replaced. For example, with count_ 2 it becomes profile 3.
    work.LoadOptions(1);
    const int n = count_ + 1;
    const TFtpOptionsObject defaults = DefaultOptions(n);
    work.AdminPort = defaults.AdminPort;
    std::string name = "<New Profile>", addr = defaults.Addr, port = std::to_string(defaults.Port);
    if (!EditProfileProperties(name, addr, port))
        return;
    work.ServerName = name;
    work.Addr = addr;
    work.AdminAddr = AdminAddrFor(addr);
    work.Port = PortOf(port);
    work.SaveOptionsAndFree(n);
    count_ = n;
    // NumServers is raised only after the new profile's options are saved.
    IniFile(ProfilesFileName(), 0600).WriteInteger("General", "NumServers", count_);
    if (AddProfileToCombo)
        AddProfileToCombo(name);
    LoadProfileList();
    if (CurrentPrompter().AskYesNo(
            "The new server needs to be configured to work properly in it's own environment.\r"
            "After configuring the server you will need to [Restart] the Server application on the\r"
            "[Control] panel.\r\rDo you want to open the server configuration window now ?") &&
        OpenOptionsPage)
        OpenOptionsPage();
}

void TfrmProfiles::btnEditClick()
{
    const int n = SelectedNumber();
    if (n == 0)
        return;
    TFtpOptionsObject work;
    work.LoadOptions(n);
    std::string name = work.ServerName, addr = work.Addr, port = std::to_string(work.Port);
    if (!EditProfileProperties(name, addr, port))
        return;
    // The admin address follows the FTP address unless it was set apart from it.
    if (work.AdminAddr == AdminAddrFor(work.Addr))
        work.AdminAddr = AdminAddrFor(addr);
    work.ServerName = name;
    work.Addr = addr;
    work.Port = PortOf(port);
    work.SaveOptionsAndFree(n);
    // The row is updated in place rather than reloading the list, and the port shown is the one
    // PortOf actually stored.
    lvProfiles[static_cast<size_t>(lvProfilesIndex)].name = name;
    lvProfiles[static_cast<size_t>(lvProfilesIndex)].port = std::to_string(work.Port);
}

void RemoveProfileFiles(int n, int count, bool* usersChanged)
{
    if (usersChanged)
        *usersChanged = false;
    // The users go first. If this throws, nothing else has changed and usersChanged stays false.
    RemoveProfileFromUsers(n);
    if (usersChanged)
        *usersChanged = true;
    for (const std::string& f : ProfileFileNames(n))
        RemoveQuietly(f);
    // Shifts each later profile down one number. For example, with n 2 and count 4, profile 3
    // becomes 2 and 4 becomes 3; NumServers is then 3 and FTP_4 is erased.
    for (int m = n + 1; m <= count; ++m) {
        TFtpOptionsObject o;
        o.LoadOptions(m);
        o.SaveOptionsAndFree(m - 1);
        const std::vector<std::string> from = ProfileFileNames(m), to = ProfileFileNames(m - 1);
        for (size_t i = 0; i < from.size(); ++i) {
            // Removing the target first means a later profile that lacks one of these files leaves
            // nothing under the lower number, not the previous owner's file. Rename errors are
            // ignored.
            RemoveQuietly(to[i]);
            std::error_code ec;
            std::filesystem::rename(from[i], to[i], ec);
        }
    }
    IniFile ini(ProfilesFileName(), 0600);
    ini.WriteInteger("General", "NumServers", count - 1);
    // The last section is now a copy of the one below it, or the removed
    // profile's own: no profile reads it, and it would keep settings (an
    // administrator password among them) that no page shows.
    ini.EraseSection("FTP_" + std::to_string(count));
}

void TfrmProfiles::btnRemoveClick()
{
    const int n = SelectedNumber();
    if (n == 0)
        return;
    if (count_ <= 1)
        throw std::runtime_error("The last server profile cannot be removed.");
    if (capped_)
        throw std::runtime_error(ProfileCapNote());
    // When the main window supplies RemoveProfile, it asks the question and changes the files
    // itself.
    if (RemoveProfile) {
        RemoveProfile(n);
        return;
    }
    if (!CurrentPrompter().AskYesNo(std::string(kAskRemoveProfile) + "\r" +
                                    RemovalQuestionLine(n, lvProfiles[size_t(lvProfilesIndex)].name)))
        return;
    RemoveProfileFiles(n, count_);
    if (LoadProfileCombo)
        LoadProfileCombo();
    InitPage();
}

void TfrmProfiles::btnEditOptionsClick()
{
    const int n = SelectedNumber();
    if (n == 0)
        return;
    if (SetProfileComboIndex)
        SetProfileComboIndex(n - 1);
    if (OpenOptionsPage)
        OpenOptionsPage();
}

} // namespace pellom
