#include "server/session/file_operations.h"
#include "server/session/quota_count.h"
#include "platform/confinedfs.h"
#include "platform/containment.h"
#include "platform/pathparts.h"

#include "common/fields.h"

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

bool LStat(const std::string& p, struct stat& st)
{
    return ::lstat(p.c_str(), &st) == 0;
}

// Writes all of buf; false on an error or when the device takes nothing more.
bool WriteAll(int fd, const char* buf, size_t len)
{
    while (len > 0) {
        ssize_t w = ::write(fd, buf, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        buf += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t ReadSome(int fd, char* buf, size_t len)
{
    for (;;) {
        ssize_t r = ::read(fd, buf, len);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) { }
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

} // namespace

bool DropExecuteBits(int Fd)
{
    struct stat st { };
    if (Fd < 0 || ::fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID)))
        return true;
    return ::fchmod(Fd, st.st_mode & 0666) == 0;
}

bool DropExecuteBits(const TConfinedFs& Fs, const std::string& Path)
{
    TFd fd(Fs.Open(Path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    return fd && DropExecuteBits(fd.get());
}

std::vector<std::string> SplitPathList(const std::string& list)
{
    std::vector<std::string> out;
    size_t start = 0;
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
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int64_t TreeSize(const std::string& path, const std::atomic<bool>* cancel)
{
    struct stat st { };
    if (!LStat(path, st))
        return 0;
    if (S_ISREG(st.st_mode))
        return st.st_size;
    if (!S_ISDIR(st.st_mode))
        return 0;
    int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (cancel && cancel->load())
            break;
        std::error_code e2;
        auto s = it->symlink_status(e2);
        if (!e2 && fs::is_regular_file(s)) {
            auto n = it->file_size(e2);
            if (!e2)
                total += static_cast<int64_t>(n);
        }
    }
    return total;
}

bool MatchFileName(const std::string& name, const std::string& mask)
{
    if (mask == "*" || mask == "*.*")
        return true;
    std::string n = AsciiLower(name), m = AsciiLower(mask);
    if (MatchMask(n, m))
        return true;
    return n.find('.') == std::string::npos && MatchMask(n + ".", m);
}

// ------------------------------------------------------------ TFileOperation

TFileOperation::TFileOperation() : about_{"TFileOperation 1.0", "Copies, moves, deletes and renames files and folders."}
{ }

void TFileOperation::SetActive(bool value)
{
    if (value)
        Execute();
}

bool TFileOperation::Fail(const std::string& text)
{
    if (ErrorText.empty())
        ErrorText = text;
    return false;
}

bool TFileOperation::IsProtected(const std::string& path) const
{
    struct stat st { };
    if (!LStat(path, st))
        return false;
    for (const std::string& p : ProtectedPaths) {
        struct stat ps { };
        if (::stat(p.c_str(), &ps) == 0 && ps.st_dev == st.st_dev && ps.st_ino == st.st_ino)
            return true;
    }
    return false;
}

std::string TFileOperation::CollisionName(const std::string& dst) const
{
    std::string folder = FolderPart(dst), name = NamePart(dst);
    struct stat st { };
    for (int i = 1; i < 10000; ++i) {
        std::string cand = folder + "/" + (i == 1 ? "Copy of " : "Copy (" + std::to_string(i) + ") of ") + name;
        if (!LStat(cand, st))
            return cand;
    }
    return dst;
}

bool TFileOperation::Execute()
{
    aborted_ = false;
    BytesCopied = 0;
    QuotaExceeded = false;
    ErrorText.clear();
    try {
        std::vector<std::string> from = SplitPathList(FilesFrom);
        std::vector<std::string> to = SplitPathList(FilesTo);
        if (from.empty())
            return Fail("No files given.");
        bool overwrite = Flags.count(fofNoConfirmation) > 0;

        if (Operation == foDelete) {
            for (const std::string& p : from)
                if (!DeletePath(p))
                    return false;
            return true;
        }

        if (Operation == foRename) {
            if (to.size() != from.size())
                return Fail("Wrong number of target names.");
            for (size_t i = 0; i < from.size(); ++i) {
                struct stat st { };
                if (!LStat(from[i], st))
                    return Fail("Cannot find " + NamePart(from[i]) + ".");
                if (IsProtected(from[i]))
                    return Fail("Cannot rename " + NamePart(from[i]) + ".");
                if (HasLinkExtension(to[i]))
                    return Fail("\"Link\" files are prohibited.");
                if (LStat(to[i], st) && !overwrite)
                    return Fail(NamePart(to[i]) + " already exists.");
                ForgetPathChecks();
                if (::rename(from[i].c_str(), to[i].c_str()) != 0)
                    return Fail("Cannot rename " + NamePart(from[i]) + ".");
            }
            return true;
        }

        // Copy or move.
        bool multi = Flags.count(fofMultiDestFiles) > 0;
        if (multi ? to.size() != from.size() : to.size() != 1)
            return Fail("Wrong number of target names.");
        if (!multi && from.size() > 1) {
            struct stat st { };
            if (!LStat(to[0], st)) {
                std::error_code ec;
                ForgetPathChecks();
                fs::create_directories(to[0], ec);
                if (ec)
                    return Fail("Cannot create the target folder.");
            }
        }
        for (size_t i = 0; i < from.size(); ++i) {
            if (Cancel && Cancel->load()) {
                aborted_ = true;
                return Fail("Operation has been canceled");
            }
            std::string target = multi ? to[i] : to[0];
            struct stat st { };
            if (LStat(target, st) && S_ISDIR(st.st_mode))
                target = (target.size() > 1 && target.back() == '/' ? target : target + "/") + NamePart(from[i]);
            if (Flags.count(fofRenameOnCollision) && LStat(target, st) && !SameFileOnDisk(from[i], target))
                target = CollisionName(target);
            bool ok = Operation == foMove ? MovePath(from[i], target, overwrite) : CopyPath(from[i], target, overwrite);
            if (!ok)
                return false;
        }
        return true;
    } catch (const std::exception&) {
        return Fail("File operation failed.");
    }
}

bool TFileOperation::DeletePath(const std::string& path)
{
    struct stat st { };
    if (!LStat(path, st))
        return Fail("Cannot find " + NamePart(path) + ".");
    if (IsProtected(path))
        return Fail("Cannot delete " + NamePart(path) + ".");
    std::error_code ec;
    ForgetPathChecks();
    if (S_ISDIR(st.st_mode)) {
        // remove_all removes links themselves, never what they point to.
        fs::remove_all(path, ec);
        if (ec)
            return Fail("Cannot delete " + NamePart(path) + ".");
    } else if (::unlink(path.c_str()) != 0) {
        return Fail("Cannot delete " + NamePart(path) + ".");
    }
    return true;
}

bool TFileOperation::CopyPath(const std::string& src, const std::string& dst, bool overwrite)
{
    struct stat st { };
    if (!LStat(src, st))
        return Fail("Cannot find " + NamePart(src) + ".");
    if (S_ISLNK(st.st_mode) || HasLinkExtension(src) || HasLinkExtension(dst))
        return Fail("\"Link\" files are prohibited.");
    if (S_ISREG(st.st_mode))
        return CopyFileData(src, dst, overwrite);
    if (!S_ISDIR(st.st_mode))
        return Fail("Cannot copy " + NamePart(src) + ".");

    std::error_code ec;
    fs::path canSrc = fs::weakly_canonical(src, ec);
    fs::path canDst = fs::weakly_canonical(dst, ec);
    if (PathIsWithin(canDst.string(), canSrc.string()))
        return Fail("Cannot copy " + NamePart(src) + " into itself.");
    struct stat dt { };
    ForgetPathChecks();
    if (LStat(dst, dt)) {
        if (!S_ISDIR(dt.st_mode))
            return Fail("Cannot create folder " + NamePart(dst) + ".");
    } else if (::mkdir(dst.c_str(), 0755) != 0) {
        return Fail("Cannot create folder " + NamePart(dst) + ".");
    }
    std::vector<std::string> names;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec)
        return Fail("Cannot read folder " + NamePart(src) + ".");
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        struct stat es { };
        std::string s = src + "/" + n, d = dst + "/" + n;
        if (!LStat(s, es) || S_ISLNK(es.st_mode) || HasLinkExtension(n))
            continue; // links inside a tree are left behind
        if (!S_ISREG(es.st_mode) && !S_ISDIR(es.st_mode))
            continue;
        if (!CopyPath(s, d, overwrite))
            return false;
    }
    return true;
}

bool TFileOperation::CopyFileData(const std::string& src, const std::string& dst, bool overwrite)
{
    if (src == dst || SameFileOnDisk(src, dst))
        return Fail("Source and Target are the same file.");
    struct stat dt { };
    int64_t replaced = 0;
    if (LStat(dst, dt)) {
        if (!S_ISREG(dt.st_mode) || !overwrite)
            return Fail(NamePart(dst) + " already exists.");
        replaced = dt.st_size;
    }
    Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fail("Cannot open " + NamePart(src) + ".");
    // The file's bytes are taken before the first is written.
    TFileBytes bytes(Quota);
    const int64_t copiedBefore = BytesCopied;
    if (!bytes.Reserve(st.st_size, replaced)) {
        QuotaExceeded = true;
        return Fail("Quota exceeded.");
    }
    ForgetPathChecks();
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out)
        return Fail("Cannot create " + NamePart(dst) + ".");
    bytes.Truncated();
    std::vector<char> buf(64 * 1024);
    auto abandon = [&](const std::string& text) {
        out.reset();
        ::unlink(dst.c_str());
        BytesCopied = copiedBefore;
        bytes.Abandon();
        return Fail(text);
    };
    for (;;) {
        if (Cancel && Cancel->load()) {
            aborted_ = true;
            return abandon("Operation has been canceled");
        }
        ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
        if (n < 0)
            return abandon("Read error on " + NamePart(src) + ".");
        if (n == 0)
            break;
        if (!bytes.Written(n)) {
            QuotaExceeded = true;
            return abandon("Quota exceeded.");
        }
        if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n)))
            return abandon("Write error on " + NamePart(dst) + ".");
        BytesCopied += n;
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    if (::close(out.release()) != 0) {
        // close can report a delayed write failure (for example on NFS).
        ::unlink(dst.c_str());
        BytesCopied = copiedBefore;
        bytes.Abandon();
        return Fail("Write error on " + NamePart(dst) + ".");
    }
    bytes.Done();
    return true;
}

bool TFileOperation::MovePath(const std::string& src, const std::string& dst, bool overwrite)
{
    struct stat st { };
    if (!LStat(src, st))
        return Fail("Cannot find " + NamePart(src) + ".");
    if (S_ISLNK(st.st_mode) || HasLinkExtension(src) || HasLinkExtension(dst))
        return Fail("\"Link\" files are prohibited.");
    if (IsProtected(src))
        return Fail("Cannot move " + NamePart(src) + ".");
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
    if (LStat(dst, dt) && (!overwrite || S_ISDIR(dt.st_mode) || S_ISDIR(st.st_mode)))
        return Fail(NamePart(dst) + " already exists.");
    int64_t size = TreeSize(src, Cancel);
    TFileBytes bytes(Quota);
    if (!bytes.Reserve(size)) {
        QuotaExceeded = true;
        return Fail("Quota exceeded.");
    }
    ForgetPathChecks();
    if (::rename(src.c_str(), dst.c_str()) == 0) {
        BytesCopied += size;
        bytes.Written(size);
        bytes.Done();
        return true;
    }
    bytes.Abandon();
    if (errno != EXDEV)
        return Fail("Cannot move " + NamePart(src) + ".");
    // Another file system: copy, then remove the source.
    if (!CopyPath(src, dst, overwrite))
        return false;
    return DeletePath(src);
}

// -------------------------------------------------------------- TFileCopyNew

void TFileCopyNew::ReportError(const std::string& Message)
{
    if (OnError)
        OnError(this, Message);
    else
        throw std::runtime_error(Message);
}

void TFileCopyNew::AddProgressLine(const std::string& Text)
{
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
    stop_ = false;
    if (!CopyFiles(SourceFile, TargetFile))
        ReportError("Execution failed :" + SourceFile + " -> " + TargetFile);
}

bool TFileCopyNew::CopyFiles(const std::string& Source, const std::string& Target)
{
    std::string mask = NamePart(Source);
    if (mask.find('*') == std::string::npos) {
        CopyOne(Source, Target);
        if (Memo)
            Memo->push_back("Ok - " + Source);
        return true;
    }
    std::string folder = FolderPart(Source);
    std::string tfolder = FolderPart(Target);

    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (MatchFileName(n, mask))
            names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (Stopped())
            break;
        std::string src = (folder == "/" ? "" : folder) + "/" + n;
        std::string dst = (tfolder == "/" ? "" : tfolder) + "/" + n;
        struct stat ts { };
        if (!LStat(tfolder, ts)) {
            ForgetPathChecks();
            fs::create_directories(tfolder, ec);
        } else if (!S_ISDIR(ts.st_mode)) {
            Skip(src, "Error Creating Target  File " + n + ".");
            ++FailedCount;
            continue;
        }
        struct stat st { };
        if (!LStat(src, st))
            continue;
        if (S_ISLNK(st.st_mode) || HasLinkExtension(n)) {
            Skip(src, "\"Link\" files are prohibited.");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!IncludeSubFolders)
                continue;
            fs::path canSrc = fs::weakly_canonical(folder, ec);
            fs::path canDst = fs::weakly_canonical(tfolder, ec);
            if (PathIsWithin(canDst.string(), canSrc.string())) {
                ReportError("ERROR : folder recursion\r\rCan't copy !");
                return false;
            }
            struct stat ds { };
            ForgetPathChecks();
            if (LStat(dst, ds) ? !S_ISDIR(ds.st_mode) : ::mkdir(dst.c_str(), 0755) != 0) {
                Skip(src, "Error Creating Target  File " + n + ".");
                ++FailedCount;
                continue;
            }
            if (!CopyFiles(src + "/" + mask, dst + "/"))
                return false;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            Skip(src, "Error Opening Source File " + n + ".");
            continue;
        }
        CopyOne(src, dst);
        AddProgressLine("Ok - " + src);
    }
    return true;
}

bool TFileCopyNew::CopyOne(const std::string& Source, const std::string& Target)
{
    std::string srcName = NamePart(Source), dstName = NamePart(Target);
    if (Source == Target) {
        Skip(Source, "Source and Target are the same file.");
        return false;
    }
    Fd in(::open(Source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Skip(Source, "Error Opening Source File " + srcName + ".");
        return false;
    }
    if (HasLinkExtension(Source) || HasLinkExtension(Target)) {
        Skip(Source, "\"Link\" files are prohibited.");
        return false;
    }
    struct stat ts { };
    if (::stat(Target.c_str(), &ts) == 0 && ts.st_dev == st.st_dev && ts.st_ino == st.st_ino) {
        Skip(Source, "Source and Target are the same file.");
        return false;
    }
    int64_t replaced = 0;
    if (::lstat(Target.c_str(), &ts) == 0) {
        replaced = S_ISREG(ts.st_mode) ? ts.st_size : 0;
        bool allow = false;
        if (OnOverriding)
            OnOverriding(this, allow);
        if (!allow) {
            Skip(Source, "Target File Already Exists " + dstName + ".");
            return false;
        }
    }
    TFileBytes bytes(Quota);
    const int64_t copiedBefore = BytesCopied;
    if (!bytes.Reserve(st.st_size, replaced)) {
        QuotaExceeded = true;
        stop_ = true;
        Skip(Source, "Maximum quota exceeded.");
        return false;
    }
    // O_NOFOLLOW: an existing link at the target is never written through.
    ForgetPathChecks();
    Fd out(::open(Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out) {
        Skip(Source, "Error Creating Target  File " + dstName + ".");
        return false;
    }
    bytes.Truncated();
    auto fail = [&](const std::string& reason) {
        out.reset();
        ::unlink(Target.c_str());
        BytesCopied = copiedBefore;
        bytes.Abandon();
        ++FailedCount;
        Skip(Source, reason);
        return false;
    };
    const double size = static_cast<double>(st.st_size);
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
        if (!bytes.Written(n)) {
            QuotaExceeded = true;
            stop_ = true;
            return fail("Maximum quota exceeded.");
        }
        readPct += step;
        if (OnCopyProgress)
            OnCopyProgress(this, pct(readPct), pct(writePct));
        if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n)))
            return fail("Write Error On Target " + dstName + ".");
        writePct += step;
        if (OnCopyProgress)
            OnCopyProgress(this, pct(readPct), pct(writePct));
        BytesCopied += n;
    }
    if (::close(out.release()) != 0) {
        ::unlink(Target.c_str());
        BytesCopied = copiedBefore;
        bytes.Abandon();
        ++FailedCount;
        Skip(Source, "Write Error On Target " + dstName + ".");
        return false;
    }
    bytes.Done();
    if (OnFileCopied)
        OnFileCopied(this, srcName);
    if (OnCopyProgress)
        OnCopyProgress(this, 100, 100);
    return true;
}

} // namespace pellom
