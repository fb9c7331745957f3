// The quota count of an account: the bytes it uses below its home folder,
// shared by all its sessions and by the workers they start. A writer takes
// the bytes it is about to write before it writes them, against the limit,
// in one step, so parallel writers can't each spend the same room.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace pellom {

class TQuotaCount {
public:
    int64_t Used() const;
    // A new count is unknown until its first size scan has given it (or Set).
    bool Known() const;
    // Waits at most ms until the count is known; false when it is not (a
    // scan failed or took too long).
    bool WaitKnown(int ms);
    // Adds n bytes when the count is known and stays within limit; false
    // (nothing added) otherwise.
    bool Take(int64_t n, int64_t limit);
    // Adds (or with a negative n takes off) bytes without a limit; the
    // count never goes below 0.
    void Add(int64_t n);
    void Set(int64_t n);

    // Writers between these two: a size scan that overlaps one can't tell
    // which of their bytes it saw.
    void WriterBegins();
    void WriterEnds();

    // A size scan of the home folder: ScanBegins gives a mark, ScanDone
    // takes the total when nothing changed meanwhile and returns true;
    // otherwise it keeps an estimate that is never too small and returns
    // false (the caller scans again).
    uint64_t ScanBegins();
    bool ScanDone(uint64_t mark, int64_t total);
    // A scan failed: writers waiting for the count give up.
    void ScanFailed();

private:
    mutable std::mutex lock_;
    std::condition_variable settled_;
    bool failed_ = false;
    int64_t used_ = 0;
    int writers_ = 0;
    uint64_t changes_ = 0;
    bool known_ = false; // a scan (or Set) has given the count
};

// Whether the file or folder at local counts toward the quota of the
// account with this home folder: only what lies below the home does, as
// only that is what the size scan at login totals (an alias outside the
// home is not part of it). An empty home counts everything.
bool CountsTowardQuota(const std::string& home, const std::string& local);

// One job's draw on an account's count (no count: no limit). It counts as a
// writer for as long as it lives. A draw that may wait (a worker's) waits
// for a count that is not known yet; one that may not (on a protocol
// thread) is refused.
class TQuotaDraw {
public:
    TQuotaDraw() = default;
    TQuotaDraw(std::shared_ptr<TQuotaCount> count, int64_t limit, bool mayWait = true);
    ~TQuotaDraw();
    TQuotaDraw(const TQuotaDraw&) = delete;
    TQuotaDraw& operator=(const TQuotaDraw&) = delete;

    bool Limited() const { return count_ != nullptr; }
    // Takes n bytes before they are written; false: they would cross the quota.
    bool Take(int64_t n);
    // Gives bytes back (a partial file removed, a file truncated or deleted).
    void Give(int64_t n);
    // What this job added so far (taken less given).
    int64_t Net() const { return net_; }
    // Puts the count right once the job's real growth on disk is known.
    void Settle(int64_t realGrowth);

private:
    std::shared_ptr<TQuotaCount> count_;
    int64_t limit_ = -1;
    int64_t net_ = 0;
    bool mayWait_ = true;
};

// The quota side of writing one file: its expected size (less what it
// replaces) is taken before the first byte, more only if it grows; a file
// left unfinished gives back everything it took and the bytes it replaced,
// a finished one what it did not need.
class TFileBytes {
public:
    explicit TFileBytes(TQuotaDraw* draw) : draw_(draw) { }
    ~TFileBytes() { Abandon(); }
    TFileBytes(const TFileBytes&) = delete;
    TFileBytes& operator=(const TFileBytes&) = delete;
    // Before the file is opened: n bytes will replace a file of replaced bytes.
    bool Reserve(int64_t n, int64_t replaced = 0)
    {
        const int64_t need = std::max<int64_t>(0, n - replaced);
        if (draw_ && !draw_->Take(need))
            return false;
        taken_ = need;
        replaced_ = replaced;
        return true;
    }
    // The old file is truncated: its bytes are this file's to account for.
    void Truncated()
    {
        taken_ += replaced_;
        replaced_ = 0;
    }
    // n more bytes are about to be written.
    bool Written(int64_t n)
    {
        if (written_ + n > taken_) {
            if (draw_ && !draw_->Take(written_ + n - taken_))
                return false;
            taken_ = written_ + n;
        }
        written_ += n;
        return true;
    }
    // The file is finished.
    void Done()
    {
        if (draw_)
            draw_->Give(taken_ - written_);
        taken_ = written_ = 0;
        draw_ = nullptr;
    }
    // The file is gone: everything goes back.
    void Abandon()
    {
        if (draw_)
            draw_->Give(taken_);
        taken_ = written_ = 0;
        draw_ = nullptr;
    }

private:
    TQuotaDraw* draw_;
    int64_t taken_ = 0;
    int64_t written_ = 0;
    int64_t replaced_ = 0;
};

} // namespace pellom
