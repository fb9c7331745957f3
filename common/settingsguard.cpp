/*
 * Checks who owns and may change each settings folder and file before a program reads it, and
 * throws ESettingsRefused with one message that names the path, the reason and how to mend it. The
 * per-path checks pass each path to UntrustedSettingsFolderReason or UntrustedSettingsFileAt,
 * which decide; an empty reason means the path passes. The profile and server functions apply
 * these checks to fixed lists of paths. RefuseUntrustedSettingsEverywhere runs the profile checks,
 * then InitServerGlobals, then the server checks, because the server paths come from the folder
 * globals that the profiles name.
 */
#include "common/settingsguard.h"

#include "common/builtin.h"
#include "common/groups.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "platform/paths.h"
#include "platform/trustedfolder.h"

#include <cerrno>
#include <sys/stat.h>

namespace pellom {

namespace {

const char kMendText[] = " Let no other user than root or the server's user own or change it (chown, chmod go-w), and "
                         "start again.";

} // namespace

void RefuseUntrustedSettings(const std::string& folder, const char* what)
{
    struct stat st { };
    // Only a folder that does not exist is let through here; any other lstat failure still goes on
    // to the reason check, which decides.
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT)
        return;
    if (const std::string why = UntrustedSettingsFolderReason(folder); !why.empty())
        throw ESettingsRefused("folder " + folder + " refused: " + why + "; " + what +
                               " there could give that user this server's rights." + kMendText);
    // This is reached only once the folder has passed, so later reads of files directly in it are
    // judged again.
    GuardSettingsIn(folder);
}

void RefuseUntrustedSettingsFile(const std::string& path, const char* what)
{
    // Missing, or no file at all (a folder, a FIFO): its reader says so.
    struct stat st { };
    // lstat does not follow a link, so a link reaches UntrustedSettingsFileAt as a link. A failed
    // lstat of any cause returns silently, as does a folder or FIFO.
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return;
    if (const std::string why = UntrustedSettingsFileAt(path); !why.empty())
        throw ESettingsRefused("file " + path + " refused: " + why + "; " + what +
                               " in it could give that user this server's rights." + kMendText);
}

void RefuseUntrustedProfileSettings()
{
    const std::string defaults = BuiltInDefaultsPath();
    // The test slash > 0 skips a defaults file directly under "/", where slash is 0. A name with
    // no slash has no folder checked, and only its file is checked.
    if (const size_t slash = defaults.find_last_of('/'); slash != std::string::npos && slash > 0)
        RefuseUntrustedSettings(defaults.substr(0, slash), "the built-in keys and default passwords");
    RefuseUntrustedSettingsFile(defaults, "the built-in keys and default passwords");
    // The settings folder is checked before its profiles file, so a refused folder is reported
    // first.
    RefuseUntrustedSettings(SettingsFolder(), "the profiles");
    RefuseUntrustedSettingsFile(ProfilesFileName(), "the profiles");
}

void RefuseUntrustedServerSettings()
{
    RefuseUntrustedSettings(ServerDir, "the server's settings");
    RefuseUntrustedSettingsFile(ServerPath + "LvFTPSrv.ini", "the message channel's settings (who may command it)");
    RefuseUntrustedSettings(ServerPath + "Data", "the user file and the event rules");
    RefuseUntrustedSettingsFile(UsersFileName(), "the accounts");
    RefuseUntrustedSettingsFile(TUserGroups::DefaultFileName(), "the groups (their rights and aliases)");
    // The page templates become the administrator's pages, run by the
    // administrator's browser with the administrator's session.
    RefuseUntrustedSettings(ServerPath + "Admin", "the web administration's page templates");
}

void RefuseUntrustedSettingsEverywhere()
{
    RefuseUntrustedProfileSettings();
    // The server checks below use the folder globals, so this call must come after the profile
    // checks and before the server checks.
    InitServerGlobals();
    RefuseUntrustedServerSettings();
}

} // namespace pellom
