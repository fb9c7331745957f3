/*
 * Tests how TServerEventLog sends entries to the system log, how it switches to a file after one
 * system-log write fails, the exact line format of that file, and how AppException reports
 * unhandled exceptions. The fixture fixes the clock and replaces the system-log writer with one
 * that records each priority and text, or returns false when sysFails is set, so every output is
 * deterministic.
 */
#include "host_test_util.h"
#include "server/host/eventlog.h"
#include <gtest/gtest.h>
#include <stdexcept>
#include <syslog.h>
#include <vector>

using namespace pellom;
using pellom::test::TempDir;
using pellom::test::ReadFile;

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
        // Returning false makes the log treat this entry as a failed system-log write.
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
    // The second flag selects warning and the third selects error; when both are set, the entry
    // goes out once at LOG_ERR, and an empty text sends nothing.
    f.log.WriteEventLog("warn", true, false);
    f.log.WriteEventLog("err", false, true);
    f.log.WriteEventLog("both", true, true);
    f.log.WriteEventLog("");
    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_INFO, "info"}, {LOG_WARNING, "warn"}, {LOG_ERR, "err"}, {LOG_ERR, "both"}};
    EXPECT_EQ(f.sys, expected);
    // As long as the system log accepts every entry, no file is created.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "EventLog.log"));
}

TEST(EventLog, FileFormAndFallbackAfterAFailure)
{
    Fixture f;
    f.sysFails = true;
    f.log.WriteEventLog("first", false, false);
    // A single failed write is enough to force file mode.
    EXPECT_TRUE(f.log.ForcedToFile());
    f.sysFails = false;
    // The log stays in file mode after the writer recovers; an entry with both flags becomes one
    // WARNING line and one ERROR line, and an empty entry becomes a bare CRLF.
    f.log.WriteEventLog("both", true, true);
    f.log.WriteEventLog("");
    f.log.WriteEventLog("err", false, true);
    EXPECT_TRUE(f.sys.empty());
    EXPECT_EQ(ReadFile(f.dir / "EventLog.log"),
              "   INFO: 2026-05-02 08:07:06  first\r\n"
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
    // This message is kept out of both logs, while the range_error below, which also mentions out
    // of bounds, is written to both.
    AppException(std::make_exception_ptr(std::runtime_error("Index OUT of Bounds (3)")), errors, f.log);
    AppException(std::make_exception_ptr(std::range_error("value out of bounds")), errors, f.log);
    EXPECT_EQ(ReadFile(errors),
              "2026-05-02 08:07:06: disk on fire\r\n"
              "2026-05-02 08:07:06: value out of bounds\r\n");
    EXPECT_EQ(ReadFile(f.dir / "EventLog.log"),
              "WARNING: 2026-05-02 08:07:06  disk on fire. Exception has been logged.\r\n"
              "WARNING: 2026-05-02 08:07:06  value out of bounds. Exception has been logged.\r\n");
    // a folder that can't take the error log does not throw
    EXPECT_NO_THROW(AppException(std::make_exception_ptr(std::runtime_error("x")), f.dir / "no/such/Errors.log", f.log));
}
