/*
 * Converts between wall-clock time and the date-time double (whole days since 1899-12-30 plus the
 * fraction of the day), mostly with plain calendar arithmetic so the frequent calls avoid Qt's
 * zone lookups. DaysFromCivil and CivilFromDays map proleptic Gregorian dates to and from days
 * since 1970-01-01, and kEpochFromUnix shifts those counts to the 1899-12-30 base. NowDateTime
 * keeps a process-wide timestamp and LocalTimeOf a per-thread cache, so zone data is re-read at
 * most about once a second. Conversions to and from Unix milliseconds, and the parsing of fixed
 * text, go through QDateTime instead.
 */
#include "platform/datetime.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

namespace pellom {

namespace {
const QDate kEpoch(1899, 12, 30);

// The days from 1970-01-01 to 1899-12-30, i.e. -25569. Adding it to a date-time's day count gives
// a Unix day count, and subtracting it goes back.
const int64_t kEpochFromUnix = DaysFromCivil(1899, 12, 30);
} // namespace

// Counts with March as the first month, so the leap day falls at the end of each 400-year era of
// 146097 days. 719468 is the day count from 0000-03-01 to 1970-01-01. Example: 1970-01-01 gives
// y=1969, era 4, yoe 369, doy 306 and doe 135080, so 4*146097+135080-719468 = 0.
int64_t DaysFromCivil(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based era arithmetic and floor division. For
// example, z=-1 gives 1969-12-31.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Reads only the QDateTime's date and time of day, never its zone, so a UTC and a local value with
// the same wall clock give the same result. Example: 1899-12-31 06:00 gives 1 + 0.25 = 1.25.
double FromQDateTime(const QDateTime& local)
{
    const double days = static_cast<double>(kEpoch.daysTo(local.date()));
    const double frac = local.time().msecsSinceStartOfDay() / 86400000.0;
    return days + frac;
}

double NowDateTime()
{
    // Called for every command and every block: QDateTime re-reads the zone
    // file each time. Reload the zone at most once a second and convert with
    // localtime_r, which gives the same wall time without touching the disk.
    static std::atomic<int64_t> zoneLoadedAt{std::numeric_limits<int64_t>::min()};
    const int64_t tick = TickCount();
    const int64_t loaded = zoneLoadedAt.load(std::memory_order_relaxed);
    // localtime_r need not re-read TZ itself, so this tzset is what picks up a changed zone,
    // within about a second. min() marks "never loaded".
    if (loaded == std::numeric_limits<int64_t>::min() || tick - loaded >= 1000) {
        ::tzset();
        zoneLoadedAt.store(tick, std::memory_order_relaxed);
    }
    struct timespec ts { };
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const time_t secs = ts.tv_sec;
    struct tm lt { };
    if (!::localtime_r(&secs, &lt))
        return FromQDateTime(QDateTime::currentDateTime());
    // The Unix day count of the local date moved to the 1899-12-30 base: local 1970-01-01 gives 0
    // - (-25569) = 25569.
    const int64_t days = DaysFromCivil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday) - kEpochFromUnix;
    // A leap second (tm_sec 60) is held at 59 so the fraction stays below one whole day.
    const int64_t ms = ((lt.tm_hour * 60 + lt.tm_min) * 60 + std::min(lt.tm_sec, 59)) * 1000LL + ts.tv_nsec / 1000000;
    return static_cast<double>(days) + static_cast<double>(ms) / 86400000.0;
}

int CurrentLocalHour()
{
    const double now = NowDateTime();
    return std::clamp(static_cast<int>((now - std::floor(now)) * 24.0), 0, 23);
}

bool LocalTimeOf(int64_t t, struct tm& out)
{
    struct Slot {
        int64_t hour = std::numeric_limits<int64_t>::min();
        int64_t filledAt = 0;
        long offset = 0;
    };
    // Per thread, so no lock is needed. 64 consecutive hours map to distinct slots.
    thread_local Slot cache[64];
    // Floor division: t=-1 gives hour -1, not 0, and that hour wraps through the unsigned cast to
    // slot 63.
    const int64_t hour = t >= 0 ? t / 3600 : -((-t + 3599) / 3600);
    Slot& s = cache[static_cast<uint64_t>(hour) % 64];
    // The coarse clock: read per listed entry, and a tick's precision is plenty.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (s.hour != hour || now - s.filledAt >= 1000) {
        // One offset for the whole hour, or no shortcut for it: no zone
        // changes its offset twice within an hour.
        const time_t first = static_cast<time_t>(hour * 3600);
        const time_t last = first + 3599;
        struct tm a {
        }, b{};
        // A transition inside the hour, or a failed conversion, empties the slot. This one call
        // then uses localtime_r directly, and the next call tries again.
        if (!::localtime_r(&first, &a) || !::localtime_r(&last, &b) || a.tm_gmtoff != b.tm_gmtoff) {
            s.hour = std::numeric_limits<int64_t>::min();
            const time_t tt = static_cast<time_t>(t);
            return ::localtime_r(&tt, &out) != nullptr;
        }
        s.hour = hour;
        s.filledAt = now;
        s.offset = a.tm_gmtoff;
    }
    const int64_t local = t + s.offset;
    // Floor again: local -1 gives days -1 and secs 86399, i.e. 1969-12-31 23:59:59.
    const int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    const int64_t secs = local - days * 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    out = {};
    out.tm_year = static_cast<int>(y - 1900);
    out.tm_mon = static_cast<int>(m) - 1;
    out.tm_mday = static_cast<int>(d);
    out.tm_hour = static_cast<int>(secs / 3600);
    out.tm_min = static_cast<int>(secs / 60 % 60);
    out.tm_sec = static_cast<int>(secs % 60);
    // days % 7 lies in -6..6 in C++, and +11 keeps it non-negative: days -1 gives 10 % 7 = 3, a
    // Wednesday.
    out.tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    out.tm_gmtoff = s.offset;
    return true;
}

double DateTimeFromUnixMs(int64_t ms)
{
    return FromQDateTime(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime());
}

double DateTimeFromUnixMs(int64_t ms, bool utc)
{
    return FromQDateTime(QDateTime::fromMSecsSinceEpoch(ms, utc ? QTimeZone::utc() : QTimeZone::systemTimeZone()));
}

// floor keeps negative values right: -0.5 gives day -1 with 43200000 ms, noon of 1899-12-29. The
// milliseconds are added to that day's midnight as elapsed time.
int64_t DateTimeToUnixMs(double dt, bool utc)
{
    const double days = std::floor(dt);
    const int64_t msOfDay = std::llround((dt - days) * 86400000.0);
    const QDate d = kEpoch.addDays(static_cast<qint64>(days));
    const QDateTime t(d, QTime(0, 0), utc ? QTimeZone::utc() : QTimeZone::systemTimeZone());
    return t.toMSecsSinceEpoch() + msOfDay;
}

double DateTimeFromParts(int year, int month, int day, int msOfDay)
{
    return static_cast<double>(kEpoch.daysTo(QDate(year, month, day))) + msOfDay / 86400000.0;
}

std::string DateTimeToFixedText(double dt)
{
    // The value is wall-clock time already: plain arithmetic, no zone data
    // (a local QDateTime reads the zone file on every call, twice per
    // command for the session log).
    double whole = std::floor(dt);
    // Rounding may reach a whole day: a fraction of .9999999999 rounds to 86400000 ms, which is
    // written as 00:00:00 of the next day rather than 24:00:00.
    int64_t ms = std::llround((dt - whole) * 86400000.0);
    if (ms >= 86400000) {
        whole += 1;
        ms -= 86400000;
    }
    int64_t y;
    unsigned mo, d;
    CivilFromDays(static_cast<int64_t>(whole) + kEpochFromUnix, y, mo, d);
    const int64_t s = ms / 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                  static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

bool FixedTextToDateTime(const std::string& text, double& dt)
{
    int y, mo, d, h, mi, s;
    char tail;
    // The length must be exactly 19, and the trailing %c makes sscanf return 7 when anything
    // follows the seconds, so only six matched fields pass.
    if (text.size() != 19 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return false;
    const QDate date(y, mo, d);
    const QTime time(h, mi, s);
    if (!date.isValid() || !time.isValid())
        return false;
    // The wall date and time are used as they stand; no zone conversion applies.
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

double NewSessionID()
{
    // Sessions are made on several threads: ids stay unique and rising.
    static std::mutex lock;
    static double last = 0;
    // Read outside the lock, so a thread that read the clock earlier but locks later is bumped
    // above the newer id.
    double id = NowDateTime();
    std::lock_guard<std::mutex> g(lock);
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
