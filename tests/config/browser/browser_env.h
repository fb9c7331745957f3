// The one QApplication of the browser test program (created before
// anything asks for QCoreApplication), and a screenshot helper.
#pragma once
#include <QApplication>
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

// Saves w's picture under $PELLOM_SHOTS (when set) as name.png.
inline void Shot(QWidget& w, const QString& name)
{
    const QString dir = qEnvironmentVariable("PELLOM_SHOTS");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    w.grab().save(dir + QLatin1Char('/') + name + QLatin1String(".png"));
}

} // namespace pellom::browsertest
