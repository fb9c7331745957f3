// PlmBrws: the administration browser. Its argument is one URL or one local
// file path, optionally in double quotes.
#include "browser/browseraddress.h"
#include "browser/widgets/httpform.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PlmBrws"));
    QApplication::setApplicationDisplayName(QStringLiteral("Pellom's Browser"));
    pellom::browser::THTTPForm form;
    form.show();
    // A window opened from another one gets its address handed over (an
    // address, never a path); one started by a user, its arguments. The
    // load runs inside the event loop: closing the window during it ends
    // the loop, the load and the program at once (before the loop ran, a
    // close could not end it, and the windowless program loaded on).
    const QString handed = pellom::browser::TakeHandedAddress(QCoreApplication::arguments());
    QTimer::singleShot(0, &form, [&form, handed] {
        if (!handed.isEmpty())
            form.OpenHandedAddress(handed);
        else
            form.ProcessCommandLine(QCoreApplication::arguments());
    });
    return app.exec();
}
