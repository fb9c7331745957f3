/*
 * Confines file access to a set of configured roots, each either a folder or a single regular
 * file, held open by descriptor. WalkToRoot reaches a root from "/" one O_NOFOLLOW step at a time,
 * resolves links itself, and refuses a root whose way another user could change. AcquireRoot
 * shares one TConfinedRoot per path across TConfinedFs objects through a map of weak pointers.
 * Open, ParentIn and the operations built on them pick the root with the longest matching prefix,
 * then resolve the rest beneath its descriptor with openat2 (RESOLVE_BENEATH), or with Walk where
 * that call is missing or UseWalkOnly is set. A path that leaves its root (EXDEV, as from an
 * absolute link) is tried again by its canonical form, and in a root holding a nested root the
 * opened entry is checked through /proc/self/fd to lie in the root the path names.
 */
#include "platform/confinedfs.h"
#include "platform/pathparts.h"

#include "platform/atomicfile.h"
#include "platform/containment.h"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace pellom {

// Closes the descriptor held so far, if any, before taking fd, so the replaced one is not leaked.
void TFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

// One opened root. Dev and Ino identify what the walk reached, so AcquireRoot can tell whether a
// cached root still names the same folder or file.
struct TConfinedRoot {
    std::string Path; // as configured, without a trailing '/'
    std::string Real; // its canonical form
    TFd Dir;          // the root folder; for a file root, the folder holding it
    std::string File; // a file root: its name in Dir
    dev_t Dev = 0;
    ino_t Ino = 0;
};

namespace {

// Set by UseWalkOnly: every OpenBeneath then uses Walk instead of openat2.
std::atomic<bool> gWalkOnly{false};
// Latched once openat2 answers ENOSYS, so later calls go straight to Walk.
std::atomic<bool> gNoOpenat2{false};

// Splits on '/' and drops empty parts: "a//b" gives "a" (end 1), skips the empty part at 2, then
// "b" (end npos becomes 4), and stops at start 5. "/" gives no parts at all.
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

// Always returns -1, so int callers write "return SetErrno(E)" and bool callers write "SetErrno(E)
// == 0", which is false.
int SetErrno(int e)
{
    errno = e;
    return -1;
}

// The walk where openat2 is missing: one O_NOFOLLOW step at a time, links
// read and resolved here (an absolute one, or ".." above Dir, leaves it).
int Walk(int dir, const std::string& rel, int flags, mode_t mode, TWayChangers* way = nullptr)
{
    // A work queue: link targets are pushed to its front, so they are walked before the rest of
    // the path.
    std::deque<std::string> parts = SplitRel(rel);
    // Each entered folder stays open here. ".." pops one, so going above dir (an empty stack)
    // gives EXDEV instead of leaving it.
    std::vector<TFd> stack; // folders entered below dir
    auto cur = [&] { return stack.empty() ? dir : stack.back().get(); };
    // Reopens the current folder as the result, without the flags that would create, truncate or
    // refuse it; used for an empty path or one ending in "." or "..".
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
        // With way given, the folder of each step and the entry looked up in it are reported
        // first, so WayTo learns who could have changed any part of the path.
        if (way) {
            struct stat folder { };
            struct stat entry { };
            if (::fstat(cur(), &folder) != 0)
                return -1;
            const bool there = ::fstatat(cur(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
            way->Note(folder, there ? &entry : nullptr, ::geteuid());
        }
        // The last part gets the caller's flags plus O_NOFOLLOW. A link there fails with ELOOP (or
        // ENOTDIR under O_DIRECTORY) and is read below, unless the caller asked for O_NOFOLLOW
        // itself.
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
            // Middle parts are opened as O_PATH folders. ENOTDIR or ELOOP may mean a link, which
            // is read below; any other error ends the walk.
            const int fd = ::openat(cur(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                stack.emplace_back(fd);
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP)
                return -1;
        }
        char target[PATH_MAX];
        // On a name that is no link, readlinkat gives EINVAL; it is reported as ENOTDIR, since the
        // part is neither a folder nor a link.
        const ssize_t n = ::readlinkat(cur(), part.c_str(), target, sizeof target);
        if (n < 0)
            return SetErrno(errno == EINVAL ? ENOTDIR : errno);
        if (n == static_cast<ssize_t>(sizeof target))
            return SetErrno(ENAMETOOLONG); // cut short: never followed as another path
        // At most 40 links per walk; the 41st gives ELOOP, which also ends a link cycle.
        if (++links > 40)
            return SetErrno(ELOOP);
        // An empty or absolute target would leave dir. EXDEV is the cue for Open and WayTo to
        // retry by the canonical path.
        if (n == 0 || target[0] == '/')
            return SetErrno(EXDEV);
        std::deque<std::string> more = SplitRel(std::string(target, static_cast<size_t>(n)));
        if (more.empty())
            return SetErrno(ENOENT);
        // Resolved from the folder holding the link (cur is unchanged). For "a/l/c" with l
        // pointing to "x/y", the queue becomes x, y, c.
        parts.insert(parts.begin(), more.begin(), more.end());
    }
    return here();
}

// Who, besides root and Trusted, can change the folder holding a link (a
// refusal text), or empty when nobody can.
std::string LinkFolderRefusal(const std::string& link, const std::string& folder, const struct stat& dir,
                              const struct stat& lnk, uid_t trusted)
{
    // Root and Trusted never count as other users.
    auto ours = [trusted](uid_t u) { return u == 0 || u == trusted; };
    const std::string where = "the link " + link + " lies in " + folder;
    // The owner of the folder can swap the link whatever the mode bits say.
    if (!ours(dir.st_uid))
        return where + ", which belongs to user " + std::to_string(dir.st_uid);
    // Without group or other write bits, only the owner (root or Trusted) can change the folder.
    if (!(dir.st_mode & (S_IWGRP | S_IWOTH)))
        return {};
    // Sticky: others may add entries, never rename or remove ours.
    if ((dir.st_mode & S_ISVTX) && ours(lnk.st_uid))
        return {};
    // In a sticky folder, the link's own owner can still replace it.
    if (dir.st_mode & S_ISVTX)
        return where + ", which others may write to, and the link belongs to user " + std::to_string(lnk.st_uid);
    return where + ", which others may write to";
}

// Keeps a single slash at the top: JoinReal("/", "etc") is "/etc".
std::string JoinReal(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "/a/b" gives "/a"; "/a" and a text without a slash give "/", so ".." steps never take real above
// "/".
std::string ParentReal(const std::string& p)
{
    const size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
}

// Makes Name in the folder Dir (at Path), owned as a new file there would be.
bool MakeFolderIn(int dir, const std::string& name, const std::string& path)
{
    // Made with 0777 less the umask. EEXIST counts as success (someone made it meanwhile); the
    // caller reopens the name in any case.
    if (::mkdirat(dir, name.c_str(), 0777) != 0)
        return errno == EEXIST;
    // The new folder takes the owner and group of its parent, as new files there do. A parent of
    // uid 0 and gid 0 leaves nothing to change, and a failed fchown still leaves the folder made.
    if (NewEntryTakesFolderOwner(path)) {
        struct stat parent { };
        TFd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made && ::fstat(dir, &parent) == 0 && (parent.st_uid != 0 || parent.st_gid != 0))
            (void)::fchown(made.get(), parent.st_uid, parent.st_gid);
    }
    return true;
}

} // namespace

bool WalkToRoot(const std::string& Path, uid_t Trusted, bool MakeMissing, TRootWalk& Out)
{
    // Reset first, so a failed walk leaves no descriptor or refusal text from an earlier use of
    // Out.
    Out = TRootWalk{};
    // Only absolute paths without a NUL byte are walked; anything else is EINVAL.
    if (Path.empty() || Path[0] != '/' || Path.find('\0') != std::string::npos)
        return SetErrno(EINVAL) == 0;
    // cur and real move in step: a descriptor of the folder reached so far and its canonical text.
    TFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur)
        return false;
    std::string real = "/";
    std::deque<std::string> parts = SplitRel(Path);
    int links = 0;
    TWayChangers way;
    std::string changeable; // the first folder on the way another user can change
    // Reached through a folder another user can change: served only as
    // that one user's own.
    auto theirs = [&](const struct stat& st) {
        // Accepted when no other user can change the way, or when exactly one can and the reached
        // object is that user's. For example, with /home/u owned by uid 1000, a file of uid 1000
        // under it passes, but a root-owned one is refused with EACCES and a Refusal text.
        if (!way.Any() || (!way.Anyone && way.Users.size() == 1 && st.st_uid == way.Users[0]))
            return true;
        Out.Refusal = "the way to it passes through " + changeable +
                      (way.Anyone ? std::string(", which others may write to")
                                  : ", which user " + std::to_string(way.Users[0]) + " can change, and " +
                                        (way.Users.size() > 1 ? std::string("so can others")
                                                              : "it does not belong to that user"));
        return SetErrno(EACCES) == 0;
    };
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        if (part == ".")
            continue;
        // ".." is taken by descriptor from the folder actually reached, never by text. At "/" the
        // kernel stays at "/", and ParentReal keeps real there.
        if (part == "..") {
            TFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!up)
                return false;
            cur = std::move(up);
            real = ParentReal(real);
            continue;
        }
        const std::string here = JoinReal(real, part);
        TFd fd(::openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // Only a missing part (ENOENT) is created, and only as a folder; it is then reopened by
        // name like any other part.
        if (!fd && errno == ENOENT && MakeMissing) {
            if (!MakeFolderIn(cur.get(), part, here))
                return false;
            fd.reset(::openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat st { };
        struct stat dir { };
        if (!fd || ::fstat(fd.get(), &st) != 0 || ::fstat(cur.get(), &dir) != 0)
            return false;
        // changeable records the first folder (real, the one holding this part) from which the way
        // became changeable.
        const bool before = way.Any();
        way.NoteOnRootWay(dir, &st, Trusted);
        if (!before && way.Any())
            changeable = real;
        // A link is followed only when the folder holding it cannot let another user swap it.
        if (S_ISLNK(st.st_mode)) {
            Out.Refusal = LinkFolderRefusal(here, real, dir, st, Trusted);
            if (!Out.Refusal.empty())
                return SetErrno(EACCES) == 0;
            // Read from the link that was looked at, not by its name again.
            char target[PATH_MAX];
            // An empty name with an O_PATH link descriptor reads the link that was opened and
            // checked.
            const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
            if (n < 0)
                return false;
            if (n == static_cast<ssize_t>(sizeof target))
                return SetErrno(ENAMETOOLONG) == 0; // cut short: never followed as another path
            if (++links > 40)
                return SetErrno(ELOOP) == 0;
            std::deque<std::string> more = SplitRel(std::string(target, static_cast<size_t>(n)));
            // An absolute target restarts the walk at "/"; a relative one continues from the
            // folder that holds the link.
            if (n > 0 && target[0] == '/') {
                cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!cur)
                    return false;
                real = "/";
            } else if (more.empty()) {
                return SetErrno(ENOENT) == 0;
            }
            parts.insert(parts.begin(), more.begin(), more.end());
            continue;
        }
        // A folder becomes the new cur, and its text the new real.
        if (S_ISDIR(st.st_mode)) {
            cur = std::move(fd);
            real = here;
            continue;
        }
        // Only the last part may be a file, and only a regular one.
        if (!parts.empty())
            return SetErrno(ENOTDIR) == 0;
        if (!S_ISREG(st.st_mode))
            return SetErrno(EINVAL) == 0;
        // A file root keeps its holding folder in Dir and its name in File, so it is later opened
        // only as that entry.
        if (!theirs(st))
            return false;
        Out.Dir = std::move(cur);
        Out.File = part;
        Out.Real = here;
        Out.St = st;
        return true;
    }
    // A folder root is checked by the reached folder's own owner.
    if (::fstat(cur.get(), &Out.St) != 0 || !theirs(Out.St))
        return false;
    Out.Dir = std::move(cur);
    Out.Real = real;
    return true;
}

void TWayChangers::Note(const struct stat& Folder, const struct stat* Entry, uid_t Trusted)
{
    // Sticky or not, whoever may write the folder may have added the entry
    // (moved in from a folder of theirs, whoever owns it).
    NoteOnRootWay(Folder, nullptr, Trusted);
    // Unlike NoteOnRootWay, any group or other write bit marks Anyone, sticky or not.
    if (Folder.st_mode & (S_IWGRP | S_IWOTH))
        Anyone = true;
    (void)Entry;
}

void TWayChangers::NoteOnRootWay(const struct stat& Folder, const struct stat* Entry, uid_t Trusted)
{
    // Adds each user other than root and Trusted once.
    auto add = [this, Trusted](uid_t u) {
        if (u != 0 && u != Trusted && std::find(Users.begin(), Users.end(), u) == Users.end())
            Users.push_back(u);
    };
    // The folder's owner can always change it.
    add(Folder.st_uid);
    // Without group or other write bits, no one else can.
    if (!(Folder.st_mode & (S_IWGRP | S_IWOTH)))
        return;
    // Sticky: others may add entries, never rename or remove another's.
    if (!(Folder.st_mode & S_ISVTX))
        Anyone = true;
    else if (Entry)
        add(Entry->st_uid);
}

// True when each counted user holds the asked R_OK and W_OK rights on File through its owner,
// group or other bits. With Anyone set, the other bits alone must grant them.
bool TWayChangers::May(const struct stat& File, int Access) const
{
    const mode_t want = static_cast<mode_t>(Access & (R_OK | W_OK));
    if (Anyone && (File.st_mode & want) != want)
        return false;
    for (uid_t u : Users) {
        // Other bits by default, owner bits for the file's owner, group bits for a member. Mode
        // 0640 with R_OK passes an owner (6) and a member (4) but fails anyone else (0).
        mode_t bits = File.st_mode & 07;
        if (File.st_uid == u) {
            bits = (File.st_mode >> 6) & 07;
        } else {
            // The group bits when the user is a member of the file's group.
            std::vector<char> buf(16384);
            struct passwd pw { };
            struct passwd* found = nullptr;
            // A user that can't be looked up is judged by the other bits.
            if (::getpwuid_r(u, &pw, buf.data(), buf.size(), &found) == 0 && found) {
                // Starts with 64 slots. When the user has more groups, getgrouplist sets count to
                // the number needed and is called again with that size.
                int count = 64;
                std::vector<gid_t> groups(static_cast<size_t>(count));
                if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
                    groups.resize(static_cast<size_t>(count));
                    ::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count);
                }
                // Trims to the groups actually returned; max keeps a negative count from becoming
                // a huge size.
                groups.resize(static_cast<size_t>(std::max(count, 0)));
                if (std::find(groups.begin(), groups.end(), File.st_gid) != groups.end())
                    bits = (File.st_mode >> 3) & 07;
            }
        }
        if ((bits & want) != want)
            return false;
    }
    return true;
}

// True only for a regular file with a link count above 1. A failed fstat gives false.
bool HasOtherNames(int Fd)
{
    struct stat st { };
    return ::fstat(Fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

namespace {

// Guards gRoots, which AcquireRoot reads and changes from any TConfinedFs.
std::mutex gRootsLock;
// Configured path to root. A root lives as long as some TConfinedFs holds it, and expired entries
// are swept when a root is added.
std::map<std::string, std::weak_ptr<const TConfinedRoot>> gRoots;

// The root at path as the walk reaches it now (shared with a root already
// open for the same path that is still the same folder), or null with
// why.
std::shared_ptr<const TConfinedRoot> AcquireRoot(const std::string& path, bool make, std::string& why)
{
    // Walked with this process's effective user as the trusted one.
    TRootWalk w;
    if (!WalkToRoot(path, ::geteuid(), make, w)) {
        // The reason comes from the refusal text when there is one, otherwise from errno.
        why = !w.Refusal.empty()  ? w.Refusal
              : errno == ENOENT   ? std::string("it does not exist")
              : errno == ENOTDIR  ? std::string("a part of it is not a folder")
              : errno == EINVAL   ? std::string("it is neither a folder nor a regular file")
                                  : std::string(std::strerror(errno));
        return nullptr;
    }
    // The walk runs before the lock is taken. A cached root is reused only when device, inode,
    // file name and canonical path all still match, so a path whose target was replaced since gets
    // a fresh root.
    std::lock_guard<std::mutex> g(gRootsLock);
    if (auto it = gRoots.find(path); it != gRoots.end())
        if (auto r = it->second.lock();
            r && r->Dev == w.St.st_dev && r->Ino == w.St.st_ino && r->File == w.File && r->Real == w.Real)
            return r;
    auto r = std::make_shared<TConfinedRoot>();
    r->Path = path;
    r->Real = w.Real;
    r->Dir = std::move(w.Dir);
    r->File = w.File;
    r->Dev = w.St.st_dev;
    r->Ino = w.St.st_ino;
    // Sweeps every root no TConfinedFs holds any more.
    for (auto it = gRoots.begin(); it != gRoots.end();)
        it = it->second.expired() ? gRoots.erase(it) : std::next(it);
    // Replaces any older entry for the same path.
    gRoots[path] = r;
    return r;
}

// A text without a slash gives an empty parent, "/a" gives "/", and "/a/b" gives "/a".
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
    // Without followLast, only the parent is canonicalised and the last name is kept as it is, so
    // a link there stays a link: "/x/l" with /x resolving to /real/x gives "/real/x/l".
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
    // For "/" or an empty last name, the parent's canonical form is the whole answer.
    if (name.empty() || p == "/")
        return c;
    return (*c == "/" ? "" : *c) + "/" + name;
}

} // namespace

int OpenBeneath(int Dir, const std::string& Rel, int Flags, mode_t Mode)
{
    // O_CLOEXEC is always added, whatever the caller passed.
    Flags |= O_CLOEXEC;
    // An empty Rel opens Dir itself.
    const std::string path = Rel.empty() ? std::string(".") : Rel;
    if (!gWalkOnly.load() && !gNoOpenat2.load()) {
        struct open_how how { };
        how.flags = static_cast<uint64_t>(Flags);
        // A mode is passed only with O_CREAT or O_TMPFILE, since openat2 rejects a non-zero mode
        // otherwise.
        how.mode = (Flags & (O_CREAT | O_TMPFILE)) ? Mode : 0;
        // RESOLVE_BENEATH fails with EXDEV on any path that would leave Dir, whether by ".." or by
        // an absolute link; magic links such as those in /proc are refused.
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
            // Only ENOSYS switches this process to Walk, now and for every later call.
            gNoOpenat2.store(true);
            break;
        }
        if (!gNoOpenat2.load())
            return -1;
    }
    return Walk(Dir, path, Flags, Mode);
}

// Refuses a link (ELOOP), anything but a regular file or an allowed folder (EINVAL), and a regular
// file with a second name (EMLINK).
int OpenEntryForReading(int Dir, const std::string& Name, bool Folders)
{
    auto fits = [&](const struct stat& st) { return S_ISREG(st.st_mode) || (Folders && S_ISDIR(st.st_mode)); };
    struct stat st { };
    // Checked by name first, so a link or special file is refused before any open.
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
    // Checked again on the open descriptor, since the entry may have been swapped after the first
    // check.
    if (::fstat(fd.get(), &st) != 0)
        return -1;
    if (!fits(st))
        return SetErrno(EINVAL);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
        return SetErrno(EMLINK);
    // O_NONBLOCK is cleared, so reads on the returned descriptor wait as usual.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return -1;
    // The caller owns the returned descriptor.
    return fd.release();
}

void TConfinedFs::UseWalkOnly(bool On)
{
    gWalkOnly.store(On);
}

// Each root is acquired on its own. Only the first may be created (MakeFirst), and a failed root
// goes to leftOut_ with its reason while the others are still kept.
TConfinedFs::TConfinedFs(const std::vector<std::string>& Roots, bool MakeFirst)
{
    for (size_t i = 0; i < Roots.size(); ++i) {
        std::string why;
        if (auto root = AcquireRoot(StripTrailingSlashes(Roots[i]), MakeFirst && i == 0, why))
            roots_.push_back(std::move(root));
        else
            leftOut_.emplace_back(Roots[i], why);
    }
}

// Compares configured paths, with trailing slashes stripped.
bool TConfinedFs::Holds(const std::string& Root) const
{
    const std::string p = StripTrailingSlashes(Root);
    return std::any_of(roots_.begin(), roots_.end(), [&](const auto& r) { return r->Path == p; });
}

TConfinedFs::~TConfinedFs() = default;

std::vector<std::string> TConfinedFs::Roots() const
{
    std::vector<std::string> out;
    for (const auto& r : roots_)
        out.push_back(r->Path);
    return out;
}

// Finds the root with the longest matching base, comparing the configured and canonical forms, or
// the canonical form twice when Canonical is set. A file root matches only exactly, and an equal
// length keeps the root found first.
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
                // Rel is the text after the base and its slash: roots /srv and /srv/data with path
                // /srv/data/x give /srv/data and "x". A base of "/" drops only the first
                // character.
                Rel = p.size() > bestLen ? p.substr(*base == "/" ? 1 : bestLen + 1) : std::string();
            }
        }
    }
    return best;
}

const TConfinedRoot* TConfinedFs::LocateNamed(const std::string& Path, std::string& Rel, bool Canonical,
                                              bool FollowLast) const
{
    std::string ignored;
    // The root the path names literally decides which root's rights apply.
    const TConfinedRoot* named = Locate(StripTrailingSlashes(Path), ignored, false);
    if (!Canonical || !named)
        return named ? Locate(StripTrailingSlashes(Path), Rel, false) : nullptr;
    const std::optional<std::string> c = CanonicalOf(Path, FollowLast);
    const TConfinedRoot* r = c ? Locate(*c, Rel, true) : nullptr;
    // The canonical path must land in the same root. A link may not carry a path into another
    // root.
    return r && r->Real == named->Real ? r : nullptr;
}

// True when another root's canonical folder lies inside this one.
bool TConfinedFs::HasNested(const TConfinedRoot& Root) const
{
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const auto& o) { return o->Real != Root.Real && PathIsWithin(o->Real, Root.Real); });
}

// Without nested roots, the beneath resolution is enough. Otherwise the opened entry's current
// path (from /proc/self/fd) must have Named as its deepest root; a failed or cut-short readlink
// refuses it.
bool TConfinedFs::InNamedRoot(const TConfinedRoot& Named, int Fd) const
{
    if (!HasNested(Named))
        return true;
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(Fd);
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf))
        return false;
    std::string rel;
    const TConfinedRoot* deepest = Locate(std::string(buf, static_cast<size_t>(n)), rel, true);
    return !deepest || deepest->Real == Named.Real;
}

int TConfinedFs::OpenIn(const std::string& Path, int Flags, mode_t Mode, bool Canonical) const
{
    std::string rel;
    // The last part is followed unless the caller passed O_NOFOLLOW.
    const TConfinedRoot* r = LocateNamed(Path, rel, Canonical, !(Flags & O_NOFOLLOW));
    if (!r)
        return SetErrno(EXDEV);
    // A file root opens only its own name in its held folder, never through a link.
    if (!r->File.empty())
        return ::openat(r->Dir.get(), r->File.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC, Mode);
    TFd fd;
    // With nested roots, anything that creates or writes goes through ParentIn, so the folder is
    // checked before any entry is made or changed.
    if ((Flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) && HasNested(*r)) {
        // Nothing is made or changed before its folder is known to lie in
        // this root and in no root nested in it.
        std::string name;
        TFd dir = ParentIn(Path, name, Canonical);
        if (!dir)
            return -1;
        fd.reset(::openat(dir.get(), name.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC, Mode));
    } else {
        fd.reset(OpenBeneath(r->Dir.get(), rel, Flags, Mode));
    }
    // Whatever was opened is checked again against nested roots.
    if (fd && !InNamedRoot(*r, fd.get()))
        return SetErrno(EXDEV);
    return fd.release();
}

int TConfinedFs::Open(const std::string& Path, int Flags, mode_t Mode) const
{
    // Tried first by the literal path; only EXDEV leads to the canonical retry.
    const int fd = OpenIn(Path, Flags, Mode, false);
    if (fd >= 0 || errno != EXDEV)
        return fd;
    // An absolute link on the way: resolved here, and opened only when it
    // stays in the root the path names (another root's rights are not
    // this one's).
    return OpenIn(Path, Flags, Mode, true);
}

TFd TConfinedFs::ParentIn(const std::string& Path, std::string& Name, bool Canonical) const
{
    std::string rel;
    const TConfinedRoot* r = LocateNamed(Path, rel, Canonical, false);
    // A file root, or the root folder itself (an empty Rel), has no parent inside the root: EXDEV.
    if (!r || !r->File.empty() || rel.empty()) {
        errno = EXDEV;
        return TFd();
    }
    const size_t slash = rel.rfind('/');
    Name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // "." and ".." are refused with EINVAL, since the name must be a real entry of the opened
    // folder.
    if (Name == "." || Name == "..") {
        errno = EINVAL;
        return TFd();
    }
    // The parent is opened O_PATH beneath the root; a name without a slash gives the root folder
    // itself.
    TFd dir(OpenBeneath(r->Dir.get(), slash == std::string::npos ? std::string() : rel.substr(0, slash),
                        O_PATH | O_DIRECTORY));
    if (dir && !InNamedRoot(*r, dir.get())) {
        errno = EXDEV;
        return TFd();
    }
    return dir;
}

TFd TConfinedFs::OpenParent(const std::string& Path, std::string& Name) const
{
    // Literal first, then canonical on EXDEV, in the same order as Open.
    TFd dir = ParentIn(Path, Name, false);
    if (dir || errno != EXDEV)
        return dir;
    return ParentIn(Path, Name, true);
}

bool TConfinedFs::Stat(const std::string& Path, struct stat& St, bool Follow) const
{
    // Opened with O_PATH, so no read permission is needed.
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
    // Climbs from Path until an entry exists, collecting the missing ones. Any error but ENOENT,
    // or reaching "/", ends it.
    for (std::string p = StripTrailingSlashes(Path); !Stat(p, st, true); p = ParentOf(p)) {
        if (errno != ENOENT || p.size() <= 1)
            return false;
        missing.push_back(p);
    }
    // The first existing entry, after following links, must be a folder.
    if (!S_ISDIR(st.st_mode))
        return SetErrno(ENOTDIR) == 0;
    // Created top down: with /r/a existing, /r/a/b/c makes /r/a/b and then /r/a/b/c. EEXIST is
    // tolerated, so one made meanwhile is fine.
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
    // Each side's parent is resolved separately, by the same literal-then-canonical rule.
    TFd from = OpenParent(From, fromName);
    if (!from)
        return false;
    TFd to = OpenParent(To, toName);
    if (!to)
        return false;
    if (Replace)
        return ::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) == 0;
    // RENAME_NOREPLACE refuses an existing target with EEXIST in the same call.
    if (::renameat2(from.get(), fromName.c_str(), to.get(), toName.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS means the flag isn't supported; the target is then checked with fstatat and
    // renamed with plain renameat.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE.
    struct stat st { };
    if (::fstatat(to.get(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return SetErrno(EEXIST) == 0;
    return ::renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) == 0;
}

int TConfinedFs::WayTo(const std::string& Path, bool Follow, TWayChangers& Way) const
{
    std::string rel;
    const TConfinedRoot* r = LocateNamed(Path, rel, false, Follow);
    if (!r)
        return SetErrno(EXDEV);
    // O_PATH only: the result is meant for fstat and similar, not for reading.
    const int flags = O_PATH | O_CLOEXEC | (Follow ? 0 : O_NOFOLLOW);
    if (r->File.empty()) {
        // Folder roots always go through Walk, never openat2, so each step is noted in Way. A
        // canonical retry adds to the same Way.
        TFd fd(Walk(r->Dir.get(), rel, flags, 0, &Way));
        // An absolute link that stays in the root: its canonical form, as Open.
        if (!fd && errno == EXDEV && (r = LocateNamed(Path, rel, true, Follow)) != nullptr)
            fd.reset(Walk(r->Dir.get(), rel, flags, 0, &Way));
        if (fd && !InNamedRoot(*r, fd.get()))
            return SetErrno(EXDEV);
        return fd.release();
    }
    // For a file root, only its holding folder and the file are noted.
    struct stat folder { };
    struct stat entry { };
    if (::fstat(r->Dir.get(), &folder) != 0)
        return -1;
    const bool there = ::fstatat(r->Dir.get(), r->File.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    Way.Note(folder, there ? &entry : nullptr, ::geteuid());
    return ::openat(r->Dir.get(), r->File.c_str(), flags | O_NOFOLLOW);
}

DIR* TConfinedFs::OpenDir(const std::string& Path, bool Follow) const
{
    TFd fd(Open(Path, O_RDONLY | O_DIRECTORY | (Follow ? 0 : O_NOFOLLOW)));
    if (!fd)
        return nullptr;
    // On success fdopendir owns the descriptor, so it is released; on failure TFd closes it.
    DIR* d = ::fdopendir(fd.get());
    if (d)
        fd.release();
    return d;
}

} // namespace pellom
