// PellomKit: the maintenance console. Edits Data/Users.dat of the server
// folder and sends server-control requests to the server.
#include "common/builtin.h"
#include "common/serverutils.h"
#include "common/settingsguard.h"
#include "common/users.h"
#include "net/messages.h"
#include "platform/atomicfile.h"
#include "platform/mailslot.h"
#include "platform/paths.h"
#include "tools/kit/adminpassword.h"
#include "tools/kit/kit.h"
#include "common/messageport.h"

#include <QCoreApplication>
#include <QDateTime>

#include <csignal>
#include <iostream>
#include <unistd.h>

using namespace pellom;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> params(argv + 1, argv + argc);
    // Someone waits for the console: a file another program keeps locked
    // ends the request with a message instead of a wait without end.
    SetFileLockWaitLimit(kKitLockWaitMs);

    try {
        // Settings another user could change are neither read nor written.
        RefuseUntrustedSettingsEverywhere();
        // The console's user file is the server's.
        if (const std::string problem = LocateServerFolder(); !problem.empty()) {
            std::cerr << "PellomKit: " << problem << '\n';
            return kKitExitError;
        }
        MigrateUsersFile();
    } catch (const std::exception& e) {
        std::cerr << "PellomKit: " << e.what() << '\n';
        return kKitExitError;
    }

    if (IsAdminPasswordRequest(params)) {
        try {
            return RunAdminPasswordRequest(params, std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) != 0);
        } catch (const std::exception& e) {
            std::cerr << "PellomKit: " << e.what() << '\n';
            return kKitExitError;
        }
    }

    // The console holds the server-control box itself and drops what arrives.
    TALMailSlot mailSlot;
    mailSlot.SetMailBox("PlmSrvc");
    mailSlot.SetActive(true);

    KitEnvironment env;
    env.out = &std::cout;
    env.SendMailslotCommand = [&mailSlot](int profile, const std::string& command) {
        const std::string stamp =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
        mailSlot.Send(mailSlot.ComputerName(), std::to_string(profile) + ";" + command + ";" + stamp);
    };
    env.SendRequest = [](const std::string& request) -> std::optional<std::string> {
        try {
            TLVMessageClient client;
            client.Port = ConfiguredMessagePort();
            client.Timeout = 60;
            std::string reply;
            client.SendRequest(request, reply);
            return reply;
        } catch (const EmsError& e) {
            // An impostor on the socket: said, and the request fails.
            std::cerr << "PellomKit: " << e.what() << '\n';
            return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    return RunPellomKit(params, env);
}
