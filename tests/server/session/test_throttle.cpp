#include "server/session/throttle.h"

#include <gtest/gtest.h>

using namespace pellom;

// A link that costs no time: only the pauses the throttle asks for pass.
static double SimulatedRate(int64_t limit, int64_t block, int blocks, int64_t* firstDelayAt = nullptr)
{
    TSMThrottle t;
    int64_t now = 1000, bytes = 0;
    for (int i = 0; i < blocks; ++i) {
        bytes += block;
        now += 1; // sending a block takes a millisecond
        const int64_t d = t.Throttle(bytes, limit, now);
        if (d > 0 && firstDelayAt && *firstDelayAt < 0)
            *firstDelayAt = i;
        now += d;
    }
    return static_cast<double>(bytes) * 1000.0 / static_cast<double>(now - 1000);
}

TEST(Throttle, HoldsTheLimitAcrossRates)
{
    struct Case {
        int64_t limit, block;
    } cases[] = {
        {10'000, 2048}, {100'000, 2048}, {1'000'000, 2048}, {50'000, 65536}, {5'000'000, 65536},
    };
    for (const auto& c : cases) {
        const double rate = SimulatedRate(c.limit, c.block, 4000);
        EXPECT_LT(rate, c.limit * 1.25) << c.limit << "/" << c.block;
        EXPECT_GT(rate, c.limit * 0.6) << c.limit << "/" << c.block;
    }
}

TEST(Throttle, FirstBlockIsNeverDelayedAndMeasureOnlyNeverDelays)
{
    int64_t first = -1;
    SimulatedRate(1000, 2048, 10, &first);
    EXPECT_EQ(first, 1); // from the second block on
    TSMThrottle t;
    for (int i = 1; i < 200; ++i)
        EXPECT_EQ(t.Throttle(i * 2048, -1, i), 0);
}

TEST(Throttle, LongFirstDelayIsCut)
{
    TSMThrottle t;
    t.Throttle(100'000, 10, 1);
    EXPECT_EQ(t.Throttle(200'000, 10, 2), 5000);
}

TEST(LogLineBudget, BurstThenAFewASecond)
{
    TLogLineBudget budget;
    struct Step {
        int64_t atMs;
        int lines;       // asked for at that moment
        int written;     // of them let through
        int64_t leftOut; // TakeLeftOut() afterwards
    } steps[] = {
        {0, 60, 60, 0},                               // the burst
        {0, 10, 0, 10},                               // then nothing at once
        {500, 5, 2, 3},                               // 4 a second
        {1000, 1, 1, 0},                              // a half second later: two more, one used
        {1000, 2, 1, 1},       {10'000, 100, 36, 64}, // refilled over 9 s
        {30'000, 100, 60, 40},                        // 20 s give no more than the burst
        {9'000, 1, 0, 1},                             // a clock that steps back adds nothing
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.atMs);
        int written = 0;
        for (int i = 0; i < s.lines; ++i)
            written += budget.Take(s.atMs);
        EXPECT_EQ(written, s.written);
        EXPECT_EQ(budget.TakeLeftOut(), s.leftOut);
    }
}

// Lines before a login are rationed per address, whatever connection they
// come from; what is left out is told with the next line let through, at
// most every ReportEveryMs; another address has its own ration.
TEST(PreLoginLogRation, PerAddressAcrossConnections)
{
    TPreLoginLogRation ration;
    struct Step {
        const char* peer;
        int64_t atMs;
        int lines;
        int written;
        int64_t told; // the left-out counts told with them, summed
    } steps[] = {
        {"10.0.0.1", 0, 60, 60, 0},      // the burst (from any number of connections)
        {"10.0.0.1", 0, 40, 0, 0},       // nothing more at once
        {"10.0.0.2", 0, 60, 60, 0},      // another address: its own burst
        {"10.0.0.1", 1000, 10, 4, 40},   // 4 a second; the 40 before are told once
        {"10.0.0.1", 2000, 10, 4, 0},    // the next 6 wait for their report
        {"10.0.0.1", 11'000, 10, 10, 6 + 6}, // 10 s on: told again
        {"10.0.0.2", 11'000, 1, 1, 0},   // nothing left out there
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.peer) + " at " + std::to_string(s.atMs));
        int written = 0;
        int64_t told = 0;
        for (int i = 0; i < s.lines; ++i) {
            const auto v = ration.Take(s.peer, s.atMs);
            written += v.Write;
            told += v.LeftOut;
            EXPECT_TRUE(v.Write || v.LeftOut == 0);
        }
        EXPECT_EQ(written, s.written);
        EXPECT_EQ(told, s.told);
    }
}

TEST(PreLoginLogRation, BanToldOncePerBanAndAddressesForgotten)
{
    TPreLoginLogRation ration;
    EXPECT_TRUE(ration.FirstRefusalOfBan("10.0.0.1"));
    EXPECT_FALSE(ration.FirstRefusalOfBan("10.0.0.1"));
    EXPECT_TRUE(ration.FirstRefusalOfBan("10.0.0.2"));
    ration.NotBanned("10.0.0.1"); // let in: the next ban is a new one
    ration.NotBanned("10.0.0.3"); // never seen: nothing to keep
    EXPECT_TRUE(ration.FirstRefusalOfBan("10.0.0.1"));
    EXPECT_FALSE(ration.FirstRefusalOfBan("10.0.0.2"));
    EXPECT_EQ(ration.Addresses(), 2u);

    // Many addresses: those idle long enough to have a full budget again go.
    for (size_t i = 0; i < TPreLoginLogRation::KeptAddresses + 100; ++i)
        ration.Take("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), int64_t(i < 200 ? 0 : 20'000));
    EXPECT_LE(ration.Addresses(), TPreLoginLogRation::KeptAddresses);
    EXPECT_GT(ration.Addresses(), TPreLoginLogRation::KeptAddresses - 250);
}

// A client of many addresses: each has its burst, all of them together no
// more than the budget of all; every line left out is counted for its
// address.
TEST(PreLoginLogRation, ManyAddressesShareACeiling)
{
    TPreLoginLogRation ration;
    auto flood = [&](int64_t atMs, int addresses) {
        int written = 0;
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < 10; ++i)
                written += ration.Take("10.2." + std::to_string(a / 256) + "." + std::to_string(a % 256), atMs).Write;
        return written;
    };
    EXPECT_EQ(flood(0, 1000), int(TPreLoginLogRation::AllBurst));
    EXPECT_EQ(flood(1000, 1000), int(TPreLoginLogRation::AllPerSecond));
    // Address 999 never got a line through: its next one tells all 20.
    EXPECT_EQ(ration.Take("10.2.3.231", 60'000).LeftOut, 20);
}

// A ban found while the address's ration is spent is told once the ration
// lets a line through again, not dropped for good.
// A banned client reconnecting faster than its ration refills still has
// its ban told, once; while the budget of all addresses is spent the ban
// waits untold for a later refusal.
TEST(PreLoginLogRation, BanIsToldPastTheAddressRationOnce)
{
    TPreLoginLogRation ration;
    for (int64_t ms = 0; ms < 10'000; ms += 100)
        ration.Take("10.0.0.1", ms); // 10 a second: never refilled
    EXPECT_FALSE(ration.Take("10.0.0.1", 10'000).Write);
    EXPECT_TRUE(ration.FirstRefusalOfBan("10.0.0.1", 10'000));
    EXPECT_FALSE(ration.FirstRefusalOfBan("10.0.0.1", 60'000));

    TPreLoginLogRation spent;
    for (int a = 0; a < 60; ++a)
        for (int i = 0; i < 10; ++i)
            spent.Take("10.3.0." + std::to_string(a), 0);
    EXPECT_FALSE(spent.FirstRefusalOfBan("10.0.0.2", 0));
    EXPECT_FALSE(spent.FirstRefusalOfBan("10.0.0.2", 10));
    EXPECT_TRUE(spent.FirstRefusalOfBan("10.0.0.2", 1000));
    EXPECT_FALSE(spent.FirstRefusalOfBan("10.0.0.2", 60'000));
}
