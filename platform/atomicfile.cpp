#include "platform/atomicfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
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

bool CreateFolders(const std::string& path, bool parents)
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
        std::string dir = it->string();
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (::mkdir(dir.c_str(), 0777) != 0) {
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

FileLock::FileLock(const std::string& path, bool exclusive)
{
    const std::string lockPath = path + ".lock";
    // O_NOFOLLOW: a planted link must not make root create or open its target.
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != ELOOP)
        fd_ = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Without a lock file (read-only folder) there is nothing to guard: a
    // write there fails on its own.
    if (fd_ < 0)
        return;
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) < 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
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
int ReadFileInto(const std::string& path, std::string& out, bool followLinks = true)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return errno;
    struct stat st { };
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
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

    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw SysError("Unable to write to", path, err);
    };
    // Root editing a data file of the service user (an administrator
    // running a tool) must not leave it root's: the server could no longer
    // read it. Nothing else is handed to its old owner.
    if (existed && ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) &&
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

void AppendFileLocked(const std::string& path, const std::string& data, mode_t mode)
{
    FileLock lock(path, true);
    struct stat st { };
    const bool existed = ::stat(path.c_str(), &st) == 0;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | ((mode & 077) == 0 ? O_NOFOLLOW : 0),
                    mode);
    if (fd < 0)
        throw SysError("Unable to append to", path, errno);
    uid_t uid = 0;
    gid_t gid = 0;
    if (!existed && InheritedOwner(path, uid, gid) && (uid != 0 || gid != 0) && ::fchown(fd, uid, gid) < 0) {
        const int err = errno;
        ::close(fd);
        throw SysError("Unable to append to", path, err);
    }
    if (!WriteAll(fd, data.data(), data.size())) {
        int err = errno;
        ::close(fd);
        throw SysError("Unable to append to", path, err);
    }
    ::close(fd);
}

} // namespace pellom
