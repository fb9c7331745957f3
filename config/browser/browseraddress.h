// Addresses as the browser window takes them: its command line, the
// normalised form it opens, and the argument list of a new browser window.
#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace pellom::browser {

// A "://" before the first "/", or "mailto:" anywhere (any case).
bool IsFullURL(const QString& text);
// file:/// URL of a local path; a relative path is taken from cwd.
QString LocalPathToURL(const QString& path, const QString& cwd);
// Blanks trimmed, "\" read as "/", "http://" put in front when there is no
// "://", "/./" removed, "/" appended when nothing follows the host.
QString NormalizeAddress(const QString& address);
// The address up to and including its last "/" (query cut first), or the
// address + "/" when nothing follows the host.
QString BaseOfURL(const QString& url);
// The lower-cased scheme ("http", "file", "mailto"), at most 20 characters.
QString ProtocolOf(const QString& url);
// The text after the last "." within the last six characters before any "?".
QString ExtensionOf(const QString& url);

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

} // namespace pellom::browser
