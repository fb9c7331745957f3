// Event-driven TCP sockets on the Qt event loop: non-blocking POSIX
// descriptors watched by QSocketNotifier, IPv4 only.
//
// Two classes:
//   TcpListener  listens on an address and port and hands every accepted
//                descriptor to its onAccept callback.
//   TcpSocket    one connection (adopted from a listener or connected out),
//                with data-available, data-sent, connected and
//                session-closed callbacks, a write queue that also takes
//                file regions (sendfile), half-close, close after the queued
//                output is written, and abort.
//
// Rules of use
// - Objects live on the thread that created them and are only touched there.
// - Callbacks are plain std::function members; set them before use. A
//   callback may delete the object that called it, or any other object:
//   the socket checks that it is still alive before touching itself again.
// - Nothing blocks: connect, accept, read and write never wait. Names given
//   as addresses are resolved with getaddrinfo (that may block); pass
//   numeric addresses on hot paths.
// - Reading is pull-based: onDataAvailable is called while the kernel has
//   data for the socket; the handler calls receive() until it returns 0
//   (nothing more now) or -1 (the peer closed or an error). A handler may
//   stop early (a fair budget): the notification comes again on the next
//   loop round as long as data is waiting. setReadEnabled(false) pauses.
// - Writing is push-based: send()/sendFile() queue output and write as much
//   as the kernel takes at once; the rest goes out as the socket becomes
//   writable. onDataSent fires once the queue is empty after a send (or,
//   with setSentLowWater, once it is that short), always from a later loop
//   round, never inside send() (so a block loop driven by onDataSent can't
//   recurse).
// - onSessionClosed fires exactly once per connection: when the peer closes
//   or resets it, on a write error, after a failed connect, and also when
//   the owner calls close() or abort() (then before that call returns).
//   The destructor closes silently.
// - SIGPIPE is ignored process-wide on first use (writes to a closed peer
//   come back as EPIPE instead).
#pragma once

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/iothreads.h"

#include <netinet/in.h>

class QSocketNotifier;

namespace pellom {

// errno value -> text (strerror); 0 gives "No error".
std::string SocketErrorText(int error);

// Port of a service name or number: "ftp" 21, "ftp-data" 20, a number
// 0-65535, other names through the services database; -1 when unknown.
int ResolveServicePort(const std::string& service);

// IPv4 address text (dotted quad, or a host name through the resolver) to
// an address in network byte order. Empty text and "0.0.0.0" are INADDR_ANY.
bool ResolveIPv4(const std::string& host, uint32_t& addressNetworkOrder);

// Dotted-quad text of an address in network byte order.
std::string IPv4ToText(uint32_t addressNetworkOrder);

// Listening descriptors (non-blocking, close-on-exec, backlog as given) for
// TcpListener::adoptListening; each returns the descriptor or -errno.
// On an IPv6 address ("::1", "::" for all; -EINVAL when address is none).
int OpenListeningSocket6(const std::string& address, int port, int backlog);
// A Unix-domain stream socket at path whose file gets mode (who may
// connect). The folder is the caller's to choose: one only its owner can
// write. A socket file left there by a program that ended is replaced; one
// that somebody answers on gives -EADDRINUSE, anything else at path -EEXIST.
int OpenLocalListeningSocket(const std::string& path, unsigned mode, int backlog);
// A connected Unix-domain stream socket (non-blocking, close-on-exec) to
// path, or -errno (-ENAMETOOLONG for a path that does not fit one).
int ConnectLocalStream(const std::string& path);

class SocketError : public std::runtime_error {
public:
    SocketError(int code, const std::string& what) : std::runtime_error(what), code_(code) { }
    int code() const { return code_; }

private:
    int code_;
};

class TcpListener : public QObject {
public:
    explicit TcpListener(QObject* parent = nullptr);
    ~TcpListener() override;

    // Binds (SO_REUSEADDR) and listens. Address "" or "0.0.0.0" = any; port
    // is a number or a service name, "0" = any free port. Throws SocketError
    // (the errno and its text) on failure. Closes an earlier listen first.
    static constexpr int kDefaultBacklog = 511;
    void listen(const std::string& address, const std::string& port, int backlog = kDefaultBacklog);
    // Listens on a free port of the local port range (random tries, then
    // port 0). Cheaper than port 0 when many connections are in TIME_WAIT.
    // Connections queued before this call (on a listener made ahead) are
    // dropped: only those that arrive afterwards are accepted.
    void listenAnyPort(const std::string& address, int backlog = kDefaultBacklog);
    // Takes over a bound, listening descriptor of any stream family (IPv6,
    // a Unix socket; see OpenListeningSocket6 and OpenLocalListeningSocket);
    // port is what localPort() tells. Closes an earlier listen first.
    void adoptListening(int fd, uint16_t port = 0);
    void close();
    bool isListening() const { return fd_ >= 0; }
    int handle() const { return fd_; }
    uint16_t localPort() const;
    // The numeric address (IPv4 or IPv6), or a Unix socket's path.
    std::string localAddress() const;

    // Pause or resume accepting (connections wait in the backlog).
    void setAcceptEnabled(bool enabled);

    // Threaded I/O: accept on the pool thread of this group key (see
    // platform/iothreads.h); callbacks still come on this object's thread.
    // Takes effect at the next listen; ignored when the pool is off.
    void setIoGroup(const void* key) { ioKey_ = key; }
    static void ioEvents(const std::shared_ptr<io::IoCore>& core); // internal

    // Each accepted connection: a non-blocking, close-on-exec descriptor that
    // the callee now owns. fd -1 with an errno reports an accept failure
    // (after EMFILE/ENFILE accepting pauses briefly). Without a callback
    // accepted descriptors are closed.
    std::function<void(int fd, int error)> onAccept;
    // Optional: refuse a connection before it is handed over (its descriptor
    // is closed and listening goes on). Peer address in network byte order.
    std::function<bool(uint32_t peerAddress, uint16_t peerPort)> acceptFilter;
    // Optional, for a listener that keeps descriptors of its own for its
    // connections (not the program's shared reserve, which refuses new
    // connections while descriptors are short): when accept runs out of
    // descriptors it is asked to free one, and accept is tried again when
    // it did (true); otherwise the waiting connections are shed as usual.
    std::function<bool()> freeDescriptor;

private:
    void onReadable();
    void takeListening(int fd, uint16_t port);
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::shared_ptr<bool> alive_;
    const void* ioKey_ = nullptr;
    std::shared_ptr<io::IoCore> core_;
    bool acceptEnabled_ = true;
    bool anyPort_ = false;
    uint16_t port_ = 0;
};

class TcpSocket : public QObject {
public:
    enum class State { Closed, Connecting, Connected };

    explicit TcpSocket(QObject* parent = nullptr);
    ~TcpSocket() override;

    // Takes over a connected descriptor (from TcpListener::onAccept). An open
    // descriptor held before is closed silently.
    void adopt(int fd);

    // Creates the descriptor if needed and binds it (SO_REUSEADDR) before
    // connectTo. Returns 0 or the errno (EACCES, EADDRINUSE...), so the
    // caller can fall back to port 0.
    int bind(const std::string& address, uint16_t port);
    // Non-blocking connect. Returns 0 when under way; onConnected(error)
    // follows from the loop (error 0 = connected). A failed connect reports
    // onConnected(error) and then onSessionClosed(error). A non-zero return
    // (bad address) means no callback will come.
    int connectTo(const std::string& address, uint16_t port);

    // >0 bytes read, 0 nothing more now, -1 closed or failed (error() holds
    // the errno, 0 for an orderly close); onSessionClosed follows.
    int64_t receive(char* buffer, size_t length);
    // receive() without the copy: moves up to length bytes into the pipe
    // (splice). The same results as receive(), and two of its own:
    // kUseReceive when bytes are already buffered in memory (or the end is
    // known), kCannotSplice when the kernel refuses to splice this socket.
    static constexpr int64_t kUseReceive = -2;
    static constexpr int64_t kCannotSplice = -3;
    int64_t receiveToPipe(int pipeFd, size_t length);
    void setReadEnabled(bool enabled);
    // Throws away what has arrived and not been read, without reporting the
    // end of the stream (before a close, so that unread input doesn't turn
    // the close into a reset).
    void discardInput();
    bool readEnabled() const { return readEnabled_; }

    // Queues bytes (copied) and writes what the kernel takes now.
    void send(const char* data, size_t length);
    void send(std::string_view data) { send(data.data(), data.size()); }
    // Queues length bytes of an open file from offset, sent with sendfile.
    // The descriptor stays the caller's and must stay open until the region
    // is written (onDataSent with no low-water mark) or the close. A read
    // failure of the file (or an early end) aborts the connection with that
    // error.
    void sendFile(int fileFd, int64_t offset, int64_t length);
    // Bytes queued and not yet handed to the kernel.
    int64_t pendingOutput() const;
    bool allSent() const { return pendingOutput() == 0; }
    // onDataSent comes as soon as no more than bytes are queued, so that a
    // sender queuing one block per call keeps the kernel fed across blocks.
    // 0 (the default, and again after a close): once everything is written.
    void setSentLowWater(int64_t bytes);
    int64_t sentLowWater() const { return sentLowWater_; }

    // Half-closes the sending direction once the queued output is written.
    void shutdownWrite();
    // Stops the receiving direction now (further data is discarded by the kernel).
    void shutdownRead();
    // Closes once the queued output is written (at once when nothing is queued).
    void closeWhenSent();
    // Closes now; queued output is dropped. Fires onSessionClosed(0) when
    // the socket was connected or connecting.
    void close();
    // Resets the connection (RST) now; fires onSessionClosed(0) like close().
    void abort();

    State state() const { return state_; }
    bool isConnected() const { return state_ == State::Connected; }
    int handle() const { return fd_; }
    int error() const { return error_; }
    void setNoDelay(bool on);

    std::string localAddress() const;
    uint16_t localPort() const;
    uint32_t localAddressRaw() const; // network byte order, 0 when unknown
    std::string peerAddress() const;
    uint16_t peerPort() const;
    uint32_t peerAddressRaw() const; // network byte order, 0 when unknown

    std::function<void()> onDataAvailable;
    std::function<void(int error)> onDataSent;
    std::function<void(int error)> onConnected;
    std::function<void(int error)> onSessionClosed;

    // Threaded I/O: the socket's system calls run on the pool thread of
    // this group key (sockets of one key keep their relative order); the
    // callbacks still come on this object's thread. Takes effect at the
    // next adopt or connectTo; ignored when the pool is off.
    void setIoGroup(const void* key) { ioKey_ = key; }
    static void ioEvents(const std::shared_ptr<io::IoCore>& core); // internal

private:
    void ensureNotifiers();
    void armReadNotifier();
    void onReadable();
    void onWritable();
    void watchStream();
    void onStreamReadable();
    int flush(); // 0, or the errno that ended the connection
    void updateWriteNotifier();
    void notifySent(const std::shared_ptr<bool>& alive);
    void reportLowWaterLater();
    void finishClose(int error, bool notify);
    void scheduleFinish();
    void closeDescriptor();

    int fd_ = -1;
    State state_ = State::Closed;
    int error_ = 0;
    QSocketNotifier* readN_ = nullptr;
    QSocketNotifier* writeN_ = nullptr;
    bool readEnabled_ = true;
    // Threaded I/O: a stream the owner reads itself and, once it is empty,
    // waits for with its own notifier (one wake-up per batch, not two).
    bool streamWatch_ = false;
    std::deque<io::OutChunk> queue_;
    int64_t pending_ = 0;
    int64_t sentLowWater_ = 0;
    bool lowWaterQueued_ = false;
    bool sentNotifyPending_ = false;
    bool shutdownWritePending_ = false;
    bool closeWhenSent_ = false;
    bool eof_ = false; // receive() saw the end or an error
    bool finishQueued_ = false;
    int dispatchDepth_ = 0;
    std::shared_ptr<bool> alive_;
    const void* ioKey_ = nullptr;
    std::shared_ptr<io::IoCore> core_;
    // Addresses of a connected socket don't change: asked once.
    bool cachedAddress(bool peer, sockaddr_in& sa) const;
    mutable bool peerCached_ = false;
    mutable bool localCached_ = false;
    mutable sockaddr_in peerSa_{};
    mutable sockaddr_in localSa_{};
};

} // namespace pellom
