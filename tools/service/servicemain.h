// The service module: runs the server program for the service manager
// (systemd runs PellomService in the foreground; SIGTERM stops it).
//
// Start and continue launch the program that [GeneralRegistry]
// ServerLocation names, windowless, with PELLOM_SERVICE=1 in its
// environment so the server knows it runs under the service. "Started" is reported once the
// server answers on the message port. Stop and pause ask it to close with
// "0|1|PlmTerminate", wait for it to end, and escalate to SIGTERM and then
// SIGKILL when it does not.
#pragma once
#include "common/messageport.h"

#include <QObject>
#include <QProcess>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace pellom {

// Why Path may not be started: empty when it is a regular executable file
// that only root or serviceUid can change, in folders that only they can
// change (links resolved; the real path goes to resolved).
std::string CheckServerProgram(const std::string& path, uid_t serviceUid, std::string* resolved = nullptr);

class TsvServiceMain : public QObject {
    Q_OBJECT
public:
    static constexpr const char* DisplayName = "Pellom - FTP Service";

    struct Config {
        std::string ProfilesFile; // PellomProfiles.dat
        int MessagePort = kDefaultMessagePort;
        int StartWaitMs = 30000; // for the first answer of a started server
        int AnswerPollMs = 250;
        int StopWaitMs = 20000; // after the terminate request
        int TermWaitMs = 5000;  // after SIGTERM, before SIGKILL
        uid_t ServiceUid = 0;
    };

    enum class State { Stopped, Starting, Running, Stopping, Paused };

    explicit TsvServiceMain(Config config, QObject* parent = nullptr);
    ~TsvServiceMain() override;

    // One message-server exchange (seam for tests): the reply, or nullopt
    // when nothing answered.
    std::function<std::optional<std::string>(const std::string& request, int timeoutSeconds)> SendRequest;
    // Where the service reports (the journal via stderr by default).
    std::function<void(const std::string&)> Log;

    qint64 ServerPid() const;

    // ServiceStart / ServiceContinue: false (with the reason logged) when
    // the program can't be started.
    bool ServiceStart();
    bool ServiceContinue();
    // ServiceStop / ServiceShutdown: ends with Finished. ServicePause: the
    // server is stopped, the service stays (Paused).
    void ServiceStop();
    void ServicePause();

    // The terminate request: "0|<n>|PlmTerminate"; the reply is not looked at.
    void SendTerminateRequest(int profile);

signals:
    // The server answers on the message port.
    void Started();
    // The service is done: 0 when everything ended as asked, 1 otherwise
    // (start failed, the server ended on its own with an error, or had to
    // be killed).
    void Finished(int exitCode);
    // A stop for pause has ended.
    void Paused();

private:
    bool LaunchServerProgram();
    void BeginStop(bool thenFinish);
    void OnProcessFinished(int exitCode, QProcess::ExitStatus status);
    void PollAnswer();
    void Report(const std::string& text);

    Config config_;
    State state_ = State::Stopped;
    std::unique_ptr<QProcess> process_;
    QTimer answerTimer_;
    QTimer startDeadline_;
    QTimer stopTimer_;
    bool finishAfterStop_ = false;
    bool escalated_ = false;
    bool killed_ = false;
    // Restarts in a row that the server asked for after a failing listener.
    int retries_ = 0;
};

} // namespace pellom
