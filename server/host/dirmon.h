// Folder change monitor. A worker thread waits on inotify and reports each
// batch of changes to the owner's thread through a queued call, where
// DoDirChange runs the handler. A file counts as changed when it is complete:
// closed after writing or moved in. Renames away and deletions are reported
// too (so snapshots can forget the name), as changes of kind Removed.
#pragma once
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellom {

enum TDirMonValue : uint32_t {
    dmcFileName = 1,
    dmcDirName = 2,
    dmcAttributes = 4,
    dmcSize = 8,
    dmcLastWrite = 16,
    dmcSecurity = 256,
};
using TDirMonType = uint32_t; // set of TDirMonValue

class EDirMonError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One change seen by the worker.
struct TDirChange {
    // Arrived: closed after writing or moved in (a new folder for folders);
    // Removed: deleted or moved away; Changed: attributes or size;
    // Overflow: the kernel dropped events, rescan the folder.
    enum Kind { Arrived, Removed, Changed, Overflow };
    Kind What = Arrived;
    std::string Name; // path relative to Directory ("sub/name" when nested)
    bool IsDir = false;
};

class TDirMon : public QObject {
    Q_OBJECT
public:
    explicit TDirMon(QObject* owner = nullptr);
    ~TDirMon() override;

    // Non-zero while the worker runs.
    uint64_t ThreadHandle() const;
    bool Running() const { return running_; }
    // Started and watching its folder (not missing, not gone since).
    bool Watching() const { return watching_.load(); }

    const std::string& Directory() const { return directory_; }
    void SetDirectory(const std::string& dir);
    TDirMonType NotifyFilter() const { return filter_; }
    void SetNotifyFilter(TDirMonType filter);
    bool Nested() const { return nested_; }
    void SetNested(bool nested) { nested_ = nested; }

    std::function<void(TDirMon&)> OnDirChange;
    std::function<void(TDirMon&)> OnStart;
    std::function<void(TDirMon&)> OnStop;
    // The folder could not be watched; the monitor stays started but reports
    // nothing. Gets the text to log.
    std::function<void(TDirMon&, const std::string&)> OnError;

    // The changes of the notification being handled (valid inside
    // OnDirChange).
    const std::vector<TDirChange>& Changes() const { return changes_; }

    // Free slot for the owner (the page keeps its snapshot here).
    std::shared_ptr<void> Tag;

    void Start();
    void Stop();

protected:
    virtual void DoDirChange();
    virtual void DoStart();
    virtual void DoStop();

private:
    void Deliver(uint64_t generation, std::vector<TDirChange> changes);
    void ReportError(const std::string& text);
    void Join();

    std::string directory_;
    TDirMonType filter_ = dmcFileName;
    bool nested_ = false;
    bool running_ = false;
    uint64_t generation_ = 0;
    std::vector<TDirChange> changes_;

    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::thread worker_;
    std::atomic<uint64_t> threadId_{0};
    std::atomic<bool> watching_{false};
};

// The inotify mask that stands for a filter.
uint32_t DirMonInotifyMask(TDirMonType filter, bool nested);

} // namespace pellom
