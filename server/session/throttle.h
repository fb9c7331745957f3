// Throughput limiter of one session's data connection. It measures the
// transfer every few blocks and answers how long the session should pause
// before its next block; the caller pauses that session alone (by timer), so
// the event loop and every other session keep running.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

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

// Log lines of one sender: a burst, then a steady few a second.
class TLogLineBudget {
public:
    static constexpr double kBurst = 60;
    static constexpr double kPerSecond = 4;
    explicit TLogLineBudget(double Burst = kBurst, double PerSecond = kPerSecond)
        : burst_(Burst), perSecond_(PerSecond), tokens_(Burst)
    { }
    // True when a line may be written at NowMs (monotonic milliseconds);
    // a refused line is counted as left out.
    bool Take(int64_t NowMs);
    bool Take();
    // Whether Take(NowMs) would let a line through, taking nothing.
    bool Has(int64_t NowMs) const;
    // Lines left out since the last call, and the count restarted.
    int64_t TakeLeftOut();

private:
    double burst_;
    double perSecond_;
    double tokens_;
    int64_t lastMs_ = -1;
    int64_t leftOut_ = 0;
};

// Log lines before a login, per peer address across all its connections:
// nobody answers for them, so a client that reconnects again and again gets
// one budget (TLogLineBudget), not a fresh one per connection. What is left
// out is told with the address's next line that goes through, at most every
// ReportEveryMs. All addresses together have a budget too (AllBurst,
// AllPerSecond): a client of many addresses gets no more. The refusal of a
// banned address is told once per ban. Shared by the sessions of every
// protocol thread.
class TPreLoginLogRation {
public:
    static constexpr int64_t ReportEveryMs = 10000;
    // Addresses whose budget is full again (idle for a burst's refill time)
    // are forgotten once more than this many are known.
    static constexpr size_t KeptAddresses = 4096;
    // Past this many (all of them active), every address starts afresh:
    // the budget of all addresses still holds.
    static constexpr size_t MostAddresses = 16 * KeptAddresses;
    static constexpr double AllBurst = 600;
    static constexpr double AllPerSecond = 40;

    struct TVerdict {
        bool Write = false;
        int64_t LeftOut = 0; // > 0: tell this many left out before the line
    };
    TVerdict Take(const std::string& Peer, int64_t NowMs);
    TVerdict Take(const std::string& Peer);

    // True for the first refusal of a banned address since it was last seen
    // unbanned: the one refusal of this ban that goes to the logs, written
    // past the address's ration. While the budget of all addresses is spent
    // the ban stays untold, so a later refusal tells it.
    bool FirstRefusalOfBan(const std::string& Peer, int64_t NowMs);
    bool FirstRefusalOfBan(const std::string& Peer);
    // The address was let in: its next ban is told again.
    void NotBanned(const std::string& Peer);

    size_t Addresses() const;

private:
    struct TEntry {
        TLogLineBudget Budget;
        int64_t LastMs = 0;
        int64_t ReportedMs = -1;
        int64_t LeftOut = 0;
        bool BanTold = false;
    };
    void Prune(int64_t NowMs);
    mutable std::mutex lock_;
    std::unordered_map<std::string, TEntry> peers_;
    TLogLineBudget all_{AllBurst, AllPerSecond};
};

} // namespace pellom
