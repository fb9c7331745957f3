// A small FTP server on the engine and the session handlers alone (no host,
// no windows), for the session tests and the benchmarks. It serves one
// profile of the settings folder ($PELLOM_WINDIR) with the server folder
// named there.
//
//   session_server [--profile N] [--port P] [--log FILE] [--idle-check-ms MS]
//                  [--quota-scan-ms MS]
//   session_server --add-user "<plain record line>" ...
//
// Prints "PORT <n>" once listening. With --log every activity line,
// transfer line and event goes to FILE as "A|type|cat|text",
// "T|dir|user|peer|file|cat" and "E|kind|text".
#include "common/groups.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "server/engine/ftpserver.h"
#include "server/session/ban_kick_counters.h"
#include "server/session/connection.h"
#include "server/session/handlers.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

using namespace pellom;

namespace {

class TRecordingHandlers : public TActivityHandlers {
public:
    std::string LogFile;

    void Write(const std::string& line)
    {
        if (LogFile.empty())
            return;
        std::ofstream(LogFile, std::ios::app) << line << "\n";
    }
    void LogActivity(int Type, TMyFtpConnection*, const std::string& Text, int Category) override
    {
        Write("A|" + std::to_string(Type) + "|" + std::to_string(Category) + "|" + Text);
    }
    void LogTransfer(int Direction, const std::string& User, const std::string& Peer, const std::string& FileName,
                     int64_t Size, int Category) override
    {
        Write("T|" + std::to_string(Direction) + "|" + User + "|" + Peer + "|" + FileName + "|" +
              std::to_string(Size) + "|" + std::to_string(Category));
    }
    void FireEvent(int Kind, TMyFtpConnection*, const std::string& Text) override
    {
        Write("E|" + std::to_string(Kind) + "|" + Text);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int profile = 1;
    int port = -1;
    int idleMs = 0;
    std::optional<int> quotaScanMs; // a negative time fails every scan (tests)
    std::string logFile;
    std::vector<std::string> addUsers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--profile" && more)
            profile = std::atoi(argv[++i]);
        else if (a == "--port" && more)
            port = std::atoi(argv[++i]);
        else if (a == "--log" && more)
            logFile = argv[++i];
        else if (a == "--idle-check-ms" && more)
            idleMs = std::atoi(argv[++i]);
        else if (a == "--quota-scan-ms" && more)
            quotaScanMs = std::atoi(argv[++i]);
        else if (a == "--add-user" && more)
            addUsers.push_back(argv[++i]);
        else {
            std::cerr << "unknown argument: " << a << "\n";
            return 2;
        }
    }
    try {
        InitServerGlobals();
        MigrateUsersFile();
        SetBanControlFolder(ServerPath + "Data/");
        if (!addUsers.empty()) {
            for (const std::string& line : addUsers) {
                TUserProfile user;
                user.LoadFromPlainLine(line);
                user.AppendUser();
            }
            return 0;
        }

        auto options = std::make_shared<TFtpOptionsObject>();
        options->LoadOptions(profile);
        TRecordingHandlers handlers;
        handlers.LogFile = logFile;
        handlers.ProfileNumber = profile;
        handlers.Options = options;
        handlers.Groups = std::make_shared<TUserGroups>(TUserGroups::DefaultFileName());
        if (idleMs > 0)
            handlers.SetIdleCheckInterval(idleMs);
        if (quotaScanMs)
            handlers.QuotaScanTimeoutMs = *quotaScanMs;

        TFtpServer server;
        handlers.BindFtpServer(server);
        server.Addr = options->Addr;
        server.Port = std::to_string(port >= 0 ? port : options->Port);
        server.Banner = "220 " + options->Banner + " [***]";
        server.MaxClients = static_cast<int>(options->MaxConnections);
        server.Start();
        std::printf("PORT %u\n", static_cast<unsigned>(server.ListeningPort()));
        std::fflush(stdout);
        return app.exec();
    } catch (const std::exception& e) {
        std::cerr << "session_server: " << e.what() << "\n";
        return 1;
    }
}
