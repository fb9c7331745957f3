// Transfer accounting: bytes per block, throttling, transfer logs, events
// and histories; the idle check.
#include "platform/containment.h"
#include "platform/report.h"
#include "server/session/handlers.h"

#include "common/profile_options.h"
#include "common/users.h"
#include "platform/datetime.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

namespace pellom {

namespace {

constexpr int64_t kMiB = 1 << 20;

int64_t SpeedLimitOf(const TMyFtpConnection* conn)
{
    return conn->UserObject ? conn->UserObject->SpeedLimit : 0;
}

// Pauses the session's data flow as long as its throttle asks.
void ApplyThrottle(TMyFtpConnection* conn)
{
    const int64_t limit = SpeedLimitOf(conn);
    if (limit <= 0)
        return;
    const int64_t delay = conn->Throttler.Throttle(conn->ByteCount, limit);
    if (delay > 0)
        conn->PauseData(static_cast<int>(std::min<int64_t>(delay, 60000)));
}

// Small blocks keep a limited session's pauses short and even.
void FitBlockSize(TMyFtpConnection* conn)
{
    const int64_t limit = SpeedLimitOf(conn);
    if (limit > 0)
        conn->XferBlockSize = static_cast<int>(std::clamp<int64_t>(limit / 8, 2048, 64 * 1024));
}

int64_t SizeOnDisk(const TConfinedFs& files, const std::string& path)
{
    struct stat st;
    return files.Stat(path, st) && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

// The end of an upload with a quota: one the quota stopped leaves no
// partial file (a new or overwritten file goes, an appended one is cut back
// to its old length), and the count is put right by the file's real growth.
void SettleUpload(TMyFtpConnection* conn)
{
    if (!conn->UploadDraw)
        return;
    const std::string& path = conn->TransferPath;
    const TConfinedFs& files = *conn->Fs();
    if (conn->UploadOverQuota && SizeOnDisk(files, path) >= 0) {
        ForgetPathChecks();
        if (conn->UploadBefore < 0 || (!conn->UploadKeeps && conn->UploadTouched)) {
            files.Unlink(path);
        } else if (conn->UploadKeeps) {
            const int fd = files.Open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
            if (fd >= 0) {
                // Never cut a file that has gained a second name meanwhile.
                if (!HasOtherNames(fd) && ::ftruncate(fd, conn->UploadBefore) != 0)
                    ReportCaught("upload cut back");
                ::close(fd);
            }
        }
    }
    const int64_t after = std::max<int64_t>(0, SizeOnDisk(files, path));
    conn->UploadDraw->Settle(after - std::max<int64_t>(0, conn->UploadBefore));
    conn->UploadDraw.reset();
}

} // namespace

void TActivityHandlers::FtpServerStorSessionConnected(TFtpServer*, TFtpCtrlSocket* Client, TcpSocket*, int)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    conn->Throttler.Reset();
    FitBlockSize(conn);
    // A draw left by an upload whose end was never seen keeps what it took.
    conn->UploadDraw.reset();
    if (conn->Quota > 0) {
        conn->UploadDraw = std::make_unique<TQuotaDraw>(conn->QuotaStatus.Count(), conn->Quota * kMiB, false);
        conn->UploadKeeps = conn->CommandCode == ftpcAPPE || conn->RestartPosition > 0;
        conn->UploadTouched = false;
        conn->UploadOverQuota = false;
        // Right after the login the account's total may still be scanned:
        // the upload's data waits for it (the scan releases it).
        if (conn->QuotaScanning && !conn->QuotaStatus.Count()->Known()) {
            conn->UploadHeldForScan = true;
            conn->HoldData();
        }
    }
    conn->UploadStartTick = TickCount();
    conn->Downloading = false;
    conn->CurrFile = conn->TransferPath;
}

void TActivityHandlers::FtpServerRetrSessionConnected(TFtpServer*, TFtpCtrlSocket* Client, TcpSocket*, int)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    conn->Throttler.Reset();
    FitBlockSize(conn);
    conn->DownloadStartTick = TickCount();
    conn->DownloadStartTimes += ";" + DateTimeToFloatText(NowDateTime());
    conn->Downloading = true;
    conn->CurrFile = conn->TransferPath;
}

void TActivityHandlers::FtpServerStorDataAvailable(TFtpServer*, TFtpCtrlSocket* Client, TcpSocket*, const char*,
                                                   int64_t Len, int)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn || Len <= 0)
        return;
    // An upload never carries the home folder past its quota: each block
    // is taken from the shared count before it is written, and the block
    // that would cross it stops the transfer.
    if (TQuotaDraw* draw = conn->UploadDraw.get()) {
        // The first block of a plain store truncates the old file.
        if (!conn->UploadTouched && !conn->UploadKeeps && conn->UploadBefore > 0)
            draw->Give(conn->UploadBefore);
        if (!draw->Take(Len)) {
            conn->UploadOverQuota = true;
            throw std::runtime_error("Maximum quota of " + std::to_string(conn->Quota) + " MB exceeded");
        }
        conn->UploadTouched = true;
    }
    CountHourBytes(true, Len);
    ApplyThrottle(conn);
    const int64_t now = TickCount();
    conn->UploadMillis += now - conn->UploadStartTick;
    conn->UploadStartTick = now;
    conn->UploadBytes += Len;
}

void TActivityHandlers::FtpServerRetrDataSent(TFtpServer*, TFtpCtrlSocket* Client, TcpSocket*, int64_t Len, int)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    if (Len > 0)
        CountHourBytes(false, Len);
    ApplyThrottle(conn);
    const int64_t now = TickCount();
    conn->DownloadMillis += now - conn->DownloadStartTick;
    conn->DownloadStartTick = now;
    conn->DownloadBytes += std::max<int64_t>(0, Len);
}

void TActivityHandlers::FtpServerStorSessionClosed(TFtpServer*, TFtpCtrlSocket* Client, TcpSocket*, int Error)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    try {
        SettleUpload(conn);
    } catch (const std::exception&) {
        ReportCaught("upload quota");
    }
    try {
        if (Error != 0 || conn->TransferAborted) {
            conn->UploadHistory += ";1|" + conn->TransferPath;
        } else {
            LogTransfer(tdUpload, conn->UserName, conn->PeerAddress, conn->TransferPath, lcDownloads);
            FireEvent(ekUpload, conn, conn->TransferPath);
            FireEvent(ekUploadFromLocation, conn, conn->TransferPath);
            conn->UploadHistory += ";0|" + conn->TransferPath;
        }
        conn->UploadEndTimes += ";" + DateTimeToFloatText(NowDateTime());
        if (Error == 0 && conn->Quota != 0)
            LogActivity(ltPlain, conn,
                        " | Quotastatus: " + std::to_string(conn->QuotaStatus / kMiB) + " of " +
                            std::to_string(conn->Quota) + " MB",
                        lcClientInfo);
    } catch (const std::exception&) {
        ReportCaught("upload accounting");
    }
}

void TActivityHandlers::FtpServerRetrSessionClosed(TFtpServer*, TFtpCtrlSocket* Client, TcpSocket*, int Error)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    try {
        const double now = NowDateTime();
        const std::string key =
            std::to_string(static_cast<int64_t>(std::floor(now))) + "|" + conn->PeerAddress + "|" + conn->TransferPath;
        if (Error != 0 || conn->BuildingDirectory || conn->TransferAborted) {
            if (!conn->BuildingDirectory) {
                conn->DownloadHistory += ";1|" + conn->TransferPath;
                conn->DownloadEndTimes += ";" + DateTimeToFloatText(now);
            }
        } else if ([&] {
                       // Checked and noted in one step: another thread may close the same download.
                       std::lock_guard<std::mutex> g(CountersLock);
                       if (DownloadKeySet.count(key))
                           return false;
                       DownloadKeys.push_back(key);
                       DownloadKeySet.insert(key);
                       while (DownloadKeys.size() > kMaxDownloadKeys) {
                           DownloadKeySet.erase(DownloadKeys.front());
                           DownloadKeys.pop_front();
                       }
                       return true;
                   }()) {
            LogTransfer(tdDownload, conn->UserName, conn->PeerAddress, conn->TransferPath, lcDownloads);
            FireEvent(ekDownload, conn, conn->TransferPath);
            FireEvent(ekDownloadFromLocation, conn, conn->TransferPath);
            conn->DownloadHistory += ";0|" + conn->TransferPath;
            conn->DownloadEndTimes += ";" + DateTimeToFloatText(now);
        }
    } catch (const std::exception&) {
        ReportCaught("download accounting");
    }
    conn->BuildingDirectory = false;
}

void TActivityHandlers::timCheckTimeoutTimer()
{
    // The web administrator's login expires after ten minutes without use.
    if (!AdminPeer.empty() && TickCount() - AdminTick > 600000) {
        AdminPeer.clear();
        AdminTick = 0;
    }
    const auto options = Options.load();
    if (!options || options->IdleTimeout == 0 || !FtpServer)
        return;
    IdleTimer.stop();
    const int64_t limitMs = options->IdleTimeout * 1000;
    const int64_t now = TickCount();
    // Each session is looked at on its own thread.
    FtpServer->ForEachClient([&](TFtpCtrlSocket* c) {
        try {
            // Sessions that never sent USER time out as well.
            if (now - c->LastCommandTick > limitMs)
                c->close();
        } catch (const std::exception&) {
            ReportCaught("idle check");
        }
    });
    IdleTimer.start();
}

} // namespace pellom
