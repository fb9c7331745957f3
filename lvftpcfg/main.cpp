// LvFTPCfg: the configuration program. One instance per user: a second start
// asks the running one to show itself and ends.
//   LvFTPCfg [/delay | /p<n>]
#include "common/serverutils.h"
#include "common/settingsguard.h"
#include "common/users.h"
#include "lvftpcfg/servercontrol.h"
#include "lvftpcfg/servermain.h"
#include "lvftpcfg/window/servermainview.h"
#include "lvftpcfg/widgets/widgetprompter.h"
#include "platform/atomicfile.h"
#include "platform/localchannel.h"
#include "views/missingcomponent.h"
#include "views/splash.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>

#include <csignal>
#include <iostream>

using namespace pellom;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lorvantic's Pellom Configuration Utility"));
    std::signal(SIGPIPE, SIG_IGN);

    // One instance per user rests on a folder only this user can enter:
    // without one, another user could stand in for the running instance.
    QString why;
    if (localChannelPath(QStringLiteral("LvFTPCfg"), &why).isEmpty()) {
        const QString text = QStringLiteral("LvFTPCfg can't start: no private folder for its local channel.\n") + why +
                             QStringLiteral("\nRemove that folder or set XDG_RUNTIME_DIR to a folder of your own.");
        std::cerr << text.toStdString() << std::endl;
        if (QGuiApplication::platformName() != QLatin1String("offscreen") &&
            QGuiApplication::platformName() != QLatin1String("minimal"))
            QMessageBox::critical(nullptr, QStringLiteral("LvFTPCfg"), text);
        return 2;
    }
    if (askLocalChannelSync(QStringLiteral("LvFTPCfg"), QStringLiteral("show"), 3000))
        return 0; // the running instance shows itself

    // Settings another user could change are neither read nor written.
    try {
        RefuseUntrustedSettingsEverywhere();
    } catch (const std::exception& e) {
        std::cerr << "LvFTPCfg: " << e.what() << std::endl;
        if (QGuiApplication::platformName() != QLatin1String("offscreen") &&
            QGuiApplication::platformName() != QLatin1String("minimal"))
            QMessageBox::critical(nullptr, QStringLiteral("LvFTPCfg"), QString::fromStdString(e.what()));
        return 2;
    }
    InitServerGlobals();
    // Run by root in an installed server folder: new data files there go to
    // the folder's owner, the service user that has to read them.
    if (!ServerPath.empty())
        SetNewFilesTakeFolderOwner(ServerPath);
    CreateFolders(ServerPath + "Help");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    const CfgCommandLine cmd = ParseCfgCommandLine(args);

    ShowSplashScreen(QStringLiteral(PELLOM_VERSION));
    TfrmServerMain form;
    TfrmServerMainView window(form);
    WidgetPrompter prompter(&window);
    SetPrompter(&prompter);
    if (!window.ListenOnLocalChannel()) {
        // Somebody answers on the channel after all: let it show itself.
        const bool shown = askLocalChannelSync(QStringLiteral("LvFTPCfg"), QStringLiteral("show"), 3000).has_value();
        SetPrompter(nullptr);
        if (shown)
            return 0;
        std::cerr << "LvFTPCfg can't start: " << window.LocalChannelError().toStdString() << std::endl;
        return 2;
    }
    QObject::connect(&form, &TfrmServerMain::Closed, &app, [] { QTimer::singleShot(0, qApp, &QApplication::quit); });

    form.FormCreate();
    window.show();
    form.FormShow(cmd);
    if (TfrmServerControl* control = form.Control()) {
        control->OnMissingBrowser = [&window] {
            ShowMissingComponent("Pellom Remote Admin Browser",
                                 "Your Pellom Remote Administrator Browser is missing. You can select to download "
                                 "and install the missing file below or open a page with download instructions.",
                                 "pelbrws.zip", ServerPath + "pelbrws.zip", &window, {}, "PlmBrws");
        };
    }
    CloseSplashScreen();
    const int rc = app.exec();
    SetPrompter(nullptr);
    return rc;
}
