/*
 * Judges folders and settings files by owner and mode, and keeps two process-wide registries:
 * guarded settings folders and folders refused for writing. A folder check lstats each component
 * of the path as written, then resolves links with WalkToRoot and judges the real path the same
 * way. Guarded folders are stored by normalized name plus device and inode, so OpenSettingsFile
 * skips the full walk only while the folder it opened is still the recorded one. Refused folders
 * are matched by device and inode alone. Each registry has an atomic flag that is read without the
 * lock, so lookups return at once until a folder is registered.
 */
#include "platform/trustedfolder.h"
#include "platform/confinedfs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <vector>

namespace pellom {

namespace {

// With the fixed 1024-byte buffer, a failed lookup or an entry that does not fit falls back to the
// bare number.
std::string UserText(uid_t uid)
{
    passwd pw { };
    passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return std::string("user ") + found->pw_name + " (" + std::to_string(uid) + ")";
    return "user " + std::to_string(uid);
}

std::string ModeText(mode_t mode)
{
    char text[8];
    // Keeps the permission, set-id and sticky bits as four octal digits: mode 040775 gives "0775".
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

bool TrustedOwner(uid_t uid)
{
    // Root or the effective user; the real user does not count.
    return uid == 0 || uid == ::geteuid();
}

// A folder's own owner and mode. sticky: a sticky folder others may write
// into passes (nobody there can move or remove what is not theirs).
std::string JudgeFolderStat(const std::string& folder, const struct stat& st, bool sticky)
{
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (!TrustedOwner(st.st_uid))
        return folder + " belongs to " + UserText(st.st_uid) + ", not to root or to this program's user";
    // No group or other write bit: the folder passes whether it is sticky or not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return {};
    // Writable by others without the sticky bit: refused in both modes.
    if ((st.st_mode & S_ISVTX) == 0)
        return folder + " can be written by other users (mode " + ModeText(st.st_mode) + ")";
    // Sticky and writable by others, but the caller disallowed that (the settings folder itself),
    // e.g. mode 01777 fails here and passes with sticky true.
    if (!sticky)
        return folder + " can be written by other users (mode " + ModeText(st.st_mode) +
               ": the sticky bit still lets them add files)";
    return {};
}

// One folder of a chain, not following a link at its own place (the link's
// folder is judged as part of the chain; where it leads, by the real path).
std::string JudgeOne(const std::string& folder, bool sticky)
{
    struct stat st { };
    if (::lstat(folder.c_str(), &st) != 0)
        return folder + " can't be found";
    if (S_ISLNK(st.st_mode))
        return {};
    return JudgeFolderStat(folder, st, sticky);
}

// The folder and each folder above it, as written. settings: the folder
// itself may not be sticky and writable by others.
std::string JudgeChain(const std::string& path, bool settings)
{
    std::string prefix;
    size_t pos = 0;
    // Root is judged first with the sticky allowance, except when settings is set and the path is
    // only slashes; then root is the settings folder itself.
    if (std::string why = JudgeOne("/", !settings || path.find_first_not_of('/') != std::string::npos);
        !why.empty())
        return why;
    while (pos < path.size()) {
        const size_t next = path.find('/', pos);
        const std::string part = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next == std::string::npos ? path.size() : next + 1;
        // Empty parts (doubled slashes) and "." add nothing; ".." is appended as written, so the
        // folders named by the text are judged.
        if (part.empty() || part == ".")
            continue;
        prefix += "/" + part;
        // last is true when only slashes and dots follow, so in both "/srv/Data/" and
        // "/srv/Data/." Data is the last part.
        const bool last = path.find_first_not_of("/.", pos) == std::string::npos;
        // Only the last folder of a settings path loses the sticky allowance; the folders above it
        // may be sticky and writable by others.
        if (std::string why = JudgeOne(prefix, !(settings && last)); !why.empty())
            return why;
    }
    return {};
}

std::string JudgeFolder(const std::string& folder, bool settings)
{
    // Relative paths are refused because the chain is built as prefixes from the root.
    if (folder.empty() || folder[0] != '/')
        return (folder.empty() ? std::string("an empty folder name") : folder) + " is not a full path";
    if (std::string why = JudgeChain(folder, settings); !why.empty())
        return why;
    // Where links along the way lead, followed only where nobody else
    // could repoint them later (the FTP roots' rule): a link another user
    // owns in a sticky folder is theirs to swap.
    TRootWalk walk;
    // A refusal text from the walk is passed on as it is; a walk that ends with a non-empty File
    // is reported as not a folder.
    if (!WalkToRoot(folder, ::geteuid(), false, walk))
        return walk.Refusal.empty() ? folder + " can't be found" : walk.Refusal;
    if (!walk.File.empty())
        return folder + " is not a folder";
    // The real path gets the same owner and mode rules, so folders a link leads into are judged
    // like the written ones.
    return JudgeChain(walk.Real, settings);
}

std::string NormalFolder(const std::string& folder)
{
    // lexically_normal folds ".", ".." and doubled slashes without touching the disk but keeps a
    // trailing slash; the loop drops it so "/srv/Data/" and "/srv/Data" compare equal, and "/"
    // stays.
    std::string f = std::filesystem::path(folder).lexically_normal().string();
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    return f;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // No slash gives ".", a name right under the root gives "/", and "/etc/x.ini" gives "/etc".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

struct TGuarded {
    std::string folder; // NormalFolder
    dev_t dev;
    ino_t ino;
};

std::atomic<bool> gAnyGuarded{false};
std::mutex gGuardLock;
std::vector<TGuarded> gGuarded;

std::optional<TGuarded> GuardOf(const std::string& path)
{
    // Returns without taking the lock while nothing has been guarded.
    if (!gAnyGuarded)
        return std::nullopt;
    const std::string folder = NormalFolder(FolderOf(path));
    std::lock_guard<std::mutex> g(gGuardLock);
    // Matches by normalized name only; the caller compares dev and ino with the folder it actually
    // opened.
    for (const TGuarded& e : gGuarded)
        if (e.folder == folder)
            return e;
    return std::nullopt;
}

std::atomic<bool> gAnyRefused{false};
std::mutex gRefusedLock;
// Refused folders are kept as device and inode pairs, so any name that reaches the same folder
// matches.
std::vector<std::pair<dev_t, ino_t>> gRefused;

} // namespace

std::string UntrustedFolderReason(const std::string& folder)
{
    return JudgeFolder(folder, false);
}

std::string UntrustedSettingsFolderReason(const std::string& folder)
{
    return JudgeFolder(folder, true);
}

std::string UntrustedSettingsFileReason(int fd, const std::string& path)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return path + " can't be read: " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    if (!TrustedOwner(st.st_uid))
        return path + " belongs to " + UserText(st.st_uid) + ", not to root or to this program's user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " can be written by other users (mode " + ModeText(st.st_mode) + ")";
    return {};
}

void GuardSettingsIn(const std::string& folder)
{
    struct stat st { };
    // A folder that stat can't reach is not guarded, and no error is reported.
    if (::stat(folder.c_str(), &st) != 0)
        return;
    std::lock_guard<std::mutex> g(gGuardLock);
    const std::string normal = NormalFolder(folder);
    // Guarding the same folder again refreshes its device and inode instead of adding a second
    // entry.
    for (TGuarded& e : gGuarded)
        if (e.folder == normal) {
            e.dev = st.st_dev;
            e.ino = st.st_ino;
            return;
        }
    gGuarded.push_back({normal, st.st_dev, st.st_ino});
    // The flag is set under the lock after the entry is added.
    gAnyGuarded = true;
}

bool SettingsGuarded(const std::string& path)
{
    return GuardOf(path).has_value();
}

int OpenSettingsFile(const std::string& path, std::string& why)
{
    why.clear();
    const std::string folder = FolderOf(path);
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The file is later opened relative to this descriptor, so the owner and mode checked on ds
    // belong to the very folder it is read from.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Returns -1 with open's errno and with why left empty.
    if (dir < 0)
        return -1;
    auto refuse = [&](std::string reason) {
        ::close(dir);
        why = std::move(reason);
        return -1;
    };
    struct stat ds { };
    if (::fstat(dir, &ds) != 0)
        return refuse(folder + " can't be read: " + std::strerror(errno));
    // The folder the start judged, or else one judged now, all the way.
    const std::optional<TGuarded> guard = GuardOf(path);
    // Only the folder recorded by GuardSettingsIn, matched by device and inode, skips the full
    // walk; an unguarded path or a replaced folder is judged all the way by name.
    if (!guard || guard->dev != ds.st_dev || guard->ino != ds.st_ino)
        if (std::string reason = UntrustedSettingsFolderReason(NormalFolder(folder)); !reason.empty())
            return refuse(std::move(reason));
    // The opened folder's own owner and mode are always checked, without the sticky allowance.
    if (std::string reason = JudgeFolderStat(folder, ds, false); !reason.empty())
        return refuse(std::move(reason));
    // O_NONBLOCK: a FIFO in the file's place never holds the reader.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // errno is saved because the following close may overwrite it.
    const int err = errno;
    ::close(dir);
    // With O_NOFOLLOW, a link at the file's name fails with ELOOP; that is reported as a refusal
    // in why, not as an open error.
    if (fd < 0 && err == ELOOP) {
        why = path + " is a link";
        return -1;
    }
    if (fd < 0) {
        errno = err;
        return -1;
    }
    // No file at all (a folder, a FIFO): can't be read, as anywhere else.
    struct stat st { };
    // If this fstat fails, UntrustedSettingsFileReason tries again and returns the failure as a
    // reason.
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (std::string reason = UntrustedSettingsFileReason(fd, path); !reason.empty()) {
        ::close(fd);
        why = std::move(reason);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string UntrustedSettingsFileAt(const std::string& path)
{
    std::string why;
    const int fd = OpenSettingsFile(path, why);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // A missing file (ENOENT) gives no reason; any other open error becomes one, using the errno
    // OpenSettingsFile left.
    if (why.empty() && errno != ENOENT)
        why = path + " can't be read: " + std::strerror(errno);
    return why;
}

void ClearGuardedSettings()
{
    std::lock_guard<std::mutex> g(gGuardLock);
    gGuarded.clear();
    gAnyGuarded = false;
}

void RefuseWritesIn(const std::string& folder)
{
    struct stat st { };
    if (::stat(folder.c_str(), &st) != 0)
        return;
    std::lock_guard<std::mutex> g(gRefusedLock);
    // Registering a folder twice adds a second pair; lookups stop at the first match.
    gRefused.emplace_back(st.st_dev, st.st_ino);
    gAnyRefused = true;
}

bool WritesRefused(const std::string& path)
{
    if (!gAnyRefused)
        return false;
    const size_t slash = path.find_last_of('/');
    // Takes the same folder as FolderOf, without normalizing, and matches it by device and inode.
    return FolderRefused(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

bool FolderRefused(const std::string& folder)
{
    if (!gAnyRefused)
        return false;
    struct stat st { };
    // A folder that stat can't reach is never reported as refused.
    if (::stat(folder.c_str(), &st) != 0)
        return false;
    std::lock_guard<std::mutex> g(gRefusedLock);
    for (const auto& [dev, ino] : gRefused)
        if (dev == st.st_dev && ino == st.st_ino)
            return true;
    return false;
}

void ClearRefusedFolders()
{
    std::lock_guard<std::mutex> g(gRefusedLock);
    gRefused.clear();
    gAnyRefused = false;
}

} // namespace pellom
