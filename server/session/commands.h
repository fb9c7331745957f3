// Helpers shared by the command handler and the SITE commands.
#pragma once
#include <string>
#include <vector>

namespace pellom {

class TMyFtpConnection;
class TConfinedFs;

// A parameter with ':' as its second character or starting with two
// separators names a drive or a share.
bool IsDriveOrUncParam(const std::string& p);
// Params with every '\' turned into '/'.
std::string Slashed(std::string s);
// Error texts that reach a client never show a path.
std::string SafeErrorText(const std::string& text, const std::string& fallback);

// The value after Prefix of the first word starting with it (no case), or
// else the Position-th word unless that is a switch.
std::string GetSiteOption(const std::string& Prefix, const std::vector<std::string>& Words, int Position);
bool HasSiteOption(const std::string& Prefix, const std::vector<std::string>& Words);
// Blank-separated fields; two blanks in a row make an empty word.
std::vector<std::string> SiteWords(const std::string& args);

// A date-time number (days since 1899-12-30) with '.' or ',' as separator.
double StrToFloatAnySep(const std::string& Text);
// "yyyymmddhhnnss[.zzz]" as a UTC date-time; false when not one.
bool ParseTimestamp14(const std::string& Text, double& DateTime);
// Sets the modification time of a file (no link followed), reached beneath
// the roots of Fs when given; false on failure.
// SecondName, when given, is set when the file was refused for having more
// than one name.
bool SetFileDateTime(const std::string& Path, double DateTime, bool utc, const TConfinedFs* Fs = nullptr,
                     bool* SecondName = nullptr);

// The home folder and alias roots of a session (never deleted themselves).
std::vector<std::string> SessionRoots(TMyFtpConnection* Connection);
// True when the entry at Path (its last part not followed) is the home
// folder or an alias root of the session itself.
bool IsSessionRoot(TMyFtpConnection* Connection, const std::string& Path);

} // namespace pellom
