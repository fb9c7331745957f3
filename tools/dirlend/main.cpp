// Dirlend <folder>: shares a folder through the FTP server by placing links
// to it in the anonymous folder and users' home folders. The user and group
// files are the server folder's.
#include "common/serverutils.h"
#include "common/settingsguard.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "tools/dirlend/dirlend.h"
#include "tools/dirlend/dirlendview.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <iostream>

using namespace pellom;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("FTP Sharing"));
    const QStringList args = QApplication::arguments();
    if (args.size() < 2 || args.at(1).isEmpty()) {
        std::cerr << "Usage: Dirlend <folder>\n";
        return 1;
    }
    // The server follows absolute targets only.
    const QString folder = QDir::cleanPath(QFileInfo(args.at(1)).absoluteFilePath());

    try {
        // Settings another user could change are neither read nor written.
        RefuseUntrustedSettingsEverywhere();
        if (const std::string problem = LocateServerFolder(); !problem.empty()) {
            QMessageBox::critical(nullptr, QStringLiteral("FTP Sharing"), QString::fromStdString(problem));
            return 1;
        }
        // Run by root: what it creates in the server folder goes to the
        // folder's owner.
        SetNewFilesTakeFolderOwner(ServerPath);
        MigrateUsersFile();
    } catch (const std::exception& e) {
        std::cerr << "Dirlend: " << e.what() << std::endl;
        QMessageBox::critical(nullptr, QStringLiteral("FTP Sharing"), QString::fromStdString(e.what()));
        return 1;
    }

    TDirlend logic(ServerDir, folder.toStdString());
    try {
        logic.FormCreate();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QStringLiteral("FTP Sharing"), QString::fromStdString(e.what()));
        return 1;
    }
    TDirlendWindow window(logic);
    window.show();
    return app.exec();
}
