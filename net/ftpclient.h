// FTP client: puts and gets whole files (RFC 959), in passive or active
// mode, directly or through an FTP proxy.
//
// Safety: passive data connections go to the control connection's peer
// address (only the port of the PASV reply is used); an active-mode data
// connection is accepted only from the control peer; the password never
// reaches OnLineSent; command arguments with CR, LF or NUL are refused.
//
// A transfer is reported as failed when the server refuses it, when the data
// connection broke, when a local file could not be read or written, or when
// fewer bytes than the file holds were sent. GetFile writes into a temporary
// file beside the target and renames it only on success.
#pragma once
#include "net/socket.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellom {

enum TmsTransferType { ttBinary, ttASCII };
enum TmsProxyType { fpUserNoLogon, fpProxyOpen };
enum TmsServerType { stAuto, stUnix, stDos, stHP3000, stAS400 };

class TmsFTPClient : public TmsClientSocket {
public:
    using NotifyEvent = std::function<void(TmsFTPClient*)>;
    // Sender is the data socket, byteCount the local file's position.
    using DataTransferProgressEvent = std::function<void(TmsSocket* dataSocket, int64_t byteCount)>;

    TmsFTPClient(); // Port and DefaultPort 21

    std::string UserName;
    std::string Password;
    TmsTransferType TransferType = ttBinary;
    TmsProxyType ProxyType = fpUserNoLogon;
    bool PassiveMode = false;
    TmsServerType ServerType = stAuto; // kept, not used
    NotifyEvent OnDataTransferStart;
    NotifyEvent OnDataTransferTerminate;
    DataTransferProgressEvent OnDataTransferProgress;

    void Login();
    void Logout();
    void ChangeDir(const std::string& folder);
    // Size from a SIZE reply of class 2 or less; -1 otherwise.
    int64_t GetFileSize(const std::string& file);
    void PutFile(const std::string& localFile, const std::string& remoteName);
    // Sends the stream from its start; its size at the start is what must
    // arrive (fewer bytes is a failure).
    void PutStream(TmsStream& stream, const std::string& remoteName);
    void GetFile(const std::string& remoteName, const std::string& localFile);
    // Stops the current transfer (which then fails with EmsCanceledError) or,
    // when none runs, sends ABOR and reads its reply. Call it from the thread
    // that runs the transfer (a progress handler or the wait hook).
    void Abort();

    int ReplyCode(const std::string& line) override;

    // Result of the data phase of one transfer.
    struct DataResult {
        int64_t bytes = 0;
        std::string error; // what broke the data connection or the local file; empty when nothing
        bool aborted = false;
    };
    // Opens the data connection (PassiveMode: PassiveTransfer, else
    // ActiveTransfer), sends the command and moves the stream. Errors of the
    // data phase are returned, not raised; refused replies raise.
    DataResult TransferData(const std::string& command, TmsStream& stream, bool sending, int64_t restart = 0);

private:
    DataResult PassiveTransfer(const std::string& command, TmsStream& stream, bool sending);
    DataResult ActiveTransfer(const std::string& command, TmsStream& stream, bool sending);
    void MoveData(TmsSocket& data, TmsStream& stream, bool sending, DataResult& result);
    // Reads the reply that ends a transfer and raises when it failed.
    void FinishTransfer(const DataResult& r, int64_t expectedBytes);
    void SendCommand(const std::string& line);
    void SetType();
    void ReadAbortReplies(int count);
    int Class(int code) const { return code < 0 ? 9 : code / 100; }

    TmsSocketBase* activeData_ = nullptr; // data socket or listener of the running transfer
    bool abortRequested_ = false;
    int stage_ = 0; // 0: command not sent, 1: sent, 2: accepted
};

} // namespace pellom
