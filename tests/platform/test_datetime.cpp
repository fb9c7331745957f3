#include "platform/datetime.h"

#include <QDateTime>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace pellom;

TEST(SessionTime, IdTextIsFixedAndUnique)
{
    EXPECT_EQ(SessionIdToStr(46000.5), "46000.500000000000000");
    EXPECT_EQ(SessionIdToStr(1.25), "    1.250000000000000");
    std::string prev;
    for (int i = 0; i < 1000; ++i) {
        const std::string s = SessionIdToStr(NewSessionID());
        EXPECT_EQ(s.size(), 21u);
        EXPECT_NE(s, prev);
        prev = s;
    }
    double dt = 0;
    ASSERT_TRUE(FixedTextToDateTime("2026-12-14 09:30:05", dt));
    EXPECT_EQ(DateTimeToFixedText(dt), "2026-12-14 09:30:05");
    EXPECT_FALSE(FixedTextToDateTime("14.12.2026 09:30", dt));

    struct Case {
        int y, m, d, ms;
        const char* text;
    };
    const Case cases[] = {
        {1899, 12, 30, 0, "1899-12-30 00:00:00"},
        {1899, 12, 29, 43200000, "1899-12-29 12:00:00"}, // before the epoch
        {2024, 2, 29, 86399000, "2024-02-29 23:59:59"},
        {2024, 2, 29, 86399999, "2024-02-29 23:59:59"},
        {2026, 12, 31, 3723400, "2026-12-31 01:02:03"},
        {2100, 3, 1, 45296789, "2100-03-01 12:34:56"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateTimeToFixedText(DateTimeFromParts(c.y, c.m, c.d, c.ms)), c.text);
    // Less than half a millisecond before midnight is midnight.
    EXPECT_EQ(DateTimeToFixedText(DateTimeFromParts(2024, 3, 1, 0) - 1e-10), "2024-03-01 00:00:00");
    // The same text as a full calendar conversion, every 7 h 13 min 17 s over years.
    for (double t = DateTimeFromParts(1990, 1, 1, 0); t < DateTimeFromParts(2040, 1, 1, 0); t += 26057.0 / 86400) {
        const QDateTime q = QDate(1899, 12, 30).startOfDay(Qt::UTC).addMSecs(std::llround(t * 86400000.0));
        ASSERT_EQ(DateTimeToFixedText(t), q.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString());
    }
}

TEST(SessionTime, NowMatchesLocalTimeOfTheClock)
{
    // The fast local clock must agree with a full local-time conversion.
    for (int i = 0; i < 3; ++i) {
        const double qt = DateTimeFromUnixMs(QDateTime::currentMSecsSinceEpoch());
        const double now = NowDateTime();
        EXPECT_NEAR(now, qt, 2.0 / 86400) << DateTimeToFixedText(now) << " vs " << DateTimeToFixedText(qt);
    }
    // The hour counters' clock: the same hour, unless the hour turned between the reads.
    const int before = QTime::currentTime().hour();
    const int hour = CurrentLocalHour();
    const int after = QTime::currentTime().hour();
    EXPECT_TRUE(hour == before || hour == after) << hour << " between " << before << " and " << after;
}

TEST(SessionTime, UnixMillisecondsRoundTripInBothZones)
{
    // 2001-02-03 04:05:06.789 UTC.
    const int64_t ms = 981173106789;
    const double utc = DateTimeFromUnixMs(ms, true);
    EXPECT_DOUBLE_EQ(utc, DateTimeFromParts(2001, 2, 3, ((4 * 60 + 5) * 60 + 6) * 1000 + 789));
    for (bool inUtc : {true, false})
        EXPECT_EQ(DateTimeToUnixMs(DateTimeFromUnixMs(ms, inUtc), inUtc), ms) << inUtc;
    EXPECT_DOUBLE_EQ(DateTimeFromUnixMs(ms, false), DateTimeFromUnixMs(ms));
}

// The listing clock against the C library's, in zones with summer time
// (whole-hour and half-hour shifts, changes at local and at UTC times) and
// across the years either side of 1970.
TEST(SessionTime, LocalTimeOfAgreesWithTheCLibrary)
{
    const char* zones[] = {
        "UTC0",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
        "NST3:30NDT,M3.2.0,M11.1.0",
        "EST5EDT,M3.2.0,M11.1.0",
    };
    const char* before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    for (const char* zone : zones) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        // Every 7 minutes and 13 seconds through two years, then wide steps
        // back to before 1970 and on past 2038.
        std::vector<int64_t> times;
        for (int64_t t = 1774000000; t < 1774000000 + 2 * 366 * 86400LL; t += 433)
            times.push_back(t);
        for (int64_t t = -2000000000LL; t < 4000000000LL; t += 86400LL * 37 + 1234)
            times.push_back(t);
        int wrong = 0;
        for (int64_t t : times) {
            const time_t tt = static_cast<time_t>(t);
            struct tm want { }, got { };
            ASSERT_TRUE(::localtime_r(&tt, &want));
            ASSERT_TRUE(LocalTimeOf(t, got));
            if (got.tm_year != want.tm_year || got.tm_mon != want.tm_mon || got.tm_mday != want.tm_mday ||
                got.tm_hour != want.tm_hour || got.tm_min != want.tm_min || got.tm_sec != want.tm_sec ||
                got.tm_wday != want.tm_wday) {
                if (++wrong <= 3)
                    ADD_FAILURE() << zone << " at " << t;
            }
        }
        EXPECT_EQ(wrong, 0) << zone;
    }
    if (before)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
