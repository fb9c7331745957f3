/*
 * Tests the local command channel: where its socket lives, how a folder not private to the user is
 * refused, and how LocalChannelServer answers askLocalChannel and askLocalChannelSync. The fixture
 * points XDG_RUNTIME_DIR at a fresh folder per test; servers get a handler mapping each command to
 * its reply, and commandReceived reports each command.
 */
#include "platform/localchannel.h"
#include "tests/support/tempdir.h"
#include "tests/support/qt_app.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pellom;
using pellom::testsupport::EnsureApp;
using pellom::testsupport::WaitUntil;

namespace {

// Points XDG_RUNTIME_DIR at a fresh folder for one test.
class LocalChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApp();
        // The old value is kept so TearDown can put it back for later tests.
        old_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir_.path));
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", old_); }

    // Returns the answer, or nullopt when none came; the callback must not run before
    // askLocalChannel returns, only later while WaitUntil waits up to 20000 ms.
    std::optional<QString> Ask(const QString& name, const QString& command, int timeoutMs = 5000)
    {
        bool got = false;
        std::optional<QString> answer;
        askLocalChannel(name, command, timeoutMs, [&](std::optional<QString> a) {
            answer = a;
            got = true;
        });
        EXPECT_FALSE(got) << "answered before askLocalChannel returned";
        EXPECT_TRUE(WaitUntil([&] { return got; }, 20000));
        return answer;
    }

    TempDir dir_;
    QByteArray old_;
};

} // namespace

TEST_F(LocalChannel, PathIsPrivateFolderOfTheUser)
{
    // The path is <runtime dir>/pellom/<name>.sock, and asking for it leaves the pellom folder in
    // place with mode 0700.
    const QString p = localChannelPath("LvFTPCfg");
    EXPECT_EQ(p.toStdString(), dir_.path + "/pellom/LvFTPCfg.sock");
    struct stat st { };
    ASSERT_EQ(::stat((dir_.path + "/pellom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without XDG_RUNTIME_DIR the folder falls back to /tmp/pellom-<uid>, e.g.
    // /tmp/pellom-1000/X.sock for uid 1000.
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(localChannelPath("X"), QStringLiteral("/tmp/pellom-%1/X.sock").arg(::getuid()));

    // Names that would leave the folder give no path.
    for (const char* bad : {"", "../x", "a/b", ".hidden"})
        EXPECT_TRUE(localChannelPath(bad).isEmpty()) << bad;
}

TEST_F(LocalChannel, AFolderThatIsNotPrivateIsRefusedWithTheReason)
{
    const std::string folder = dir_.path + "/pellom";
    const std::string elsewhere = dir_.path + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<bool()> make; // false: can't be set up here
        const char* reason;
    } cases[] = {
        {"a plain file", [&] { return testsupport::WriteFile(folder, "x"), true; }, "is not a folder"},
        {"a link to a folder of ours", [&] { return ::symlink(elsewhere.c_str(), folder.c_str()) == 0; },
         "is not a folder"},
        {"ours, open to others",
         [&] { return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0755) == 0; },
         "has mode 0755 instead of 0700"},
        // The tests may run as root, who can make a folder of another user.
        {"another user's",
         [&] { return ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), 54321, 54321) == 0; },
         "belongs to another user (uid 54321)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left; std::filesystem::remove deletes a link itself rather
        // than its target, and an empty folder.
        std::filesystem::remove(folder);
        if (!c.make())
            continue;
        QString why;
        // The reason names the folder path followed by the cause, e.g. "<dir>/pellom has mode 0755
        // instead of 0700".
        EXPECT_TRUE(localChannelPath("LvFTPCfg", &why).isEmpty());
        EXPECT_TRUE(why.contains(QString::fromStdString(folder + " " + c.reason))) << why.toStdString();
        // listen refuses the same folder and gives the same cause through errorString.
        LocalChannelServer server;
        EXPECT_FALSE(server.listen("LvFTPCfg"));
        EXPECT_TRUE(server.errorString().contains(QString::fromLatin1(c.reason))) << server.errorString().toStdString();
    }
    std::filesystem::remove(folder);
    // A reason left from earlier must be cleared once the path is usable again.
    QString why = "stale";
    EXPECT_FALSE(localChannelPath("LvFTPCfg", &why).isEmpty());
    EXPECT_TRUE(why.isEmpty());
}

TEST_F(LocalChannel, AnswersEachCommandOnce)
{
    LocalChannelServer server;
    QStringList seen;
    // The handler's return value is the reply; each command received is also appended to seen.
    server.setHandler([](const QString& c) { return c == "ping" ? QStringLiteral("pong") : QStringLiteral("?"); });
    QObject::connect(&server, &LocalChannelServer::commandReceived, [&](const QString& c) { seen << c; });
    ASSERT_TRUE(server.listen("T1")) << server.errorString().toStdString();

    EXPECT_EQ(Ask("T1", "ping"), QString("pong"));
    EXPECT_EQ(Ask("T1", "other"), QString("?"));
    // The waiting form, from another thread (as another program would).
    std::optional<QString> sync;
    std::atomic<bool> syncDone{false};
    // The waiting form blocks its caller, so it runs on a second thread while this one waits in
    // WaitUntil with the server still on it.
    std::thread t([&] {
        sync = askLocalChannelSync("T1", "ping", 10000);
        syncDone = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return syncDone.load(); }, 20000));
    t.join();
    EXPECT_EQ(sync, QString("pong"));
    // Three commands in order: the two asynchronous asks, then the waiting one.
    EXPECT_TRUE(WaitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (QStringList{"ping", "other", "ping"}));
}

TEST_F(LocalChannel, NobodyListeningOrSilentPeerGivesNoAnswer)
{
    EXPECT_EQ(Ask("Nobody", "ping"), std::nullopt);
    EXPECT_EQ(askLocalChannelSync("Nobody", "ping", 1000), std::nullopt);

    // A peer that accepts and never answers: the time-out ends the question.
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(localChannelPath("Silent")));
    std::vector<QLocalSocket*> held;
    // Taken connections are stored and left open, so the asker meets silence rather than a close
    // and must end on its 300 ms limit.
    QObject::connect(&silent, &QLocalServer::newConnection, [&] { held.push_back(silent.nextPendingConnection()); });
    EXPECT_EQ(Ask("Silent", "ping", 300), std::nullopt);
}

TEST_F(LocalChannel, SecondListenerFailsAndStaleSocketIsReplaced)
{
    LocalChannelServer first;
    first.setHandler([](const QString&) { return QStringLiteral("first"); });
    ASSERT_TRUE(first.listen("Single"));
    LocalChannelServer second;
    second.setHandler([](const QString&) { return QStringLiteral("second"); });
    // A second listen on a name with a live server fails, and asks still reach the first.
    EXPECT_FALSE(second.listen("Single"));
    EXPECT_EQ(Ask("Single", "ping"), QString("first"));

    // A socket file nobody answers on (a program that died) is taken over.
    first.close();
    // An empty regular file is put at the socket's path; listen must still take it over since
    // nobody answers there.
    testsupport::WriteFile(localChannelPath("Single").toStdString(), "");
    ASSERT_TRUE(second.listen("Single")) << second.errorString().toStdString();
    EXPECT_EQ(Ask("Single", "ping"), QString("second"));
}
