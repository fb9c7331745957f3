/*
 * Turns transfer-log lines into a report in one of three layouts, as padded text or as HTML.
 * Select parses each '|'-separated line, drops lines outside the date range or the user and file
 * filters, counts upload and download totals, and sorts what is left. Render lays those entries
 * out flat (Plain) or in one group per user or file (GroupRows), then writes the header, the
 * totals and the rows. BuildReport chains the two, LoadLogLines supplies the lines from a file,
 * and StartReportJob does the load and the build on the global thread pool. It hands the result or
 * the error text back on the thread of a given object. BuildRefererView sorts referer lines and
 * gives each visitor's run of lines an alternating flag.
 */
#include "server/logreport/logreport.h"

#include "common/fields.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace pellom {

namespace {

const char* const kRule =
    "==================================================================================================";

// Folds only ASCII A-Z to lower case and compares the bytes as unsigned values; when one string is
// a prefix of the other, the shorter sorts first. For example, "abc" against "ABD" gives -1 ('c' <
// 'd'), and "ab" against "ABC" also gives -1.
int CompareNoCase(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Replaces only & < > and the double quote. Each character is handled once, so an "&amp;" already
// in the input becomes "&amp;amp;" and is never left half-escaped.
std::string Escape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Pads on the right and never cuts: Pad("upload", 9) gives "upload" plus three spaces, while a
// text longer than width is kept whole and pushes the next column right.
std::string Pad(const std::string& s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A size field as a 64-bit count; anything but plain digits counts 0.
uint64_t SizeValue(const std::string& field)
{
    // UINT64_MAX has 20 digits, so any longer field cannot fit and counts 0 at once.
    if (field.empty() || field.size() > 20)
        return 0;
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return 0;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // v * 10 + d stays within range exactly when v <= (UINT64_MAX - d) / 10, so an overflowing
        // value returns 0 instead of wrapping.
        if (v > (UINT64_MAX - d) / 10)
            return 0;
        v = v * 10 + d;
    }
    return v;
}

// The text after the last '/', or the whole path when there is none. "/pub/a.zip" gives "a.zip",
// and a path ending in '/' gives an empty name.
std::string FileNamePart(const std::string& path)
{
    const auto p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// One selected line: the group key (empty for the plain report) and the
// fields of its row.
struct Entry {
    std::string key;
    std::vector<std::string> fields; // row fields, in report order
    // Tie-breaker within a group: the row's other fields joined with '|', with the date first.
    std::string sortText;
};

struct Selection {
    std::vector<Entry> entries;
    TLogReport totals;
};

Selection Select(TLogReportKind kind, const std::vector<std::string>& lines, const TLogReportOptions& o)
{
    Selection sel;
    // The user filter is trimmed, but the file filter is only lowered. Both must equal the whole
    // value (the file's name part), not just a piece of it.
    const std::string userFilter = AsciiLower(Trim(o.UserFilter));
    const std::string fileFilter = AsciiLower(o.FileFilter);
    for (const std::string& raw : lines) {
        const std::string line = Trim(raw);
        // Blank lines and lines starting with '<' are never entries.
        if (line.empty() || line[0] == '<')
            continue;
        // A line whose first field does not parse exactly in this date format is skipped.
        const QDateTime date = QDateTime::fromString(QString::fromStdString(GetField(line, 1, '|')),
                                                     QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        if (!date.isValid())
            continue;
        // Compares dates only, both ends inclusive, so every time on EndDate still counts.
        if (o.UseDateRange && (date.date() < o.StartDate || date.date() > o.EndDate))
            continue;
        const std::string direction = GetField(line, 2, '|');
        const std::string user = GetField(line, 3, '|');
        const std::string peer = GetField(line, 4, '|');
        const std::string file = GetField(line, 5, '|');
        const std::string size = GetField(line, 6, '|');
        if (!userFilter.empty() && AsciiLower(user) != userFilter)
            continue;
        if (!fileFilter.empty() && AsciiLower(FileNamePart(file)) != fileFilter)
            continue;
        // Seconds are dropped, so rows and sort keys are to the minute.
        const std::string when = date.toString(QStringLiteral("yyyy-MM-dd hh:mm")).toStdString();
        Entry e;
        switch (kind) {
        case TLogReportKind::Plain: e.fields = {when, user, direction, peer, file}; break;
        case TLogReportKind::ByUser:
            e.key = user;
            e.fields = {when, direction, file, size};
            e.sortText = when + "|" + direction + "|" + peer + "|" + file + "|" + size;
            break;
        case TLogReportKind::ByFile:
            e.key = file;
            e.fields = {when, direction, user, size};
            e.sortText = when + "|" + direction + "|" + peer + "|" + user + "|" + size;
            break;
        }
        if (kind == TLogReportKind::Plain)
            e.sortText = when + "|" + user + "|" + direction + "|" + peer + "|" + file;
        // A direction counts as a download or upload if it contains that word in any case. Any
        // other direction is still listed but adds to no total. Totals are taken after the
        // filters, so they match the listed rows.
        const std::string dir = AsciiLower(direction);
        if (dir.find("download") != std::string::npos) {
            ++sel.totals.Downloads;
            sel.totals.DownloadBytes += SizeValue(size);
        } else if (dir.find("upload") != std::string::npos) {
            ++sel.totals.Uploads;
            sel.totals.UploadBytes += SizeValue(size);
        }
        sel.entries.push_back(std::move(e));
    }
    // Sorted as text without regard to case. Group keys that differ only in
    // case (two users, two files) stay apart so that each forms one group.
    std::stable_sort(sel.entries.begin(), sel.entries.end(), [](const Entry& a, const Entry& b) {
        // Keys equal apart from case sort next to each other but stay distinct by exact
        // comparison. "Bob" comes before "bob" ('B' is 66, 'b' is 98), so each forms its own
        // group. stable_sort keeps file order for full ties.
        if (int c = CompareNoCase(a.key, b.key))
            return c < 0;
        if (a.key != b.key)
            return a.key < b.key;
        return CompareNoCase(a.sortText, b.sortText) < 0;
    });
    return sel;
}

struct Row {
    enum Kind { Data, Count, Group, Blank } kind = Data;
    std::string text; // Count and Group lines
    // Points into the Selection's entries vector, so a Row is valid only while that vector lives
    // unchanged.
    const Entry* entry = nullptr;
};

// Entries must already be sorted by key. Keys a, a, b give: Blank, Group a, Blank, Data, Data,
// Count 2, Blank, Group b, Blank, Data, Count 1, with groups = 2. No entries gives no rows and
// groups = 0.
std::vector<Row> GroupRows(const std::vector<Entry>& entries, int& groups)
{
    std::vector<Row> rows;
    groups = 0;
    int count = 0;
    const std::string* key = nullptr;
    for (const Entry& e : entries) {
        if (!key || *key != e.key) {
            if (count > 0)
                rows.push_back({Row::Count, "** Transferred files: " + std::to_string(count), nullptr});
            rows.push_back({Row::Blank, {}, nullptr});
            rows.push_back({Row::Group, "--- " + e.key + " ---", nullptr});
            rows.push_back({Row::Blank, {}, nullptr});
            key = &e.key;
            count = 0;
            ++groups;
        }
        rows.push_back({Row::Data, {}, &e});
        ++count;
    }
    if (key)
        rows.push_back({Row::Count, "** Transferred files: " + std::to_string(count), nullptr});
    return rows;
}

// sel is owned here and outlives rows, whose entry pointers refer into sel.entries.
TLogReport Render(TLogReportKind kind, Selection sel, const TLogReportOptions& o)
{
    TLogReport r = sel.totals;
    std::vector<Row> rows;
    if (kind == TLogReportKind::Plain) {
        for (const Entry& e : sel.entries)
            rows.push_back({Row::Data, {}, &e});
    } else {
        rows = GroupRows(sel.entries, r.Groups);
    }
    auto& out = r.Lines;
    const std::string up = std::to_string(r.Uploads) + " files, " + std::to_string(r.UploadBytes) + " bytes";
    const std::string down = std::to_string(r.Downloads) + " files, " + std::to_string(r.DownloadBytes) + " bytes";

    // TotalsOnly affects only the HTML output, and the text output escapes nothing.
    if (!o.HtmlOutput) {
        switch (kind) {
        case TLogReportKind::Plain:
            out.push_back("Date             Type     Username                         File");
            break;
        case TLogReportKind::ByUser: out.push_back("Date             Type     File"); break;
        case TLogReportKind::ByFile: out.push_back("Username         Date             Type     Size"); break;
        }
        out.push_back(kRule);
        out.push_back("");
        out.push_back("       Total Uploads:   " + up);
        out.push_back("       Total Downloads: " + down);
        if (kind == TLogReportKind::ByUser)
            out.push_back("       Total Users:     " + std::to_string(r.Groups));
        out.push_back("");
        out.push_back(kRule);
        for (const Row& row : rows) {
            if (row.kind != Row::Data) {
                out.push_back(row.text);
                continue;
            }
            const auto& f = row.entry->fields;
            switch (kind) {
            case TLogReportKind::Plain:
                // Plain text columns: date (17), direction (9), user and peer together (32), then
                // the file.
                out.push_back(Pad(f[0], 17) + Pad(f[2], 9) + Pad(f[1] + " " + f[3], 32) + Pad(f[4], 9));
                break;
            case TLogReportKind::ByUser:
                out.push_back(Pad(f[0], 17) + Pad(f[1], 9) + f[2] + " (" + f[3] + " Bytes)");
                break;
            case TLogReportKind::ByFile:
                out.push_back(Pad(f[2], 17) + Pad(f[0], 17) + Pad(f[1], 9) + f[3] + " Bytes");
                break;
            }
        }
        return r;
    }

    // These links target the anchors that the ByFile and ByUser HTML headings write, so they
    // resolve only when those reports share the page.
    if (kind == TLogReportKind::Plain) {
        out.push_back("<a href=\"#Plain\">Plain log report</a><br>");
        out.push_back("<a href=\"#Filename\">File log report</a><br>");
        out.push_back("<a href=\"#User\">User log report</a><br>");
        out.push_back("<br><hr>");
    }
    out.push_back("<br><br><br>");
    out.push_back("<hr>");
    switch (kind) {
    case TLogReportKind::Plain: out.push_back("<center><h1><a name=\"Plain\">Plain log</a></h1></center>"); break;
    case TLogReportKind::ByUser: out.push_back("<center><h1><a name=\"User\">Log by user</a></h1></center>"); break;
    case TLogReportKind::ByFile:
        out.push_back("<center><h1><a name=\"Filename\">Log by filename</a></h1></center>");
        break;
    }
    out.push_back("<hr>");
    out.push_back("<br>");
    out.push_back(" &nbsp; &nbsp; &nbsp; Total Uploads: &nbsp; " + up + "<br>");
    out.push_back(" &nbsp; &nbsp; &nbsp; Total Downloads: " + down + "<br>");
    if (kind == TLogReportKind::ByUser)
        out.push_back(" &nbsp; &nbsp; &nbsp; Total Users: &nbsp; &nbsp; " + std::to_string(r.Groups) + "<br>");
    out.push_back("<br>");
    out.push_back("<hr>");
    // With TotalsOnly the HTML ends after the totals, with no table.
    if (o.TotalsOnly)
        return r;
    out.push_back("<Table border=\"0\">");
    switch (kind) {
    case TLogReportKind::Plain: out.push_back("<tr><td>Date</td><td>Type</td><td>Username</td><td>File<td>"); break;
    case TLogReportKind::ByUser: out.push_back("<tr><td>Date</td><td>Type</td><td>File<td>"); break;
    case TLogReportKind::ByFile: out.push_back("<tr><td>Username</td><td>Date</td><td>Type</td><td>Size<td>"); break;
    }
    // Every cell value goes through Escape, and so do the Count and Group texts below.
    auto cells = [](std::initializer_list<std::string> values) {
        std::string s;
        for (const auto& v : values)
            s += " <td>" + Escape(v) + "</td>";
        return s;
    };
    for (const Row& row : rows) {
        switch (row.kind) {
        case Row::Count: out.push_back("<tr><td><b>" + Escape(row.text) + "</b></td></tr>"); continue;
        case Row::Group: out.push_back("<tr><td><h3>" + Escape(row.text) + "</h3></td></tr>"); continue;
        case Row::Blank: out.push_back("<tr></tr>"); continue;
        case Row::Data: break;
        }
        const auto& f = row.entry->fields;
        out.push_back("<tr>");
        switch (kind) {
        case TLogReportKind::Plain: out.push_back(cells({f[0], f[2], f[1] + " " + f[3], f[4]})); break;
        case TLogReportKind::ByUser: out.push_back(cells({f[0], f[1], f[2] + " (" + f[3] + " Bytes)"})); break;
        case TLogReportKind::ByFile: out.push_back(cells({f[2], f[0], f[1], f[3] + " Bytes"})); break;
        }
        out.push_back("</tr>");
    }
    out.push_back("</Table>");
    return r;
}

} // namespace

// The selection is moved into Render, so its entries are not copied.
TLogReport BuildReport(TLogReportKind kind, const std::vector<std::string>& lines, const TLogReportOptions& options)
{
    return Render(kind, Select(kind, lines, options), options);
}

TLogReport BuildPlainReport(const std::vector<std::string>& lines, const TLogReportOptions& options)
{
    return BuildReport(TLogReportKind::Plain, lines, options);
}

TLogReport BuildUserReport(const std::vector<std::string>& lines, const TLogReportOptions& options)
{
    return BuildReport(TLogReportKind::ByUser, lines, options);
}

TLogReport BuildFileReport(const std::vector<std::string>& lines, const TLogReportOptions& options)
{
    return BuildReport(TLogReportKind::ByFile, lines, options);
}

std::vector<std::string> LoadLogLines(const std::string& path)
{
    // Binary mode, so line ends are handled below: a single trailing '\r' is removed, which reads
    // CRLF files the same as LF files.
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("Cannot open file \"" + path + "\"");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    // Reaching the end of the file is normal; only a stream in bad state is an error.
    if (f.bad())
        throw std::runtime_error("Cannot read file \"" + path + "\"");
    return lines;
}

void StartReportJob(QObject* context, TLogReportKind kind, std::string path, TLogReportOptions options,
                    std::function<void(const TLogReport&, const std::string&)> done)
{
    struct Outcome {
        TLogReport report;
        std::string error;
    };
    // Shared because the worker lambda keeps the promise alive after this function returns.
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    // Started before the continuation and the worker are set up, so the future already reports
    // running.
    promise->start();
    // The continuation runs on context's thread and is dropped with context.
    future.then(context, [done = std::move(done)](const Outcome& o) { done(o.report, o.error); });
    QThreadPool::globalInstance()->start([promise, kind, path = std::move(path), options] {
        Outcome o;
        try {
            // An error from LoadLogLines or BuildReport becomes the error text, and the report
            // stays default-constructed.
            o.report = BuildReport(kind, LoadLogLines(path), options);
        } catch (const std::exception& e) {
            o.error = e.what();
        }
        // One result and then finish, which lets the continuation on context's thread run once
        // with that outcome.
        promise->addResult(std::move(o));
        promise->finish();
    });
}

std::vector<TRefererLine> BuildRefererView(std::vector<std::string> lines,
                                           const std::function<void(const std::string&)>& progress)
{
    // The lines arrive by value, so the caller's vector is left unsorted.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) < 0; });
    std::vector<TRefererLine> out;
    std::string previous;
    bool blue = false;
    bool first = true;
    // The index of the last input line, used as the "of" count in progress messages.
    const size_t last = lines.empty() ? 0 : lines.size() - 1;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto p = line.find('(');
        // Lines without '(' are dropped from the view.
        if (p == std::string::npos)
            continue;
        // The visitor is the text up to and including the first '('. The flag flips at each new
        // visitor and the first is true: "a(1)", "a(2)", "b(1)" give true, true, false.
        const std::string visitor = line.substr(0, p + 1);
        if (first || visitor != previous) {
            blue = first ? true : !blue;
            first = false;
            previous = visitor;
        }
        out.push_back({line, blue});
        // Reports at input indexes 0, 100, 200 and so on, but only when that line was kept, since
        // dropped lines skip this step.
        if (progress && i % 100 == 0)
            progress("Finished " + std::to_string(i) + " of " + std::to_string(last) + " logs.");
    }
    return out;
}

} // namespace pellom
