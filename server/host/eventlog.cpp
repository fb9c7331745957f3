/*
 * Writes server event lines to the system log, and switches for good to an appended text file once
 * the system-log writer is unset or throws. WriteEventLog picks the syslog priority from the Error
 * and Warning flags. WriteFile formats stamped lines ending in CR LF, and no exception from it
 * reaches the caller. ServerEventLog gives one shared instance. AppException turns a caught
 * exception into a warning line plus a line in a separate errors file. Configure must set the file
 * name first, since WriteFile does nothing while it is empty.
 */
#include "server/host/eventlog.h"
#include "common/fields.h"
#include <fstream>
#include <new>
#include <stdexcept>
#include <syslog.h>
#include <typeinfo>

namespace pellom {

namespace {

bool WriteSyslog(int priority, const std::string& text)
{
    // The log is opened on the first call only, under the source name, with the process id, in the
    // daemon facility.
    static bool opened = false;
    if (!opened) {
        openlog(TServerEventLog::SourceName, LOG_PID, LOG_DAEMON);
        opened = true;
    }
    // Passing the text as the argument of "%s" keeps any percent signs in it from being read as
    // format directives.
    syslog(priority, "%s", text.c_str());
    return true;
}

void AppendLines(const std::string& path, const std::string& lines)
{
    // The file is opened in append mode on each call, so every write lands at its end; a missing
    // file is created.
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << lines;
}

} // namespace

TServerEventLog::TServerEventLog()
    : Now(SystemClock()), SystemLogWriter(WriteSyslog)
{
}

void TServerEventLog::Configure(const std::string& fileName, bool forcedToFile)
{
    fileName_ = fileName;
    forced_ = forcedToFile;
}

void TServerEventLog::WriteEventLog(const std::string& Text, bool Warning, bool Error)
{
    if (!forced_) {
        // An empty text stands for a blank separator line, which only the file can show, so the
        // system log skips it.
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
        // Once the system log has failed, forced_ stays set, so this line and every later one goes
        // to the file.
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
        // An empty text becomes a bare CR LF with no stamp.
        if (Text.empty()) {
            out = "\r\n";
        } else {
            const std::string stamp = DateTimeToStr(Now());
            // Warning and Error both set give two lines, a WARNING one and then an ERROR one.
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
            message = x.what(); always = true;
        } catch (const std::bad_cast& x) {
            message = x.what(); always = true;
        } catch (const std::overflow_error& x) {
            message = x.what(); always = true;
        } catch (const std::underflow_error& x) {
            message = x.what(); always = true;
        } catch (const std::range_error& x) {
            message = x.what(); always = true;
        } catch (const std::exception& x) {
            message = x.what();
        } catch (...) {
        }
        // Exceptions of the general kinds are dropped silently when their message contains "out of
        // bounds" in any letter case; the standard kinds listed above are always logged.
        if (!always && AsciiLower(message).find("out of bounds") != std::string::npos)
            return;
        log.WriteEventLog(message + ". Exception has been logged.", true, false);
        AppendLines(errorsLogPath, DateTimeToStr(log.Now()) + ": " + message + "\r\n");
    } catch (...) {
    }
}

} // namespace pellom
