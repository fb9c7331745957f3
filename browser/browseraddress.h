// Addresses as the browser window takes them: its command line and the
// argument list of a new browser window. The address routines themselves
// (normalise, base, protocol, extension) are the viewer's, html::url.
#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace pellom::browser {

// file:/// URL of a local path; a relative path is taken from cwd.
QString LocalPathToURL(const QString& path, const QString& cwd);

// The address that the program's arguments (argv, program first) ask to
// open, empty for none: the arguments joined by blanks, double quotes
// dropped, trimmed; a local path becomes its file:/// URL.
QString AddressFromCommandLine(const QStringList& args, const QString& cwd);

// Longest command line a new window may need (program, blank, quoted
// address); a longer one is refused rather than cut.
constexpr int kMaxCommandLine = 255;
// Arguments for a new browser process on address (resolved against base
// unless full); nullopt when the command line would be too long.
std::optional<QStringList> NewWindowArguments(const QString& programPath, const QString& address, const QString& base);

// Starts a new window's process. A PlmBrws gets its one address through its
// environment, which only its owner can read, not on its command line,
// which every local user can: the address may hold a session's secret.
bool StartWindowProcess(const QString& program, const QStringList& args);
// The address handed over that way (taken out of the environment, so no
// program the window starts sees it); null when none was, or when the
// program's arguments name one themselves (they win).
QString TakeHandedAddress(const QStringList& args);
// What a new window opens of a handed address: an address, never a local
// path, and only a web (http, https) or file: address, as the window that
// started it judged it; empty for anything else.
QString HandedAddressToOpen(const QString& handed);

} // namespace pellom::browser
