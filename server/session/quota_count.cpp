#include "server/session/quota_count.h"
#include "platform/containment.h"
#include "platform/pathparts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {
// The size scan at login is bounded by its own time-out.
constexpr int kScanWaitMs = 30000;
} // namespace

bool TQuotaCount::Counts(const std::string& local) const
{
    return CountsTowardQuota(home_, local);
}

int64_t TQuotaCount::Used() const
{
    std::lock_guard<std::mutex> g(lock_);
    return std::max<int64_t>(0, used_);
}

int64_t TQuotaCount::Reserved() const
{
    std::lock_guard<std::mutex> g(lock_);
    return reserved_;
}

bool TQuotaCount::Known() const
{
    std::lock_guard<std::mutex> g(lock_);
    return known_;
}

bool TQuotaCount::WaitKnown(int ms)
{
    std::unique_lock<std::mutex> g(lock_);
    settled_.wait_for(g, std::chrono::milliseconds(ms), [this] { return known_ || failed_; });
    return known_;
}

void TQuotaCount::Add(int64_t n)
{
    std::lock_guard<std::mutex> g(lock_);
    used_ += n;
    if (known_)
        used_ = std::max<int64_t>(0, used_);
    ++changes_;
}

void TQuotaCount::Set(int64_t n)
{
    std::lock_guard<std::mutex> g(lock_);
    used_ = std::max<int64_t>(0, n);
    known_ = true;
    failed_ = false;
    ++changes_;
    settled_.notify_all();
}

void TQuotaCount::WriterBegins()
{
    std::lock_guard<std::mutex> g(lock_);
    ++writers_;
    ++changes_;
}

void TQuotaCount::WriterEnds()
{
    std::lock_guard<std::mutex> g(lock_);
    --writers_;
    ++changes_;
}

uint64_t TQuotaCount::ScanBegins()
{
    std::lock_guard<std::mutex> g(lock_);
    // A writer already at work makes this scan inexact from the start.
    return writers_ > 0 ? ~uint64_t{0} : changes_;
}

bool TQuotaCount::ScanDone(uint64_t mark, int64_t total)
{
    std::lock_guard<std::mutex> g(lock_);
    const bool exact = writers_ == 0 && mark == changes_;
    // Otherwise the scan may have seen bytes that went meanwhile, or missed
    // some that came: a known count, which every change of the account's
    // writers moved exactly, stays as it is until a quiet scan (one that
    // also sees what others changed on disk). A count no scan has set yet
    // holds only what changed since the login.
    if (exact)
        used_ = std::max<int64_t>(0, total);
    else if (!known_)
        used_ = std::max<int64_t>(0, used_ + std::max<int64_t>(0, total));
    known_ = true;
    failed_ = false;
    settled_.notify_all();
    return exact;
}

void TQuotaCount::ScanFailed()
{
    std::lock_guard<std::mutex> g(lock_);
    failed_ = true;
    settled_.notify_all();
}

// ---------------------------------------------------------------- TQuotaDraw

TQuotaDraw::TQuotaDraw(std::shared_ptr<TQuotaCount> count, int64_t limit, bool mayWait)
    : count_(std::move(count)), limit_(limit), mayWait_(mayWait)
{
    if (count_)
        count_->WriterBegins();
}

TQuotaDraw::~TQuotaDraw()
{
    if (!count_)
        return;
    Release();
    count_->WriterEnds();
}

bool TQuotaDraw::Reserve(int64_t n)
{
    if (!count_ || n <= 0)
        return true;
    if (mayWait_ && !count_->Known() && !count_->WaitKnown(kScanWaitMs))
        return false;
    std::lock_guard<std::mutex> g(count_->lock_);
    if (!count_->known_ || count_->used_ + count_->reserved_ + n > limit_)
        return false;
    count_->reserved_ += n;
    mine_ += n;
    return true;
}

void TQuotaDraw::Release()
{
    if (!count_ || mine_ == 0)
        return;
    std::lock_guard<std::mutex> g(count_->lock_);
    count_->reserved_ -= mine_;
    mine_ = 0;
}

bool TQuotaDraw::Apply(const std::function<int64_t()>& Measure, const std::function<int64_t(int64_t)>& Need,
                       const std::function<void()>& Change)
{
    if (!count_) {
        Change();
        return true;
    }
    if (mayWait_ && !count_->Known())
        count_->WaitKnown(kScanWaitMs);
    TQuotaCount& c = *count_;
    std::lock_guard<std::mutex> g(c.lock_);
    const int64_t before = Measure();
    const int64_t extra = std::max<int64_t>(0, (Need ? Need(before) : 0) - mine_);
    if (extra > 0 && (!c.known_ || c.used_ + c.reserved_ + extra > limit_))
        return false;
    // The room this change may need is held while it runs; what it did
    // not use goes back right after.
    const int64_t had = mine_;
    mine_ += extra;
    c.reserved_ += extra;
    std::exception_ptr failure;
    try {
        Change();
    } catch (...) {
        failure = std::current_exception();
    }
    const int64_t delta = Measure() - before;
    c.used_ += delta;
    if (c.known_)
        c.used_ = std::max<int64_t>(0, c.used_);
    net_ += delta;
    const int64_t used = std::clamp<int64_t>(delta, 0, mine_);
    mine_ -= used;
    c.reserved_ -= used;
    if (mine_ > had) {
        c.reserved_ -= mine_ - had;
        mine_ = had;
    }
    ++c.changes_;
    if (failure)
        std::rethrow_exception(failure);
    return true;
}

bool TQuotaDraw::Unlink(int dir, const std::string& name, bool counts)
{
    int err = 0;
    bool removed = false;
    Apply(
        [&]() -> int64_t {
            struct stat st { };
            if (!counts || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                return 0;
            return static_cast<int64_t>(st.st_size);
        },
        nullptr,
        [&] {
            removed = ::unlinkat(dir, name.c_str(), 0) == 0;
            err = removed ? 0 : errno;
        });
    errno = err;
    return removed;
}

void TQuotaDraw::MovedWhileLocked(dev_t dev, ino_t ino, bool counts)
{
    if (!count_)
        return;
    if (auto it = count_->open_.find({dev, ino}); it != count_->open_.end())
        it->second.counts = counts;
}

// ---------------------------------------------------------------- TQuotaFile

TQuotaFile::TQuotaFile(TQuotaDraw* draw, int fd, bool counts)
    : draw_(draw && draw->Limited() ? draw : nullptr), count_(draw_ ? draw_->Count().get() : nullptr), fd_(fd),
      counts_(counts)
{
    struct stat st { };
    if (!count_ || ::fstat(fd_, &st) != 0)
        return;
    key_ = {st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> g(count_->lock_);
    auto [it, fresh] = count_->open_.try_emplace(key_);
    // A second writer of the same file sees it where the first does.
    if (fresh)
        it->second.counts = counts_;
    ++it->second.writers;
    tracked_ = true;
}

TQuotaFile::~TQuotaFile()
{
    if (!tracked_)
        return;
    std::lock_guard<std::mutex> g(count_->lock_);
    if (auto it = count_->open_.find(key_); it != count_->open_.end() && --it->second.writers <= 0)
        count_->open_.erase(it);
}

int64_t TQuotaFile::CountedLocked(int64_t* size) const
{
    struct stat st { };
    // Removed meanwhile: its bytes left the count with its name.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0)
        return 0;
    bool counts = counts_;
    if (auto it = count_->open_.find({st.st_dev, st.st_ino}); it != count_->open_.end())
        counts = it->second.counts;
    if (!counts)
        return 0;
    if (size)
        *size = static_cast<int64_t>(st.st_size);
    return static_cast<int64_t>(st.st_size);
}

bool TQuotaFile::Write(int64_t offset, int64_t n, const std::function<void()>& write)
{
    if (!draw_) {
        write();
        return true;
    }
    // The size before the write tells what it may add: only a counted
    // file needs room, and only for what it writes past its end.
    int64_t size = -1;
    bool first = true;
    return draw_->Apply(
        [&] {
            const int64_t now = CountedLocked(first ? &size : nullptr);
            first = false;
            return now;
        },
        [&](int64_t) { return size < 0 ? 0 : offset + n - size; }, write);
}

void TQuotaFile::Change(const std::function<void()>& change)
{
    if (!draw_) {
        change();
        return;
    }
    draw_->Apply([this] { return CountedLocked(nullptr); }, nullptr, change);
}

// ---------------------------------------------------------------- TFileBytes

bool TFileBytes::Open(int dir, const std::string& name, int fd)
{
    dir_ = dir;
    name_ = name;
    fd_ = fd;
    file_ = std::make_unique<TQuotaFile>(draw_, fd, counts_);
    int err = 0;
    file_->Change([&] {
        if (::ftruncate(fd, 0) != 0)
            err = errno;
    });
    if (err != 0)
        dir_ = -1; // not emptied: left as it was
    errno = err;
    return err == 0;
}

bool TFileBytes::Write(const char* buf, size_t n)
{
    int err = 0;
    const bool room = file_->Write(written_, static_cast<int64_t>(n), [&] {
        size_t left = n;
        const char* p = buf;
        while (left > 0) {
            const ssize_t w = ::pwrite(fd_, p, left, static_cast<off_t>(written_));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                err = w < 0 ? errno : ENOSPC;
                return;
            }
            p += w;
            left -= static_cast<size_t>(w);
            written_ += w;
        }
    });
    if (!room) {
        refused_ = true;
        return false;
    }
    errno = err;
    return err == 0;
}

void TFileBytes::Done()
{
    finished_ = true;
    file_.reset();
    if (draw_)
        draw_->Release();
}

void TFileBytes::Abandon()
{
    if (finished_)
        return;
    finished_ = true;
    if (dir_ >= 0) {
        if (draw_)
            draw_->Unlink(dir_, name_, counts_);
        else
            ::unlinkat(dir_, name_.c_str(), 0);
    }
    file_.reset();
    if (draw_)
        draw_->Release();
}

bool CountsTowardQuota(const std::string& home, const std::string& local)
{
    if (home.empty())
        return true;
    // The entry's folder decides: a link in the home counts as the link
    // (nothing), never as what it leads to.
    return LiesInside(FolderPart(StripTrailingSlashes(local)), home);
}

} // namespace pellom
