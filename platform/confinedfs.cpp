#include "platform/confinedfs.h"
#include "platform/pathparts.h"

#include "platform/containment.h"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace pellom {

void TFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

struct TConfinedRoot {
    std::string Path; // as configured, without a trailing '/'
    std::string Real; // its canonical form
    TFd Dir;          // the root folder; for a file root, the folder holding it
    std::string File; // a file root: its name in Dir
    dev_t Dev = 0;
    ino_t Ino = 0;
};

namespace {

std::atomic<bool> gWalkOnly{false};
std::atomic<bool> gNoOpenat2{false};

std::deque<std::string> SplitRel(const std::string& rel)
{
    std::deque<std::string> out;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        if (end > start)
            out.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

int SetErrno(int e)
{
    errno = e;
    return -1;
}

// The walk where openat2 is missing: one O_NOFOLLOW step at a time, links
// read and resolved here (an absolute one, or ".." above Dir, leaves it).
int Walk(int dir, const std::string& rel, int flags, mode_t mode)
{
    std::deque<std::string> parts = SplitRel(rel);
    std::vector<TFd> stack; // folders entered below dir
    auto cur = [&] { return stack.empty() ? dir : stack.back().get(); };
    auto here = [&] { return ::openat(cur(), ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC)); };
    int links = 0;
    if (parts.empty())
        return here();
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        if (part == "." || part == "..") {
            if (part == "..") {
                if (stack.empty())
                    return SetErrno(EXDEV);
                stack.pop_back();
            }
            if (parts.empty())
                return here();
            continue;
        }
        if (parts.empty()) {
            int fd = ::openat(cur(), part.c_str(), flags | O_NOFOLLOW, mode);
            if (fd >= 0) {
                struct stat st { };
                // O_PATH opens a link itself: followed below unless asked not to.
                if (!(flags & O_PATH) || (flags & O_NOFOLLOW) || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode))
                    return fd;
                ::close(fd);
            } else if ((errno != ELOOP && errno != ENOTDIR) || (flags & O_NOFOLLOW)) {
                return -1; // ELOOP, or ENOTDIR with O_DIRECTORY: maybe a link, read below
            }
        } else {
            const int fd = ::openat(cur(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                stack.emplace_back(fd);
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP)
                return -1;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(cur(), part.c_str(), target, sizeof target - 1);
        if (n < 0)
            return SetErrno(errno == EINVAL ? ENOTDIR : errno);
        if (++links > 40)
            return SetErrno(ELOOP);
        if (n == 0 || target[0] == '/')
            return SetErrno(EXDEV);
        std::deque<std::string> more = SplitRel(std::string(target, static_cast<size_t>(n)));
        if (more.empty())
            return SetErrno(ENOENT);
        parts.insert(parts.begin(), more.begin(), more.end());
    }
    return here();
}

std::mutex gRootsLock;
std::map<std::string, std::weak_ptr<const TConfinedRoot>> gRoots;

std::shared_ptr<const TConfinedRoot> OpenRoot(const std::string& path, const struct stat& st)
{
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real))
        return nullptr;
    auto r = std::make_shared<TConfinedRoot>();
    r->Path = path;
    r->Real = real;
    std::string folder = r->Real;
    if (S_ISREG(st.st_mode)) {
        const size_t slash = folder.rfind('/');
        r->File = folder.substr(slash + 1);
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    } else if (!S_ISDIR(st.st_mode)) {
        return nullptr;
    }
    r->Dir.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!r->Dir)
        return nullptr;
    // What was opened is what was looked at (nothing swapped in between).
    struct stat got { };
    if (r->File.empty() ? ::fstat(r->Dir.get(), &got) != 0
                        : ::fstatat(r->Dir.get(), r->File.c_str(), &got, AT_SYMLINK_NOFOLLOW) != 0)
        return nullptr;
    if (got.st_dev != st.st_dev || got.st_ino != st.st_ino)
        return nullptr;
    r->Dev = st.st_dev;
    r->Ino = st.st_ino;
    return r;
}

std::shared_ptr<const TConfinedRoot> AcquireRoot(const std::string& path)
{
    struct stat st { };
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0)
        return nullptr;
    std::lock_guard<std::mutex> g(gRootsLock);
    if (auto it = gRoots.find(path); it != gRoots.end())
        if (auto r = it->second.lock(); r && r->Dev == st.st_dev && r->Ino == st.st_ino)
            return r;
    std::shared_ptr<const TConfinedRoot> r = OpenRoot(path, st);
    if (!r)
        return nullptr;
    for (auto it = gRoots.begin(); it != gRoots.end();)
        it = it->second.expired() ? gRoots.erase(it) : std::next(it);
    gRoots[path] = r;
    return r;
}

std::string ParentOf(const std::string& p)
{
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// The canonical form with the last part left as it is, or the whole.
std::optional<std::string> CanonicalOf(const std::string& path, bool followLast)
{
    const std::string p = StripTrailingSlashes(path);
    if (followLast)
        return CanonicalLocalPath(p);
    const std::string parent = ParentOf(p);
    if (parent.empty())
        return std::nullopt;
    std::optional<std::string> c = CanonicalLocalPath(parent);
    if (!c)
        return std::nullopt;
    const std::string name = p.substr(p.rfind('/') + 1);
    if (name.empty() || p == "/")
        return c;
    return (*c == "/" ? "" : *c) + "/" + name;
}

} // namespace

int OpenBeneath(int Dir, const std::string& Rel, int Flags, mode_t Mode)
{
    Flags |= O_CLOEXEC;
    const std::string path = Rel.empty() ? std::string(".") : Rel;
    if (!gWalkOnly.load() && !gNoOpenat2.load()) {
        struct open_how how { };
        how.flags = static_cast<uint64_t>(Flags);
        how.mode = (Flags & (O_CREAT | O_TMPFILE)) ? Mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // EAGAIN: a rename raced the resolution; it is tried again.
        for (int tries = 0; tries < 16; ++tries) {
            const long fd = ::syscall(SYS_openat2, Dir, path.c_str(), &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno != ENOSYS)
                return -1;
            gNoOpenat2.store(true);
            break;
        }
        if (!gNoOpenat2.load())
            return -1;
    }
    return Walk(Dir, path, Flags, Mode);
}

int OpenEntryForReading(int Dir, const std::string& Name, bool Folders)
{
    auto fits = [&](const struct stat& st) { return S_ISREG(st.st_mode) || (Folders && S_ISDIR(st.st_mode)); };
    struct stat st { };
    if (::fstatat(Dir, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISLNK(st.st_mode))
        return SetErrno(ELOOP);
    if (!fits(st))
        return SetErrno(EINVAL);
    // Swapped for a FIFO meanwhile: O_NONBLOCK keeps the open from waiting.
    TFd fd(::openat(Dir, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return -1;
    if (::fstat(fd.get(), &st) != 0)
        return -1;
    if (!fits(st))
        return SetErrno(EINVAL);
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return -1;
    return fd.release();
}

void TConfinedFs::UseWalkOnly(bool On)
{
    gWalkOnly.store(On);
}

TConfinedFs::TConfinedFs(const std::vector<std::string>& Roots)
{
    for (const std::string& r : Roots)
        if (auto root = AcquireRoot(StripTrailingSlashes(r)))
            roots_.push_back(std::move(root));
}

TConfinedFs::~TConfinedFs() = default;

std::vector<std::string> TConfinedFs::Roots() const
{
    std::vector<std::string> out;
    for (const auto& r : roots_)
        out.push_back(r->Path);
    return out;
}

const TConfinedRoot* TConfinedFs::Locate(const std::string& Path, std::string& Rel, bool Canonical) const
{
    const std::string p = StripTrailingSlashes(Path);
    if (p.empty() || p[0] != '/')
        return nullptr;
    const TConfinedRoot* best = nullptr;
    size_t bestLen = 0;
    for (const auto& r : roots_) {
        // The canonical form of a path is compared with canonical roots only.
        for (const std::string* base : {Canonical ? &r->Real : &r->Path, &r->Real}) {
            const bool inside = r->File.empty() ? PathIsWithin(p, *base) : p == *base;
            if (inside && (!best || base->size() > bestLen)) {
                best = r.get();
                bestLen = base->size();
                Rel = p.size() > bestLen ? p.substr(*base == "/" ? 1 : bestLen + 1) : std::string();
            }
        }
    }
    return best;
}

int TConfinedFs::OpenIn(const std::string& Path, int Flags, mode_t Mode, bool Canonical) const
{
    std::string p = Path;
    if (Canonical) {
        std::optional<std::string> c = CanonicalOf(Path, !(Flags & O_NOFOLLOW));
        if (!c)
            return SetErrno(EXDEV);
        p = *c;
    }
    std::string rel;
    const TConfinedRoot* r = Locate(p, rel, Canonical);
    if (!r)
        return SetErrno(EXDEV);
    if (!r->File.empty())
        return ::openat(r->Dir.get(), r->File.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC, Mode);
    return OpenBeneath(r->Dir.get(), rel, Flags, Mode);
}

int TConfinedFs::Open(const std::string& Path, int Flags, mode_t Mode) const
{
    const int fd = OpenIn(Path, Flags, Mode, false);
    if (fd >= 0 || errno != EXDEV)
        return fd;
    // A link on the way leads into another root (or is absolute): resolved
    // here, then opened beneath the root it leads into.
    return OpenIn(Path, Flags, Mode, true);
}

TFd TConfinedFs::ParentIn(const std::string& Path, std::string& Name, bool Canonical) const
{
    std::string p = StripTrailingSlashes(Path);
    if (Canonical) {
        std::optional<std::string> c = CanonicalOf(p, false);
        if (!c) {
            errno = EXDEV;
            return TFd();
        }
        p = *c;
    }
    std::string rel;
    const TConfinedRoot* r = Locate(p, rel, Canonical);
    if (!r || !r->File.empty() || rel.empty()) {
        errno = EXDEV;
        return TFd();
    }
    const size_t slash = rel.rfind('/');
    Name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (Name == "." || Name == "..") {
        errno = EINVAL;
        return TFd();
    }
    return TFd(OpenBeneath(r->Dir.get(), slash == std::string::npos ? std::string() : rel.substr(0, slash),
                           O_PATH | O_DIRECTORY));
}

TFd TConfinedFs::OpenParent(const std::string& Path, std::string& Name) const
{
    TFd dir = ParentIn(Path, Name, false);
    if (dir || errno != EXDEV)
        return dir;
    return ParentIn(Path, Name, true);
}

bool TConfinedFs::Stat(const std::string& Path, struct stat& St, bool Follow) const
{
    TFd fd(Open(Path, O_PATH | (Follow ? 0 : O_NOFOLLOW)));
    return fd && ::fstat(fd.get(), &St) == 0;
}

bool TConfinedFs::MakeFolder(const std::string& Path, mode_t Mode) const
{
    std::string name;
    TFd dir = OpenParent(Path, name);
    return dir && ::mkdirat(dir.get(), name.c_str(), Mode) == 0;
}

bool TConfinedFs::MakeFolders(const std::string& Path, mode_t Mode) const
{
    std::vector<std::string> missing;
    struct stat st { };
    for (std::string p = StripTrailingSlashes(Path); !Stat(p, st, true); p = ParentOf(p)) {
        if (errno != ENOENT || p.size() <= 1)
            return false;
        missing.push_back(p);
    }
    if (!S_ISDIR(st.st_mode))
        return SetErrno(ENOTDIR) == 0;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!MakeFolder(*it, Mode) && errno != EEXIST)
            return false;
    return true;
}

bool TConfinedFs::Unlink(const std::string& Path) const
{
    std::string name;
    TFd dir = OpenParent(Path, name);
    return dir && ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

bool TConfinedFs::RemoveFolder(const std::string& Path) const
{
    std::string name;
    TFd dir = OpenParent(Path, name);
    return dir && ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool TConfinedFs::Rename(const std::string& From, const std::string& To, bool Replace) const
{
    std::string fromName, toName;
    TFd from = OpenParent(From, fromName);
    if (!from)
        return false;
    TFd to = OpenParent(To, toName);
    if (!to)
        return false;
    if (Replace)
        return ::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) == 0;
    if (::renameat2(from.get(), fromName.c_str(), to.get(), toName.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE.
    struct stat st { };
    if (::fstatat(to.get(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return SetErrno(EEXIST) == 0;
    return ::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) == 0;
}

DIR* TConfinedFs::OpenDir(const std::string& Path, bool Follow) const
{
    TFd fd(Open(Path, O_RDONLY | O_DIRECTORY | (Follow ? 0 : O_NOFOLLOW)));
    if (!fd)
        return nullptr;
    DIR* d = ::fdopendir(fd.get());
    if (d)
        fd.release();
    return d;
}

} // namespace pellom
