// The folders a program writes its own files into (logs, data, audit
// files). A folder that another user can change is not written at all: its
// owner could swap a log for a link, a FIFO or a second name of a file of
// root's, or move the whole folder away between a check and a write.
#pragma once
#include <stdexcept>
#include <string>

namespace pellom {

// Empty when this process may write into folder: the folder and every
// folder above it (links resolved, and the folders the links lie in) belong
// to root or to this process's user, and nobody else can write into them
// unless the folder is sticky (as /tmp is: nobody there can move or remove
// what is not theirs). Otherwise the reason, naming the folder at fault:
// "/srv/Log belongs to user mallory (1001)", "/srv can be written by other
// users", "/srv/Log can't be found".
std::string UntrustedFolderReason(const std::string& folder);

// The same for a folder that holds settings (profiles, accounts, groups,
// event rules, ban counters): there the folder itself may not be writable
// by anyone else even when it is sticky, since anyone may still add a file
// the server reads (a rule file that is not there yet). Folders above it
// may be sticky, as /tmp is: nobody there can move what is not theirs.
std::string UntrustedSettingsFolderReason(const std::string& folder);

// Empty when the open file fd (named path in the reason) may be read as
// settings: a regular file of root or of this process's user that nobody
// else can write. Any group or other write bit counts, whatever the group:
// who belongs to a group is not for the file to say (and an ACL that lets
// another user write shows as the group write bit). Otherwise the reason:
// "/srv/Data/Users.dat belongs to user mallory (1001), ...", "... can be
// written by other users (mode 0664)".
std::string UntrustedSettingsFileReason(int fd, const std::string& path);

// A settings file that is refused, or that is there but can't be read:
// the message is the reason.
class EUntrustedSettings : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// From now on the files directly in folder are settings: every read of one
// through ReadWholeFile (and so IniFile and the record files) and
// RewriteFileLocked goes through OpenSettingsFile, and a refused file (or
// one that is there but can't be read) throws EUntrustedSettings instead of
// reading as missing or empty. Set at
// the server's start for each settings folder that passed
// UntrustedSettingsFolderReason.
void GuardSettingsIn(const std::string& folder);
// path lies directly in a guarded folder.
bool SettingsGuarded(const std::string& path);
// Opens path for reading as a settings file: its folder is opened and
// judged again (its own owner and mode, and the whole way to it by name
// when it is no longer the folder that was guarded), then the file beneath
// that descriptor without following a link, and the descriptor read is
// judged by UntrustedSettingsFileReason. Returns the descriptor (blocking,
// close-on-exec); -1 with errno set when it can't be opened (ENOENT:
// missing, EISDIR or EINVAL: not a regular file); -1 with why set when it
// is refused.
int OpenSettingsFile(const std::string& path, std::string& why);
// The reason a settings file is refused, empty when it passes or is missing
// (OpenSettingsFile, without the read).
std::string UntrustedSettingsFileAt(const std::string& path);
// Forgets every guarded folder (tests).
void ClearGuardedSettings();

// From now on this process writes no file directly in folder (set at start
// for each folder UntrustedFolderReason turned down). Writers that go
// through platform/atomicfile.h refuse such writes; others ask
// WritesRefused first.
void RefuseWritesIn(const std::string& folder);
// The file path lies directly in a refused folder.
bool WritesRefused(const std::string& path);
// The folder is a refused one.
bool FolderRefused(const std::string& folder);
// Forgets every refused folder (a restart of the program in its process, tests).
void ClearRefusedFolders();

} // namespace pellom
