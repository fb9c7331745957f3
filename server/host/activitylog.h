// The logs of one profile page: the coloured on-screen list (newest first,
// capped), the daily HTML activity log, the daily referer log, the monthly
// transfer log, and their clean-up.
#pragma once
#include "common/eventlog.h"
#include "common/hosttime.h"
#include "common/profile_options.h"
#include <QObject>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellom {

// Text from clients (names, paths, arguments) never becomes markup, and
// never breaks or reorders a line: EscapeHtml, and control bytes (CR and
// LF included) and hidden characters become "%XX" too.
std::string HtmlEscape(const std::string& s);
// A field of a '|'-separated log line: control bytes and '|' are written as
// "%0D", "%0A", "%7C" and so on, so a field can never add lines or fields.
std::string EscapeLogField(const std::string& s);

struct TActivityLogSettings {
    int Profile = 1;
    std::string LogFolder; // LogPath, without trailing '/'
    std::string SystemLogs = kSystemLogsDefault;
    int KeepLogsDays = 0;
    int KeepMonthLogsDays = 0;
};

// Lines are made on the caller's thread (sessions log from every protocol
// thread) and written to the files by one writer thread of the log, in
// batches and in the order they were made; a caller never waits for the
// disk. Flush waits until everything logged so far is in the files; the
// destructor flushes. The on-screen list lives on the log's own thread.
class TActivityLog : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxListItems = 5000;
    static constexpr int CleanUpTicks = 1440;

    explicit TActivityLog(TServerEventLog& eventLog = ServerEventLog(), QObject* parent = nullptr);
    ~TActivityLog() override;

    // Written on the log's thread before lines come from other threads, or
    // through SetSettings.
    TActivityLogSettings Settings;
    NowFunc Now;
    // Replaces the settings while other threads may log.
    void SetSettings(const TActivityLogSettings& s);

    // Text already carries the connection prefix when there is a connection.
    // File errors are reported to the event log (once per failing streak)
    // and never reach the caller. Any thread.
    void LogActivity(int Type, const std::string& Text, int Category);
    // Direction 0 download, 1 upload; Size the bytes the transfer moved
    // (never looked up by name: the file may have changed since).
    void LogTransfer(int Direction, const std::string& User, const std::string& Peer, const std::string& FileName,
                     int64_t Size, int Category);

    // Returns once every line logged before the call is written.
    void Flush();

    // The on-screen lines, newest first (the log's thread only).
    const std::deque<std::string>& Lines() const { return lines_; }
    std::string DailyLogName() const;

    std::string DailyHtmlLogPath() const;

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
    // What depends only on the second and the settings: made at most once a second.
    struct Stamp {
        int64_t Second = 0;
        uint64_t Generation = 0;
        std::string Text;        // "yyyy-MM-dd hh:mm:ss"
        std::string Minute;      // "yyyyMMdd-hhmm"
        std::string DailyPath;   // the HTML log
        std::string RefererPath; // the referer log
        std::string TransferPath;
        std::string SystemLogs;
    };
    // now: the clock's time, or null for the system clock's current second.
    std::shared_ptr<const Stamp> StampOf(const QDateTime* now, int64_t second);
    std::shared_ptr<const Stamp> CurrentStamp(QDateTime& now, double& serial);

    // One piece of output for the writer.
    struct Entry {
        std::string Path;
        std::string Data;
        std::string Header;    // written first when the file is new
        int64_t Size = -1;     // a transfer line: Data + this size + CR LF
    };
    void Enqueue(std::vector<Entry> entries);
    void WriterLoop();
    void WriteBatch(std::vector<Entry>& batch);
    void AddScreenLine(const std::string& line);

    void CleanFolder();
    TServerEventLog& eventLog_;
    std::deque<std::string> lines_;
    int cleanUpCounter_ = 0;

    mutable std::mutex stampLock_;
    std::shared_ptr<const Stamp> stamp_;
    uint64_t settingsGeneration_ = 1; // under stampLock_
    std::string lastSettingsKey_;     // under stampLock_
    std::string dailyLogName_;        // under stampLock_

    std::mutex queueLock_;
    std::condition_variable queueWake_;
    std::condition_variable queueDone_;
    std::vector<Entry> queue_;
    uint64_t queued_ = 0;  // entries handed in
    uint64_t written_ = 0; // entries the writer finished
    bool stop_ = false;
    std::thread writer_;
};

} // namespace pellom
