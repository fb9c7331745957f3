/*
 * Runs the server program as a child of the service and tracks it through the states held in
 * state_. A start checks the program named in the profiles file with CheckServerProgram, launches
 * it without a window, then polls the message port through SendRequest until an answer turns
 * Starting into Running; if no answer comes before the start deadline, the server is reported as
 * running anyway. A stop or pause sends the terminate request and arms stopTimer_, which escalates
 * to SIGTERM and then SIGKILL. OnProcessFinished settles the final state and emits Finished or
 * Paused, or relaunches the server when its exit code asks for a restart.
 */
#include "tools/service/servicemain.h"

#include "common/profile_options.h"
#include "net/messages.h"
#include "platform/ini.h"
#include "platform/trustedprogram.h"

#include <QProcessEnvironment>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

// The first failing test gives the returned reason, checked in this order: set, absolute,
// existing, regular file, executable, resolvable, then who can change the resolved file and its
// folders. An empty string means every test passed. resolved is written only on success, so the
// caller's string is left alone on failure.
std::string CheckServerProgram(const std::string& path, uid_t serviceUid, std::string* resolved)
{
    if (path.empty())
        return "[GeneralRegistry] ServerLocation is not set";
    if (path[0] != '/')
        return "ServerLocation \"" + path + "\" is not an absolute path";
    // stat follows links, so a link to a regular executable passes these first tests; the resolved
    // target is checked again below.
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return "ServerLocation \"" + path + "\" does not exist";
    if (!S_ISREG(st.st_mode))
        return "ServerLocation \"" + path + "\" is not a regular file";
    // access tests with the real user and group IDs of the calling process, not those of
    // serviceUid.
    if (::access(path.c_str(), X_OK) != 0)
        return "ServerLocation \"" + path + "\" is not executable";
    // The program that is checked is the one that runs: links resolved.
    char* real = ::realpath(path.c_str(), nullptr);
    // With a null buffer, realpath allocates its result with malloc, which is why it is copied and
    // freed just below; it also fails if the file vanished after the stat above.
    if (!real)
        return "ServerLocation \"" + path + "\" does not exist";
    const std::string program = real;
    std::free(real);
    // Confirms that the resolved target exists; the message still names the path as configured,
    // not the resolved one.
    if (::stat(program.c_str(), &st) != 0)
        return "ServerLocation \"" + path + "\" does not exist";
    // Only a program that no one but root or the service's own user can
    // change or replace runs under the service: the file and every folder
    // above it.
    if (const auto bad = FirstChangeableByOthers(program, serviceUid))
        return bad->Folder ? "the folder \"" + bad->Path + "\" of ServerLocation " + bad->Why
                           : "ServerLocation \"" + program + "\" " + bad->Why;
    // The resolved path is handed back so the caller launches the exact file that was checked,
    // rather than resolving the links again.
    if (resolved)
        *resolved = program;
    return {};
}

// Wires the three timers once; only LaunchServerProgram and BeginStop start them. answerTimer_
// repeats every AnswerPollMs, while the deadline and stop timers are single-shot and re-armed for
// each attempt.
TsvServiceMain::TsvServiceMain(Config config, QObject* parent) : QObject(parent), config_(std::move(config))
{
    answerTimer_.setInterval(config_.AnswerPollMs);
    connect(&answerTimer_, &QTimer::timeout, this, &TsvServiceMain::PollAnswer);
    startDeadline_.setSingleShot(true);
    connect(&startDeadline_, &QTimer::timeout, this, [this] {
        // A timeout arriving after an answer, a stop or an exit has already moved the state on is
        // ignored. Otherwise Started is emitted even without an answer, with a warning in the log.
        if (state_ != State::Starting)
            return;
        answerTimer_.stop();
        state_ = State::Running;
        Report("the server runs (pid " + std::to_string(ServerPid()) + ") but does not answer on the message port");
        emit Started();
    });
    stopTimer_.setSingleShot(true);
    connect(&stopTimer_, &QTimer::timeout, this, [this] {
        if (state_ != State::Stopping || !process_)
            return;
        // There are two stages. The first expiry, StopWaitMs after the request, sends SIGTERM and
        // re-arms for TermWaitMs. The second sends SIGKILL and sets killed_, which makes
        // OnProcessFinished report 1. With the defaults that is 20 s, then 5 s; the logged seconds
        // use integer division, so 1500 ms shows as 1.
        if (!escalated_) {
            escalated_ = true;
            Report("the server did not end within " + std::to_string(config_.StopWaitMs / 1000) +
                   " s of the terminate request: sending SIGTERM");
            process_->terminate();
            stopTimer_.start(config_.TermWaitMs);
        } else {
            killed_ = true;
            Report("the server did not end after SIGTERM: sending SIGKILL");
            process_->kill();
        }
    });
}

TsvServiceMain::~TsvServiceMain() = default;

void TsvServiceMain::Report(const std::string& text)
{
    // With no Log callback set, the text goes to stderr, prefixed with DisplayName.
    if (Log)
        Log(text);
    else
        std::cerr << DisplayName << ": " << text << std::endl;
}

qint64 TsvServiceMain::ServerPid() const
{
    // The value is 0 when there is no process object; QProcess also gives 0 for a process that is
    // not running.
    return process_ ? process_->processId() : 0;
}

bool TsvServiceMain::ServiceStart()
{
    // Only Stopped and Paused launch. In any other state the call succeeds without doing anything,
    // so a repeated start never spawns a second server.
    if (state_ != State::Stopped && state_ != State::Paused)
        return true;
    return LaunchServerProgram();
}

bool TsvServiceMain::ServiceContinue()
{
    // Continuing after a pause is the same as a start, since Paused passes the state check there.
    return ServiceStart();
}

void TsvServiceMain::ServiceStop()
{
    BeginStop(true);
}

void TsvServiceMain::ServicePause()
{
    // Pause acts only while a server is starting or running; from any other state it does nothing.
    if (state_ == State::Starting || state_ == State::Running)
        BeginStop(false);
}

bool TsvServiceMain::LaunchServerProgram()
{
    // The location is read again at every launch, automatic restarts included, so a changed
    // ServerLocation takes effect on the next start.
    const std::string path = IniFile(config_.ProfilesFile).ReadString("GeneralRegistry", "ServerLocation", "");
    std::string program;
    const std::string why = CheckServerProgram(path, config_.ServiceUid, &program);
    if (!why.empty()) {
        Report("unable to start the server: " + why);
        return false;
    }
    // Any earlier, finished QProcess is destroyed by this assignment.
    process_ = std::make_unique<QProcess>();
    process_->setProgram(QString::fromStdString(program));
    // retries_ counts failure restarts in a row. After the second kServiceRetryExitCode the server
    // gets /restarts=2; a first start, or one after an administrator restart, gets no argument.
    if (retries_ > 0)
        process_->setArguments({QStringLiteral("/restarts=%1").arg(retries_)});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PELLOM_SERVICE"), QStringLiteral("1"));
    // A service's server has no window, also when started from a desktop.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process_->setProcessEnvironment(env);
    // The server's output and input are the service's own, so its output lands wherever the
    // service's goes.
    process_->setProcessChannelMode(QProcess::ForwardedChannels);
    process_->setInputChannelMode(QProcess::ForwardedInputChannel);
    // Connected before start, so a server that exits at once still reaches OnProcessFinished.
    connect(process_.get(), &QProcess::finished, this, &TsvServiceMain::OnProcessFinished);
    process_->start();
    // Waits up to 10 s for the process to start. On failure the object is dropped, so ServerPid
    // gives 0, and state_ keeps its earlier value.
    if (!process_->waitForStarted(10000)) {
        Report("unable to start the server \"" + path + "\": " + process_->errorString().toStdString());
        process_.reset();
        return false;
    }
    state_ = State::Starting;
    // Clearing the escalation flags makes a later stop of this server begin again at the terminate
    // request.
    escalated_ = killed_ = false;
    Report("server \"" + path + "\" launched (pid " + std::to_string(ServerPid()) + ")");
    startDeadline_.start(config_.StartWaitMs);
    answerTimer_.start();
    return true;
}

void TsvServiceMain::PollAnswer()
{
    // The poll runs only while Starting and stops its own timer once the state has moved on.
    if (state_ != State::Starting) {
        answerTimer_.stop();
        return;
    }
    // Any reply line means the server is up.
    if (!SendRequest || !SendRequest(MessageRequest(kStateQuestion, 1, "AreYouThere?"), 2))
        return;
    // The state is checked again after the exchange, so an answer is not taken as a start once the
    // server has been stopped or has ended in the meantime.
    if (state_ != State::Starting)
        return;
    answerTimer_.stop();
    startDeadline_.stop();
    state_ = State::Running;
    Report("started: the server (pid " + std::to_string(ServerPid()) + ") answers");
    emit Started();
}

void TsvServiceMain::SendTerminateRequest(int profile)
{
    // A missing SendRequest and a missing reply within 60 s are both only logged; the stop still
    // goes on through stopTimer_.
    if (!SendRequest || !SendRequest(MessageRequest(kTerminateRequest, profile, "PlmTerminate"), 60))
        Report("no answer to the terminate request");
}

void TsvServiceMain::BeginStop(bool thenFinish)
{
    // finishAfterStop_ is only ever set to true here, so a stop that arrives while a pause is
    // still stopping makes that stop end with Finished instead of Paused.
    finishAfterStop_ = finishAfterStop_ || thenFinish;
    if (state_ == State::Stopping)
        return;
    // With nothing to stop, the state becomes Stopped, even from Paused. For a stop, Finished(0)
    // is queued so that it reaches the caller after ServiceStop has returned.
    if (!process_ || process_->state() == QProcess::NotRunning) {
        state_ = State::Stopped;
        if (thenFinish)
            QMetaObject::invokeMethod(
                this, [this] { emit Finished(0); }, Qt::QueuedConnection);
        return;
    }
    answerTimer_.stop();
    startDeadline_.stop();
    state_ = State::Stopping;
    escalated_ = killed_ = false;
    SendTerminateRequest(1);
    // Checked again because the server may have ended while the terminate request was pending. The
    // StopWaitMs window therefore starts only after that call returns.
    if (state_ == State::Stopping && process_ && process_->state() != QProcess::NotRunning)
        stopTimer_.start(config_.StopWaitMs);
}

void TsvServiceMain::OnProcessFinished(int exitCode, QProcess::ExitStatus status)
{
    // All three timers stop first, so none of them can fire into the state set below.
    stopTimer_.stop();
    answerTimer_.stop();
    startDeadline_.stop();
    // clean needs a normal exit with code 0. how is only for the log, for example "exit code 3" or
    // "killed by a signal".
    const bool clean = status == QProcess::NormalExit && exitCode == 0;
    const std::string how =
        status == QProcess::NormalExit ? "exit code " + std::to_string(exitCode) : std::string("killed by a signal");
    const State was = state_;
    if (was == State::Stopping) {
        if (killed_)
            Report("the server had to be killed: the stop failed");
        else
            Report("the server has ended (" + how + ")");
        // During a stop the exit code does not count; only a SIGKILL makes the result 1.
        const int result = killed_ ? 1 : 0;
        if (finishAfterStop_) {
            state_ = State::Stopped;
            emit Finished(result);
        } else {
            state_ = State::Paused;
            Report("paused");
            emit Paused();
        }
        return;
    }
    if (was == State::Running && status == QProcess::NormalExit &&
        (exitCode == kServiceRestartExitCode || exitCode == kServiceRetryExitCode)) {
        // The administrator's restart, or the server's own after a listener
        // that kept failing: the service stays and starts the server again,
        // after this process object has finished its signal.
        if (exitCode == kServiceRetryExitCode) {
            ++retries_;
            Report("the server asked to be restarted after a failure (" + std::to_string(retries_) + " in a row)");
        } else {
            retries_ = 0;
            Report("the server asked to be restarted");
        }
        state_ = State::Starting;
        // process_ is emptied now, which the queued relaunch checks. The object itself is deleted
        // later, because this handler runs inside its finished signal.
        if (process_)
            process_.release()->deleteLater();
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The relaunch is skipped if a stop or another launch came first. A stop in
                // between finds no process and sets Stopped.
                if (state_ != State::Starting || process_)
                    return;
                if (!LaunchServerProgram()) {
                    // A relaunch that fails ends the whole service with 1.
                    state_ = State::Stopped;
                    emit Finished(1);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    state_ = State::Stopped;
    if (was == State::Starting)
        Report("the server ended before it answered (" + how + "): the start failed");
    else
        Report("the server ended on its own (" + how + ")");
    // A server that ended before answering, or one that ended with a non-zero code or a signal,
    // gives 1. A Running server that exits with code 0 gives 0.
    emit Finished(was == State::Starting || !clean ? 1 : 0);
}

} // namespace pellom
