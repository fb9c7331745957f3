// Quorvane: starts, stops, restarts or checks a system service named on its
// command line. The service manager is systemd, reached only through
// systemctl with argument lists; the launcher, the sleep and the output are
// seams so that tests never run the real systemctl.
#pragma once
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

namespace pellom {

struct TSystemctlResult {
    int exitCode = -1; // -1: could not be started
    std::string out;
    std::string err;
};

class TQuorvane {
public:
    static constexpr int WaitRounds = 20; // status asked once a second
    static constexpr int RestartPauseMs = 2000;

    TQuorvane();

    // Runs "systemctl" with the arguments.
    std::function<TSystemctlResult(const QStringList& args)> Systemctl;
    std::function<void(int ms)> Sleep;
    // One output line (without line end).
    std::function<void(const std::string& line)> WriteLine;

    // args: the command-line arguments after the program name. Returns the
    // exit code: 0 done, 1 refused or failed, 2 syntax.
    int Run(const std::vector<std::string>& args);

    // The service's unit ("name.service") whose unit name, then description,
    // equals name without regard to case; empty when none.
    std::string FindService(const std::string& name);
    bool IsRunning(const std::string& unit);

private:
    void Syntax();
    void Stop(const std::string& unit, const std::string& quoted);
    void Start(const std::string& unit, const std::string& quoted);
    void WaitFor(const std::string& unit, bool running, const char* action);
};

} // namespace pellom
