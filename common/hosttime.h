// Clock seam and the fixed date-time texts of the server's logs.
#pragma once
#include <QDateTime>
#include <functional>
#include <string>

namespace pellom {

// Every class of the host that looks at the time takes one of these, so tests
// can move the clock.
using NowFunc = std::function<QDateTime()>;
NowFunc SystemClock();
QDateTime SystemNow();
// True for SystemClock() (not a test's clock): callers may then take the
// time a cheaper way.
bool IsSystemClock(const NowFunc& f);

// The stamp of log lines and event-log entries. One fixed, locale-independent
// form, because the log readers parse it back: "YYYY-MM-DD hh:mm:ss".
std::string DateTimeToStr(const QDateTime& t);
// FormatDateTime with Qt's format letters (e.g. "yyyyMMdd").
std::string FormatDateTime(const QDateTime& t, const char* qtFormat);
// The date-time as a real number of days since 1899-12-30 (the common
// serial-date form some readers expect).
double DateTimeToSerial(const QDateTime& t);

} // namespace pellom
