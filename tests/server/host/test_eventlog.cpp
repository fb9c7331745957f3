/*
 * Checks how TServerEventLog routes entries: to the system log through SystemLogWriter while it
 * succeeds, and to a CRLF-terminated file once a write fails or Configure's second argument is
 * true. A shared fixture pins the clock and records or fails system-log writes, so each test can
 * compare exact strings. Further tests cover the real syslog socket, echoing warnings and errors
 * through StderrWriter, percent-escaping of control bytes, AppException's error log, and refusing
 * to write through symbolic links. Calling Configure again points the log at a new path.
 */
#include "host_test_util.h"
#include "common/eventlog.h"
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace pellom;
using pellom::test::ReadFile;
using pellom::test::TempDir;

namespace {
// Each test gets a fresh directory and log, so a forced-to-file state in one test cannot carry
// into another.
struct Fixture {
    TempDir dir;
    TServerEventLog log;
    // Priority and text of every entry SystemLogWriter accepted, in call order.
    std::vector<std::pair<int, std::string>> sys;
    // When true the writer reports failure, which is what switches the log to its file.
    bool sysFails = false;
    Fixture()
    {
        log.Configure(dir / "EventLog.log", false);
        // A fixed clock gives every timestamp in the expected file text one known value.
        log.Now = [] { return QDateTime(QDate(2026, 5, 2), QTime(8, 7, 6)); };
        log.SystemLogWriter = [this](int p, const std::string& t) {
            if (sysFails)
                return false;
            sys.emplace_back(p, t);
            return true;
        };
    }
};
} // namespace

TEST(EventLog, SystemLogPrioritiesAndEmptyEntries)
{
    Fixture f;
    f.log.WriteEventLog("info");
    f.log.WriteEventLog("warn", true, false);
    f.log.WriteEventLog("err", false, true);
    f.log.WriteEventLog("both", true, true);
    f.log.WriteEventLog("");
    // An entry flagged both warning and error reaches syslog once, at LOG_ERR, and the empty entry
    // is not sent at all, so five writes give four records.
    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_INFO, "info"}, {LOG_WARNING, "warn"}, {LOG_ERR, "err"}, {LOG_ERR, "both"}};
    EXPECT_EQ(f.sys, expected);
    // While the system log accepts entries, no file is created.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "EventLog.log"));
}

TEST(EventLog, FileFormAndFallbackAfterAFailure)
{
    Fixture f;
    // One failed system-log write is enough to switch the log to its file.
    f.sysFails = true;
    f.log.WriteEventLog("first", false, false);
    EXPECT_TRUE(f.log.ForcedToFile());
    // ForcedToFile stays set after the writer works again, which is why sys stays empty below.
    f.sysFails = false;
    f.log.WriteEventLog("both", true, true);
    f.log.WriteEventLog("");
    f.log.WriteEventLog("err", false, true);
    EXPECT_TRUE(f.sys.empty());
    // Labels are right-aligned to the width of WARNING. An entry flagged both is written twice,
    // once per label, and an empty entry becomes a bare CRLF line.
    EXPECT_EQ(ReadFile(f.dir / "EventLog.log"), "   INFO: 2026-05-02 08:07:06  first\r\n"
                                                "WARNING: 2026-05-02 08:07:06  both\r\n"
                                                "  ERROR: 2026-05-02 08:07:06  both\r\n"
                                                "\r\n"
                                                "  ERROR: 2026-05-02 08:07:06  err\r\n");
}

TEST(EventLog, UnhandledExceptionsAreLoggedExceptOutOfBoundsNoise)
{
    Fixture f;
    // Passing true sends entries to the file, so the event-log text below can be compared exactly.
    f.log.Configure(f.dir / "EventLog.log", true);
    const std::string errors = f.dir / "Errors.log";
    AppException(std::make_exception_ptr(std::runtime_error("disk on fire")), errors, f.log);
    // This runtime_error is left out of both logs, but the range_error after it is logged although
    // it also says out of bounds, so the filter is not a plain search for that phrase.
    AppException(std::make_exception_ptr(std::runtime_error("Index OUT of Bounds (3)")), errors, f.log);
    AppException(std::make_exception_ptr(std::range_error("value out of bounds")), errors, f.log);
    // Each logged exception adds a timestamped line to the error log and a WARNING to the event
    // log.
    EXPECT_EQ(ReadFile(errors), "2026-05-02 08:07:06: disk on fire\r\n"
                                "2026-05-02 08:07:06: value out of bounds\r\n");
    EXPECT_EQ(ReadFile(f.dir / "EventLog.log"),
              "WARNING: 2026-05-02 08:07:06  disk on fire. Exception has been logged.\r\n"
              "WARNING: 2026-05-02 08:07:06  value out of bounds. Exception has been logged.\r\n");
    // a folder that can't take the error log does not throw
    EXPECT_NO_THROW(
        AppException(std::make_exception_ptr(std::runtime_error("x")), f.dir / "no/such/Errors.log", f.log));
}

// The real writer: entries reach a syslog socket when one listens, and the
// file once none does (a missing /dev/log must not swallow them).
TEST(EventLog, SyslogSocketOrFileFallback)
{
    TempDir dir;
    const std::string sockPath = dir / "log";
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    // Zero-initialising addr leaves sun_path NUL-terminated, because copy writes no terminator.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sockPath.copy(addr.sun_path, sockPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    TServerEventLog log;
    log.SyslogSocket = sockPath;
    log.Configure(dir / "EventLog.log", false);
    log.WriteEventLog("to syslog", true, false);
    char buf[512] = {};
    // With MSG_DONTWAIT the test fails instead of hanging if no datagram is queued when
    // WriteEventLog returns.
    const ssize_t n = ::recv(listener, buf, sizeof buf - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string got(buf, size_t(n));
    // Priority 28 is facility 3 times 8 plus severity 4.
    EXPECT_EQ(got.rfind("<28>", 0), 0u) << got; // daemon.warning
    // The tag carries the program name and this process id before the entry text.
    EXPECT_NE(got.find(std::string(" Pellom 5 - FTP Server[") + std::to_string(::getpid()) + "]: to syslog"),
              std::string::npos)
        << got;
    EXPECT_FALSE(log.ForcedToFile());

    ::close(listener); // the daemon goes away
    ::unlink(sockPath.c_str());
    // With the socket gone this write fails, so it and every later entry go to the file, the empty
    // one as a blank line.
    log.WriteEventLog("after syslog", false, true);
    log.WriteEventLog("");
    EXPECT_TRUE(log.ForcedToFile());
    const std::string file = ReadFile(dir / "EventLog.log");
    EXPECT_NE(file.find("  ERROR: "), std::string::npos);
    EXPECT_NE(file.find("  after syslog\r\n\r\n"), std::string::npos) << file;
}

TEST(EventLog, WarningsAndErrorsEchoToStandardError)
{
    Fixture f;
    std::vector<std::string> echoed;
    f.log.StderrWriter = [&](const std::string& line) { echoed.push_back(line); };
    // StderrWriter is called only once EchoToStderr is set.
    f.log.WriteEventLog("quiet", true, false); // echo is off until asked for
    f.log.EchoToStderr = true;
    f.log.WriteEventLog("info only");
    f.log.WriteEventLog("careful", true, false);
    f.log.WriteEventLog("broken", false, true);
    f.log.WriteEventLog("", true, true);
    {
        // EchoPause holds back echo only for its scope, and the write after the block echoes
        // again.
        TServerEventLog::EchoPause pause(f.log);
        f.log.WriteEventLog("   *****", false, true);
    }
    f.log.WriteEventLog("again", true, true);
    // Only warnings and errors are echoed, and an entry flagged both is echoed as an error alone.
    // The empty entry and the paused one produce no echo.
    EXPECT_EQ(echoed, (std::vector<std::string>{"LvFTPSrv: warning: careful", "LvFTPSrv: error: broken",
                                                "LvFTPSrv: error: again"}));
    // Six entries: all seven writes except the empty one, which the system log never receives.
    EXPECT_EQ(f.sys.size(), 6u); // echoing takes nothing from the log itself
}

// Entries carry names from clients: each stays one line wherever it goes.
TEST(EventLog, ControlBytesOfAnEntryAreWrittenAsEscapes)
{
    Fixture f;
    std::vector<std::string> echoed;
    f.log.StderrWriter = [&](const std::string& line) { echoed.push_back(line); };
    f.log.EchoToStderr = true;
    // The length 32 keeps the embedded NUL and the trailing DEL byte, which the C-string
    // constructor would cut off at the NUL.
    const std::string text = std::string("STOR a\r\n* * * * * root sh\x1b[2J\0b\x7f", 32);
    f.log.WriteEventLog(text, true, false);
    // Each control byte becomes a percent sign and two upper-case hex digits, so CR LF turns into
    // %0D%0A and the NUL into %00.
    const std::string escaped = "STOR a%0D%0A* * * * * root sh%1B[2J%00b%7F";
    ASSERT_EQ(f.sys.size(), 1u);
    EXPECT_EQ(f.sys[0].second, escaped);
    EXPECT_EQ(echoed, std::vector<std::string>{"LvFTPSrv: warning: " + escaped});
    // Reconfiguring with true sends the next entry to the file, to check that the file form is
    // escaped too.
    f.log.Configure(f.dir / "EventLog.log", true);
    f.log.WriteEventLog(text, false, true);
    EXPECT_EQ(ReadFile(f.dir / "EventLog.log"), "  ERROR: 2026-05-02 08:07:06  " + escaped + "\r\n");
    const std::string errors = f.dir / "Errors.log";
    AppException(std::make_exception_ptr(std::runtime_error("a\r\nb\tc")), errors, f.log);
    // AppException escapes its error-log line the same way, and the tab becomes %09.
    EXPECT_EQ(ReadFile(errors), "2026-05-02 08:07:06: a%0D%0Ab%09c\r\n");
}

// A link planted where the event log or the error log goes: its target is
// never written, and the refusal is said once, not at every entry.
TEST(EventLog, LogFilesAreNeverWrittenThroughALink)
{
    Fixture f;
    const std::string victim = f.dir / "victim";
    pellom::test::WriteFile(victim, "root's\n");
    // Both log paths are symbolic links to one existing file whose content must survive.
    ASSERT_EQ(::symlink(victim.c_str(), (f.dir / "EventLog.log").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (f.dir / "Errors.log").c_str()), 0);
    std::vector<std::string> echoed;
    f.log.StderrWriter = [&](const std::string& line) { echoed.push_back(line); };
    f.log.Configure(f.dir / "EventLog.log", true);
    for (int i = 0; i < 3; ++i)
        f.log.WriteEventLog("entry", false, false);
    // Three writes give a single refusal line through StderrWriter, even with EchoToStderr off.
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_NE(echoed[0].find("EventLog.log: it is a link"), std::string::npos) << echoed[0];

    // Pointing the event log at a plain file lets the error-log refusal be recorded there.
    f.log.Configure(f.dir / "Events.log", true);
    for (int i = 0; i < 3; ++i)
        AppException(std::make_exception_ptr(std::runtime_error("boom")), f.dir / "Errors.log", f.log);
    EXPECT_EQ(ReadFile(victim), "root's\n");
    const std::string events = ReadFile(f.dir / "Events.log");
    EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 4) << events; // 3 exceptions, 1 refusal
    EXPECT_NE(events.find("Errors.log: it is a link"), std::string::npos) << events;
}
