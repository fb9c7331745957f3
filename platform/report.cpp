/*
 * Turns the exception being handled into one warning line: it rethrows the current exception to
 * read what() from a std::exception, and otherwise keeps a generic text.
 */
#include "platform/report.h"

#include <QtGlobal>

#include <exception>
#include <string>

namespace pellom {

void ReportCaught(const char* where)
{
    std::string what = "unknown error";
    try {
        if (std::exception_ptr e = std::current_exception())
            std::rethrow_exception(e);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        // Not an std::exception: the default text stands.
    }
    qWarning("%s: %s", where, what.c_str());
}

} // namespace pellom
