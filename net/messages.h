// The local control channel: one request line, one reply line, one
// connection per question.
//
// Request: "<code>|<profile>|<text>" CR LF (common/messageport.h builds
// them). Reply: one line CR LF, then the server closes. Kinds in use:
// "8001|<n>|AreYouActive?" / "AreYouThere?" ("answeryes"/"answerno"),
// "9998|<n>|<command>" ("-OK"), "9999|<n>|<session id>" (the session's
// line), "0|1|PlmTerminate" ("-OK"), "|||" (empty line). What each means is
// the request handler's business (OnInfoRequest).
//
// The server listens twice: on the local socket msg-<port>.sock
// (MessageServerFolder(), where the kernel tells who connected:
// CurrentLocalUid) and on TCP Address:Port (127.0.0.1 unless the Address key
// says otherwise; IPv6 addresses such as "::1" too). Which requests it takes
// from where is the request handler's choice; the server program answers
// only questions over TCP. The suite's clients use the local socket.
//
// Settings live in the INI file named after the running program
// (ProgramIniFile(): "<program folder>/<program name>.ini"):
//   [LVMessageServer] Port (1081), Timeout (60), Address (127.0.0.1)
//   [LVMessageClient] Host (127.0.0.1), Port (1081), Timeout (60)
#pragma once
#include "common/messageport.h"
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

// Runs on the thread's Qt event loop (the main thread in the server): reads
// one request line, asks OnInfoRequest, writes the reply line and closes.
// Requests are answered one at a time in the order their lines arrived.
// A connection that stays silent for Timeout seconds, has not delivered its
// whole line within RequestTimeout seconds, sends a line longer than 32767
// bytes with its CR LF, closes before its line is complete or whose handler
// raises is closed without a reply. Held connections never lock anyone out:
// at MaxConnections (of the local socket, or of the TCP port), and at a
// peer's MaxPerPeer (a peer: the local user at the other end, else the
// remote address), the connection that has waited longest for its request
// (of that listener, or of that peer) is closed for the new one; only when
// none waits is the new one closed. The local socket keeps
// descriptors of its own (SpareDescriptors), so while the program runs out
// of them it still takes connections and answers: a spare is given up for
// each, or the connection waiting longest.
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
    static constexpr size_t SpareDescriptors = 4;
    static constexpr int LineBufferSize = 32768;

    NotifyEvent OnMessageServerStart;   // listening
    NotifyEvent OnMessageServerStop;    // no longer listening
    NotifyEvent OnMessageServerStarted; // a connection begins
    NotifyEvent OnMessageServerStopped; // a connection ends
    InfoRequestEvent OnInfoRequest;
    // The folder of the local socket; empty: MessageServerFolder().
    std::string SocketFolder;

    // [LVMessageServer] Port, Timeout, Address; defaults written first when
    // Port is empty (Address also when it is missing), as far as the file
    // can be written.
    void ReadSettings();
    // Writes Port and Timeout when the file holds other values; throws when
    // that write fails.
    void SaveSettings();
    // ReadSettings, then Listen.
    void Start();
    // Listens as the settings stand: TCP on Address:Port (Port 0: a free
    // port), then the local socket msg-<port>.sock. A TCP port that can't be
    // had leaves TcpError() set and the local socket alone listening; a local
    // socket that can't be had raises (EWinsockError "[10048] Address
    // already in use (<path>)" when another server answers there, EmsError
    // naming an unsafe folder) and nothing listens.
    void Listen();
    // Stops listening (the socket file is removed) and drops open connections.
    void Stop();
    bool Listening() const;
    uint16_t LocalPort() const;
    std::string LocalAddress() const;
    // The local socket's path while it listens.
    const std::string& SocketFile() const { return socketFile_; }
    // Why the TCP port is not listening ("" while it is).
    const std::string& TcpError() const { return tcpError_; }
    int ConnectionCount() const { return int(conns_.size()); }
    // While OnInfoRequest runs: the user at the other end of a local-socket
    // connection (nullopt for TCP and at any other time), and the peer as
    // "address:port" or "local socket".
    std::optional<uid_t> CurrentLocalUid() const;
    std::string CurrentPeer() const;

    // The process's current message server (the last one created).
    static TLVMessageServer* Current();

private:
    struct Conn;
    void OnAccept(int fd, bool local);
    void OnReadable(Conn* c);
    void Drop(Conn* c);
    void Dispatch();
    // Closes the connection that has waited longest for its request line
    // (only of that peer when peer is given, only of that listener when
    // local is); false when none waits.
    bool DropLongestWaiting(const std::string* peer, std::optional<bool> local);
    // The local socket ran out of descriptors: one of its own is freed.
    bool FreeDescriptor();
    void RefillSpares();
    void CloseSpares();

    std::string ini_;
    QObject ctx_;
    std::unique_ptr<TcpListener> listener_; // TCP
    std::unique_ptr<TcpListener> local_;    // the local socket
    std::string socketFile_;
    uint64_t socketInode_ = 0;
    uint16_t port_ = 0;
    std::string tcpError_;
    std::map<Conn*, std::unique_ptr<Conn>> conns_;
    std::map<std::string, int> perPeer_;
    std::deque<Conn*> pending_;
    std::vector<std::unique_ptr<Conn>> graveyard_;
    std::vector<int> spares_; // descriptors kept for the local socket's connections
    uint64_t accepted_ = 0;   // connections taken so far: their order
    bool dispatching_ = false;
    Conn* current_ = nullptr;
};

// One exchange per SendRequest over the local socket of Port (or
// SocketPath), with a non-blocking TmsClientSocket (its waits run the
// thread's wait hook). Host is kept for the settings file only.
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
    // The socket to ask; empty: MessageSocketPath(Port).
    std::string SocketPath;

    void ReadSettings();
    // Connect, send the request line, read the reply line, close (always,
    // also after an error). Raises EWinsockError ("[10061] Connection
    // refused": no server), EmsTimedOutError, EmsCanceledError, EmsError
    // (also when the listener is not root, this user or the service's user,
    // UntrustedMessagePeer: then nothing is sent).
    void SendRequest(const std::string& request, std::string& reply);
    // Called once the connection stands, before the request goes out, with
    // the socket's descriptor (to ask who listens at the other end).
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
