// The mailslot stand-in: a box that one reader holds, messages in the
// documented line format, and what the reader drops.
#include "tests/support/tempdir.h"
#include "tests/support/qt_app.h"

#include "platform/mailslot.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pellom;

namespace {

// Creates a QCoreApplication only if none exists; argc and argv are static because Qt keeps
// references to them, and the object is never deleted.
void EnsureApp()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "pellom_tests_platform";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

using pellom::testsupport::WaitUntil;

// Each test gets an empty runtime folder through XDG_RUNTIME_DIR, where boxes put their sockets
// (hence SocketPath is dir.path + "/PlmSrvc"); TearDown restores the earlier value, or unsets it
// when there was none.
struct MailSlotTest : ::testing::Test {
    TempDir dir;
    std::optional<std::string> oldRuntime;
    void SetUp() override
    {
        EnsureApp();
        if (const char* v = std::getenv("XDG_RUNTIME_DIR"))
            oldRuntime = v;
        ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    }
    void TearDown() override
    {
        if (oldRuntime)
            ::setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Sends one datagram directly to a box's socket path without TALMailSlot's formatting, so a
    // test can offer bytes the reader must reject; a short send fails the test.
    static void SendRaw(const std::string& path, const std::string& data)
    {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  ssize_t(data.size()));
        ::close(fd);
    }
};

struct Received {
    std::string computer, user, text;
};

TEST_F(MailSlotTest, MessagesReachTheReaderAndOthersAreDropped)
{
    TALMailSlot reader;
    reader.SetMailBox("PlmSrvc");
    reader.CheckInterval = 50;
    std::vector<Received> got;
    reader.OnNewMessage = [&](TALMailSlot*, const std::string& c, const std::string& u, const std::string& t) {
        got.push_back({c, u, t});
    };
    reader.SetActive(true);
    ASSERT_TRUE(reader.Active());
    EXPECT_EQ(reader.SocketPath(), dir.path + "/PlmSrvc");

    // Not a message of the box's format: dropped.
    SendRaw(reader.SocketPath(), "Note\r\nadmin\r\nWS1\r\nhello\r\n");
    // The sender is never made active, so it holds no box and does not collide with the reader
    // over the one-reader rule.
    TALMailSlot sender;
    sender.SetMailBox("PlmSrvc");
    sender.Send(sender.ComputerName(), "2;stopit;2026-12-14 10:00:00\r\nsecond line");
    ASSERT_TRUE(WaitUntil([&] { return !got.empty(); }));
    // Pumps events once more before counting; exactly one entry then shows the raw "Note"
    // datagram, sent earlier, was dropped rather than late.
    QCoreApplication::processEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].computer, sender.ComputerName());
    EXPECT_EQ(got[0].user, sender.UserName());
    EXPECT_EQ(got[0].text, "2;stopit;2026-12-14 10:00:00\r\nsecond line");

    // Another computer's box can't be reached; nothing is reported. A later
    // message to this box arrives behind anything that was.
    sender.Send("some-other-host", "1;restart;x");
    sender.Send(sender.ComputerName(), "1;statistics;later");
    ASSERT_TRUE(WaitUntil([&] { return got.size() >= 2; }));
    QCoreApplication::processEvents();
    // Two entries, the second being the later text: the send to the other computer's box added no
    // callback.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].text, "1;statistics;later");
}

TEST(MailSlotFormat, LinesEndedByCrLf)
{
    // The "Message" tag comes first, then the three arguments in order, each ended by CRLF; the
    // raw "Note" datagram has this shape with another tag.
    EXPECT_EQ(TALMailSlot::FormatMessage("admin", "WS1", "2;stopit;14.12.2026 10:00:00"),
              "Message\r\nadmin\r\nWS1\r\n2;stopit;14.12.2026 10:00:00\r\n");
}

TEST_F(MailSlotTest, OneReaderPerBoxAndStaleNamesAreTakenOver)
{
    TALMailSlot first;
    first.SetActive(true);
    ASSERT_TRUE(first.Active());
    EXPECT_EQ(first.MailBox(), "MailBox");
    TALMailSlot second;
    second.SetActive(true);
    EXPECT_FALSE(second.Active()) << "a box with a live reader stays its reader's";
    first.SetActive(false);
    // Deactivating removes the socket file, so the name is free for the next reader.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/MailBox"));

    // A name left behind by a reader that died is taken over.
    {
        // Binding and then closing leaves a socket file on disk with no process reading it, the
        // state a dead reader leaves behind.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir.path + "/MailBox").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    second.SetActive(true);
    EXPECT_TRUE(second.Active());
}

TEST_F(MailSlotTest, MailBoxNamesLongerThanEightAreRefused)
{
    TALMailSlot box;
    std::vector<std::string> warnings;
    box.OnWarning = [&](const std::string& w) { warnings.push_back(w); };
    box.SetMailBox("PlmSrvc");
    box.SetActive(true);
    // Ten letters exceed the eight-character limit: the name stays, one warning is raised, and the
    // active socket stays where it was.
    box.SetMailBox("TenLetters");
    EXPECT_EQ(box.MailBox(), "PlmSrvc");
    EXPECT_EQ(warnings, std::vector<std::string>{"MailBox property cannot be greater than 8 characters long."});
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/PlmSrvc"));

    // A good name moves an active box.
    box.SetMailBox("Other");
    EXPECT_TRUE(box.Active());
    // Moving unlinks the old socket file and creates the new one while the box stays active.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/PlmSrvc"));
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/Other"));
}

} // namespace
