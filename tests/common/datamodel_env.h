// A private settings folder and server folder for data-model tests: the
// profile INI file, Users.dat and UserGrps.dat all live below a temp folder,
// and the logs and error sinks are captured.
#pragma once
#include "tests/support/tempdir.h"

#include "common/login.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct DataModelEnv {
    TempDir dir;
    std::string settings;  // the settings folder (PELLOM_WINDIR)
    std::string server;    // the server folder
    std::string usersFile; // <server>/Data/Users.dat
    std::string groupsFile;
    std::vector<std::string> log;          // user file log
    std::vector<std::string> folderErrors; // the program-wide error sink
    std::optional<std::string> oldWinDir;

    DataModelEnv()
    {
        if (const char* v = std::getenv("PELLOM_WINDIR"))
            oldWinDir = v;
        settings = dir.path + "/settings";
        server = dir.path + "/server";
        std::filesystem::create_directories(settings);
        std::filesystem::create_directories(server + "/Data");
        ::setenv("PELLOM_WINDIR", settings.c_str(), 1);
        Ini().WriteString("GeneralRegistry", "ServerLocation", server + "/LvFTPSrv");
        usersFile = server + "/Data/Users.dat";
        groupsFile = server + "/Data/UserGrps.dat";
        pellom::SetServerFolders(server + "/LvFTPSrv", "");
        pellom::SetUsersFileName(usersFile);
        pellom::SetUserFileLog([this](const std::string& s) { log.push_back(s); });
        pellom::SetErrorSink([this](const std::string& s) { folderErrors.push_back(s); });
    }
    ~DataModelEnv()
    {
        pellom::SetUsersFileName("");
        pellom::SetUserFileLog(nullptr);
        pellom::SetErrorSink(nullptr);
        pellom::SetServerFolders("", "");
        pellom::SetNTLogonFactory(nullptr);
        if (oldWinDir)
            ::setenv("PELLOM_WINDIR", oldWinDir->c_str(), 1);
        else
            ::unsetenv("PELLOM_WINDIR");
    }

    pellom::IniFile Ini() const { return pellom::IniFile(settings + "/PellomProfiles.dat"); }
    std::string ProfilesText() const { return pellom::ReadWholeFile(settings + "/PellomProfiles.dat").value_or(""); }
    std::string UsersText() const { return pellom::ReadWholeFile(usersFile).value_or(""); }
    void WriteUsers(const std::string& content) const { pellom::WriteFileAtomic(usersFile, content); }
};
