/*
 * Clock and date helpers: a clock function, text formats of a date-time, and the day serial used
 * for stamps.
 */
#include "server/host/hosttime.h"

namespace pellom {

NowFunc SystemClock()
{
    return [] { return QDateTime::currentDateTime(); };
}

std::string DateTimeToStr(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
}

std::string FormatDateTime(const QDateTime& t, const char* qtFormat)
{
    return t.toString(QString::fromLatin1(qtFormat)).toStdString();
}

double DateTimeToSerial(const QDateTime& t)
{
    // Day 0 is 1899-12-30; for example, 1900-01-01 12:00 gives 2 days plus 43200000 / 86400000,
    // that is 2.5.
    static const QDate epoch(1899, 12, 30);
    const double days = static_cast<double>(epoch.daysTo(t.date()));
    return days + static_cast<double>(t.time().msecsSinceStartOfDay()) / 86400000.0;
}

} // namespace pellom
