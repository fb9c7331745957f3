/*
 * Builds transfer-log reports (plain, grouped by user, or grouped by file) as text or HTML lines,
 * and a referer view, from log lines read one at a time. Each builder filters a line, updates its
 * totals and keeps it only if it is among the first rows in report order within optional row and
 * byte caps; a max-heap holds the kept rows, so a large log costs memory only for what will be
 * shown. Finish sorts the kept rows, renders them and resets the builder for another round.
 * ForEachLogLine streams a file in blocks into AddLine, and StartLogJob runs that on a pool
 * thread, reports progress in thousandths and hands the result to a callback on the context
 * object's thread unless the job was cancelled first.
 */
#include "logreport/logreport.h"

#include "common/fields.h"
#include "platform/datetime.h"
#include "platform/htmlescape.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

// The separator line that frames the totals block of the text report.
const char* const kRule =
    "==================================================================================================";

// Compares the bytes' lower-case forms (ASCII), unsigned.
int CompareNoCase(std::string_view a, std::string_view b)
{
    // Bytes are compared up to the shorter length; for example "abC" against "ABD" gives 'c' < 'd'
    // and so -1.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(AsciiLowerChar(a[i]));
        const auto y = static_cast<unsigned char>(AsciiLowerChar(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // When one is a prefix of the other, the shorter sorts first: "ab" before "abc".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Pads on the right only and never cuts, so a field longer than its column pushes the following
// columns to the right.
std::string Pad(const std::string& s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A size field as a byte count: plain digits that fit 63 bits. A sign, any
// other character, or a figure too large is no byte count.
std::optional<uint64_t> SizeValue(std::string_view field)
{
    const auto v = ParseInteger(field, kDigitsOnly);
    if (!v)
        return std::nullopt;
    return static_cast<uint64_t>(*v);
}

// Adds a line's size to a byte total; a size that is no byte count, or that
// would carry the total past 64 bits, is left out.
void AddBytes(uint64_t& total, std::string_view field)
{
    const auto v = SizeValue(field);
    // Written as a subtraction so the test itself cannot wrap: with total at UINT64_MAX - 5, a
    // size of 10 is skipped and the total stays as it was.
    if (v && *v <= UINT64_MAX - total)
        total += *v;
}

// Only '/' counts as a separator: "dir/sub/a.txt" gives "a.txt", a path with no '/' comes back
// whole, and one ending in '/' gives an empty name.
std::string_view FileNamePart(std::string_view path)
{
    const auto p = path.find_last_of('/');
    return p == std::string_view::npos ? path : path.substr(p + 1);
}

// The first n '|'-separated fields of a line, trimmed; missing ones empty.
template <size_t N>
std::array<std::string_view, N> SplitFields(std::string_view line)
{
    std::array<std::string_view, N> f{};
    size_t start = 0;
    // Stops at the first missing '|', leaving the remaining fields empty; for N = 6, "a|b|" gives
    // "a", "b" and four empty fields. Text after the N-th '|' is dropped.
    for (size_t i = 0; i < N && start <= line.size(); ++i) {
        const size_t p = line.find('|', start);
        f[i] = TrimView(line.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos)
            break;
        start = p + 1;
    }
    return f;
}

// A sliding window compared with SameText at each offset, so the cost is about text length times
// word length.
bool ContainsNoCase(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (SameText(text.substr(i, word.size()), word))
            return true;
    return false;
}

// One selected line: the group key (empty for the plain report) and its
// sort text, the fields joined by '|' (no field holds one): plain "date |
// user | direction | peer | file", by user "date | direction | peer | file |
// size", by file "date | direction | peer | user | size". seq is the line's
// place among the selected ones.
struct Entry {
    std::string key;
    std::string sortText;
    uint64_t seq = 0;
};

// The report order: the key and the sort text as text without regard to
// case, keys that differ only in case apart (two users, two files), equal
// ones in log order.
bool Before(const Entry& a, const Entry& b)
{
    // Keys that match without regard to case sort next to each other, and the byte comparison
    // below then splits them, so "Bob" (0x42) comes before "bob" (0x62) and each keeps one
    // unbroken group.
    if (int c = CompareNoCase(a.key, b.key))
        return c < 0;
    // GroupRows tells groups apart by exact key, so without this step rows of "Bob" and "bob"
    // could alternate and each switch would open a new heading.
    if (int c = a.key.compare(b.key))
        return c < 0;
    if (int c = CompareNoCase(a.sortText, b.sortText))
        return c < 0;
    return a.seq < b.seq;
}

// The fields of an entry's row, in report order (the peer left out but in
// the plain report).
std::vector<std::string> RowFields(TLogReportKind kind, const Entry& e)
{
    // Splitting on '|' gives exactly five parts because the fields joined in Impl::Add came from a
    // line already split on '|'.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = e.sortText.find('|', start);
        parts.push_back(e.sortText.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            break;
        start = p + 1;
    }
    // The plain report keeps all five fields; the grouped ones drop index 2, the peer, leaving
    // date, direction, file or user, and size.
    parts.resize(5);
    if (kind == TLogReportKind::Plain)
        return parts;
    return {parts[0], parts[1], parts[3], parts[4]};
}

// A QDate as a day number on the same scale as TLogStamp::Days, so the date range can be compared
// with a line's stamp.
int64_t CivilDays(const QDate& d)
{
    return DaysFromCivil(d.year(), d.month(), d.day());
}

// How many distinct keys were seen: one 64-bit hash each, in an open
// addressing table (8 to 16 bytes a key instead of the key's text).
class DistinctCounter {
public:
    void Add(std::string_view key)
    {
        // Equal keys always give equal hashes and count once; two different keys with the same
        // hash also count once.
        uint64_t h = std::hash<std::string_view>()(key);
        if (h == 0)
            h = 1; // 0 marks a free slot
        // The table grows before it passes three quarters full. The first key grows the empty
        // table to 64 slots; at 48 keys (48 + 1) * 4 = 196 > 192, so it doubles to 128. Sizes stay
        // powers of two for the mask.
        if ((count_ + 1) * 4 > table_.size() * 3)
            Grow();
        if (Insert(table_, h))
            ++count_;
    }
    size_t Count() const { return count_; }

private:
    static bool Insert(std::vector<uint64_t>& table, uint64_t h)
    {
        const size_t mask = table.size() - 1;
        // Linear probing from a start slot that folds high hash bits into the low ones; it always
        // ends, since Add keeps at least a quarter of the slots free.
        for (size_t i = (h ^ (h >> 29)) & mask;; i = (i + 1) & mask) {
            if (table[i] == h)
                return false;
            if (table[i] == 0) {
                table[i] = h;
                return true;
            }
        }
    }
    void Grow()
    {
        // Reinserts each stored hash into a table twice the size; count_ is unchanged because no
        // hash is new.
        std::vector<uint64_t> bigger(table_.empty() ? 64 : table_.size() * 2, 0);
        for (uint64_t h : table_)
            if (h)
                Insert(bigger, h);
        table_.swap(bigger);
    }
    std::vector<uint64_t> table_;
    size_t count_ = 0;
};

// Both ends of the range are inclusive.
bool InRange(const TTransferLine& t, int64_t firstDay, int64_t lastDay)
{
    const int64_t day = t.Stamp.Days();
    return day >= firstDay && day <= lastDay;
}

} // namespace

struct TLogReportBuilder::Impl {
    TLogReportKind kind;
    TLogReportOptions options;
    std::string userFilter, fileFilter; // lower case
    // Set only when the options ask for a date range; otherwise unused.
    int64_t firstDay = 0, lastDay = 0;
    TLogReport totals;
    DistinctCounter groups;
    // How many lines passed the filters; it numbers them through seq, and Render subtracts the
    // listed rows from it to get RowsLeftOut.
    uint64_t selected = 0;
    // The rows listed: with a cap, a max-heap (by Before) of the first
    // rows in report order within MaxRows and MaxRowBytes; without, every
    // selected line.
    std::vector<Entry> rows;
    // The sum of EntryBytes over rows, the amount held against MaxRowBytes.
    size_t rowBytes = 0;
    bool bytesBound = false; // the byte cap left rows out
    Entry scratch;           // the candidate, built without allocating once warm

    // A cap of zero means no cap. The row cap is tested first, so bytesBound is only set when the
    // row count would fit and the bytes would not.
    bool Fits(size_t extraRows, size_t extraBytes)
    {
        if (options.MaxRows && rows.size() + extraRows > options.MaxRows)
            return false;
        if (options.MaxRowBytes && rowBytes + extraBytes > options.MaxRowBytes) {
            bytesBound = true;
            return false;
        }
        return true;
    }

    void Add(const TTransferLine& t);
};

namespace {

// What Finish hands to Render: the kept rows in report order, the count of selected lines and the
// totals.
struct Selection {
    std::vector<Entry> entries; // sorted, at most MaxRows
    size_t selected = 0;
    bool bytesBound = false;
    TLogReport totals;
};

// "32 MB", or "4096 bytes" below a MB.
std::string SizeText(size_t bytes)
{
    // 1u << 20 is one MB; the shift rounds down, so 33554432 shows as "32 MB" and 1.5 MB as "1
    // MB".
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes) + " bytes";
}

// The measure held against MaxRowBytes: the key plus the joined sort text, not the width of the
// rendered line.
size_t EntryBytes(const Entry& e)
{
    return e.key.size() + e.sortText.size();
}

// One output line before formatting. A Data row points into the Selection's entries, which must
// stay alive while the rows are rendered.
struct Row {
    enum Kind { Data, Count, Group, Blank } kind = Data;
    std::string text; // Count and Group lines
    const Entry* entry = nullptr;
};

// Relies on entries being sorted, so equal keys are adjacent. Keys a, a, b give: Blank, Group a,
// Blank, Data, Data, Count 2, Blank, Group b, Blank, Data, Count 1. No entries give no rows,
// because key stays null.
std::vector<Row> GroupRows(const std::vector<Entry>& entries, size_t shown)
{
    std::vector<Row> rows;
    int count = 0;
    const std::string* key = nullptr;
    for (size_t i = 0; i < shown; ++i) {
        const Entry& e = entries[i];
        if (!key || *key != e.key) {
            if (count > 0)
                rows.push_back({Row::Count, "** Transferred files: " + std::to_string(count), nullptr});
            rows.push_back({Row::Blank, {}, nullptr});
            rows.push_back({Row::Group, "--- " + e.key + " ---", nullptr});
            rows.push_back({Row::Blank, {}, nullptr});
            key = &e.key;
            count = 0;
        }
        rows.push_back({Row::Data, {}, &e});
        ++count;
    }
    if (key)
        rows.push_back({Row::Count, "** Transferred files: " + std::to_string(count), nullptr});
    return rows;
}

TLogReport Render(TLogReportKind kind, const Selection& sel, const TLogReportOptions& o)
{
    TLogReport r = sel.totals;
    const size_t shown = sel.entries.size();
    // Every selected line that a cap kept out is counted here, whether it was refused at once or
    // pushed out later.
    r.RowsLeftOut = sel.selected - shown;
    std::vector<Row> rows;
    if (kind == TLogReportKind::Plain) {
        for (size_t i = 0; i < shown; ++i)
            rows.push_back({Row::Data, {}, &sel.entries[i]});
    } else {
        rows = GroupRows(sel.entries, shown);
    }
    // With MaxRows 100 and the byte cap in force at 32 MB, this reads "at most 100 rows and 32 MB
    // of text".
    std::string limits = o.MaxRows ? std::to_string(o.MaxRows) + " rows" : std::string();
    if (sel.bytesBound)
        limits += (limits.empty() ? "" : " and ") + SizeText(o.MaxRowBytes) + " of text";
    const std::string leftOut =
        std::to_string(r.RowsLeftOut) + " more rows not shown: a report lists at most " + limits + ".";
    auto& out = r.Lines;
    const std::string up = std::to_string(r.Uploads) + " files, " + std::to_string(r.UploadBytes) + " bytes";
    const std::string down = std::to_string(r.Downloads) + " files, " + std::to_string(r.DownloadBytes) + " bytes";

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
            const auto f = RowFields(kind, *row.entry);
            switch (kind) {
            case TLogReportKind::Plain:
                // Plain fields are date, user, direction, peer and file: the direction fills the
                // second column, and user and peer share the third.
                out.push_back(Pad(f[0], 17) + Pad(f[2], 9) + Pad(f[1] + " " + f[3], 32) + Pad(f[4], 9));
                break;
            case TLogReportKind::ByUser:
                // By user: date, direction, then the file with its size; the user appears only in
                // the group heading.
                out.push_back(Pad(f[0], 17) + Pad(f[1], 9) + f[2] + " (" + f[3] + " Bytes)");
                break;
            case TLogReportKind::ByFile:
                // By file: user, date, direction and size; the file appears only in the group
                // heading.
                out.push_back(Pad(f[2], 17) + Pad(f[0], 17) + Pad(f[1], 9) + f[3] + " Bytes");
                break;
            }
        }
        if (r.RowsLeftOut)
            out.push_back(leftOut);
        return r;
    }

    // Only the plain report opens with links; their targets are the anchors named in the headings
    // of the three kinds below.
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
    // TotalsOnly ends the HTML output after the totals, with no table.
    if (o.TotalsOnly)
        return r;
    out.push_back("<Table border=\"0\">");
    switch (kind) {
    case TLogReportKind::Plain: out.push_back("<tr><td>Date</td><td>Type</td><td>Username</td><td>File<td>"); break;
    case TLogReportKind::ByUser: out.push_back("<tr><td>Date</td><td>Type</td><td>File<td>"); break;
    case TLogReportKind::ByFile: out.push_back("<tr><td>Username</td><td>Date</td><td>Type</td><td>Size<td>"); break;
    }
    // Each cell is escaped because its value comes straight from the log text; group and count
    // lines below are escaped for the same reason.
    auto cells = [](std::initializer_list<std::string> values) {
        std::string s;
        for (const auto& v : values)
            s += " <td>" + EscapeHtml(v) + "</td>";
        return s;
    };
    for (const Row& row : rows) {
        switch (row.kind) {
        case Row::Count: out.push_back("<tr><td><b>" + EscapeHtml(row.text) + "</b></td></tr>"); continue;
        case Row::Group: out.push_back("<tr><td><h3>" + EscapeHtml(row.text) + "</h3></td></tr>"); continue;
        case Row::Blank: out.push_back("<tr></tr>"); continue;
        case Row::Data: break;
        }
        const auto f = RowFields(kind, *row.entry);
        out.push_back("<tr>");
        switch (kind) {
        case TLogReportKind::Plain: out.push_back(cells({f[0], f[2], f[1] + " " + f[3], f[4]})); break;
        case TLogReportKind::ByUser: out.push_back(cells({f[0], f[1], f[2] + " (" + f[3] + " Bytes)"})); break;
        case TLogReportKind::ByFile: out.push_back(cells({f[2], f[0], f[1], f[3] + " Bytes"})); break;
        }
        out.push_back("</tr>");
    }
    if (r.RowsLeftOut)
        out.push_back("<tr><td><b>" + leftOut + "</b></td></tr>");
    out.push_back("</Table>");
    return r;
}

} // namespace

// The day number of the stamp's date, on the same scale as CivilDays, so a date range is a plain
// integer comparison.
int64_t TLogStamp::Days() const
{
    return DaysFromCivil(Year, Month, Day);
}

std::optional<TLogStamp> ParseLogStamp(std::string_view text)
{
    text = TrimView(text);
    // yyyy-MM-dd hh:mm:ss
    static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
    // The shape check runs first: each 'd' must be an ASCII digit and every other character must
    // match exactly, so num below only ever sees digits.
    if (text.size() != sizeof kShape - 1)
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const char want = kShape[i];
        if (want == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != want)
            return std::nullopt;
    }
    auto num = [&text](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    TLogStamp t;
    t.Year = num(0, 4);
    t.Month = num(5, 2);
    t.Day = num(8, 2);
    t.Hour = num(11, 2);
    t.Minute = num(14, 2);
    t.Second = num(17, 2);
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month is checked before it indexes kMonthDays, so the index stays in 0..11; year 0000 is
    // rejected.
    if (t.Year < 1 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Hour > 23 || t.Minute > 59 || t.Second > 59)
        return std::nullopt;
    // Gregorian rule: a century year is a leap year only when divisible by 400, so February 29
    // passes in 2000 but not in 1900.
    const bool leap = (t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0;
    if (t.Day > kMonthDays[t.Month - 1] + (t.Month == 2 && leap ? 1 : 0))
        return std::nullopt;
    return t;
}

std::optional<TTransferLine> ParseTransferLine(std::string_view raw)
{
    // The returned fields are views into raw, so the caller's text must outlive the TTransferLine;
    // Impl::Add copies what it keeps.
    const std::string_view line = TrimView(raw);
    // Empty lines and lines that begin with '<' after trimming are not transfer lines.
    if (line.empty() || line[0] == '<')
        return std::nullopt;
    const auto f = SplitFields<6>(line);
    const auto stamp = ParseLogStamp(f[0]);
    if (!stamp)
        return std::nullopt;
    return TTransferLine{f[0], f[1], f[2], f[3], f[4], f[5], *stamp};
}

TLogReportBuilder::TLogReportBuilder(TLogReportKind kind, TLogReportOptions options) : d_(std::make_unique<Impl>())
{
    d_->kind = kind;
    // The user filter is trimmed and lowered; the file filter is lowered but not trimmed.
    d_->userFilter = AsciiLower(Trim(options.UserFilter));
    d_->fileFilter = AsciiLower(options.FileFilter);
    if (options.UseDateRange) {
        // The day numbers are taken here, before options is moved into the builder below.
        d_->firstDay = CivilDays(options.StartDate);
        d_->lastDay = CivilDays(options.EndDate);
    }
    d_->options = std::move(options);
}

TLogReportBuilder::~TLogReportBuilder() = default;
TLogReportBuilder::TLogReportBuilder(TLogReportBuilder&&) noexcept = default;
TLogReportBuilder& TLogReportBuilder::operator=(TLogReportBuilder&&) noexcept = default;

void TLogReportBuilder::AddLine(std::string_view line)
{
    // Lines that do not parse are skipped without a trace: they add nothing to the totals and take
    // no seq number.
    if (const auto t = ParseTransferLine(line))
        Add(*t);
}

void TLogReportBuilder::Add(const TTransferLine& t)
{
    d_->Add(t);
}

void TLogReportBuilder::Impl::Add(const TTransferLine& t)
{
    const TLogReportOptions& o = options;
    // Filters apply in order: date range, then exact user name, then the file's last path part as
    // a whole name, not a substring.
    if (o.UseDateRange && !InRange(t, firstDay, lastDay))
        return;
    if (!userFilter.empty() && !SameText(t.User, userFilter))
        return;
    if (!fileFilter.empty() && !SameText(FileNamePart(t.File), fileFilter))
        return;
    // "download" is tested first, so a direction containing both words counts as a download; a
    // direction with neither is still listed but adds to no total. A size that is no byte count
    // still adds to the file count.
    if (ContainsNoCase(t.Direction, "download")) {
        ++totals.Downloads;
        AddBytes(totals.DownloadBytes, t.Size);
    } else if (ContainsNoCase(t.Direction, "upload")) {
        ++totals.Uploads;
        AddBytes(totals.UploadBytes, t.Size);
    }
    const std::string_view key = kind == TLogReportKind::ByUser   ? t.User
                                 : kind == TLogReportKind::ByFile ? t.File
                                                                  : std::string_view();
    if (kind != TLogReportKind::Plain)
        groups.Add(key);

    // "yyyy-MM-dd hh:mm": the stamp without its seconds.
    const std::string_view when = t.When.substr(0, 16);
    // The scratch entry is reused, so assign and clear keep the capacity of its strings across
    // calls.
    Entry& e = scratch;
    e.key.assign(key);
    e.sortText.clear();
    auto join = [&e](std::initializer_list<std::string_view> parts) {
        bool first = true;
        for (std::string_view p : parts) {
            if (!first)
                e.sortText += '|';
            e.sortText += p;
            first = false;
        }
    };
    switch (kind) {
    case TLogReportKind::Plain: join({when, t.User, t.Direction, t.Peer, t.File}); break;
    case TLogReportKind::ByUser: join({when, t.Direction, t.Peer, t.File, t.Size}); break;
    case TLogReportKind::ByFile: join({when, t.Direction, t.Peer, t.User, t.Size}); break;
    }
    e.seq = selected++;
    // With no cap, Fits always holds: rows is then a plain list in log order and is never
    // heapified, which is why push_heap runs only when capped.
    const bool capped = o.MaxRows || o.MaxRowBytes;
    const size_t size = EntryBytes(e);
    if (Fits(1, size)) {
        rows.push_back(std::move(e));
        rowBytes += size;
        if (capped)
            std::push_heap(rows.begin(), rows.end(), Before);
        return;
    }
    // When capped and full, rows.front() is the last kept row in report order. A candidate that
    // does not come before it, including an equal one, since its seq is larger, is only counted.
    if (rows.empty() || !Before(e, rows.front()))
        return;
    // The candidate comes before the last listed row: it is listed, and the
    // last rows go until both caps hold again; the buffers of the last one
    // to go become the next candidate's.
    rows.push_back(std::move(e));
    rowBytes += size;
    std::push_heap(rows.begin(), rows.end(), Before);
    // A row cap of three holding rows ranked 1, 2 and 5, with a candidate ranked 3, pops 5 and
    // keeps 1, 2 and 3. Under a byte cap several rows may have to go, and the loop can empty rows
    // if one entry alone is larger than MaxRowBytes.
    while (!rows.empty() && !Fits(0, 0)) {
        std::pop_heap(rows.begin(), rows.end(), Before);
        rowBytes -= EntryBytes(rows.back());
        // The scratch entry and the popped row trade places, so scratch gets the popped row's
        // buffers for reuse.
        std::swap(rows.back(), e);
        rows.pop_back();
    }
}

TLogReport TLogReportBuilder::Finish()
{
    Impl& d = *d_;
    Selection sel;
    sel.entries = std::move(d.rows);
    // Sorting puts either the heap or the list in log order into report order.
    std::sort(sel.entries.begin(), sel.entries.end(), Before);
    sel.selected = d.selected;
    sel.bytesBound = d.bytesBound;
    sel.totals = d.totals;
    sel.totals.Groups = static_cast<int>(d.groups.Count());
    const TLogReportKind kind = d.kind;
    const TLogReportOptions options = std::move(d.options);
    // The builder starts over with only its kind: totals, filters, date range and caps return to
    // Impl's defaults.
    d_ = std::make_unique<Impl>();
    d_->kind = kind;
    return Render(kind, sel, options);
}

TLogReport BuildReport(TLogReportKind kind, const std::vector<std::string>& lines, const TLogReportOptions& options)
{
    TLogReportBuilder b(kind, options);
    for (const std::string& line : lines)
        b.AddLine(line);
    return b.Finish();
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

// Reads the whole file into memory; one trailing CR is removed from each line so CRLF logs read
// the same, and a last line with no newline is still returned.
std::vector<std::string> LoadLogLines(const std::string& path)
{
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
    // getline ending at end of file is normal; only a stream marked bad counts as a read failure.
    if (f.bad())
        throw std::runtime_error("Cannot read file \"" + path + "\"");
    return lines;
}

// With no block check the read always runs to the end, so the result is not needed.
void ForEachLogLine(const std::string& path, const std::function<void(std::string_view)>& each)
{
    ForEachLogLine(path, each, {});
}

bool ForEachLogLine(const std::string& path, const std::function<void(std::string_view)>& each,
                    const std::function<bool(uint64_t read, uint64_t size)>& block)
{
    // Not blocking: a FIFO named like a log opens at once and reads as
    // empty instead of holding the reader until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("Cannot open file \"" + path + "\"");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Cannot read file \"" + path + "\": it is no regular file");
    // The size is taken once at open; the progress callback in StartLogJob clamps read bytes to it
    // if the file grows.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t readSoFar = 0;
    constexpr size_t kBlock = 256 * 1024;
    std::string buffer;    // the unfinished line, then the block read
    bool skipping = false; // inside a line over kMaxLogLine
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() <= kMaxLogLine)
            each(line);
    };
    for (;;) {
        const size_t kept = buffer.size();
        buffer.resize(kept + kBlock);
        const ssize_t n = ::read(fd, buffer.data() + kept, kBlock);
        if (n < 0) {
            // A read cut short by a signal is retried with the unfinished line left as it was.
            if (errno == EINTR) {
                buffer.resize(kept);
                continue;
            }
            throw std::runtime_error("Cannot read file \"" + path + "\"");
        }
        buffer.resize(kept + static_cast<size_t>(n));
        if (n == 0)
            break;
        readSoFar += static_cast<uint64_t>(n);
        size_t start = 0;
        // The kept bytes from earlier blocks were already searched and held no newline, so the
        // search starts at the new data.
        for (size_t lf; (lf = buffer.find('\n', std::max(start, kept))) != std::string::npos; start = lf + 1) {
            if (!skipping)
                deliver(std::string_view(buffer).substr(start, lf - start));
            // A newline ends an over-long line that was being skipped; that line is not delivered,
            // and the lines after it in the block are.
            skipping = false;
        }
        buffer.erase(0, start);
        // An unfinished tail longer than kMaxLogLine plus a possible CR can never be delivered, so
        // it is dropped and the rest of that line, up to the next newline, is skipped as well.
        if (buffer.size() > kMaxLogLine + 1) { // + its CR
            skipping = true;
            buffer.clear();
        } else if (skipping) {
            buffer.clear();
        }
        // A false from the block check stops the read at once; the caller then skips Finish.
        if (block && !block(readSoFar, size))
            return false;
    }
    // A last line with no closing newline is still delivered, unless it belongs to a line being
    // skipped.
    if (!skipping && !buffer.empty())
        deliver(buffer);
    return true;
}

// ---- Jobs ----

struct TLogJob::State {
    // Atomic because it is set on the caller's thread and read by the worker at each block check.
    std::atomic<bool> cancelled{false};
    bool finished = false; // on the context's thread
};

TLogJob::TLogJob(std::shared_ptr<State> state) : state_(std::move(state)) { }

TLogJob::~TLogJob()
{
    // Dropping the handle cancels the job: the worker stops at its next block check and nothing is
    // delivered.
    Cancel();
}

void TLogJob::Cancel()
{
    state_->cancelled = true;
}

bool TLogJob::Running() const
{
    return !state_->finished && !state_->cancelled;
}

namespace {

// Progress goes from 0 to 1000 in thousandths of the file size.
constexpr int kPerMille = 1000;

// Runs work on a worker thread; its result goes to deliver on context's
// thread. work gets a block check: it reports the progress and says whether
// to go on.
template <typename Result>
std::unique_ptr<TLogJob>
StartLogJob(QObject* context, std::function<Result(const std::function<bool(uint64_t, uint64_t)>& block)> work,
            std::function<void(Result&&)> deliver, TLogJobProgress progress)
{
    // The state is shared by the handle, the worker, the continuation and the progress handler, so
    // it outlives whichever of them ends first.
    auto state = std::make_shared<TLogJob::State>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->setProgressRange(0, kPerMille);
    promise->start();
    // Written by the worker before it finishes the promise, read by the
    // continuation after: the future orders the two.
    auto result = std::make_shared<std::optional<Result>>();
    // The continuation runs on context's thread and is dropped with context.
    future.then(context, [state, result, deliver = std::move(deliver)] {
        // No result means work threw; a cancelled job delivers nothing, even if its work
        // completed.
        if (state->cancelled || !*result)
            return;
        state->finished = true;
        deliver(std::move(**result));
    });
    if (progress) {
        // The future passes on at most a few progress values a second.
        auto* watcher = new QFutureWatcher<void>(context);
        QObject::connect(watcher, &QFutureWatcher<void>::progressValueChanged, context,
                         [state, progress = std::move(progress)](int value) {
                             if (!state->cancelled && !state->finished)
                                 progress(value);
                         });
        QObject::connect(watcher, &QFutureWatcher<void>::finished, watcher, &QObject::deleteLater);
        watcher->setFuture(future);
    }
    QThreadPool::globalInstance()->start([promise, state, result, work = std::move(work)] {
        auto block = [&promise, &state](uint64_t read, uint64_t size) {
            if (state->cancelled)
                return false;
            // An empty file sets no progress, which avoids dividing by zero. Reading 131072 of
            // 1048576 bytes gives 131072 * 1000 / 1048576 = 125.
            if (size > 0)
                promise->setProgressValue(static_cast<int>(std::min<uint64_t>(read, size) * kPerMille / size));
            return true;
        };
        try {
            *result = work(block);
        } catch (...) {
            // work turns every failure it expects into its result.
        }
        // Finishing the promise on every path lets the continuation run and the watcher delete
        // itself.
        promise->finish();
    });
    return std::make_unique<TLogJob>(std::move(state));
}

} // namespace

// done gets either the finished report with an empty error, or a default report with the message
// of the exception that stopped reading or building.
std::unique_ptr<TLogJob> StartReportJob(QObject* context, TLogReportKind kind, std::string path,
                                        TLogReportOptions options,
                                        std::function<void(TLogReport, const std::string&)> done,
                                        TLogJobProgress progress)
{
    struct Outcome {
        TLogReport report;
        std::string error;
    };
    std::function<Outcome(const std::function<bool(uint64_t, uint64_t)>&)> work =
        [kind, path = std::move(path), options = std::move(options)](const auto& block) {
            Outcome o;
            try {
                TLogReportBuilder b(kind, options);
                if (ForEachLogLine(
                        path, [&b](std::string_view line) { b.AddLine(line); }, block))
                    o.report = b.Finish();
            } catch (const std::exception& e) {
                o.error = e.what();
            }
            return o;
        };
    return StartLogJob<Outcome>(
        context, std::move(work), [done = std::move(done)](Outcome&& o) { done(std::move(o.report), o.error); },
        std::move(progress));
}

// ---- Referer view ----

namespace {

// The view's order: the lines as text without regard to case, equal ones in
// log order.
struct RefererEntry {
    // The whole log line, kept verbatim.
    std::string text;
    uint64_t seq = 0;
};

bool RefererBefore(const RefererEntry& a, const RefererEntry& b)
{
    if (int c = CompareNoCase(a.text, b.text))
        return c < 0;
    return a.seq < b.seq;
}

} // namespace

struct TRefererViewBuilder::Impl {
    TRefererOptions options;
    // A max-heap (by RefererBefore) of the first lines in view order.
    std::vector<RefererEntry> kept;
    size_t keptBytes = 0;
    uint64_t seq = 0;
    uint64_t leftOut = 0;

    bool Fits(size_t extraLines, size_t extraBytes) const
    {
        // Zero for either cap means that cap does not apply.
        return (options.MaxLines == 0 || kept.size() + extraLines <= options.MaxLines) &&
               (options.MaxBytes == 0 || keptBytes + extraBytes <= options.MaxBytes);
    }
};

TRefererViewBuilder::TRefererViewBuilder(TRefererOptions options) : d_(std::make_unique<Impl>())
{
    d_->options = options;
}

TRefererViewBuilder::~TRefererViewBuilder() = default;
TRefererViewBuilder::TRefererViewBuilder(TRefererViewBuilder&&) noexcept = default;
TRefererViewBuilder& TRefererViewBuilder::operator=(TRefererViewBuilder&&) noexcept = default;

void TRefererViewBuilder::AddLine(std::string_view line)
{
    Impl& d = *d_;
    // Lines without '(' are ignored entirely: they take no seq number and are not counted as left
    // out.
    if (line.find('(') == std::string_view::npos)
        return;
    const uint64_t seq = d.seq++;
    if (d.Fits(1, line.size())) {
        d.kept.push_back({std::string(line), seq});
        d.keptBytes += line.size();
        std::push_heap(d.kept.begin(), d.kept.end(), RefererBefore);
        return;
    }
    // Beyond a cap: the line is listed only when it comes before the last
    // listed one (an equal text came earlier in the log), which then makes
    // room.
    if (d.kept.empty() || CompareNoCase(line, d.kept.front().text) >= 0) {
        ++d.leftOut;
        return;
    }
    d.kept.push_back({std::string(line), seq});
    d.keptBytes += line.size();
    std::push_heap(d.kept.begin(), d.kept.end(), RefererBefore);
    while (!d.kept.empty() && !d.Fits(0, 0)) {
        std::pop_heap(d.kept.begin(), d.kept.end(), RefererBefore);
        d.keptBytes -= d.kept.back().text.size();
        d.kept.pop_back();
        // Each line pushed out to make room counts as left out.
        ++d.leftOut;
    }
}

TRefererView TRefererViewBuilder::Finish()
{
    Impl& d = *d_;
    // Unlike the report builder, kept is a heap even without caps, so this sort is always needed.
    std::sort(d.kept.begin(), d.kept.end(), RefererBefore);
    TRefererView view;
    view.Options = d.options;
    view.LeftOut = d.leftOut;
    view.Lines.reserve(d.kept.size());
    std::string_view previous;
    bool blue = false;
    for (size_t i = 0; i < d.kept.size(); ++i) {
        const std::string& text = d.kept[i].text;
        // Every kept line holds a '(', so find never returns npos here; the visitor is the text up
        // to and including the first '('.
        const std::string_view visitor = std::string_view(text).substr(0, text.find('(') + 1);
        // The flag starts true and flips each time the visitor changes, compared exactly; visitors
        // a(, a(, b( give true, true, false.
        if (i == 0 || visitor != previous)
            blue = i == 0 ? true : !blue;
        view.Lines.push_back({std::move(d.kept[i].text), blue});
        // previous is re-pointed into the moved string; the reserve above keeps Lines from
        // reallocating, so this view stays valid.
        previous = std::string_view(view.Lines.back().Text).substr(0, visitor.size());
    }
    const TRefererOptions options = d.options;
    // Unlike the report builder, the reset keeps the options, so a later round uses the same caps.
    d_ = std::make_unique<Impl>();
    d_->options = options;
    return view;
}

TRefererView BuildRefererView(const std::vector<std::string>& lines, const TRefererOptions& options)
{
    TRefererViewBuilder b(options);
    for (const std::string& line : lines)
        b.AddLine(line);
    return b.Finish();
}

std::string RefererLeftOutNote(const TRefererView& view)
{
    // Nothing was left out, so there is no note to show.
    if (view.LeftOut == 0)
        return {};
    return std::to_string(view.LeftOut) + " more lines not shown: the view lists at most " +
           std::to_string(view.Options.MaxLines) + " lines and " + SizeText(view.Options.MaxBytes) + " of text.";
}

// Runs TRefererViewBuilder over the file on a pool thread; done gets the view with an empty error,
// or a default view with the exception's message.
std::unique_ptr<TLogJob> StartRefererJob(QObject* context, std::string path, TRefererOptions options,
                                         std::function<void(TRefererView, const std::string&)> done,
                                         TLogJobProgress progress)
{
    struct Outcome {
        TRefererView view;
        std::string error;
    };
    std::function<Outcome(const std::function<bool(uint64_t, uint64_t)>&)> work =
        [path = std::move(path), options](const auto& block) {
            Outcome o;
            try {
                TRefererViewBuilder b(options);
                if (ForEachLogLine(
                        path, [&b](std::string_view line) { b.AddLine(line); }, block))
                    o.view = b.Finish();
            } catch (const std::exception& e) {
                o.error = e.what();
            }
            return o;
        };
    return StartLogJob<Outcome>(
        context, std::move(work),
        [done = std::move(done)](Outcome&& o) { done(std::move(o.view), o.error); }, std::move(progress));
}

} // namespace pellom
