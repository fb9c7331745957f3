// Files below a few root folders (an FTP session's home folder and alias
// targets), reached only through descriptors of those roots. The roots
// themselves are opened by a walk from "/" that follows a link only where
// nobody but root and the server's user can change it (WalkToRoot). The
// kernel then resolves every path beneath the root that holds it (openat2
// with RESOLVE_BENEATH; a walk of O_NOFOLLOW steps where openat2 is
// missing), so a link or a rename that someone swaps in after a check can't
// lead the use outside the roots. Links that stay inside a root work; a
// path resolves only beneath the root its text names, so a link from one
// root into another (or into a root nested in it) is refused: it would
// carry the named root's rights there. /proc-style magic links are never
// followed.
#pragma once
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace pellom {

// An owned descriptor.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) { }
    ~TFd() { reset(); }
    TFd(TFd&& o) noexcept : fd_(o.release()) { }
    TFd& operator=(TFd&& o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct TConfinedRoot;

// Who besides root and the server's user can change the entries on a way
// to a file: local users (a folder's owner, an entry's owner in a sticky
// folder others may write to), or anyone (a folder its group or others may
// write to, without the sticky bit). What is reached that way may be
// another name planted by them, so it is read or written only as they
// could.
struct TWayChangers {
    bool Anyone = false;
    std::vector<uid_t> Users;
    bool Any() const { return Anyone || !Users.empty(); }
    // Notes who can change or have put the entry (null: missing) of a
    // folder below a root: in a folder others may write to, sticky or
    // not, anyone (the sticky bit keeps others from replacing an entry, not
    // from adding one: a file moved in from a folder of theirs).
    void Note(const struct stat& Folder, const struct stat* Entry, uid_t Trusted);
    // On the way to a root from "/": the sticky bit counts, a sticky
    // folder's entry is its owner's (the root itself is the administrator's
    // choice, and what lies below it is judged by Note).
    void NoteOnRootWay(const struct stat& Folder, const struct stat* Entry, uid_t Trusted);
    // Whether every one of them could read (R_OK) or write (W_OK) a file.
    bool May(const struct stat& File, int Access) const;
};

// Where the walk of a root from "/" ended.
struct TRootWalk {
    TFd Dir;             // the folder reached (O_PATH); for a file, the folder holding it
    std::string File;    // a file: its name in Dir
    std::string Real;    // the path reached, every link on the way resolved
    struct stat St { };  // the folder or file reached
    std::string Refusal; // a link refused on the way: which, and who can change its folder
};

// Opens the folder or regular file Path (absolute) from "/", one part at a
// time, never letting the kernel follow a link. A link on the way is read
// and followed here only when the folder holding it can be changed by
// nobody but root and the user Trusted: owned by one of them and not
// writable by its group or others. In a folder with the sticky bit others
// may add entries but can't rename or remove one they don't own, so a link
// owned by root or Trusted is followed there too. Any other link stops the
// walk (errno EACCES, Refusal says why): a folder another user can change
// is reached only as the real folder it is, and a root whose way passes
// through a folder another user can change is reached only when that one
// user owns it (what she can swap in, she could reach herself). With
// MakeMissing, missing
// folders on the way and at the end are made (mode 0777 less the umask,
// given the owner a new file there would get). False with errno set when
// nothing was opened.
bool WalkToRoot(const std::string& Path, uid_t Trusted, bool MakeMissing, TRootWalk& Out);

// True when Fd is a regular file with another name (a hard link): what is
// transferred or copied must be reachable by the one name that was checked.
bool HasOtherNames(int Fd);

class TConfinedFs {
public:
    // Roots are absolute local paths of folders (or of single files), as
    // configured, opened once, here, by WalkToRoot with the process's user
    // trusted besides root; with MakeFirst the first one is made when
    // missing. Roots that can't be opened are left out (LeftOut says why).
    // A root already open elsewhere in the process is shared while the walk
    // reaches the same folder.
    explicit TConfinedFs(const std::vector<std::string>& Roots, bool MakeFirst = false);
    ~TConfinedFs();
    TConfinedFs(const TConfinedFs&) = delete;
    TConfinedFs& operator=(const TConfinedFs&) = delete;

    // A root given to the constructor (as given) that was opened.
    bool Holds(const std::string& Root) const;
    // The roots left out, as given, with why ("it does not exist", "the
    // link /a/b lies in /a, which belongs to user 1001").
    const std::vector<std::pair<std::string, std::string>>& LeftOut() const { return leftOut_; }

    // Everything below takes absolute local paths lying below a root and
    // fails with errno set: EXDEV for a path (or a link on it) that leads
    // out of the root it names.

    // open(2) flags; O_CLOEXEC is added. The last part is followed (inside
    // the roots) unless O_NOFOLLOW is given. Returns the descriptor or -1.
    int Open(const std::string& Path, int Flags, mode_t Mode = 0) const;
    // The folder holding Path's last part (an O_PATH descriptor for the
    // *at calls) and that part. A root has no parent here (EXDEV): it is
    // never removed, renamed or replaced through this.
    TFd OpenParent(const std::string& Path, std::string& Name) const;
    // lstat (Follow false) or stat of Path.
    bool Stat(const std::string& Path, struct stat& St, bool Follow = false) const;
    bool MakeFolder(const std::string& Path, mode_t Mode = 0755) const;
    // MakeFolder of Path and of every missing folder above it.
    bool MakeFolders(const std::string& Path, mode_t Mode = 0755) const;
    // Removes a non-folder (a link itself, never its target).
    bool Unlink(const std::string& Path) const;
    bool RemoveFolder(const std::string& Path) const;
    // Renames within or between roots; Replace false fails with EEXIST
    // when To exists.
    bool Rename(const std::string& From, const std::string& To, bool Replace) const;
    // A folder opened for reading its entries (closedir frees it); a link
    // as the last part is followed unless Follow is false.
    DIR* OpenDir(const std::string& Path, bool Follow = true) const;
    // The roots that could be opened, as given.
    std::vector<std::string> Roots() const;
    // Walks to Path as Open does (its last part followed when Follow),
    // noting in Way who can change the entries taken on the way, the root's
    // own among them. The O_PATH descriptor reached, or -1 with errno (Way
    // noted up to where it stopped: a missing last part still tells who
    // can change its folder).
    int WayTo(const std::string& Path, bool Follow, TWayChangers& Way) const;

    // Test hook: resolve by the O_NOFOLLOW walk even where openat2 exists.
    static void UseWalkOnly(bool On);

private:
    // The root holding Path and Path below it ("" for the root itself); the
    // canonical form of Path is looked at when Canonical is set.
    const TConfinedRoot* Locate(const std::string& Path, std::string& Rel, bool Canonical) const;
    // The root Path's text names and Path below it; with Canonical, the
    // canonical form of Path, only while it lies in that same root.
    const TConfinedRoot* LocateNamed(const std::string& Path, std::string& Rel, bool Canonical, bool FollowLast) const;
    // Another root lies inside Root.
    bool HasNested(const TConfinedRoot& Root) const;
    // Fd, opened beneath Named, lies in no other root nested in it.
    bool InNamedRoot(const TConfinedRoot& Named, int Fd) const;
    int OpenIn(const std::string& Path, int Flags, mode_t Mode, bool Canonical) const;
    TFd ParentIn(const std::string& Path, std::string& Name, bool Canonical) const;

    std::vector<std::shared_ptr<const TConfinedRoot>> roots_;
    std::vector<std::pair<std::string, std::string>> leftOut_;
};

// Opens Rel beneath the folder Dir (no part of the resolution leaves it):
// the resolution TConfinedFs uses, for callers that walk from a descriptor.
int OpenBeneath(int Dir, const std::string& Rel, int Flags, mode_t Mode = 0);

// Opens Name in Dir for reading without blocking on a FIFO or device: the
// last part is never followed, and anything but a regular file (or a folder
// when Folders is set) is refused (EINVAL, ELOOP for a link), as is a file
// with another name (EMLINK). The descriptor is blocking again when
// returned.
int OpenEntryForReading(int Dir, const std::string& Name, bool Folders = false);

} // namespace pellom
