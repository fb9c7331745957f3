/*
 * Creates the test program's Qt application on demand, and polls a condition while pumping events
 * so that queued signals and timers run during the wait.
 */
#include "tests/support/qt_app.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace pellom::testsupport {

void EnsureApp()
{
    if (QCoreApplication::instance())
        return;
    // Static, because argc and argv must stay valid for as long as the never-deleted application
    // exists.
    static int argc = 1;
    static char name[] = "pellom_tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

bool WaitUntil(const std::function<bool()>& done, int ms)
{
    EnsureApp();
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!done())
            QThread::msleep(2);
    }
    return done();
}

void RunFor(int ms)
{
    WaitUntil([] { return false; }, ms);
}

} // namespace pellom::testsupport
