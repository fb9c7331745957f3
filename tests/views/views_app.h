// One QApplication for the widget tests (offscreen), and waiting helpers.
#pragma once
#include <QApplication>
#include "tests/support/qt_app.h"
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
using pellom::testsupport::WaitUntil;

// Saves a picture of the widget to $PELLOM_SHOTS/<name>.png when set.
inline void Shot(QWidget& w, const std::string& name)
{
    pellom::testsupport::Shot(w, QString::fromStdString(name));
}

} // namespace pellom::viewtest
