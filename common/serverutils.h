// Small routines and start-up values shared by the server and the other
// programs: the folder globals, path helpers, folder creation, the path
// macros of home folders and sound.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellom {

// ---- Folder globals ------------------------------------------------------
// ServerPath ends with '/'; ServerDir is the same folder without it ("/"
// stays "/"); LogPath has no trailing '/'. Before InitServerGlobals() runs
// they describe the programs' own folder.
extern std::string ServerPath;
extern std::string ServerDir;
extern std::string LogPath;
// First IPv4 address of an interface that is up and not loopback (lowest
// interface index first), else "127.0.0.1".
extern std::string DefaultLocalIP;

// Every program calls this at start (and may call it again). The server
// folder is the folder of [GeneralRegistry] ServerLocation of
// PellomProfiles.dat when that names an absolute path, else the programs'
// folder; LogPath is [GeneralRegistry] LogFolder, else ServerPath + "Log".
void InitServerGlobals();
// The folder part of the same rule from given values (tests, tools that
// use their own folder). Does not touch DefaultLocalIP.
void SetServerFolders(const std::string& serverLocation, const std::string& logFolder);
std::string FirstLocalIPv4();
// Every program keeps its data (Data/, Log/) in the server folder: this
// sets the globals (InitServerGlobals) and returns an empty text when that
// folder exists, else a message naming the folder and where it came from.
std::string LocateServerFolder();

// The programs' names, spelt one way everywhere.
inline constexpr const char* kServerProgramName = "LvFTPSrv";
inline constexpr const char* kConfigProgramName = "LvFTPCfg";

// ---- Error and information sinks -----------------------------------------
// Where errors go that a desktop program would show in a box: the server
// logs them, a GUI program shows them. The default writes to stderr.
using ErrorSink = std::function<void(const std::string&)>;
void SetErrorSink(ErrorSink sink);
void ReportError(const std::string& text);
// Notes of routines that quietly do nothing here (e.g. no sound device).
void SetInfoSink(ErrorSink sink);
void ReportInfo(const std::string& text);

// ---- Path helpers --------------------------------------------------------
// Removes one trailing '\' and, when addSlash, appends one.
std::string FixTrailingBackslash(const std::string& path, bool addSlash);
// The same with '/'; an empty result becomes "/".
std::string FixTrailingSlash(const std::string& path, bool addSlash);
std::string SlashToBackslash(std::string s);
std::string BackslashToSlash(std::string s);
// File name after the last '/' or '\'.
std::string ExtractFileNameAny(const std::string& path);
// Extension of the file name, with its '.', or empty.
std::string ExtractFileExtAny(const std::string& path);

// A drive root "X:\" (taken as a folder without looking), an existing
// folder (symlinks followed), or a share "\\server\share" that exists as a
// folder under that literal name.
bool DirectoryExistsEx(const std::string& path);
// Creates path with its missing parents. A failure is reported, unless
// silent, as "Unable to create directory "<path>""...\r\rPlease manually
// create this directory!" through sink (the program-wide error sink when
// empty). Never throws; returns whether the folder exists afterwards.
bool ForceDirectoriesEx(const std::string& path, bool silent, const ErrorSink& sink = {});

// Size of the first entry found for path (a last part with '*' or '?' is a
// mask), 0 for a folder or when nothing is found.
int64_t GetFileSizeByName(const std::string& path);
// Modification time (Unix seconds) of the first entry found for path; now
// when nothing is found.
int64_t GetFileDateTime(const std::string& path);

// "%%basedir%%" -> baseDir, then "%%User%%" -> userName, ignoring case. The
// user name comes from outside: it goes in as one folder name
// (SafePathComponent), so it can never climb out of or below the base.
// '/', '\' and NUL become '_'; "." and ".." become "_" and "__".
std::string SafePathComponent(const std::string& name);
std::string ExpandPathMacros(const std::string& path, const std::string& baseDir, const std::string& userName);

// Starts playing a sound file without waiting, through the first player
// found (pw-play, paplay, aplay), as an argument list. Where there is no
// sound device or no player it does nothing but note it. Errors are ignored.
void PlaySoundFile(const std::string& fileName);
// Seam for tests: starts program with args detached; returns success.
using ProcessStarter = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
void SetSoundProcessStarter(ProcessStarter starter); // empty: the real one
// The player command for a file, or an empty program when none applies.
std::pair<std::string, std::vector<std::string>> SoundPlayerCommand(const std::string& fileName);

} // namespace pellom
