// The one QApplication of the browser test program (created before
// anything asks for QCoreApplication), and a screenshot helper.
#pragma once
#include <QApplication>
#include "tests/support/widget_shot.h"
#include <QDir>
#include <QWidget>

namespace pellom::browsertest {

inline QApplication& App()
{
    static int argc = 1;
    static char name[] = "pellom_browser_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())
                                   ? qobject_cast<QApplication*>(QCoreApplication::instance())
                                   : new QApplication(argc, argv);
    return *app;
}

using pellom::testsupport::Shot;

} // namespace pellom::browsertest
