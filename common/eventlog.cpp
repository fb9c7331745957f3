#include "common/eventlog.h"
#include "common/fields.h"
#include "platform/report.h"
#include <cstdio>
#include <ctime>
#include <fstream>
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

void AppendLines(const std::string& path, const std::string& lines)
{
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << lines;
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

void TServerEventLog::WriteEventLog(const std::string& Text, bool Warning, bool Error)
{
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
        AppendLines(errorsLogPath, DateTimeToStr(log.Now()) + ": " + message + "\r\n");
    } catch (...) {
        ReportCaught("logging an exception");
    }
}

} // namespace pellom
