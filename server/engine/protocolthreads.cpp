#include "server/engine/protocolthreads.h"

#include "platform/iothreads.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace pellom {

namespace {
std::atomic<TProtocolThreads*> gShared{nullptr};
} // namespace

TProtocolThreads::TProtocolThreads(int Count)
{
    for (int i = 0; i < Count; ++i) {
        auto* t = new QThread;
        t->setObjectName(QStringLiteral("protocol-%1").arg(i));
        auto* ctx = new QObject;
        ctx->moveToThread(t);
        QObject::connect(t, &QThread::finished, ctx, &QObject::deleteLater);
        t->start();
        threads_.push_back(t);
        contexts_.push_back(ctx);
        load_.push_back(std::make_unique<std::atomic<int>>(0));
        // The thread's side of the I/O threads (a descriptor) is made now,
        // not by its first session, which may come while none is left.
        // Without an application object the thread runs no loop to make it.
        if (QCoreApplication::instance())
            RunOnThreadOf(ctx, [] { io::Enabled(); });
    }
}

TProtocolThreads::~TProtocolThreads()
{
    if (Shared() == this)
        SetShared(nullptr);
    for (QThread* t : threads_)
        t->quit();
    for (QThread* t : threads_) {
        t->wait();
        delete t;
    }
}

int TProtocolThreads::Pick()
{
    const int n = Count();
    const int start = static_cast<int>(next_.fetch_add(1) % static_cast<unsigned>(n));
    int best = start;
    for (int k = 1; k < n; ++k) {
        const int i = (start + k) % n;
        if (Load(i) < Load(best))
            best = i;
    }
    return best;
}

int TProtocolThreads::DefaultCount()
{
    if (const char* e = std::getenv("PELLOM_PROTOCOL_THREADS"); e && *e)
        return static_cast<int>(std::clamp<int64_t>(ParseInteger(e, kLeadingInteger).value_or(0), 0, 64));
    return std::clamp(UsableCores() / 2, 2, 16);
}

TProtocolThreads* TProtocolThreads::Shared()
{
    return gShared.load();
}

void TProtocolThreads::SetShared(TProtocolThreads* Threads)
{
    gShared.store(Threads);
}

void StartPoolThreads(QThreadPool& Pool)
{
    Pool.setExpiryTimeout(-1);
    // As many tasks as threads, each held until all run: every one of them
    // gets a thread of its own.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        int running = 0;
    };
    const int n = Pool.maxThreadCount();
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < n; ++i)
        Pool.start([gate, n] {
            std::unique_lock<std::mutex> l(gate->m);
            ++gate->running;
            gate->cv.notify_all();
            gate->cv.wait(l, [&] { return gate->running >= n; });
        });
    std::unique_lock<std::mutex> l(gate->m);
    gate->cv.wait(l, [&] { return gate->running >= n; });
}

void RunOnThreadOf(QObject* Context, const std::function<void()>& Fn)
{
    if (!Context || Context->thread() == QThread::currentThread()) {
        Fn();
        return;
    }
    // A queued call and a wait on a standard mutex (not a blocking queued
    // call): the hand-over both ways is then visible to race checkers.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::unique_lock<std::mutex> l(m);
    QMetaObject::invokeMethod(
        Context,
        [&] {
            std::lock_guard<std::mutex> g(m); // taken once the caller waits
            Fn();
            done = true;
            cv.notify_one();
        },
        Qt::QueuedConnection);
    cv.wait(l, [&] { return done; });
}

} // namespace pellom
