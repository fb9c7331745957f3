// Who may own and change the settings: every program applies the same rule
// (platform/trustedfolder.h) before it reads or writes them, since what
// they hold decides who logs in to the server, where, and what it runs.
#pragma once
#include <stdexcept>
#include <string>

namespace pellom {

// A settings folder or file another user could change: the message is one
// line naming it, its owner or mode, and how to mend it.
struct ESettingsRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws ESettingsRefused when folder (what: what it holds) is there and a
// user other than root or this program's can change it or a folder above
// it; a sticky bit does not help. A folder not made yet is judged when this
// program has made it. From then on every read of a file directly in the
// folder is judged again (GuardSettingsIn).
void RefuseUntrustedSettings(const std::string& folder, const char* what);

// The same for one settings file: one another user owns or can write, or
// a link, throws ESettingsRefused. A missing one is made later by this
// program; no file at all (a folder, a FIFO) is left to its reader.
void RefuseUntrustedSettingsFile(const std::string& path, const char* what);

// The settings every program reads first: the built-in defaults, the
// settings folder and its profiles (which name the server folder).
void RefuseUntrustedProfileSettings();
// Those of the server folder the folder globals name (InitServerGlobals):
// the folder with LvFTPSrv.ini, Data/ with the accounts and groups, and
// Admin/.
void RefuseUntrustedServerSettings();
// Both, with InitServerGlobals between them: what every program but the
// server calls before it reads or writes settings. Throws ESettingsRefused
// at the first one refused, before anything of it was read.
void RefuseUntrustedSettingsEverywhere();

} // namespace pellom
