// Socket I/O on a small pool of threads, for TcpSocket and TcpListener in
// threaded mode (setIoGroup). The socket objects, their callbacks and all
// protocol work stay on the thread that owns them (the Qt loop thread that
// used the pool first); only the system calls that move bytes, accept,
// connect and close run on the pool threads, each with its own epoll set.
//
// Per descriptor one IoCore is shared by the owner and one pool thread;
// every field below the mutex is touched only under it. The pool thread
// owns the descriptor from registration on and is the only one that
// closes it, so an owner holding the lock always sees a valid descriptor
// or -1. Events for the owner are flags in the core; the pool queues the
// core for the owner thread, which picks them up in one batch per wake-up.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <vector>

namespace pellom {

class TcpSocket;
class TcpListener;

// The cores this process may run on (its affinity, as taskset or a
// container's CPU set leave it), at least 1: what thread counts follow.
int UsableCores();

namespace io {

class Loop;
class Owner;

struct OutChunk {
    std::string data; // memory chunk when fileFd < 0
    size_t offset = 0;
    int fileFd = -1;
    int64_t fileOffset = 0;
    int64_t fileLeft = 0;
};

struct InChunk {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t beg = 0; // [beg, end) unread
    size_t end = 0;
};
constexpr size_t kInChunk = 4096;

struct Accepted {
    int fd;
    uint32_t address; // network byte order
    uint16_t port;
};

// A lock that spins a little before it sleeps: what it guards takes a few
// instructions, and a futex sleep and wake-up cost far more than the wait.
class Mutex {
public:
    Mutex()
    {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~Mutex() { pthread_mutex_destroy(&m_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

private:
    pthread_mutex_t m_;
};

struct IoCore {
    Mutex m;
    int fd = -1;
    Loop* loop = nullptr;
    std::shared_ptr<Owner> owner;
    bool listener = false;
    bool acceptOne = false; // a passive-mode listener: one connection expected

    // Owner side (owner thread only, no lock needed).
    TcpSocket* sock = nullptr;
    TcpListener* lst = nullptr;
    bool onOwnerList = false; // guarded by the pool's owner-queue mutex

    // Requests from the owner.
    bool registered = false;
    bool closeReq = false;
    bool resetReq = false; // RST on close
    bool closeWhenSent = false;
    bool shutdownWrAfter = false;
    bool readEnabled = true;
    bool acceptEnabled = true;
    bool connecting = false;
    bool onLoopList = false; // guarded by the loop's mutex
    uint32_t armed = 0;
    bool inEpoll = false;
    bool hup = false;         // the peer hung up or the socket failed
    int64_t backoffUntil = 0; // accept pause after EMFILE (ms, monotonic)

    // Output.
    std::deque<OutChunk> out;
    int64_t pending = 0;
    bool sentWanted = false;
    int64_t sentLowWater = 0; // the sent event comes once pending is this low

    // Input.
    // Unread input in small chunks, oldest first (command lines). Once a
    // read fills a chunk the connection is a stream (an upload): from then
    // on the owner reads it straight into its own buffer when the pool
    // thread says it is readable (ownerTurn), which saves a copy per byte.
    std::deque<InChunk> in;
    std::unique_ptr<char[]> spareChunk; // the last emptied chunk, for the next read
    bool bulk = false;
    bool ownerTurn = false;
    int64_t inBytes = 0;
    bool inEof = false;
    int inErr = 0;
    bool inPaused = false; // stopped reading: buffer full

    // Events for the owner.
    bool evRead = false;
    bool evSent = false;
    bool evConnected = false;
    int connErr = 0;
    bool evClosed = false;
    int closedErr = 0;
    std::vector<Accepted> accepted;
    bool evAcceptErr = false;
    int acceptErr = 0;
};

// True when a sender with this low-water mark (0: none) hears of its output
// now, before the queue is empty.
inline bool UnderLowWater(int64_t pending, int64_t lowWater)
{
    return lowWater > 0 && pending <= lowWater;
}

// Buffered input above which a socket stops reading until the owner takes some.
constexpr int64_t kInputHighWater = 4 << 20;

// True when threaded mode is available here: PELLOM_IO_THREADS is not 0
// and this thread runs a Qt event loop.
bool Enabled();
// Ties a new core to this thread (its owner) and to the pool thread of a
// group key (sockets of one key share one thread, so their output keeps
// its order).
void Bind(IoCore& core, const void* key);
// Hands the core to its loop: registration, output, close and mask changes
// are applied there.
void Attention(const std::shared_ptr<IoCore>& core);
// Queues the core for the owner thread (from a pool thread or the owner).
void NotifyOwner(const std::shared_ptr<IoCore>& core);

// Inside a batch (on the owner thread) pool threads are woken once, at its
// end, instead of at every request. Socket events already come in batches;
// other owner-side work that sends on many sockets can open one.
class Batch {
public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

private:
    Owner* owner_ = nullptr;
};

// Writes queued output (memory, or file regions with sendfile) until the
// kernel takes no more or budget bytes went out; drops what was written and
// lowers pending. 0, or the errno that ended the connection (EIO when a
// file ended before its queued length).
int FlushOutput(int fd, std::deque<OutChunk>& out, int64_t& pending, int64_t budget);
// Takes one waiting connection (non-blocking, close-on-exec): its descriptor
// and peer, or -errno; EAGAIN when none waits. Aborted ones are skipped.
int AcceptConnection(int listenFd, sockaddr_in& peer);
// An accept error after which the connection stays in the backlog and a
// retry should wait a little (out of descriptors or memory).
inline bool AcceptOutOfResources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Queues a copy of memory output, joining small pieces into one chunk.
void QueueOutput(std::deque<OutChunk>& out, const char* data, size_t length);

// A listening socket on addr (network order) and port (0: any), or -errno.
int OpenListeningSocket(uint32_t addr, int port, int backlog, uint16_t& bound);
// The same on a random free port of the local port range.
int OpenAnyPortListener(uint32_t addr, int backlog, uint16_t& bound);
// A ready listener on a random port of addr, made ahead by a pool thread
// (so that a passive-mode command costs the protocol thread no bind);
// false when none is ready. The pool refills itself.
bool TakeListener(uint32_t addr, int& fd, uint16_t& port);

} // namespace io
} // namespace pellom
