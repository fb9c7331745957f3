// PellomKit, the maintenance console: one request from the command line
// (accounts of the user file of the server folder, server control), its
// report on standard output, an exit code.
#pragma once
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pellom {

enum class KitRequest {
    AddUser = 0,
    ChangeUser = 1,
    StopServer = 2,
    StartServer = 3,
    ListSessions = 4,
    RestartServer = 5,
    CloseServer = 6,
    Help = 7,
    GetUser = 8,
    ListUsers = 9,
    None = 10,
};

constexpr int kKitExitOk = 0;
constexpr int kKitExitError = 1;
constexpr int kKitExitNoRequest = 13;
// How long the console waits for a file another program keeps locked.
constexpr int kKitLockWaitMs = 10000;

// Index of the first parameter equal to Name (n = 0) or whose first n
// characters equal Name, ignoring case; -1 when none.
int FindSwitch(const std::vector<std::string>& params, const std::string& name, int n = 0);
// The request by the table's order of precedence, whatever the order of the
// parameters; None when nothing matches.
KitRequest ParseRequest(const std::vector<std::string>& params);
// "/<letter>:" or "-<letter>:" value from its fourth character, trimmed;
// nullopt when the switch is missing.
std::optional<std::string> SwitchValue(const std::vector<std::string>& params, char letter);

std::string KitUsageText();

struct KitEnvironment {
    std::ostream* out = nullptr;
    // One message-server exchange; the reply line, or nullopt when no
    // server answered.
    std::function<std::optional<std::string>(const std::string& request)> SendRequest;
    // The server-control text to the mailslot.
    std::function<void(int profile, const std::string& command)> SendMailslotCommand;
};

// Runs the request of params (without the program name); returns the exit
// code. The user file is the one UsersFileName() names.
int RunPellomKit(const std::vector<std::string>& params, const KitEnvironment& env);

} // namespace pellom
