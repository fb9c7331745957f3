// Throughput limiter of one session's data connection. It measures the
// transfer every few blocks and answers how long the session should pause
// before its next block; the caller pauses that session alone (by timer), so
// the event loop and every other session keep running.
#pragma once
#include <cstdint>

namespace pellom {

class TSMThrottle {
public:
    TSMThrottle() { Reset(); }
    void Reset();
    // ByteCount: running byte total of the transfer. LimitPerSecond: bytes
    // per second, -1 to measure only. Returns the pause in milliseconds
    // (0 for none). Now: monotonic milliseconds.
    int64_t Throttle(int64_t ByteCount, int64_t LimitPerSecond, int64_t Now);
    int64_t Throttle(int64_t ByteCount, int64_t LimitPerSecond);

private:
    int64_t DelayStep(int64_t ByteCount, int64_t LimitPerSecond);

    int counter_ = 0;
    int granularity_ = 1;
    int64_t measuredTick_ = 0;
    int64_t measuredPos_ = 0;
    int64_t limit_ = 0;
    int64_t lastDelay_ = 0;
    int64_t lastBytes_ = 0;
    int64_t prevPos_ = 0;
    int64_t intervalBytes_ = 5;
    int64_t intervalMs_ = 1;
    double carry_ = 0;
};

// Log lines of one connection: a burst, then a steady few a second. Before
// a login nobody answers for a connection, so its lines go through one of
// these and a client can't turn its commands into megabytes of logs.
class TLogLineBudget {
public:
    static constexpr double kBurst = 60;
    static constexpr double kPerSecond = 4;
    // True when a line may be written at NowMs (monotonic milliseconds);
    // a refused line is counted as left out.
    bool Take(int64_t NowMs);
    bool Take();
    // Lines left out since the last call, and the count restarted.
    int64_t TakeLeftOut();

private:
    double tokens_ = kBurst;
    int64_t lastMs_ = -1;
    int64_t leftOut_ = 0;
};

} // namespace pellom
