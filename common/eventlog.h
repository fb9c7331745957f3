// The server event log. syslog (facility daemon, the event-log source name as
// ident) stands in for the system event log; "EventLog.log" in the server
// folder takes the entries when the settings ask for a file or once syslog
// could not be used.
#pragma once
#include "common/hosttime.h"
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace pellom {

class TServerEventLog {
public:
    static constexpr const char* SourceName = "Pellom 5 - FTP Server";

    TServerEventLog();

    // fileName: ServerPath + "EventLog.log"; forcedToFile: EventToFile = "1".
    void Configure(const std::string& fileName, bool forcedToFile);
    const std::string& FileName() const { return fileName_; }
    bool ForcedToFile() const { return forced_; }

    // One entry: Error wins over Warning in syslog; in the file an entry with
    // both flags gives a "WARNING: " and an "  ERROR: " line. Control bytes
    // of Text are written as "%0A" and so on: an entry is one line.
    void WriteEventLog(const std::string& Text, bool Warning = false, bool Error = false);

    NowFunc Now;
    // The system log writer; returns false when the entry could not be
    // reported (the log then switches to the file for the rest of the run).
    // The default sends each entry as a datagram to SyslogSocket.
    std::function<bool(int priority, const std::string& text)> SystemLogWriter;
    std::string SyslogSocket = "/dev/log";

    // Warning and error entries also go to standard error (a windowless
    // server: a terminal or a service manager's journal).
    std::atomic<bool> EchoToStderr{false};
    std::function<void(const std::string& line)> StderrWriter;
    // While one lives, entries are not echoed (decoration lines of a block
    // whose first line said it all).
    class EchoPause {
    public:
        explicit EchoPause(TServerEventLog& log) : log_(log), was_(log.EchoToStderr) { log.EchoToStderr = false; }
        ~EchoPause() { log_.EchoToStderr = was_; }

    private:
        TServerEventLog& log_;
        bool was_;
    };

private:
    void WriteFile(const std::string& Text, bool Warning, bool Error);
    std::string fileName_;
    std::atomic<bool> forced_{false};
    std::mutex m_; // entries come from every protocol thread
};

// The one event log of the program.
TServerEventLog& ServerEventLog();

// The handler of unhandled exceptions: logs the exception to the event log
// (as a warning) and to errorsLogPath ("Data/Errors.log"), never shows it.
// Exceptions of the serious kinds (memory, casts, arithmetic) are always
// logged; others are dropped when their message contains "out of bounds".
// Never throws.
void AppException(const std::exception_ptr& e, const std::string& errorsLogPath,
                  TServerEventLog& log = ServerEventLog());

} // namespace pellom
