// Data side of the engine: passive and active data connections, uploads,
// downloads and listings, the block loop and the end replies.
#include "platform/containment.h"
#include "platform/pathparts.h"
#include "platform/report.h"
#include "platform/text.h"
#include "server/engine/ftpserver.h"

#include "platform/datetime.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

// Reads per readable notification of an upload before other sessions get a turn.
constexpr int kUploadReadsPerEvent = 32;

std::string Backslashed(std::string s)
{
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

} // namespace

void TFtpServer::StoreOrAppend(TFtpCtrlSocket& Client, std::string& Params, std::string& Answer, bool Append)
{
    if (Client.DataSessionActive)
        Client.DataSocket->close();
    Client.CommandCode = Append ? ftpcAPPE : ftpcSTOR;
    try {
        Client.FreeDataStream();
        Client.TransferFile.reset();
        Client.RequestedFile = Backslashed(Params);
        Client.TransferAborted = false;
        Client.TransferErrorText = "Transfer Ok";
        std::string filePath = Client.RequestedFile;
        bool allowed = true;
        std::string ans;
        TriggerValidatePut(&Client, filePath, allowed, ans);
        if (!allowed) {
            Answer = Append ? "500 Cannot APPE." : ans;
            return;
        }
        Client.TransferPath = filePath;
        if (Append)
            Client.RestartPosition = std::max<int64_t>(0, Client.TransferFileSize());
        OpenDataConnection(Client, TDataHandlers::Upload);
        if (Append)
            Answer = "150 APPE supported.  Ready to append file \"" + Params + "\" at offset " +
                     std::to_string(Client.RestartPosition) + ".";
        else
            Answer = "150 Opening data connection for " + FileNamePart(Params) + ".";
    } catch (const TResourceShortage& e) {
        Answer = ShortageAnswer(e);
    } catch (const std::exception& e) {
        std::string display = DisplayPath(Client, Params);
        std::string m = e.what();
        if (Append)
            Answer = "550 APPE failed.";
        else if (TextHasPath(m))
            Answer = "501 Cannot STOR. " + display;
        else
            Answer = "501 Cannot STOR. " + display + " " + m;
    }
}

void TFtpServer::BuildListing(TFtpCtrlSocket& Client, std::string& Params, std::string& Answer, bool Detailed)
{
    if (Client.DataSessionActive)
        Client.DataSocket->close();
    Client.CommandCode = Detailed ? ftpcLIST : ftpcNLST;
    try {
        Client.FreeDataStream();
        std::string directory = Backslashed(Params);
        Client.BuildingDirectory = true;
        if (OnBuildDirectory)
            OnBuildDirectory(this, &Client, directory, Detailed);
        if (Client.DataStream) {
            Client.OwnsTransferStream = true; // the host's listing is ours to free after sending
        } else {
            // No host listed anything: the engine reads no folder itself.
            Client.DataStream = new TMemoryStream;
            Client.OwnsTransferStream = true;
            if (OnAlterDirectory)
                OnAlterDirectory(this, &Client, directory, Detailed);
        }
        Client.TransferPath.clear();
        Answer = "150 Opening data connection for directory list.";
        PrepareDownload(Client);
    } catch (const TResourceShortage& e) {
        Client.FreeDataStream(); // nothing of a listing that ran short is sent
        Client.BuildingDirectory = false;
        Answer = ShortageAnswer(e);
    } catch (...) {
        Answer = "451 Failed: " + DisplayPath(Client, Params) + ".";
    }
}

void TFtpServer::PrepareDownload(TFtpCtrlSocket& Client)
{
    Client.TransferAborted = false;
    Client.DataEndPosted = false;
    Client.TransferErrorText = "Transfer Ok";
    OpenDataConnection(Client, TDataHandlers::Download);
}

void TFtpServer::OpenDataConnection(TFtpCtrlSocket& Client, TDataHandlers Kind)
{
    if (Client.PassiveMode) {
        Client.SetDataHandlers(Kind);
        if (Client.PassiveConnected) {
            DataConnected(Client, 0);
        } else if (const int err = Client.passiveError_) {
            // The passive port took no connection: after this command's
            // reply, from the loop.
            Client.PassiveStartPending = true;
            QPointer<TFtpCtrlSocket> p(&Client);
            PostCall(&Client, [this, p, err] {
                if (p && p->PassiveStartPending)
                    DataOpenFailed(*p, err);
            });
        } else {
            Client.PassiveStartPending = true;
        }
        return;
    }
    TcpSocket* d = Client.DataSocket.get();
    if (d->state() != TcpSocket::State::Closed)
        d->close();
    Client.SetDataHandlers(Kind);
    if (!(Kind == TDataHandlers::Upload && Client.CommandCode == ftpcAPPE)) {
        // From port - 1 when we may; an ephemeral port otherwise.
        std::string local = Client.localAddress();
        const int64_t port = ParseInteger(DataPortNumber()).value_or(0);
        if (port < 1 || port > 65535 || d->bind(local, static_cast<uint16_t>(port)) != 0)
            d->bind(local, 0);
    }
    const int64_t port = ParseInteger(Client.DataPort).value_or(0);
    int err = (port < 1 || port > 65535) ? EINVAL : d->connectTo(Client.DataAddr, static_cast<uint16_t>(port));
    if (err != 0) {
        // Report as a failed connect, from the loop like any other outcome.
        TFtpCtrlSocket* c = &Client;
        QPointer<TFtpCtrlSocket> p(c);
        PostCall(c, [this, p, err] {
            p->dataOpenError_ = err;
            DataConnected(*p, err);
            if (p)
                DataClosed(*p, err);
        });
    }
}

void TFtpServer::PassiveAccept(TFtpCtrlSocket& Client, int Fd)
{
    Client.PassiveListener->close();
    Client.DataSocket->adopt(Fd);
    TDataHandlers h = TDataHandlers::None;
    if (Client.CommandCode == ftpcSTOR || Client.CommandCode == ftpcAPPE)
        h = TDataHandlers::Upload;
    else if (Client.CommandCode == ftpcRETR || Client.CommandCode == ftpcLIST || Client.CommandCode == ftpcNLST)
        h = TDataHandlers::Download;
    // Handlers only when a transfer command is waiting for this connection.
    if (!Client.PassiveStartPending)
        h = TDataHandlers::None;
    Client.SetDataHandlers(h);
    Client.PassiveConnected = true;
    if (Client.PassiveStartPending)
        DataConnected(Client, 0);
}

void TFtpServer::PassiveAcceptFailed(TFtpCtrlSocket& Client, int Error)
{
    // The connection waiting was shed: this port takes no other.
    if (Client.PassiveListener)
        Client.PassiveListener->close();
    Client.passiveError_ = Error != 0 ? Error : EIO;
    if (Client.PassiveStartPending && Client.dataHandlers_ != TDataHandlers::None)
        DataOpenFailed(Client, Client.passiveError_);
}

void TFtpServer::DataOpenFailed(TFtpCtrlSocket& Client, int Error)
{
    Client.passiveError_ = 0;
    Client.PassiveMode = false;
    Client.dataOpenError_ = Error;
    DataClosed(Client, Error);
}

std::string TFtpServer::DataOpenAnswer(TFtpCtrlSocket& Client)
{
    const int err = Client.dataOpenError_;
    if (err == 0)
        return {};
    Client.dataOpenError_ = 0;
    return "425 Can't open data connection: " + std::string(std::strerror(err)) + ".";
}

void TFtpServer::DataConnected(TFtpCtrlSocket& Client, int Error)
{
    switch (Client.dataHandlers_) {
    case TDataHandlers::Upload: UploadConnected(Client, Error); break;
    case TDataHandlers::Download: DownloadConnected(Client, Error); break;
    case TDataHandlers::None: break;
    }
}

void TFtpServer::DataAvailable(TFtpCtrlSocket& Client)
{
    if (Client.dataHandlers_ == TDataHandlers::Upload) {
        UploadDataAvailable(Client);
        return;
    }
    // A download's peer sends nothing; read to notice its close.
    char sink[4096];
    while (Client.DataSocket->receive(sink, sizeof sink) > 0) { }
}

void TFtpServer::DataSent(TFtpCtrlSocket& Client, int Error)
{
    if (Client.dataHandlers_ == TDataHandlers::Download)
        DownloadDataSent(Client, Error);
}

void TFtpServer::DataClosed(TFtpCtrlSocket& Client, int Error)
{
    TDataHandlers h = Client.dataHandlers_;
    Client.dataHandlers_ = TDataHandlers::None;
    Client.dataHeld_ = false;
    if (Client.pauseTimer_)
        Client.pauseTimer_->stop();
    switch (h) {
    case TDataHandlers::Upload: UploadClosed(Client, Error); break;
    case TDataHandlers::Download: DownloadClosed(Client, Error); break;
    case TDataHandlers::None:
        Client.DataSessionActive = false;
        Client.PassiveConnected = false;
        break;
    }
}

// ------------------------------------------------------------------ upload

void TFtpServer::UploadConnected(TFtpCtrlSocket& Client, int Error)
{
    Client.DataSessionActive = true;
    Client.PassiveMode = false;
    Client.ByteCount = 0;
    Client.SplicedBytes = 0;
    Client.spliceRefused_ = false;
    if (Error == 0 && Client.TransferFile && !Client.DataStream && Client.TransferFileSize() < 0) {
        ForgetPathChecks();
        // Created when missing, never emptied here (a failure shows when
        // the first block opens the file).
        const int fd = Client.TransferFile->Open(O_WRONLY | O_CREAT);
        if (fd >= 0)
            ::close(fd);
    }
    try {
        TriggerStorSessionConnected(&Client, Client.DataSocket.get(), Error);
    } catch (const std::exception& e) {
        Client.TransferErrorText = e.what();
        Client.TransferAborted = true;
        PostMessage(WM_FTPSRV_ABORT_TRANSFER, &Client);
    }
}

// The upload's file, opened with its first block: only an append or a
// resumed store keeps what is there.
void TFtpServer::OpenUploadFile(TFtpCtrlSocket& Client)
{
    if (Client.OwnsTransferStream || Client.TransferPath.empty() || Client.DataStream)
        return;
    bool keep = (Client.CommandCode == ftpcAPPE || (Client.CommandCode == ftpcSTOR && Client.RestartPosition > 0)) &&
                Client.TransferFileSize() >= 0;
    ForgetPathChecks();
    Client.OpenTransferFile(keep ? TFileStream::Mode::ReadWrite : TFileStream::Mode::Create);
}

// Moves the n bytes waiting in the upload's pipe into its stream: into the
// file by splice where the kernel allows it, else through the buffer.
void TFtpServer::DrainSplicePipe(TFtpCtrlSocket& Client, int64_t n)
{
    const int in = Client.splicePipe_[0];
    auto* fs = Client.OwnsTransferStream ? dynamic_cast<TFileStream*>(Client.DataStream) : nullptr;
    while (n > 0 && fs && !Client.spliceRefused_) {
        loff_t off = fs->Position();
        ssize_t m = ::splice(in, nullptr, fs->Handle(), &off, static_cast<size_t>(n), SPLICE_F_MOVE);
        if (m > 0) {
            fs->Advance(m);
            n -= m;
            Client.SplicedBytes += m;
        } else if (m < 0 && errno == EINTR) {
            continue;
        } else if (m < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            Client.spliceRefused_ = true; // this file system: the buffer from now on
        } else {
            throw FtpServerException(std::strerror(m < 0 ? errno : EIO));
        }
    }
    if (n <= 0)
        return;
    if (Client.xferBuf_.size() < TFtpCtrlSocket::kBufferedBlockSize)
        Client.xferBuf_.assign(TFtpCtrlSocket::kBufferedBlockSize, '\0');
    while (n > 0) {
        ssize_t m = ::read(in, Client.xferBuf_.data(), std::min<size_t>(Client.xferBuf_.size(), n));
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0)
            throw FtpServerException(std::strerror(m < 0 ? errno : EIO));
        if (Client.DataStream)
            Client.DataStream->Write(Client.xferBuf_.data(), m);
        n -= m;
    }
}

void TFtpServer::UploadDataAvailable(TFtpCtrlSocket& Client)
{
    TcpSocket* d = Client.DataSocket.get();
    size_t block = static_cast<size_t>(Client.XferBlockSize > 0 ? std::max(Client.XferBlockSize, 512)
                                                                : TFtpCtrlSocket::kBufferedBlockSize);
    // Zero-copy for a binary upload at the engine's own pace into a file of
    // its own; a speed limit (a block size set) or text mode reads through
    // the buffer.
    const bool zeroCopy = Client.UseSplice && Client.ImageMode && Client.XferBlockSize <= 0 && !Client.spliceRefused_ &&
                          !Client.TransferAborted && !Client.TransferPath.empty() &&
                          (!Client.DataStream || Client.OwnsTransferStream);
    bool stamped = false;
    for (int i = 0; i < kUploadReadsPerEvent; ++i) {
        if (Client.dataHeld_ || Client.dataHandlers_ != TDataHandlers::Upload)
            break;
        int64_t n = TcpSocket::kUseReceive;
        const char* buf = nullptr;
        if (zeroCopy && !Client.spliceRefused_ && Client.OpenSplicePipe()) {
            // As much as the pipe takes (its size, at most kSplicePipeSize).
            n = d->receiveToPipe(Client.splicePipe_[1], TFtpCtrlSocket::kSplicePipeSize);
            if (n == TcpSocket::kCannotSplice) {
                Client.spliceRefused_ = true;
                n = TcpSocket::kUseReceive;
            }
        }
        if (n == TcpSocket::kUseReceive) {
            if (Client.xferBuf_.size() != block)
                Client.xferBuf_.assign(block, '\0');
            n = d->receive(Client.xferBuf_.data(), block);
            buf = Client.xferBuf_.data();
        }
        if (n <= 0)
            break;
        if (!stamped) {
            Client.LastCommandAt = NowDateTime();
            Client.LastCommandTick = TickCount();
            stamped = true;
        }
        if (Client.TransferAborted) {
            if (!buf)
                Client.CloseSplicePipe(); // what it holds is dropped with it
            continue;
        }
        try {
            Client.ByteCount += n;
            Client.LastBlockSize = n;
            TriggerStorDataAvailable(&Client, d, buf, n, 0);
            OpenUploadFile(Client);
            if (Client.DataStream) {
                const int64_t at = Client.DataStream->Position();
                Client.ChangeTransferFile(at, n, [&] {
                    if (!buf)
                        DrainSplicePipe(Client, n);
                    else
                        Client.DataStream->Write(buf, n);
                });
            } else if (!buf) {
                DrainSplicePipe(Client, n);
            }
        } catch (const std::exception& e) {
            if (!buf)
                Client.CloseSplicePipe();
            Client.TransferErrorText = e.what();
            Client.TransferAborted = true;
            PostMessage(WM_FTPSRV_ABORT_TRANSFER, &Client);
            break;
        }
    }
}

void TFtpServer::UploadClosed(TFtpCtrlSocket& Client, int Error)
{
    Client.CloseSplicePipe();
    // The file is opened with the first bytes; a plain store of nothing
    // must still leave an empty file, not the old contents.
    if (Client.CommandCode == ftpcSTOR && Error == 0 && !Client.TransferAborted && Client.ByteCount == 0 &&
        Client.RestartPosition == 0 && !Client.DataStream && !Client.TransferPath.empty()) {
        try {
            Client.NewTransferStream(TFileStream::Mode::Create);
        } catch (const std::exception& e) {
            Client.TransferErrorText = e.what();
            Client.TransferAborted = true;
        }
    }
    Client.DataSessionActive = false;
    Client.PassiveStartPending = false;
    Client.PassiveConnected = false;
    Client.RestartPosition = 0;
    Client.DataPort = DataPortNumber();
    Client.FreeDataStream();
    Client.TransferFile.reset();
    try {
        TriggerStorSessionClosed(&Client, Client.DataSocket.get(), Error);
    } catch (...) {
        ReportCaught("Stor session closed handler");
    }
    if (TextHasPath(Client.TransferErrorText))
        Client.TransferErrorText = "Request returned error.";
    // No data connection: nothing was transferred, its reason is the reply.
    std::string answer = DataOpenAnswer(Client);
    if (!answer.empty()) {
        // as it is
    } else if (Client.CommandCode == ftpcSTOR || Client.CommandCode == ftpcAPPE) {
        if (Client.TransferAborted)
            answer = "426 Connection closed; " + Client.TransferErrorText + ".";
        else if (Error != 0)
            answer = "426 Connection closed; transfer aborted. Error #" + std::to_string(Error);
        else
            answer = "226 File received ok";
    } else {
        answer = "426 Internal error.";
    }
    SendAnswer(Client, answer);
}

// ---------------------------------------------------------------- download

void TFtpServer::DownloadConnected(TFtpCtrlSocket& Client, int Error)
{
    Client.DataSessionActive = true;
    Client.PassiveMode = false;
    Client.ByteCount = 0;
    Client.sendBlock_ = TFtpCtrlSocket::kSendFileBlockSize;
    Client.paceBytes_ = 0;
    Client.paceTick_ = 0;
    try {
        TriggerRetrSessionConnected(&Client, Client.DataSocket.get(), Error);
        if (Error != 0)
            throw FtpServerException("Client data socket connection error: " + std::to_string(Error));
        int64_t openSize = -1;
        if (!Client.OwnsTransferStream && !Client.TransferPath.empty() && !Client.DataStream) {
            openSize = Client.OpenTransferFile(TFileStream::Mode::Read)->OpenSize();
        }
        if (!Client.dataHeld_)
            SendNextDataChunk(Client, openSize);
    } catch (const std::exception& e) {
        Client.TransferAborted = true;
        Client.TransferErrorText = e.what();
        PostMessage(WM_FTPSRV_ABORT_TRANSFER, &Client);
    }
}

// The next zero-copy block: about a tenth of a second at the pace measured
// over the last 20 ms or more, rounded up to a power of two. Per block the
// kernel and both threads pay a fixed cost that large blocks spread on a
// fast link; a slow one keeps the smallest size.
int64_t TFtpServer::PacedSendFileBlock(TFtpCtrlSocket& Client)
{
    const int64_t now = TickCount();
    const int64_t written = Client.ByteCount - Client.DataSocket->pendingOutput();
    if (Client.paceTick_ == 0 || written < Client.paceBytes_) {
        Client.paceBytes_ = written;
        Client.paceTick_ = now;
    } else if (now - Client.paceTick_ >= 20) {
        const int64_t want = (written - Client.paceBytes_) * 100 / (now - Client.paceTick_); // bytes per 100 ms
        int64_t b = TFtpCtrlSocket::kSendFileBlockSize;
        while (b < want && b < TFtpCtrlSocket::kMaxSendFileBlockSize)
            b *= 2;
        Client.sendBlock_ = b;
        Client.paceBytes_ = written;
        Client.paceTick_ = now;
    }
    return Client.sendBlock_;
}

void TFtpServer::SendNextDataChunk(TFtpCtrlSocket& Client, int64_t KnownSize)
{
    TcpSocket* d = Client.DataSocket.get();
    int64_t n = 0;
    if (Client.DataStream && d->isConnected()) {
        auto* fs = dynamic_cast<TFileStream*>(Client.DataStream);
        const bool zeroCopy = fs && Client.UseSendFile && Client.OwnsTransferStream;
        int64_t block = Client.XferBlockSize > 0 ? std::max(Client.XferBlockSize, 512)
                        : zeroCopy               ? TFtpCtrlSocket::kSendFileBlockSize
                                                 : TFtpCtrlSocket::kBufferedBlockSize;
        if (zeroCopy) {
            n = (KnownSize >= 0 ? KnownSize : fs->Size()) - fs->Position();
            // Unthrottled and more than one block to go, blocks follow the
            // pace and the next is asked for while this one is still
            // queued, so the kernel never waits for us between blocks. A
            // speed limit measures each block whole.
            if (Client.XferBlockSize <= 0 && n > block) {
                block = PacedSendFileBlock(Client);
                d->setSentLowWater(block);
            }
            n = std::min(block, n);
            if (n > 0) {
                d->sendFile(fs->Handle(), fs->Position(), n);
                fs->Advance(n);
            } else {
                n = 0;
            }
        } else {
            if (Client.xferBuf_.size() != static_cast<size_t>(block))
                Client.xferBuf_.assign(static_cast<size_t>(block), '\0');
            n = Client.DataStream->Read(Client.xferBuf_.data(), block);
            if (n > 0)
                d->send(Client.xferBuf_.data(), static_cast<size_t>(n));
        }
    }
    if (n > 0) {
        Client.ByteCount += n;
        Client.LastBlockSize = n;
        Client.LastCommandAt = NowDateTime();
        Client.LastCommandTick = TickCount();
    } else if (!Client.DataEndPosted) {
        Client.DataEndPosted = true;
        PostMessage(WM_FTPSRV_CLOSE_DATA, &Client, 0);
    }
}

void TFtpServer::DownloadDataSent(TFtpCtrlSocket& Client, int Error)
{
    if (Client.TransferAborted)
        return;
    try {
        TriggerRetrDataSent(&Client, Client.DataSocket.get(), Error);
        if (Error != 0)
            throw FtpServerException("Send: error #" + std::to_string(Error));
        if (Client.dataHeld_)
            return; // ResumeData sends the next block
        SendNextDataChunk(Client);
    } catch (const std::exception& e) {
        std::string m = e.what();
        Client.TransferErrorText = m;
        Client.TransferAborted = true;
        SendAnswer(Client,
                   "426 Connection closed; " + (TextHasPath(m) ? std::string("Request returned error.") : m) + ".");
        PostMessage(WM_FTPSRV_ABORT_TRANSFER, &Client);
    }
}

void TFtpServer::DownloadClosed(TFtpCtrlSocket& Client, int Error)
{
    // The client closing before the end is a failed transfer, not a success.
    if (Error == 0 && !Client.TransferAborted && !Client.DataEndPosted)
        Error = ECONNRESET;
    Client.DataSessionActive = false;
    Client.PassiveStartPending = false;
    Client.PassiveConnected = false;
    Client.RestartPosition = 0;
    Client.DataPort = DataPortNumber();
    Client.FreeDataStream();
    Client.TransferFile.reset();
    // No data connection: nothing was sent, its reason is the reply.
    std::string answer = DataOpenAnswer(Client);
    if (!answer.empty()) {
        // as it is
    } else if (Client.TransferAborted) {
        answer = "501 Cannot RETR. ";
    } else if (Error != 0) {
        answer = "501 Cannot RETR. Error #" + std::to_string(Error);
    } else {
        answer = "226 File sent ok";
    }
    SendAnswer(Client, answer);
    try {
        TriggerRetrSessionClosed(&Client, Client.DataSocket.get(), Error);
    } catch (...) {
        ReportCaught("Retr session closed handler");
    }
    Client.BuildingDirectory = false;
}

void TFtpServer::ResumeData(TFtpCtrlSocket& Client)
{
    TcpSocket* d = Client.DataSocket.get();
    if (Client.dataHandlers_ == TDataHandlers::Upload) {
        d->setReadEnabled(true);
        return;
    }
    if (Client.dataHandlers_ == TDataHandlers::Download && Client.DataSessionActive && !Client.TransferAborted &&
        !Client.DataEndPosted && d->isConnected() && d->pendingOutput() <= d->sentLowWater()) {
        try {
            SendNextDataChunk(Client);
        } catch (const std::exception& e) {
            Client.TransferErrorText = e.what();
            Client.TransferAborted = true;
            PostMessage(WM_FTPSRV_ABORT_TRANSFER, &Client);
        }
    }
}

} // namespace pellom
