// Protocol threads: a few threads, each running its own Qt event loop, over
// which a server spreads its sessions. A session is created on the thread
// it is given and lives there until it is freed; everything it does (its
// commands, its transfers, its timers) runs there, event-driven as on the
// main thread. The number follows the cores; PELLOM_PROTOCOL_THREADS sets
// it (0 or 1: every session stays on the thread of its server).
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QThread;
class QThreadPool;

namespace pellom {

class TProtocolThreads {
public:
    explicit TProtocolThreads(int Count);
    ~TProtocolThreads(); // ends the loops and joins the threads
    TProtocolThreads(const TProtocolThreads&) = delete;
    TProtocolThreads& operator=(const TProtocolThreads&) = delete;

    int Count() const { return static_cast<int>(threads_.size()); }
    // An object living on thread i: the target of queued calls to it.
    QObject* Context(int i) const { return contexts_[static_cast<size_t>(i)]; }
    // The thread with the fewest sessions (round robin among equals).
    int Pick();
    // Sessions living on thread i (a load figure, not a list).
    void AddLoad(int i, int Delta) { load_[static_cast<size_t>(i)]->fetch_add(Delta); }
    int Load(int i) const { return load_[static_cast<size_t>(i)]->load(); }

    // PELLOM_PROTOCOL_THREADS, else half the cores (at least 2, at most 16).
    static int DefaultCount();
    // The program's threads, used by the servers that it starts; null when
    // it runs every session on the main thread (unit tests, count <= 1).
    static TProtocolThreads* Shared();
    static void SetShared(TProtocolThreads* Threads);

private:
    std::vector<QThread*> threads_;
    std::vector<QObject*> contexts_;
    std::vector<std::unique_ptr<std::atomic<int>>> load_;
    std::atomic<unsigned> next_{0};
};

// Starts every thread Pool may run, now, and keeps them: a thread started
// later, while descriptors are short, could not make its event loop's
// wake-up descriptor, and Qt ends the program then. For start-up.
void StartPoolThreads(QThreadPool& Pool);

// Runs Fn on the thread of Context and waits for it (at once when that is
// the calling thread). Only for a thread that never waits on the caller:
// the main thread may wait on a protocol thread, never the other way round.
void RunOnThreadOf(QObject* Context, const std::function<void()>& Fn);

} // namespace pellom
