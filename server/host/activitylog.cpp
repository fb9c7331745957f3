#include "server/host/activitylog.h"
#include "common/fields.h"
#include "platform/report.h"
#include "server/session/log_kinds.h"
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pellom {

namespace {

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

// Program-wide re-entry guards: a call that finds its flag set is dropped.
bool gLogActivityBusy = false;
bool gLogTransferBusy = false;

struct BusyGuard {
    bool& flag;
    explicit BusyGuard(bool& f) : flag(f) { flag = true; }
    ~BusyGuard() { flag = false; }
};

void AppendToFile(const std::string& path, const std::string& data, const std::string& header = {})
{
    const bool existed = std::filesystem::exists(path);
    std::ofstream f(path, std::ios::binary | std::ios::app);
    if (!f)
        throw std::runtime_error("Unable to open log file " + path);
    if (!existed && !header.empty())
        f << header;
    f << data;
    f.flush();
    if (!f)
        throw std::runtime_error("Unable to write log file " + path);
}

std::string SerialText(const QDateTime& t)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.8f", DateTimeToSerial(t));
    std::string r = Trim(buf);
    if (r.size() < 15)
        r.insert(0, 15 - r.size(), '0');
    return r;
}

std::string StripLineBreaks(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

} // namespace

std::string HtmlEscape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string EscapeLogField(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else if (c == '|')
            out += "%7C";
        else
            out += c;
    }
    return out;
}

TActivityLog::TActivityLog(TServerEventLog& eventLog, QObject* parent)
    : QObject(parent), Now(SystemClock()), eventLog_(eventLog)
{ }

bool TActivityLog::CategoryEnabled(int Category) const
{
    return Category >= 0 && Category < static_cast<int>(Settings.SystemLogs.size()) &&
           Settings.SystemLogs[static_cast<size_t>(Category)] == '1';
}

std::string TActivityLog::DailyHtmlLogPath() const
{
    return Settings.LogFolder + "/" + FormatDateTime(Now(), "yyyyMMdd") + "_" + std::to_string(Settings.Profile) +
           ".html";
}

std::string TActivityLog::RefererLogPath() const
{
    return Settings.LogFolder + "/" + FormatDateTime(Now(), "yyyyMMdd") + "_" + std::to_string(Settings.Profile) +
           "_ByReferer.log";
}

std::string TActivityLog::TransferLogPath() const
{
    return Settings.LogFolder + "/trx" + FormatDateTime(Now(), "yyyy MM") + "_" + std::to_string(Settings.Profile) +
           ".log";
}

void TActivityLog::LogActivity(int Type, const std::string& Text, int Category)
{
    if (gLogActivityBusy)
        return;
    BusyGuard guard(gLogActivityBusy);

    const LineForm& form = kForms[(Type >= 0 && Type <= 7) ? Type : 4];
    const QDateTime now = Now();
    const std::string stamp = DateTimeToStr(now) + "> ";

    switch (form.eventLog) {
    case 1: eventLog_.WriteEventLog(Text, false, false); break;
    case 2: eventLog_.WriteEventLog(Text, false, true); break;
    case 3: eventLog_.WriteEventLog(Text, true, false); break;
    default: break;
    }

    const std::string safe = HtmlEscape(Text);
    std::string line = stamp;
    if (form.bold)
        line += "<b>";
    line += std::string("<FONT COLOR=\"") + form.color + "\" bgColor=\"" + form.background + "\">";
    line += form.indent + safe + form.closing;
    if (form.bold)
        line += "</b>";
    lines_.push_front(line);
    emit LineInserted(QString::fromStdString(line));
    int removed = 0;
    while (lines_.size() > static_cast<size_t>(MaxListItems)) {
        lines_.pop_back();
        ++removed;
    }
    if (removed)
        emit LinesRemoved(removed);

    if (!CategoryEnabled(Category))
        return;
    try {
        const std::string daily = DailyHtmlLogPath();
        AppendToFile(daily, stamp + form.htmlOpen + safe + form.htmlClose + "\r\n",
                     "<body bgcolor=\"#000000\" text=\"#FFFFCC\" link=\"#CCFFFF\" vlink=\"#CCCCCC\">\r\n");
        dailyLogName_ = daily;
        if (Text.find(" | ") != std::string::npos) {
            const std::string f1 = StripLineBreaks(GetField(Text, 1, '|'));
            const std::string f2 = StripLineBreaks(GetField(Text, 2, '|'));
            AppendToFile(RefererLogPath(), f1 + " (" + SerialText(now) + ") : " + FormatDateTime(now, "yyyyMMdd-hhmm") +
                                               "| " + f2 + "\r\n");
        }
        fileErrorReported_ = false;
    } catch (const std::exception& e) {
        // A log file problem must never abort the work that logged.
        if (!fileErrorReported_) {
            fileErrorReported_ = true;
            eventLog_.WriteEventLog(e.what(), true, false);
        }
    }
}

void TActivityLog::LogTransfer(int Direction, const std::string& User, const std::string& Peer,
                               const std::string& FileName, int Category)
{
    if (gLogTransferBusy || !CategoryEnabled(Category))
        return;
    BusyGuard guard(gLogTransferBusy);
    if (FileName.empty())
        return;
    try {
        std::error_code ec;
        auto size = std::filesystem::file_size(FileName, ec);
        if (ec)
            size = 0;
        const std::string line = DateTimeToStr(Now()) + " | " + (Direction == 0 ? "Download | " : "Upload | ") +
                                 EscapeLogField(User) + " | " + EscapeLogField(Peer) + " | " +
                                 EscapeLogField(FileName) + " | " + std::to_string(static_cast<uint64_t>(size)) +
                                 "\r\n";
        AppendToFile(TransferLogPath(), line);
    } catch (...) {
        ReportCaught("writing the transfer log");
    }
}

void TActivityLog::CleanUpLogs()
{
    ++cleanUpCounter_;
    if (cleanUpCounter_ < CleanUpTicks)
        return;
    struct Reset {
        int& c;
        ~Reset() { c = 0; }
    } reset{cleanUpCounter_};
    CleanFolder();
}

void TActivityLog::CleanUpNow()
{
    cleanUpCounter_ = CleanUpTicks - 1;
    CleanUpLogs();
}

void TActivityLog::CleanFolder()
{
    if (Settings.KeepLogsDays <= 0 && Settings.KeepMonthLogsDays <= 0)
        return;
    const QString n = QString::number(Settings.Profile);
    const QRegularExpression daily(QStringLiteral("^.{8}_%1(\\.html|_ByReferer\\.log)$").arg(n),
                                   QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpression monthly(QStringLiteral("^trx\\d{4} \\d{2}_%1\\.log$").arg(n));
    const QDate today = Now().date();
    const QDate dailyLimit = today.addDays(-Settings.KeepLogsDays);
    const QDate monthlyLimit = today.addDays(-Settings.KeepMonthLogsDays);

    // Daily logs first (HTML, then referer), then the transfer logs.
    std::vector<std::string> toDelete;
    QDir dir(QString::fromStdString(Settings.LogFolder));
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    auto pick = [&](const QRegularExpression& re, const QDate& limit, const QString& suffix) {
        for (const QFileInfo& fi : entries) {
            const QString name = fi.fileName();
            if (!re.match(name).hasMatch() || (!suffix.isEmpty() && !name.endsWith(suffix)))
                continue;
            if (fi.isSymLink())
                continue;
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
        if (std::filesystem::remove(path, ec) && !ec)
            LogActivity(ltWarning, "Log Clean Up: " + path, lcSystemInfo);
    }
}

} // namespace pellom
