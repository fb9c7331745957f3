#include "platform/datetime.h"

#include <QDateTime>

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
