/*
 * Converts local date-times to and from a day count held in a double: the whole part counts days
 * from 30 December 1899 and the fraction is the part of the day gone. Fixed text, float text and
 * session ids are formatted from that same value, and TickCount gives steady milliseconds for
 * intervals.
 */
#include "server/engine/session_time.h"

#include <QDateTime>
#include <QTimeZone>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace pellom {

namespace {
// Day 0 of the serial scale, so a serial of 2.5 is noon two days later, on 1 January 1900.
const QDate kEpoch(1899, 12, 30);

double FromQDateTime(const QDateTime& local)
{
    const double days = static_cast<double>(kEpoch.daysTo(local.date()));
    const double frac = local.time().msecsSinceStartOfDay() / 86400000.0;
    return days + frac;
}

QDateTime ToQDateTime(double dt)
{
    double whole = std::floor(dt);
    // Rounding can reach a whole day, for example a fraction of 0.9999999999 gives 86400000 ms;
    // that is carried into the date so QTime stays in range.
    int64_t ms = std::llround((dt - whole) * 86400000.0);
    if (ms >= 86400000) { whole += 1; ms -= 86400000; }
    const QDate date = kEpoch.addDays(static_cast<qint64>(whole));
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}
} // namespace

double NowDateTime()
{
    return FromQDateTime(QDateTime::currentDateTime());
}

double DateTimeFromUnixMs(int64_t ms)
{
    return FromQDateTime(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime());
}

std::string DateTimeToFixedText(double dt)
{
    const QDateTime t = ToQDateTime(dt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.date().year(), t.date().month(),
                  t.date().day(), t.time().hour(), t.time().minute(), t.time().second());
    return buf;
}

bool FixedTextToDateTime(const std::string& text, double& dt)
{
    int y, mo, d, h, mi, s;
    char tail;
    // The size check fixes the shape at 19 characters, and the fields must convert into a real
    // date and time below, so "2023-02-30 10:00:00" fails.
    if (text.size() != 19 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return false;
    const QDate date(y, mo, d);
    const QTime time(h, mi, s);
    if (!date.isValid() || !time.isValid())
        return false;
    dt = FromQDateTime(QDateTime(date, time));
    return true;
}

std::string DateTimeToFloatText(double dt)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10f", dt);
    return buf;
}

std::string SessionIdToStr(double SessionID)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%21.15f", SessionID);
    return buf;
}

// Ids never repeat within the process, even when the clock stands still or goes back: a clash
// moves on to the next representable double above the last id.
double NewSessionID()
{
    static double last = 0;
    double id = NowDateTime();
    if (id <= last)
        id = std::nextafter(last, std::numeric_limits<double>::infinity());
    last = id;
    return id;
}

int64_t TickCount()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace pellom
