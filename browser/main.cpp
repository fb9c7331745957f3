// PlmBrws: the administration browser. Its argument is one URL or one local
// file path, optionally in double quotes.
#include "browser/browseraddress.h"
#include "browser/widgets/httpform.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PlmBrws"));
    QApplication::setApplicationDisplayName(QStringLiteral("Pellom's Browser"));
    pellom::browser::THTTPForm form;
    form.show();
    form.ProcessCommandLine(pellom::browser::WithHandedAddress(QCoreApplication::arguments()));
    return app.exec();
}
