// Blocking-style TCP sockets for the suite's own clients and small servers
// (message channel, instance probe, SMTP, FTP and HTTP clients).
//
// Every call looks blocking to its caller but runs over a non-blocking
// descriptor: waits sleep in poll() against a monotonic inactivity deadline
// (TimeOut seconds since the last successful step) and a per-socket cancel
// descriptor, so
//   - a silent peer never hangs a caller, in either mode: EmsTimedOutError;
//   - Cancel() from any thread ends a wait promptly: EmsCanceledError;
//   - a socket in non-blocking mode (the default) calls the thread's wait hook
//     every few milliseconds while it waits, so a GUI thread keeps its event
//     loop running (SetThreadWaitHook / UseQtEventsInWaits). Blocking mode
//     only means "no hook": the time-out still applies.
//
// Typical client:
//   TmsClientSocket s;
//   s.SetHost("127.0.0.1:8701");   // or SetHost("name"); SetPort(25);
//   s.SetTimeOut(60);
//   s.Connect();                    // EWinsockError "[10061] Connection refused", ...
//   s.SendLine("HELO x");
//   std::string line; s.ReadLine(line);
//   s.Close();
//
// A socket object is used by one thread at a time; only Cancel() may be
// called from another thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellom {

// ---------------------------------------------------------------- errors

// Misuse of a component ("Host property must be assigned", over-long line).
class EmsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// "Operation timed out"
class EmsTimedOutError : public std::runtime_error {
public:
    EmsTimedOutError() : std::runtime_error("Operation timed out") { }
};
// "Operation has been canceled"
class EmsCanceledError : public std::runtime_error {
public:
    EmsCanceledError() : std::runtime_error("Operation has been canceled") { }
};
// A server's unexpected reply; the message is the reply line.
class EmsServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Socket failures, with the Winsock-style code and text
// ("[10061] Connection refused").
class EWinsockError : public std::runtime_error {
public:
    EWinsockError(int code, const std::string& text) : std::runtime_error(text), code_(code) { }
    explicit EWinsockError(const std::string& text) : std::runtime_error(text), code_(0) { }
    int Code() const { return code_; }

private:
    int code_;
};

// Winsock-style code of a POSIX errno value (ECONNREFUSED -> 10061, ...);
// 0 for 0; errno values without a counterpart keep their own number, whose
// text is "Winsock error no <n>".
int WinsockCodeFromErrno(int err);
// Code of a getaddrinfo() result (EAI_NONAME -> 11001, ...).
int WinsockCodeFromResolver(int eai);
// "[10061] Connection refused"; "Winsock error no <code>" for an unknown code.
std::string WinsockErrorText(int code);

// ------------------------------------------------------------- wait hook

// Called every few milliseconds by waits of non-blocking sockets of this
// thread (nested waits inside the hook do not call it again). Returns the
// previous hook. An empty function removes it.
using WaitHook = std::function<void()>;
WaitHook SetThreadWaitHook(WaitHook hook);
// Sets this thread's hook to QCoreApplication::processEvents().
void UseQtEventsInWaits();

// ----------------------------------------------------------------- winsock

// Name resolution and the error table; one instance per process (Winsock()).
class TmsWinsock {
public:
    // Dotted text itself when it is one, else the first IPv4 address of the
    // name. Raises EWinsockError "[11001] Host not found" and the like.
    std::string ResolveHost(const std::string& host) const;
    // inet_addr(): network-order address, 0xFFFFFFFF (INADDR_NONE) when not dotted.
    uint32_t DottedToAddr(const std::string& text) const;
    [[noreturn]] void RaiseError(int code) const;
    std::string LocalHostName() const;
    // The machine's first local address, the same as DefaultLocalIP
    // (FirstLocalIPv4), "127.0.0.1" when there is none.
    std::string FirstLocalAddress() const;

    // What WSAStartup would report; kept for display.
    uint16_t Version = 0x0101;
    uint16_t HighVersion = 0x0101;
    std::string Description = "POSIX sockets";
    std::string SystemStatus = "Running";
};
TmsWinsock& Winsock();

// ---------------------------------------------------------- time counter

// Inactivity counter on the monotonic clock: Start/Restart set the deadline
// Limit seconds ahead; Expired() sets TimedOut once it has passed.
class TmsTimeCounter {
public:
    int Limit = 60; // seconds; <= 0 means one second
    bool TimedOut = false;

    void Start();         // deadline := now + Limit, TimedOut cleared
    void StartMs(int ms); // deadline := now + ms (one deadline for several waits)
    void Restart();       // same (a successful step)
    void Stop();
    bool Running() const { return running_; }
    bool Expired();          // sets TimedOut
    int RemainingMs() const; // 0 when expired or stopped

private:
    bool running_ = false;
    int64_t deadlineNs_ = 0;
};

// ------------------------------------------------------------------ streams

// Minimal seekable byte stream for the stream transfers (64-bit positions).
class TmsStream {
public:
    virtual ~TmsStream() = default;
    virtual int64_t Size() = 0;
    virtual int64_t Position() = 0;
    virtual void Seek(int64_t pos) = 0;
    // Up to len bytes; 0 at the end. Raises on a read error.
    virtual int64_t Read(char* buf, int64_t len) = 0;
    // All len bytes or raises.
    virtual void Write(const char* buf, int64_t len) = 0;
};

class TmsMemoryStream : public TmsStream {
public:
    TmsMemoryStream() = default;
    explicit TmsMemoryStream(std::string data) : data_(std::move(data)) { }
    int64_t Size() override { return int64_t(data_.size()); }
    int64_t Position() override { return pos_; }
    void Seek(int64_t pos) override;
    int64_t Read(char* buf, int64_t len) override;
    void Write(const char* buf, int64_t len) override;
    const std::string& Data() const { return data_; }

private:
    std::string data_;
    int64_t pos_ = 0;
};

// A file opened by path. Errors raise EmsError with the system's text.
class TmsFileStream : public TmsStream {
public:
    enum Mode { OpenRead, OpenReadWrite, Create /* truncates */ };
    TmsFileStream(const std::string& path, Mode mode);
    ~TmsFileStream() override;
    TmsFileStream(const TmsFileStream&) = delete;
    TmsFileStream& operator=(const TmsFileStream&) = delete;
    int64_t Size() override;
    int64_t Position() override;
    void Seek(int64_t pos) override;
    int64_t Read(char* buf, int64_t len) override;
    void Write(const char* buf, int64_t len) override;
    int Handle() const { return fd_; }
    const std::string& FileName() const { return path_; }

protected:
    std::string path_;
    int fd_ = -1;
};

// -------------------------------------------------------------- socket base

class TmsSocketBase {
public:
    TmsSocketBase();
    virtual ~TmsSocketBase();
    TmsSocketBase(const TmsSocketBase&) = delete;
    TmsSocketBase& operator=(const TmsSocketBase&) = delete;

    static constexpr const char* Version = "2.02";

    // Milliseconds to rest after every step of a wait; -1 (default) none.
    // The rest sleeps (cancel still ends it).
    int Pause = -1;

    int TimeOut() const { return timeOut_; }
    virtual void SetTimeOut(int seconds);
    void SetBlocking(bool b) { SetBlockingMode(b); }
    virtual void SetBlockingMode(bool blocking);
    // The last wait ran out of time.
    bool TimedOut() const { return counter_.TimedOut; }

    int Handle() const { return handle_; }

    // Any thread: ends the current or next wait with EmsCanceledError and
    // closes the descriptor (at once when idle, else when the wait returns).
    virtual void Cancel();
    bool Cancelled() const { return cancelled_.load(); }

    // Local and peer address of the descriptor ("" / 0 without one).
    std::string LocalAddress() const;
    uint16_t LocalPort() const;
    std::string PeerAddress() const;

protected:
    // Marks the start and end of an operation that uses the descriptor, so
    // that a Cancel from another thread never closes it under our feet.
    class Busy {
    public:
        explicit Busy(TmsSocketBase& s);
        ~Busy();

    private:
        TmsSocketBase& s_;
    };
    friend class Busy;

    enum class WaitResult { Ready, TimedOut, Canceled };
    // Sleeps in poll() until the descriptor has `events`, the counter runs
    // out or the socket is cancelled, calling the wait hook in non-blocking
    // mode. Does not restart the counter.
    WaitResult WaitFor(short events);
    // Pause after a step, when Pause >= 0.
    void RestAfterStep();
    // Raises the time-out or cancel error that ended a wait.
    [[noreturn]] void RaiseWaitEnd(WaitResult r);
    // After a step that failed with err: returns when the step is to be
    // tried again (EINTR, or the socket became ready for events); raises the
    // time-out, the cancel or the socket error otherwise.
    void RetryOrRaise(int err, short events);
    void ClearCancel();
    void CloseHandle(); // closes without events, under the lock
    void SetHandleLocked(int fd);

    int handle_ = -1;
    int timeOut_ = 60;
    bool blocking_ = false;
    TmsTimeCounter counter_;

    std::atomic<bool> cancelled_{false};
    int cancelFd_ = -1; // eventfd written by Cancel
    mutable std::mutex lock_;
    bool busy_ = false;
};

// ----------------------------------------------------------------- socket

class TmsSocket : public TmsSocketBase {
public:
    using NotifyEvent = std::function<void(TmsSocket*)>;
    // Perc: 0..100, or -1 when the total is unknown; ByteCount: stream position.
    using ProgressEvent = std::function<void(TmsSocket*, int Perc, int64_t ByteCount, int LineCount)>;
    using LineEvent = std::function<void(TmsSocket*, const std::string& line)>;

    TmsSocket();
    // Closes the descriptor.
    ~TmsSocket() override;

    NotifyEvent OnConnected;
    NotifyEvent OnDisconnected;
    ProgressEvent OnTransferProgress;
    LineEvent OnLineSent;
    LineEvent OnLineReceived;

    int TransferFlags = 0; // given to every send/recv (MSG_NOSIGNAL is always added)
    int SocketType = 1;    // 1 = stream
    int Protocol = 0;
    bool IsStreamSocket() const { return SocketType == 1 && Protocol == 0; }

    bool Connected() const { return connected_; }
    bool PeerClosed() const { return peerClosed_; }

    // Size of ReadLine's buffer: a line with its CR LF must fit in size - 1.
    int LineBufferSize = DefaultLineBufferSize();
    static int DefaultLineBufferSize();

    // Takes over a connected descriptor (an accepted connection).
    void Attach(int fd);

    // Sends all `len` bytes. Returns the count sent.
    int64_t SendBuf(const void* buf, int64_t len);
    // text + CR LF, then OnLineSent(text).
    void SendLine(const std::string& text);
    // One line: the bytes before the LF (all of them when the peer closed
    // first; empty when it closed at once), the CR right before the LF
    // removed; NUL bytes are kept. Never reads past the LF. A line longer than
    // LineBufferSize - 1 bytes with its CR LF raises EmsError "Line too long".
    void ReadLine(std::string& text);
    // Sends the stream from `start` to its end in 32768-byte chunks, with
    // OnTransferProgress after each chunk. Returns the bytes sent.
    int64_t SendStream(TmsStream& stream, int64_t start = 0);
    // Receives into `stream` at `start` until `count` bytes came, or until the
    // peer closes when count is 0. Returns the bytes received.
    int64_t ReceiveStream(TmsStream& stream, int64_t count = 0, int64_t start = 0);
    // Shuts the connection down and closes the descriptor; OnDisconnected.
    void Close();
    virtual void ResetState();

protected:
    // Returns true when the line ended with LF (false when the peer closed first).
    bool ReadLineImpl(std::string& text);
    void SetPeerClosed();

    bool connected_ = false;
    bool peerClosed_ = false;
};

// ------------------------------------------------------------- client socket

// The code of an FTP or SMTP reply line: its first three bytes as digits,
// -1 when they are not.
int ThreeDigitReplyCode(const std::string& line);

class TmsClientSocket : public TmsSocket {
public:
    TmsClientSocket();

    NotifyEvent OnConnecting;

    const std::string& Host() const { return host_; }
    // "name:port" sets Port too (DefaultPort when the port is no number);
    // a bare name resets Port to DefaultPort when that is above 0.
    void SetHost(const std::string& host);
    int Port() const { return port_; }
    void SetPort(int port) { port_ = port; }
    const std::string& Proxy() const { return proxy_; }
    // "name:port" or "name" (ProxyPort 0); an empty text re-applies Host.
    void SetProxy(const std::string& proxy);
    int ProxyPort() const { return proxyPort_; }
    void SetProxyPort(int port) { proxyPort_ = port; }
    int DefaultPort = 0;

    std::string LastReply;

    // Code of a reply line; 1 for every line here (clients override, the
    // FTP and SMTP ones with ThreeDigitReplyCode).
    virtual int ReplyCode(const std::string& line);
    // Connects to Proxy:ProxyPort when a proxy is set, else Host:Port, waiting
    // at most TimeOut seconds. Raises EWinsockError, EmsTimedOutError,
    // EmsCanceledError, EmsError "Host property must be assigned".
    virtual void Connect();
    // Optional local address to bind before connecting ("" = any).
    std::string BindAddress;
    // A Unix-domain socket to connect to instead of Host:Port (no proxy);
    // a missing or dead one is "[10061] Connection refused".
    std::string LocalPath;

    // A whole (possibly multi-line "123-...") reply; the last line is left in
    // LastReply; returns the first line's code. Raises EmsServerError when the
    // peer closes before the reply is complete.
    int GetResponse();

private:
    void ConnectLocal();
    std::string host_;
    int port_ = 0;
    std::string proxy_;
    int proxyPort_ = 0;
};

// --------------------------------------------------------------- listeners

// Listening socket (IPv4). Listen binds Address ("0.0.0.0" = all addresses)
// on Port (0 = any free port; LocalPort() then tells which).
class TmsListenerSocketBase : public TmsSocketBase {
public:
    using NotifyEvent = std::function<void(TmsListenerSocketBase*)>;
    TmsListenerSocketBase();
    ~TmsListenerSocketBase() override;

    int Port = 0;
    std::string Address = "0.0.0.0";
    int Backlog = 5;
    int ServerSocketTimeOut = 60; // given to every accepted socket
    bool BlockingServerSockets = false;
    NotifyEvent OnStart;
    NotifyEvent OnStop;

    // Raises EWinsockError ("[10048] Address already in use", ...).
    void Listen();
    void StopListening();
    bool Listening() const { return handle_ >= 0; }

    // Waits (TimeOut seconds of the listener, cancel, hook) for a connection
    // request and accepts it. Raises EmsTimedOutError / EmsCanceledError.
    void WaitForConnection();
    // The same, with a wait of at most timeoutMs (0 or less: time out now).
    void WaitForConnection(int timeoutMs);
    // Accepts one pending connection.
    virtual void Accept() = 0;

protected:
    // accept(); returns the new descriptor (non-blocking) and peer text.
    int AcceptHandle(std::string& peer);
    virtual void ListenStarted() { }
    virtual void ListenStopping() { }
};

// Receives one connection into its data socket (active-mode FTP data).
class TmsSimpleListenerSocket : public TmsListenerSocketBase {
public:
    TmsSimpleListenerSocket();
    TmsSocket& DataSocket() { return data_; }
    std::function<void(TmsSimpleListenerSocket*)> OnSLSConnectionRequested;
    // Called with the peer's dotted address before the connection is taken;
    // clearing Allow closes it and keeps listening (e.g. only the control peer).
    std::function<void(TmsSimpleListenerSocket*, const std::string& peer, bool& allow)> OnConnectionFilter;
    void Accept() override;

private:
    TmsSocket data_;
};

class TmsCustomListenerSocket;

// One accepted connection, served on a thread of its own.
class TmsServerThread {
public:
    virtual ~TmsServerThread();
    std::string PeerAddress;
    TmsSocket* Socket = nullptr; // owned by the listener
    virtual void Execute() = 0;
    virtual void CancelSocket()
    {
        if (Socket)
            Socket->Cancel();
    }
    bool Finished() const { return finished_.load(); }

private:
    friend class TmsCustomListenerSocket;
    std::thread thread_;
    std::atomic<bool> finished_{false};
};

// The listener's connection threads, under one lock.
class TmsConnList {
public:
    void Add(TmsServerThread* t);
    void Delete(int index);
    void Remove(TmsServerThread* t);
    int Count() const;
    std::vector<TmsServerThread*> Snapshot() const;

private:
    mutable std::mutex lock_;
    std::vector<TmsServerThread*> list_;
};

// Serves every connection on a thread of ServerThreadClass. Accepts are
// driven by the creating thread's Qt event loop when there is one (a socket
// notifier), else by WaitForConnection()/Accept() calls. Connections beyond
// MaxConnections are closed at once.
class TmsCustomListenerSocket : public TmsListenerSocketBase {
public:
    using RequestEvent = std::function<void(TmsCustomListenerSocket*, const std::string& peer, bool& allow)>;
    using ThreadEvent = std::function<void(TmsCustomListenerSocket*, TmsServerThread*)>;
    TmsCustomListenerSocket();
    // Stops listening, cancels and joins the connection threads.
    ~TmsCustomListenerSocket() override;

    RequestEvent OnConnectionRequested;
    ThreadEvent OnServerThreadStart;
    ThreadEvent OnServerThreadTerminate;
    std::function<std::unique_ptr<TmsServerThread>()> ServerThreadClass;
    bool SuspendedServer = false;
    int MaxConnections = 64;
    TmsConnList& Connections() { return conns_; }

    void Accept() override;
    // Runs the end handling of finished threads (without an event loop).
    void ReapFinished();
    // Starts a thread that accept left suspended.
    void Resume(TmsServerThread* t);

protected:
    void ListenStarted() override;
    void ListenStopping() override;

private:
    void ThreadEnded(TmsServerThread* t);
    TmsConnList conns_;
    struct Notifier;
    std::unique_ptr<Notifier> notifier_;
};

class TmsListenerSocket : public TmsCustomListenerSocket { };

} // namespace pellom
