#include "common/eventlog.h"
#include "common/fields.h"
#include "platform/atomicfile.h"
#include "platform/report.h"
#include "platform/trustedfolder.h"
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <typeinfo>
#include <unistd.h>

namespace pellom {

namespace {

// One entry in the form syslog(3) sends, on a datagram socket of our own, so
// that an absent or dead syslog daemon shows as a failed send instead of a
// silently lost entry.
bool WriteSyslog(const std::string& socketPath, int priority, const std::string& text)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path)
        return false;
    socketPath.copy(addr.sun_path, socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    const std::string msg = "<" + std::to_string(LOG_DAEMON | priority) + ">" + stamp + " " +
                            TServerEventLog::SourceName + "[" + std::to_string(::getpid()) + "]: " + text;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
    ::close(fd);
    return ok;
}

// Appends to a log file of the program's own folders (never through a
// link, see OpenAppendFile). Throws; nothing in a refused folder.
void AppendLines(const std::string& path, const std::string& lines)
{
    if (WritesRefused(path))
        return; // the start said so, once
    AppendToFile(path, lines, 0644);
    Worked(path);
}

} // namespace

TServerEventLog::TServerEventLog() : Now(SystemClock())
{
    SystemLogWriter = [this](int priority, const std::string& text) {
        return WriteSyslog(SyslogSocket, priority, text);
    };
    StderrWriter = [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(stderr);
    };
}

void TServerEventLog::Configure(const std::string& fileName, bool forcedToFile)
{
    fileName_ = fileName;
    forced_ = forcedToFile;
}

void TServerEventLog::WriteEventLog(const std::string& Entry, bool Warning, bool Error)
{
    // Entries carry names and commands from clients: none of their bytes
    // may start a line of its own or reach a terminal as a control sequence.
    const std::string Text = EscapeControlBytes(Entry);
    std::lock_guard<std::mutex> g(m_);
    if (EchoToStderr && (Warning || Error) && !Text.empty() && StderrWriter) {
        try {
            StderrWriter(std::string("LvFTPSrv: ") + (Error ? "error: " : "warning: ") + Text);
        } catch (...) {
            // A failing stderr leaves nowhere to report to.
        }
    }
    if (!forced_) {
        if (Text.empty())
            return;
        const int priority = Error ? LOG_ERR : Warning ? LOG_WARNING : LOG_INFO;
        bool ok = false;
        try {
            ok = SystemLogWriter && SystemLogWriter(priority, Text);
        } catch (...) {
            ok = false;
        }
        if (ok)
            return;
        forced_ = true;
    }
    WriteFile(Text, Warning, Error);
}

void TServerEventLog::WriteFile(const std::string& Text, bool Warning, bool Error)
{
    if (fileName_.empty())
        return;
    try {
        std::string out;
        if (Text.empty()) {
            out = "\r\n";
        } else {
            const std::string stamp = DateTimeToStr(Now());
            if (Warning)
                out += "WARNING: " + stamp + "  " + Text + "\r\n";
            if (Error)
                out += "  ERROR: " + stamp + "  " + Text + "\r\n";
            if (!Warning && !Error)
                out += "   INFO: " + stamp + "  " + Text + "\r\n";
        }
        AppendLines(fileName_, out);
    } catch (const std::exception& e) {
        // The event log never fails its caller; where it can't write, it
        // says so once on standard error.
        if (FirstFailure(fileName_) && StderrWriter) {
            try {
                StderrWriter(std::string("LvFTPSrv: warning: the event log is not written: ") + e.what());
            } catch (...) {
                // nowhere left to report to
            }
        }
    } catch (...) {
        // the event log never fails its caller
    }
}

TServerEventLog& ServerEventLog()
{
    static TServerEventLog log;
    return log;
}

void AppException(const std::exception_ptr& e, const std::string& errorsLogPath, TServerEventLog& log)
{
    try {
        std::string message = "Unknown exception";
        bool always = false;
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc& x) {
            message = x.what();
            always = true;
        } catch (const std::bad_cast& x) {
            message = x.what();
            always = true;
        } catch (const std::overflow_error& x) {
            message = x.what();
            always = true;
        } catch (const std::underflow_error& x) {
            message = x.what();
            always = true;
        } catch (const std::range_error& x) {
            message = x.what();
            always = true;
        } catch (const std::exception& x) {
            message = x.what();
        } catch (...) {
            // Not an std::exception: "Unknown exception" stands.
        }
        if (!always && AsciiLower(message).find("out of bounds") != std::string::npos)
            return;
        log.WriteEventLog(message + ". Exception has been logged.", true, false);
        try {
            AppendLines(errorsLogPath, DateTimeToStr(log.Now()) + ": " + EscapeControlBytes(message) + "\r\n");
        } catch (const std::exception& x) {
            if (FirstFailure(errorsLogPath))
                log.WriteEventLog(x.what(), true, false);
        }
    } catch (...) {
        ReportCaught("logging an exception");
    }
}

} // namespace pellom
