// LvFTPCfg: the configuration program. One instance per user: a second start
// asks the running one to show itself and ends.
//   LvFTPCfg [/delay | /p<n>]
#include "common/serverutils.h"
#include "common/users.h"
#include "config/servercontrol.h"
#include "config/servermain.h"
#include "config/widgets/servermainview.h"
#include "config/widgets/widgetprompter.h"
#include "platform/atomicfile.h"
#include "platform/localchannel.h"
#include "server/views/missingcomponent.h"
#include "server/views/splash.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <csignal>
#include <iostream>

using namespace pellom;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lorvantic's Pellom Configuration Utility"));
    std::signal(SIGPIPE, SIG_IGN);

    if (askLocalChannelSync(QStringLiteral("LvFTPCfg"), QStringLiteral("show"), 3000))
        return 0; // the running instance shows itself

    InitServerGlobals();
    // Run by root in an installed server folder: new data files there go to
    // the folder's owner, the service user that has to read them.
    if (!ServerPath.empty())
        SetNewFilesTakeFolderOwner(ServerPath);
    QDir().mkpath(QString::fromStdString(ServerPath + "Help"));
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
        askLocalChannelSync(QStringLiteral("LvFTPCfg"), QStringLiteral("show"), 3000);
        SetPrompter(nullptr);
        return 0;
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
                                 "pelbrws.zip", ServerPath + "pelbrws.zip", &window);
        };
    }
    CloseSplashScreen();
    const int rc = app.exec();
    SetPrompter(nullptr);
    return rc;
}
