/*
 * Keeps one profile's activity log. Each activity line is sent to the server event log by its type
 * and to an on-screen list. When its category is enabled, it is also queued as an HTML line, plus
 * a referer line when the text holds " | ". Transfer lines go to a monthly file. One writer thread
 * empties the queue in batches. A per-second stamp, rebuilt when the second or the settings
 * change, supplies the timestamp text and the file paths. CleanUpLogs deletes old files of the
 * profile on every CleanUpTicks-th call.
 */
#include "server/host/activitylog.h"
#include "common/fields.h"
#include "platform/atomicfile.h"
#include "platform/datetime.h"
#include "platform/htmlescape.h"
#include "platform/trustedfolder.h"
#include "common/log_kinds.h"
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

// How one line Type looks on screen and in the HTML file, and which event-log call it makes.
struct LineForm {
    bool bold;
    const char* color;
    const char* background;
    const char* indent;
    const char* closing;
    const char* htmlOpen;
    const char* htmlClose;
    int eventLog; // 0 none, 1 information, 2 error, 3 warning
};

// Indexed by Type 0 to 7; LogActivity uses entry 4 for any other Type.
const LineForm kForms[8] = {
    {true, "clWhite", "clGreen", "", "</FONT>", "<b><font color=\"#008000\">", "</font></b><br>", 1},
    {true, "clWhite", "clBlue", "", "</FONT>", "<b><font color=\"#0000FF\">", "</font></b><br>", 1},
    {false, "clBlack", "clWhite", "", "", "<b>  ", "</b><br>", 0},
    {false, "clBlue", "clWhite", "", "</FONT>", "<font color=\"#FFFFFF\">    ", "</font><br>", 0},
    {false, "clBlack", "clWhite", "    ", "</FONT>", "<font color=\"#FFFFFF\">    ", "</font><br>", 0},
    {false, "clBlack", "clLime", "", "</FONT>", "<font color=\"#00FF00\">  ", "</font><br>", 1},
    {true, "clWhite", "clRed", "", "</FONT>", "<b><font color=\"#FF0000\">", "</font></b><br>", 2},
    {true, "clWhite", "clRed", "", "</FONT>", "<b><font color=\"#FF0000\">", "</font></b><br>", 3},
};

// Re-entry guards: a call that finds its flag set is dropped. Each thread
// has its own (sessions log from several).
thread_local bool gLogActivityBusy = false;
thread_local bool gLogTransferBusy = false;

// Clears the flag on every exit, exceptions included, so a throw can't block the thread's later
// calls.
struct BusyGuard {
    bool& flag;
    explicit BusyGuard(bool& f) : flag(f) { flag = true; }
    ~BusyGuard() { flag = false; }
};

constexpr const char* kHtmlHeader =
    "<body bgcolor=\"#000000\" text=\"#FFFFCC\" link=\"#CCFFFF\" vlink=\"#CCCCCC\">\r\n";

// For example, 45000.5 prints as "45000.50000000", 14 characters, and is padded to
// "045000.50000000".
std::string SerialText(double serial)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.8f", serial);
    std::string r = Trim(buf);
    if (r.size() < 15)
        r.insert(0, 15 - r.size(), '0');
    return r;
}

} // namespace

std::string HtmlEscape(const std::string& s)
{
    // Visible "%XX", as in the other logs: a character reference would be
    // the character again in whatever shows the page.
    return EscapeHtml(EscapeControlBytes(s));
}

// The '|' is escaped along with control bytes, because transfer lines separate their fields with "
// | ".
std::string EscapeLogField(const std::string& s)
{
    return EscapeControlBytes(s, "|");
}

TActivityLog::TActivityLog(TServerEventLog& eventLog, QObject* parent)
    : QObject(parent), Now(SystemClock()), eventLog_(eventLog)
{
    // The writer runs from construction on, so lines can be queued at once.
    writer_ = std::thread([this] { WriterLoop(); });
}

TActivityLog::~TActivityLog()
{
    {
        std::lock_guard<std::mutex> g(queueLock_);
        // Set under the queue lock, so the writer can't test stop_ and then sleep past the notify.
        stop_ = true;
    }
    queueWake_.notify_all();
    writer_.join(); // the writer empties the queue first
}

void TActivityLog::SetSettings(const TActivityLogSettings& s)
{
    std::lock_guard<std::mutex> g(stampLock_);
    Settings = s;
    // A new generation makes the next StampOf rebuild its paths from these settings.
    ++settingsGeneration_;
}

std::string TActivityLog::DailyLogName() const
{
    std::lock_guard<std::mutex> g(stampLock_);
    return dailyLogName_;
}

std::string TActivityLog::DailyHtmlLogPath() const
{
    // Built from Settings and the clock now, not from the cached stamp.
    return Settings.LogFolder + "/" + FormatDateTime(Now(), "yyyyMMdd") + "_" + std::to_string(Settings.Profile) +
           ".html";
}

std::shared_ptr<const TActivityLog::Stamp> TActivityLog::CurrentStamp(QDateTime& now, double& serial)
{
    if (IsSystemClock(Now)) {
        // The real clock: the second from the system, a date-time object
        // only when the second changes.
        serial = NowDateTime();
        // `now` is left unset on this path; only the serial and the second are needed.
        return StampOf(nullptr, static_cast<int64_t>(::time(nullptr)));
    }
    now = Now();
    serial = DateTimeToSerial(now);
    return StampOf(&now, now.toSecsSinceEpoch());
}

std::shared_ptr<const TActivityLog::Stamp> TActivityLog::StampOf(const QDateTime* clockNow, int64_t second)
{
    std::lock_guard<std::mutex> g(stampLock_);
    // Only here can a direct change of Settings be seen, by comparing a key of the fields that
    // shape the paths.
    if (QThread::currentThread() == thread()) {
        // The log's own thread may have set Settings directly.
        std::string key = std::to_string(Settings.Profile);
        key += '\n';
        key += Settings.LogFolder;
        key += '\n';
        key += Settings.SystemLogs;
        if (key != lastSettingsKey_) {
            lastSettingsKey_ = std::move(key);
            ++settingsGeneration_;
        }
    }
    // One stamp serves every line in the same second. Lines from all threads share it until the
    // second or the generation moves on.
    if (!stamp_ || stamp_->Second != second || stamp_->Generation != settingsGeneration_) {
        const QDateTime now = clockNow ? *clockNow : QDateTime::fromSecsSinceEpoch(second);
        auto st = std::make_shared<Stamp>();
        st->Second = second;
        st->Generation = settingsGeneration_;
        st->Text = DateTimeToStr(now);
        st->Minute = FormatDateTime(now, "yyyyMMdd-hhmm");
        const std::string day = FormatDateTime(now, "yyyyMMdd");
        const std::string profile = std::to_string(Settings.Profile);
        st->DailyPath = Settings.LogFolder + "/" + day + "_" + profile + ".html";
        st->RefererPath = Settings.LogFolder + "/" + day + "_" + profile + "_ByReferer.log";
        // One file per month, named "trx" then year, a space, month, "_" and the profile.
        st->TransferPath = Settings.LogFolder + "/trx" + FormatDateTime(now, "yyyy MM") + "_" + profile + ".log";
        st->SystemLogs = Settings.SystemLogs;
        stamp_ = std::move(st);
    }
    return stamp_;
}

namespace {
// SystemLogs holds one '0' or '1' per category. With "0101", category 1 is enabled and category 4,
// past the end, is not.
bool Enabled(const std::string& systemLogs, int Category)
{
    return Category >= 0 && Category < static_cast<int>(systemLogs.size()) &&
           systemLogs[static_cast<size_t>(Category)] == '1';
}
} // namespace

void TActivityLog::LogActivity(int Type, const std::string& Text, int Category)
{
    // A nested call on the same thread while a line is being logged is dropped, not logged.
    if (gLogActivityBusy)
        return;
    BusyGuard guard(gLogActivityBusy);

    const LineForm& form = kForms[(Type >= 0 && Type <= 7) ? Type : 4];
    QDateTime now;
    double serial = 0;
    const std::shared_ptr<const Stamp> st = CurrentStamp(now, serial);

    // Types of form 1 go in as information, form 2 as an error and form 3 as a warning.
    switch (form.eventLog) {
    case 1: eventLog_.WriteEventLog(Text, false, false); break;
    case 2: eventLog_.WriteEventLog(Text, false, true); break;
    case 3: eventLog_.WriteEventLog(Text, true, false); break;
    default: break;
    }

    const std::string safe = HtmlEscape(Text);
    std::string line;
    line.reserve(st->Text.size() + safe.size() + 64);
    line += st->Text;
    line += "> ";
    if (form.bold)
        line += "<b>";
    line += "<FONT COLOR=\"";
    line += form.color;
    line += "\" bgColor=\"";
    line += form.background;
    line += "\">";
    line += form.indent;
    line += safe;
    line += form.closing;
    if (form.bold)
        line += "</b>";
    // The screen list is only changed on the log's own thread; other threads send the line there
    // through the event loop.
    if (QThread::currentThread() == thread())
        AddScreenLine(line);
    else
        QMetaObject::invokeMethod(
            this, [this, line] { AddScreenLine(line); }, Qt::QueuedConnection);

    // The screen and the event log get every line; only the files depend on the category.
    if (!Enabled(st->SystemLogs, Category))
        return;
    std::vector<Entry> entries;
    std::string html;
    html.reserve(st->Text.size() + safe.size() + 48);
    html += st->Text;
    html += "> ";
    html += form.htmlOpen;
    html += safe;
    html += form.htmlClose;
    html += "\r\n";
    entries.push_back(Entry{st->DailyPath, std::move(html), kHtmlHeader, -1});
    if (Text.find(" | ") != std::string::npos) {
        // No control byte of a client starts a line or reaches a reader's terminal.
        // The second part is all after the first '|': a '|' of a command
        // is part of it.
        const std::string f1 = EscapeControlBytes(GetField(Text, 1, '|'));
        // For "a | GET x|y", this gives "GET x|y".
        const std::string f2 = EscapeControlBytes(Trim(Text.substr(Text.find('|') + 1)));
        entries.push_back(Entry{
            st->RefererPath, f1 + " (" + SerialText(serial) + ") : " + st->Minute + "| " + f2 + "\r\n", {}, -1});
    }
    {
        std::lock_guard<std::mutex> g(stampLock_);
        // The path of the last daily file a line was queued for, read by DailyLogName under the
        // same lock.
        dailyLogName_ = st->DailyPath;
    }
    Enqueue(std::move(entries));
}

// Newest first. For example, with MaxListItems 3 and three lines shown, a fourth drops the oldest
// and emits LinesRemoved(1).
void TActivityLog::AddScreenLine(const std::string& line)
{
    lines_.push_front(line);
    emit LineInserted(QString::fromStdString(line));
    int removed = 0;
    while (lines_.size() > static_cast<size_t>(MaxListItems)) {
        lines_.pop_back();
        ++removed;
    }
    if (removed)
        emit LinesRemoved(removed);
}

void TActivityLog::LogTransfer(int Direction, const std::string& User, const std::string& Peer,
                               const std::string& FileName, int64_t Size, int Category)
{
    if (gLogTransferBusy)
        return;
    BusyGuard guard(gLogTransferBusy);
    // Checked after taking the guard; an empty name queues nothing.
    if (FileName.empty())
        return;
    QDateTime now;
    double serial = 0;
    const std::shared_ptr<const Stamp> st = CurrentStamp(now, serial);
    if (!Enabled(st->SystemLogs, Category))
        return;
    std::string line = st->Text + " | " + (Direction == 0 ? "Download | " : "Upload | ") + EscapeLogField(User) +
                       " | " + EscapeLogField(Peer) + " | " + EscapeLogField(FileName) + " | ";
    std::vector<Entry> entries;
    // A non-negative Size makes the writer append the size and CRLF; the other entries carry -1
    // and get no tail.
    entries.push_back(Entry{st->TransferPath, std::move(line), {}, std::max<int64_t>(0, Size)});
    Enqueue(std::move(entries));
}

void TActivityLog::Enqueue(std::vector<Entry> entries)
{
    bool wake;
    {
        std::lock_guard<std::mutex> g(queueLock_);
        // The writer takes the whole queue at once. A non-empty queue means it is awake or will
        // see these entries before it waits again.
        wake = queue_.empty();
        // queued_ counts every entry ever queued, the target Flush waits for.
        queued_ += entries.size();
        for (Entry& e : entries)
            queue_.push_back(std::move(e));
    }
    if (wake)
        queueWake_.notify_one();
}

void TActivityLog::Flush()
{
    std::unique_lock<std::mutex> l(queueLock_);
    const uint64_t target = queued_;
    // Waits only for what was queued before the call. It must not run on the writer thread, which
    // would wait on itself.
    queueDone_.wait(l, [&] { return written_ >= target; });
}

void TActivityLog::WriterLoop()
{
    std::vector<Entry> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(queueLock_);
            // The previous batch counts as written only now, after WriteBatch returned; the notify
            // wakes any waiting Flush.
            written_ += batch.size();
            batch.clear();
            queueDone_.notify_all();
            queueWake_.wait(l, [&] { return stop_ || !queue_.empty(); });
            // The writer ends only once stop_ is set and the queue is empty, so the destructor
            // loses no entry.
            if (queue_.empty())
                return; // stop_, and everything is written
            batch.swap(queue_);
        }
        WriteBatch(batch);
    }
}

void TActivityLog::WriteBatch(std::vector<Entry>& batch)
{
    // Each file is opened once per batch; the entries keep their order.
    // A file that can't be written is reported once, until it works again;
    // one in a refused folder not at all (the start said so).
    struct Open {
        std::string path;
        FILE* f;
    };
    std::vector<Open> files;
    auto fileFor = [&](const Entry& e) -> FILE* {
        for (const Open& o : files)
            if (o.path == e.Path)
                return o.f;
        bool created = false;
        // `created` tells whether the file is new, and only a new file gets the entry's header.
        const int fd = OpenAppendFile(e.Path, 0644, &created);
        FILE* f = ::fdopen(fd, "ab");
        if (!f) {
            ::close(fd);
            throw std::runtime_error("Unable to open log file " + e.Path);
        }
        if (created && !e.Header.empty())
            std::fputs(e.Header.c_str(), f);
        files.push_back({e.Path, f});
        return f;
    };
    auto failed = [&](const std::string& path, const std::string& what) {
        if (FirstFailure(path))
            eventLog_.WriteEventLog(what, true, false);
    };
    for (const Entry& e : batch) {
        // Skipped without any report.
        if (WritesRefused(e.Path))
            continue;
        try {
            FILE* f = fileFor(e);
            size_t n = std::fwrite(e.Data.data(), 1, e.Data.size(), f);
            bool ok = n == e.Data.size();
            if (e.Size >= 0) {
                const std::string tail = std::to_string(e.Size) + "\r\n";
                ok = ok && std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
            }
            if (!ok)
                throw std::runtime_error("Unable to write log file " + e.Path);
        } catch (const std::exception& ex) {
            // A log file problem must never abort the work that logged.
            failed(e.Path, ex.what());
        }
    }
    for (const Open& o : files) {
        // Buffered data reaches the file at fclose, so its failure counts as a write failure. A
        // clean close lets a later failure be reported again.
        if (std::fclose(o.f) != 0)
            failed(o.path, "Unable to write log file " + o.path);
        else
            Worked(o.path);
    }
}

void TActivityLog::CleanUpLogs()
{
    ++cleanUpCounter_;
    // For example, with CleanUpTicks of 1440, only every 1440th call cleans.
    if (cleanUpCounter_ < CleanUpTicks)
        return;
    // Resets the counter even when CleanFolder throws, so a failing clean-up waits a full count
    // before it runs again.
    struct Reset {
        int& c;
        ~Reset() { c = 0; }
    } reset{cleanUpCounter_};
    CleanFolder();
}

void TActivityLog::CleanUpNow()
{
    // One short of the limit, so the call below cleans at once.
    cleanUpCounter_ = CleanUpTicks - 1;
    CleanUpLogs();
}

void TActivityLog::CleanFolder()
{
    // A folder refused at start is not changed at all, deletions included.
    if ((Settings.KeepLogsDays <= 0 && Settings.KeepMonthLogsDays <= 0) ||
        FolderRefused(Settings.LogFolder))
        return;
    const QString n = QString::number(Settings.Profile);
    // The anchors and the profile number match "xxxxxxxx_3.html" but not "xxxxxxxx_31.html". The
    // eight leading characters may be any characters.
    const QRegularExpression daily(QStringLiteral("^.{8}_%1(\\.html|_ByReferer\\.log)$").arg(n),
                                   QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpression monthly(QStringLiteral("^trx\\d{4} \\d{2}_%1\\.log$").arg(n));
    const QDate today = Now().date();
    const QDate dailyLimit = today.addDays(-Settings.KeepLogsDays);
    const QDate monthlyLimit = today.addDays(-Settings.KeepMonthLogsDays);

    // Daily logs first (HTML, then referer), then the transfer logs.
    std::vector<std::string> toDelete;
    QDir dir(QString::fromStdString(Settings.LogFolder));
    // Hidden files are listed too, sorted by name.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    auto pick = [&](const QRegularExpression& re, const QDate& limit, const QString& suffix) {
        for (const QFileInfo& fi : entries) {
            const QString name = fi.fileName();
            // The suffix lets the same pattern run in two passes, so HTML files come before
            // referer files in toDelete.
            if (!re.match(name).hasMatch() || (!suffix.isEmpty() && !name.endsWith(suffix)))
                continue;
            if (fi.isSymLink())
                continue;
            // The modification date is what counts, not the date in the name. With KeepLogsDays 7,
            // a file last changed 8 days ago is deleted and one from 7 days ago is kept.
            if (fi.lastModified().date() < limit)
                toDelete.push_back(fi.absoluteFilePath().toStdString());
        }
    };
    if (Settings.KeepLogsDays > 0) {
        pick(daily, dailyLimit, QStringLiteral(".html"));
        pick(daily, dailyLimit, QStringLiteral("_ByReferer.log"));
    }
    if (Settings.KeepMonthLogsDays > 0)
        pick(monthly, monthlyLimit, QString());
    for (const std::string& path : toDelete) {
        std::error_code ec;
        // Only files actually removed are logged; a file already gone just sets ec.
        if (std::filesystem::remove(path, ec) && !ec)
            LogActivity(ltWarning, "Log Clean Up: " + path, lcSystemInfo);
    }
}

} // namespace pellom
