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

// The upload's file seen through the account's quota count: each block,
// the emptying of a plain store, are one step with the count, which moves
// by the file's real growth; a block that would cross the quota is not
// written and stops the upload.
class TCountedTransferFile : public TTransferFile {
public:
    TCountedTransferFile(TMyFtpConnection* conn, std::shared_ptr<TTransferFile> inner)
        : conn_(conn), inner_(std::move(inner)), draw_(conn->UploadDraw),
          counts_(draw_->Counts(conn->TransferPath))
    { }
    int Open(int Flags) override { return inner_->Open(Flags); }
    int64_t ExistingSize() override { return inner_->ExistingSize(); }
    void Modify(int Fd, int64_t Offset, int64_t Count, const std::function<void()>& Change) override
    {
        if (!file_ || fd_ != Fd) {
            file_ = std::make_unique<TQuotaFile>(draw_.get(), Fd, counts_);
            fd_ = Fd;
        }
        if (Count <= 0) {
            file_->Change(Change);
            return;
        }
        if (!file_->Write(Offset, Count, Change)) {
            conn_->UploadOverQuota = true;
            throw std::runtime_error("Maximum quota of " + std::to_string(conn_->Quota) + " MB exceeded");
        }
    }

private:
    TMyFtpConnection* conn_; // outlives the transfer
    std::shared_ptr<TTransferFile> inner_;
    std::shared_ptr<TQuotaDraw> draw_;
    bool counts_;
    std::unique_ptr<TQuotaFile> file_;
    int fd_ = -1;
};

// The end of an upload with a quota: one the quota stopped leaves no
// partial file (a stored one goes, an appended or resumed one is cut back to
// its old length), each removal and cut one step with the count.
void SettleUpload(TMyFtpConnection* conn)
{
    const std::shared_ptr<TQuotaDraw> draw = std::move(conn->UploadDraw);
    if (!draw || !conn->UploadOverQuota)
        return;
    const bool counts = draw->Counts(conn->TransferPath);
    std::string name;
    TFd dir = conn->Fs()->OpenParent(conn->TransferPath, name);
    if (!dir)
        return;
    ForgetPathChecks();
    if (conn->UploadBefore < 0 || !conn->UploadKeeps) {
        draw->Unlink(dir.get(), name, counts);
        return;
    }
    TFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st { };
    // Never cut a file that has gained a second name meanwhile.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || HasOtherNames(fd.get()))
        return;
    TQuotaFile file(draw.get(), fd.get(), counts);
    file.Change([&] {
        if (::ftruncate(fd.get(), conn->UploadBefore) != 0)
            ReportCaught("upload cut back");
    });
}

} // namespace

void TActivityHandlers::FtpServerStorSessionConnected(TFtpServer*, TFtpCtrlSocket* Client, TcpSocket*, int)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    conn->Throttler.Reset();
    FitBlockSize(conn);
    // A draw left by an upload whose end was never seen took only what it wrote.
    conn->UploadDraw.reset();
    if (conn->Quota > 0) {
        conn->UploadDraw = std::make_shared<TQuotaDraw>(conn->QuotaStatus.Count(), conn->Quota * kMiB, false);
        conn->UploadKeeps = conn->CommandCode == ftpcAPPE || conn->RestartPosition > 0;
        conn->UploadOverQuota = false;
        if (conn->TransferFile)
            conn->TransferFile = std::make_shared<TCountedTransferFile>(conn, conn->TransferFile);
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
    // The quota is the upload file's business (TCountedTransferFile): each
    // block is checked and counted as it is written.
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
            LogTransfer(tdUpload, conn->UserName, conn->PeerAddress, conn->TransferPath, conn->ByteCount, lcDownloads);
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
            LogTransfer(tdDownload, conn->UserName, conn->PeerAddress, conn->TransferPath, conn->ByteCount, lcDownloads);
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
