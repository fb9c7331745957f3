// PlmTray: the desktop companion of the server. An icon in the notification
// area shows whether every profile runs (white) or not (red); its menu stops
// and starts profiles, opens or closes the configuration program and opens
// a profile's web administration or daily log in the suite's browser.
#include "common/builtin.h"
#include "common/serverutils.h"
#include "common/settingsguard.h"
#include "platform/paths.h"
#include "views/missingcomponent.h"
#include "tools/plmtray/configchannel.h"
#include "tools/plmtray/traycore.h"
#include "tools/plmtray/trayview.h"
#include "common/messageport.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <iostream>

using namespace pellom;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    QApplication::setApplicationName(QStringLiteral("Pellom"));
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        // Settings another user could change are not read.
        RefuseUntrustedSettingsEverywhere();
        BuiltIns(); // every profile's options need them
        InitServerGlobals();
    } catch (const std::exception& e) {
        std::cerr << "PlmTray: " << e.what() << std::endl;
        QMessageBox::critical(nullptr, QStringLiteral("Pellom"), QString::fromStdString(e.what()));
        return 1;
    }
    if (DefaultLocalIP.empty())
        DefaultLocalIP = "127.0.0.1";

    TMessageSocketAsker asker(ConfiguredMessagePort(), 5000);
    TLocalConfigChannel channel;
    TPlmTrayCore core(asker, channel);
    core.ProgramFolder = QString::fromStdString(ProgramFolder());
    core.LogFolder = QString::fromStdString(LogPath);
    core.StartProgram = [](const QString& program, const QStringList& args) {
        return QProcess::startDetached(program, args);
    };

    TfrmMain form(core);
    core.ShowError = [](const QString& text) { QMessageBox::warning(nullptr, QStringLiteral("Pellom"), text); };
    core.OfferMissingBrowser = [&core](std::function<void()> afterwards) {
        ShowMissingComponent(
            QStringLiteral("Pellom Remote Admin Browser"),
            QStringLiteral("Your Pellom Remote Administrator Browser is missing. You can select to download and "
                           "install the missing file below or open a page with download instructions."),
            "pelbrws.zip", (core.ProgramFolder + "/pelbrws.zip").toStdString(), nullptr, std::move(afterwards),
            "PlmBrws");
    };
    core.PickProfile = [](const std::vector<TProfileRow>& rows, std::function<void(int)> chosen) {
        auto* dialog = new TfrmSelectProfile(rows);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QDialog::finished, dialog,
                         [dialog, chosen](int result) { chosen(result == QDialog::Accepted ? dialog->Chosen() : -1); });
        dialog->open();
    };

    // Once the loop runs: the icon shows, the form stays hidden.
    QTimer::singleShot(0, &form, [&] {
        form.Setup();
        core.Start();
    });
    // The end of the desktop session (or SIGTERM through Qt) may close it.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &form, [&form] { form.ClosingAllowed = true; });
    return app.exec();
}
