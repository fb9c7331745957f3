// One helper for every rewrite of a shared file: the new content goes to a
// temporary file in the same folder, is flushed, and is renamed over the old
// one, all under an advisory lock (flock on "<file>.lock"). A crash never
// leaves a half-written file.
#pragma once
#include <functional>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace pellom {

// Holds flock on "<path>.lock" while alive (LOCK_EX or LOCK_SH). The lock
// file is private (mode 0600, one name, of root or this process's user) and
// never opened through a link; one another user could have opened is
// replaced by a fresh one. Without a limit of the program's own the wait
// blocks until the holder lets go or a signal arrives; a lock still held
// when a set limit runs out, or once EndLockWaits was called, throws
// FileLockTimeout.
class FileLock {
public:
    explicit FileLock(const std::string& path, bool exclusive = true);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Thrown by a FileLock that waited its limit: the message names the lock
// file.
struct FileLockTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest wait of every FileLock of this process from now on, in
// milliseconds; below 0 restores the default. Programs that someone waits
// for (a console run) set a shorter one.
inline constexpr int kDefaultLockWaitMs = 60000;
void SetFileLockWaitLimit(int ms);
// Every lock wait of this process, now and later, gives up at once (a stop
// asked for by a signal; safe to call from a signal handler).
void EndLockWaits();

// Files in this folder are the programs' own data files: root rewriting
// one of them leaves it to its owner (the server's user must still read
// it). Any other file root rewrites becomes root's.
void KeepOwnersIn(const std::string& folder);

// Files that root creates below folder (at any depth) take the owner and
// group of the folder they are created in: a program run by root in an
// installed server folder must leave new data files to the service user who
// owns that folder. Existing files keep their owner in any case. An empty
// folder turns the rule off (the default).
void SetNewFilesTakeFolderOwner(const std::string& folder);

// Creates the missing folders of path (with its parents unless parents is
// false); path itself, when made here, gets mode (less the umask), the
// folders above 0777 less the umask. A folder root creates where new files
// take their folder's owner (SetNewFilesTakeFolderOwner) takes the owner and
// group of the folder it is made in, as those files do. True when path is a
// folder afterwards.
bool CreateFolders(const std::string& path, bool parents = true, mode_t mode = 0777);
// Whether an entry this process makes at path takes the owner of the folder
// it is made in (root making it below SetNewFilesTakeFolderOwner's folder).
bool NewEntryTakesFolderOwner(const std::string& path);

// Reads a whole file; nullopt when it does not exist or can't be read. A
// settings file (GuardSettingsIn, platform/trustedfolder.h) that is refused,
// or is there but can't be read, throws EUntrustedSettings instead.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes content atomically (temp + fsync + rename). Throws std::runtime_error
// on failure (also in a folder refused by RefuseWritesIn); the old file is
// then left as it was. Does not take the lock.
// mode applies when the file is created; an existing file keeps its mode
// unless force_mode is set, except that a private mode (no group or other
// bits: a file with secrets) takes the group and other bits away again.
// A link at path is replaced, never written through. A settings file
// (GuardSettingsIn) loses any group and other write bits and is never
// handed back to an owner other than root or this process's user.
void WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode = 0644, bool force_mode = false);

// Copies the regular file source to target through a temporary file of
// the target's folder (random name, O_EXCL) renamed over it: an existing
// target, even a link, is replaced and never written through. The source is
// not read through a link in its last component, nor when it is a FIFO or
// a device. The copy gets the source's read and write bits, never its
// execute bits. Throws std::runtime_error with the reason.
void CopyFileAtomic(const std::string& source, const std::string& target);

// Copies the first Size bytes of the open file In (never more, whatever it
// grew to) to Name in the folder Dir (a descriptor) the same way: a new file
// of a random name beside it (O_EXCL), renamed over Name. The copy gets
// Mode's read and write bits. Throws std::runtime_error with the reason
// (Shown names the target in it).
void CopyIntoFolder(int In, int64_t Size, mode_t Mode, int Dir, const std::string& Name, const std::string& Shown);

// Read-modify-write under the exclusive lock: transform gets the current
// content (nullopt when missing) and returns the new content, or nullopt to
// leave the file untouched. A file that exists but can't be read throws
// std::runtime_error and is left as it is; so does a link at path when the
// mode is private (a file with secrets is never read through a link), and
// a refused settings file (EUntrustedSettings).
void RewriteFileLocked(const std::string& path,
                       const std::function<std::optional<std::string>(const std::optional<std::string>&)>& transform,
                       mode_t mode = 0644, bool force_mode = false);

// Appends under the lock (for record files that grow by one line), through
// OpenAppendFile.
void AppendFileLocked(const std::string& path, const std::string& data, mode_t mode = 0644);

// Opens path for appending, creating it with mode when missing (created
// says which). Never through a link in the last component; never a FIFO,
// device or folder or a file of another user than root, this process's or
// its folder's owner; a file with a second name (a hard link) is replaced
// by a new empty one of its owner and mode (created); never in a
// folder refused by RefuseWritesIn (platform/trustedfolder.h). A new file
// follows SetNewFilesTakeFolderOwner. Throws std::runtime_error naming the
// path and the reason ("it is a link", ...).
int OpenAppendFile(const std::string& path, mode_t mode, bool* created = nullptr);
// Appends data through OpenAppendFile; header goes first into a new file.
void AppendToFile(const std::string& path, const std::string& data, mode_t mode = 0644,
                  const std::string& header = {});

// For writers that report a failing file once instead of on every line:
// true on the first failure of path since Worked(path) was last called.
bool FirstFailure(const std::string& path);
void Worked(const std::string& path);

} // namespace pellom
