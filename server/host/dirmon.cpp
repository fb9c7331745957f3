/*
 * Watches a folder with inotify on a worker thread, plus every subfolder when nested, and hands
 * each batch of changes to the owner's thread. Start builds a WorkerState with the mask from
 * DirMonInotifyMask, adds the watches and starts the worker. The worker polls the inotify
 * descriptor together with an eventfd, and Join writes that eventfd to end it. Batches travel by
 * queued invokeMethod calls to Deliver. Deliver drops any batch whose generation no longer
 * matches, so changes from a stopped or restarted run never reach OnDirChange. The worker alone
 * reads and changes its WorkerState after start.
 */
#include "server/host/dirmon.h"
#include "platform/pathparts.h"
#include "platform/report.h"

#include <QMetaObject>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace pellom {

namespace {

// A file name is reported once the file is closed after writing or moved in; moves away and
// deletions are reported as Removed.
constexpr uint32_t kFileNameMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr uint32_t kDirNameMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// Only added when nested, so that a new or moved-in subfolder can get its own watch.
constexpr uint32_t kFollowMask = IN_CREATE | IN_MOVED_TO;

std::string ErrnoText(int err)
{
    return std::strerror(err);
}

// What the worker needs; lives in the worker alone once started.
struct WorkerState {
    int inotifyFd = -1;
    int stopFd = -1;
    TDirMonType filter = dmcFileName;
    bool nested = false;
    uint32_t mask = 0;
    std::string root;
    // Lets each event's name be turned into a path under the root; entries go when the kernel
    // reports IN_IGNORED for their watch.
    std::map<int, std::string> watches; // wd -> relative folder ("" = root)
    int rootWd = -1;
};

// Adds a watch for each real subfolder beneath rel, depth first. Links to folders are skipped. A
// listing error simply ends the listing. A subfolder that can't be watched is not descended into.
void AddSubfolders(WorkerState& st, const std::string& rel)
{
    std::error_code ec;
    const std::string abs = rel.empty() ? st.root : st.root + "/" + rel;
    for (std::filesystem::directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (!it->is_directory(tec) || it->is_symlink(tec))
            continue;
        const std::string sub =
            rel.empty() ? it->path().filename().string() : rel + "/" + it->path().filename().string();
        // IN_ONLYDIR with IN_DONT_FOLLOW refuses the watch if the entry became a link or a
        // non-folder after it was listed.
        int wd =
            ::inotify_add_watch(st.inotifyFd, (st.root + "/" + sub).c_str(), st.mask | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd >= 0) {
            st.watches[wd] = sub;
            AddSubfolders(st, sub);
        }
    }
}

// Turns one inotify event into a change, or nothing when the filter does not
// ask for it.
bool Classify(const WorkerState& st, const inotify_event& ev, const std::string& rel, TDirChange& out)
{
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    out.IsDir = isDir;
    out.Name = rel.empty() ? std::string(ev.name) : rel + "/" + ev.name;
    const bool wantNames = isDir ? (st.filter & dmcDirName) : (st.filter & dmcFileName);
    // A move into the folder is an arrival for files and folders alike, reported only if the
    // filter asks for that kind of name.
    if (ev.mask & (IN_MOVED_TO)) {
        out.What = TDirChange::Arrived;
        return wantNames;
    }
    // A created file reports nothing yet; it arrives later through IN_CLOSE_WRITE or a move. A
    // created folder arrives at once.
    if (ev.mask & IN_CREATE) {
        out.What = TDirChange::Arrived;
        return isDir && (st.filter & dmcDirName); // files count once complete
    }
    // With dmcFileName set, a close after writing is reported as Arrived rather than Changed, even
    // when size or write-time changes were also asked for.
    if (ev.mask & IN_CLOSE_WRITE) {
        if (st.filter & dmcFileName) {
            out.What = TDirChange::Arrived;
            return true;
        }
        out.What = TDirChange::Changed;
        return (st.filter & (dmcSize | dmcLastWrite)) != 0;
    }
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        out.What = TDirChange::Removed;
        return wantNames;
    }
    // Attribute and permission changes both show up as IN_ATTRIB.
    if (ev.mask & IN_ATTRIB) {
        out.What = TDirChange::Changed;
        return (st.filter & (dmcAttributes | dmcSecurity)) != 0;
    }
    if (ev.mask & IN_MODIFY) {
        out.What = TDirChange::Changed;
        return (st.filter & (dmcSize | dmcLastWrite)) != 0;
    }
    // Any other event, such as one not in the mask, yields no change.
    return false;
}

} // namespace

// For example, dmcFileName | dmcSize without nesting gives IN_CLOSE_WRITE | IN_MOVED_TO |
// IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_EXCL_UNLINK.
uint32_t DirMonInotifyMask(TDirMonType filter, bool nested)
{
    uint32_t m = 0;
    if (filter & dmcFileName)
        m |= kFileNameMask;
    if (filter & dmcDirName)
        m |= kDirNameMask;
    if (filter & (dmcAttributes | dmcSecurity))
        m |= IN_ATTRIB;
    if (filter & (dmcSize | dmcLastWrite))
        m |= IN_MODIFY | IN_CLOSE_WRITE;
    if (nested)
        m |= kFollowMask;
    // IN_EXCL_UNLINK stops events from children after they have been unlinked from the watched
    // folder.
    return m | IN_EXCL_UNLINK;
}

TDirMon::TDirMon(QObject* owner) : QObject(owner) { }

TDirMon::~TDirMon()
{
    Join();
}

uint64_t TDirMon::ThreadHandle() const
{
    return threadId_.load();
}

void TDirMon::SetDirectory(const std::string& dir)
{
    // Setting the same folder again while running is allowed.
    if (running_ && dir != directory_)
        throw EDirMonError("Unable to change Directory when DirMon is running");
    directory_ = dir;
}

void TDirMon::SetNotifyFilter(TDirMonType filter)
{
    if (running_)
        throw EDirMonError("Unable to change NotifyFilter when DirMon is running");
    filter_ = filter;
}

void TDirMon::Start()
{
    if (running_)
        throw EDirMonError("DirMon already started");
    auto st = std::make_shared<WorkerState>();
    st->filter = filter_;
    st->nested = nested_;
    st->mask = DirMonInotifyMask(filter_, nested_);
    st->root = StripTrailingSlashes(directory_);

    // running_ is set before any watch is tried, so a folder that can't be watched leaves the
    // monitor started, with no worker, reporting through OnError; Stop still works.
    running_ = true;
    // A new generation makes late batches or end reports from any earlier run be ignored.
    ++generation_;

    int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // On a failed watch, OnError runs and then OnStart, and Watching stays false.
    if (ifd < 0) {
        ReportError("Unable to watch folder \"" + directory_ + "\": " + ErrnoText(errno));
        DoStart();
        return;
    }
    int wd = ::inotify_add_watch(ifd, st->root.c_str(), st->mask | IN_ONLYDIR);
    if (wd < 0) {
        const int err = errno;
        ::close(ifd);
        ReportError("Unable to watch folder \"" + directory_ + "\": " + ErrnoText(err));
        DoStart();
        return;
    }
    // Unlike a failed watch, a missing eventfd undoes the start and throws.
    int sfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sfd < 0) {
        const int err = errno;
        ::close(ifd);
        running_ = false;
        throw EDirMonError("Unable to create the stop signal: " + ErrnoText(err));
    }
    st->inotifyFd = ifd;
    st->stopFd = sfd;
    st->rootWd = wd;
    st->watches[wd] = "";
    // The existing subfolders are walked on the caller's thread, before the worker runs, so no
    // WorkerState is shared.
    if (st->nested)
        AddSubfolders(*st, "");
    inotifyFd_ = ifd;
    stopFd_ = sfd;

    const uint64_t gen = generation_;
    watching_ = true;
    try {
        worker_ = std::thread([this, st, gen] {
            threadId_.store(static_cast<uint64_t>(::pthread_self()));
            // Aligned so the inotify_event headers read out of the buffer are properly aligned.
            alignas(inotify_event) char buf[16384];
            bool ended = false;
            while (!ended) {
                pollfd fds[2] = {{st->inotifyFd, POLLIN, 0}, {st->stopFd, POLLIN, 0}};
                int r = ::poll(fds, 2, -1);
                if (r < 0) {
                    if (errno == EINTR)
                        continue;
                    break;
                }
                // The stop signal wins over pending events, which are then dropped unread.
                if (fds[1].revents)
                    break;
                if (!(fds[0].revents & POLLIN))
                    continue;
                std::vector<TDirChange> batch;
                // Reads until the non-blocking descriptor is empty, so one batch carries
                // everything available.
                for (;;) {
                    ssize_t n = ::read(st->inotifyFd, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    for (char* p = buf; p < buf + n;) {
                        auto* ev = reinterpret_cast<inotify_event*>(p);
                        // Each record is a header followed by ev->len bytes of padded name.
                        p += sizeof(inotify_event) + ev->len;
                        if (ev->mask & IN_Q_OVERFLOW) {
                            batch.push_back({TDirChange::Overflow, {}, false});
                            continue;
                        }
                        // IN_IGNORED means the kernel removed the watch; for the root the loop
                        // ends after this batch is delivered.
                        if (ev->mask & IN_IGNORED) {
                            const bool root = ev->wd == st->rootWd;
                            st->watches.erase(ev->wd);
                            if (root)
                                ended = true; // the folder itself is gone
                            continue;
                        }
                        auto w = st->watches.find(ev->wd);
                        // Events without a name concern the watched folder itself and are not
                        // reported.
                        if (w == st->watches.end() || ev->len == 0)
                            continue;
                        const std::string rel = w->second;
                        // A subfolder that appears in nested mode gets its own watch, and so do
                        // its existing subfolders, before the event is classified.
                        if (st->nested && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
                            const std::string sub = rel.empty() ? std::string(ev->name) : rel + "/" + ev->name;
                            int nwd = ::inotify_add_watch(st->inotifyFd, (st->root + "/" + sub).c_str(),
                                                          st->mask | IN_ONLYDIR | IN_DONT_FOLLOW);
                            if (nwd >= 0) {
                                st->watches[nwd] = sub;
                                AddSubfolders(*st, sub);
                            }
                        }
                        TDirChange c;
                        if (Classify(*st, *ev, rel, c))
                            batch.push_back(std::move(c));
                    }
                }
                if (!batch.empty()) {
                    // Runs Deliver on the owner's thread with this run's generation.
                    QMetaObject::invokeMethod(
                        this, [this, gen, b = std::move(batch)]() mutable { Deliver(gen, std::move(b)); },
                        Qt::QueuedConnection);
                }
            }
            // Only the root's disappearance reports an end; a stop or a poll error ends quietly.
            if (ended) {
                watching_ = false;
                QMetaObject::invokeMethod(
                    this,
                    [this, gen] {
                        // Checked on the owner's thread, so a monitor that has been stopped or
                        // restarted since then reports nothing.
                        if (running_ && gen == generation_)
                            ReportError("Folder monitor of \"" + directory_ + "\" ended: the folder is gone");
                    },
                    Qt::QueuedConnection);
            }
            threadId_.store(0);
        });
    } catch (const std::system_error& e) {
        ::close(ifd);
        ::close(sfd);
        // A thread that can't be created undoes the whole start, and neither OnStart nor OnError
        // runs.
        inotifyFd_ = stopFd_ = -1;
        running_ = false;
        watching_ = false;
        throw EDirMonError(std::string("CreateThread failed: ") + e.what());
    }
    DoStart();
}

void TDirMon::Join()
{
    if (worker_.joinable()) {
        uint64_t one = 1;
        // Wakes the worker's poll; the descriptors are closed only after the join, while no thread
        // can still use them.
        [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
        worker_.join();
    }
    // Also resets the state after a start whose watch failed, when there is no worker to join.
    if (inotifyFd_ >= 0)
        ::close(inotifyFd_);
    if (stopFd_ >= 0)
        ::close(stopFd_);
    inotifyFd_ = stopFd_ = -1;
    threadId_.store(0);
    watching_ = false;
}

// Stop runs Join first and then changes the generation, so batches already queued to the owner are
// dropped by Deliver.
void TDirMon::Stop()
{
    if (!running_)
        throw EDirMonError("DirMon not started");
    Join();
    running_ = false;
    ++generation_;
    DoStop();
}

// changes_ is replaced with each batch and stays valid during the handler call.
void TDirMon::Deliver(uint64_t generation, std::vector<TDirChange> changes)
{
    if (!running_ || generation != generation_)
        return;
    changes_ = std::move(changes);
    DoDirChange();
}

void TDirMon::ReportError(const std::string& text)
{
    if (OnError) {
        try {
            OnError(*this, text);
        } catch (...) {
            ReportCaught("folder monitor error handler");
        }
    }
}

// An exception from OnDirChange is swallowed, while one from OnError is passed to ReportCaught.
void TDirMon::DoDirChange()
{
    if (!OnDirChange)
        return;
    try {
        OnDirChange(*this);
    } catch (...) {
        // a failing handler must not stop the monitor
    }
}

void TDirMon::DoStart()
{
    if (OnStart)
        OnStart(*this);
}

void TDirMon::DoStop()
{
    if (OnStop)
        OnStop(*this);
}

} // namespace pellom
