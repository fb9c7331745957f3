/*
 * Tests the transfer-log reports. Each report reads lines of the form "date | direction | user |
 * ip | path | size" and comes in three kinds (plain, by user, by file), each as text or HTML. The
 * cases check golden outputs, 64-bit byte totals, filters and date ranges, the strict date format,
 * row caps that keep the first rows of the whole sorted report, chunked line reading with progress
 * and cancellation, the asynchronous job, and the referer view. Most cases either read the shared
 * transfer fixture through PELLOM_SOURCE or build logs in memory, so the results do not depend on
 * the order of the lines.
 */
#include "logreport/logreport.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <QThreadPool>
#include <sys/stat.h>
#include <sstream>

using namespace pellom;

namespace {

std::string SourceDir()
{
    // PELLOM_SOURCE has to be set to the source tree, because the fixture and golden files are
    // found relative to it.
    return std::getenv("PELLOM_SOURCE");
}

std::vector<std::string> Fixture()
{
    // Several tests rely on this fixture's exact contents, such as 4 downloads and 4 user groups.
    return LoadLogLines(SourceDir() + "/tests/logreport/transfer_fixture.log");
}

std::string Lower(std::string s)
{
    // Each char is cast to unsigned char first, because passing a negative value to tolower is
    // undefined for bytes above 127.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Joined(const std::vector<std::string>& lines)
{
    // A newline follows every line, including the last one, so an empty vector gives an empty
    // string.
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

// PELLOM_UPDATE_GOLDEN=1 rewrites the expected files (review the diff).
void ExpectGolden(const std::string& name, const std::vector<std::string>& lines)
{
    const std::string path = SourceDir() + "/tests/logreport/golden/" + name;
    const std::string actual = Joined(lines);
    // Any value of the variable rewrites the golden file and returns without comparing, so the
    // case passes no matter what was produced.
    if (std::getenv("PELLOM_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream f(path, std::ios::binary);
    // ASSERT returns only from this helper, which means a missing golden file does not stop the
    // loop over the remaining cases.
    ASSERT_TRUE(f) << path;
    std::stringstream expected;
    expected << f.rdbuf();
    // Both sides are read in binary mode, so line endings are compared byte for byte.
    EXPECT_EQ(expected.str(), actual) << name;
}

} // namespace

TEST(LogReport, GoldenOutputsOfEveryBuilderAsTextAndHtml)
{
    struct Case {
        TLogReportKind kind;
        bool html;
        const char* golden;
    };
    // Every report kind is checked in both output forms, and each pair has its own golden file.
    const Case cases[] = {
        {TLogReportKind::Plain, false, "plain.txt"}, {TLogReportKind::Plain, true, "plain.html"},
        {TLogReportKind::ByUser, false, "user.txt"}, {TLogReportKind::ByUser, true, "user.html"},
        {TLogReportKind::ByFile, false, "file.txt"}, {TLogReportKind::ByFile, true, "file.html"},
    };
    const auto lines = Fixture();
    for (const Case& c : cases) {
        TLogReportOptions o;
        o.HtmlOutput = c.html;
        ExpectGolden(c.golden, BuildReport(c.kind, lines, o).Lines);
    }
}

TEST(LogReport, TotalsAreSixtyFourBitAndSkipUnknownDirections)
{
    const auto r = BuildUserReport(Fixture(), {});
    // 3 GiB and 4 GiB sizes count in full; "abc" counts 0; "Delete" counts
    // nowhere; dave's line has no readable date and counts nowhere either.
    EXPECT_EQ(r.Downloads, 4u);
    // 4294967296 is 2^32 and 3221225472 is 3·2^30, so these totals (4294967446 and 3221225477)
    // only come out right with 64-bit sums.
    EXPECT_EQ(r.DownloadBytes, 100u + 50u + 4294967296u);
    EXPECT_EQ(r.Uploads, 2u);
    EXPECT_EQ(r.UploadBytes, 3221225472u + 5u);
    // bob, Bob, bobby and carol are four users.
    EXPECT_EQ(r.Groups, 4);
}

// Only plain digits that fit are bytes; every other figure counts the file
// but adds nothing, and no total wraps past 64 bits.
TEST(LogReport, OnlyValidByteFiguresAreAddedToTheTotals)
{
    // A figure above 2^63 − 1 is rejected outright instead of being added.
    const std::string big = "9223372036854775807"; // 2^63 - 1, the largest figure read
    struct Case {
        const char* what;
        std::vector<std::string> sizes;
        uint64_t bytes;
    };
    // Worked sums: 5+7+0 = 12 and 5+6+7 = 18. A negative figure adds nothing. An addition that
    // would overflow is skipped rather than clamped, so with three bigs and then "2" only two bigs
    // count (2^64 − 2), while a final "1" still fits and gives 2^64 − 1.
    const Case cases[] = {
        {"plain digits", {"5", "007", "0"}, 12},
        {"blanks and control bytes around (every field is trimmed)", {" 5 ", "\t6", "7\x01"}, 18},
        {"negative", {"-5", "10", "-9223372036854775808"}, 10},
        {"signs and spaces inside", {"+5", "- 5", "5 5", "--5"}, 0},
        {"not numbers", {"abc", "", "5.0", "1e3", "0x10", "5k", "\xd9\xa3", "5\x01" "5"}, 0},
        {"too large for one figure", {"9223372036854775808", "18446744073709551616", "99999999999999999999999"}, 0},
        {"the largest figure", {big}, 9223372036854775807ull},
        // Two make 2^64 - 2: a third, or 2, would carry the total past 64 bits.
        {"a total past 64 bits", {big, big, big, "2"}, 18446744073709551614ull},
        {"what still fits is added", {big, big, big, "1"}, 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        for (const std::string& size : c.sizes) {
            // Each size is logged once as a download and once as an upload, so both totals are
            // checked against the same expected figure.
            log.push_back("2026-03-01 10:00:00 | Download | ann | 10.0.0.1 | /f/a.bin | " + size);
            log.push_back("2026-03-01 10:00:00 | Upload | ann | 10.0.0.1 | /f/a.bin | " + size);
        }
        for (auto kind : {TLogReportKind::Plain, TLogReportKind::ByUser, TLogReportKind::ByFile}) {
            const TLogReport r = BuildReport(kind, log, {});
            // Downloads counts every line, even one whose size contributes 0 bytes.
            EXPECT_EQ(r.Downloads, c.sizes.size()) << c.what; // every file counts
            EXPECT_EQ(r.DownloadBytes, c.bytes) << c.what;
            EXPECT_EQ(r.UploadBytes, c.bytes) << c.what;
        }
    }
}

TEST(LogReport, FiltersAndDateRangeSelectLines)
{
    struct Case {
        const char* what;
        TLogReportOptions options;
        uint64_t downloads, uploads;
        int files; // groups of the by-file report
    };
    // Each helper returns options with a single setting changed, so each case tests one filter on
    // its own.
    auto range = [](QDate from, QDate to) {
        TLogReportOptions o;
        o.UseDateRange = true;
        o.StartDate = from;
        o.EndDate = to;
        return o;
    };
    auto user = [](const char* u) {
        TLogReportOptions o;
        o.UserFilter = u;
        return o;
    };
    auto file = [](const char* f) {
        TLogReportOptions o;
        o.FileFilter = f;
        return o;
    };
    // Both ends of a date range are inclusive, and a range whose end comes before its start
    // selects nothing. The user filter ignores case but matches the whole name. The file filter
    // compares only the base name, so a filter that contains a folder matches no line.
    const Case cases[] = {
        // Both ends are whole days and included.
        {"March", range(QDate(2026, 3, 1), QDate(2026, 3, 31)), 3, 1, 3},
        {"edges", range(QDate(2026, 2, 28), QDate(2026, 2, 28)), 1, 0, 1},
        {"last day", range(QDate(2026, 4, 1), QDate(2026, 4, 1)), 0, 1, 1},
        {"empty range", range(QDate(2026, 5, 1), QDate(2026, 4, 1)), 0, 0, 0},
        // bob keeps Bob but not bobby.
        {"user bob", user("bob"), 2, 1, 3},
        {"user BOBBY", user("BOBBY"), 1, 1, 2},
        // File names are compared without folder and without regard to case.
        {"file a.txt", file("A.TXT"), 3, 0, 2},
        {"file with folder", file("/srv/ftp/a.txt"), 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Groups here is the number of distinct files the by-file report lists.
        const auto r = BuildFileReport(Fixture(), c.options);
        EXPECT_EQ(r.Downloads, c.downloads) << c.what;
        EXPECT_EQ(r.Uploads, c.uploads) << c.what;
        EXPECT_EQ(r.Groups, c.files) << c.what;
    }
}

TEST(LogReport, TotalsOnlyEndsHtmlAfterTheSecondRuleAndLeavesTextAlone)
{
    TLogReportOptions o;
    o.TotalsOnly = true;
    // TotalsOnly has no effect on text output, so the lines are identical to those of a default
    // report.
    EXPECT_EQ(BuildUserReport(Fixture(), o).Lines, BuildUserReport(Fixture(), {}).Lines);
    o.HtmlOutput = true;
    const auto lines = BuildUserReport(Fixture(), o).Lines;
    ASSERT_FALSE(lines.empty());
    // Ends right after the totals' closing rule: no table at all.
    EXPECT_EQ(lines.back(), "<hr>");
    EXPECT_EQ(lines[lines.size() - 2], "<br>");
    EXPECT_NE(lines[lines.size() - 3].find("Total Users:"), std::string::npos);
}

TEST(LogReport, PlainRowsFollowTheDateWhateverTheLogOrder)
{
    const auto lines = BuildPlainReport(Fixture(), {}).Lines;
    std::vector<std::string> dates;
    // The first 7 lines are the header and totals. The first 16 characters of a row are its date
    // down to the minute, so sorting those strings sorts by time.
    for (size_t i = 7; i < lines.size(); ++i)
        dates.push_back(lines[i].substr(0, 16));
    EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end())) << Joined(lines);
    EXPECT_EQ(dates.size(), 7u);
}

TEST(LogReport, ALineWithoutAReadableDateIsLeftOutOfRowsAndTotals)
{
    // The undated line carries the largest size, 1000; had it been counted, DownloadBytes would be
    // 1040 instead of 10 + 30 = 40.
    const std::vector<std::string> log = {
        "2026-03-01 10:00:00 | Download | ann | 10.0.0.1 | /f/one.txt | 10",
        "2026-03-02 10:00:00 | Upload | ann | 10.0.0.1 | /f/two.txt | 20",
        "yesterday noon | Download | eve | 10.0.0.9 | /f/bad.txt | 1000",
        "2026-03-03 10:00:00 | Download | bob | 10.0.0.2 | /f/three.txt | 30",
        "2026-03-04 10:00:00 | Upload | bob | 10.0.0.2 | /f/four.txt | 40",
    };
    TLogReportOptions today;
    today.UseDateRange = true;
    // Every dated line falls in March 2026, so a range covering only today should show zero
    // downloads unless the undated line were stamped with the current date.
    today.StartDate = today.EndDate = QDate::currentDate();
    for (auto kind : {TLogReportKind::Plain, TLogReportKind::ByUser, TLogReportKind::ByFile}) {
        const TLogReport r = BuildReport(kind, log, {});
        const std::string text = Joined(r.Lines);
        EXPECT_EQ(text.find("bad.txt"), std::string::npos) << text;
        EXPECT_EQ(text.find("eve"), std::string::npos) << text;
        EXPECT_EQ(r.Downloads, 2u);
        EXPECT_EQ(r.DownloadBytes, 40u);
        EXPECT_EQ(r.Uploads, 2u);
        EXPECT_EQ(r.UploadBytes, 60u);
        if (kind == TLogReportKind::Plain) {
            // 7 header and totals lines plus one row for each of the 4 dated lines.
            EXPECT_EQ(r.Lines.size(), 7u + 4u) << text; // header, totals, four rows
            EXPECT_NE(text.find("Total Downloads: 2 files, 40 bytes"), std::string::npos) << text;
        }
        // Nor does it land in today's figures.
        EXPECT_EQ(BuildReport(kind, log, today).Downloads, 0u);
    }
}

TEST(LogReport, LineDatesAreReadInTheLogsOneFormatOnly)
{
    // Only the "YYYY-MM-DD HH:MM:SS" form with leading or trailing blanks is accepted. Leap days
    // follow the Gregorian rule: 2000 passes and 1900 fails. Hour 24, minute 60, month 0 or 13,
    // April 31, year 0000 and trailing text are all rejected.
    const std::pair<const char*, bool> cases[] = {
        {"2026-03-01 10:00:00", true},   {"  2024-02-29 23:59:59 ", true}, {"2023-02-29 10:00:00", false},
        {"1900-02-29 10:00:00", false},  {"2000-02-29 00:00:00", true},    {"2026-04-31 10:00:00", false},
        {"2026-13-01 10:00:00", false},  {"2026-00-10 10:00:00", false},   {"2026-03-01 24:00:00", false},
        {"2026-03-01 10:60:00", false},  {"2026-3-01 10:00:00", false},    {"2026-03-01T10:00:00", false},
        {"2026-03-01 10:00:00x", false}, {"01.03.2026 10:00:00", false},   {"0000-01-01 00:00:00", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        const auto stamp = ParseLogStamp(text);
        EXPECT_EQ(stamp.has_value(), valid) << text;
        // A line is in a report exactly when its date reads.
        const std::string line = std::string(text) + " | Download | ann | 10.0.0.1 | /f/a.txt | 5";
        EXPECT_EQ(BuildReport(TLogReportKind::Plain, {line}, {}).Downloads, valid ? 1u : 0u) << text;
    }
    const auto t = ParseLogStamp("2026-03-01 10:20:30");
    ASSERT_TRUE(t);
    // From 2026-02-28 10:20:29 to 2026-03-01 10:20:30 is one day plus one second, 86400 + 1 =
    // 86401, since February 2026 has 28 days.
    EXPECT_EQ(t->Seconds() - ParseLogStamp("2026-02-28 10:20:29")->Seconds(), 86401);
}

TEST(LogReport, RowsBeyondTheCapAreLeftOutWithANoteWhileTheTotalsCountAll)
{
    std::vector<std::string> log;
    // 30 uploads of 10 bytes each, one per day from March 1 to 30, spread over 4 users and 30
    // distinct files.
    for (int i = 0; i < 30; ++i)
        log.push_back("2026-03-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) +
                      " 10:00:00 | Upload | user" + std::to_string(i % 4) + " | 10.0.0.1 | /f/file" +
                      std::to_string(i) + ".bin | 10");
    for (bool html : {false, true}) {
        for (auto kind : {TLogReportKind::Plain, TLogReportKind::ByUser, TLogReportKind::ByFile}) {
            TLogReportOptions o;
            o.HtmlOutput = html;
            o.MaxRows = 5;
            const TLogReport r = BuildReport(kind, log, o);
            const std::string text = Joined(r.Lines);
            EXPECT_EQ(r.Uploads, 30u);
            EXPECT_EQ(r.UploadBytes, 300u);
            // Only 5 of the 30 rows are listed, so 30 − 5 = 25 are left out, yet the totals still
            // count all 30 uploads and 300 bytes.
            EXPECT_EQ(r.RowsLeftOut, 25u);
            if (kind == TLogReportKind::ByUser) {
                EXPECT_EQ(r.Groups, 4);
            }
            EXPECT_NE(text.find("25 more rows not shown: a report lists at most 5 rows."), std::string::npos) << text;
            EXPECT_EQ(text.find("file29.bin"), std::string::npos) << text;
            // A MaxRows of 0 means there is no row cap.
            o.MaxRows = 0;
            EXPECT_EQ(BuildReport(kind, log, o).RowsLeftOut, 0u);
        }
    }
}

// A capped report keeps only its first rows while it reads: they must be the
// first rows of the whole report, whatever order the lines come in.
TEST(LogReport, ACappedReportListsTheFirstRowsOfTheWholeReportInAnyLogOrder)
{
    std::vector<std::string> log;
    const char* const users[] = {"ann", "Ann", "bob", "carol", "Bob"};
    // 300 lines over 5 days, with user names that differ only in case and many equal minutes, so
    // the sort has to break ties in a fixed way.
    for (int i = 0; i < 300; ++i) {
        char line[160];
        // Many lines share a minute (rows tie on the text they sort by).
        std::snprintf(line, sizeof line, "2026-03-%02d %02d:%02d:%02d | %s | %s | 10.0.0.%d | /f/%s%d.bin | %d",
                      1 + i % 5, i % 3, i % 2, i % 60, i % 4 ? "Download" : "Upload", users[i % 5], i % 7,
                      i % 2 ? "x" : "Y", i % 11, i);
        log.push_back(line);
    }
    std::vector<std::string> reversed(log.rbegin(), log.rend());
    std::vector<std::string> shuffled = log;
    // A fixed seed keeps the shuffled order the same on every run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));

    // Lines at the end of a capped report that the whole one has otherwise:
    // the note, and the last group's count and the table's end where they
    // apply.
    struct Case {
        TLogReportKind kind;
        bool html;
        // The number of trailing lines in which a capped report differs from the whole one.
        size_t tail;
    };
    const Case cases[] = {
        {TLogReportKind::Plain, false, 1}, {TLogReportKind::ByUser, false, 2}, {TLogReportKind::ByFile, false, 2},
        {TLogReportKind::Plain, true, 2},  {TLogReportKind::ByUser, true, 3},  {TLogReportKind::ByFile, true, 3},
    };
    for (const Case& c : cases) {
        TLogReportOptions o;
        o.HtmlOutput = c.html;
        o.MaxRows = 0;
        const TLogReport whole = BuildReport(c.kind, log, o);
        o.MaxRows = 37;
        const TLogReport capped = BuildReport(c.kind, log, o);
        const std::string what = std::to_string(int(c.kind)) + (c.html ? " html" : " text");
        // 300 − 37 = 263 rows are left out, which is also the number the note must show.
        EXPECT_EQ(capped.RowsLeftOut, 300u - 37u) << what;
        EXPECT_EQ(capped.Downloads, whole.Downloads) << what;
        EXPECT_EQ(capped.UploadBytes, whole.UploadBytes) << what;
        EXPECT_EQ(capped.Groups, whole.Groups) << what;
        ASSERT_GT(capped.Lines.size(), c.tail + 37) << what;
        // Every line before the tail, including header, totals and the first 37 rows, has to match
        // the uncapped report exactly.
        const size_t same = capped.Lines.size() - c.tail;
        EXPECT_EQ(std::vector<std::string>(capped.Lines.begin(), capped.Lines.begin() + same),
                  std::vector<std::string>(whole.Lines.begin(), whole.Lines.begin() + same))
            << what;
        EXPECT_NE(Joined(capped.Lines).find("263 more rows not shown"), std::string::npos) << what;
        // Identical output for the reversed and shuffled logs shows that the kept rows and their
        // tie order do not depend on the order in which lines arrive.
        EXPECT_EQ(BuildReport(c.kind, reversed, o).Lines, capped.Lines) << what;
        EXPECT_EQ(BuildReport(c.kind, shuffled, o).Lines, capped.Lines) << what;
    }
}

// Rows are kept within a text budget too: long file names (a client
// chooses them) can't make the listed rows outgrow it.
TEST(LogReport, ListedRowsStayWithinTheirTextBudget)
{
    std::vector<std::string> log;
    // Each file name is over 4000 characters, so a 1 MiB text budget fits only a few hundred rows;
    // that is why between 2000 and 3000 of the 3000 rows are expected to be left out.
    for (int i = 0; i < 3000; ++i)
        log.push_back("2026-03-01 10:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
                      ":00 | Download | user" + std::to_string(i % 13) + " | 10.0.0.1 | /f/" + std::string(4000, 'x') +
                      std::to_string(i) + " | 1");
    std::vector<std::string> shuffled = log;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    for (auto kind : {TLogReportKind::Plain, TLogReportKind::ByUser, TLogReportKind::ByFile}) {
        TLogReportOptions o;
        o.MaxRows = 0;
        const TLogReport whole = BuildReport(kind, log, o);
        // The row cap stays at 0, so only the text budget limits what is listed.
        o.MaxRowBytes = 1 << 20;
        const TLogReport capped = BuildReport(kind, shuffled, o);
        EXPECT_GT(capped.RowsLeftOut, 2000u);
        EXPECT_LT(capped.RowsLeftOut, 3000u);
        EXPECT_EQ(capped.Downloads, 3000u);
        EXPECT_EQ(capped.DownloadBytes, 3000u);
        size_t text = 0;
        for (const std::string& line : capped.Lines)
            text += line.size();
        // The whole report, header and note included, stays under 2 MiB.
        EXPECT_LT(text, size_t(2) << 20);
        // The rows listed are the whole report's first ones (the grouped
        // reports end their last group with its count before the note).
        const size_t same = capped.Lines.size() - (kind == TLogReportKind::Plain ? 1 : 2);
        EXPECT_EQ(std::vector<std::string>(capped.Lines.begin(), capped.Lines.begin() + same),
                  std::vector<std::string>(whole.Lines.begin(), whole.Lines.begin() + same));
        // When the text budget is what cuts the rows, the note names the budget in MB instead of a
        // row count.
        EXPECT_EQ(capped.Lines.back(), std::to_string(capped.RowsLeftOut) +
                                           " more rows not shown: a report lists at most 1 MB of text.");
    }
}

TEST(LogReport, GroupsCountEveryDistinctUserAndFileBeyondTheListedRows)
{
    // 700 users, of which 100 differ from another only in case; 3000 files.
    TLogReportBuilder byUser(TLogReportKind::ByUser, {.MaxRows = 10});
    TLogReportBuilder byFile(TLogReportKind::ByFile, {.MaxRows = 10});
    for (int i = 0; i < 9000; ++i) {
        const int u = i % 700;
        const std::string user = u < 600 ? "user" + std::to_string(u) : "USER" + std::to_string(u - 600);
        // i % 3000 gives 3000 distinct file names, each used three times.
        const std::string line = "2026-03-01 10:00:00 | Download | " + user + " | 10.0.0.1 | /f/file" +
                                 std::to_string(i % 3000) + ".bin | 1";
        byUser.AddLine(line);
        byFile.AddLine(line);
    }
    // The builder is fed one line at a time with AddLine, and Finish then produces the report.
    const TLogReport users = byUser.Finish();
    EXPECT_EQ(users.Groups, 700);
    EXPECT_EQ(users.Downloads, 9000u);
    EXPECT_NE(Joined(users.Lines).find("Total Users:     700"), std::string::npos);
    EXPECT_EQ(byFile.Finish().Groups, 3000);
}

TEST(LogReport, LogFilesAreReadLineByLine)
{
    testsupport::TempFolder dir;
    // 300 KiB is longer than a single read, so this line has to be joined across reads. A line of
    // exactly kMaxLogLine is kept, while a longer one is dropped and reading continues with the
    // next line.
    const std::string longLine(300 * 1024, 'a'); // longer than one read
    const std::string maxLine(kMaxLogLine, 'm');
    const std::string tooLong(kMaxLogLine + 10, 'z');
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
    };
    // CR LF and LF both end a line, a final line without a newline is still delivered, an empty
    // file yields no lines, and "\n\r\n" yields two empty lines.
    const Case cases[] = {
        {"CR LF, LF, no end", "a\r\nb\nc", {"a", "b", "c"}},
        {"empty file", "", {}},
        {"empty lines", "\n\r\n", {"", ""}},
        {"a line across reads", longLine + "\r\nx\n", {longLine, "x"}},
        {"the longest line kept", maxLine + "\r\nx", {maxLine, "x"}},
        {"a line too long", "a\n" + tooLong + "\r\nnext\n" + tooLong, {"a", "next"}},
    };
    for (const Case& c : cases) {
        const std::string path = dir("trx.log");
        testsupport::WriteFile(path, c.text);
        std::vector<std::string> got;
        ForEachLogLine(path, [&got](std::string_view l) { got.emplace_back(l); });
        ASSERT_EQ(got.size(), c.lines.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == c.lines[i]) << c.what << " line " << i;
    }
    // A missing file throws instead of yielding no lines.
    EXPECT_THROW(ForEachLogLine(dir("missing.log"), [](std::string_view) {}), std::runtime_error);
}

TEST(LogReport, AReadingReportsItsProgressAndStopsWhenTold)
{
    testsupport::TempFolder dir;
    const std::string path = dir("big.log");
    std::string text;
    // 40000 lines make the file span several read blocks, so progress gets reported more than
    // once.
    for (int i = 0; i < 40000; ++i)
        text += "line " + std::to_string(i) + " of a log that spans several blocks\n";
    testsupport::WriteFile(path, text);
    struct Case {
        const char* what;
        uint64_t stopAfter; // bytes read; 0 never stops
        bool whole;
    };
    for (const Case c : {Case{"read to the end", 0, true}, Case{"stopped after the first block", 1, false}}) {
        std::vector<std::pair<uint64_t, uint64_t>> blocks;
        size_t lines = 0;
        const bool done = ForEachLogLine(
            path, [&lines](std::string_view) { ++lines; },
            [&](uint64_t read, uint64_t size) {
                blocks.emplace_back(read, size);
                // With stopAfter = 1, the first block has already read at least 1 byte, so the
                // read stops after exactly one progress call.
                return c.stopAfter == 0 || read < c.stopAfter;
            });
        EXPECT_EQ(done, c.whole) << c.what;
        ASSERT_FALSE(blocks.empty()) << c.what;
        // The second argument is always the whole file size, whether or not the read is stopped.
        EXPECT_EQ(blocks.back().second, text.size()) << c.what;
        if (c.whole) {
            EXPECT_GT(blocks.size(), 2u) << c.what;
            EXPECT_EQ(blocks.back().first, text.size()) << c.what;
            EXPECT_EQ(lines, 40000u) << c.what;
        } else {
            EXPECT_EQ(blocks.size(), 1u) << c.what;
            EXPECT_LT(lines, 40000u) << c.what;
        }
    }
    // Something named like a log that is no file is refused at once instead
    // of holding the reader (a FIFO waits for a writer that never comes).
    const std::string fifo = dir("20260301_1_ByReferer.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Both the FIFO and the folder itself must fail with a runtime_error whose message contains
    // the path.
    for (const std::string& p : {fifo, dir.path}) {
        try {
            ForEachLogLine(p, [](std::string_view) {});
            ADD_FAILURE() << p;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
    }
}

TEST(LogReport, HtmlEscapesEveryNameFromTheLog)
{
    TLogReportOptions o;
    o.HtmlOutput = true;
    for (auto kind : {TLogReportKind::Plain, TLogReportKind::ByUser, TLogReportKind::ByFile}) {
        const std::string html =
            Joined(BuildReport(kind, {"2026-03-01 10:00:00 | Download | <i>x&y | 1.2.3.4 | /d/<b>.txt | 1"}, o).Lines);
        EXPECT_EQ(html.find("<b>."), std::string::npos) << html;
        EXPECT_EQ(html.find("<i>x"), std::string::npos) << html;
        EXPECT_NE(html.find("&lt;b&gt;.txt"), std::string::npos) << html;
        EXPECT_NE(html.find("&lt;i&gt;x&amp;y"), std::string::npos) << html;
    }
}

TEST(LogReport, LoadingAMissingLogFailsWithItsName)
{
    try {
        LoadLogLines("/nonexistent/trx.log");
        FAIL();
    } catch (const std::runtime_error& e) {
        // The error message has to name the missing path.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/trx.log"), std::string::npos);
    }
}

TEST(LogReport, AJobReportsOnTheCallersThreadAndNothingOnceCancelled)
{
    int argc = 0;
    // StartReportJob needs a running Qt event loop to deliver its callbacks, so the test creates
    // its own application.
    QCoreApplication app(argc, nullptr);
    QObject context;
    struct Got {
        bool done = false;
        std::string error;
        uint64_t downloads = 0;
        bool onCallerThread = false;
        std::vector<int> progress;
    };
    auto run = [&](const std::string& path) {
        Got got;
        QEventLoop loop;
        // The result callback has to run on the application's thread; it records what it receives
        // and ends the loop. The 30-second timer stops the wait if the callback never comes.
        auto job = StartReportJob(
            &context, TLogReportKind::ByUser, path, {},
            [&](const TLogReport& r, const std::string& err) {
                got.done = true;
                got.error = err;
                got.downloads = r.Downloads;
                got.onCallerThread = QThread::currentThread() == app.thread();
                loop.quit();
            },
            [&](int perMille) { got.progress.push_back(perMille); });
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        // By the time the result arrives, the job is no longer running.
        EXPECT_FALSE(job->Running());
        return got;
    };
    const Got ok = run(SourceDir() + "/tests/logreport/transfer_fixture.log");
    EXPECT_TRUE(ok.done);
    EXPECT_TRUE(ok.onCallerThread);
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.downloads, 4u);
    const Got bad = run("/nonexistent/trx.log");
    EXPECT_TRUE(bad.done);
    // A failed read still calls back once, with the error text naming the path.
    EXPECT_NE(bad.error.find("/nonexistent/trx.log"), std::string::npos);

    // A job cancelled while it reads stops reading and calls nothing more.
    testsupport::TempFolder dir;
    const std::string path = dir("trx202603_1.log");
    {
        std::ofstream f(path, std::ios::binary);
        const std::string line = "2026-03-01 10:00:00 | Download | ann | 10.0.0.1 | /f/a.bin | 5\n";
        // 400000 lines keep the reading going well past the first progress report.
        for (int i = 0; i < 400000; ++i)
            f << line;
    }
    for (bool destroy : {false, true}) {
        bool called = false;
        int progressed = 0;
        bool runningAtFirst = false;
        QEventLoop loop;
        std::unique_ptr<TLogJob> job;
        // The job is assigned before the progress callback can run, because that callback reads
        // job to cancel or destroy it.
        job = StartReportJob(
            &context, TLogReportKind::Plain, path, {}, [&](const TLogReport&, const std::string&) { called = true; },
            [&](int) {
                // Cancelled at its first progress, while it reads.
                if (++progressed > 1)
                    return;
                // Recorded before cancelling, to show that the job was running while it read.
                runningAtFirst = job->Running();
                if (destroy)
                    job.reset();
                else
                    job->Cancel();
                loop.quit();
            });
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_EQ(progressed, 1) << "no progress while reading";
        EXPECT_TRUE(runningAtFirst);
        // The worker ends (it would read on to the end and report otherwise).
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
        // Two passes process any result or progress calls queued by the worker, so a late callback
        // would show up in called or progressed.
        app.processEvents();
        app.processEvents();
        EXPECT_FALSE(called) << destroy;
        EXPECT_EQ(progressed, 1) << destroy;
        // Destroying the job leaves job empty, and only a cancelled job can still be asked whether
        // it is running.
        if (job) {
            EXPECT_FALSE(job->Running());
        }
    }
}

TEST(RefererView, GroupsVisitorsByColour)
{
    std::vector<std::string> lines = {
        "10.0.0.2 (ftp.example) /b", "no visitor here",         "10.0.0.1 (a.example) /x",
        "10.0.0.1 (b.example) /y",   "10.0.0.1 (a.example) /z",
    };
    const auto view = BuildRefererView(lines);
    // The line without a visitor is dropped without being counted in LeftOut, which leaves 4 of
    // the 5 lines.
    ASSERT_EQ(view.Lines.size(), 4u);
    EXPECT_EQ(view.LeftOut, 0u);
    // Sorted: both 10.0.0.1 lines share the visitor "10.0.0.1 (": one colour.
    EXPECT_EQ(view.Lines[0].Text, "10.0.0.1 (a.example) /x");
    EXPECT_TRUE(view.Lines[0].Blue);
    EXPECT_TRUE(view.Lines[1].Blue);
    EXPECT_TRUE(view.Lines[2].Blue);
    EXPECT_EQ(view.Lines[3].Text, "10.0.0.2 (ftp.example) /b");
    EXPECT_FALSE(view.Lines[3].Blue);
    // When nothing is left out, the note is empty.
    EXPECT_EQ(RefererLeftOutNote(view), "");
}

// The view keeps only what it lists while it reads: the first lines of the
// whole sorted log, in any log order, within both caps.
TEST(RefererView, ACappedViewListsTheFirstLinesOfTheWholeViewInAnyLogOrder)
{
    std::vector<std::string> log;
    for (int i = 0; i < 500; ++i) {
        // Many lines share a visitor; some are equal as text, in another case.
        const std::string visitor = "10.0.0." + std::to_string(i % 17) + (i % 2 ? " (" : "(");
        // "GET /p" against "get /P" produces lines that are equal except for case.
        log.push_back(visitor + std::to_string(i % 4) + ") : 20260301-1000| " + (i % 5 ? "GET /p" : "get /P") +
                      std::to_string(i % 3));
        // The 10 lines without a visitor are never listed or counted, which is why whole has
        // exactly 500 lines.
        if (i % 50 == 0)
            log.push_back("no visitor in line " + std::to_string(i));
    }
    std::vector<std::string> reversed(log.rbegin(), log.rend());
    std::vector<std::string> shuffled = log;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
    // Caps of 0 mean no limit.
    const TRefererView whole = BuildRefererView(log, {.MaxLines = 0, .MaxBytes = 0});
    ASSERT_EQ(whole.Lines.size(), 500u);
    // The byte cap counts only the listed texts. Exactly the size of the first 60 keeps 60, one
    // byte less keeps 59, and a cap of 5 bytes keeps none, because a line that does not fit whole
    // is left out.
    size_t bytesOf60 = 0;
    for (size_t i = 0; i < 60; ++i)
        bytesOf60 += whole.Lines[i].Text.size();
    struct Case {
        const char* what;
        TRefererOptions options;
        size_t listed;
    };
    const Case cases[] = {
        {"line cap", {.MaxLines = 60, .MaxBytes = 0}, 60},
        {"byte cap", {.MaxLines = 0, .MaxBytes = bytesOf60}, 60},
        {"byte cap one short", {.MaxLines = 0, .MaxBytes = bytesOf60 - 1}, 59},
        {"both", {.MaxLines = 60, .MaxBytes = bytesOf60 * 2}, 60},
        {"a line longer than the byte cap", {.MaxLines = 0, .MaxBytes = 5}, 0},
    };
    for (const Case& c : cases) {
        for (const auto* order : {&log, &reversed, &shuffled}) {
            const TRefererView v = BuildRefererView(*order, c.options);
            ASSERT_EQ(v.Lines.size(), c.listed) << c.what;
            EXPECT_EQ(v.LeftOut, 500u - c.listed) << c.what;
            for (size_t i = 0; i < c.listed; ++i) {
                // Texts equal but for case keep the order they came in.
                if (order == &log)
                    EXPECT_EQ(v.Lines[i].Text, whole.Lines[i].Text) << c.what << " " << i;
                else
                    EXPECT_EQ(Lower(v.Lines[i].Text), Lower(whole.Lines[i].Text)) << c.what << " " << i;
                EXPECT_EQ(v.Lines[i].Blue, whole.Lines[i].Blue) << c.what << " " << i;
            }
            // The note reports how many lines were left out, e.g. 500 − 60 = 440.
            EXPECT_NE(RefererLeftOutNote(v).find(std::to_string(500u - c.listed) + " more lines not shown"),
                      std::string::npos)
                << c.what;
        }
    }
}
