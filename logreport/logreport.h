// Reports of the transfer log: plain, by user and by file, as text or HTML.
// Pure functions: lines in, report lines and totals out. The report windows,
// the web statistics page and the log reader all use them.
//
// A report takes its lines one at a time and keeps only the totals, one hash
// per distinct user or file, and the rows it lists (MaxRows), so a year of
// logs needs no more memory than a day's.
//
// A transfer log line is "date | direction | user | peer | file | size" with
// the date as the log writes it ("yyyy-MM-dd hh:mm:ss"). Byte totals are
// 64-bit. In HTML output every value taken from the log is escaped.
#pragma once
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace pellom {

struct TLogReportOptions {
    bool HtmlOutput = false;
    bool TotalsOnly = false; // HTML only: header and totals, no table
    bool UseDateRange = false;
    QDate StartDate; // both ends included, whole days
    QDate EndDate;
    std::string UserFilter; // compared without regard to case
    std::string FileFilter; // file name without folder, without regard to case
    // Rows listed at most (0: all); the totals count every selected line.
    // The report windows show the text whole, so it has a bound by default.
    size_t MaxRows = 200000;
};

enum class TLogReportKind { Plain, ByUser, ByFile };

struct TLogReport {
    std::vector<std::string> Lines;
    uint64_t Uploads = 0;
    uint64_t Downloads = 0;
    uint64_t UploadBytes = 0;
    uint64_t DownloadBytes = 0;
    int Groups = 0; // users (by user) or files (by file)
    size_t RowsLeftOut = 0; // selected lines beyond MaxRows
};

// The date and time at the head of a log line, "yyyy-MM-dd hh:mm:ss", read
// digit by digit (no locale machinery: it runs for every line).
struct TLogStamp {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    int64_t Days() const; // since 1970-01-01
    int64_t Seconds() const { return Days() * 86400 + Hour * 3600 + Minute * 60 + Second; }
};
// Blanks around the stamp are allowed; nullopt for anything else.
std::optional<TLogStamp> ParseLogStamp(std::string_view text);

// One transfer log line's fields, trimmed (views into the line), and its
// date; nullopt for a line that is empty, markup or has no readable date.
struct TTransferLine {
    std::string_view When, Direction, User, Peer, File, Size;
    TLogStamp Stamp;
};
std::optional<TTransferLine> ParseTransferLine(std::string_view line);

// One report built from lines given one by one, in log order.
class TLogReportBuilder {
public:
    TLogReportBuilder(TLogReportKind kind, TLogReportOptions options);
    ~TLogReportBuilder();
    TLogReportBuilder(TLogReportBuilder&&) noexcept;
    TLogReportBuilder& operator=(TLogReportBuilder&&) noexcept;
    void AddLine(std::string_view line);
    // A line already parsed (several reports over one pass of the logs).
    void Add(const TTransferLine& line);
    // The report; the builder is empty afterwards.
    TLogReport Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// A line whose date can't be read is left out of the rows and the totals:
// dating it "now" would put it in today's figures.
TLogReport BuildPlainReport(const std::vector<std::string>& lines, const TLogReportOptions& options);
TLogReport BuildUserReport(const std::vector<std::string>& lines, const TLogReportOptions& options);
TLogReport BuildFileReport(const std::vector<std::string>& lines, const TLogReportOptions& options);
TLogReport BuildReport(TLogReportKind kind, const std::vector<std::string>& lines, const TLogReportOptions& options);

// The lines of a log file (LF or CR LF). Throws std::runtime_error naming the
// file when it can't be read.
std::vector<std::string> LoadLogLines(const std::string& path);
// Calls each with every line of a log file, without its line end, reading a
// block at a time. A line longer than kMaxLogLine (no log writes one) is
// skipped whole. Throws std::runtime_error naming the file when it can't be
// read.
constexpr size_t kMaxLogLine = 1 << 20;
void ForEachLogLine(const std::string& path, const std::function<void(std::string_view)>& each);

// Builds a report of a log file on a worker thread; done runs on context's
// thread with the report, or with the loading error in errorText. Nothing
// runs when context is gone by then.
void StartReportJob(QObject* context, TLogReportKind kind, std::string path, TLogReportOptions options,
                    std::function<void(const TLogReport& report, const std::string& errorText)> done);

// The referer view: the lines sorted as text, those holding "(" kept; the
// visitor (text up to and including the first "(") switches the colour
// between blue and black, blue first.
struct TRefererLine {
    std::string Text;
    bool Blue = false;
};
// progress gets "Finished <i> of <n - 1> logs." for each kept line whose
// place in the sorted list is a multiple of 100.
std::vector<TRefererLine> BuildRefererView(std::vector<std::string> lines,
                                           const std::function<void(const std::string&)>& progress = {});

} // namespace pellom
