/*
 * Turns a transfer's running byte total into pauses that hold it near a byte rate, and rations log
 * lines with token buckets. TSMThrottle measures bytes and milliseconds once every granularity_
 * calls, and DelayStep derives each pause from the last measured interval. TLogLineBudget refills
 * tokens by elapsed milliseconds, up to its burst. TPreLoginLogRation keeps one such budget per
 * peer plus a shared one for all peers, all under one mutex, and forgets peers that have been idle
 * long enough to refill.
 */
#include "server/session/throttle.h"

#include "platform/datetime.h"

#include <algorithm>

namespace pellom {

void TSMThrottle::Reset()
{
    counter_ = 0;
    granularity_ = 1;
    measuredTick_ = 0;
    measuredPos_ = 0;
    limit_ = 0;
    lastDelay_ = 0;
    lastBytes_ = 0;
    prevPos_ = 0;
    intervalBytes_ = 5;
    intervalMs_ = 1;
    carry_ = 0;
}

int64_t TSMThrottle::Throttle(int64_t ByteCount, int64_t LimitPerSecond)
{
    return Throttle(ByteCount, LimitPerSecond, TickCount());
}

int64_t TSMThrottle::Throttle(int64_t ByteCount, int64_t LimitPerSecond, int64_t Now)
{
    int64_t delay = 0;
    // Bytes moved since the previous call; DelayStep uses it to step measuredPos_ back over the
    // latest block.
    lastBytes_ = ByteCount - prevPos_;
    // While measuredPos_ is zero, no interval is measured; a call only records the position
    // through the granularity_ == 1 branch below.
    if (measuredPos_ != 0) {
        if (++counter_ >= granularity_) {
            counter_ = 0;
            intervalBytes_ = ByteCount - measuredPos_;
            intervalMs_ = Now - measuredTick_;
            // Forcing at least 1 ms keeps the rate division in DelayStep finite.
            if (intervalMs_ < 1)
                intervalMs_ = 1;
            measuredTick_ = Now;
            measuredPos_ = ByteCount;
            if (LimitPerSecond != -1 && LimitPerSecond > 0)
                delay = DelayStep(ByteCount, LimitPerSecond);
        }
    }
    prevPos_ = ByteCount;
    // At granularity 1 every call starts a new interval; coarser granularity moves the start only
    // at a measurement.
    if (granularity_ == 1) {
        measuredTick_ = Now;
        measuredPos_ = ByteCount;
    }
    return delay;
}

int64_t TSMThrottle::DelayStep(int64_t ByteCount, int64_t LimitPerSecond)
{
    int64_t delay;
    // Same limit as before: the previous delay is scaled by measured rate over target rate, and
    // carry_ keeps the fraction lost to truncation. For example, lastDelay_ 10, a rate of 2
    // bytes/ms and a limit of 1000/s give 10*2/1 = 20 ms.
    if (LimitPerSecond == limit_) {
        double rate = static_cast<double>(intervalBytes_) / static_cast<double>(intervalMs_);
        if (rate == 0)
            rate = 0.001;
        const double last = lastDelay_ == 0 ? 1.0 : static_cast<double>(lastDelay_);
        const double d = last * rate / (static_cast<double>(LimitPerSecond) / 1000.0) + carry_;
        delay = static_cast<int64_t>(d);
        carry_ = d - static_cast<double>(delay);
    } else {
        limit_ = LimitPerSecond;
        // New limit: take a direct first delay and pick a granularity from it. For example, 5
        // bytes at 1000/s gives 5 ms, so granularity 30; the per-granule rate of 33.3/s then gives
        // 150 ms.
        delay = intervalBytes_ * 1000 / LimitPerSecond;
        granularity_ = delay < 3 ? 50 : delay <= 5 ? 30 : delay <= 10 ? 10 : 1;
        if (granularity_ > 1) {
            counter_ = 0;
            const double perGranule = static_cast<double>(LimitPerSecond) / granularity_;
            delay = static_cast<int64_t>(static_cast<double>(intervalBytes_) * 1000.0 / perGranule);
            measuredPos_ = ByteCount - lastBytes_;
        }
        // Any first delay above 10 s is cut to 5 s.
        if (delay > 10000)
            delay = 5000;
    }
    if (delay < 0)
        delay = 0;
    lastDelay_ = delay;
    return delay;
}

} // namespace pellom

namespace pellom {

bool TLogLineBudget::Take()
{
    return Take(TickCount());
}

bool TLogLineBudget::Take(int64_t NowMs)
{
    // Refill only when time moves forward; lastMs_ < 0 means never used, and tokens start full.
    if (lastMs_ >= 0 && NowMs > lastMs_)
        tokens_ = std::min(burst_, tokens_ + double(NowMs - lastMs_) * perSecond_ / 1000.0);
    // lastMs_ never moves back, so an earlier NowMs adds nothing.
    if (lastMs_ < 0 || NowMs > lastMs_)
        lastMs_ = NowMs;
    if (tokens_ < 1) {
        ++leftOut_;
        return false;
    }
    tokens_ -= 1;
    return true;
}

bool TLogLineBudget::Has(int64_t NowMs) const
{
    double tokens = tokens_;
    if (lastMs_ >= 0 && NowMs > lastMs_)
        tokens = std::min(burst_, tokens + double(NowMs - lastMs_) * perSecond_ / 1000.0);
    return tokens >= 1;
}

int64_t TLogLineBudget::TakeLeftOut()
{
    const int64_t n = leftOut_;
    leftOut_ = 0;
    return n;
}

TPreLoginLogRation::TVerdict TPreLoginLogRation::Take(const std::string& Peer)
{
    return Take(Peer, TickCount());
}

TPreLoginLogRation::TVerdict TPreLoginLogRation::Take(const std::string& Peer, int64_t NowMs)
{
    std::lock_guard<std::mutex> g(lock_);
    // Pruning runs only when the map is full and this peer would add an entry.
    if (peers_.size() >= KeptAddresses && !peers_.count(Peer))
        Prune(NowMs);
    TEntry& e = peers_[Peer];
    e.LastMs = std::max(e.LastMs, NowMs);
    TVerdict v;
    // Short-circuit: the shared budget is charged only when the peer's own budget lets the line
    // through.
    v.Write = e.Budget.Take(NowMs) && all_.Take(NowMs);
    if (!v.Write)
        ++e.LeftOut;
    // The budgets' own counts are dropped; the entry's LeftOut is what gets reported.
    e.Budget.TakeLeftOut();
    all_.TakeLeftOut();
    if (v.Write && e.LeftOut > 0 && (e.ReportedMs < 0 || NowMs - e.ReportedMs >= ReportEveryMs)) {
        v.LeftOut = e.LeftOut;
        e.LeftOut = 0;
        e.ReportedMs = NowMs;
    }
    return v;
}

bool TPreLoginLogRation::FirstRefusalOfBan(const std::string& Peer)
{
    return FirstRefusalOfBan(Peer, TickCount());
}

bool TPreLoginLogRation::FirstRefusalOfBan(const std::string& Peer, int64_t NowMs)
{
    std::lock_guard<std::mutex> g(lock_);
    if (peers_.size() >= KeptAddresses && !peers_.count(Peer))
        Prune(NowMs);
    TEntry& e = peers_[Peer];
    // Past the address's own ration: a banned client reconnecting faster
    // than it refills would keep its ban untold. Once per ban, within the
    // budget of all addresses.
    if (e.BanTold || !all_.Has(NowMs))
        return false;
    // Has just succeeded under the same lock, so this take succeeds.
    all_.Take(NowMs);
    e.BanTold = true;
    return true;
}

void TPreLoginLogRation::NotBanned(const std::string& Peer)
{
    std::lock_guard<std::mutex> g(lock_);
    if (auto it = peers_.find(Peer); it != peers_.end())
        it->second.BanTold = false;
}

size_t TPreLoginLogRation::Addresses() const
{
    std::lock_guard<std::mutex> g(lock_);
    return peers_.size();
}

void TPreLoginLogRation::Prune(int64_t NowMs)
{
    // A budget idle that long is full again: forgetting it changes nothing
    // but the count of lines still to tell and whether a ban was told.
    const int64_t refillMs = int64_t(TLogLineBudget::kBurst * 1000 / TLogLineBudget::kPerSecond);
    std::erase_if(peers_, [&](const auto& p) { return NowMs - p.second.LastMs >= refillMs; });
    // Clearing the map is the fallback when every known peer is still active.
    if (peers_.size() >= MostAddresses)
        peers_.clear();
}

} // namespace pellom
