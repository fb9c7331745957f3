// File work for the folder commands of the FTP sessions.
//
// TFileOperation copies, moves, deletes and renames files and whole trees
// given as lists of literal paths (no wildcards). TFileCopyNew copies a file,
// or the entries of a folder that match a mask, block by block, reporting
// every file through its events.
//
// Both work on literal local paths that the caller has already mapped and
// checked, reached beneath the roots of their Fs (a session's home and alias
// targets; none given: beneath "/"). Trees are walked from descriptors,
// never by name. They never follow a symbolic link when deleting, totalling
// or walking a tree, never write through one, and never create one: a link
// met inside a tree is skipped. They read regular files only (never wait on
// a FIFO or a device), and no file they write keeps an execute bit.
#pragma once
#include "platform/confinedfs.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pellom {

class TQuotaDraw;

// ---- small helpers shared by the components and the SITE commands ----

class TConfinedFs;
class TFd;

// Clears the execute and set-id bits of an open regular file: no file an
// FTP command writes, copies or moves can be run as a program.
bool DropExecuteBits(int Fd);
// The same for the file at Path (a link is left alone).
bool DropExecuteBits(const TConfinedFs& Fs, const std::string& Path);
// Before a move of Path (St its lstat): a regular file with execute or
// set-id bits loses them through a descriptor kept in Held (to clear them
// again after the move). False when they can't be cleared (a file of
// another user, for a server that isn't root): such a file is not moved.
bool ClearExecuteBitsBeforeMove(const TConfinedFs& Fs, const std::string& Path, const struct stat& St, TFd& Held);
// After the move of a regular file to Path: Held again, and whatever lies
// at Path now, lose their execute and set-id bits where the server can.
void ClearExecuteBitsAfterMove(const TConfinedFs& Fs, const std::string& Path, const TFd& Held);

// Whether what lies at Path (St its lstat) may be moved out of where
// another user can change it: only what she could read herself (a folder:
// every file below it), as RETR would send it.
bool MayTakeOut(const TConfinedFs& Fs, const std::string& Path, const struct stat& St);
// After a move of the entry judged as St from From to To: true when the
// entry now at To is that one (or none is). Another one swapped in between
// the check and the move is moved back (or beside From when its name was
// taken meanwhile) and false returned: it was never judged.
bool MovedWhatWasJudged(const TConfinedFs& Fs, const std::string& From, const std::string& To, const struct stat& St);

// Splits a ';'-separated list; empty entries are dropped.
std::vector<std::string> SplitPathList(const std::string& list);
// The same device and inode (symlinks followed); false when either is missing.
bool SameFileOnDisk(const std::string& a, const std::string& b);
// Bytes of the regular files of a tree (a file alone counts itself). Links
// are neither followed nor counted. Stops early when cancel becomes true.
int64_t TreeSize(const std::string& path, const std::atomic<bool>* cancel = nullptr, const TConfinedFs* fs = nullptr);
// Below a folder another user can change (Way), what is there may be theirs
// to swap: a file is written only as they could, its mode changed only
// when it is that one user's. Made: the file the command made itself.
bool MayChange(const TWayChangers& Way, const struct stat& St, const std::pair<dev_t, ino_t>& Made = {});
// What a root server makes (Fd) in the folder Dir goes to Dir's owner when
// that is another user, as she would have made it: she keeps control of
// her own folder.
void GiveToFolderOwner(int Fd, int Dir);
// Makes the folder Name in Dir, given as above; false with errno.
bool MakeFolderGiven(int Dir, const std::string& Name, mode_t Mode = 0755);
// The same for the folder at Path beneath Fs's roots, and with
// MakeFoldersGiven for every missing folder above it too.
bool MakeFolderGiven(const TConfinedFs& Fs, const std::string& Path, mode_t Mode = 0755);
bool MakeFoldersGiven(const TConfinedFs& Fs, const std::string& Path, mode_t Mode = 0755);
// Opens Name in the folder Dir for writing: made with Mode (O_EXCL) when
// missing (given as above), else opened only when it is a regular file (never through a
// link) that those who can change Dir or the way to it (Way) could write
// (EACCES), emptied when Truncate is set and stripped of execute bits.
// Existed (optional) tells which. The descriptor, or -1 with errno.
int OpenForWriting(int Dir, const std::string& Name, mode_t Mode, bool Truncate, bool* Existed = nullptr,
                   const TWayChangers& Way = {});
// Windows-style mask match of one file name ("*.*" matches every name,
// case is ignored).
bool MatchFileName(const std::string& name, const std::string& mask);

// ---- TFileOperation ----

enum TFileOp { foCopy, foDelete, foMove, foRename };
enum TFileOpFlag {
    fofMultiDestFiles,
    fofNoConfirmation,
    fofRenameOnCollision,
};
using TFileOpFlags = std::set<TFileOpFlag>;

class TFileOperation {
public:
    TFileOp Operation = foCopy;
    // ';'-separated lists of literal paths.
    std::string FilesFrom;
    std::string FilesTo;
    TFileOpFlags Flags;

    // Paths that are never deleted, moved or renamed themselves (a session's
    // home folder, its alias roots). Compared by device and inode.
    std::vector<std::string> ProtectedPaths;
    // The roots every path is reached beneath (null: "/").
    std::shared_ptr<const TConfinedFs> Fs;
    // Every change goes through this draw's count (null: no limit): copies
    // set their bytes aside before they write them and stop when it
    // refuses, deletions give bytes back, a rename into the home folder
    // takes the moved bytes, one out of it gives them back, one on either
    // side alone changes nothing.
    TQuotaDraw* Quota = nullptr;
    // Set from another thread to stop between files and blocks.
    const std::atomic<bool>* Cancel = nullptr;

    // After Execute: bytes written by copies (a file left unfinished is not
    // counted), whether the quota stopped the work, and the first failure
    // as a text that names files by their name only.
    int64_t BytesCopied = 0;
    bool QuotaExceeded = false;
    std::string ErrorText;

    // True when every source was handled.
    bool Execute();

private:
    const TConfinedFs& Files() const;
    bool Fail(const std::string& text);
    bool IsProtected(const std::string& path) const;
    bool CopyPath(const std::string& src, const std::string& dst, bool overwrite);
    bool CopyAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName, bool overwrite);
    bool CopyFileAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName, bool overwrite);
    bool MovePath(const std::string& src, const std::string& dst, bool overwrite);
    bool DeletePath(const std::string& path);
    std::string CollisionName(const std::string& dst) const;
    bool dstCounts_ = true; // the copy's target lies where the count totals
    TWayChangers srcWay_;   // who can change the way to the copy's source
    TWayChangers dstWay_;   // who can change the way to its target
};

// ---- TFileCopyNew ----

class TFileCopyNew {
public:
    using TCopyProgressEvent = std::function<void(TFileCopyNew* Sender, int ReadPercent, int WritePercent)>;
    using TOnOverriding = std::function<void(TFileCopyNew* Sender, bool& Allow)>;
    using TOnError = std::function<void(TFileCopyNew* Sender, const std::string& Message)>;
    using TOnFileCopied = std::function<void(TFileCopyNew* Sender, const std::string& FileName)>;
    using TOnFileSkipped =
        std::function<void(TFileCopyNew* Sender, const std::string& SourcePath, const std::string& Reason)>;

    static constexpr size_t kBufferSize = 16384;

    std::string SourceFile; // a file, or a folder path whose name part is a mask with '*'
    std::string TargetFile; // a file, or a folder (ending with '/')
    bool IncludeSubFolders = false;
    std::vector<std::string>* Memo = nullptr;
    bool ShowProgressOnMemo = true;

    TCopyProgressEvent OnCopyProgress;
    TOnOverriding OnOverriding;
    TOnError OnError;
    TOnFileCopied OnFileCopied;
    TOnFileSkipped OnFileSkipped;

    // Copies take their bytes from this draw before they write them and
    // stop when it refuses (null: no limit).
    TQuotaDraw* Quota = nullptr;
    const std::atomic<bool>* Cancel = nullptr;
    // The roots every path is reached beneath (null: "/").
    std::shared_ptr<const TConfinedFs> Fs;
    // After a copy: bytes written (a file left unfinished is not counted),
    // files that failed on a read or write error (their partial targets
    // removed), and whether the quota stopped it.
    int64_t BytesCopied = 0;
    int FailedCount = 0;
    bool QuotaExceeded = false;

    void Execute();
    bool CopyFiles(const std::string& Source, const std::string& Target);
    // False when the file was not copied.
    bool CopyOne(const std::string& Source, const std::string& Target);
    void ReportError(const std::string& Message);
    void AddProgressLine(const std::string& Text);

private:
    const TConfinedFs& Files() const;
    bool CopyFilesAt(int srcDir, int dstDir, const std::string& mask, const std::string& srcPath,
                     const std::string& dstPath, bool recursion);
    bool CopyOneAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                   const std::string& srcPath, const std::string& dstPath);
    void Skip(const std::string& source, const std::string& reason);
    bool Stopped() const;
    bool stop_ = false;
    TWayChangers srcWay_; // who can change the way to the sources
    TWayChangers dstWay_; // who can change the way to the targets
};

} // namespace pellom
