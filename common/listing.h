// Folder entries and the UNIX-style listing line that FTP clients parse;
// shortcut (".lnk") entries are shown as "Name->Target".
#pragma once
#include <atomic>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace pellom {

// Attribute bits of a folder entry. On Linux: hidden = the name starts with
// '.', read-only = the owner has no write permission, system = never,
// folder = a directory, archive = anything else.
constexpr uint32_t faReadOnly = 0x01;
constexpr uint32_t faHidden = 0x02;
constexpr uint32_t faSysFile = 0x04;
constexpr uint32_t faVolumeID = 0x08;
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faArchive = 0x20;

// One folder entry as the listing collects it.
struct TMySearchDir {
    std::string Name;
    int64_t Size = 0; // 0 for folders
    uint32_t Attr = 0;
    int64_t Time = 0; // modification time, Unix seconds
};

// Today's date as the listing line uses it; ThisYear decides between the
// "hh:mm" and the year form. Set before each listing (SetListingDateToday).
extern std::atomic<int> ThisYear;
extern std::atomic<int> ThisMonth;
extern std::atomic<int> ThisDay;
void SetListingDateToday();

// Every entry of folder except "." and "..", in the order the file system
// gives them. Symlinks are followed (a dangling one is an empty file).
// False when the folder can't be opened. The callback form stops early when
// the callback returns false.
bool EnumerateFolder(const std::string& folder, const std::function<bool(const TMySearchDir&)>& each);
// The same for a folder already opened (the caller closes it). A link is
// looked at through followLink when given (false: it leads nowhere, and is
// listed as a dangling link is).
void EnumerateFolder(DIR* folder, const std::function<bool(const TMySearchDir&)>& each,
                     const std::function<bool(const char* name, struct stat& st)>& followLink = nullptr);
bool EnumerateFolder(const std::string& folder, std::vector<TMySearchDir>& entries);
// Name appended as a listing or reply shows it: each control character
// (C0, DEL, C1 and the line and paragraph separators) as '?', so that a
// name on disk never forges a line; bytes that are no UTF-8 stay as they are.
void AppendShownName(std::string& out, std::string_view name);
std::string ShownName(std::string_view name);
// Attributes for a name and its stat mode.
uint32_t EntryAttributes(const std::string& name, unsigned mode);

// The first entry found for path; a last part holding '*' or '?' is a mask
// matched against the folder's names. False when none.
bool FindFirstEntry(const std::string& path, TMySearchDir& entry);

// Target path stored in a shortcut file (the network form preferred).
// Throws ShellLinkError("CO: Read error!") when the file can't be read as one.
std::string ResolveShortcut(const std::string& linkFile);
// From every "->" the characters up to the next '\' or '/' (or the end) go:
// "/pub/Docs->Archive/x" becomes "/pub/Docs/x".
std::string StripLinkArrows(const std::string& path);
// After StripLinkArrows: path is an existing file whose shortcut target is a
// root or an existing folder. A file that is no readable shortcut throws
// (ShellLinkError).
bool IsLinkToDirectory(const std::string& path);

// One listing line with CR LF, or the empty text for a volume label. A
// ".lnk" entry is resolved below dir and shown as "Name->Target" (a folder
// when its target is one, else with the target's size); a shortcut that
// can't be read, or that stores no path, is listed as the plain file it is.
std::string FormatListLine(const std::string& dir, const TMySearchDir& entry);
// The same line appended to out (nothing for a volume label).
void AppendListLine(std::string& out, const std::string& dir, const TMySearchDir& entry);
// The name ends in ".lnk", in any case.
bool IsShortcutName(const std::string& name);
// Where a shortcut leads, as its listing line shows it.
struct TShortcutTarget {
    std::string Path;    // the stored target ("" : none stored)
    bool Folder = false; // it leads to a folder
    int64_t Size = 0;    // the size of the file it leads to (not used for a folder)
};
// The line of a ".lnk" entry whose target was looked up by the caller
// (nullopt: not a readable shortcut, listed as the file it is).
void AppendShortcutListLine(std::string& out, const TMySearchDir& entry, const std::optional<TShortcutTarget>& target);
// The same without shortcut handling (dir is not used).
std::string FormatListLineDir(const std::string& dir, const TMySearchDir& entry);

} // namespace pellom
