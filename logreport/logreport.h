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
    // Rows listed at most (0: all), and text of the rows kept while the
    // lines are read (0: any); the totals count every selected line. The
    // report windows show the text whole, so it has a bound by default.
    size_t MaxRows = 200000;
    size_t MaxRowBytes = 32u << 20;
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
// read or is no regular file (a FIFO would hold the reader).
constexpr size_t kMaxLogLine = 1 << 20;
void ForEachLogLine(const std::string& path, const std::function<void(std::string_view)>& each);
// The same, with block called after each block's lines with the bytes read
// so far and the file's size when opened; when it returns false the reading
// stops there and the result is false.
bool ForEachLogLine(const std::string& path, const std::function<void(std::string_view)>& each,
                    const std::function<bool(uint64_t read, uint64_t size)>& block);

// A log read on a worker thread, started by StartReportJob or
// StartRefererJob. Its callbacks run on the context's thread, and none runs
// once the job was cancelled or destroyed or the context is gone. Cancel
// (and the destructor) also stop the worker at its next block, so a window
// closed during a long read leaves no reading behind it.
class TLogJob {
public:
    struct State;
    explicit TLogJob(std::shared_ptr<State> state);
    ~TLogJob();
    TLogJob(const TLogJob&) = delete;
    TLogJob& operator=(const TLogJob&) = delete;
    void Cancel();
    // Neither finished (its done has run) nor cancelled.
    bool Running() const;

private:
    std::shared_ptr<State> state_;
};
// Progress of a job: the per mille of the file read so far.
using TLogJobProgress = std::function<void(int perMille)>;

// Builds a report of a log file on a worker thread; done gets the report, or
// the loading error in errorText.
std::unique_ptr<TLogJob> StartReportJob(QObject* context, TLogReportKind kind, std::string path,
                                        TLogReportOptions options,
                                        std::function<void(TLogReport report, const std::string& errorText)> done,
                                        TLogJobProgress progress = {});

// The referer view: the lines sorted as text, those holding "(" kept; the
// visitor (text up to and including the first "(") switches the colour
// between blue and black, blue first.
struct TRefererLine {
    std::string Text;
    bool Blue = false;
};
struct TRefererOptions {
    // The view lists the first lines of the sorted log, at most this many
    // and this much text; the rest is counted in LeftOut. A referer log grows
    // all day: read whole, it would hold every line in memory at once.
    size_t MaxLines = 200000;
    size_t MaxBytes = 32u << 20;
};
struct TRefererView {
    std::vector<TRefererLine> Lines;
    uint64_t LeftOut = 0; // visitor lines beyond the caps
    TRefererOptions Options;
};
// Takes the log's lines one by one and keeps only the ones the view lists.
class TRefererViewBuilder {
public:
    explicit TRefererViewBuilder(TRefererOptions options = {});
    ~TRefererViewBuilder();
    TRefererViewBuilder(TRefererViewBuilder&&) noexcept;
    TRefererViewBuilder& operator=(TRefererViewBuilder&&) noexcept;
    void AddLine(std::string_view line);
    // The view; the builder is empty afterwards.
    TRefererView Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};
TRefererView BuildRefererView(const std::vector<std::string>& lines, const TRefererOptions& options = {});
// The text of the view's last line when lines were left out.
std::string RefererLeftOutNote(const TRefererView& view);
// The view of a referer log, built on a worker thread.
std::unique_ptr<TLogJob> StartRefererJob(QObject* context, std::string path, TRefererOptions options,
                                         std::function<void(TRefererView view, const std::string& errorText)> done,
                                         TLogJobProgress progress = {});

} // namespace pellom
