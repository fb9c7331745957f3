#include "server/session/quota_zip_workers.h"
#include "platform/pathparts.h"

#include "common/fields.h"
#include "server/session/file_operations.h"
#include "server/session/quota_count.h"

#include "platform/containment.h"

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <zip.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

namespace pellom {

namespace {

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Error texts go to the client: never one that shows a path.
std::string ClientText(const std::string& text, const std::string& fallback)
{
    if (text.empty() || text.find('/') != std::string::npos || text.find('\\') != std::string::npos)
        return fallback;
    return text;
}

// Entry names of a folder, sorted; links and the like are filtered by the caller.
std::vector<std::string> ListFolder(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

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
// that started the worker (the context's thread) and is deleted by the last
// report, so the worker never touches the context itself; the context is
// looked at only on its own thread.
struct TRelay {
    QObject* relay;
    QPointer<QObject> context;
    void Post(std::function<void()> fn, bool last = false) const
    {
        QMetaObject::invokeMethod(
            relay,
            [ctx = context, fn = std::move(fn), r = relay, last] {
                if (ctx)
                    fn();
                if (last)
                    r->deleteLater();
            },
            Qt::QueuedConnection);
    }
};

// ---- zip ----

struct ZipWriter {
    const TZipJob& job;
    const std::function<void(const std::string&)>& progress;
    const std::atomic<bool>* cancel;
    zip_t* za = nullptr;
    struct stat self { };
    bool haveSelf = false;
    std::set<std::string> added;
    std::vector<std::string> written;
    std::vector<std::string> skipped; // names with control characters
    std::string error;

    ZipWriter(const TZipJob& j, const std::function<void(const std::string&)>& p, const std::atomic<bool>* c)
        : job(j), progress(p), cancel(c)
    { }

    bool Cancelled() const { return cancel && cancel->load(); }

    std::string StoredName(const std::string& path, const std::string& maskFolder) const
    {
        if (!job.StorePaths)
            return NamePart(path);
        std::string base = job.RelativePaths && !job.RootFolder.empty() && PathIsWithin(path, job.RootFolder)
                               ? job.RootFolder
                               : maskFolder;
        std::string b = base;
        while (b.size() > 1 && b.back() == '/')
            b.pop_back();
        if (path.size() > b.size() + 1 && path.compare(0, b.size(), b) == 0 && path[b.size()] == '/')
            return path.substr(b.size() + 1);
        return NamePart(path);
    }

    bool AddFile(const std::string& path, const std::string& maskFolder, const struct stat& st)
    {
        if (haveSelf && st.st_dev == self.st_dev && st.st_ino == self.st_ino)
            return true; // never the archive itself
        std::string name = StoredName(path, maskFolder);
        if (added.count(name))
            return true;
        if (HasControlChar(name)) {
            skipped.push_back(PrintableText(NamePart(path)));
            return true;
        }
        zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
        if (!src) {
            error = zip_strerror(za);
            return false;
        }
        if (zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS) < 0) {
            zip_source_free(src);
            error = zip_strerror(za);
            return false;
        }
        added.insert(name);
        // Reported only once the archive is really written.
        written.push_back(NamePart(path));
        return true;
    }

    bool Walk(const std::string& folder, const std::string& mask, const std::string& maskFolder)
    {
        for (const std::string& n : ListFolder(folder)) {
            if (Cancelled())
                return false;
            std::string p = Join(folder, n);
            struct stat st { };
            if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
                continue; // links are never followed
            if (S_ISREG(st.st_mode) && MatchFileName(n, mask)) {
                if (!AddFile(p, maskFolder, st))
                    return false;
            } else if (S_ISDIR(st.st_mode) && job.Recurse) {
                if (!Walk(p, mask, maskFolder))
                    return false;
            }
        }
        return true;
    }
};

int64_t FileSize(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::string DoZip(const TZipJob& job, const std::function<void(const std::string&)>& progress,
                  const std::atomic<bool>* cancel, int64_t* grown)
{
    const std::string fail = "451 ZIP failed with: ";
    struct stat zs { };
    if (::lstat(job.ZipFile.c_str(), &zs) == 0 && !S_ISREG(zs.st_mode))
        return fail + "Wrong filename format.";
    int err = 0;
    ZipWriter w(job, progress, cancel);
    w.za = zip_open(job.ZipFile.c_str(), ZIP_CREATE, &err);
    if (!w.za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string m = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return fail + ClientText(m, "Cannot open the archive.");
    }
    w.haveSelf = ::stat(job.ZipFile.c_str(), &w.self) == 0;
    bool ok = true;
    for (const std::string& entry : job.FileList) {
        std::string folder = FolderPart(entry), mask = NamePart(entry);
        struct stat st { };
        if (!HasWildcards(mask) && ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            folder = entry;
            mask = "*.*";
        }
        if (!w.Walk(folder, mask, folder)) {
            ok = false;
            break;
        }
    }
    if (!ok || w.Cancelled()) {
        zip_discard(w.za);
        return fail + (w.Cancelled() ? std::string("Operation has been canceled")
                                     : ClientText(w.error, "Cannot read a file."));
    }
    if (w.added.empty()) {
        zip_discard(w.za);
        return "226 WARNING> NO files zipped.";
    }
    // The archive's growth counts toward the quota like any upload. An
    // archive that existed is kept under a second name (libzip replaces the
    // file) so that a refusal can put it back unchanged.
    const int64_t before = w.haveSelf ? static_cast<int64_t>(w.self.st_size) : 0;
    std::string keep;
    TQuotaDraw* quota = job.Quota.get();
    if (w.haveSelf && quota) {
        keep = Join(FolderPart(job.ZipFile), ".zip-keep-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(static_cast<unsigned long>(w.self.st_ino)));
        ::unlink(keep.c_str());
        if (::link(job.ZipFile.c_str(), keep.c_str()) != 0) {
            zip_discard(w.za);
            return fail + "Cannot write the archive.";
        }
    }
    if (zip_close(w.za) != 0) {
        std::string m = zip_strerror(w.za);
        zip_discard(w.za);
        if (!keep.empty())
            ::unlink(keep.c_str());
        return fail + ClientText(m, "Cannot write the archive.");
    }
    // Its size is known only once written: the growth is taken from the
    // count in one step, and an archive that does not fit is put back.
    const int64_t growth = FileSize(job.ZipFile) - before;
    if (quota && !quota->Take(growth)) {
        if (keep.empty())
            ::unlink(job.ZipFile.c_str());
        else
            ::rename(keep.c_str(), job.ZipFile.c_str());
        return fail + "Maximum quota of " + std::to_string(job.QuotaMB) + " MB exceeded";
    }
    if (quota && growth < 0)
        quota->Give(-growth);
    if (!keep.empty())
        ::unlink(keep.c_str());
    if (grown)
        *grown = growth;
    for (const std::string& name : w.skipped)
        progress("226-Skipped " + name + ": control characters in the name");
    for (const std::string& name : w.written)
        progress("226-Zipped " + name);
    return "226 ZIP succeeded, " + std::to_string(w.added.size()) + " files zipped.";
}

// ---- unzip ----

// An entry name that stays inside the destination: relative, no "..", no
// drive, no ".lnk". Gives the parts, or an empty list when refused.
std::vector<std::string> SafeEntryParts(std::string name)
{
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name[0] == '/' || (name.size() > 1 && name[1] == ':'))
        return {};
    std::vector<std::string> parts;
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
    return opsys == ZIP_OPSYS_UNIX && S_ISLNK((attr >> 16) & 0xFFFF);
}

// Makes dest/parts[0..n) as real folders, never stepping through a link.
bool MakeFolders(const std::string& dest, const std::vector<std::string>& parts, size_t n)
{
    std::string p = dest;
    for (size_t i = 0; i < n; ++i) {
        p = Join(p, parts[i]);
        struct stat st { };
        if (::lstat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
        } else if (::mkdir(p.c_str(), 0755) != 0) {
            return false;
        }
    }
    return true;
}

bool MasksMatch(const std::vector<std::string>& masks, const std::string& entry)
{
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
    struct stat zs { };
    if (::lstat(job.ZipFile.c_str(), &zs) != 0 || !S_ISREG(zs.st_mode))
        return fail + "Archive not found.";
    struct stat ds { };
    if (::lstat(job.DestFolder.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
        return fail + "Destination not found.";
    int err = 0;
    zip_t* za = zip_open(job.ZipFile.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string m = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return fail + ClientText(m, "Damaged archive.");
    }
    std::vector<std::string> masks;
    for (const std::string& m : job.FileList)
        if (!m.empty())
            masks.push_back(m);
    int64_t total = 0;
    int count = 0;
    std::string result;
    std::vector<char> buf(64 * 1024);
    zip_int64_t n = zip_get_num_entries(za, 0);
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
        if (HasControlChar(name)) {
            progress("226-Skipped " + PrintableText(name) + ": control characters in the name");
            continue;
        }
        bool isDir = !name.empty() && (name.back() == '/' || name.back() == '\\');
        std::vector<std::string> parts = SafeEntryParts(name);
        // Entries that would land outside the destination, links and
        // shortcuts are never written.
        if (parts.empty() || EntryIsLink(za, static_cast<zip_uint64_t>(i)) || HasLinkExtension(parts.back()))
            continue;
        std::string rel;
        for (const std::string& p : parts)
            rel += (rel.empty() ? "" : "/") + p;
        if (isDir || !MasksMatch(masks, rel))
            continue;
        if (!MakeFolders(job.DestFolder, parts, parts.size() - 1))
            continue;
        std::string target = job.DestFolder;
        for (const std::string& p : parts)
            target = Join(target, p);
        zip_stat_t zst;
        zip_stat_init(&zst);
        struct stat ts { };
        const bool replaces = ::lstat(target.c_str(), &ts) == 0;
        if (replaces && !S_ISREG(ts.st_mode))
            continue;
        // The entry's size is taken before it is written.
        TFileBytes bytes(job.Quota.get());
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zst) == 0 && (zst.valid & ZIP_STAT_SIZE) &&
            !bytes.Reserve(static_cast<int64_t>(std::min<zip_uint64_t>(zst.size, INT64_MAX)),
                           replaces ? static_cast<int64_t>(ts.st_size) : 0)) {
            result = fail + "Maximum quota of " + std::to_string(job.QuotaMB) + " MB exceeded";
            break;
        }
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!zf) {
            result = fail + ClientText(zip_strerror(za), "Damaged archive.");
            break;
        }
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            zip_fclose(zf);
            result = fail + "Cannot create " + ClientText(parts.back(), "a file") + ".";
            break;
        }
        bytes.Truncated();
        bool ok = true;
        int64_t entryBytes = 0;
        for (;;) {
            if (cancel && cancel->load()) {
                ok = false;
                result = fail + "Operation has been canceled";
                break;
            }
            zip_int64_t r = zip_fread(zf, buf.data(), buf.size());
            if (r < 0) {
                ok = false;
                result = fail + ClientText(zip_file_strerror(zf), "Damaged archive.");
                break;
            }
            if (r == 0)
                break;
            if (!bytes.Written(r)) {
                ok = false;
                result = fail + "Maximum quota of " + std::to_string(job.QuotaMB) + " MB exceeded";
                break;
            }
            const char* p = buf.data();
            zip_int64_t left = r;
            while (left > 0) {
                ssize_t w = ::write(fd, p, static_cast<size_t>(left));
                if (w <= 0) {
                    ok = false;
                    break;
                }
                p += w;
                left -= w;
            }
            if (!ok) {
                result = fail + "Write error on " + ClientText(parts.back(), "a file") + ".";
                break;
            }
            total += r;
            entryBytes += r;
        }
        zip_fclose(zf);
        if (::close(fd) != 0 && ok) {
            ok = false;
            result = fail + "Write error on " + ClientText(parts.back(), "a file") + ".";
        }
        if (!ok) {
            ::unlink(target.c_str());
            total -= entryBytes;
            bytes.Abandon();
            break;
        }
        bytes.Done();
        ++count;
        progress("226-Unzipped " + parts.back());
    }
    zip_discard(za);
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

std::optional<int64_t> TCalcSizeThread::Scan(const std::string& Folder, int timeoutMs, const std::atomic<bool>* cancel)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::string root = Folder;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    int64_t total = 0;
    bool failed = false;
    // Depth first; the counter restarts in every folder and the clock is
    // looked at every 20th entry.
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        int counter = 0;
        auto check = [&] {
            if (cancel && cancel->load())
                failed = true;
            if (++counter % 20 == 0 &&
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() > timeoutMs)
                failed = true;
            return !failed;
        };
        std::vector<std::string> names = ListFolder(folder);
        std::vector<std::string> subs;
        for (const std::string& n : names) {
            if (!check())
                return;
            std::string p = Join(folder, n);
            struct stat st { };
            if (::lstat(p.c_str(), &st) != 0)
                continue;
            if (S_ISREG(st.st_mode))
                total += st.st_size;
            else if (S_ISDIR(st.st_mode))
                subs.push_back(p);
        }
        for (const std::string& s : subs) {
            if (!check())
                return;
            walk(s);
            if (failed)
                return;
        }
    };
    struct stat st { };
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    walk(root);
    if (failed)
        return std::nullopt;
    return total;
}

TCancelFlag TCalcSizeThread::Start(QObject* Context, double SessionID, const std::string& Folder, TDone Done,
                                   int timeoutMs)
{
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    TRelay relay{new QObject(), QPointer<QObject>(Context)};
    QThreadPool::globalInstance()->start([relay, SessionID, Folder, Done, timeoutMs, cancel] {
        std::optional<int64_t> total = Scan(Folder, timeoutMs, cancel.get());
        relay.Post(
            [SessionID, total, Done, cancel] {
                if (!cancel->load())
                    Done(SessionID, total);
            },
            true);
    });
    return cancel;
}

// ------------------------------------------------------------ zip jobs

std::string PrintableText(std::string Text)
{
    for (char& ch : Text)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            ch = '?';
    return Text;
}

std::string WithReplyCode(const std::string& Line, const std::string& Final)
{
    std::string text = Line;
    if (text.size() >= 4 && std::isdigit(static_cast<unsigned char>(text[0])) && text[3] == '-')
        text = text.substr(4);
    return Final.substr(0, 3) + "-" + PrintableText(text);
}

std::string TZipControlThread::Run(const TZipJob& Job, const std::function<void(const std::string&)>& Progress,
                                   const std::atomic<bool>* cancel, int64_t* BytesWritten)
{
    if (BytesWritten)
        *BytesWritten = 0;
    try {
        return Job.Mode == 0 ? DoZip(Job, Progress, cancel, BytesWritten)
                             : DoUnzip(Job, Progress, cancel, BytesWritten);
    } catch (const std::exception& e) {
        return std::string(Job.Mode == 0 ? "451 ZIP failed with: " : "451 UNZIP failed with: ") +
               ClientText(e.what(), "Internal error");
    }
}

TCancelFlag TZipControlThread::Start(QObject* Context, double SessionID, TZipJob Job, TProgress Progress, TDone Done)
{
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    TRelay relay{new QObject(), QPointer<QObject>(Context)};
    QThreadPool::globalInstance()->start([relay, SessionID, Job = std::move(Job), Progress, Done, cancel] {
        // A continuation line carries the code of its final reply, which is
        // known only at the end: the lines are held until then. Queued calls
        // to one object run in the order they were posted, so every line
        // goes out before the result.
        std::vector<std::string> lines;
        auto line = [&](const std::string& text) { lines.push_back(text); };
        int64_t written = 0;
        std::string result = Run(Job, line, cancel.get(), &written);
        for (std::string& l : lines)
            l = WithReplyCode(l, result);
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
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    TRelay relay{new QObject(), QPointer<QObject>(Context)};
    QThreadPool::globalInstance()->start([relay, SessionID, Work = std::move(Work), Done, cancel] {
        TJobResult result;
        try {
            result = Work(cancel.get());
        } catch (const std::exception& e) {
            result.Answer = "451 " + ClientText(e.what(), "Request unsuccessful");
        }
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
