/*
 * Gives TActivityHandlers its defaults. The log, transfer and event calls into the host do
 * nothing. Byte and login counts go, under CountersLock, into three hourly series. The idle timer
 * calls timCheckTimeoutTimer every 60 s, or at the interval set by SetIdleCheckInterval, once
 * BindFtpServer has started it.
 */
#include "server/session/handlers.h"

#include "platform/datetime.h"


namespace pellom {

void THourSeries::Count(uint64_t amount, int hour)
{
    // Hours outside 0..23 are dropped without counting.
    if (hour < 0 || hour > 23)
        return;
    // Clearing on any change of hour empties a bucket left from an earlier day. Example: counts at
    // 05 then at 06 clear bucket 6 before the first 06 count is added.
    if (hour != LastHour)
        Buckets[hour] = 0;
    LastHour = hour;
    Buckets[hour] += amount;
}

TActivityHandlers::TActivityHandlers(QObject* parent) : QObject(parent)
{
    IdleTimer.setInterval(60000);
    connect(&IdleTimer, &QTimer::timeout, this, [this] { timCheckTimeoutTimer(); });
}

TActivityHandlers::~TActivityHandlers() = default;

void TActivityHandlers::LogActivity(int, TMyFtpConnection*, const std::string&, int) { }

void TActivityHandlers::LogTransfer(int, const std::string&, const std::string&, const std::string&, int64_t, int) { }

void TActivityHandlers::FireEvent(int, TMyFtpConnection*, const std::string&) { }

void TActivityHandlers::CountHourBytes(bool Upload, int64_t Bytes)
{
    // Zero and negative sizes count nothing, so the cast below never wraps.
    if (Bytes <= 0)
        return;
    // The hour is read before the lock, so only the update itself is guarded.
    const int hour = CurrentLocalHour();
    std::lock_guard<std::mutex> g(CountersLock);
    (Upload ? UploadsPerHour : DownloadsPerHour).Count(static_cast<uint64_t>(Bytes), hour);
}

void TActivityHandlers::CountHourLogin()
{
    const int hour = CurrentLocalHour();
    std::lock_guard<std::mutex> g(CountersLock);
    LoginsPerHour.Count(1, hour);
}

void TActivityHandlers::SetIdleCheckInterval(int ms)
{
    IdleTimer.setInterval(ms);
}

} // namespace pellom
