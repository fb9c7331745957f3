// A Qt application for the host tests, and a bounded wait that keeps the
// event loop running.
#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

inline void EnsureQtApp()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "pellom_tests_host";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

// Runs the loop until done() or ms have passed; returns done().
inline bool PumpUntil(const std::function<bool()>& done, int ms = 5000)
{
    EnsureQtApp();
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!done())
            QThread::msleep(5);
    }
    return done();
}

// Runs the loop for ms.
inline void PumpFor(int ms)
{
    PumpUntil([] { return false; }, ms);
}
