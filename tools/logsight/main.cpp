// Logsight: the log reader. Shows the log report window on its own, so the
// transfer and referer logs can be read without the server.
#include "common/serverutils.h"
#include "tools/logsight/logsight.h"

#include <QApplication>
#include <QDir>
#include <QStatusBar>

using namespace pellom;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellom - Log file reader"));
    // The logs are the server's: its folder and its configured log folder.
    const std::string problem = LocateServerFolder();
    TfrmLogsightMain form;
    if (!problem.empty())
        form.statusBar()->showMessage(QString::fromStdString(problem));
    else if (!QDir(form.LogFolder).exists())
        form.statusBar()->showMessage(QStringLiteral("The log folder %1 does not exist (yet).").arg(form.LogFolder));
    form.show();
    return app.exec();
}
