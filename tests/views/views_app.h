// One QApplication for the widget tests (offscreen), and waiting helpers.
#pragma once
#include <QApplication>
#include "tests/support/widget_shot.h"
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <string>

namespace pellom::viewtest {

inline QApplication& App()
{
    static int argc = 1;
    static char name[] = "pellom_tests_views";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop until done() or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Saves a picture of the widget to $PELLOM_SHOTS/<name>.png when set.
inline void Shot(QWidget& w, const std::string& name)
{
    pellom::testsupport::Shot(w, QString::fromStdString(name));
}

} // namespace pellom::viewtest
