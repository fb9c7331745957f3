// The local control channel: one request line, one reply line, one
// connection per question.
//
// Request: "<code>|<profile>|<text>" CR LF. Reply: one line CR LF, then the
// server closes. Kinds in use: "8001|<n>|AreYouActive?" / "AreYouThere?"
// ("answeryes"/"answerno"), "9998|<n>|<command>" ("-OK"), "9999|<n>|<session
// id>" (the session's line), "0|1|PlmTerminate" ("-OK"), "|||" (empty line).
// What each means is the request handler's business (OnInfoRequest).
//
// The channel carries no credentials: the server listens on 127.0.0.1
// unless the Address key of its INI section says otherwise, clients ask
// 127.0.0.1 by default, and the request handler may ask who owns the peer's
// socket (CurrentHandle) before it runs a command.
//
// Settings live in the INI file named after the running program
// (ProgramIniFile(): "<program folder>/<program name>.ini"):
//   [LVMessageServer] Port (1081), Timeout (60), Address (127.0.0.1)
//   [LVMessageClient] Host (127.0.0.1), Port (1081), Timeout (60)
#pragma once
#include "net/socket.h"
#include "platform/peercred.h"

#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

class TcpListener;
class TcpSocket;

// "<program folder>/<program name>.ini" of the running program.
std::string ProgramIniFile();

// The address a client of the suite should ask: the server's configured
// listen address from [LVMessageServer] Address of its INI file
// (LvFTPSrv.ini beside the programs by default), or "127.0.0.1" when that
// is missing or the server listens on all addresses.
std::string MessageServerAddress(const std::string& serverIni = std::string());

// Runs on the thread's Qt event loop (the main thread in the server): reads
// one request line, asks OnInfoRequest, writes the reply line and closes.
// Requests are answered one at a time in the order their lines arrived.
// A connection that stays silent for Timeout seconds, has not delivered its
// whole line within RequestTimeout seconds, sends a line longer than 32767
// bytes with its CR LF, closes before its line is complete or whose handler
// raises is closed without a reply. Connections beyond MaxConnections, and a
// peer's connections beyond MaxPerPeer (a peer: the local user owning the
// other end, else the remote address), are closed at once.
class TLVMessageServer {
public:
    using InfoRequestEvent =
        std::function<void(TLVMessageServer* sender, const std::string& sText, std::string& sAnswer)>;
    using NotifyEvent = std::function<void(TLVMessageServer* sender)>;

    explicit TLVMessageServer(std::string iniFile = ProgramIniFile());
    ~TLVMessageServer();
    TLVMessageServer(const TLVMessageServer&) = delete;
    TLVMessageServer& operator=(const TLVMessageServer&) = delete;

    int Port = 0;
    int Timeout = 0;
    std::string Address = "127.0.0.1"; // "0.0.0.0" = all local addresses
    int MaxConnections = 32;
    int MaxPerPeer = 4;
    int RequestTimeout = 5; // seconds for the whole request line
    static constexpr int LineBufferSize = 32768;

    NotifyEvent OnMessageServerStart;   // listening
    NotifyEvent OnMessageServerStop;    // no longer listening
    NotifyEvent OnMessageServerStarted; // a connection begins
    NotifyEvent OnMessageServerStopped; // a connection ends
    InfoRequestEvent OnInfoRequest;
    // Asked with each accepted socket and the live local socket at its other
    // end (nullopt: none, or a remote peer) before anything is read from it;
    // false closes it at once. Unset: every connection is taken.
    std::function<bool(int fd, const std::optional<PeerSocket>& peer)> OnConnectionRequested;

    // [LVMessageServer] Port, Timeout, Address; defaults written first when
    // Port is empty (Address also when it is missing), as far as the file
    // can be written.
    void ReadSettings();
    // Writes Port and Timeout when the file holds other values; throws when
    // that write fails.
    void SaveSettings();
    // ReadSettings, then Listen.
    void Start();
    // Listens on Address:Port as they stand. Raises EWinsockError ("[10048]
    // Address already in use", ...).
    void Listen();
    // Stops listening and drops open connections (program end, tests).
    void Stop();
    bool Listening() const;
    uint16_t LocalPort() const;
    std::string LocalAddress() const;
    int ConnectionCount() const { return int(conns_.size()); }
    // While OnInfoRequest runs: the socket of the connection it answers and
    // its peer as "address:port" (-1 and empty at any other time).
    int CurrentHandle() const;
    std::string CurrentPeer() const;
    const std::string& IniFileName() const { return ini_; }

    // The process's current message server (the last one created).
    static TLVMessageServer* Current();

private:
    struct Conn;
    void OnAccept(int fd, int error);
    void OnReadable(Conn* c);
    void Drop(Conn* c);
    void Dispatch();

    std::string ini_;
    QObject ctx_;
    std::unique_ptr<TcpListener> listener_;
    std::map<Conn*, std::unique_ptr<Conn>> conns_;
    std::map<std::string, int> perPeer_;
    std::deque<Conn*> pending_;
    std::vector<std::unique_ptr<Conn>> graveyard_;
    bool dispatching_ = false;
    Conn* current_ = nullptr;
};

// One exchange per SendRequest, over a non-blocking TmsClientSocket (its
// waits run the thread's wait hook).
class TLVMessageClient {
public:
    // Reads [LVMessageClient] of iniFile (writing the defaults first when
    // Host is missing and the file can be written).
    explicit TLVMessageClient(std::string iniFile = ProgramIniFile());

    const std::string& Server() const { return server_; }
    // "host" or "host:port" (the latter sets Port too).
    void SetServer(const std::string& server);
    int Port = 1081;
    int Timeout = 60;

    void ReadSettings();
    // Connect, send the request line, read the reply line, close (always,
    // also after an error). Raises EWinsockError ("[10061] Connection
    // refused"), EmsTimedOutError, EmsCanceledError, EmsError.
    void SendRequest(const std::string& request, std::string& reply);
    // Called once the connection stands, before the request goes out, with
    // the socket's descriptor (to ask who holds the other end).
    std::function<void(int fd)> OnConnected;
    // Any thread: ends a running SendRequest with EmsCanceledError.
    void Cancel() { socket_.Cancel(); }
    TmsClientSocket& Socket() { return socket_; }

private:
    std::string ini_;
    std::string server_ = "127.0.0.1";
    TmsClientSocket socket_;
};

} // namespace pellom
