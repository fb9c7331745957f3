// What the main window needs of a profile page. TfrmActivity is the real
// one; tests of the program's start and closing use stand-ins.
#pragma once
#include <optional>
#include <string>

namespace pellom {

class IProfilePage {
public:
    virtual ~IProfilePage() = default;
    virtual void StartFtpServer(int N) = 0;
    virtual void StartAdminServer(int N) = 0;
    virtual void StopFtpServer() = 0;
    virtual void StopAdminServer() = 0;
    virtual bool FtpListening() const = 0;
    // The retry-start timer is armed (a start failed or the listener was lost).
    virtual bool RetryArmed() const = 0;
    // The last failed start met an error that a new process would meet
    // again (the port held by another program, no right to bind it), so
    // restarting the program would not help.
    virtual bool PortHeldElsewhere() const = 0;
    virtual void PageLogActivity(int Type, const std::string& Text, int Category) = 0;
    virtual void UpdateStatistics() = 0;
    virtual void Reinitialize() = 0;
    virtual std::optional<std::string> GetConnectionInfoText(const std::string& sessionId) = 0;
};

} // namespace pellom
