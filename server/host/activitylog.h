// The logs of one profile page: the coloured on-screen list (newest first,
// capped), the daily HTML activity log, the daily referer log, the monthly
// transfer log, and their clean-up.
#pragma once
#include "server/host/eventlog.h"
#include "server/host/hosttime.h"
#include <QObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <string>

namespace pellom {

// Text from clients (names, paths, arguments) never becomes markup, and
// never breaks a line: '&', '<', '>', CR and LF become references. The text
// is element content only, so quotes stay as they are.
std::string HtmlEscape(const std::string& s);
// A field of a '|'-separated log line: CR, LF and '|' are written as
// "%0D", "%0A" and "%7C" so a field can never add lines or fields.
std::string EscapeLogField(const std::string& s);

struct TActivityLogSettings {
    int Profile = 1;
    std::string LogFolder; // LogPath, without trailing '/'
    std::string SystemLogs = "1011100110011";
    int KeepLogsDays = 0;
    int KeepMonthLogsDays = 0;
};

class TActivityLog : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxListItems = 5000;
    static constexpr int CleanUpTicks = 1440;

    explicit TActivityLog(TServerEventLog& eventLog = ServerEventLog(), QObject* parent = nullptr);

    TActivityLogSettings Settings;
    NowFunc Now;

    // Text already carries the connection prefix when there is a connection.
    // File errors are reported to the event log (once per failing streak)
    // and never reach the caller.
    void LogActivity(int Type, const std::string& Text, int Category);
    // Direction 0 download, 1 upload.
    void LogTransfer(int Direction, const std::string& User, const std::string& Peer, const std::string& FileName,
                     int Category);

    bool CategoryEnabled(int Category) const;
    // The on-screen lines, newest first.
    const std::deque<std::string>& Lines() const { return lines_; }
    const std::string& DailyLogName() const { return dailyLogName_; }

    std::string DailyHtmlLogPath() const;
    std::string RefererLogPath() const;
    std::string TransferLogPath() const;

    // Handler of the clean-up timer (every 60 s): cleans on the 1440th tick
    // of this page's counter, so each profile is cleaned once a day.
    void CleanUpLogs();
    // Cleans at once (the start of the FTP listener).
    void CleanUpNow();
    int CleanUpCounter() const { return cleanUpCounter_; }

signals:
    void LineInserted(const QString& html); // at the top of the list
    void LinesRemoved(int count);           // from the bottom

private:
    void CleanFolder();
    TServerEventLog& eventLog_;
    std::deque<std::string> lines_;
    std::string dailyLogName_;
    int cleanUpCounter_ = 0;
    bool fileErrorReported_ = false;
};

} // namespace pellom
