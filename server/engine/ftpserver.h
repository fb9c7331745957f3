// The FTP protocol engine: TFtpServer listens on one port and keeps one
// TFtpCtrlSocket per client; it assembles command lines, answers them from
// a command table of default handlers, runs the data connections (PORT and
// PASV, STOR, APPE, RETR, LIST, NLST, REST, ABOR) and lets a host hook
// every step through the On... events below.
//
// The engine reaches no file by name: the host answers the commands that
// name files (OnClientCommand) and hands over each transfer's file through
// its validation handlers (TransferFile) and each listing as a stream.
// Standing alone it speaks the protocol only: a login needs an
// OnAuthenticate handler (without one every PASS is refused), the file
// commands of the table answer "502 Command not implemented.", transfers
// without a validation handler are refused and a listing no host built is
// empty.
//
// How a host plugs in
// - Events are std::function members named as below; an empty one is not
//   called. Each has a virtual Trigger... method that fires it, so a
//   derived server can hook there instead.
// - ClientClass creates the control-connection object for each accepted
//   connection (default: TFtpCtrlSocket); a host derives its own session
//   class from TFtpCtrlSocket.
// - OnClientCommand sees every line before the table: a non-empty Answer is
//   sent and the table is skipped; the handler may rewrite Keyword/Params.
// - OnValidatePut/OnValidateGet get FilePath = the client's parameter with
//   '/' turned into '\'; a handler that allows the transfer leaves the
//   local path in FilePath and the file to open in the client's
//   TransferFile. Without a handler the transfer is refused.
// - OnBuildDirectory may leave a stream in DataStream: it is sent as the
//   listing and the engine frees it afterwards. A stream set into
//   DataStream before a transfer's first block is used instead of the file;
//   it is freed by the engine only when OwnsTransferStream is set.
// - Throttling: OnStorDataAvailable and OnRetrDataSent run after every
//   block; calling Client->PauseData(ms) there holds the session's data
//   flow (no more reads for an upload, no next block for a download) while
//   every other session goes on. XferBlockSize sets the block size (0: the
//   engine's choice);
//   LastBlockSize tells how many bytes the block just reported held.
//   OnStorDataAvailable gets Buf null when the block went straight from
//   the socket into the file (UseSplice).
// - Closing and freeing go through queued calls (PostMessage) that run after
//   the current socket event returns; never delete a client yourself.
//
// Threads: the listener and the server's own state live on the thread that
// created the server. With ProtocolThreads set, each accepted session is
// created on one of those threads and lives there for its whole life: its
// events and the server's handlers for it run there. The command table and
// the event members are set up before Start and only read afterwards; the
// client list is locked. Nothing blocks.
#pragma once

#include "platform/fdreserve.h"
#include "platform/socket.h"
#include "server/engine/ftpstream.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class QTimer;

namespace pellom {

class TFtpServer;
class TFtpCtrlSocket;
class TProtocolThreads;

class FtpServerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TFtpCtrlState {
    ftpcInvalid = 0, // until the banner
    ftpcWaitingUserCode = 1,
    ftpcWaitingPassword = 2,
    ftpcReady = 3,         // logged in
    ftpcWaitingAnswer = 4, // not used
};

// CommandCode values set by the handlers.
enum TFtpCmdType : uint8_t {
    ftpcPORT = 0,
    ftpcSTOR = 1,
    ftpcRETR = 2,
    ftpcCWD = 3,
    ftpcXPWD = 4,
    ftpcPWD = 5,
    ftpcUSER = 6,
    ftpcPASS = 7,
    ftpcLIST = 8,
    ftpcRMD = 9,
    ftpcTYPE = 10,
    ftpcSYST = 11,
    ftpcQUIT = 12,
    ftpcDELE = 13,
    ftpcRNFR = 14,
    ftpcMKD = 15,
    ftpcRNTO = 16,
    ftpcNOOP = 17,
    ftpcNLST = 18,
    ftpcCDUP = 20,
    ftpcSIZE = 21,
    ftpcREST = 22,
    ftpcAPPE = 23,
    ftpcSTRU = 24,
    ftpcMDTM = 25,
};

// Engine messages (queued calls to the server).
enum : int {
    WM_FTPSRV_CLOSE_REQUEST = 0x401,  // close a control connection after its output
    WM_FTPSRV_CLIENT_CLOSED = 0x402,  // a control connection closed: disconnect event, free
    WM_FTPSRV_ABORT_TRANSFER = 0x403, // shut a data connection down and close it
    WM_FTPSRV_CLOSE_DATA = 0x404,     // close a data connection (WParam > 0: post again, WParam - 1)
};

using TNotifyEvent = std::function<void(TFtpServer* Sender)>;
using TFtpSrvClientConnectEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, int Error)>;
using TFtpSrvClientCommandEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Keyword,
                                                     std::string& Params, std::string& Answer)>;
using TFtpSrvAnswerToClientEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Answer)>;
using TFtpSrvAuthenticateEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, const std::string& UserName,
                       const std::string& Password, bool& Authenticated)>;
using TFtpSrvValidateXferEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath,
                                                    bool& Allowed, std::string& Answer)>;
using TFtpSrvBuildDirectoryEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Directory, bool Detailed)>;
using TFtpSrvDataSessionConnectedEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data, int Error)>;
using TFtpSrvDataAvailableEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data,
                                                     const char* Buf, int64_t Len, int Error)>;
using TFtpSrvRetrDataSentEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TcpSocket* Data, int Error)>;
using TFtpSrvDisplayPath =
    std::function<void(TFtpCtrlSocket* Client, const std::string& Original, std::string& Display)>;

using TDisplayEvent = std::function<void(TFtpCtrlSocket* Sender, const std::string& Msg)>;
using TCommandEvent = std::function<void(TFtpCtrlSocket* Sender, const char* CmdBuf, int CmdLen)>;

// A command handler of the table: (Client, Keyword, Params, var Answer).
using TFtpSrvCommandProc =
    std::function<void(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer)>;
struct TFtpSrvCommandTableItem {
    std::string KeyWord;
    TFtpSrvCommandProc Proc;
};

// Which handlers the data socket runs.
enum class TDataHandlers { None, Upload, Download };

// One control connection.
class TFtpCtrlSocket : public TcpSocket {
public:
    explicit TFtpCtrlSocket(QObject* Owner = nullptr);
    ~TFtpCtrlSocket() override;

    // Data connection (owned); named "DataWSocket<n>" at accept.
    std::unique_ptr<TcpSocket> DataSocket;
    // The listening side of PASV (owned); closed once a connection arrived.
    std::unique_ptr<TcpListener> PassiveListener;

    // Bytes in the control line buffer (2048 bytes).
    int RcvCnt = 0;

    double ConnectedAt = 0;      // date-time (days since 1899-12-30), set with the banner
    double LastCommandAt = 0;    // banner, every command line, every data block
    int64_t LastCommandTick = 0; // the same moment on the monotonic clock (ms)
    int CommandCount = 0;
    std::string Banner = "220-ICS FTP Server ready";
    std::string UserName;
    std::string PassWord;
    bool CloseRequested = false;
    std::string HomeDirectory; // local home folder, ends with '/'
    bool SecureTrx = false;
    std::string PhysicalDirectory; // local current folder, ends with '/'
    TFtpCtrlState FtpState = ftpcInvalid;
    bool TransferAborted = false;
    std::string TransferErrorText;
    int UserData = 0;
    std::string PeerAddress; // cached at accept
    bool LoggedIn = false;   // set by the host's login handler, never by the engine
    TDisplayEvent OnDisplay; // never fired
    TCommandEvent OnCommand; // every command line; the server binds it

    // Transfer state.
    bool BuildingDirectory = false;
    bool ImageMode = false;
    std::string DataAddr;
    std::string DataPort;
    std::string RequestedFile;
    std::string TransferPath;
    // Set by a host's validation: the transfer's file, opened only through
    // it (cleared before each transfer's validation and when its data
    // connection closes). TransferPath only names it.
    std::shared_ptr<TTransferFile> TransferFile;
    // The file the last transfer used, as it was when its stream closed:
    // what its events act on must still be that file at that size.
    struct TEndedFile {
        bool Known = false;
        dev_t Device = 0;
        ino_t Inode = 0;
        int64_t Size = 0;
    } TransferEnded;
    bool DataSessionActive = false;
    TStream* DataStream = nullptr;
    bool OwnsTransferStream = false;
    int64_t ByteCount = 0;
    bool DataEndPosted = false;
    uint8_t CommandCode = 0;
    int64_t RestartPosition = 0;
    std::string RenameFrom;
    std::string RenameTo;
    bool PassiveMode = false;
    bool PassiveStartPending = false;
    bool PassiveConnected = false;

    // Data block size when moving files; a host may lower it for a
    // speed-limited session. 0 (the default) lets the engine choose:
    // kBufferedBlockSize through a buffer; for a zero-copy download, where
    // a block costs no memory, from kSendFileBlockSize up to
    // kMaxSendFileBlockSize as the pace allows (about a tenth of a second
    // per block: a slow client keeps small blocks, so each ends, and stamps
    // the session as active, well within the idle timeout).
    int XferBlockSize = 0;
    static constexpr int kBufferedBlockSize = 256 * 1024;
    static constexpr int kSendFileBlockSize = 4 * 1024 * 1024;
    static constexpr int kMaxSendFileBlockSize = 64 * 1024 * 1024;
    static constexpr int kSplicePipeSize = 1024 * 1024;
    // The size asked for each upload's pipe (the kernel's default is 64 KiB).
    static constexpr int kUploadPipeSize = 512 * 1024;
    // Bytes of the block that the last OnStorDataAvailable / OnRetrDataSent reported.
    int64_t LastBlockSize = 0;
    // Downloads of files the engine opened go out with sendfile.
    bool UseSendFile = true;
    // Binary uploads into files the engine opened go from the socket
    // through a pipe into the file (splice), unless the host set a block
    // size (a speed limit) or the kernel refuses; else through a buffer.
    bool UseSplice = true;
    // Bytes of the current (or last) upload that went the zero-copy way.
    int64_t SplicedBytes = 0;

    // Throttle hook: hold the data flow now and resume after Ms milliseconds.
    void PauseData(int Ms);
    // Hold / resume the data flow by hand.
    void HoldData();
    void ReleaseData();

    TFtpServer* Server() const { return server_; }

    // Frees an owned DataStream and clears it.
    void FreeDataStream();

    // A host that answers the current command later (a background job)
    // calls DeferReply inside OnClientCommand: nothing is sent for the
    // command now and no further command line is read until ResumeReply
    // sends the reply (through OnAnswerToClient).
    void DeferReply() { replyDeferred_ = true; }
    void ResumeReply(const std::string& Answer);

    // Fairness: a connection has at most this many command lines handled
    // per turn of the loop; the rest wait for the next turn.
    static constexpr int kLinesPerTurn = 16;
    // Replies a client doesn't read: past kOutputHold queued bytes no more
    // commands are read until they are written; past kOutputLimit the
    // connection is closed.
    static constexpr int64_t kOutputHold = 64 * 1024;
    static constexpr int64_t kOutputLimit = 1024 * 1024;

    // Line assembly (the data-available step of the control connection).
    virtual void TriggerDataAvailable();
    // Fires OnCommand with one line.
    virtual void DoCommand(const char* CmdBuf, int CmdLen);
    virtual void SendBanner();

private:
    friend class TFtpServer;
    void SetDataHandlers(TDataHandlers h);
    // Opens the transfer's file as its own stream at the restart
    // position, registered as under transfer until ReleaseTransferFile.
    TFileStream* OpenTransferFile(TFileStream::Mode Mode);
    // The transfer's file opened for Mode through TransferFile. Throws on
    // failure (and when the host set none).
    std::unique_ptr<TFileStream> NewTransferStream(TFileStream::Mode Mode);
    // Whether the transfer's file exists; -1 or its size.
    int64_t TransferFileSize();
    // Runs Change, a write of Count bytes at Offset into the transfer's own
    // file stream (Count 0: emptying it), through the host's TransferFile.
    void ChangeTransferFile(int64_t Offset, int64_t Count, const std::function<void()>& Change);
    void ReleaseTransferFile();
    // The upload's pipe, made at its first zero-copy block; false when none can be.
    bool OpenSplicePipe();
    void CloseSplicePipe();

    TFtpServer* server_ = nullptr;
    int rcvSize_ = 2048;
    std::vector<char> rcvBuf_;
    TDataHandlers dataHandlers_ = TDataHandlers::None;
    bool dataHeld_ = false;
    bool closePosted_ = false;   // stop reading commands once a close was asked for
    bool replyDeferred_ = false; // stop reading commands until the host replies
    bool turnYielded_ = false;   // lines left for the next turn of the loop
    bool outputHeld_ = false;    // the client reads its replies too slowly
    bool MayTakeCommands() const { return !closePosted_ && !replyDeferred_ && !turnYielded_ && !outputHeld_; }
    // Handles buffered lines, at most kLinesPerTurn; false when reading must stop for now.
    bool ProcessBufferedLines();
    void ContinueInput();
    void OutputWritten();
    void StartLoginTimer();
    QTimer* loginTimer_ = nullptr;
    QTimer* pauseTimer_ = nullptr;
    std::vector<char> xferBuf_;
    int splicePipe_[2] = {-1, -1};
    bool spliceRefused_ = false; // this upload goes through the buffer
    // Zero-copy pace: the current block and the last measuring point.
    int64_t sendBlock_ = kSendFileBlockSize;
    int64_t paceBytes_ = 0;
    int64_t paceTick_ = 0;
    bool registered_ = false;
    dev_t regDev_ = 0;
    ino_t regIno_ = 0;
    int protocolThread_ = -1; // index in the server's protocol threads, -1: the server's own thread
    // The data connection could not be opened (an errno): the passive port
    // took none, or an active one could not be made. The transfer ends with
    // 425 instead of waiting for a connection that will never come.
    int passiveError_ = 0;
    int dataOpenError_ = 0;
};

class TFtpServer : public QObject {
public:
    explicit TFtpServer(QObject* Owner = nullptr);
    ~TFtpServer() override;

    std::string Addr = "0.0.0.0";
    std::string Port = "ftp";
    std::string Banner = "220 ICS FTP Server ready.";
    int MaxClients = 0; // 0 or less: no limit
    // Seconds a connection may take to log in, whatever it sends meanwhile
    // (0: no limit). LoginTimeoutFor, when set, may shorten it (a profile's
    // idle time-out); 0 or less from it leaves LoginTimeout.
    int LoginTimeout = 120;
    std::function<int()> LoginTimeoutFor;
    // Threads the sessions are spread over (null: all on this thread). Set
    // before Start; the threads must outlive the server.
    TProtocolThreads* ProtocolThreads = nullptr;
    int UserData = 0;
    std::function<TFtpCtrlSocket*(TFtpServer* Owner)> ClientClass;

    // Events.
    TNotifyEvent OnStart;
    TNotifyEvent OnStop;
    TFtpSrvAuthenticateEvent OnAuthenticate;
    TFtpSrvAnswerToClientEvent OnAnswerToClient;
    TFtpSrvClientConnectEvent OnClientConnect;
    TFtpSrvClientConnectEvent OnClientDisconnect;
    TFtpSrvClientCommandEvent OnClientCommand;
    TFtpSrvDataSessionConnectedEvent OnStorSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnStorSessionClosed;
    TFtpSrvValidateXferEvent OnValidatePut;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionClosed;
    TFtpSrvValidateXferEvent OnValidateGet;
    TFtpSrvDataAvailableEvent OnStorDataAvailable;
    TFtpSrvRetrDataSentEvent OnRetrDataSent;
    TFtpSrvBuildDirectoryEvent OnBuildDirectory;
    TFtpSrvBuildDirectoryEvent OnAlterDirectory;
    TFtpSrvDisplayPath OnNeedDisplayPath;

    // Listening. Start throws SocketError when the port can't be listened on.
    void Start();
    void Stop(); // the listener only; sessions go on
    // Addr as of the last Start: what session threads compare with (Addr
    // itself belongs to the server's thread).
    std::string StartedAddr() const;
    bool IsListening() const;
    uint16_t ListeningPort() const; // the port really bound (for "0")

    // The sessions accepted and not yet freed, in accept order. From another
    // thread than a session's own, only its identity may be used: to look
    // at it or close it, go through ForEachClient.
    std::vector<TFtpCtrlSocket*> Clients() const;
    int SessionCount() const;
    // Runs Fn for every session on the session's own thread and returns
    // when all ran. Only from the server's thread (which protocol threads
    // never wait on).
    void ForEachClient(const std::function<void(TFtpCtrlSocket*)>& Fn);
    // A connection object made by hand joins or leaves the list (on this
    // thread; the server does not free it).
    void RegisterClient(TFtpCtrlSocket* Client);
    void UnregisterClient(TFtpCtrlSocket* Client) { RemoveClient(Client); }
    // Throws FtpServerException "Too many commands" past 36 entries.
    void RegisterCommand(const std::string& KeyWord, TFtpSrvCommandProc Proc);
    const std::vector<TFtpSrvCommandTableItem>& CommandTable() const { return table_; }
    static constexpr size_t kMaxCommands = 36;

    // Port for active data connections: Port - 1 ("ftp" = 21, "ftp-data" = 20).
    std::string DataPortNumber() const;

    // Engine messages as queued calls: they run after the current event.
    void PostMessage(int Msg, TFtpCtrlSocket* Client, int WParam = 0);
    // Runs Fn from the loop after the current event, in posting order with
    // the engine messages; dropped when Target is gone by then.
    void PostCall(QObject* Target, std::function<void()> Fn);

    // Sends Answer as a reply (OnAnswerToClient first); exceptions dropped.
    void SendAnswer(TFtpCtrlSocket& Client, std::string Answer);

    // Event triggers.
    virtual void TriggerServerStart();
    virtual void TriggerServerStop();
    virtual void TriggerAuthenticate(TFtpCtrlSocket* Client, const std::string& UserName, const std::string& Password,
                                     bool& Authenticated);
    virtual void TriggerSendAnswer(TFtpCtrlSocket* Client, std::string& Answer);
    virtual void TriggerClientConnect(TFtpCtrlSocket* Client, int Error);
    virtual void TriggerClientDisconnect(TFtpCtrlSocket* Client, int Error);
    virtual void TriggerClientCommand(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                                      std::string& Answer);
    virtual void TriggerStorSessionConnected(TFtpCtrlSocket* Client, TcpSocket* Data, int Error);
    virtual void TriggerStorSessionClosed(TFtpCtrlSocket* Client, TcpSocket* Data, int Error);
    virtual void TriggerValidatePut(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed, std::string& Answer);
    virtual void TriggerRetrSessionConnected(TFtpCtrlSocket* Client, TcpSocket* Data, int Error);
    virtual void TriggerRetrSessionClosed(TFtpCtrlSocket* Client, TcpSocket* Data, int Error);
    virtual void TriggerValidateGet(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed, std::string& Answer);
    virtual void TriggerStorDataAvailable(TFtpCtrlSocket* Client, TcpSocket* Data, const char* Buf, int64_t Len,
                                          int Error);
    virtual void TriggerRetrDataSent(TFtpCtrlSocket* Client, TcpSocket* Data, int Error);

    // Default command handlers, in table order of their declaration.
    virtual void CommandUSER(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandPASS(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandSVER(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandSSEC(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandSPWD(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandQUIT(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandNOOP(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandLIST(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandNLST(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandREST(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandPORT(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandSTOR(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandRETR(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandTYPE(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandXPWD(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandPWD(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandSYST(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandABOR(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandPASV(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandAPPE(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandSTRU(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    virtual void CommandOVER(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);
    // CWD, CDUP, DELE, SIZE, RNFR, RNTO, MKD, XMKD, RMD, XRMD, MDTM: the
    // host's (the engine reaches no file by name).
    virtual void CommandFiles(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer);

    // Dispatch of one command line (Telnet removal, keyword, events, table).
    void ClientCommand(TFtpCtrlSocket& Client, const char* CmdBuf, int CmdLen);

private:
    friend class TFtpCtrlSocket;
    void AcceptClient(int Fd, int Error);
    // What a new session takes from the server, read on the server's thread.
    struct ClientSetup {
        std::string Banner;
        std::string DataPort;
        int MaxClients = 0;
    };
    void CreateClient(int Fd, int Thread, const ClientSetup& Setup);
    bool RemoveClient(TFtpCtrlSocket* c); // false: not in the list
    bool HasClient(TFtpCtrlSocket* c, int Thread) const;
    void HandleMessage(int Msg, TFtpCtrlSocket* Client, int WParam);
    bool Ready(TFtpCtrlSocket& Client, std::string& Answer);
    std::string DisplayPath(TFtpCtrlSocket& Client, const std::string& Params);

    // Data side.
    void OpenDataConnection(TFtpCtrlSocket& Client, TDataHandlers Kind);
    void PrepareDownload(TFtpCtrlSocket& Client);
    void StoreOrAppend(TFtpCtrlSocket& Client, std::string& Params, std::string& Answer, bool Append);
    void BuildListing(TFtpCtrlSocket& Client, std::string& Params, std::string& Answer, bool Detailed);
    void PassiveAccept(TFtpCtrlSocket& Client, int Fd);
    void PassiveAcceptFailed(TFtpCtrlSocket& Client, int Error);
    // Ends the transfer waiting for its data connection with the 425 of Error.
    void DataOpenFailed(TFtpCtrlSocket& Client, int Error);
    // The 425 reply when the transfer's data connection could not be opened
    // (and forgets it); empty otherwise.
    std::string DataOpenAnswer(TFtpCtrlSocket& Client);
    void DataConnected(TFtpCtrlSocket& Client, int Error);
    void DataAvailable(TFtpCtrlSocket& Client);
    void DataSent(TFtpCtrlSocket& Client, int Error);
    void DataClosed(TFtpCtrlSocket& Client, int Error);
    void UploadConnected(TFtpCtrlSocket& Client, int Error);
    void OpenUploadFile(TFtpCtrlSocket& Client);
    void DrainSplicePipe(TFtpCtrlSocket& Client, int64_t n);
    void UploadDataAvailable(TFtpCtrlSocket& Client);
    void UploadClosed(TFtpCtrlSocket& Client, int Error);
    void DownloadConnected(TFtpCtrlSocket& Client, int Error);
    void DownloadDataSent(TFtpCtrlSocket& Client, int Error);
    void DownloadClosed(TFtpCtrlSocket& Client, int Error);
    // KnownSize: the file's size from its open just now (-1: ask the system).
    void SendNextDataChunk(TFtpCtrlSocket& Client, int64_t KnownSize = -1);
    static int64_t PacedSendFileBlock(TFtpCtrlSocket& Client);
    void ResumeData(TFtpCtrlSocket& Client);

    TcpListener listener_;
    std::atomic<int> acceptCount_{0};
    TAcceptShortage acceptShortage_;
    mutable std::mutex clientsLock_;
    struct ClientEntry {
        TFtpCtrlSocket* Client;
        int Thread; // as TFtpCtrlSocket::protocolThread_
    };
    std::vector<ClientEntry> clients_;
    std::string startedAddr_; // under clientsLock_
    bool started_ = false;    // under clientsLock_
    // Sockets handed to a protocol thread check this before they become
    // sessions: the server may be gone by then, or stopped since the accept
    // (a stop closes the sessions it knows of; this one it would miss).
    struct Handoff {
        std::mutex m;
        bool alive = true;
        unsigned listening = 0; // bumped by every stop
    };
    std::shared_ptr<Handoff> handoff_ = std::make_shared<Handoff>();
    bool destroying_ = false;
    std::vector<TFtpSrvCommandTableItem> table_;
};

// Sends Text + CR LF on the client's control connection at once, without
// OnAnswerToClient (continuation lines, the host's own refusals).
void SendClientLine(TFtpCtrlSocket* Client, const std::string& Text);

// The reply to a command that failed for want of descriptors or memory.
inline std::string ShortageAnswer(const TResourceShortage& e)
{
    return "451 Internal Error: \"" + std::string(e.what()) + "\"";
}

// True when an error text would show a local path.
inline bool TextHasPath(const std::string& s)
{
    return s.find('\\') != std::string::npos || s.find('/') != std::string::npos;
}

} // namespace pellom
