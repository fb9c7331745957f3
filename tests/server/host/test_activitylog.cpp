/*
 * Tests TActivityLog, which turns each logged line into a screen line and an HTML line in a daily
 * file per profile. Texts containing '|' also get a referer line, transfers get a line in a
 * monthly transfer log, and some line types are passed on to the server event log. The fixture
 * fixes the clock at 2026-03-14 14:59:30 through the Now hook, so file names such as
 * 20260314_2.html and "trx2026 03_2.log" are known. It captures event-log entries through
 * SystemLogWriter. File lines are queued and written by Flush or when the log is destroyed, so
 * tests flush before reading files.
 */
#include "host_test_util.h"
#include "server/host/activitylog.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace pellom;
using pellom::test::ReadFile;
using pellom::test::TempDir;

namespace {

// One captured event-log entry: the priority and text handed to SystemLogWriter.
struct Entry {
    int priority;
    std::string text;
};

struct Fixture {
    TempDir dir;
    // Declared before log, because members are built in declaration order and log takes eventLog
    // on construction.
    TServerEventLog eventLog;
    std::vector<Entry> entries;
    QDateTime now{QDate(2026, 3, 14), QTime(14, 59, 30)};
    TActivityLog log{eventLog};

    Fixture()
    {
        eventLog.SystemLogWriter = [this](int p, const std::string& t) {
            entries.push_back({p, t});
            // Returning true reports the entry as written.
            return true;
        };
        // The hook reads now on each call, so a test can move the clock between lines.
        log.Now = [this] { return now; };
        log.Settings.Profile = 2;
        log.Settings.LogFolder = dir.path();
        // Every category flag on; tests that check gating overwrite it.
        log.Settings.SystemLogs = "1111111111111";
    }
    std::string Html()
    {
        log.Flush();
        return ReadFile(dir / "20260314_2.html");
    }
};

// The opening line each new daily HTML file starts with, before any entry.
const char* kBody = "<body bgcolor=\"#000000\" text=\"#FFFFCC\" link=\"#CCFFFF\" vlink=\"#CCCCCC\">\r\n";

} // namespace

TEST(ActivityLog, LineTypesGiveTheirScreenLineHtmlLineAndEventLogEntry)
{
    // Each line type with its screen line, which uses colour names, its HTML line, which uses hex
    // colours and may indent the text, and its event-log priority.
    struct Case {
        int type;
        const char* screen;
        const char* html;
        int priority; // -1: no event-log entry
    } cases[] = {
        {0, "<b><FONT COLOR=\"clWhite\" bgColor=\"clGreen\">t</FONT></b>",
         "<b><font color=\"#008000\">t</font></b><br>", 6},
        {1, "<b><FONT COLOR=\"clWhite\" bgColor=\"clBlue\">t</FONT></b>", "<b><font color=\"#0000FF\">t</font></b><br>",
         6},
        {2, "<FONT COLOR=\"clBlack\" bgColor=\"clWhite\">t", "<b>  t</b><br>", -1},
        {3, "<FONT COLOR=\"clBlue\" bgColor=\"clWhite\">t</FONT>", "<font color=\"#FFFFFF\">    t</font><br>", -1},
        {4, "<FONT COLOR=\"clBlack\" bgColor=\"clWhite\">    t</FONT>", "<font color=\"#FFFFFF\">    t</font><br>", -1},
        {5, "<FONT COLOR=\"clBlack\" bgColor=\"clLime\">t</FONT>", "<font color=\"#00FF00\">  t</font><br>", 6},
        {6, "<b><FONT COLOR=\"clWhite\" bgColor=\"clRed\">t</FONT></b>", "<b><font color=\"#FF0000\">t</font></b><br>",
         3},
        {7, "<b><FONT COLOR=\"clWhite\" bgColor=\"clRed\">t</FONT></b>", "<b><font color=\"#FF0000\">t</font></b><br>",
         4},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Category 3 is flagged, so the HTML line is written.
        f.log.LogActivity(c.type, "t", 3);
        SCOPED_TRACE(c.type);
        ASSERT_EQ(f.log.Lines().size(), 1u);
        EXPECT_EQ(f.log.Lines().front(), std::string("2026-03-14 14:59:30> ") + c.screen);
        EXPECT_EQ(f.Html(), std::string(kBody) + "2026-03-14 14:59:30> " + c.html + "\r\n");
        if (c.priority < 0) {
            EXPECT_TRUE(f.entries.empty());
        } else {
            f.log.Flush();
            ASSERT_EQ(f.entries.size(), 1u);
            EXPECT_EQ(f.entries[0].priority, c.priority);
            EXPECT_EQ(f.entries[0].text, "t");
        }
    }
}

TEST(ActivityLog, ListIsCappedNewestFirst)
{
    Fixture f;
    // All file flags off, so only the in-memory list and its cap are exercised.
    f.log.Settings.SystemLogs = "0000000000000";
    int removedSignals = 0;
    QObject::connect(&f.log, &TActivityLog::LinesRemoved, [&](int n) { removedSignals += n; });
    // MaxListItems + 1 lines, 5001 with the cap of 5000 the expected texts assume, push out
    // exactly one line.
    for (int i = 1; i <= TActivityLog::MaxListItems + 1; ++i)
        f.log.LogActivity(3, "line " + std::to_string(i), 0);
    ASSERT_EQ(f.log.Lines().size(), static_cast<size_t>(TActivityLog::MaxListItems));
    EXPECT_NE(f.log.Lines().front().find("line 5001<"), std::string::npos);
    EXPECT_NE(f.log.Lines().back().find("line 2<"), std::string::npos);
    // The counts of all LinesRemoved signals add up to the single dropped line.
    EXPECT_EQ(removedSignals, 1);
}

TEST(ActivityLog, CategoryFlagsGateTheFilesOnly)
{
    Fixture f;
    f.log.Settings.SystemLogs = "0000000000000";
    // With all flags off the line still reaches the screen list and, being type 6, the event log.
    f.log.LogActivity(6, "failed | here", 0);
    // Transfers add no screen line, and with the flags off no transfer file is written either.
    f.log.LogTransfer(0, "bob", "10.0.0.1", f.dir / "x", 1, 7);
    EXPECT_EQ(f.log.Lines().size(), 1u);
    EXPECT_EQ(f.entries.size(), 1u);
    f.log.Flush();
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));

    // Flag of category 3 only ("character 1 = category 0").
    f.log.Settings.SystemLogs = "0001000000000";
    // Category 2 has no flag, so this line is not written.
    f.log.LogActivity(2, "other", 2);
    f.log.Flush();
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
    f.log.LogActivity(2, "mine", 3);
    EXPECT_NE(f.Html().find("mine"), std::string::npos);
    EXPECT_EQ(f.Html().find("other"), std::string::npos);
}

TEST(ActivityLog, RefererLineOnlyForTextsWithSeparator)
{
    Fixture f;
    // A text without '|' gives no referer line.
    f.log.LogActivity(2, "[10.0.0.9] [bob] [46000.123] GET /x", 10);
    f.log.Flush();
    EXPECT_FALSE(std::filesystem::exists(f.dir / "20260314_2_ByReferer.log"));
    f.log.LogActivity(2, "[10.0.0.9] [bob] visitor | http://example.org/ | extra", 10);
    // Serial date of 2026-03-14 14:59:30 = 46095 + 53970/86400, padded to 15.
    f.log.Flush();
    // Everything after the first '|' is the second part: a '|' of a
    // command is kept.
    EXPECT_EQ(ReadFile(f.dir / "20260314_2_ByReferer.log"),
              "[10.0.0.9] [bob] visitor (046095.62465278) : 20260314-1459| http://example.org/ | extra\r\n");
}

TEST(ActivityLog, ClientTextIsEscapedInEveryLog)
{
    Fixture f;
    // Markup, both quote kinds, a CR LF and '|' characters inside a client's file name.
    const std::string hostile = "evil<script>alert(1)</script>\r\nfake | line|x.txt";
    f.log.LogActivity(2, "[1.2.3.4] [bob] STOR " + hostile, 10);
    f.log.Flush();
    const std::string html = f.Html();
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    // In the HTML log '<' and '>' become entities and the CR LF becomes %0D%0A, while '|' stays as
    // it is.
    EXPECT_NE(html.find("evil&lt;script&gt;alert(1)&lt;/script&gt;%0D%0Afake | line|x.txt</b><br>\r\n"),
              std::string::npos);
    EXPECT_EQ(f.log.Lines().front().find("<script>"), std::string::npos);
    f.log.LogActivity(2, "[1.2.3.4] [bob] STOR \"q\" 'a'.txt", 10);
    EXPECT_NE(f.Html().find("STOR &quot;q&quot; &#39;a&#39;.txt</b><br>\r\n"), std::string::npos);
    // one line per entry in the HTML log: the body line and this one
    EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 2);
    const std::string referer = ReadFile(f.dir / "20260314_2_ByReferer.log");
    // Only the first text contains '|', so the referer log holds one line.
    EXPECT_EQ(std::count(referer.begin(), referer.end(), '\n'), 1);

    const std::string file = f.dir / "up load|x\r\ny.bin";
    pellom::test::WriteFile(file, "12345");
    f.log.LogTransfer(1, "bo|b", "10.0.0.1", file, 5, 7);
    f.log.Flush();
    // The transfer log separates fields with " | ", so '|' in the user and file name becomes %7C
    // and CR LF becomes %0D%0A.
    EXPECT_EQ(ReadFile(f.dir / "trx2026 03_2.log"),
              "2026-03-14 14:59:30 | Upload | bo%7Cb | 10.0.0.1 | " + f.dir.path() + "/up load%7Cx%0D%0Ay.bin | 5\r\n");
}

// Characters that reorder or break what a reader shows (C1 controls, line
// and paragraph separators, bidi and other format characters) are written
// as "%XX" in every log, like control bytes; other text stays as it is.
TEST(ActivityLog, HiddenCharactersOfClientsAreEscapedInEveryLog)
{
    const struct {
        const char* what;
        std::string text, escaped;
    } cases[] = {
        {"C1 next line", "a\xc2\x85" "b", "a%C2%85b"},
        {"C1 CSI", "a\xc2\x9b" "31m", "a%C2%9B31m"},
        {"line separator", "a\xe2\x80\xa8" "b", "a%E2%80%A8b"},
        {"paragraph separator", "a\xe2\x80\xa9" "b", "a%E2%80%A9b"},
        {"right-to-left override", "doc\xe2\x80\xaegnp.exe", "doc%E2%80%AEgnp.exe"},
        {"right-to-left isolate", "a\xe2\x81\xa7" "b", "a%E2%81%A7b"},
        {"zero width space", "ad\xe2\x80\x8bmin", "ad%E2%80%8Bmin"},
        {"byte order mark", "\xef\xbb\xbf" "x", "%EF%BB%BFx"},
        {"tag character", "x\xf3\xa0\x80\x81", "x%F3%A0%80%81"},
        {"plain UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"no UTF-8", "a\xc2" "b\xe2\x80", "a\xc2" "b\xe2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // Each case's text sits in the bracketed user field, in the command before the first '|'
        // and in the one after it, so the HTML and referer logs both see it.
        f.log.LogActivity(2, "[1.2.3.4] [" + c.text + "] STOR " + c.text + " | RETR " + c.text + "|x", 10);
        const std::string file = f.dir / ("up" + c.text);
        pellom::test::WriteFile(file, "12345");
        // The same text as user and as part of the file name reaches the transfer log.
        f.log.LogTransfer(1, c.text, "10.0.0.1", file, 5, 7);
        f.log.Flush();
        // The same escaped form is expected in all three files; for the last two cases it equals
        // the input.
        EXPECT_NE(f.Html().find("[1.2.3.4] [" + c.escaped + "] STOR " + c.escaped + " | RETR " + c.escaped +
                                "|x</b><br>\r\n"),
                  std::string::npos);
        EXPECT_EQ(ReadFile(f.dir / "20260314_2_ByReferer.log"),
                  "[1.2.3.4] [" + c.escaped + "] STOR " + c.escaped + " (046095.62465278) : 20260314-1459| RETR " +
                      c.escaped + "|x\r\n");
        EXPECT_EQ(ReadFile(f.dir / "trx2026 03_2.log"), "2026-03-14 14:59:30 | Upload | " + c.escaped +
                                                            " | 10.0.0.1 | " + f.dir.path() + "/up" + c.escaped +
                                                            " | 5\r\n");
    }
}

TEST(ActivityLog, TransferLogLinesAndMissingFile)
{
    Fixture f;
    const std::string file = f.dir / "a.txt";
    // The size is what the transfer moved, whatever lies under the name
    // when the line is written (a part of the file, another file swapped in).
    pellom::test::WriteFile(file, std::string(1234, 'x'));
    // The logged size is the 1000 passed in, not the file's 1234 bytes.
    f.log.LogTransfer(0, "bob", "10.0.0.1", file, 1000, 7);
    // A missing file and a zero size are still logged.
    f.log.LogTransfer(1, "bob", "10.0.0.1", f.dir / "gone.txt", 77, 7);
    f.log.LogTransfer(1, "bob", "10.0.0.1", f.dir / "empty.txt", 0, 7);
    // An empty file name gives no line: only three lines are expected.
    f.log.LogTransfer(1, "bob", "10.0.0.1", "", 5, 7);
    f.log.Flush();
    EXPECT_EQ(ReadFile(f.dir / "trx2026 03_2.log"), "2026-03-14 14:59:30 | Download | bob | 10.0.0.1 | " + file +
                                                        " | 1000\r\n"
                                                        "2026-03-14 14:59:30 | Upload | bob | 10.0.0.1 | " +
                                                        f.dir.path() + "/gone.txt | 77\r\n"
                                                        "2026-03-14 14:59:30 | Upload | bob | 10.0.0.1 | " +
                                                        f.dir.path() + "/empty.txt | 0\r\n");
}

TEST(ActivityLog, NewDayAndNewMonthStartNewFiles)
{
    Fixture f;
    // The last second of March, then the first second of April: both the daily HTML file and the
    // monthly transfer log change.
    f.now = QDateTime(QDate(2026, 3, 31), QTime(23, 59, 59));
    f.log.LogActivity(2, "before", 3);
    f.log.LogTransfer(0, "u", "p", "/nonexistent", 0, 7);
    f.now = QDateTime(QDate(2026, 4, 1), QTime(0, 0, 0));
    f.log.LogActivity(2, "after", 3);
    f.log.LogTransfer(0, "u", "p", "/nonexistent", 0, 7);
    f.log.Flush();
    EXPECT_EQ(ReadFile(f.dir / "20260331_2.html"), std::string(kBody) + "2026-03-31 23:59:59> <b>  before</b><br>\r\n");
    EXPECT_EQ(ReadFile(f.dir / "20260401_2.html"), std::string(kBody) + "2026-04-01 00:00:00> <b>  after</b><br>\r\n");
    // DailyLogName follows the date of the latest line.
    EXPECT_EQ(f.log.DailyLogName(), f.dir / "20260401_2.html");
    EXPECT_TRUE(std::filesystem::exists(f.dir / "trx2026 03_2.log"));
    EXPECT_TRUE(std::filesystem::exists(f.dir / "trx2026 04_2.log"));
}

TEST(ActivityLog, FileErrorsNeverReachTheCaller)
{
    Fixture f;
    // A folder that does not exist makes every file write fail.
    f.log.Settings.LogFolder = f.dir / "missing/folder";
    EXPECT_NO_THROW(f.log.LogActivity(2, "x", 3));
    EXPECT_NO_THROW(f.log.LogActivity(2, "y", 3));
    EXPECT_NO_THROW(f.log.LogTransfer(0, "u", "p", "/etc/hostname", 1, 7));
    // The lines still reach the screen list.
    EXPECT_EQ(f.log.Lines().size(), 2u);
    // reported once per file to the event log (the HTML log, the transfer
    // log), not once per line
    f.log.Flush();
    // This second round of failing writes must add no entries beyond the two already made.
    f.log.LogActivity(2, "z", 3);
    f.log.LogTransfer(0, "u", "p", "/etc/hostname", 1, 7);
    f.log.Flush();
    ASSERT_EQ(f.entries.size(), 2u);
    for (const Entry& e : f.entries)
        EXPECT_EQ(e.priority, 4);
    // The HTML log's failure is reported first, then the transfer log's.
    EXPECT_NE(f.entries[0].text.find("20260314_2.html"), std::string::npos);
    EXPECT_NE(f.entries[1].text.find("trx2026 03_2.log"), std::string::npos);
}

TEST(ActivityLog, ControlBytesOfClientsNeverReachALogRaw)
{
    // Every control byte inside a name a client chose, through every log:
    // each entry stays one line, and no byte below 0x20 (or 0x7F) is written.
    std::vector<char> bytes;
    // Every byte from 0x00 to 0x1F, then DEL.
    for (int b = 0; b < 0x20; ++b)
        bytes.push_back(static_cast<char>(b));
    bytes.push_back('\x7F');
    for (const char b : bytes) {
        SCOPED_TRACE(static_cast<int>(b));
        Fixture f;
        const std::string name = std::string("a") + b + "b;touch /tmp/x";
        // Type 7 also reaches the event log, giving the one entry checked below, and the '|' makes
        // a referer line.
        f.log.LogActivity(7, "[1.2.3.4] [bob] STOR " + name + " | " + name, 10);
        pellom::test::WriteFile(f.dir / "file", "x");
        // The byte goes into both the user name and the file name, and no file exists under that
        // name.
        f.log.LogTransfer(1, "bo" + std::string(1, b) + "b", "10.0.0.1", f.dir / "file" + std::string(1, b), 1, 7);
        f.log.Flush();
        // Each file with the number of CR LF terminated lines it must hold.
        struct Log {
            std::string text;
            size_t lines;
        } logs[] = {
            {f.Html(), 2}, // the body line and the entry
            {ReadFile(f.dir / "20260314_2_ByReferer.log"), 1},
            {ReadFile(f.dir / "trx2026 03_2.log"), 1},
        };
        for (const Log& l : logs) {
            ASSERT_FALSE(l.text.empty());
            size_t lines = 0;
            for (size_t i = 0; i < l.text.size(); ++i) {
                const auto c = static_cast<unsigned char>(l.text[i]);
                // A CR is allowed only as the first byte of a CR LF pair.
                if (c == '\r' && i + 1 < l.text.size() && l.text[i + 1] == '\n')
                    continue;
                if (c == '\n') {
                    // Every LF must follow a CR.
                    EXPECT_EQ(l.text[i - 1], '\r') << l.text;
                    ++lines;
                    continue;
                }
                EXPECT_FALSE(c < 0x20 || c == 0x7F) << l.text;
            }
            EXPECT_EQ(lines, l.lines) << l.text;
        }
        ASSERT_EQ(f.entries.size(), 1u);
        // The event-log text and the screen line are checked the same way.
        for (const unsigned char c : f.entries[0].text)
            EXPECT_FALSE(c < 0x20 || c == 0x7F) << f.entries[0].text;
        for (const unsigned char c : f.log.Lines().front())
            EXPECT_FALSE(c < 0x20 || c == 0x7F) << f.log.Lines().front();
    }
}

TEST(ActivityLog, CleanUpByAgeEveryProfileOnceADay)
{
    Fixture f;
    // Daily files older than one day and monthly transfer logs older than 40 days are to be
    // deleted.
    f.log.Settings.KeepLogsDays = 1;
    f.log.Settings.KeepMonthLogsDays = 40;
    const QDate today = f.now.date();
    struct File {
        std::string name;
        int ageDays;
        bool deleted;
    } files[] = {
        {"20260314_2.html", 0, false},         {"20260313_2.html", 1, false}, // yesterday stays
        {"20260312_2.html", 2, true},                                         // the day before yesterday goes
        {"20260312_2_ByReferer.log", 2, true}, {"20260313_2_ByReferer.log", 1, false},
        {"20260312_12.html", 2, false},                                    // another profile
        {"20260312_1.html", 2, false},         {"notes_2.html", 9, false}, // not a daily log name
        {"trx2026 01_2.log", 41, true},                                    // earlier months are cleaned by age too
        {"trx2026 02_2.log", 20, false},       {"trx2025 12_3.log", 100, false},
    };
    for (const File& file : files) {
        pellom::test::WriteFile(f.dir / file.name, "x");
        // Each file's modification time is noon, ageDays before the fixture's date.
        pellom::test::SetModified(f.dir / file.name, QDateTime(today.addDays(-file.ageDays), QTime(12, 0)));
    }
    // CleanUpLogs only counts ticks until its CleanUpTicks-th call, so these first CleanUpTicks -
    // 1 calls delete nothing.
    for (int i = 1; i < TActivityLog::CleanUpTicks; ++i)
        f.log.CleanUpLogs();
    f.log.Flush();
    for (const File& file : files)
        EXPECT_TRUE(std::filesystem::exists(f.dir / file.name)) << file.name;
    // This call reaches the tick count, runs the clean-up and resets the counter to 0.
    f.log.CleanUpLogs();
    EXPECT_EQ(f.log.CleanUpCounter(), 0);
    for (const File& file : files)
        EXPECT_EQ(std::filesystem::exists(f.dir / file.name), !file.deleted) << file.name;
    int cleanLines = 0;
    for (const std::string& line : f.log.Lines())
        cleanLines += line.find("Log Clean Up: " + f.dir.path() + "/") != std::string::npos;
    // One "Log Clean Up:" screen line with the full path per deleted file, three in all.
    EXPECT_EQ(cleanLines, 3);
    EXPECT_EQ(f.entries.size(), 3u); // type 7 lines reach the event log as warnings
}

TEST(ActivityLog, CleanUpNowAndLimitsOff)
{
    Fixture f;
    pellom::test::WriteFile(f.dir / "20200101_2.html", "x");
    pellom::test::SetModified(f.dir / "20200101_2.html", QDateTime(QDate(2020, 1, 1), QTime(12, 0)));
    // KeepLogsDays is not set by the fixture, and with it CleanUpNow deletes nothing.
    f.log.CleanUpNow();
    EXPECT_TRUE(std::filesystem::exists(f.dir / "20200101_2.html"));
    f.log.Settings.KeepLogsDays = 30;
    // With a 30-day limit CleanUpNow deletes at once, without waiting for the tick count, and
    // leaves the counter at 0.
    f.log.CleanUpNow();
    f.log.Flush();
    EXPECT_FALSE(std::filesystem::exists(f.dir / "20200101_2.html"));
    EXPECT_EQ(f.log.CleanUpCounter(), 0);
}

TEST(ActivityLog, LinesOfConcurrentSessionsAreWholeAndInOrderAndNoneIsLostAtTheEnd)
{
    TempDir dir;
    TServerEventLog eventLog;
    // Event-log entries are accepted and dropped.
    eventLog.SystemLogWriter = [](int, const std::string&) { return true; };
    constexpr int kThreads = 6;
    constexpr int kLines = 400;
    {
        // Lives in an inner scope, so it is destroyed, writing what is queued, before the files
        // are read.
        TActivityLog log{eventLog};
        log.Now = [] { return QDateTime(QDate(2026, 3, 14), QTime(14, 59, 30)); };
        log.Settings.Profile = 2;
        log.Settings.LogFolder = dir.path();
        log.Settings.SystemLogs = "1111111111111";
        std::vector<std::thread> threads;
        // Six threads each log 400 type 4 lines of category 1 and a transfer at i = 0, 100, 200
        // and 300. Each line ends in a tail of i % 50 'x's whose length the reader checks.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    log.LogActivity(4,
                                    "[s" + std::to_string(t) + "] line " + std::to_string(i) + " " +
                                        std::string(static_cast<size_t>(i % 50), 'x'),
                                    1);
                    if (i % 100 == 0)
                        log.LogTransfer(1, "u" + std::to_string(t), "p", "/nonexistent", 0, 7);
                }
            });
        for (auto& t : threads)
            t.join();
        // No Flush: the end of the log writes what is queued.
    }
    const std::string html = ReadFile(dir / "20260314_2.html");
    std::vector<int> next(kThreads, 0);
    size_t pos = html.find("\r\n") + 2; // after the body line
    int lines = 0;
    while (pos < html.size()) {
        const size_t end = html.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = html.substr(pos, end - pos);
        pos = end + 2;
        int t = -1, i = -1, n = 0;
        // %n stores the offset just after "line <i> ", where the line's 'x' tail must start.
        ASSERT_EQ(
            std::sscanf(line.c_str(), "2026-03-14 14:59:30> <font color=\"#FFFFFF\">    [s%d] line %d %n", &t, &i, &n),
            2)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line; // in order per session
        // The tail must be exactly i % 50 'x's and the closing tags, so no other session's text
        // was mixed into the line.
        EXPECT_EQ(line.substr(static_cast<size_t>(n)), std::string(static_cast<size_t>(i % 50), 'x') + "</font><br>");
        ++lines;
    }
    // All 2400 lines were written although nothing was flushed.
    EXPECT_EQ(lines, kThreads * kLines);
    const std::string trx = ReadFile(dir / "trx2026 03_2.log");
    // Four transfers per thread, 24 lines in all.
    EXPECT_EQ(std::count(trx.begin(), trx.end(), '\n'), kThreads * (kLines / 100));
}
