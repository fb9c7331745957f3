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
struct Fixture {
    TempDir dir;
    TServerEventLog log;
    std::vector<std::pair<int, std::string>> sys;
    bool sysFails = false;
    Fixture()
    {
        log.Configure(dir / "EventLog.log", false);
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
    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_INFO, "info"}, {LOG_WARNING, "warn"}, {LOG_ERR, "err"}, {LOG_ERR, "both"}};
    EXPECT_EQ(f.sys, expected);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "EventLog.log"));
}

TEST(EventLog, FileFormAndFallbackAfterAFailure)
{
    Fixture f;
    f.sysFails = true;
    f.log.WriteEventLog("first", false, false);
    EXPECT_TRUE(f.log.ForcedToFile());
    f.sysFails = false;
    f.log.WriteEventLog("both", true, true);
    f.log.WriteEventLog("");
    f.log.WriteEventLog("err", false, true);
    EXPECT_TRUE(f.sys.empty());
    EXPECT_EQ(ReadFile(f.dir / "EventLog.log"), "   INFO: 2026-05-02 08:07:06  first\r\n"
                                                "WARNING: 2026-05-02 08:07:06  both\r\n"
                                                "  ERROR: 2026-05-02 08:07:06  both\r\n"
                                                "\r\n"
                                                "  ERROR: 2026-05-02 08:07:06  err\r\n");
}

TEST(EventLog, UnhandledExceptionsAreLoggedExceptOutOfBoundsNoise)
{
    Fixture f;
    f.log.Configure(f.dir / "EventLog.log", true);
    const std::string errors = f.dir / "Errors.log";
    AppException(std::make_exception_ptr(std::runtime_error("disk on fire")), errors, f.log);
    AppException(std::make_exception_ptr(std::runtime_error("Index OUT of Bounds (3)")), errors, f.log);
    AppException(std::make_exception_ptr(std::range_error("value out of bounds")), errors, f.log);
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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sockPath.copy(addr.sun_path, sockPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    TServerEventLog log;
    log.SyslogSocket = sockPath;
    log.Configure(dir / "EventLog.log", false);
    log.WriteEventLog("to syslog", true, false);
    char buf[512] = {};
    const ssize_t n = ::recv(listener, buf, sizeof buf - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string got(buf, size_t(n));
    EXPECT_EQ(got.rfind("<28>", 0), 0u) << got; // daemon.warning
    EXPECT_NE(got.find(std::string(" Pellom 5 - FTP Server[") + std::to_string(::getpid()) + "]: to syslog"),
              std::string::npos)
        << got;
    EXPECT_FALSE(log.ForcedToFile());

    ::close(listener); // the daemon goes away
    ::unlink(sockPath.c_str());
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
    f.log.WriteEventLog("quiet", true, false); // echo is off until asked for
    f.log.EchoToStderr = true;
    f.log.WriteEventLog("info only");
    f.log.WriteEventLog("careful", true, false);
    f.log.WriteEventLog("broken", false, true);
    f.log.WriteEventLog("", true, true);
    {
        TServerEventLog::EchoPause pause(f.log);
        f.log.WriteEventLog("   *****", false, true);
    }
    f.log.WriteEventLog("again", true, true);
    EXPECT_EQ(echoed, (std::vector<std::string>{"LvFTPSrv: warning: careful", "LvFTPSrv: error: broken",
                                                "LvFTPSrv: error: again"}));
    EXPECT_EQ(f.sys.size(), 6u); // echoing takes nothing from the log itself
}
