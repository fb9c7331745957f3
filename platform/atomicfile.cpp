#include "platform/atomicfile.h"
#include "platform/pathparts.h"
#include "platform/trustedfolder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace pellom {

namespace {

std::runtime_error SysError(const std::string& what, const std::string& path, int err)
{
    return std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

std::string DirOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes everything, retrying on short writes and EINTR.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Registered during static start-up of other units too: built on first use.
struct TDataFolders {
    std::mutex lock;
    std::vector<std::string> folders;
};

TDataFolders& DataFolders()
{
    static TDataFolders d;
    return d;
}

bool IsDataFolder(const std::string& dir)
{
    struct stat d { };
    if (::stat(dir.c_str(), &d) != 0)
        return false;
    TDataFolders& data = DataFolders();
    std::lock_guard<std::mutex> g(data.lock);
    for (const std::string& f : data.folders) {
        struct stat k { };
        if (::stat(f.c_str(), &k) == 0 && k.st_dev == d.st_dev && k.st_ino == d.st_ino)
            return true;
    }
    return false;
}

std::mutex gOwnerRootLock;
std::string gOwnerRoot; // with a trailing '/'; empty: off

bool BelowOwnerRoot(const std::string& normal)
{
    std::lock_guard<std::mutex> g(gOwnerRootLock);
    return !gOwnerRoot.empty() && normal.compare(0, gOwnerRoot.size(), gOwnerRoot) == 0;
}

// The owner a file created by this process at path should be given: the
// folder's, when root creates it below the configured folder.
bool InheritedOwner(const std::string& path, uid_t& uid, gid_t& gid)
{
    if (::geteuid() != 0)
        return false;
    const std::string normal = std::filesystem::path(path).lexically_normal().string();
    if (!BelowOwnerRoot(normal))
        return false;
    struct stat dir { };
    if (::stat(DirOf(normal).c_str(), &dir) != 0)
        return false;
    uid = dir.st_uid;
    gid = dir.st_gid;
    return true;
}

} // namespace

bool CreateFolders(const std::string& path, bool parents, mode_t mode)
{
    if (path.empty())
        return false;
    namespace fs = std::filesystem;
    const fs::path target = fs::path(path).lexically_normal();
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        if (fs::is_directory(p, ec))
            break;
        missing.push_back(p);
        if (!parents || p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::string dir = StripTrailingSlashes(it->string());
        if (::mkdir(dir.c_str(), it + 1 == missing.rend() ? mode : 0777) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        uid_t uid = 0;
        gid_t gid = 0;
        // Only the folder just made, never one a link put there.
        if (InheritedOwner(dir, uid, gid) && (uid != 0 || gid != 0))
            (void)::lchown(dir.c_str(), uid, gid);
    }
    return fs::is_directory(target, ec);
}

bool NewEntryTakesFolderOwner(const std::string& path)
{
    return ::geteuid() == 0 && BelowOwnerRoot(std::filesystem::path(path).lexically_normal().string());
}

void KeepOwnersIn(const std::string& folder)
{
    TDataFolders& data = DataFolders();
    std::lock_guard<std::mutex> g(data.lock);
    if (std::find(data.folders.begin(), data.folders.end(), folder) == data.folders.end())
        data.folders.push_back(folder);
}

void SetNewFilesTakeFolderOwner(const std::string& folder)
{
    std::string root;
    if (!folder.empty()) {
        root = std::filesystem::path(folder).lexically_normal().string();
        if (root.back() != '/')
            root += '/';
    }
    std::lock_guard<std::mutex> g(gOwnerRootLock);
    gOwnerRoot = root;
}

namespace {
std::atomic<int> gLockWaitLimitMs{kDefaultLockWaitMs};
std::atomic<bool> gLockWaitsEnd{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A lock file nobody else could have opened: a regular file with one name,
// of root, this process's user or the owner of its folder (who may replace
// it anyway), without any bit for the group or others. Anyone who can open
// a lock file can hold its lock for ever.
bool PrivateLockFile(int fd, const std::string& lockPath)
{
    struct stat st { }, dir { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 077) != 0)
        return false;
    return st.st_uid == 0 || st.st_uid == ::geteuid() ||
           (::stat(DirOf(lockPath).c_str(), &dir) == 0 && st.st_uid == dir.st_uid);
}

// Opens the lock file, replacing one that is not private (another user's,
// a wider mode, a second name, a link) by a fresh one renamed over it.
int OpenPrivateLock(const std::string& lockPath)
{
    uid_t uid = 0;
    gid_t gid = 0;
    // O_NOFOLLOW: a planted link must not make root create or open its target.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // Made by root where new files are the folder owner's: theirs to open.
        if (InheritedOwner(lockPath, uid, gid) && (uid != 0 || gid != 0))
            (void)::fchown(fd, uid, gid);
        return fd;
    }
    if (errno == EEXIST)
        fd = ::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // A lock file of root's in a folder where root's new files are not
    // taken over: the folder's own user can't open it (EACCES).
    if (fd < 0 && errno != ELOOP && errno != EACCES)
        fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && PrivateLockFile(fd, lockPath))
        return fd;
    if (fd >= 0)
        ::close(fd);
    std::string tmp = DirOf(lockPath) + "/." + BaseOf(lockPath) + ".tmp.XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        return -1;
    if ((InheritedOwner(lockPath, uid, gid) && (uid != 0 || gid != 0) && ::fchown(fd, uid, gid) != 0) ||
        ::rename(tmp.c_str(), lockPath.c_str()) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return -1;
    }
    return fd;
}
} // namespace

FileLock::FileLock(const std::string& path, bool exclusive)
{
    const std::string lockPath = path + ".lock";
    if (WritesRefused(lockPath))
        return;
    fd_ = OpenPrivateLock(lockPath);
    // Without a lock file (read-only folder) there is nothing to guard: a
    // write there fails on its own.
    if (fd_ < 0)
        return;
    const int op = exclusive ? LOCK_EX : LOCK_SH;
    const int limitMs = gLockWaitLimitMs.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(limitMs, 0));
    // Without a limit of its own the wait blocks in the kernel (a signal
    // ends it through EINTR); a limit polls.
    const bool blocking = limitMs == kDefaultLockWaitMs && !gLockWaitsEnd.load();
    for (;;) {
        if (::flock(fd_, blocking ? op : op | LOCK_NB) == 0) {
            // Another program of ours may have replaced the file before
            // this one locked it: only the lock of the file at the name
            // counts.
            struct stat held { }, named { };
            if (::fstat(fd_, &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino)
                return;
            ::close(fd_);
            fd_ = OpenPrivateLock(lockPath);
            if (fd_ < 0)
                return;
            continue;
        }
        if (errno == EINTR && !gLockWaitsEnd.load())
            continue;
        const bool held = errno == EWOULDBLOCK || errno == EINTR;
        const bool ending = gLockWaitsEnd.load();
        if (held && !ending && std::chrono::steady_clock::now() < deadline) {
            ::usleep(20000);
            continue;
        }
        ::close(fd_);
        fd_ = -1;
        if (held && ending)
            throw FileLockTimeout("another program holds the lock file " + lockPath +
                                  "; gave up waiting, this program is ending");
        if (held)
            throw FileLockTimeout("another program holds the lock file " + lockPath + "; gave up after " +
                                  std::to_string((limitMs + 999) / 1000) + " s");
        return;
    }
}

void EndLockWaits()
{
    gLockWaitsEnd.store(true);
}

void SetFileLockWaitLimit(int ms)
{
    gLockWaitLimitMs.store(ms < 0 ? kDefaultLockWaitMs : ms);
}

FileLock::~FileLock()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

namespace {

// Reads a whole file into out; 0, or the errno of the failure (ENOENT when
// it does not exist, EISDIR for a folder, ELOOP for a link not followed).
// A settings file (SettingsGuarded) is read only through a descriptor
// that passed OpenSettingsFile; a refused one throws EUntrustedSettings.
int ReadFileInto(const std::string& path, std::string& out, bool followLinks = true)
{
    out.clear();
    int fd = -1;
    struct stat st { };
    const bool settings = SettingsGuarded(path);
    if (settings) {
        std::string why;
        fd = OpenSettingsFile(path, why);
        if (!why.empty())
            throw EUntrustedSettings(why);
        // Settings that are there but can't be read (no descriptors left,
        // no permission) must never read as missing: defaults would take
        // their place.
        if (fd < 0 && errno != ENOENT && errno != EISDIR && errno != EINVAL)
            throw EUntrustedSettings(path + " can't be read: " + std::strerror(errno));
        if (fd < 0)
            return errno;
        (void)::fstat(fd, &st);
    } else {
        // O_NONBLOCK: a FIFO (or a device) named like the file never holds
        // the reader; only a regular file is read.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
        if (fd < 0)
            return errno;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            if (settings)
                throw EUntrustedSettings(path + " can't be read: " + std::strerror(err));
            return err;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

} // namespace

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    std::string out;
    if (ReadFileInto(path, out) != 0)
        return std::nullopt;
    return out;
}

void WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode, bool force_mode)
{
    const std::string dir = DirOf(path);
    if (WritesRefused(path))
        throw std::runtime_error("Unable to write to " + path + ": its folder is not trusted");
    // A hidden name in the same folder, so rename() stays on one file system.
    std::string tmpl = dir + "/." + BaseOf(path) + ".tmp.XXXXXX";
    std::string tmp = tmpl;
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        throw SysError("Unable to write to", path, errno);

    mode_t finalMode = mode;
    struct stat st { };
    // A link is replaced by the rename: its target's mode and owner don't count.
    const bool existed = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // A file kept private (a mode for its owner alone: it holds secrets)
    // loses any wider bits it has gained; any other keeps its mode.
    if (!force_mode && existed)
        finalMode = (mode & 077) == 0 ? st.st_mode & 07700 : st.st_mode & 07777;
    // A settings file comes out as one the reader takes: nobody else may
    // write it, and it is never handed back to an owner the reader refuses.
    const bool settings = SettingsGuarded(path);
    if (settings)
        finalMode &= ~mode_t(S_IWGRP | S_IWOTH);

    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw SysError("Unable to write to", path, err);
    };
    // Root editing a data file of the service user (an administrator
    // running a tool) must not leave it root's: the server could no longer
    // read it. Nothing else is handed to its old owner.
    if (existed && ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && !(settings && st.st_uid != 0) &&
        (IsDataFolder(dir) || BelowOwnerRoot(std::filesystem::path(path).lexically_normal().string())) &&
        ::fchown(fd, st.st_uid, st.st_gid) < 0)
        fail(errno);
    uid_t uid = 0;
    gid_t gid = 0;
    if (!existed && InheritedOwner(path, uid, gid) && (uid != 0 || gid != 0) && ::fchown(fd, uid, gid) < 0)
        fail(errno);
    if (::fchmod(fd, finalMode) < 0)
        fail(errno);
    if (!WriteAll(fd, content.data(), content.size()))
        fail(errno);
    if (::fsync(fd) < 0)
        fail(errno);
    if (::close(fd) < 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw SysError("Unable to write to", path, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) < 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw SysError("Unable to write to", path, err);
    }
    // No fsync of the folder: the rename is atomic without it, so after a
    // crash the file holds either the old or the new content, both whole.
    // Syncing the folder as well would only keep the rename from being lost,
    // and it doubles the cost of every settings write.
}

void CopyFileAtomic(const std::string& source, const std::string& target)
{
    if (WritesRefused(target))
        throw std::runtime_error("Unable to write to " + target + ": its folder is not trusted");
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0 && errno == ELOOP)
        throw std::runtime_error("Unable to read " + source + ": it is a link");
    if (in < 0)
        throw SysError("Unable to read", source, errno);
    struct stat st { };
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        throw std::runtime_error("Unable to read " + source + ": not a regular file");
    }
    const int dir = ::open(DirOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        const int err = errno;
        ::close(in);
        throw SysError("Unable to write to", target, err);
    }
    try {
        CopyIntoFolder(in, st.st_size, st.st_mode, dir, BaseOf(target), target);
    } catch (...) {
        ::close(in);
        ::close(dir);
        throw;
    }
    ::close(in);
    ::close(dir);
}

void CopyIntoFolder(int In, int64_t Size, mode_t Mode, int Dir, const std::string& Name, const std::string& Shown)
{
    // The random name is made through the folder's descriptor, never by
    // the folder's name.
    std::string tmp = "/proc/self/fd/" + std::to_string(Dir) + "/." + Name + ".tmp.XXXXXX";
    const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0)
        throw SysError("Unable to write to", Shown, errno);
    const std::string tmpName = tmp.substr(tmp.rfind('/') + 1);
    auto fail = [&](int err) {
        ::close(out);
        ::unlinkat(Dir, tmpName.c_str(), 0);
        throw SysError("Unable to write to", Shown, err);
    };
    char buf[65536];
    for (int64_t at = 0; at < Size;) {
        const ssize_t n = ::pread(In, buf, size_t(std::min<int64_t>(sizeof buf, Size - at)), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(errno);
        if (n == 0)
            break;
        if (!WriteAll(out, buf, static_cast<size_t>(n)))
            fail(errno);
        at += n;
    }
    if (::fchmod(out, Mode & 0666) != 0)
        fail(errno);
    if (::close(out) != 0 || ::renameat(Dir, tmpName.c_str(), Dir, Name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(Dir, tmpName.c_str(), 0);
        throw SysError("Unable to write to", Shown, err);
    }
}

void RewriteFileLocked(const std::string& path,
                       const std::function<std::optional<std::string>(const std::optional<std::string>&)>& transform,
                       mode_t mode, bool force_mode)
{
    FileLock lock(path, true);
    // Only a missing file counts as empty: a file that is there but can't be
    // read must not be replaced by what the transform makes of nothing.
    std::optional<std::string> current;
    std::string content;
    const int err = ReadFileInto(path, content, (mode & 077) != 0);
    if (err == 0)
        current = std::move(content);
    else if (err != ENOENT)
        throw SysError("Unable to read", path, err);
    std::optional<std::string> next = transform(current);
    if (next)
        WriteFileAtomic(path, *next, mode, force_mode);
}

namespace {

// Puts a new empty file with one name at path in place of the file judged
// in st, with its owner and mode: the lines before stay with the other
// names, what follows goes to a file nobody else holds.
bool ReplaceWithOneName(const std::string& path, const struct stat& st)
{
    std::string tmp = DirOf(path) + "/." + BaseOf(path) + ".tmp.XXXXXX";
    const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0)
        return false;
    bool ok = !(::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) || ::fchown(out, st.st_uid, st.st_gid) == 0;
    ok = ok && ::fchmod(out, st.st_mode & 0777) == 0;
    ok = ::close(out) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

} // namespace

int OpenAppendFile(const std::string& path, mode_t mode, bool* created)
{
    auto refuse = [&](const std::string& why) { return std::runtime_error("Unable to append to " + path + ": " + why); };
    if (WritesRefused(path))
        throw refuse("its folder is not trusted");
    // O_EXCL first, to know whether this call made the file; O_NONBLOCK so
    // that a FIFO in its place can't hold the writer.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    bool made = false;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
        made = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = ::open(path.c_str(), kFlags);
        if (fd < 0 && errno != ENOENT) // ENOENT: removed in between, try again
            break;
    }
    if (fd < 0) {
        const int err = errno;
        throw refuse(err == ELOOP ? "it is a link" : err == ENXIO ? "it is not a regular file" : std::strerror(err));
    }
    struct stat st { };
    std::string why;
    // A second name (a hard link someone made to read what follows) gets
    // the file replaced by a new one, once: logging goes on.
    for (bool replaced = false;;) {
        if (::fstat(fd, &st) != 0)
            why = std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            why = "it is not a regular file";
        else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            // In a folder others may write to (a sticky one), a file someone
            // else made first is theirs to read and change: not a log of ours.
            struct stat dir { };
            if (::stat(DirOf(path).c_str(), &dir) != 0 || dir.st_uid != st.st_uid)
                why = "it belongs to another user";
        }
        if (why.empty() && st.st_nlink > 1) {
            if (replaced || !ReplaceWithOneName(path, st)) {
                why = "it has another name (a hard link)";
            } else {
                replaced = made = true;
                ::close(fd);
                fd = ::open(path.c_str(), kFlags);
                if (fd < 0)
                    throw refuse(errno == ELOOP ? "it is a link" : std::strerror(errno));
                continue;
            }
        }
        break;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    if (why.empty() && made && InheritedOwner(path, uid, gid) && (uid != 0 || gid != 0) &&
        ::fchown(fd, uid, gid) < 0)
        why = std::strerror(errno);
    if (!why.empty()) {
        ::close(fd);
        throw refuse(why);
    }
    if (created)
        *created = made;
    return fd;
}

void AppendToFile(const std::string& path, const std::string& data, mode_t mode, const std::string& header)
{
    bool created = false;
    const int fd = OpenAppendFile(path, mode, &created);
    const std::string& first = created ? header : std::string();
    if (!WriteAll(fd, first.data(), first.size()) || !WriteAll(fd, data.data(), data.size())) {
        const int err = errno;
        ::close(fd);
        throw SysError("Unable to append to", path, err);
    }
    if (::close(fd) != 0)
        throw SysError("Unable to append to", path, errno);
}

void AppendFileLocked(const std::string& path, const std::string& data, mode_t mode)
{
    FileLock lock(path, true);
    AppendToFile(path, data, mode);
}

namespace {
std::mutex gFailingLock;
std::set<std::string> gFailing;
} // namespace

bool FirstFailure(const std::string& path)
{
    std::lock_guard<std::mutex> g(gFailingLock);
    return gFailing.insert(path).second;
}

void Worked(const std::string& path)
{
    std::lock_guard<std::mutex> g(gFailingLock);
    if (!gFailing.empty())
        gFailing.erase(path);
}

} // namespace pellom
