// Which files of a watched folder are new: a snapshot of the folder's file
// names, and the page's set of folder monitors (one per watched folder of the
// event rules of kind 13).
#pragma once
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/host/dirmon.h"

namespace pellom {

class TEvents;

class TMonitorFiles {
public:
    explicit TMonitorFiles(std::string folder); // takes the snapshot

    const std::string& Folder() const { return folder_; }
    void TakeSnapshot();
    // Full paths of the files not in the snapshot, then a new snapshot.
    std::vector<std::string> NewFiles();
    // The same from the changes a monitor reported: a complete file whose
    // name is not in the snapshot is new (once); removed names are
    // forgotten, so a name that comes back counts again.
    std::vector<std::string> NewFiles(const std::vector<TDirChange>& changes);

private:
    std::string FullPath(const std::string& name) const;
    std::string folder_; // as the rule wrote it
    std::string base_;   // without trailing '/'
    std::set<std::string> snapshot_;
};

// The folder monitors of one profile page.
class TFolderMonitors {
public:
    // Fires the event of a new file (kind 13, no connection, the path).
    std::function<void(const std::string& path)> OnNewFile;
    // Monitor problems (folder missing, watch lost) for the page's log,
    // once until the folder is watched again.
    std::function<void(const std::string& text)> OnLog;
    // A folder watched again, for the page's log.
    std::function<void(const std::string& text)> OnNote;
    // How often a folder that could not be watched is tried again.
    static constexpr int kRetryMs = 5000;

    TFolderMonitors() = default;
    ~TFolderMonitors() { FreeFolderMonitors(); }
    TFolderMonitors(const TFolderMonitors&) = delete;
    TFolderMonitors& operator=(const TFolderMonitors&) = delete;

    // One monitor per folder named by a rule of kind 13, active or not
    // (rules naming the same folder share one, so a file fires once).
    void StartFolderMonitors(const TEvents& events);
    void FreeFolderMonitors();
    void DirMonitorDirChange(TDirMon& sender);
    // Tries again to watch the folders that are missing or gone (the
    // timer's work); the files that came meanwhile are new.
    void RetryFolders();

    size_t Count() const { return monitors_.size(); }
    TDirMon* Monitor(size_t i) const { return monitors_.at(i).get(); }

private:
    struct Later {
        void operator()(TDirMon* m) const;
    };
    std::vector<std::unique_ptr<TDirMon, Later>> monitors_;
    std::set<TDirMon*> down_; // not watching, reported already
    std::unique_ptr<QTimer> retry_;
};

} // namespace pellom
