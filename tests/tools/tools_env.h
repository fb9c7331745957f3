// The tray monitor's and the sharing tool's tests: one QApplication
// (offscreen), a bounded wait, free ports, and the real server program
// started on a temporary server folder.
#pragma once
#include "common/messageport.h"
#include "tests/common/datamodel_env.h"
#include "tests/support/live_server.h"
#include "tests/support/qt_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QLocalSocket>

#include <arpa/inet.h>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace toolstest {

inline QApplication& App()
{
    static int argc = 1;
    static char name[] = "pellom_tests_tools";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

using pellom::testsupport::WaitUntil;

using pellom::testsupport::FreePort;

// One blocking exchange with the message server's local socket (test side
// only).
inline std::string AskServer(int port, const std::string& request)
{
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(pellom::MessageSocketPath(port)));
    if (!s.waitForConnected(30000))
        return "<none>";
    s.write(QByteArray::fromStdString(request + "\r\n"));
    QByteArray got;
    while (!got.contains('\n') && s.waitForReadyRead(30000))
        got += s.readAll();
    return got.trimmed().toStdString();
}

inline std::string Bin()
{
    return PELLOM_TEST_BIN_DIR;
}

// The real LvFTPSrv on the settings and server folder of env, windowless.
class LiveServer {
public:
    explicit LiveServer(const DataModelEnv& env) : msgPort(FreePort())
    {
        const QProcessEnvironment e = pellom::testsupport::ServerEnvironment(env.settings, msgPort);
        proc.setProcessEnvironment(e);
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.setWorkingDirectory(QString::fromStdString(env.dir.path));
        proc.start(QString::fromStdString(Bin() + "/LvFTPSrv"), {});
    }
    ~LiveServer()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(15000)) {
                proc.kill();
                proc.waitForFinished(5000);
            }
        }
    }
    bool WaitReady()
    {
        return WaitUntil(
                   [&] { return proc.state() == QProcess::NotRunning || Ask("8001|1|AreYouThere?") == "answeryes"; },
                   60000) &&
               proc.state() != QProcess::NotRunning;
    }
    std::string Ask(const std::string& request) { return AskServer(msgPort, request); }
    std::string Output() { return proc.readAll().toStdString(); }

    int msgPort;
    QProcess proc;
};

} // namespace toolstest
