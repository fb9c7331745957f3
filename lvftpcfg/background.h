// Runs one blocking exchange (message channel, web administration) on a
// pool thread and hands its result back to the main thread, so no wait of
// the configuration program ever stops its window.
#pragma once
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

namespace pellom {

// Exchanges started and not yet handed back (tests wait for 0).
inline std::atomic<int>& BackgroundWorkCount()
{
    static std::atomic<int> count{0};
    return count;
}

// work runs on a pool thread (it must not touch the caller's objects); done
// runs later on the main thread with its result, unless context is gone by
// then. work must not throw.
template <typename R>
void RunInBackground(QObject* context, std::function<R()> work, std::function<void(R)> done)
{
    QPointer<QObject> guard(context);
    ++BackgroundWorkCount();
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<R>(work());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, result, done = std::move(done)] {
                --BackgroundWorkCount();
                if (guard)
                    done(std::move(*result));
            },
            Qt::QueuedConnection);
    });
}

} // namespace pellom
