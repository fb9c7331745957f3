// A running engine on its own thread and a blocking scripted FTP client
// for the engine tests.
#pragma once

#include "server/engine/ftpserver.h"
#include "tests/support/ftp_test_client.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ftptest {

using pellom::testsupport::EnsureApp;

// The engine lives on its own thread so the tests can use plain blocking sockets.
class EngineThread {
public:
    explicit EngineThread(const std::function<void(pellom::TFtpServer&)>& setup)
    {
        EnsureApp();
        thread_.start();
        ctx_.moveToThread(&thread_);
        Run([&] {
            server = new pellom::TFtpServer();
            server->Addr = "127.0.0.1";
            server->Port = "0";
            setup(*server);
            server->Start();
            port = server->ListeningPort();
        });
    }
    ~EngineThread()
    {
        Run([&] { delete server; });
        thread_.quit();
        thread_.wait();
    }
    // Runs fn on the engine's thread and waits for it.
    void Run(const std::function<void()>& fn) { QMetaObject::invokeMethod(&ctx_, fn, Qt::BlockingQueuedConnection); }
    pellom::TFtpServer* server = nullptr;
    uint16_t port = 0;

private:
    QThread thread_;
    QObject ctx_;
};

using pellom::testsupport::ConnectTo;
using pellom::testsupport::ReadAll;
using pellom::testsupport::ReadFile;
using pellom::testsupport::WriteAll;
using pellom::testsupport::WriteFile;
using TempDir = pellom::testsupport::TempFolder;

// The shared test client; a refused PORT fails the test here.
class Ctrl : public pellom::testsupport::FtpTestClient {
public:
    using FtpTestClient::FtpTestClient;
    int Port()
    {
        std::string reply;
        const int listener = FtpTestClient::Port(&reply);
        EXPECT_EQ(reply, "200 Port command successful.");
        return listener;
    }
};

inline std::string Pattern(size_t n, uint32_t seed = 7)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A test host's transfer file: the engine opens and sizes it through the
// host (it opens no file by name itself).
class THostFile : public pellom::TTransferFile {
public:
    explicit THostFile(std::string path) : path_(std::move(path)) { }
    int Open(int flags) override { return ::open(path_.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666); }
    int64_t ExistingSize() override
    {
        struct stat st { };
        return ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    }

private:
    std::string path_;
};

// The usual server: one account "u"/"p" with the given home, and a host
// whose validation hands the engine the home's file of a transfer's plain
// name (a name with a '/' or '\\', or "..", is refused).
inline std::function<void(pellom::TFtpServer&)> WithHome(const std::string& home,
                                                         std::function<void(pellom::TFtpServer&)> more = {})
{
    return [home, more](pellom::TFtpServer& s) {
        s.OnAuthenticate = [home](pellom::TFtpServer*, pellom::TFtpCtrlSocket* c, const std::string& u,
                                  const std::string& p, bool& ok) {
            ok = u == "u" && p == "p";
            c->HomeDirectory = home;
        };
        auto hand = [home](pellom::TFtpServer*, pellom::TFtpCtrlSocket* c, std::string& path, bool& allowed,
                           std::string& answer) {
            if (path.empty() || path == ".." || path.find_first_of("/\\") != std::string::npos) {
                allowed = false;
                answer = "553 Not here.";
                return;
            }
            path = home + "/" + path;
            c->TransferFile = std::make_shared<THostFile>(path);
        };
        s.OnValidatePut = hand;
        s.OnValidateGet = hand;
        if (more)
            more(s);
    };
}

} // namespace ftptest
