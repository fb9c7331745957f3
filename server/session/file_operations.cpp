/*
 * Copies, moves, renames and deletes files for the session from open folder descriptors taken
 * through a TConfinedFs, or through a whole-tree one rooted at "/" when none is given, so that a
 * link swapped in during a walk is removed or refused rather than followed. TFileOperation runs
 * one request over ';'-separated source and target lists and keeps the first failure text.
 * TFileCopyNew copies one file or a wildcard set, reporting each skipped file through callbacks.
 * Before a source is read or a target replaced, both note who else can change the folders on the
 * way (TWayChangers) and allow only what those users could do themselves. Counted bytes are
 * reserved through TFileBytes before writing and given back when a file is abandoned; moves and
 * renames strip execute bits, and OpenForWriting creates new files without them.
 */
#include "server/session/file_operations.h"
#include "platform/confinedfs.h"
#include "platform/containment.h"
#include "platform/pathparts.h"
#include "server/session/quota_count.h"

#include "common/fields.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace pellom {

namespace {

// Returns the bytes read, 0 at end of file, or -1 with errno set; a read interrupted by a signal
// (EINTR) is simply repeated.
ssize_t ReadSome(int fd, char* buf, size_t len)
{
    for (;;) {
        ssize_t r = ::read(fd, buf, len);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// Paths of tools and tests that give no roots are reached beneath "/".
const TConfinedFs& WholeTree()
{
    // A function-local static: built once on first use and shared by every caller that has no
    // roots of its own.
    static const TConfinedFs root({"/"});
    return root;
}

bool StatAt(int dir, const std::string& name, struct stat& st)
{
    // AT_SYMLINK_NOFOLLOW describes a link as itself, so callers see S_ISLNK and never learn about
    // its target.
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The entry names of an open folder, "." and ".." left out, sorted.
std::vector<std::string> NamesIn(int folder)
{
    std::vector<std::string> names;
    // Duplicated because fdopendir takes over the descriptor and closedir closes it; the caller's
    // folder descriptor stays open. F_DUPFD_CLOEXEC also marks the copy close-on-exec.
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    // When the duplicate or the directory stream can't be made, the caller gets an empty list, the
    // same result as for an empty folder.
    if (fd < 0)
        return names;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return names;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    // Sorting fixes the order of every walk by byte value, e.g. "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

// A folder entry of dir opened for walking below it (never a link).
TFd SubFolder(int dir, const std::string& name)
{
    // O_DIRECTORY fails on anything but a folder and O_NOFOLLOW fails on a link, so a link under
    // the name is never walked into.
    return TFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Removes name from dir, a folder with everything below it; links are
// removed themselves. Each file's bytes leave the quota count (when counts)
// in one step with its removal.
bool RemoveAt(int dir, const std::string& name, const std::atomic<bool>* cancel, TQuotaDraw* quota, bool counts)
{
    struct stat st { };
    // An entry that can't be described counts as a failure, so a tree changed during the walk
    // stops the removal.
    if (!StatAt(dir, name, st))
        return false;
    if (S_ISDIR(st.st_mode)) {
        TFd sub = SubFolder(dir, name);
        if (!sub)
            return false;
        // Entries are removed depth first, because unlinkat with AT_REMOVEDIR only removes an
        // empty folder.
        for (const std::string& n : NamesIn(sub.get())) {
            // Checked between entries: a cancelled removal returns false with whatever was already
            // removed gone.
            if (cancel && cancel->load())
                return false;
            if (!RemoveAt(sub.get(), n, cancel, quota, counts))
                return false;
        }
        return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
    }
    // With a draw the draw does the unlink itself, so the file's bytes leave the count together
    // with the name; without one it is a plain unlinkat.
    return quota ? quota->Unlink(dir, name, counts) : ::unlinkat(dir, name.c_str(), 0) == 0;
}

// Whether every file below the folder Dir could be read by those who can
// change the way to it (Way) and the folders on the way down.
bool TreeReadable(int dir, const TWayChangers& way)
{
    // The folder's own stat is combined with each entry's by Note to learn who can change the way
    // to that entry.
    struct stat here { };
    if (::fstat(dir, &here) != 0)
        return false;
    for (const std::string& n : NamesIn(dir)) {
        struct stat st { };
        if (!StatAt(dir, n, st))
            continue;
        // Every entry gets its own copy, so one sibling's noted users never carry over to the
        // next.
        TWayChangers entry = way;
        entry.Note(here, &st, ::geteuid());
        // A single regular file those users couldn't read fails the whole tree; entries that
        // vanished are skipped, and entries neither file nor folder are not judged.
        if (S_ISREG(st.st_mode) && !entry.May(st, R_OK))
            return false;
        if (S_ISDIR(st.st_mode)) {
            TFd sub = SubFolder(dir, n);
            // A subfolder that can't be opened as a folder, e.g. one replaced by a link, fails the
            // tree as well.
            if (!sub || !TreeReadable(sub.get(), entry))
                return false;
        }
    }
    return true;
}

// Way with the entry St of the folder Dir noted: who can change it.
TWayChangers WayToEntry(const TWayChangers& way, int dir, const struct stat& st)
{
    TWayChangers entry = way;
    struct stat here { };
    if (::fstat(dir, &here) == 0)
        entry.Note(here, &st, ::geteuid());
    else
        entry.Anyone = true; // unknown: only what everybody may read
    return entry;
}

int64_t SizeAt(int dir, const std::string& name, const std::atomic<bool>* cancel)
{
    struct stat st { };
    // A missing entry and anything neither file nor folder add 0; a link is never followed, so its
    // target's bytes are never counted.
    if (!StatAt(dir, name, st))
        return 0;
    if (S_ISREG(st.st_mode))
        return st.st_size;
    if (!S_ISDIR(st.st_mode))
        return 0;
    TFd sub = SubFolder(dir, name);
    int64_t total = 0;
    if (sub)
        for (const std::string& n : NamesIn(sub.get())) {
            // On cancellation the sum so far is returned, not an error.
            if (cancel && cancel->load())
                break;
            total += SizeAt(sub.get(), n, cancel);
        }
    return total;
}

} // namespace

bool MayTakeOut(const TConfinedFs& Fs, const std::string& Path, const struct stat& St)
{
    TWayChangers way;
    // WayTo fills way with who can change the folders along Path; the descriptor it returns is
    // closed at once by the temporary TFd.
    TFd(Fs.WayTo(Path, false, way));
    // When nobody else can change the way, anything may be taken out.
    if (!way.Any())
        return true;
    // A file must be readable to those users; a folder needs every file below it readable, checked
    // from a descriptor opened without following a link.
    if (!S_ISDIR(St.st_mode))
        return way.May(St, R_OK);
    TFd tree(Fs.Open(Path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
    return tree && TreeReadable(tree.get(), way);
}

bool MovedWhatWasJudged(const TConfinedFs& Fs, const std::string& From, const std::string& To, const struct stat& St)
{
    struct stat now { };
    // True when nothing stands at To any more or it is the same device and inode that was judged
    // in St.
    if (!Fs.Stat(To, now) || (now.st_dev == St.st_dev && now.st_ino == St.st_ino))
        return true;
    // Something else was moved: it is put back under From without replacing, else under From +
    // ".returned", else under a name with its inode, e.g. "x.returned-4711" for inode 4711.
    if (!Fs.Rename(To, From, false) && !Fs.Rename(To, From + ".returned", false))
        Fs.Rename(To, From + ".returned-" + std::to_string(now.st_ino), false);
    return false;
}

bool DropExecuteBits(int Fd)
{
    struct stat st { };
    // Only a regular file reached through a valid descriptor; a folder or a negative descriptor
    // gives false.
    if (Fd < 0 || ::fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A file with no execute, setuid or setgid bit succeeds without a chmod.
    if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID)))
        return true;
    // The 0666 mask also clears setuid, setgid and sticky bits: mode 04755 becomes 0644.
    return ::fchmod(Fd, st.st_mode & 0666) == 0;
}

bool ClearExecuteBitsBeforeMove(const TConfinedFs& Fs, const std::string& Path, const struct stat& St, TFd& Held)
{
    // Non-files and files with no such bit need nothing; Held stays empty.
    if (!S_ISREG(St.st_mode) || !(St.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID)))
        return true;
    // Held open so that the same inode can be stripped after the move, whatever name it then has.
    Held = TFd(Fs.Open(Path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    // Where another user can change the folder, only that user's own file
    // has its mode changed.
    TWayChangers way;
    TFd reached(Fs.WayTo(Path, false, way));
    struct stat st { };
    // When others can change the folder, the mode is changed only if exactly one other user can
    // and that user owns the file, the rule MayChange applies to runnable files.
    if (way.Any() &&
        (!Held || ::fstat(Held.get(), &st) != 0 || way.Anyone || way.Users.size() != 1 || st.st_uid != way.Users[0]))
        return false;
    // On success Held keeps the descriptor for ClearExecuteBitsAfterMove.
    return Held && DropExecuteBits(Held.get());
}

void ClearExecuteBitsAfterMove(const TConfinedFs& Fs, const std::string& Path, const TFd& Held)
{
    // Stripped again through the held descriptor, since bits may have been set between the check
    // and the move.
    if (Held)
        DropExecuteBits(Held.get());
    // Another file put under the old name between the check and the move
    // is the one that moved: it loses them too where the server can.
    struct stat st { };
    if (Fs.Stat(Path, st) && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID)))
        DropExecuteBits(Fs, Path);
}

bool DropExecuteBits(const TConfinedFs& Fs, const std::string& Path)
{
    // Opened without following a link and without blocking, so a FIFO put under the name is not
    // waited on.
    TFd fd(Fs.Open(Path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    return fd && DropExecuteBits(fd.get());
}

bool MayChange(const TWayChangers& Way, const struct stat& St, const std::pair<dev_t, ino_t>& Made)
{
    // Allowed outright when nobody else can change the way, or when the entry is the one this
    // operation made (Made's device and inode).
    if (!Way.Any() || (St.st_dev == Made.first && St.st_ino == Made.second))
        return true;
    const bool runnable = St.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID);
    // Otherwise those users must be able to write it, and a runnable file must also belong to the
    // one other user: with a folder writable by user 1001, a 0755 file of 1001 passes, the same
    // file of root is refused.
    return Way.May(St, W_OK) && (!runnable || (!Way.Anyone && Way.Users.size() == 1 && St.st_uid == Way.Users[0]));
}

void GiveToFolderOwner(int Fd, int Dir)
{
    struct stat folder { };
    // Only a server running as root hands the entry to the folder's owner and group, and never to
    // a folder of root's; a failing fchown is ignored.
    if (::geteuid() == 0 && ::fstat(Dir, &folder) == 0 && folder.st_uid != 0)
        (void)::fchown(Fd, folder.st_uid, folder.st_gid);
}

bool MakeFolderGiven(int Dir, const std::string& Name, mode_t Mode)
{
    // An existing name fails here with EEXIST, which MakeFoldersGiven accepts.
    if (::mkdirat(Dir, Name.c_str(), Mode) != 0)
        return false;
    // Still the empty folder of ours just made, not one swapped in for it.
    TFd made(::openat(Dir, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    // Handed over only if the opened folder belongs to the server's user and is still empty; the
    // result is true even when the handover is skipped.
    if (made && ::fstat(made.get(), &st) == 0 && st.st_uid == ::geteuid() && NamesIn(made.get()).empty())
        GiveToFolderOwner(made.get(), Dir);
    return true;
}

bool MakeFolderGiven(const TConfinedFs& Fs, const std::string& Path, mode_t Mode)
{
    std::string name;
    // OpenParent opens the folder of Path beneath the roots and gives back its last name.
    TFd dir = Fs.OpenParent(Path, name);
    return dir && MakeFolderGiven(dir.get(), name, Mode);
}

bool MakeFoldersGiven(const TConfinedFs& Fs, const std::string& Path, mode_t Mode)
{
    std::vector<std::string> missing;
    struct stat st { };
    // Walks up until an existing ancestor, collecting the missing levels: for "/a/b/c" with only
    // "/a" present it collects "/a/b/c" and "/a/b".
    for (std::string p = StripTrailingSlashes(Path); !Fs.Stat(p, st, true); p = FolderPart(p)) {
        // Any error but ENOENT, or reaching "/" or an empty path, ends the walk with false.
        if (errno != ENOENT || p.size() <= 1)
            return false;
        missing.push_back(p);
    }
    // The existing ancestor must be a folder, else errno is ENOTDIR.
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Created from the top down; a level made meanwhile by another thread (EEXIST) is accepted.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!MakeFolderGiven(Fs, *it, Mode) && errno != EEXIST)
            return false;
    return true;
}

int OpenForWriting(int Dir, const std::string& Name, mode_t Mode, bool Truncate, bool* Existed, const TWayChangers& Way)
{
    if (Existed)
        *Existed = false;
    // Exclusive creation never follows a link and never opens an existing file, and the 0666 mask
    // leaves the new file without execute bits.
    TFd fd(::openat(Dir, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode & 0666));
    if (fd) {
        GiveToFolderOwner(fd.get(), Dir);
        return fd.release();
    }
    // Only an existing name continues; any other error returns -1 with openat's errno.
    if (errno != EEXIST)
        return -1;
    if (Existed)
        *Existed = true;
    // The existing name is opened without following a link and without blocking, so a FIFO doesn't
    // hang the open; the S_ISREG check then refuses it.
    fd.reset(::openat(Dir, Name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Another name may lie anywhere (a hard link to a file of root's).
    if (st.st_nlink > 1) {
        errno = EMLINK;
        return -1;
    }
    // Where another user can change the folder, the name may be one she
    // put there: written only as she could, as an upload writes it.
    TWayChangers way = Way;
    struct stat folder { };
    if (::fstat(Dir, &folder) != 0)
        return -1;
    way.Note(folder, &st, ::geteuid());
    if (!MayChange(way, st)) {
        errno = EACCES;
        return -1;
    }
    // Truncation comes only after every check, so a refused file keeps its content; every existing
    // file written also loses its execute bits.
    if ((Truncate && ::ftruncate(fd.get(), 0) != 0) || !DropExecuteBits(fd.get()))
        return -1;
    const int fl = ::fcntl(fd.get(), F_GETFL);
    // The descriptor is handed back blocking, like the freshly created one.
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return -1;
    // The caller owns the returned descriptor and must close it.
    return fd.release();
}

std::vector<std::string> SplitPathList(const std::string& list)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The "<=" lets the piece after the last ';' be read; empty pieces are dropped, so "a;;b;"
    // gives "a" and "b".
    while (start <= list.size()) {
        size_t k = list.find(';', start);
        if (k == std::string::npos)
            k = list.size();
        if (k > start)
            out.push_back(list.substr(start, k - start));
        start = k + 1;
    }
    return out;
}

bool SameFileOnDisk(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    // Plain stat, following links and not confined to any roots; false when either name is
    // missing.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int64_t TreeSize(const std::string& path, const std::atomic<bool>* cancel, const TConfinedFs* fs)
{
    std::string name;
    // Without fs the path goes through the whole-tree root; OpenParent finds no parent for a root
    // itself, which is handled below.
    TFd dir = (fs ? *fs : WholeTree()).OpenParent(path, name);
    if (!dir) {
        // A root itself: its entries, from its own descriptor.
        TFd self((fs ? *fs : WholeTree()).Open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
        int64_t total = 0;
        if (self)
            for (const std::string& n : NamesIn(self.get()))
                total += SizeAt(self.get(), n, cancel);
        return total;
    }
    return SizeAt(dir.get(), name, cancel);
}

bool MatchFileName(const std::string& name, const std::string& mask)
{
    // Both common masks match everything without a look at the name.
    if (mask == "*" || mask == "*.*")
        return true;
    std::string n = AsciiLower(name), m = AsciiLower(mask);
    if (MatchMask(n, m))
        return true;
    // Case is ignored, and a name with no dot is also tried with one appended: "README" is tried
    // as "readme" and "readme.".
    return n.find('.') == std::string::npos && MatchMask(n + ".", m);
}

// ------------------------------------------------------------ TFileOperation

const TConfinedFs& TFileOperation::Files() const
{
    // Without Fs, paths are reached through the whole-tree root.
    return Fs ? *Fs : WholeTree();
}

bool TFileOperation::Fail(const std::string& text)
{
    // Only the first failure's text is kept; later failures still return false.
    if (ErrorText.empty())
        ErrorText = text;
    return false;
}

bool TFileOperation::IsProtected(const std::string& path) const
{
    struct stat st { };
    // A path that can't be described is not protected.
    if (!Files().Stat(path, st))
        return false;
    for (const std::string& p : ProtectedPaths) {
        struct stat ps { };
        // Compared by device and inode, so another name for a protected file still matches; the
        // protected paths themselves are described with plain stat, following links.
        if (::stat(p.c_str(), &ps) == 0 && ps.st_dev == st.st_dev && ps.st_ino == st.st_ino)
            return true;
    }
    return false;
}

std::string TFileOperation::CollisionName(const std::string& dst) const
{
    std::string folder = FolderPart(dst), name = NamePart(dst);
    struct stat st { };
    // Tries "Copy of x", then "Copy (2) of x" up to "Copy (9999) of x" in x's folder; when all
    // exist, dst comes back unchanged.
    for (int i = 1; i < 10000; ++i) {
        std::string cand = folder + "/" + (i == 1 ? "Copy of " : "Copy (" + std::to_string(i) + ") of ") + name;
        if (!Files().Stat(cand, st))
            return cand;
    }
    return dst;
}

bool TFileOperation::Execute()
{
    // Results are reset each run, so a reused operation reports only its own.
    BytesCopied = 0;
    QuotaExceeded = false;
    ErrorText.clear();
    try {
        const TConfinedFs& files = Files();
        std::vector<std::string> from = SplitPathList(FilesFrom);
        std::vector<std::string> to = SplitPathList(FilesTo);
        if (from.empty())
            return Fail("No files given.");
        // With fofNoConfirmation existing targets are replaced.
        bool overwrite = Flags.count(fofNoConfirmation) > 0;

        if (Operation == foDelete) {
            // Stops at the first failure; paths deleted before it stay deleted.
            for (const std::string& p : from)
                if (!DeletePath(p))
                    return false;
            return true;
        }

        if (Operation == foRename) {
            // Sources and targets are paired by position.
            if (to.size() != from.size())
                return Fail("Wrong number of target names.");
            for (size_t i = 0; i < from.size(); ++i) {
                struct stat st { };
                if (!files.Stat(from[i], st))
                    return Fail("Cannot find " + NamePart(from[i]) + ".");
                if (IsProtected(from[i]))
                    return Fail("Cannot rename " + NamePart(from[i]) + ".");
                if (HasLinkExtension(to[i]))
                    return Fail("\"Link\" files are prohibited.");
                if (files.Stat(to[i], st) && !overwrite)
                    return Fail(NamePart(to[i]) + " already exists.");
                TFd held;
                if (!ClearExecuteBitsBeforeMove(files, from[i], st, held))
                    return Fail("Cannot rename " + NamePart(from[i]) + ": its execute bits can't be cleared.");
                ForgetPathChecks();
                if (!files.Rename(from[i], to[i], overwrite))
                    return Fail("Cannot rename " + NamePart(from[i]) + ".");
                ClearExecuteBitsAfterMove(files, to[i], held);
            }
            return true;
        }

        // Copy or move.
        bool multi = Flags.count(fofMultiDestFiles) > 0;
        // With fofMultiDestFiles each source has its own target; otherwise every source goes to
        // the one target.
        if (multi ? to.size() != from.size() : to.size() != 1)
            return Fail("Wrong number of target names.");
        // Several sources with a missing target: the target is made as a folder, with any missing
        // parents.
        if (!multi && from.size() > 1) {
            struct stat st { };
            if (!files.Stat(to[0], st)) {
                ForgetPathChecks();
                if (!MakeFoldersGiven(files, to[0]))
                    return Fail("Cannot create the target folder.");
            }
        }
        for (size_t i = 0; i < from.size(); ++i) {
            if (Cancel && Cancel->load())
                return Fail("Operation has been canceled");
            std::string target = multi ? to[i] : to[0];
            struct stat st { };
            if (files.Stat(target, st) && S_ISDIR(st.st_mode))
                target = (target.size() > 1 && target.back() == '/' ? target : target + "/") + NamePart(from[i]);
            // With fofRenameOnCollision an existing target that isn't the source itself gets a
            // "Copy of" name.
            if (Flags.count(fofRenameOnCollision) && files.Stat(target, st) && !SameFileOnDisk(from[i], target))
                target = CollisionName(target);
            bool ok = Operation == foMove ? MovePath(from[i], target, overwrite) : CopyPath(from[i], target, overwrite);
            if (!ok)
                return false;
        }
        return true;
    } catch (const std::exception&) {
        // Any exception becomes a generic failure, unless an earlier Fail already set the text.
        return Fail("File operation failed.");
    }
}

bool TFileOperation::DeletePath(const std::string& path)
{
    struct stat st { };
    if (!Files().Stat(path, st))
        return Fail("Cannot find " + NamePart(path) + ".");
    if (IsProtected(path))
        return Fail("Cannot delete " + NamePart(path) + ".");
    ForgetPathChecks();
    // The tree is walked from its folder's descriptor: a link swapped in
    // anywhere below is removed itself, never followed.
    std::string name;
    TFd dir = Files().OpenParent(path, name);
    // Without a draw the counts flag is true and the removal is a plain unlink.
    if (!dir || !RemoveAt(dir.get(), name, Cancel, Quota, !Quota || Quota->Counts(path)))
        return Fail("Cannot delete " + NamePart(path) + ".");
    return true;
}

bool TFileOperation::CopyPath(const std::string& src, const std::string& dst, bool overwrite)
{
    struct stat st { };
    if (!Files().Stat(src, st))
        return Fail("Cannot find " + NamePart(src) + ".");
    // Links and names with a link extension are refused at either end.
    if (S_ISLNK(st.st_mode) || HasLinkExtension(src) || HasLinkExtension(dst))
        return Fail("\"Link\" files are prohibited.");
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::path canSrc = fs::weakly_canonical(src, ec);
        fs::path canDst = fs::weakly_canonical(dst, ec);
        // Copying "/a" into "/a/b" is refused; errors left in ec by weakly_canonical are not
        // checked.
        if (PathIsWithin(canDst.string(), canSrc.string()))
            return Fail("Cannot copy " + NamePart(src) + " into itself.");
    }
    std::string srcName, dstName;
    TFd srcDir = Files().OpenParent(src, srcName);
    TFd dstDir = Files().OpenParent(dst, dstName);
    if (!srcDir)
        return Fail("Cannot open " + NamePart(src) + ".");
    if (!dstDir)
        return Fail("Cannot create " + NamePart(dst) + ".");
    // Everything below the target lies on its side of the home's edge.
    dstCounts_ = !Quota || Quota->Counts(dst);
    // The way to each end is noted afresh each call; CopyAt and CopyFileAt read these members, so
    // they must be set before either runs.
    srcWay_ = TWayChangers{};
    TFd(Files().WayTo(src, false, srcWay_));
    dstWay_ = TWayChangers{};
    TFd(Files().WayTo(dst, false, dstWay_));
    return CopyAt(srcDir.get(), srcName, dstDir.get(), dstName, overwrite);
}

bool TFileOperation::CopyAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                            bool overwrite)
{
    struct stat st { };
    if (!StatAt(srcDir, srcName, st))
        return Fail("Cannot find " + srcName + ".");
    if (S_ISLNK(st.st_mode))
        return Fail("\"Link\" files are prohibited.");
    if (S_ISREG(st.st_mode))
        return CopyFileAt(srcDir, srcName, dstDir, dstName, overwrite);
    if (!S_ISDIR(st.st_mode))
        return Fail("Cannot copy " + srcName + ".");

    struct stat dt { };
    ForgetPathChecks();
    // An existing folder at the target is merged into; any other entry with that name fails.
    if (StatAt(dstDir, dstName, dt)) {
        if (!S_ISDIR(dt.st_mode))
            return Fail("Cannot create folder " + dstName + ".");
    } else if (!MakeFolderGiven(dstDir, dstName)) {
        return Fail("Cannot create folder " + dstName + ".");
    }
    TFd from = SubFolder(srcDir, srcName);
    // The target is opened O_PATH only to serve as the base for openat and mkdirat below it.
    TFd into(::openat(dstDir, dstName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from)
        return Fail("Cannot read folder " + srcName + ".");
    if (!into)
        return Fail("Cannot create folder " + dstName + ".");
    // Who can change the entries below is noted folder by folder.
    const TWayChangers outer = srcWay_;
    // Widened for this subtree and restored after its entries are copied.
    srcWay_ = WayToEntry(outer, srcDir, st);
    for (const std::string& n : NamesIn(from.get())) {
        struct stat es { };
        if (!StatAt(from.get(), n, es) || S_ISLNK(es.st_mode) || HasLinkExtension(n))
            continue; // links inside a tree are left behind
        if (!S_ISREG(es.st_mode) && !S_ISDIR(es.st_mode))
            continue; // FIFOs, sockets and devices too
        if (!CopyAt(from.get(), n, into.get(), n, overwrite))
            return false;
    }
    srcWay_ = outer;
    return true;
}

bool TFileOperation::CopyFileAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                                bool overwrite)
{
    TFd in(OpenEntryForReading(srcDir, srcName));
    struct stat st { };
    // Where another user can change the way, only what they could read.
    if (!in || ::fstat(in.get(), &st) != 0 || !WayToEntry(srcWay_, srcDir, st).May(st, R_OK))
        return Fail("Cannot open " + srcName + ".");
    struct stat dt { };
    int64_t replaced = 0;
    // Following a link here catches a target link that leads to the source itself.
    if (::fstatat(dstDir, dstName.c_str(), &dt, 0) == 0 && dt.st_dev == st.st_dev && dt.st_ino == st.st_ino)
        return Fail("Source and Target are the same file.");
    // Not following: an existing target must be a regular file and overwrite set; its size is
    // passed to Reserve as the bytes it replaces.
    if (StatAt(dstDir, dstName, dt)) {
        if (!S_ISREG(dt.st_mode) || !overwrite)
            return Fail(dstName + " already exists.");
        replaced = dt.st_size;
    }
    // The file's bytes are set aside before the first is written.
    TFileBytes bytes(Quota, dstCounts_);
    // Restored on abandonment, so a failed file adds nothing to BytesCopied.
    const int64_t copiedBefore = BytesCopied;
    if (!bytes.Reserve(st.st_size, replaced)) {
        QuotaExceeded = true;
        return Fail("Quota exceeded.");
    }
    ForgetPathChecks();
    // The source's mode is passed, but OpenForWriting drops execute bits, so a copy is never
    // runnable.
    TFd out(OpenForWriting(dstDir, dstName, st.st_mode, false, nullptr, dstWay_));
    if (!out || !bytes.Open(dstDir, dstName, out.get()))
        return Fail("Cannot create " + dstName + ".");
    std::vector<char> buf(64 * 1024);
    auto abandon = [&](const std::string& text) {
        out.reset();
        BytesCopied = copiedBefore;
        bytes.Abandon();
        return Fail(text);
    };
    for (;;) {
        if (Cancel && Cancel->load())
            return abandon("Operation has been canceled");
        ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
        if (n < 0)
            return abandon("Read error on " + srcName + ".");
        if (n == 0)
            break;
        // Write tells a quota refusal apart from an I/O error through QuotaRefused.
        if (!bytes.Write(buf.data(), static_cast<size_t>(n))) {
            if (bytes.QuotaRefused()) {
                QuotaExceeded = true;
                return abandon("Quota exceeded.");
            }
            return abandon("Write error on " + dstName + ".");
        }
        BytesCopied += n;
    }
    // The source's access and modification times go to the copy; a failure here is ignored.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    // close can report a delayed write failure (for example on NFS).
    if (::close(out.release()) != 0)
        return abandon("Write error on " + dstName + ".");
    // The reservation is confirmed only after a successful close.
    bytes.Done();
    return true;
}

bool TFileOperation::MovePath(const std::string& src, const std::string& dst, bool overwrite)
{
    const TConfinedFs& files = Files();
    struct stat st { };
    if (!files.Stat(src, st))
        return Fail("Cannot find " + NamePart(src) + ".");
    if (S_ISLNK(st.st_mode) || HasLinkExtension(src) || HasLinkExtension(dst))
        return Fail("\"Link\" files are prohibited.");
    if (IsProtected(src))
        return Fail("Cannot move " + NamePart(src) + ".");
    // The same path, or another name of the same inode, is refused.
    if (src == dst || SameFileOnDisk(src, dst))
        return Fail("Source and Target are the same file.");
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::path canSrc = fs::weakly_canonical(src, ec);
        fs::path canDst = fs::weakly_canonical(dst, ec);
        if (PathIsWithin(canDst.string(), canSrc.string()))
            return Fail("Cannot move " + NamePart(src) + " into itself.");
    }
    struct stat dt { };
    const bool replaces = files.Stat(dst, dt);
    // Replacing needs overwrite and is allowed only file over file: a folder never replaces or is
    // replaced.
    if (replaces && (!overwrite || S_ISDIR(dt.st_mode) || S_ISDIR(st.st_mode)))
        return Fail(NamePart(dst) + " already exists.");
    // A file replaced where another user can change its folder: only one
    // she could write herself, as an upload over it.
    TWayChangers dstWay;
    TFd(files.WayTo(dst, false, dstWay));
    if (replaces && !MayChange(dstWay, dt))
        return Fail("Cannot replace " + NamePart(dst) + ".");
    // Judged before anything changes; a source those users couldn't read is refused.
    if (!MayTakeOut(files, src, st))
        return Fail("Cannot open " + NamePart(src) + ".");
    TFd held;
    if (!ClearExecuteBitsBeforeMove(files, src, st, held))
        return Fail("Cannot move " + NamePart(src) + ": its execute bits can't be cleared.");
    // Across the edge of the home folder the moved bytes enter or leave the
    // count, and a file replaced at the target (also one put there since the
    // check above) leaves it, in one step with the rename. Within one side
    // only a replaced file changes the count: the entries at both names are
    // measured, not the trees below them.
    const bool fromHome = !Quota || Quota->Counts(src), toHome = !Quota || Quota->Counts(dst);
    // bytes measures a whole tree, fileBytes only a regular file standing at the name; both give 0
    // on a side that isn't counted.
    auto bytes = [&](const std::string& path, bool counts) { return counts ? TreeSize(path, nullptr, &files) : 0; };
    auto fileBytes = [&](const std::string& path, bool counts) -> int64_t {
        struct stat fs { };
        return counts && files.Stat(path, fs) && S_ISREG(fs.st_mode) ? static_cast<int64_t>(fs.st_size) : 0;
    };
    bool renamed = false;
    int err = 0;
    auto rename = [&] {
        renamed = files.Rename(src, dst, overwrite);
        err = renamed ? 0 : errno;
        // The count learns that the moved inode now lies on the target's side.
        if (renamed && Quota && S_ISREG(st.st_mode))
            Quota->MovedWhileLocked(st.st_dev, st.st_ino, toHome);
    };
    ForgetPathChecks();
    if (Quota) {
        // On the same side Apply's result is not checked; across the edge the second function
        // gives the source tree's size on the target side minus what the first measured, and a
        // refusal means the quota is exceeded.
        if (fromHome == toHome)
            Quota->Apply([&] { return fileBytes(src, fromHome) + fileBytes(dst, toHome); }, nullptr, rename);
        else if (!Quota->Apply([&] { return bytes(src, fromHome) + bytes(dst, toHome); },
                               [&](int64_t before) { return bytes(src, toHome) - before; }, rename)) {
            QuotaExceeded = true;
            return Fail("Quota exceeded.");
        }
    } else {
        rename();
    }
    // After a rename, an entry at dst that isn't the judged inode is put back and the move fails.
    if (renamed && !MovedWhatWasJudged(files, src, dst, st))
        return Fail("Cannot move " + NamePart(src) + ": it changed while it was moved.");
    if (renamed) {
        if (S_ISREG(st.st_mode))
            ClearExecuteBitsAfterMove(files, dst, held);
        return true;
    }
    // Only a failure across file systems (EXDEV) falls back to copying and deleting, both with
    // their own checks and quota steps.
    if (err != EXDEV)
        return Fail("Cannot move " + NamePart(src) + ".");
    // Another file system: copy, then remove the source.
    if (!CopyPath(src, dst, overwrite))
        return false;
    return DeletePath(src);
}

// -------------------------------------------------------------- TFileCopyNew

const TConfinedFs& TFileCopyNew::Files() const
{
    return Fs ? *Fs : WholeTree();
}

void TFileCopyNew::ReportError(const std::string& Message)
{
    // Without an OnError handler every reported error is thrown to the caller.
    if (OnError)
        OnError(this, Message);
    else
        throw std::runtime_error(Message);
}

void TFileCopyNew::AddProgressLine(const std::string& Text)
{
    // Progress lines are written only when ShowProgressOnMemo is set, and then a Memo must be
    // assigned.
    if (!ShowProgressOnMemo)
        return;
    if (Memo)
        Memo->push_back(Text);
    else
        ReportError(
            "Error : you must assign an exsisting TMemo to memo property,\rbefore setting ShowProgressOnMemo = True");
}

void TFileCopyNew::Skip(const std::string& source, const std::string& reason)
{
    if (OnFileSkipped)
        OnFileSkipped(this, source, reason);
}

bool TFileCopyNew::Stopped() const
{
    // stop_ is set by quota refusal or cancellation and ends the rest of a wildcard run.
    return stop_ || (Cancel && Cancel->load());
}

void TFileCopyNew::Execute()
{
    if (SourceFile.empty()) {
        ReportError("Can't copy\rSource File name missing");
        return;
    }
    if (TargetFile.empty()) {
        ReportError("Can't copy\rTarget File name missing");
        return;
    }
    BytesCopied = 0;
    FailedCount = 0;
    QuotaExceeded = false;
    // Cleared so that an earlier run's stop doesn't end this one.
    stop_ = false;
    if (!CopyFiles(SourceFile, TargetFile))
        ReportError("Execution failed :" + SourceFile + " -> " + TargetFile);
}

bool TFileCopyNew::CopyFiles(const std::string& Source, const std::string& Target)
{
    std::string mask = NamePart(Source);
    srcWay_ = TWayChangers{};
    dstWay_ = TWayChangers{};
    // Only '*' in the last name makes a wildcard run; otherwise Source names one file copied to
    // Target exactly.
    if (mask.find('*') == std::string::npos) {
        TFd(Files().WayTo(Source, false, srcWay_));
        TFd(Files().WayTo(Target, false, dstWay_));
        CopyOne(Source, Target);
        if (Memo)
            Memo->push_back("Ok - " + Source);
        return true;
    }
    const std::string folder = FolderPart(Source);
    const std::string tfolder = FolderPart(Target);
    const TConfinedFs& files = Files();
    TFd from(files.Open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    // A folder that can't be opened yields no matches and no error.
    if (!from)
        return true; // nothing matches in a folder that can't be read
    struct stat opened { };
    TFd(files.WayTo(folder, true, srcWay_));
    // The opened folder itself is noted too, since the walk starts inside it.
    if (::fstat(from.get(), &opened) == 0)
        srcWay_.Note(opened, nullptr, ::geteuid());
    std::error_code ec;
    // True when the target folder lies within the source folder; it matters only once a subfolder
    // is to be copied.
    const bool recursion =
        PathIsWithin(fs::weakly_canonical(tfolder, ec).string(), fs::weakly_canonical(folder, ec).string());
    struct stat ts { };
    if (!files.Stat(tfolder, ts)) {
        ForgetPathChecks();
        // A failure here shows up when the target folder is opened below.
        MakeFoldersGiven(files, tfolder);
    }
    TFd into(files.Open(tfolder, O_PATH | O_DIRECTORY));
    TFd(files.WayTo(tfolder, true, dstWay_));
    if (!into) {
        // The target folder is not a folder: each file says so.
        for (const std::string& n : NamesIn(from.get()))
            if (MatchFileName(n, mask)) {
                // A source folder of "/" gives "/name" rather than "//name".
                Skip((folder == "/" ? "" : folder) + "/" + n, "Error Creating Target  File " + n + ".");
                ++FailedCount;
            }
        return true;
    }
    return CopyFilesAt(from.get(), into.get(), mask, folder, tfolder, recursion);
}

bool TFileCopyNew::CopyFilesAt(int srcDir, int dstDir, const std::string& mask, const std::string& srcPath,
                               const std::string& dstPath, bool recursion)
{
    for (const std::string& n : NamesIn(srcDir)) {
        if (Stopped())
            break;
        // The mask filters folder names as well: with "*.txt" a subfolder is entered only when its
        // own name matches.
        if (!MatchFileName(n, mask))
            continue;
        const std::string src = (srcPath == "/" ? "" : srcPath) + "/" + n;
        const std::string dst = (dstPath == "/" ? "" : dstPath) + "/" + n;
        struct stat st { };
        if (!StatAt(srcDir, n, st))
            continue;
        if (S_ISLNK(st.st_mode) || HasLinkExtension(n)) {
            Skip(src, "\"Link\" files are prohibited.");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!IncludeSubFolders)
                continue;
            // Checked at the top level only, since deeper calls get false; a subfolder to copy
            // into its own tree stops the whole run.
            if (recursion) {
                ReportError("ERROR : folder recursion\r\rCan't copy !");
                return false;
            }
            struct stat ds { };
            ForgetPathChecks();
            // An existing folder at the target is merged into; a non-folder there, or a failed
            // mkdir, skips that folder and counts a failure.
            if (StatAt(dstDir, n, ds) ? !S_ISDIR(ds.st_mode) : !MakeFolderGiven(dstDir, n)) {
                Skip(src, "Error Creating Target  File " + n + ".");
                ++FailedCount;
                continue;
            }
            TFd from = SubFolder(srcDir, n);
            TFd into(::openat(dstDir, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!from || !into) {
                Skip(src, "Error Opening Source File " + n + ".");
                ++FailedCount;
                continue;
            }
            const TWayChangers outer = srcWay_;
            srcWay_ = WayToEntry(outer, srcDir, st);
            if (!CopyFilesAt(from.get(), into.get(), mask, src, dst, false))
                return false;
            srcWay_ = outer;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            Skip(src, "Error Opening Source File " + n + ".");
            continue;
        }
        CopyOneAt(srcDir, n, dstDir, n, src, dst);
        AddProgressLine("Ok - " + src);
    }
    return true;
}

bool TFileCopyNew::CopyOne(const std::string& Source, const std::string& Target)
{
    std::string srcName, dstName;
    TFd srcDir = Files().OpenParent(Source, srcName);
    TFd dstDir = Files().OpenParent(Target, dstName);
    if (!srcDir) {
        Skip(Source, "Error Opening Source File " + NamePart(Source) + ".");
        return false;
    }
    if (!dstDir) {
        Skip(Source, "Error Creating Target  File " + NamePart(Target) + ".");
        return false;
    }
    return CopyOneAt(srcDir.get(), srcName, dstDir.get(), dstName, Source, Target);
}

bool TFileCopyNew::CopyOneAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                             const std::string& Source, const std::string& Target)
{
    // Only a string comparison; the same file under another name is caught by the inode check
    // below.
    if (Source == Target) {
        Skip(Source, "Source and Target are the same file.");
        return false;
    }
    // A regular file only: a FIFO or a device is refused, never waited on.
    TFd in(OpenEntryForReading(srcDir, srcName));
    struct stat st { };
    // Where another user can change the way, only what they could read.
    if (!in || ::fstat(in.get(), &st) != 0 || !WayToEntry(srcWay_, srcDir, st).May(st, R_OK)) {
        Skip(Source, "Error Opening Source File " + srcName + ".");
        return false;
    }
    if (HasLinkExtension(srcName) || HasLinkExtension(dstName)) {
        Skip(Source, "\"Link\" files are prohibited.");
        return false;
    }
    struct stat ts { };
    if (::fstatat(dstDir, dstName.c_str(), &ts, 0) == 0 && ts.st_dev == st.st_dev && ts.st_ino == st.st_ino) {
        Skip(Source, "Source and Target are the same file.");
        return false;
    }
    int64_t replaced = 0;
    if (StatAt(dstDir, dstName, ts)) {
        replaced = S_ISREG(ts.st_mode) ? ts.st_size : 0;
        bool allow = false;
        // An existing target is replaced only when OnOverriding sets allow, so without a handler
        // it never is; only a regular file's size counts as replaced.
        if (OnOverriding)
            OnOverriding(this, allow);
        if (!allow) {
            Skip(Source, "Target File Already Exists " + dstName + ".");
            return false;
        }
    }
    TFileBytes bytes(Quota, !Quota || Quota->Counts(Target));
    const int64_t copiedBefore = BytesCopied;
    if (!bytes.Reserve(st.st_size, replaced)) {
        QuotaExceeded = true;
        // A quota refusal also stops the remaining files of a wildcard run.
        stop_ = true;
        Skip(Source, "Maximum quota exceeded.");
        return false;
    }
    // An existing link (or anything but a file) at the target is never
    // written through; the copy keeps no execute bit.
    ForgetPathChecks();
    TFd out(OpenForWriting(dstDir, dstName, st.st_mode, false, nullptr, dstWay_));
    if (!out || !bytes.Open(dstDir, dstName, out.get())) {
        Skip(Source, "Error Creating Target  File " + dstName + ".");
        return false;
    }
    auto fail = [&](const std::string& reason) {
        out.reset();
        BytesCopied = copiedBefore;
        bytes.Abandon();
        // Only failures after the target was opened, and refused targets, raise FailedCount;
        // earlier skips don't.
        ++FailedCount;
        Skip(Source, reason);
        return false;
    };
    const double size = static_cast<double>(st.st_size);
    // Percent per buffer: a file of 4 × kBufferSize bytes gives step 25, so four full reads reach
    // 100; pct caps values that a short last read pushes past 100, and an empty file takes step
    // 100 but shows progress only at the end.
    const double step = size > 0 ? 100.0 / (size / static_cast<double>(kBufferSize)) : 100.0;
    double readPct = 0, writePct = 0;
    auto pct = [](double v) { return static_cast<int>(std::min(v, 100.0)); };
    std::vector<char> buf(kBufferSize);
    for (;;) {
        if (Cancel && Cancel->load()) {
            stop_ = true;
            return fail("Operation has been canceled");
        }
        ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
        if (n < 0)
            return fail("Read Error On Source " + srcName + ".");
        if (n == 0)
            break;
        readPct += step;
        if (OnCopyProgress)
            OnCopyProgress(this, pct(readPct), pct(writePct));
        if (!bytes.Write(buf.data(), static_cast<size_t>(n))) {
            if (!bytes.QuotaRefused())
                return fail("Write Error On Target " + dstName + ".");
            QuotaExceeded = true;
            stop_ = true;
            return fail("Maximum quota exceeded.");
        }
        writePct += step;
        if (OnCopyProgress)
            OnCopyProgress(this, pct(readPct), pct(writePct));
        BytesCopied += n;
    }
    if (::close(out.release()) != 0)
        return fail("Write Error On Target " + dstName + ".");
    // The reservation is confirmed after the close; OnFileCopied gets the bare source name.
    bytes.Done();
    if (OnFileCopied)
        OnFileCopied(this, srcName);
    if (OnCopyProgress)
        OnCopyProgress(this, 100, 100);
    return true;
}

} // namespace pellom
