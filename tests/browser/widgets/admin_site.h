// A temporary server folder and settings folder with one profile whose web
// administration is on, and the real LvFTPSrv running on it (windowless).
// The browser's own files (cache, cookies, downloads, BrwsURL.txt) go to
// the home, XDG and settings folders below the same temporary root.
#pragma once
#include "common/scrambler.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

namespace pellom::browsertest {

// Asks the OS for an unused localhost port by listening on port 0 and reading back the port it
// picked; the listener closes when s goes out of scope, so the port is free again for whoever
// receives it.
inline quint16 FreePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

class AdminSite {
public:
    // The same name and password go into the profile below and into LoginUrl, so the server and
    // the login URL always agree.
    static constexpr const char* kLogin = "webadmin";
    static constexpr const char* kPassword = "S3cret pass&word";

    // logFiles: how many .log files the log listing shows.
    explicit AdminSite(int logFiles = 3)
    {
        // Every path is built under the temporary directory, which is deleted together with the
        // site.
        const QString root = dir.path();
        srv = root + QStringLiteral("/srv");
        settings = root + QStringLiteral("/settings");
        // mkpath also creates missing parent folders, so srv/ftproot/users creates ftproot on the
        // way.
        for (const QString& d : {srv + "/Data", srv + "/Log", srv + "/ftproot/users", settings, root + "/cfg/Log"})
            QDir().mkpath(d);
        adminPort = FreePort();
        const quint16 ftpPort = FreePort(), msgPort = FreePort();
        // The profile is written into the settings folder, which is the same folder handed to the
        // server as PELLOM_WINDIR.
        QFile ini(settings + QStringLiteral("/PellomProfiles.dat"));
        ini.open(QIODevice::WriteOnly);
        const QStringList lines = {"[GeneralRegistry]",
                                   "ServerLocation=" + srv + "/LvFTPSrv",
                                   "ConfigLocation=" + root + "/cfg/LvFTPCfg",
                                   "EventToFile=1",
                                   "[General]",
                                   "NumServers=1",
                                   "[Global]",
                                   "4.8.0.0-USR=1",
                                   "4.8.0.0-PROF=1",
                                   "[FTP_1]",
                                   QStringLiteral("Port=%1").arg(ftpPort),
                                   "Addr=127.0.0.1",
                                   "AdminAddr=127.0.0.1",
                                   QStringLiteral("AdminPort=%1").arg(adminPort),
                                   "RemoteAdmin=1",
                                   QStringLiteral("AdminLogin=") + kLogin,
                                   QStringLiteral("AdminPassword=") + kPassword,
                                   "AdminCanChange=0",
                                   "Anonymous=0",
                                   "AllowedIps=*.*.*.*",
                                   "DefaultDirectory=" + srv + "/ftproot/users",
                                   "Servername=Profile 1",
                                   "SystemLogs=1111111111111"};
        // Entries are joined with CRLF, and a final CRLF is added so the last entry also ends its
        // line.
        ini.write(lines.join("\r\n").toUtf8() + "\r\n");
        ini.close();
        // Creates an empty Users.dat; the unnamed QFile closes at the end of the statement.
        QFile(srv + "/Data/Users.dat").open(QIODevice::WriteOnly);
        CopyFolder(qEnvironmentVariable("PELLOM_SOURCE") + "/server/admin/templates", srv + "/Admin");
        for (int i = 0; i < logFiles; ++i) {
            // The day number is zero-padded to two digits, so logFiles = 3 yields
            // 20010501_1_ByReferer.log through 20010503_1_ByReferer.log.
            QFile f(srv + QStringLiteral("/Log/200105%1_1_ByReferer.log").arg(i + 1, 2, 10, QLatin1Char('0')));
            f.open(QIODevice::WriteOnly);
            f.write("referer log line\r\n");
        }
        // The server inherits this process's environment with these overrides; the offscreen
        // platform and the removed DISPLAY keep it windowless.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PELLOM_WINDIR", settings);
        env.insert("PELLOM_MESSAGE_PORT", QString::number(msgPort));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DISPLAY");
        server.setProcessEnvironment(env);
        server.setWorkingDirectory(root);
        // Merging stdout and stderr lets Output() return both in one stream.
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(qEnvironmentVariable("PELLOM_BIN") + "/LvFTPSrv", {});
        server.waitForStarted(20000);
        // Each try waits up to 200 ms to connect, then pauses 50 ms on failure; if no try
        // succeeds, ready stays false and the constructor still returns, so callers must check
        // ready.
        for (int i = 0; i < 2400 && !ready; ++i) { // up to two minutes on a loaded machine
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, adminPort);
            ready = s.waitForConnected(200);
            if (!ready)
                QThread::msleep(50);
        }
        // The browser's files stay in this site too.
        for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
            qputenv(v, (root + "/user/" + v).toUtf8());
        // Downloads go to the download folder of this home.
        qputenv("HOME", (root + "/user").toUtf8());
        // These variables are set only after the server has started, so they affect this process
        // and anything it launches later, not the running server.
        QDir().mkpath(root + "/user/Downloads");
        // This process reads the same settings folder as the server.
        qputenv("PELLOM_WINDIR", settings.toUtf8());
    }
    ~AdminSite()
    {
        // terminate asks the server to exit; kill is used only if it has not finished within 20
        // seconds, and the last wait collects the killed process.
        server.terminate();
        if (!server.waitForFinished(20000))
            server.kill();
        server.waitForFinished(5000);
    }
    QString Url(const QString& path = QStringLiteral("/")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(adminPort).arg(path);
    }
    // The configuration program's login: name and password scrambled with
    // the user key.
    QString LoginUrl() const
    {
        // The name and password are each scrambled to hex with UserKey() and placed after dologin,
        // separated by '&'.
        return Url(QStringLiteral("/dologin&%1&%2")
                       .arg(QString::fromStdString(ScrambleToHex(kLogin, UserKey())),
                            QString::fromStdString(ScrambleToHex(kPassword, UserKey()))));
    }
    // Each call drains what the server has written since the previous call.
    QString Output() { return QString::fromLocal8Bit(server.readAll()); }

    // dir is declared first, so it is constructed before the constructor body calls dir.path().
    QTemporaryDir dir;
    QString srv, settings;
    quint16 adminPort = 0;
    QProcess server;
    bool ready = false;

private:
    static void CopyFolder(const QString& from, const QString& to)
    {
        QDir().mkpath(to);
        // The copy recurses into subfolders, and hidden entries are skipped because QDir::Hidden
        // is not requested; QFile::copy does not overwrite a file that already exists.
        for (const QFileInfo& fi : QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (fi.isDir())
                CopyFolder(fi.filePath(), to + "/" + fi.fileName());
            else
                QFile::copy(fi.filePath(), to + "/" + fi.fileName());
        }
    }
};

} // namespace pellom::browsertest
