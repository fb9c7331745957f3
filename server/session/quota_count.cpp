#include "server/session/quota_count.h"
#include "platform/containment.h"
#include "platform/pathparts.h"

#include <algorithm>
#include <chrono>

namespace pellom {

int64_t TQuotaCount::Used() const
{
    std::lock_guard<std::mutex> g(lock_);
    return used_;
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

bool TQuotaCount::Take(int64_t n, int64_t limit)
{
    std::lock_guard<std::mutex> g(lock_);
    if (n > 0 && (!known_ || used_ + n > limit))
        return false;
    used_ = std::max<int64_t>(0, used_ + n);
    ++changes_;
    return true;
}

void TQuotaCount::Add(int64_t n)
{
    std::lock_guard<std::mutex> g(lock_);
    used_ = std::max<int64_t>(0, used_ + n);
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
    // Otherwise bytes may have been seen twice or not yet: too much is
    // safer than too little until a quiet scan tells. A count no scan has
    // set yet holds only what was added since the login.
    if (exact)
        used_ = std::max<int64_t>(0, total);
    else
        used_ = known_ ? std::max(used_, total) : used_ + std::max<int64_t>(0, total);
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

TQuotaDraw::TQuotaDraw(std::shared_ptr<TQuotaCount> count, int64_t limit, bool mayWait)
    : count_(std::move(count)), limit_(limit), mayWait_(mayWait)
{
    if (count_)
        count_->WriterBegins();
}

TQuotaDraw::~TQuotaDraw()
{
    if (count_)
        count_->WriterEnds();
}

bool TQuotaDraw::Take(int64_t n)
{
    if (!count_ || n <= 0)
        return true;
    // The size scan at login is bounded by its own time-out.
    constexpr int kScanWaitMs = 30000;
    if (mayWait_ && !count_->Known() && !count_->WaitKnown(kScanWaitMs))
        return false;
    if (!count_->Take(n, limit_))
        return false;
    net_ += n;
    return true;
}

void TQuotaDraw::Give(int64_t n)
{
    if (!count_ || n <= 0)
        return;
    count_->Add(-n);
    net_ -= n;
}

void TQuotaDraw::Settle(int64_t realGrowth)
{
    if (!count_)
        return;
    count_->Add(realGrowth - net_);
    net_ = realGrowth;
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
