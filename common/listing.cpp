/*
 * Reads folders into TMySearchDir records and turns each record into one UNIX-style listing line.
 * Entries come from readdir and fstatat, with attribute bits taken from the stat mode. AppendLine
 * formats the permission mask, the owner block, the size, the date and the name into one buffer,
 * with control characters in the name shown as '?'. A non-folder ".lnk" entry is read as a
 * shortcut; when it yields a stored path, the line shows "Name->Target" with the target's folder
 * flag and size. Whether a line shows "hh:mm" or a year depends on ThisYear, so
 * SetListingDateToday has to run before a listing.
 */
#include "common/listing.h"

#include "common/accountrules.h"
#include "common/fields.h"
#include "common/serverutils.h"
#include "platform/datetime.h"
#include "platform/shelllink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace pellom {

// Shared by every listing and read relaxed in AppendLine; until SetListingDateToday runs, ThisYear
// is 0, so lines take the year form.
std::atomic<int> ThisYear{0};
std::atomic<int> ThisMonth{0};
std::atomic<int> ThisDay{0};

namespace {

// Indexed by tm_mon (0-11) to give a line's three-letter month.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A folder's size is forced to 0, whatever st_size holds, so a directory is listed as size 0.
TMySearchDir EntryFromStat(const std::string& name, const struct stat& st)
{
    TMySearchDir e;
    e.Name = name;
    e.Attr = EntryAttributes(name, st.st_mode);
    e.Size = (e.Attr & faDirectory) ? 0 : int64_t(st.st_size);
    e.Time = int64_t(st.st_mtime);
    return e;
}

// A root that has no file name of its own: "/", "X:\" or "\\server\share".
bool IsRootTarget(const std::string& t)
{
    if (t == "/")
        return true;
    if (t.size() == 3 && t[1] == ':' && t[2] == '\\')
        return true;
    // A UNC root has exactly three backslashes: "\\\\server\\share" is a root, while
    // "\\\\server\\share\\x" has four and is not.
    return t.rfind("\\\\", 0) == 0 && std::count(t.begin(), t.end(), '\\') == 3;
}

std::string TargetFileName(std::string t)
{
    // Trailing separators go first so that "C:\\Docs\\" gives "Docs" rather than an empty name;
    // one character always stays, so "/" remains "/".
    while (t.size() > 1 && (t.back() == '/' || t.back() == '\\'))
        t.pop_back();
    return ExtractFileNameAny(t);
}

} // namespace

void SetListingDateToday()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0; the globals hold the calendar values AppendLine
    // compares against.
    ThisYear = tm.tm_year + 1900;
    ThisMonth = tm.tm_mon + 1;
    ThisDay = tm.tm_mday;
}

// The name is copied in runs: printable ASCII is only stepped over, and when a control code point
// appears, the pending run [kept, i) is appended with a '?' and kept moves past that code point.
// For "a\nb", byte 0x0A is code point 10, so "a?" is written, kept becomes 2 and the final append
// adds "b".
void AppendShownName(std::string& out, std::string_view name)
{
    size_t kept = 0; // start of the part not yet appended
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        size_t next = i;
        // A byte below 0x80 is its own code point; a higher one goes to NextCodePoint, which moves
        // next past the whole sequence.
        const long cp = c < 0x80 ? (++next, long(c)) : NextCodePoint(name, next);
        // A negative result leaves the byte in the pending run, so it is copied unchanged.
        if (cp < 0) {
            ++i;
            continue;
        }
        if (IsControlCodePoint(cp)) {
            out.append(name, kept, i - kept);
            out += '?';
            kept = next;
        }
        // A non-control multi-byte character is skipped whole, so its trailing bytes are never
        // looked at alone.
        i = next;
    }
    // Appends what follows the last replacement; when nothing was replaced, this is the whole name
    // in one call.
    out.append(name, kept);
}

std::string ShownName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    AppendShownName(out, name);
    return out;
}

// For example, ".profile" with mode 0444 gives faArchive | faHidden | faReadOnly = 0x23.
uint32_t EntryAttributes(const std::string& name, unsigned mode)
{
    uint32_t attr = S_ISDIR(mode) ? faDirectory : faArchive;
    if (!name.empty() && name[0] == '.')
        attr |= faHidden;
    if (!(mode & S_IWUSR))
        attr |= faReadOnly;
    return attr;
}

bool EnumerateFolder(const std::string& folder, const std::function<bool(const TMySearchDir&)>& each)
{
    // An empty folder string means the current directory.
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return false;
    // An early stop by the callback still returns true; false means only that the folder could not
    // be opened.
    EnumerateFolder(d, each);
    ::closedir(d);
    return true;
}

void EnumerateFolder(DIR* d, const std::function<bool(const TMySearchDir&)>& each,
                     const std::function<bool(const char* name, struct stat& st)>& followLink)
{
    // Each lookup is made relative to the opened folder's descriptor, so names resolve inside it
    // and not in the working directory.
    const int fd = ::dirfd(d);
    while (dirent* de = ::readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        struct stat st { };
        bool link = de->d_type == DT_LNK;
        // When the file system reports DT_UNKNOWN, a link is only detected if a followLink
        // callback is given; without one, the fstatat below follows links on its own.
        if (followLink && de->d_type == DT_UNKNOWN)
            link = ::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        // When both link and followLink are set, the callback fills st and decides; otherwise
        // fstatat follows the link. Either failure falls through to the fallback.
        if (link && followLink ? !followLink(n, st) : ::fstatat(fd, n, &st, 0) != 0) {
            // A dangling symlink (or an entry gone meanwhile): an empty file.
            if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // The entry's own permission bits are kept, but it becomes a regular file of size 0,
            // so it is listed rather than dropped.
            st.st_mode = S_IFREG | (st.st_mode & 07777);
            st.st_size = 0;
        }
        if (!each(EntryFromStat(n, st)))
            break;
    }
}

// Entries are appended after whatever entries already holds; the vector is not cleared.
bool EnumerateFolder(const std::string& folder, std::vector<TMySearchDir>& entries)
{
    return EnumerateFolder(folder, [&](const TMySearchDir& e) {
        entries.push_back(e);
        return true;
    });
}

// With a mask, the walk returns the first name MatchMask accepts, in readdir order; without one,
// the path itself is stat'ed, following links.
bool FindFirstEntry(const std::string& path, TMySearchDir& entry)
{
    if (path.empty())
        return false;
    const std::string name = ExtractFileNameAny(path);
    if (HasWildcards(name)) {
        std::string folder = path.substr(0, path.size() - name.size());
        bool found = false;
        EnumerateFolder(folder.empty() ? "." : folder, [&](const TMySearchDir& e) {
            if (!MatchMask(e.Name, name))
                return true;
            entry = e;
            found = true;
            return false;
        });
        return found;
    }
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return false;
    std::string shown = name;
    // A path ending in a separator has an empty last part, so the shown name comes from
    // FixTrailingSlash(path, false).
    if (shown.empty())
        shown = ExtractFileNameAny(FixTrailingSlash(path, false));
    entry = EntryFromStat(shown, st);
    return true;
}

std::string ResolveShortcut(const std::string& linkFile)
{
    // Any ShellLinkError from reading is replaced by one with a fixed message; other exception
    // types pass through.
    try {
        return ReadShellLinkFile(linkFile).Target();
    } catch (const ShellLinkError&) {
        throw ShellLinkError("CO: Read error!");
    }
}

std::string StripLinkArrows(const std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size();) {
        if (path.compare(i, 2, "->") == 0) {
            size_t next = path.find_first_of("/\\", i + 2);
            // An arrow with no separator after it drops the rest of the path: "/pub/Docs->Archive"
            // becomes "/pub/Docs".
            if (next == std::string::npos)
                break;
            i = next;
            continue;
        }
        out.push_back(path[i++]);
    }
    return out;
}

bool IsLinkToDirectory(const std::string& path)
{
    const std::string p = StripLinkArrows(path);
    struct stat st { };
    // A missing path or a real directory is never a link to one; only an existing non-directory is
    // read, and ResolveShortcut's ShellLinkError reaches the caller.
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    const std::string target = ResolveShortcut(p);
    return DirectoryExistsEx(target);
}

namespace {

// Two digits at p (more when v has more), returns past them.
char* PutTwoDigits(char* p, int v)
{
    // A value outside 0-99 is printed whole; snprintf's limit of 12 holds any int with its
    // terminator.
    if (v < 0 || v > 99)
        return p + std::snprintf(p, 12, "%d", v);
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// A number right-aligned in width characters (never cut when longer) at p,
// returns past it.
char* PutRight(char* p, long long v, int width)
{
    char digits[24];
    char* end = digits + sizeof digits;
    char* d = end;
    // The magnitude is taken in unsigned arithmetic so that the most negative value negates
    // without overflow. Digits fill the 24-byte buffer from its end, and 20 digits plus a sign
    // fit. For example, v = 1234 with width 11 gives seven spaces, then "1234".
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        *--d = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        *--d = '-';
    const int len = static_cast<int>(end - d);
    for (int i = len; i < width; ++i)
        *p++ = ' ';
    std::memcpy(p, d, static_cast<size_t>(len));
    return p + len;
}

// The name ends in ext (a '.' and three letters), in any case; only its
// last part after '/' or '\\' counts.
bool HasExtension(const std::string& name, const char* ext)
{
    // Only the last four characters are compared, with A-Z lowered, so ext must be given in lower
    // case with its dot; "SETUP.EXE" matches ".exe".
    if (name.size() < 4)
        return false;
    const char* tail = name.data() + name.size() - 4;
    for (int i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[i])
            return false;
    }
    return true;
}

void AppendLine(std::string& line, const std::string& name, int64_t size, uint32_t attr, bool folder, int64_t time,
                const std::string& ownName)
{
    char perm[11] = "-rw-rw-rw-";
    if (folder)
        perm[0] = 'd';
    if (attr & faReadOnly)
        perm[2] = perm[5] = perm[8] = '-';
    // ownName, not the shown name, decides the execute bits, so "App.lnk" shown as
    // "App->setup.exe" gets none.
    if (HasExtension(ownName, ".exe") || HasExtension(ownName, ".com") || HasExtension(ownName, ".bat"))
        perm[3] = perm[6] = perm[9] = 'x';

    const bool hidden = attr & faHidden;
    const bool system = attr & faSysFile;
    const char* owner = hidden && system ? "   1 system   hidden "
                        : hidden         ? "   1 ftp      hidden "
                        : system         ? "   1 system   ftp  "
                                         : "   1 ftp      ftp  ";
    // The owner block is 21 characters with "hidden " and 19 without it, so a size width of 9 or
    // 11 makes a size that fits end at column 30 either way.
    const int width = hidden ? 9 : 11;

    std::tm tm{};
    LocalTimeOf(time, tm);

    // Formatted by hand into one buffer, appended at once: a listing builds
    // thousands of these lines, and a formatted print (or a string grown
    // piece by piece) per line was a good part of its cost.
    char head[128];
    char* p = head;
    std::memcpy(p, perm, 10);
    p += 10;
    const size_t ownerLen = std::strlen(owner);
    std::memcpy(p, owner, ownerLen);
    p += ownerLen;
    p = PutRight(p, size, width);
    *p++ = ' ';
    // tm_mon % 12 keeps the index inside kMonths.
    std::memcpy(p, kMonths[tm.tm_mon % 12], 3);
    p += 3;
    *p++ = ' ';
    p = PutTwoDigits(p, tm.tm_mday);
    *p++ = ' ';
    // An entry from the current year shows "hh:mm"; any other shows its year right-aligned in five
    // characters, the same width.
    if (tm.tm_year + 1900 == ThisYear.load(std::memory_order_relaxed)) {
        p = PutTwoDigits(p, tm.tm_hour);
        *p++ = ':';
        p = PutTwoDigits(p, tm.tm_min);
    } else {
        p = PutRight(p, tm.tm_year + 1900, 5);
    }
    *p++ = ' ';
    line.reserve(line.size() + static_cast<size_t>(p - head) + name.size() + 2);
    line.append(head, static_cast<size_t>(p - head));
    AppendShownName(line, name);
    line += "\r\n";
}

} // namespace

std::string FormatListLineDir(const std::string&, const TMySearchDir& e)
{
    std::string line;
    // A volume label gives empty text; anything else is formatted without opening shortcuts.
    if (!(e.Attr & faVolumeID))
        AppendLine(line, e.Name, e.Size, e.Attr, e.Attr & faDirectory, e.Time, e.Name);
    return line;
}

std::string FormatListLine(const std::string& dir, const TMySearchDir& e)
{
    std::string line;
    AppendListLine(line, dir, e);
    return line;
}

void AppendListLine(std::string& out, const std::string& dir, const TMySearchDir& e)
{
    if (e.Attr & faVolumeID)
        return;
    // Only a non-folder ".lnk" name is opened as a shortcut, with its file found through
    // FixTrailingSlash(dir, true) plus the name.
    if (!(e.Attr & faDirectory) && HasExtension(e.Name, ".lnk")) {
        std::optional<TShortcutTarget> shown;
        try {
            TShortcutTarget t;
            t.Path = ResolveShortcut(FixTrailingSlash(dir, true) + e.Name);
            t.Folder = DirectoryExistsEx(t.Path);
            // A folder target's size is not looked up, since its line shows the shortcut file's
            // own size.
            t.Size = t.Folder ? 0 : GetFileSizeByName(t.Path);
            shown = t;
        } catch (const ShellLinkError&) {
            // Not a readable shortcut: listed as the file it is.
        }
        // shown stays nullopt when ResolveShortcut throws, so the entry is listed as the plain
        // file.
        AppendShortcutListLine(out, e, shown);
        return;
    }
    AppendLine(out, e.Name, e.Size, e.Attr, e.Attr & faDirectory, e.Time, e.Name);
}

bool IsShortcutName(const std::string& name)
{
    return HasExtension(name, ".lnk");
}

void AppendShortcutListLine(std::string& out, const TMySearchDir& e, const std::optional<TShortcutTarget>& target)
{
    // A shortcut without a stored path (only an item id list) has nothing
    // to show behind the arrow: it stays a plain file.
    if (!target || target->Path.empty()) {
        AppendLine(out, e.Name, e.Size, e.Attr, false, e.Time, e.Name);
        return;
    }
    // The last four characters (".lnk") are dropped. For example, "Docs.lnk" leading to
    // "/srv/files/" shows "Docs->files", and one leading to "X:\\" shows "Docs->Docs".
    const std::string base = e.Name.substr(0, e.Name.size() - 4);
    const std::string name = base + "->" + (IsRootTarget(target->Path) ? base : TargetFileName(target->Path));
    // A folder shows the shortcut file's own size, a file the size of its target.
    AppendLine(out, name, target->Folder ? e.Size : target->Size, e.Attr, target->Folder, e.Time, e.Name);
}

} // namespace pellom
