/*
 * Runs account file jobs off the protocol thread: a size scan of a home folder, zip and unzip of
 * files under the session's roots, and generic SITE work. Each job runs on the global Qt thread
 * pool and hands its caller a shared cancel flag. Results travel back through a relay object on
 * the starting thread, so Done and Progress run there and are dropped once the flag is set or the
 * context is gone. Zipping walks folders from descriptors and gives libzip one callback source per
 * file plus one for the archive, whose new version is written under a temporary name and renamed
 * in only after the quota count takes its growth. Unzipping refuses entry names that would leave
 * the destination, makes parent folders without following links, and sets each entry's size aside
 * with the quota before writing it through TFileBytes.
 */
#include "server/session/quota_zip_workers.h"
#include "platform/pathparts.h"

#include "common/accountrules.h"
#include "common/fields.h"
#include "common/listing.h"
#include "server/session/file_operations.h"
#include "server/session/quota_count.h"

#include "platform/confinedfs.h"
#include "platform/containment.h"
#include "platform/fdreserve.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <zip.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace pellom {

namespace {

// Joins with one slash and never doubles it at the root: Join("/", "a") gives "/a", Join("/x",
// "a") gives "/x/a".
std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Error texts go to the client: never one that shows a path.
std::string ClientText(const std::string& text, const std::string& fallback)
{
    // Any slash or backslash gives the fallback, and so does empty text: "Permission denied"
    // passes, "/home/u/a: denied" does not.
    if (text.empty() || text.find('/') != std::string::npos || text.find('\\') != std::string::npos)
        return fallback;
    return text;
}

// Entry names of an open folder, sorted; links and the like are filtered by
// the caller. Out of descriptors it throws TResourceShortage: an empty list
// would pass for an empty folder.
std::vector<std::string> NamesOf(int folder)
{
    std::vector<std::string> out;
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is used
    // and the caller's folder descriptor stays open.
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        // Any other failure gives an empty list, which callers then treat as an empty folder.
        if (OutOfResources(err))
            throw TResourceShortage(err);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    ::closedir(d);
    // Sorting gives a fixed order, whatever order the file system returns.
    std::sort(out.begin(), out.end());
    return out;
}

// Splits at every slash and keeps empty parts: "a//b/" gives "a", "", "b", "". An empty name gives
// one empty part, as the loop runs while start is at most the size.
std::vector<std::string> SplitParts(const std::string& name)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t k = name.find('/', start);
        if (k == std::string::npos)
            k = name.size();
        parts.push_back(name.substr(start, k - start));
        start = k + 1;
    }
    return parts;
}

// Reports of a worker go through a relay object that lives on the thread
// that started the worker (the context's thread), so the worker never
// touches the context itself; the context is looked at only on its own
// thread. The last report deletes the relay; the end of its thread (of the
// program, on the main thread) deletes it too, with any report still
// queued, when the worker outlives the thread's loop. The worker reaches
// the relay only through a handle under a lock that the relay's destructor
// takes, so it never posts to one that is gone.
class TRelay {
public:
    // The relay object is made on the calling thread, so queued calls to it run there. On the main
    // thread it is parented to the application; on any other thread it is deleted after that
    // thread's finished signal.
    explicit TRelay(QObject* context) : handle_(std::make_shared<THandle>()), context_(context)
    {
        auto* relay = new TRelayObject(handle_);
        handle_->relay = relay;
        QCoreApplication* app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread())
            relay->setParent(app);
        else if (QThread* thread = QThread::currentThread())
            QObject::connect(thread, &QThread::finished, relay, &QObject::deleteLater);
    }

    // Queues fn onto the relay's thread. The lock is held across invokeMethod, so the relay can't
    // be destroyed between the check and the queuing. last makes the relay delete itself after fn,
    // so it belongs on the final report only.
    void Post(std::function<void()> fn, bool last = false) const
    {
        std::lock_guard<std::mutex> g(handle_->lock);
        if (!handle_->relay)
            return; // its thread has ended
        QMetaObject::invokeMethod(
            handle_->relay,
            [ctx = context_, fn = std::move(fn), handle = handle_, last] {
                // ctx is a copy of the QPointer, so it reads null here once the context has been
                // deleted, even if it was alive when the report was posted.
                if (ctx)
                    fn();
                if (last) {
                    // Taken under the same lock as Post and the relay's destructor, so the pointer
                    // read here matches whether the relay still exists.
                    std::lock_guard<std::mutex> g(handle->lock);
                    if (handle->relay)
                        handle->relay->deleteLater();
                }
            },
            Qt::QueuedConnection);
    }

private:
    // Shared by the relay object and every copy of TRelay, including the copies in worker lambdas;
    // relay turns null when the relay object is destroyed.
    struct THandle {
        std::mutex lock;
        QObject* relay = nullptr;
    };
    class TRelayObject : public QObject {
    public:
        explicit TRelayObject(std::shared_ptr<THandle> handle) : handle_(std::move(handle)) { }
        // Clears the handle under its lock: a Post holding the lock either finishes queuing first
        // or sees null afterwards.
        ~TRelayObject() override
        {
            std::lock_guard<std::mutex> g(handle_->lock);
            handle_->relay = nullptr;
        }

    private:
        std::shared_ptr<THandle> handle_;
    };
    std::shared_ptr<THandle> handle_;
    QPointer<QObject> context_;
};

// ---- zip ----

// The files of a job: beneath the session's roots (none: beneath "/").
const TConfinedFs& JobFiles(const TZipJob& job)
{
    // Used when the job carries no confined file system; as a function-local static it is built
    // once, on first use.
    static const TConfinedFs wholeTree({"/"});
    return job.Fs ? *job.Fs : wholeTree;
}

// One file added to an archive: opened only when libzip reads it, beneath
// the roots, without following a link, and only while it is still the
// regular file the walk saw.
struct TEntrySource {
    // The confined tree the entry is opened from; it belongs to the writer and must outlive the
    // archive's close.
    const TConfinedFs* files = nullptr;
    std::string path;
    // The stat from the walk: OPEN insists on the same device and inode, and STAT reports this
    // size and time.
    struct stat seen { };
    TWayChangers way; // who can change the way to it
    // -1 while the entry is not open.
    int fd = -1;
    // Set up by AddFile and ended in FREE.
    zip_error_t error;

    // libzip calls this with one command at a time, with user pointing at this struct; once the
    // source exists it owns the struct.
    static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        auto* s = static_cast<TEntrySource*>(user);
        switch (cmd) {
        case ZIP_SOURCE_OPEN: {
            // O_NONBLOCK keeps the open from waiting when something like a FIFO now stands at the
            // path; the checks below then reject anything but a regular file.
            TFd fd(s->files->Open(s->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
            struct stat st { };
            // Checked again when libzip reads the file: one swapped, given a second name or made
            // unreadable to those who can change its way since the walk gives libzip an open
            // error.
            if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 ||
                st.st_dev != s->seen.st_dev || st.st_ino != s->seen.st_ino || !s->way.May(st, R_OK)) {
                // EINVAL when the file opened but failed a check, the open's errno otherwise; the
                // TFd closes a descriptor that failed the checks.
                zip_error_set(&s->error, ZIP_ER_OPEN, fd ? EINVAL : errno);
                return -1;
            }
            // Kept until CLOSE or FREE closes it.
            s->fd = fd.release();
            return 0;
        }
        case ZIP_SOURCE_READ: {
            ssize_t n;
            // Retried on EINTR; a short count, or 0 at the end, goes to libzip as it is.
            do
                n = ::read(s->fd, data, len);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                zip_error_set(&s->error, ZIP_ER_READ, errno);
                return -1;
            }
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            if (s->fd >= 0)
                ::close(s->fd);
            s->fd = -1;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
            if (!st)
                return -1;
            zip_stat_init(st);
            // The size from the walk, not the current one.
            st->size = static_cast<zip_uint64_t>(s->seen.st_size);
            st->mtime = s->seen.st_mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        // Closes a descriptor still open and deletes the struct, so once the source exists nothing
        // else may delete it.
        case ZIP_SOURCE_FREE:
            if (s->fd >= 0)
                ::close(s->fd);
            zip_error_fini(&s->error);
            delete s;
            return 0;
        // Only these commands are announced; any other reaches the default and fails as
        // unsupported.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }
};

// The archive itself: its folder held, the old archive (when there is one)
// read from its descriptor, the new one written to a fresh file in that
// folder and renamed over the name only when the quota takes its growth.
struct TArchiveSource {
    // The archive's folder: the temporary file and the final name are both opened, renamed and
    // removed relative to it.
    TFd dir;
    std::string name;
    TFd in; // the existing archive, or none
    // Stat of the old archive, taken through its descriptor; its size and mtime answer STAT and
    // bound SEEK.
    struct stat old { };
    // Read position in the old archive, kept here because reads use pread.
    zip_uint64_t pos = 0;
    // The new archive while it is written, with temp its name; both are empty again after a commit
    // or a rollback.
    TFd out;
    std::string temp;
    zip_error_t error;
    // Puts the new archive of size bytes in place by running its rename;
    // false: it does not fit the quota and is dropped (none: just renamed).
    std::function<bool(int64_t size, const std::function<void()>& rename)> commit;
    // Set when commit declined the size, so DoZip can tell a quota refusal from other write
    // errors.
    bool refused = false;
    int64_t written = -1; // the new archive's size once committed

    TArchiveSource() { zip_error_init(&error); }
    // A temporary archive neither committed nor rolled back is removed here.
    ~TArchiveSource()
    {
        if (out && !temp.empty())
            ::unlinkat(dir.get(), temp.c_str(), 0);
        zip_error_fini(&error);
    }

    // Records the error for the ERROR command and returns libzip's failure value.
    zip_int64_t Fail(int code, int sys)
    {
        zip_error_set(&error, code, sys);
        return -1;
    }

    // Both sides of the archive in one source: read commands serve the old archive from in, write
    // commands build the new one in out.
    static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        auto* a = static_cast<TArchiveSource*>(user);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // No archive yet: libzip makes a new one on this error.
            if (!a->in)
                return a->Fail(ZIP_ER_READ, ENOENT);
            a->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            ssize_t n;
            do
                n = ::pread(a->in.get(), data, len, static_cast<off_t>(a->pos));
            while (n < 0 && errno == EINTR);
            if (n < 0)
                return a->Fail(ZIP_ER_READ, errno);
            a->pos += static_cast<zip_uint64_t>(n);
            return n;
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            // Without an old archive STAT fails the same way OPEN does.
            if (!a->in)
                return a->Fail(ZIP_ER_READ, ENOENT);
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &a->error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(a->old.st_size);
            st->mtime = a->old.st_mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_SEEK: {
            // The target comes from the current position and the old archive's size: SEEK_END with
            // offset -22 on a 1000-byte archive gives 978; a target out of range fails through
            // error.
            const zip_int64_t to =
                zip_source_seek_compute_offset(a->pos, static_cast<zip_uint64_t>(a->old.st_size), data, len, &a->error);
            if (to < 0)
                return -1;
            a->pos = static_cast<zip_uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(a->pos);
        case ZIP_SOURCE_BEGIN_WRITE:
            // Up to 100 names are tried; only a name already taken leads to another try, any other
            // open error stops at once. O_EXCL never reuses an existing file.
            for (int i = 0; i < 100 && !a->out; ++i) {
                a->temp = "." + a->name + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(::random());
                a->out.reset(
                    ::openat(a->dir.get(), a->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
                if (!a->out && errno != EEXIST)
                    break;
            }
            return a->out ? 0 : a->Fail(ZIP_ER_TMPOPEN, errno);
        case ZIP_SOURCE_WRITE: {
            const char* p = static_cast<const char*>(data);
            zip_uint64_t left = len;
            while (left > 0) {
                // Partial writes are continued; a write of nothing counts as ENOSPC.
                const ssize_t w = ::write(a->out.get(), p, left);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return a->Fail(ZIP_ER_WRITE, w < 0 ? errno : ENOSPC);
                p += w;
                left -= static_cast<zip_uint64_t>(w);
            }
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &a->error);
            if (!args)
                return -1;
            // args->whence goes straight to lseek.
            if (::lseek(a->out.get(), static_cast<off_t>(args->offset), args->whence) < 0)
                return a->Fail(ZIP_ER_SEEK, errno);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            const off_t at = ::lseek(a->out.get(), 0, SEEK_CUR);
            return at < 0 ? a->Fail(ZIP_ER_TELL, errno) : static_cast<zip_int64_t>(at);
        }
        case ZIP_SOURCE_COMMIT_WRITE: {
            // The final size of the new archive, which is what commit checks against the quota.
            struct stat st { };
            if (::fstat(a->out.get(), &st) != 0)
                return a->Fail(ZIP_ER_WRITE, errno);
            int err = 0;
            auto rename = [a, &err] {
                if (a->in)
                    ::fchmod(a->out.get(), a->old.st_mode & 0666);
                // Given away only now: nobody else writes it while it is made.
                GiveToFolderOwner(a->out.get(), a->dir.get());
                if (::renameat(a->dir.get(), a->temp.c_str(), a->dir.get(), a->name.c_str()) != 0)
                    err = errno;
            };
            // Without a quota the rename runs directly.
            if (!a->commit)
                rename();
            else if (!a->commit(st.st_size, rename)) {
                a->refused = true;
                // The temporary file stays until ROLLBACK or the destructor removes it; the old
                // archive is untouched.
                return a->Fail(ZIP_ER_WRITE, EDQUOT);
            }
            // A rename that failed left the file at the name as it was, so the count measured
            // around it did not move.
            if (err != 0)
                return a->Fail(ZIP_ER_RENAME, err);
            // Clearing out and temp keeps the destructor from unlinking by the temporary name
            // later.
            a->out.reset();
            a->temp.clear();
            a->written = st.st_size;
            return 0;
        }
        case ZIP_SOURCE_ROLLBACK_WRITE:
            // Only when a write was begun: the temporary file is closed and removed.
            if (a->out) {
                a->out.reset();
                ::unlinkat(a->dir.get(), a->temp.c_str(), 0);
                a->temp.clear();
            }
            return 0;
        case ZIP_SOURCE_REMOVE:
            // An archive already gone counts as removed.
            if (::unlinkat(a->dir.get(), a->name.c_str(), 0) != 0 && errno != ENOENT)
                return a->Fail(ZIP_ER_REMOVE, errno);
            return 0;
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&a->error, data, len);
        case ZIP_SOURCE_FREE: return 0; // the job owns it
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                                  ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                                  ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
        default: return a->Fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }
};

// One zip run: walks the chosen folders, turns each accepted file into an entry source and keeps
// the names for the report; error holds the failure text, shown only through ClientText.
struct ZipWriter {
    const TZipJob& job;
    const TConfinedFs& files;
    const std::function<void(const std::string&)>& progress;
    const std::atomic<bool>* cancel;
    zip_t* za = nullptr;
    // The old archive's identity, so a walk that reaches the archive itself passes it over.
    struct stat self { };
    bool haveSelf = false;
    // Stored names so far: a later file mapping to the same stored name is passed over silently
    // and the first keeps its place.
    std::set<std::string> added;
    std::vector<std::string> written;
    std::vector<std::string> skipped; // names with control characters
    std::vector<std::string> linked;  // files with another name (hard links)
    std::vector<std::string> refused; // files those who can change their way could not read
    std::string error;

    ZipWriter(const TZipJob& j, const std::function<void(const std::string&)>& p, const std::atomic<bool>* c)
        : job(j), files(JobFiles(j)), progress(p), cancel(c)
    { }

    bool Cancelled() const { return cancel && cancel->load(); }

    // Without StorePaths only the name is kept. Otherwise the path is made relative to RootFolder
    // when RelativePaths is set and the path lies in it, else to maskFolder: "/h/docs/a.txt" with
    // maskFolder "/h/docs" gives "a.txt", with RootFolder "/h" gives "docs/a.txt".
    std::string StoredName(const std::string& path, const std::string& maskFolder) const
    {
        if (!job.StorePaths)
            return NamePart(path);
        std::string base = job.RelativePaths && !job.RootFolder.empty() && PathIsWithin(path, job.RootFolder)
                               ? job.RootFolder
                               : maskFolder;
        // A base written as "/h/" matches too; at least one character must follow the slash, and a
        // path not below the base falls back to its name.
        const std::string b = StripTrailingSlashes(base);
        if (path.size() > b.size() + 1 && path.compare(0, b.size(), b) == 0 && path[b.size()] == '/')
            return path.substr(b.size() + 1);
        return NamePart(path);
    }

    bool AddFile(const std::string& path, const std::string& maskFolder, const struct stat& st,
                 const TWayChangers& way)
    {
        if (haveSelf && st.st_dev == self.st_dev && st.st_ino == self.st_ino)
            return true; // never the archive itself
        if (st.st_nlink > 1) {
            // Its other name may be anywhere (a hard link to a file of root's).
            linked.push_back(ShownName(NamePart(path)));
            return true;
        }
        // Where another user can change the way, only what they could read.
        if (!way.May(st, R_OK)) {
            refused.push_back(ShownName(NamePart(path)));
            return true;
        }
        std::string name = StoredName(path, maskFolder);
        if (added.count(name))
            return true;
        if (HasControlBytes(name)) {
            skipped.push_back(ShownName(NamePart(path)));
            return true;
        }
        // The struct has no constructor, so its fields and its error are set up here by hand.
        auto* entry = new TEntrySource;
        entry->files = &files;
        entry->path = path;
        entry->seen = st;
        entry->way = way;
        zip_error_init(&entry->error);
        zip_source_t* src = zip_source_function(za, TEntrySource::Callback, entry);
        if (!src) {
            // zip_source_function failed, so the struct was never handed over and is freed here.
            zip_error_fini(&entry->error);
            delete entry;
            error = zip_strerror(za);
            return false;
        }
        // ZIP_FL_OVERWRITE replaces an entry of that name already in the old archive;
        // ZIP_FL_ENC_GUESS lets libzip guess the name's encoding.
        if (zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS) < 0) {
            // Freeing the source sends FREE, which deletes entry, so it is not deleted here.
            zip_source_free(src);
            error = zip_strerror(za);
            return false;
        }
        added.insert(name);
        // Reported only once the archive is really written.
        written.push_back(NamePart(path));
        return true;
    }

    // The folder is walked from its descriptor: links, FIFOs and the like
    // are never followed nor added. Way: who can change the way to the
    // folder; who can change its entries is noted per entry.
    bool Walk(int folder, const std::string& path, const std::string& mask, const std::string& maskFolder,
              const TWayChangers& way)
    {
        std::vector<std::string> names;
        struct stat here { };
        // The folder's own stat, passed to Note for every entry in it.
        if (::fstat(folder, &here) != 0) {
            error = std::strerror(errno);
            return false;
        }
        try {
            names = NamesOf(folder);
        } catch (const TResourceShortage& e) {
            error = e.what(); // an archive with entries missing is no success
            return false;
        }
        for (const std::string& n : names) {
            if (Cancelled())
                return false;
            const std::string p = Join(path, n);
            struct stat st { };
            // Entries gone meanwhile and symbolic links are passed over.
            if (::fstatat(folder, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
                continue;
            TWayChangers entryWay = way;
            // Each entry gets its own copy of the way, extended by this folder and the entry, so
            // siblings don't affect each other.
            entryWay.Note(here, &st, ::geteuid());
            // Only regular files matching the mask are added; with Recurse, subfolders are entered
            // whatever their name, with the same mask.
            if (S_ISREG(st.st_mode) && MatchFileName(n, mask)) {
                if (!AddFile(p, maskFolder, st, entryWay))
                    return false;
            } else if (S_ISDIR(st.st_mode) && job.Recurse) {
                TFd sub(::openat(folder, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                // A subfolder that won't open for another reason is skipped; a shortage of
                // descriptors ends the walk, as the archive would miss entries.
                if (!sub && OutOfResources(errno)) {
                    error = std::strerror(errno);
                    return false;
                }
                if (sub && !Walk(sub.get(), p, mask, maskFolder, entryWay))
                    return false;
            }
        }
        return true;
    }
};

// Turns a libzip error code, as zip_fdopen gives it, into a client text.
std::string ZipOpenError(int err, const std::string& fallback)
{
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return ClientText(m, fallback);
}

std::string DoZip(const TZipJob& job, const std::function<void(const std::string&)>& progress,
                  const std::atomic<bool>* cancel, int64_t* grown)
{
    // Every failure reply starts with this text.
    const std::string fail = "451 ZIP failed with: ";
    const TConfinedFs& files = JobFiles(job);
    TArchiveSource archive;
    // OpenParent gives the archive's folder and puts the last name part in archive.name.
    archive.dir = files.OpenParent(job.ZipFile, archive.name);
    if (!archive.dir)
        return fail + "Cannot open the archive.";
    // An existing entry at the name must be a regular file; it is then opened and stat'ed again
    // through its descriptor, so old describes the file actually read.
    if (::fstatat(archive.dir.get(), archive.name.c_str(), &archive.old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(archive.old.st_mode))
            return fail + "Wrong filename format.";
        archive.in.reset(OpenEntryForReading(archive.dir.get(), archive.name));
        if (!archive.in || ::fstat(archive.in.get(), &archive.old) != 0)
            return fail + "Cannot open the archive.";
        // Replaced where another user can change its folder: only an
        // archive she could write herself.
        TWayChangers way;
        // Only the way it fills in is used here.
        TFd(files.WayTo(job.ZipFile, false, way));
        struct stat folder { };
        if (::fstat(archive.dir.get(), &folder) != 0)
            return fail + "Cannot open the archive.";
        way.Note(folder, &archive.old, ::geteuid());
        // Both checks are on the opened file: the right to replace it, and read rights as those
        // who can change its way see them.
        if (!MayChange(way, archive.old) || !way.May(archive.old, R_OK))
            return fail + "Cannot open the archive.";
    }
    ZipWriter w(job, progress, cancel);
    // Set only with an old archive; otherwise self stays zeroed and is never compared.
    w.haveSelf = static_cast<bool>(archive.in);
    w.self = archive.old;
    // Its size is known only once written: the new archive replaces the
    // old one in one step with the count, which moves by the difference to
    // the archive there at that moment, and an archive that does not fit
    // never does.
    const int64_t before = archive.in ? static_cast<int64_t>(archive.old.st_size) : 0;
    // Without a draw, commit stays empty and the rename runs unchecked.
    TQuotaDraw* quota = job.Quota.get();
    if (quota) {
        // Taken once for the archive's name: whether its bytes count toward the quota.
        const bool counts = quota->Counts(job.ZipFile);
        TArchiveSource* a = &archive;
        archive.commit = [quota, counts, a](int64_t size, const std::function<void()>& rename) {
            // The bytes counted at the name right now, measured by Apply before and after the
            // rename: 1000 before and 1500 after moves the count by 500. A non-regular file or an
            // uncounted name measures 0.
            auto there = [counts, a]() -> int64_t {
                struct stat st { };
                return counts && ::fstatat(a->dir.get(), a->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISREG(st.st_mode)
                           ? static_cast<int64_t>(st.st_size)
                           : 0;
            };
            // Need asks room for the growth over what is at the name at that moment, 1500 - 1000 =
            // 500 in the example; an uncounted archive needs none, so Apply never refuses it.
            return quota->Apply(there, [counts, size](int64_t old) { return counts ? size - old : 0; }, rename);
        };
    }
    zip_error_t ze;
    zip_error_init(&ze);
    // The source points at archive on this stack frame; its FREE deletes nothing, and za is closed
    // or discarded before the function returns.
    zip_source_t* src = zip_source_function_create(TArchiveSource::Callback, &archive, &ze);
    if (src) {
        // ZIP_CREATE lets the ENOENT from OPEN start a new archive.
        w.za = zip_open_from_source(src, ZIP_CREATE, &ze);
        // On failure the source is still ours and is freed here.
        if (!w.za)
            zip_source_free(src);
    }
    if (!w.za) {
        const std::string m = ClientText(zip_error_strerror(&ze), "Cannot open the archive.");
        zip_error_fini(&ze);
        return fail + m;
    }
    zip_error_fini(&ze);
    bool ok = true;
    for (const std::string& entry : job.FileList) {
        std::string folder = FolderPart(entry), mask = NamePart(entry);
        struct stat st { };
        if (!HasWildcards(mask) && files.Stat(entry, st) && S_ISDIR(st.st_mode)) {
            folder = entry;
            mask = "*.*";
        }
        TFd dir(files.Open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
        // A folder that won't open for any other reason is skipped.
        if (!dir && OutOfResources(errno)) {
            w.error = std::strerror(errno);
            ok = false;
            break;
        }
        TWayChangers way;
        if (dir)
            TFd(files.WayTo(folder, true, way));
        // The folder also serves as maskFolder, so stored names are relative to it.
        if (dir && !w.Walk(dir.get(), folder, mask, folder, way)) {
            ok = false;
            break;
        }
    }
    if (!ok || w.Cancelled()) {
        // Discarding writes nothing: the old archive stays as it was.
        zip_discard(w.za);
        return fail + (w.Cancelled() ? std::string("Operation has been canceled")
                                     : ClientText(w.error, "Cannot read a file."));
    }
    auto reportSkipped = [&] {
        for (const std::string& name : w.skipped)
            progress("226-Skipped " + name + ": control characters in the name");
        for (const std::string& name : w.linked)
            progress("226-Skipped " + name + ": more than one name (a hard link)");
        for (const std::string& name : w.refused)
            progress("226-Skipped " + name + ": not readable by who can change its folder");
    };
    // No entries added: nothing is written, and only the skips are reported.
    if (w.added.empty()) {
        zip_discard(w.za);
        reportSkipped();
        return "226 WARNING> NO files zipped.";
    }
    // zip_close does the real writing: entry sources are opened and read now, and COMMIT_WRITE
    // runs the quota check, so their errors surface here.
    if (zip_close(w.za) != 0) {
        std::string m = zip_strerror(w.za);
        // After a failed close the handle still exists and is freed by the discard.
        zip_discard(w.za);
        if (archive.refused)
            return fail + "Maximum quota of " + std::to_string(job.QuotaMB) + " MB exceeded";
        return fail + ClientText(m, "Cannot write the archive.");
    }
    // The new archive's size less the old one read at the start; it is below zero when the new
    // archive is smaller.
    const int64_t growth = archive.written >= 0 ? archive.written - before : 0;
    if (grown)
        *grown = growth;
    reportSkipped();
    for (const std::string& name : w.written)
        progress("226-Zipped " + name);
    return "226 ZIP succeeded, " + std::to_string(w.added.size()) + " files zipped.";
}

// ---- unzip ----

// An entry name that stays inside the destination: relative, no "..", no
// drive, no ".lnk". Gives the parts, or an empty list when refused.
std::vector<std::string> SafeEntryParts(std::string name)
{
    // Backslashes count as separators; absolute names and ones with a drive letter such as "C:x"
    // are refused.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name[0] == '/' || (name.size() > 1 && name[1] == ':'))
        return {};
    std::vector<std::string> parts;
    // Empty and "." parts are dropped, while any ".." refuses the whole name: "./a//b" gives "a",
    // "b"; "a/../b" gives nothing.
    for (const std::string& p : SplitParts(name)) {
        if (p == "..")
            return {};
        if (p.empty() || p == ".")
            continue;
        parts.push_back(p);
    }
    return parts;
}

bool EntryIsLink(zip_t* za, zip_uint64_t i)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0)
        return false;
    // For entries made on Unix the upper 16 bits of the external attributes hold the file mode;
    // entries of other systems never count as links.
    return opsys == ZIP_OPSYS_UNIX && S_ISLNK((attr >> 16) & 0xFFFF);
}

// The folder dest/parts[0..n) as real folders made where missing, never
// stepping through a link; its descriptor, or none.
TFd MakeFolders(int dest, const std::vector<std::string>& parts, size_t n)
{
    // Works on a duplicate so dest stays with the caller; each step puts the next folder in cur.
    // With n 0 the duplicate itself comes back.
    TFd cur(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; cur && i < n; ++i) {
        struct stat st { };
        // An existing name must be a folder, and with AT_SYMLINK_NOFOLLOW a link is not; a missing
        // one is made by MakeFolderGiven.
        if (::fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISDIR(st.st_mode))
                return TFd();
        } else if (!MakeFolderGiven(cur.get(), parts[i])) {
            return TFd();
        }
        // O_NOFOLLOW keeps a link put there after the check from being stepped through; a failed
        // open empties cur and the loop ends with no descriptor.
        cur.reset(::openat(cur.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return cur;
}

bool MasksMatch(const std::vector<std::string>& masks, const std::string& entry)
{
    // No masks: every entry matches.
    if (masks.empty())
        return true;
    std::string name = NamePart(entry);
    for (const std::string& m : masks) {
        std::string mm = m;
        std::replace(mm.begin(), mm.end(), '\\', '/');
        if (mm.find('/') != std::string::npos ? MatchFileName(entry, mm) : MatchFileName(name, mm))
            return true;
    }
    return false;
}

std::string DoUnzip(const TZipJob& job, const std::function<void(const std::string&)>& progress,
                    const std::atomic<bool>* cancel, int64_t* written)
{
    const std::string fail = "451 UNZIP failed with: ";
    const TConfinedFs& files = JobFiles(job);
    std::string zipName;
    TFd zipDir = files.OpenParent(job.ZipFile, zipName);
    // Opened from the folder's descriptor, so only the last name is looked up here.
    TFd zipFd(zipDir ? OpenEntryForReading(zipDir.get(), zipName) : -1);
    if (!zipFd)
        return fail + "Archive not found.";
    // Where another user can change its folder, only an archive she could
    // read herself, as RETR would send it.
    TWayChangers zipWay;
    TFd(files.WayTo(job.ZipFile, false, zipWay));
    struct stat archive { };
    struct stat zipFolder { };
    if (::fstat(zipFd.get(), &archive) != 0 || ::fstat(zipDir.get(), &zipFolder) != 0)
        return fail + "Archive not found.";
    zipWay.Note(zipFolder, &archive, ::geteuid());
    if (!zipWay.May(archive, R_OK))
        return fail + "Archive not readable by who can change its folder.";
    TFd dest(files.Open(job.DestFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW));
    if (!dest)
        return fail + "Destination not found.";
    TWayChangers destWay;
    TFd(files.WayTo(job.DestFolder, false, destWay));
    int err = 0;
    // ZIP_CHECKCONS has libzip check the archive's consistency as it opens it.
    zip_t* za = zip_fdopen(zipFd.get(), ZIP_CHECKCONS, &err);
    if (!za)
        return fail + ZipOpenError(err, "Damaged archive.");
    zipFd.release(); // libzip closes it
    // Every entry lands below the destination, on its side of the home's edge.
    const bool destCounts = !job.Quota || job.Quota->Counts(job.DestFolder);
    std::vector<std::string> masks;
    for (const std::string& m : job.FileList)
        if (!m.empty())
            masks.push_back(m);
    int64_t total = 0;
    int count = 0;
    std::string result;
    // One 64 KiB buffer serves every entry.
    std::vector<char> buf(64 * 1024);
    zip_int64_t n = zip_get_num_entries(za, 0);
    // The loop stops at the first failure, which sets result.
    for (zip_int64_t i = 0; i < n && result.empty(); ++i) {
        if (cancel && cancel->load()) {
            result = fail + "Operation has been canceled";
            break;
        }
        // The stored bytes, as they are: no code page is guessed.
        const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw)
            continue;
        std::string name = raw;
        // Such names are reported and skipped; the entries after them still go on.
        if (HasControlOrHidingCharacters(name)) {
            progress("226-Skipped " + ShownName(name) + ": control characters in the name");
            continue;
        }
        // Folder entries end in a slash; they are not made themselves, only as parents of files.
        bool isDir = !name.empty() && (name.back() == '/' || name.back() == '\\');
        std::vector<std::string> parts = SafeEntryParts(name);
        // Entries that would land outside the destination, links and
        // shortcuts are never written.
        if (parts.empty() || EntryIsLink(za, static_cast<zip_uint64_t>(i)) || HasLinkExtension(parts.back()))
            continue;
        std::string rel;
        for (const std::string& p : parts)
            rel += (rel.empty() ? "" : "/") + p;
        // Masks are matched against the cleaned relative name.
        if (isDir || !MasksMatch(masks, rel))
            continue;
        // Only the parent folders, every part but the last; a failure skips the entry without a
        // message.
        TFd folder = MakeFolders(dest.get(), parts, parts.size() - 1);
        if (!folder)
            continue;
        const std::string& last = parts.back();
        zip_stat_t zst;
        zip_stat_init(&zst);
        struct stat ts { };
        // An existing entry that is not a regular file, such as a folder or a link, is never
        // replaced.
        const bool replaces = ::fstatat(folder.get(), last.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0;
        if (replaces && !S_ISREG(ts.st_mode))
            continue;
        // The entry's size is set aside before it is written.
        TFileBytes bytes(job.Quota.get(), destCounts);
        // Only when the archive states a size, clamped to INT64_MAX. Room is asked only beyond the
        // file replaced: a 5000-byte entry over a 2000-byte file reserves 3000.
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zst) == 0 && (zst.valid & ZIP_STAT_SIZE) &&
            !bytes.Reserve(static_cast<int64_t>(std::min<zip_uint64_t>(zst.size, INT64_MAX)),
                           replaces ? static_cast<int64_t>(ts.st_size) : 0)) {
            // bytes is destroyed on the break and gives back what it set aside.
            result = fail + "Maximum quota of " + std::to_string(job.QuotaMB) + " MB exceeded";
            break;
        }
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!zf) {
            result = fail + ClientText(zip_strerror(za), "Damaged archive.");
            break;
        }
        // Never through a link, never executable.
        TFd fd(OpenForWriting(folder.get(), last, 0644, false, nullptr, destWay));
        // Open empties the file through the count, so a replaced file loses its content here.
        if (!fd || !bytes.Open(folder.get(), last, fd.get())) {
            zip_fclose(zf);
            result = fail + "Cannot create " + ClientText(last, "a file") + ".";
            break;
        }
        bool ok = true;
        int64_t entryBytes = 0;
        for (;;) {
            if (cancel && cancel->load()) {
                ok = false;
                result = fail + "Operation has been canceled";
                break;
            }
            // zip_fread gives the decompressed bytes; a data or checksum error shows as r below 0.
            zip_int64_t r = zip_fread(zf, buf.data(), buf.size());
            if (r < 0) {
                ok = false;
                result = fail + ClientText(zip_file_strerror(zf), "Damaged archive.");
                break;
            }
            if (r == 0)
                break;
            // Each block goes through the count: beyond what was set aside it must fit the quota.
            if (!bytes.Write(buf.data(), static_cast<size_t>(r))) {
                ok = false;
                result = fail + (bytes.QuotaRefused()
                                     ? "Maximum quota of " + std::to_string(job.QuotaMB) + " MB exceeded"
                                     : "Write error on " + ClientText(last, "a file") + ".");
                break;
            }
            total += r;
            entryBytes += r;
        }
        zip_fclose(zf);
        // close's result counts too: a failure is a write error for an entry that was otherwise
        // written.
        if (::close(fd.release()) != 0 && ok) {
            ok = false;
            result = fail + "Write error on " + ClientText(last, "a file") + ".";
        }
        if (!ok) {
            // The failed entry's bytes leave the total, as Abandon removes its file.
            total -= entryBytes;
            bytes.Abandon();
            break;
        }
        // Done gives back what was set aside and not used.
        bytes.Done();
        ++count;
        progress("226-Unzipped " + last);
    }
    // Discarding only closes: the archive was only read.
    zip_discard(za);
    // Bytes of the finished entries, also when a later one failed.
    if (written)
        *written = total;
    if (!result.empty())
        return result;
    if (count == 0)
        return "226 WARNING> NO files unzipped.";
    return "226 UNZIP succeeded, " + std::to_string(count) + " files un-zipped.";
}

} // namespace

// ------------------------------------------------------------ size scan

std::optional<int64_t> TCalcSizeThread::Scan(const std::string& Folder, int timeoutMs, const std::atomic<bool>* cancel,
                                             const TConfinedFs* Files)
{
    using Clock = std::chrono::steady_clock;
    // The time-out counts from here, for the whole tree.
    const auto start = Clock::now();
    const std::string root = StripTrailingSlashes(Folder);
    int64_t total = 0;
    bool failed = false;
    // Depth first; the counter restarts in every folder and the clock is
    // looked at every 20th entry. Folders are walked from descriptors,
    // never through a link.
    std::function<void(int)> walk = [&](int folder) {
        int counter = 0;
        // false once cancelled or past the time-out; failed stays set, so every level above
        // returns too.
        auto check = [&] {
            if (cancel && cancel->load())
                failed = true;
            if (++counter % 20 == 0 &&
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() > timeoutMs)
                failed = true;
            return !failed;
        };
        // Throws on a shortage of descriptors, which the try below turns into no result.
        std::vector<std::string> names = NamesOf(folder);
        std::vector<std::string> subs;
        for (const std::string& n : names) {
            if (!check())
                return;
            struct stat st { };
            if (::fstatat(folder, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (OutOfResources(errno))
                    throw TResourceShortage(errno);
                continue; // gone meanwhile
            }
            // The apparent size of each regular file by name: a file with two names in the tree
            // counts twice; links and other types add nothing.
            if (S_ISREG(st.st_mode))
                total += st.st_size;
            else if (S_ISDIR(st.st_mode))
                subs.push_back(n);
        }
        // A folder's files are all summed before any of its subfolders is entered.
        for (const std::string& n : subs) {
            if (!check())
                return;
            TFd sub(::openat(folder, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub && OutOfResources(errno))
                throw TResourceShortage(errno);
            if (sub)
                walk(sub.get());
            if (failed)
                return;
        }
    };
    TFd top;
    // With Files the root is opened through the confined tree; without, lstat refuses a link or a
    // non-folder and O_NOFOLLOW guards the open itself.
    if (Files) {
        top.reset(Files->Open(root, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    } else {
        struct stat st { };
        if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::nullopt;
        top.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!top)
        return std::nullopt;
    // A folder left out for want of descriptors would make a short total.
    try {
        walk(top.get());
    } catch (const TResourceShortage&) {
        return std::nullopt;
    }
    // Cancel or time-out gives no result rather than a short total.
    if (failed)
        return std::nullopt;
    return total;
}

TCancelFlag TCalcSizeThread::Start(QObject* Context, double SessionID, const std::string& Folder, TDone Done,
                                   int timeoutMs, std::shared_ptr<const TConfinedFs> Files)
{
    // The flag lets the caller stop the scan; once set, Done is not called.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    TRelay relay(Context);
    // The relay is copied into the pool task and shares its handle, so the report reaches the
    // starting thread.
    QThreadPool::globalInstance()->start([relay, SessionID, Folder, Done, timeoutMs, cancel, Files] {
        std::optional<int64_t> total = Scan(Folder, timeoutMs, cancel.get(), Files.get());
        relay.Post(
            [SessionID, total, Done, cancel] {
                // Done gets nullopt for a scan that failed, was cancelled or ran out of time.
                if (!cancel->load())
                    Done(SessionID, total);
            },
            true);
    });
    return cancel;
}

// ------------------------------------------------------------ zip jobs

std::string WithReplyCode(const std::string& Line, const std::string& Final)
{
    // Drops a leading code with a dash and puts the final reply's code in its place: "226-Zipped
    // a" with final "451 ZIP failed..." becomes "451-Zipped a", the text passed through ShownName.
    std::string text = Line;
    if (text.size() >= 4 && std::isdigit(static_cast<unsigned char>(text[0])) && text[3] == '-')
        text = text.substr(4);
    return Final.substr(0, 3) + "-" + ShownName(text);
}

std::string TZipControlThread::Run(const TZipJob& Job, const std::function<void(const std::string&)>& Progress,
                                   const std::atomic<bool>* cancel, int64_t* BytesWritten)
{
    // Zeroed first, so a job that fails before setting it reports 0.
    if (BytesWritten)
        *BytesWritten = 0;
    try {
        // Mode 0 zips, any other value unzips.
        return Job.Mode == 0 ? DoZip(Job, Progress, cancel, BytesWritten)
                             : DoUnzip(Job, Progress, cancel, BytesWritten);
    } catch (const std::exception& e) {
        // A thrown exception becomes a 451 reply, showing its text only when it holds no path.
        return std::string(Job.Mode == 0 ? "451 ZIP failed with: " : "451 UNZIP failed with: ") +
               ClientText(e.what(), "Internal error");
    }
}

TCancelFlag TZipControlThread::Start(QObject* Context, double SessionID, TZipJob Job, TProgress Progress, TDone Done)
{
    // Setting the flag stops the job at its next check and keeps both the progress lines and Done
    // from running.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    TRelay relay(Context);
    QThreadPool::globalInstance()->start([relay, SessionID, Job = std::move(Job), Progress, Done, cancel] {
        // A continuation line carries the code of its final reply, which is
        // known only at the end: the lines are held until then. Queued calls
        // to one object run in the order they were posted, so every line
        // goes out before the result.
        std::vector<std::string> lines;
        // Collects lines instead of sending them.
        auto line = [&](const std::string& text) { lines.push_back(text); };
        int64_t written = 0;
        std::string result = Run(Job, line, cancel.get(), &written);
        for (std::string& l : lines)
            l = WithReplyCode(l, result);
        // Nothing is posted when there are no lines or the job was cancelled.
        if (!cancel->load() && !lines.empty())
            relay.Post([SessionID, lines = std::move(lines), Progress, cancel] {
                for (const std::string& l : lines)
                    if (!cancel->load())
                        Progress(SessionID, l);
            });
        relay.Post(
            [SessionID, result, written, Done, cancel] {
                if (!cancel->load())
                    Done(SessionID, result, written);
            },
            true);
    });
    return cancel;
}

// ------------------------------------------------------------ SITE file work

TCancelFlag TSiteJob::Start(QObject* Context, double SessionID, TWork Work, TDone Done)
{
    // Setting the flag is passed to Work and keeps Done from running.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    TRelay relay(Context);
    QThreadPool::globalInstance()->start([relay, SessionID, Work = std::move(Work), Done, cancel] {
        TJobResult result;
        try {
            // Work gets the cancel flag and must check it itself.
            result = Work(cancel.get());
        } catch (const std::exception& e) {
            // A thrown exception becomes a 451 answer, its text shown only when it holds no path.
            result.Answer = "451 " + ClientText(e.what(), "Request unsuccessful");
        }
        // The last report: Done runs on the context's thread and the relay then deletes itself.
        relay.Post(
            [SessionID, result, Done, cancel] {
                if (!cancel->load())
                    Done(SessionID, result);
            },
            true);
    });
    return cancel;
}

} // namespace pellom
