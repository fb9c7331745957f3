// The quota count of an account: the bytes it uses below its home folder,
// shared by all its sessions and by the workers they start.
//
// The count follows the disk exactly: every change a writer makes to a file
// (a block written, a truncation, a removal, a rename across the home's
// edge) runs under the count's one lock, with the bytes it affects measured
// on disk just before and just after it, and the count moves by the
// difference. A file replaced, grown, emptied, removed or moved by another
// session meanwhile is therefore never counted twice nor lost. The same
// lock checks the room: a change that would cross the quota doesn't run.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>

namespace pellom {

class TQuotaCount {
public:
    // home: the folder whose files it totals ("": everything counts).
    explicit TQuotaCount(std::string home = {}) : home_(std::move(home)) { }
    const std::string& Home() const { return home_; }
    // Whether the file or folder at local is one the count totals.
    bool Counts(const std::string& local) const;

    // Bytes in use below the home folder.
    int64_t Used() const;
    // Bytes set aside for writes under way (TQuotaDraw::Reserve).
    int64_t Reserved() const;
    // A new count is unknown until its first size scan has given it (or Set).
    bool Known() const;
    // Waits at most ms until the count is known; false when it is not (a
    // scan failed or took too long).
    bool WaitKnown(int ms);
    // Adds (or with a negative n takes off) bytes without a limit.
    void Add(int64_t n);
    void Set(int64_t n);

    // Writers between these two: a size scan that overlaps one can't tell
    // which of their bytes it saw.
    void WriterBegins();
    void WriterEnds();

    // A size scan of the home folder: ScanBegins gives a mark, ScanDone
    // takes the total when nothing changed meanwhile and returns true;
    // otherwise it keeps the count (or, before the first total, an estimate)
    // and returns false (the caller scans again).
    uint64_t ScanBegins();
    bool ScanDone(uint64_t mark, int64_t total);
    // A scan failed: writers waiting for the count give up.
    void ScanFailed();

private:
    friend class TQuotaDraw;
    friend class TQuotaFile;
    struct TOpenFile {
        bool counts = true;
        int writers = 0;
    };

    const std::string home_;
    mutable std::mutex lock_;
    std::condition_variable settled_;
    bool failed_ = false;
    int64_t used_ = 0; // may dip below 0 while unknown (removals before the first scan)
    int64_t reserved_ = 0;
    int writers_ = 0;
    uint64_t changes_ = 0;
    bool known_ = false; // a scan (or Set) has given the count
    // Files open for writing, by device and inode: whether each lies below
    // the home now (a rename across its edge changes that).
    std::map<std::pair<dev_t, ino_t>, TOpenFile> open_;
};

// Whether the file or folder at local counts toward the quota of the
// account with this home folder: only what lies below the home does, as
// only that is what the size scan at login totals (an alias outside the
// home is not part of it). An empty home counts everything.
bool CountsTowardQuota(const std::string& home, const std::string& local);

// One job's draw on an account's count (no count: no limit, and every
// change simply runs). It counts as a writer for as long as it lives. A
// draw that may wait (a worker's) waits for a count that is not known yet;
// one that may not (on a protocol thread) is refused.
class TQuotaDraw {
public:
    TQuotaDraw() = default;
    TQuotaDraw(std::shared_ptr<TQuotaCount> count, int64_t limit, bool mayWait = true);
    ~TQuotaDraw();
    TQuotaDraw(const TQuotaDraw&) = delete;
    TQuotaDraw& operator=(const TQuotaDraw&) = delete;

    bool Limited() const { return count_ != nullptr; }
    const std::shared_ptr<TQuotaCount>& Count() const { return count_; }
    // Whether local is where the count totals (true without a count).
    bool Counts(const std::string& local) const { return !count_ || count_->Counts(local); }

    // Sets n bytes of room aside for writes to come (a file whose size is
    // known before it is written); false: they would cross the quota.
    // Writes of this draw use what is set aside first.
    bool Reserve(int64_t n);
    // Gives back what is set aside and not yet written.
    void Release();
    // How far this draw's changes moved the count (growth less what they freed).
    int64_t Net() const { return net_; }

    // One change on disk as one step with the count: under the count's
    // lock, Measure gives the counted bytes the change affects, before and
    // after Change; the count moves by the difference. Need (called right
    // after the first Measure, with its result) is the growth Change may
    // cause at most: beyond what this draw set aside it must fit the
    // quota, else Change does not run and Apply returns false. An exception
    // of Change is passed on after the count took what it did.
    bool Apply(const std::function<int64_t()>& Measure, const std::function<int64_t(int64_t before)>& Need,
               const std::function<void()>& Change);
    // Removes name (anything but a folder) from the folder dir; a regular
    // file's bytes leave the count when counts is set. False with errno
    // when the removal failed.
    bool Unlink(int dir, const std::string& name, bool counts);
    // Inside a Change only: the file of that device and inode, which may
    // be open for writing, now lies on the counted side (or not).
    void MovedWhileLocked(dev_t dev, ino_t ino, bool counts);

private:
    std::shared_ptr<TQuotaCount> count_;
    int64_t limit_ = -1;
    int64_t net_ = 0;
    int64_t mine_ = 0; // set aside by this draw
    bool mayWait_ = true;
};

// A regular file a job writes through fd: every change of it moves the
// count by the file's real growth, measured through fd under the count's
// lock, while it lies below the home (moved across the home's edge by
// anyone of the account, it counts from then on as where it lies; removed
// meanwhile, it counts nothing more).
class TQuotaFile {
public:
    // draw null (or without a count): changes simply run.
    TQuotaFile(TQuotaDraw* draw, int fd, bool counts);
    ~TQuotaFile();
    TQuotaFile(const TQuotaFile&) = delete;
    TQuotaFile& operator=(const TQuotaFile&) = delete;

    // Write puts n bytes at offset (throwing on failure); false: they would
    // cross the quota, and nothing was written.
    bool Write(int64_t offset, int64_t n, const std::function<void()>& write);
    // Any other change (a truncation): it frees bytes, it needs no room.
    void Change(const std::function<void()>& change);

private:
    // The file's bytes as the count holds them (size: its size when counted).
    int64_t CountedLocked(int64_t* size) const;

    TQuotaDraw* draw_;
    TQuotaCount* count_;
    int fd_;
    bool counts_;
    std::pair<dev_t, ino_t> key_{};
    bool tracked_ = false;
};

// The quota side of a job writing one file whose size is known first (a
// copy, an extracted entry, a list): its bytes are set aside before the
// file is opened; each write and the truncation then go through the count.
// A file left unfinished is removed, and what it took goes back.
class TFileBytes {
public:
    explicit TFileBytes(TQuotaDraw* draw, bool counts = true) : draw_(draw), counts_(counts) { }
    ~TFileBytes() { Abandon(); }
    TFileBytes(const TFileBytes&) = delete;
    TFileBytes& operator=(const TFileBytes&) = delete;
    // Before the file is opened: n bytes will replace a file of replaced bytes.
    bool Reserve(int64_t n, int64_t replaced = 0)
    {
        return !draw_ || draw_->Reserve(std::max<int64_t>(0, n - replaced));
    }
    // The file is open as fd, named name in the folder dir (kept open by
    // the caller); it is emptied here. False with errno when that fails.
    bool Open(int dir, const std::string& name, int fd);
    // Writes all n bytes at the end of what was written. False: the quota
    // refused them (QuotaRefused()) or the write failed (errno).
    bool Write(const char* buf, size_t n);
    bool QuotaRefused() const { return refused_; }
    // The file is finished: what is set aside and unused goes back.
    void Done();
    // The file is not finished: it is removed (when it was opened here) and
    // everything it took goes back.
    void Abandon();

private:
    TQuotaDraw* draw_;
    bool counts_;
    std::unique_ptr<TQuotaFile> file_;
    int dir_ = -1;
    std::string name_;
    int fd_ = -1;
    int64_t written_ = 0;
    bool refused_ = false;
    bool finished_ = false;
};

} // namespace pellom
