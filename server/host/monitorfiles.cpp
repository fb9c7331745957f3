/*
 * Finds the new files of watched folders and runs one directory monitor per folder named by the
 * event rules. TMonitorFiles keeps a set of full paths as a snapshot. It updates that set either
 * by rescanning the folder or from the change list a monitor reports. TFolderMonitors creates the
 * monitors, attaches a TMonitorFiles to each through its Tag, and sends each new path to
 * OnNewFile. Monitors that fail are recorded once in down_ and restarted by a shared timer, which
 * rescans each folder once it is watched again.
 */
#include "server/host/monitorfiles.h"
#include "platform/pathparts.h"

#include <algorithm>
#include <filesystem>

#include "platform/report.h"
#include "common/eventrules.h"
#include "common/log_kinds.h"

namespace pellom {

namespace fs = std::filesystem;

namespace {

// Names of the entries of a folder that are not folders, sorted.
std::vector<std::string> FileNames(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // An error opening or stepping through the folder ends the listing quietly, so a missing
    // folder gives an empty list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // symlink_status does not follow links, so a link to a folder counts as a file; an entry
        // whose status cannot be read is kept.
        if (it->symlink_status(sec).type() == fs::file_type::directory)
            continue;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TMonitorFiles::TMonitorFiles(std::string folder) : folder_(std::move(folder)), base_(StripTrailingSlashes(folder_))
{
    TakeSnapshot();
}

std::string TMonitorFiles::FullPath(const std::string& name) const
{
    // Without the root case, folder "/" would give "//name".
    return base_ == "/" ? "/" + name : base_ + "/" + name;
}

void TMonitorFiles::TakeSnapshot()
{
    snapshot_.clear();
    for (const std::string& n : FileNames(base_))
        snapshot_.insert(FullPath(n));
}

std::vector<std::string> TMonitorFiles::NewFiles()
{
    std::vector<std::string> list;
    std::set<std::string> now;
    for (const std::string& n : FileNames(base_)) {
        std::string p = FullPath(n);
        if (!snapshot_.count(p))
            list.push_back(p);
        now.insert(std::move(p));
    }
    // Replacing the snapshot drops names that vanished, so a name that comes back is new again.
    snapshot_ = std::move(now);
    return list;
}

std::vector<std::string> TMonitorFiles::NewFiles(const std::vector<TDirChange>& changes)
{
    std::vector<std::string> list;
    for (const TDirChange& c : changes) {
        if (c.What == TDirChange::Overflow) {
            // An overflow means changes were lost, so a full rescan stands in for them.
            for (std::string& p : NewFiles())
                list.push_back(std::move(p));
            continue;
        }
        // Only plain names of entries directly in the folder are taken; changes of other kinds
        // than Removed and Arrived are ignored.
        if (c.IsDir || c.Name.empty() || c.Name.find('/') != std::string::npos)
            continue;
        const std::string p = FullPath(c.Name);
        if (c.What == TDirChange::Removed) {
            snapshot_.erase(p);
        } else if (c.What == TDirChange::Arrived && !snapshot_.count(p)) {
            std::error_code ec;
            const auto st = fs::symlink_status(p, ec);
            // The entry is checked on disk. One that is already gone, is a folder, or cannot be
            // checked is skipped and stays out of the snapshot, so a later arrival can still
            // count.
            if (ec || st.type() == fs::file_type::directory || st.type() == fs::file_type::not_found)
                continue;
            snapshot_.insert(p);
            list.push_back(p);
        }
    }
    return list;
}

void TFolderMonitors::Later::operator()(TDirMon* m) const
{
    // A change being handled may be what frees the monitors.
    m->deleteLater();
}

void TFolderMonitors::StartFolderMonitors(const TEvents& events)
{
    std::set<std::string> folders;
    for (int i = 0; i < events.Count(); ++i) {
        const TEventItem& rule = events.GetItem(i);
        if (rule.Kind != ekMonitorDirectory)
            continue;
        // Targets are compared without trailing slashes, so "/in/" and "/in" share one monitor.
        if (!folders.insert(StripTrailingSlashes(rule.Target)).second)
            continue;
        std::unique_ptr<TDirMon, Later> mon(new TDirMon);
        mon->OnDirChange = [this](TDirMon& sender) { DirMonitorDirChange(sender); };
        // A folder that stays missing is logged once, not at every try.
        mon->OnError = [this](TDirMon& m, const std::string& text) {
            if (!down_.insert(&m).second)
                return;
            if (OnLog)
                OnLog(text);
            // The timer is made on the first failure and is shared by all monitors.
            if (!retry_) {
                retry_ = std::make_unique<QTimer>();
                retry_->setInterval(kRetryMs);
                QObject::connect(retry_.get(), &QTimer::timeout, [this] { RetryFolders(); });
            }
            if (!retry_->isActive())
                retry_->start();
        };
        mon->SetDirectory(rule.Target);
        mon->SetNotifyFilter(dmcFileName);
        mon->SetNested(false);
        // The snapshot is taken now, so files already in the folder at the start never fire.
        mon->Tag = std::make_shared<TMonitorFiles>(rule.Target);
        mon->Start();
        monitors_.push_back(std::move(mon));
    }
}

void TFolderMonitors::FreeFolderMonitors()
{
    // down_ is emptied first so that it holds no pointer to a monitor being released.
    down_.clear();
    if (retry_)
        retry_->stop();
    while (!monitors_.empty()) {
        try {
            if (monitors_.front()->Running())
                monitors_.front()->Stop();
        } catch (...) {
            // A monitor that fails to stop is still released, and the loop goes on.
            ReportCaught("stopping a folder monitor");
        }
        // Erasing runs the Later deleter, which schedules the monitor's deletion.
        monitors_.erase(monitors_.begin());
    }
}

void TFolderMonitors::RetryFolders()
{
    // The loop works on a copy, since it erases from down_.
    const std::vector<TDirMon*> down(down_.begin(), down_.end());
    for (TDirMon* m : down) {
        try {
            if (m->Running())
                m->Stop();
            m->Start(); // a failure reaches OnError, which knows it already
        } catch (...) {
            ReportCaught("restarting a folder monitor");
            continue;
        }
        // A monitor that is still not watching stays in down_ for the next timer tick.
        if (!m->Watching())
            continue;
        down_.erase(m);
        if (OnNote)
            OnNote("Folder monitor of \"" + m->Directory() + "\" watches again");
        auto* files = static_cast<TMonitorFiles*>(m->Tag.get());
        // A rescan against the snapshot fires the files that arrived while the folder was not
        // watched.
        if (files)
            for (const std::string& path : files->NewFiles())
                if (OnNewFile)
                    OnNewFile(path);
    }
    // The timer stops only when every failed monitor watches again.
    if (down_.empty() && retry_)
        retry_->stop();
}

void TFolderMonitors::DirMonitorDirChange(TDirMon& sender)
{
    auto* files = static_cast<TMonitorFiles*>(sender.Tag.get());
    // A monitor without an attached file snapshot reports nothing.
    if (!files)
        return;
    const std::vector<std::string> list = files->NewFiles(sender.Changes());
    for (const std::string& path : list)
        if (OnNewFile)
            OnNewFile(path);
}

} // namespace pellom
