/*
 * Wraps POSIX sockets behind Winsock-style error codes, with time-outs, cancellation, simple byte
 * streams, a client connect with reply reading, and listener sockets. Failures from errno or
 * getaddrinfo are mapped to a Winsock code through the error table and thrown as EWinsockError.
 * Each blocking socket operation takes a Busy guard, starts the socket's time counter and loops
 * over non-blocking calls, waiting in WaitFor, which polls the descriptor together with an eventfd
 * that Cancel writes to. An optional per-thread wait hook runs between short poll slices.
 * Listeners either attach each accepted connection to one data socket or hand it to a
 * TmsServerThread on its own thread, tracked in a locked list and reaped later.
 */
#include "net/socket.h"

#include "common/serverutils.h"
#include "platform/fdreserve.h"
#include "platform/localaddresses.h"
#include "platform/report.h"
#include "platform/socket.h"
#include "platform/text.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

// ------------------------------------------------------------ error table

namespace {

// One row per Winsock-style code: its text and the POSIX errno values or
// resolver results that mean it on this system.
struct ErrorRow {
    // The Winsock-style number callers see and that FindRow and WinsockErrorText look up.
    int code;
    const char* text;
    // Up to three errno values meaning this code; unused slots stay zero and are skipped by
    // WinsockCodeFromErrno.
    int errnos[3];
    // The getaddrinfo result meaning this code, or zero when the row has none.
    int eai;
};

#ifndef EAI_NODATA
// Defined only when the system headers lack it, so the 11004 row can name it.
#define EAI_NODATA (-5)
#endif
#ifndef EAI_ADDRFAMILY
// Defined only when the system headers lack it, so WinsockCodeFromResolver can compare against it.
#define EAI_ADDRFAMILY (-9)
#endif

// Searched linearly in order, so the first row that lists an errno or resolver result wins; the
// 10000 row lists no errno and is reached only by code lookup.
const ErrorRow kErrors[] = {
    {10000, "[0] No Error", {}, 0},
    {10004, "[10004] Interrupted function call", {EINTR}, 0},
    {10009, "[10009] Bad file number", {EBADF}, 0},
    {10013, "[10013] Permission denied.", {EACCES, EPERM}, 0},
    {10014, "[10014] Bad address", {EFAULT}, 0},
    {10022, "[10022] Invalid argument", {EINVAL}, 0},
    {10024, "[10024] Too many open files", {EMFILE, ENFILE}, 0},
    {10035, "[10035] Resource temporarily not available", {EAGAIN, EWOULDBLOCK}, 0},
    {10036, "[10036] Operation now in progress", {EINPROGRESS}, 0},
    {10037, "[10037] Operation already in progress", {EALREADY}, 0},
    {10038, "[10038] Socket operation on non-socket", {ENOTSOCK}, 0},
    {10039, "[10039] Destination address required", {EDESTADDRREQ}, 0},
    {10040, "[10040] Message too long", {EMSGSIZE}, 0},
    {10041, "[10041] Protocol wrong type for socket", {EPROTOTYPE}, 0},
    {10042, "[10042] Bad protocol option", {ENOPROTOOPT}, 0},
    {10043, "[10043] Protocol not supported", {EPROTONOSUPPORT}, 0},
    {10044, "[10044] Socket type not supported", {ESOCKTNOSUPPORT}, 0},
    {10045, "[10045] Operation not supported", {EOPNOTSUPP}, 0},
    {10046, "[10046] Protocol family not supported", {EPFNOSUPPORT}, EAI_FAMILY},
    {10047, "[10047] Address family not supported by protocol family", {EAFNOSUPPORT}, 0},
    {10048, "[10048] Address already in use", {EADDRINUSE}, 0},
    {10049, "[10049] Cannot assign requested address", {EADDRNOTAVAIL}, 0},
    {10050, "[10050] Network is down", {ENETDOWN}, 0},
    {10051, "[10051] Network is unreachable", {ENETUNREACH}, 0},
    {10052, "[10052] Network dropped connection or reset", {ENETRESET}, 0},
    {10053, "[10053] Software caused connection abort", {ECONNABORTED}, 0},
    // A send to a peer that has gone gives EPIPE here, reset on Windows.
    {10054, "[10054] Connection reset by peer", {ECONNRESET, EPIPE}, 0},
    {10055, "[10055] No buffer space available", {ENOBUFS, ENOMEM}, EAI_MEMORY},
    {10056, "[10056] Socket is already connected", {EISCONN}, 0},
    {10057, "[10057] Socket is not connected", {ENOTCONN}, 0},
    {10058, "[10058] Can't send after socket shutdown", {ESHUTDOWN}, 0},
    {10059, "[10059] Too many references, can't splice", {ETOOMANYREFS}, 0},
    {10060, "[10060] Connection timed out", {ETIMEDOUT}, 0},
    {10061, "[10061] Connection refused", {ECONNREFUSED}, 0},
    {10062, "[10062] Too many levels of symbolic links", {ELOOP}, 0},
    {10063, "[10063] File name too long", {ENAMETOOLONG}, 0},
    {10064, "[10064] Host is down", {EHOSTDOWN}, 0},
    {10065, "[10065] No Route to Host", {EHOSTUNREACH}, 0},
    {10066, "[10066] Directory not empty", {ENOTEMPTY}, 0},
    {10067, "[10067] Too many processes", {}, 0},
    {10068, "[10068] Too many users", {EUSERS}, 0},
    {10069, "[10069] Disc Quota Exceeded", {EDQUOT}, 0},
    {10070, "[10070] Stale NFS file handle", {ESTALE}, 0},
    {10071, "[10071] Too many levels of remote in path", {EREMOTE}, 0},
    {10091, "[10091] Network subsystem is unavailable", {}, 0},
    {10092, "[10092] WINSOCK DLL Version out of range", {}, 0},
    {10093, "[10093] Successful WSAStartup() not yet performed", {}, 0},
    {10094, "[10094] Graceful shutdown in progress", {}, 0},
    {11001, "[11001] Host not found", {}, EAI_NONAME},
    {11002, "[11002] Non-Authoritative Host not found", {}, EAI_AGAIN},
    {11003, "[11003] Non-Recoverable errors: FORMERR, REFUSED, NOTIMP", {}, EAI_FAIL},
    {11004, "[11004] Valid name, no data record of requested type", {}, EAI_NODATA},
};

// Linear search by code; nullptr when no row matches, which WinsockErrorText turns into a generic
// text.
const ErrorRow* FindRow(int code)
{
    for (const auto& r : kErrors)
        if (r.code == code)
            return &r;
    return nullptr;
}

// Steady clock, so deadlines do not move when the wall clock is changed.
int64_t MonoNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Always throws: the errno is mapped to a code and raised as EWinsockError.
[[noreturn]] void RaiseErrno(int err)
{
    Winsock().RaiseError(WinsockCodeFromErrno(err));
}

// Each thread has its own hook, so waits on a thread only pump that thread's chosen loop.
thread_local WaitHook tHook;
// Set while the hook runs, so a socket waited on from inside the hook polls without calling the
// hook again.
thread_local bool tInHook = false;

// Upper bound for one poll while the hook is in use, so the hook runs about every 20 ms during a
// long wait.
constexpr int kHookSliceMs = 20;
constexpr int kChunk = 32768;

// The buffer is zeroed first, so a failed conversion yields an empty string.
std::string DottedOf(const sockaddr_in& sa)
{
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    return buf;
}

// Fills sa with the local address, or the peer's when peer is true; false for no handle, a failed
// call or a non-IPv4 family, which the callers turn into an empty string or port 0.
bool SockName(int fd, bool peer, sockaddr_in& sa)
{
    if (fd < 0)
        return false;
    socklen_t len = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return r == 0 && sa.sin_family == AF_INET;
}

// Flags are left alone when they cannot be read or already include O_NONBLOCK.
void SetNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

} // namespace

// Returns the code of the first row listing err; for example EPIPE gives 10054 and EAGAIN gives
// 10035. Zero stays zero.
int WinsockCodeFromErrno(int err)
{
    if (err == 0)
        return 0;
    for (const auto& r : kErrors)
        for (int e : r.errnos)
            if (e != 0 && e == err)
                return r.code;
    // Its own number, which no documented code uses (10000 + errno could
    // land on one: ENODATA would read "[10061] Connection refused").
    return err;
}

// EAI_SYSTEM defers to errno and EAI_ADDRFAMILY reads as 11004; otherwise the row with a matching
// eai column is used, and any result no row lists becomes 11003. For example EAI_NONAME gives
// 11001.
int WinsockCodeFromResolver(int eai)
{
    if (eai == 0)
        return 0;
    if (eai == EAI_SYSTEM)
        return WinsockCodeFromErrno(errno);
    if (eai == EAI_ADDRFAMILY)
        return 11004;
    for (const auto& r : kErrors)
        if (r.eai != 0 && r.eai == eai)
            return r.code;
    return 11003;
}

// For example 10061 gives "[10061] Connection refused", while 5, which no row has, gives "Winsock
// error no 5".
std::string WinsockErrorText(int code)
{
    if (const ErrorRow* r = FindRow(code))
        return r->text;
    return "Winsock error no " + std::to_string(code);
}

// -------------------------------------------------------------- wait hook

WaitHook SetThreadWaitHook(WaitHook hook)
{
    // The previous hook is returned so the caller can put it back later.
    WaitHook old = std::move(tHook);
    tHook = std::move(hook);
    return old;
}

// The installed hook checks for an application object each time it runs, so it does nothing before
// one exists or after it is gone.
void UseQtEventsInWaits()
{
    SetThreadWaitHook([] {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
    });
}

// ---------------------------------------------------------------- winsock

TmsWinsock& Winsock()
{
    // Function-local static: one instance shared by all callers, built on first use.
    static TmsWinsock w;
    return w;
}

uint32_t TmsWinsock::DottedToAddr(const std::string& text) const
{
    in_addr a{};
    if (text.empty() || inet_aton(text.c_str(), &a) == 0)
        return INADDR_NONE;
    return a.s_addr;
}

// Text that already parses as an IPv4 address is returned unchanged without a lookup; otherwise
// the first IPv4 result is returned. A resolver failure raises its mapped code, and a result list
// without IPv4 raises 11004.
std::string TmsWinsock::ResolveHost(const std::string& host) const
{
    in_addr a{};
    if (!host.empty() && inet_aton(host.c_str(), &a) != 0)
        return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int r = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (r != 0)
        RaiseError(WinsockCodeFromResolver(r));
    std::string out;
    for (addrinfo* p = res; p; p = p->ai_next)
        if (p->ai_family == AF_INET) {
            out = DottedOf(*reinterpret_cast<sockaddr_in*>(p->ai_addr));
            break;
        }
    // The list is freed before the possible throw below, so it is released on both paths.
    freeaddrinfo(res);
    if (out.empty())
        RaiseError(11004);
    return out;
}

void TmsWinsock::RaiseError(int code) const
{
    throw EWinsockError(code, WinsockErrorText(code));
}

std::string TmsWinsock::LocalHostName() const
{
    // One byte is held back from gethostname so the zeroed last byte keeps a truncated name
    // terminated.
    char buf[128] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        RaiseErrno(errno);
    return buf;
}

std::string TmsWinsock::FirstLocalAddress() const
{
    return FirstLocalIPv4();
}

// ----------------------------------------------------------- time counter

void TmsTimeCounter::Start()
{
    TimedOut = false;
    running_ = true;
    // Limit is in seconds with a floor of one; for example Limit 0 gives a deadline one second
    // from now.
    int lim = Limit > 0 ? Limit : 1;
    deadlineNs_ = MonoNs() + int64_t(lim) * 1000000000LL;
}

void TmsTimeCounter::StartMs(int ms)
{
    TimedOut = false;
    running_ = true;
    // Negative values clamp to zero, so the counter is already expired at the next check.
    deadlineNs_ = MonoNs() + int64_t(std::max(ms, 0)) * 1000000LL;
}

void TmsTimeCounter::Restart()
{
    // Rearms the full Limit from now; transfers call it after each chunk, so the time-out bounds a
    // stall rather than the whole transfer.
    Start();
}

void TmsTimeCounter::Stop()
{
    // TimedOut is kept; a stopped counter just no longer sets it.
    running_ = false;
}

bool TmsTimeCounter::Expired()
{
    // Sticky: once set, TimedOut stays true until Start or StartMs clears it.
    if (running_ && MonoNs() >= deadlineNs_)
        TimedOut = true;
    return TimedOut;
}

int TmsTimeCounter::RemainingMs() const
{
    if (!running_)
        return 0;
    int64_t left = deadlineNs_ - MonoNs();
    if (left <= 0)
        return 0;
    // Rounds up, so 1.2 ms left gives 2 and poll never gets 0 while time remains.
    return int((left + 999999) / 1000000);
}

// ---------------------------------------------------------------- streams

void TmsMemoryStream::Seek(int64_t pos)
{
    // Clamped, so seeking past the end lands at the end instead of growing the data.
    pos_ = std::clamp<int64_t>(pos, 0, int64_t(data_.size()));
}

int64_t TmsMemoryStream::Read(char* buf, int64_t len)
{
    // Reads only what remains after the position; zero at the end.
    int64_t n = std::min<int64_t>(len, int64_t(data_.size()) - pos_);
    if (n <= 0)
        return 0;
    std::memcpy(buf, data_.data() + pos_, size_t(n));
    pos_ += n;
    return n;
}

void TmsMemoryStream::Write(const char* buf, int64_t len)
{
    if (len <= 0)
        return;
    // Writing past the end grows the data; writing inside it overwrites in place.
    if (pos_ + len > int64_t(data_.size()))
        data_.resize(size_t(pos_ + len));
    std::memcpy(data_.data() + pos_, buf, size_t(len));
    pos_ += len;
}

namespace {
[[noreturn]] void RaiseFile(const std::string& what, const std::string& path, int err)
{
    throw EmsError(what + " " + path + ": " + std::strerror(err));
}
} // namespace

TmsFileStream::TmsFileStream(const std::string& path, Mode mode) : path_(path)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case OpenRead: flags |= O_RDONLY; break;
    case OpenReadWrite: flags |= O_RDWR; break;
    case Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    // The mode 0644 matters only when Create makes a new file.
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0)
        RaiseFile(mode == Create ? "Cannot create file" : "Cannot open file", path, errno);
}

TmsFileStream::~TmsFileStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int64_t TmsFileStream::Size()
{
    struct stat st { };
    if (fstat(fd_, &st) != 0)
        RaiseFile("Cannot read size of", path_, errno);
    return int64_t(st.st_size);
}

int64_t TmsFileStream::Position()
{
    off_t p = lseek(fd_, 0, SEEK_CUR);
    if (p < 0)
        RaiseFile("Seek error in", path_, errno);
    return int64_t(p);
}

void TmsFileStream::Seek(int64_t pos)
{
    if (lseek(fd_, off_t(pos), SEEK_SET) < 0)
        RaiseFile("Seek error in", path_, errno);
}

int64_t TmsFileStream::Read(char* buf, int64_t len)
{
    for (;;) {
        // May return fewer than len bytes and returns 0 at end of file; an interrupted read is
        // retried.
        ssize_t r = ::read(fd_, buf, size_t(len));
        if (r >= 0)
            return r;
        if (errno != EINTR)
            RaiseFile("Read error in", path_, errno);
    }
}

void TmsFileStream::Write(const char* buf, int64_t len)
{
    // Loops over partial writes until every byte is written, retrying interrupted calls.
    while (len > 0) {
        ssize_t r = ::write(fd_, buf, size_t(len));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            RaiseFile("Write error in", path_, errno);
        }
        buf += r;
        len -= r;
    }
}

// ------------------------------------------------------------ socket base

TmsSocketBase::TmsSocketBase()
{
    // The eventfd is the cancel signal that poll watches next to the socket, so Cancel wakes a
    // waiting thread at once.
    cancelFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (cancelFd_ < 0)
        RaiseErrno(errno);
    // The counter's Limit follows timeOut_; SetTimeOut keeps the two in step.
    counter_.Limit = timeOut_;
}

TmsSocketBase::~TmsSocketBase()
{
    CloseHandle();
    if (cancelFd_ >= 0)
        ::close(cancelFd_);
}

void TmsSocketBase::SetTimeOut(int seconds)
{
    timeOut_ = seconds;
    counter_.Limit = seconds;
}

void TmsSocketBase::SetBlockingMode(bool blocking)
{
    // The descriptor stays non-blocking; a blocking socket only keeps the
    // wait hook out of its waits (the time-out applies all the same).
    blocking_ = blocking;
}

// Marks an operation in progress under the lock and refuses to start one on a cancelled socket
// until ClearCancel runs.
TmsSocketBase::Busy::Busy(TmsSocketBase& s) : s_(s)
{
    std::lock_guard<std::mutex> g(s_.lock_);
    if (s_.cancelled_.load())
        throw EmsCanceledError();
    s_.busy_ = true;
}

// When Cancel arrived while busy, the close it deferred happens here; errno is saved and restored
// around the close so it still holds the operation's own error.
TmsSocketBase::Busy::~Busy()
{
    std::lock_guard<std::mutex> g(s_.lock_);
    s_.busy_ = false;
    if (s_.cancelled_.load() && s_.handle_ >= 0) {
        int e = errno;
        ::close(s_.handle_);
        s_.handle_ = -1;
        errno = e;
    }
}

// May be called from another thread: sets the flag, wakes waiters through the eventfd, then shuts
// the socket down if an operation holds it, so the descriptor stays open for that thread, or
// closes it right away when idle.
void TmsSocketBase::Cancel()
{
    std::lock_guard<std::mutex> g(lock_);
    cancelled_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(cancelFd_, &one, sizeof one);
    if (handle_ >= 0) {
        if (busy_) {
            // The waiting thread closes it when its operation ends.
            ::shutdown(handle_, SHUT_RDWR);
        } else {
            ::close(handle_);
            handle_ = -1;
        }
    }
}

void TmsSocketBase::ClearCancel()
{
    std::lock_guard<std::mutex> g(lock_);
    uint64_t v;
    // The eventfd is non-blocking, so the read fails once it is empty and ends the drain.
    while (::read(cancelFd_, &v, sizeof v) > 0) { }
    cancelled_.store(false);
}

void TmsSocketBase::CloseHandle()
{
    std::lock_guard<std::mutex> g(lock_);
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

// Replacing the handle closes a different previous descriptor; passing the same one keeps it.
void TmsSocketBase::SetHandleLocked(int fd)
{
    std::lock_guard<std::mutex> g(lock_);
    if (handle_ >= 0 && handle_ != fd)
        ::close(handle_);
    handle_ = fd;
}

// Polls in slices until the descriptor is ready, the counter expires or Cancel fires. A slice is
// the remaining time with a minimum of 1 ms, capped at 20 ms when the hook runs; for example 5 s
// left gives 20 ms polls with the hook between them, or one poll of up to 5000 ms without it.
// Error and hang-up bits count as ready so the next call reports them.
TmsSocketBase::WaitResult TmsSocketBase::WaitFor(short events)
{
    const bool useHook = !blocking_ && tHook && !tInHook;
    for (;;) {
        if (cancelled_.load())
            return WaitResult::Canceled;
        if (counter_.Expired())
            return WaitResult::TimedOut;
        int slice = counter_.RemainingMs();
        if (slice <= 0)
            slice = 1;
        if (useHook)
            slice = std::min(slice, kHookSliceMs);
        pollfd fds[2] = {{handle_, events, 0}, {cancelFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, slice);
        if (r < 0 && errno != EINTR)
            RaiseErrno(errno);
        // Checked again after poll because a write to the eventfd ends the poll early.
        if (cancelled_.load())
            return WaitResult::Canceled;
        if (r > 0 && (fds[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)))
            return WaitResult::Ready;
        if (useHook) {
            // Cleared on the exception path too, so later waits on this thread can still call the
            // hook.
            tInHook = true;
            try {
                tHook();
            } catch (...) {
                tInHook = false;
                throw;
            }
            tInHook = false;
        }
    }
}

void TmsSocketBase::RestAfterStep()
{
    // Pause is in milliseconds; zero or negative means no rest between steps.
    if (Pause < 0)
        return;
    if (Pause == 0 || cancelled_.load())
        return;
    // Sleeps by polling the eventfd, so Cancel cuts the rest short; the cancel itself is raised by
    // the caller's next check.
    pollfd p{cancelFd_, POLLIN, 0};
    int64_t end = MonoNs() + int64_t(Pause) * 1000000;
    for (;;) {
        // Whole milliseconds, so the loop ends once less than 1 ms remains.
        int64_t left = (end - MonoNs()) / 1000000;
        if (left <= 0 || cancelled_.load())
            return;
        ::poll(&p, 1, int(left));
    }
}

// Handles one failed call: EINTR returns for an immediate retry, EAGAIN waits for readiness and
// then returns for a retry, and anything else stops the counter and throws, as a cancel when
// Cancel was called and as the mapped errno otherwise.
void TmsSocketBase::RetryOrRaise(int err, short events)
{
    if (err == EINTR)
        return;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        WaitResult w = WaitFor(events);
        if (w != WaitResult::Ready)
            RaiseWaitEnd(w);
        return;
    }
    counter_.Stop();
    if (cancelled_.load())
        throw EmsCanceledError();
    RaiseErrno(err);
}

// Turns a non-ready wait into EmsTimedOutError or EmsCanceledError after stopping the counter.
void TmsSocketBase::RaiseWaitEnd(WaitResult r)
{
    counter_.Stop();
    if (r == WaitResult::TimedOut)
        throw EmsTimedOutError();
    throw EmsCanceledError();
}

std::string TmsSocketBase::LocalAddress() const
{
    // Locked so a Cancel on another thread cannot close the handle while it is being queried.
    std::lock_guard<std::mutex> g(lock_);
    sockaddr_in sa;
    return SockName(handle_, false, sa) ? DottedOf(sa) : std::string();
}
uint16_t TmsSocketBase::LocalPort() const
{
    std::lock_guard<std::mutex> g(lock_);
    sockaddr_in sa;
    return SockName(handle_, false, sa) ? ntohs(sa.sin_port) : 0;
}
std::string TmsSocketBase::PeerAddress() const
{
    std::lock_guard<std::mutex> g(lock_);
    sockaddr_in sa;
    return SockName(handle_, true, sa) ? DottedOf(sa) : std::string();
}

// ----------------------------------------------------------------- socket

int TmsSocket::DefaultLineBufferSize()
{
    return 32768;
}

TmsSocket::TmsSocket() = default;

TmsSocket::~TmsSocket()
{
    CloseHandle();
}

void TmsSocket::ResetState()
{
    // Also clears any earlier cancel and time-out, so a socket can be reused after Cancel.
    connected_ = false;
    peerClosed_ = false;
    ClearCancel();
    counter_.TimedOut = false;
    counter_.Stop();
}

// The socket takes over fd: it is closed by Close, by the destructor or when replaced. A negative
// fd leaves the socket unconnected.
void TmsSocket::Attach(int fd)
{
    ResetState();
    SetNonBlocking(fd);
    SetHandleLocked(fd);
    connected_ = fd >= 0;
}

void TmsSocket::SetPeerClosed()
{
    // OnDisconnected fires once per peer close until ResetState clears the flag.
    if (peerClosed_)
        return;
    peerClosed_ = true;
    if (OnDisconnected)
        OnDisconnected(this);
}

// Sends every byte or throws; no handle raises 10038. Each send call passes at most 1 GiB, and
// MSG_NOSIGNAL makes a gone peer report EPIPE, read as 10054, rather than raise a signal.
int64_t TmsSocket::SendBuf(const void* buf, int64_t len)
{
    Busy b(*this);
    if (handle_ < 0)
        Winsock().RaiseError(10038);
    const char* p = static_cast<const char*>(buf);
    int64_t sent = 0;
    counter_.Start();
    while (sent < len) {
        if (cancelled_.load())
            RaiseWaitEnd(WaitResult::Canceled);
        size_t n = size_t(std::min<int64_t>(len - sent, 1 << 30));
        ssize_t r = ::send(handle_, p + sent, n, TransferFlags | MSG_NOSIGNAL);
        if (r > 0) {
            sent += r;
            // Restarted after each partial send, so the time-out measures how long sending stalls.
            counter_.Restart();
            RestAfterStep();
            continue;
        }
        RetryOrRaise(errno, POLLOUT);
    }
    counter_.Stop();
    return sent;
}

void TmsSocket::SendLine(const std::string& text)
{
    // OnLineSent receives the text without the CRLF added here.
    std::string out = text;
    out += "\r\n";
    SendBuf(out.data(), int64_t(out.size()));
    if (OnLineSent)
        OnLineSent(this, text);
}

// Reads one line of at most LineBufferSize minus one bytes, terminator included. Returns true when
// an LF ended it, with LF and one CR stripped, and false when the peer closed first, leaving the
// partial line in text. For example "250 OK\r\n" gives "250 OK" and true. Reaching the cap without
// an LF throws "Line too long".
bool TmsSocket::ReadLineImpl(std::string& text)
{
    Busy b(*this);
    if (handle_ < 0)
        Winsock().RaiseError(10038);
    const size_t cap = size_t(std::max(LineBufferSize, 2) - 1);
    std::string line;
    bool gotLF = false;
    char chunk[4096];
    counter_.Start();
    for (;;) {
        if (cancelled_.load())
            RaiseWaitEnd(WaitResult::Canceled);
        size_t want = cap - line.size();
        if (want == 0) {
            counter_.Stop();
            throw EmsError("Line too long");
        }
        // Peek, then take only up to the LF: the next line stays in the socket.
        ssize_t r = ::recv(handle_, chunk, std::min(want, sizeof chunk), TransferFlags | MSG_PEEK);
        if (r > 0) {
            const char* lf = static_cast<const char*>(std::memchr(chunk, '\n', size_t(r)));
            // Takes through the LF, or all peeked bytes when the chunk has none.
            size_t take = lf ? size_t(lf - chunk) + 1 : size_t(r);
            ssize_t got;
            do {
                got = ::recv(handle_, chunk, take, TransferFlags);
            } while (got < 0 && errno == EINTR);
            if (got > 0) {
                line.append(chunk, size_t(got));
                counter_.Restart();
                if (line.back() == '\n') {
                    gotLF = true;
                    break;
                }
                RestAfterStep();
                continue;
            }
            // A zero from the real read then counts as peer closed and a negative one goes through
            // RetryOrRaise.
            r = got; // fall through to the checks below
        }
        if (r == 0) {
            SetPeerClosed();
            break;
        }
        RetryOrRaise(errno, POLLIN);
    }
    counter_.Stop();
    RestAfterStep();
    if (gotLF) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    text = line;
    if (OnLineReceived)
        OnLineReceived(this, text);
    return gotLF;
}

void TmsSocket::ReadLine(std::string& text)
{
    ReadLineImpl(text);
}

// Sends from start to end in 32 KiB reads and stops at the first short read, returning the bytes
// sent; an empty stream returns 0 without seeking. Each SendBuf takes its own guard and time-out.
// Progress is position over size, for example 16384 of 65536 gives 25.
int64_t TmsSocket::SendStream(TmsStream& stream, int64_t start)
{
    const int64_t size = stream.Size();
    if (size <= 0)
        return 0;
    stream.Seek(start);
    std::vector<char> buf(kChunk);
    int64_t total = 0;
    int64_t n;
    do {
        n = stream.Read(buf.data(), kChunk);
        SendBuf(buf.data(), n);
        total += n;
        if (OnTransferProgress) {
            int64_t pos = stream.Position();
            int perc = int(std::llround(double(pos) * 100.0 / double(size)));
            OnTransferProgress(this, perc, pos, -1);
        }
    } while (n == kChunk);
    return total;
}

// Writes into stream from start. A positive count stops after that many bytes; zero or negative
// reads until the peer closes. A socket that is not a stream socket stops after the first
// successful read. The percent is -1 when count is not positive.
int64_t TmsSocket::ReceiveStream(TmsStream& stream, int64_t count, int64_t start)
{
    Busy b(*this);
    if (handle_ < 0)
        Winsock().RaiseError(10038);
    stream.Seek(start);
    std::vector<char> buf(kChunk);
    int64_t total = 0;
    counter_.Start();
    for (;;) {
        if (cancelled_.load())
            RaiseWaitEnd(WaitResult::Canceled);
        size_t want = kChunk;
        if (count > 0)
            want = size_t(std::min<int64_t>(kChunk, count - total));
        ssize_t r = ::recv(handle_, buf.data(), want, TransferFlags);
        if (r > 0) {
            stream.Write(buf.data(), r);
            total += r;
            counter_.Restart();
            if (OnTransferProgress) {
                int64_t pos = stream.Position();
                int perc = count > 0 ? int(std::llround(double(pos) * 100.0 / double(count))) : -1;
                OnTransferProgress(this, perc, pos, -1);
            }
            if (!IsStreamSocket())
                break;
            if (count > 0 && total >= count)
                break;
            RestAfterStep();
            continue;
        }
        if (r == 0) {
            SetPeerClosed();
            break;
        }
        RetryOrRaise(errno, POLLIN);
    }
    counter_.Stop();
    return total;
}

void TmsSocket::Close()
{
    // The handle is taken under the lock and closed outside it; OnDisconnected fires only when
    // there was one, and a close error other than EINTR is thrown with the handle already cleared.
    int fd;
    {
        std::lock_guard<std::mutex> g(lock_);
        fd = handle_;
        handle_ = -1;
    }
    if (fd < 0)
        return;
    connected_ = false;
    int r = ::close(fd);
    if (r != 0 && errno != EINTR)
        RaiseErrno(errno);
    if (OnDisconnected)
        OnDisconnected(this);
}

// ---------------------------------------------------------- client socket

TmsClientSocket::TmsClientSocket() = default;

namespace {
// Number after the first ':' or -1 when it is none.
int PortAfterColon(const std::string& s, size_t colon)
{
    // Digits only, no sign, at most nine of them; anything else gives -1.
    constexpr IntegerSyntax kPort{.plus = false, .minus = false, .maxDigits = 9};
    return static_cast<int>(ParseInteger(std::string_view(s).substr(colon + 1), kPort).value_or(-1));
}
} // namespace

// Without a proxy, "host:port" is split: "mail:2525" sets port 2525, while "mail:abc" falls back
// to DefaultPort. With a proxy set the text is kept whole, colon included. Without a colon a
// positive DefaultPort replaces the port.
void TmsClientSocket::SetHost(const std::string& hostText)
{
    const std::string host = hostText; // may be host_ itself
    size_t colon = host.find(':');
    if (proxy_.empty() && colon != std::string::npos) {
        host_ = host.substr(0, colon);
        int p = PortAfterColon(host, colon);
        port_ = p >= 0 ? p : DefaultPort;
        return;
    }
    host_ = host;
    if (DefaultPort > 0)
        port_ = DefaultPort;
}

// The proxy port after a colon is 0 when missing or invalid. Clearing the proxy re-runs SetHost on
// host_, so a "host:port" stored while a proxy was set is split now.
void TmsClientSocket::SetProxy(const std::string& proxy)
{
    size_t colon = proxy.find(':');
    if (colon != std::string::npos) {
        proxy_ = proxy.substr(0, colon);
        int p = PortAfterColon(proxy, colon);
        proxyPort_ = p >= 0 ? p : 0;
        return;
    }
    proxy_ = proxy;
    proxyPort_ = 0;
    if (proxy.empty())
        SetHost(host_);
}

// The first three characters must parse as digits: "250-SIZE" gives 250, "25" gives -1.
int ThreeDigitReplyCode(const std::string& line)
{
    if (line.size() < 3)
        return -1;
    return static_cast<int>(ParseInteger(std::string_view(line).substr(0, 3), kDigitsOnly).value_or(-1));
}

int TmsClientSocket::ReplyCode(const std::string&)
{
    // The base treats every line as a positive code, so GetResponse takes any line with '-' at
    // index 3 as the start of a multi-line reply.
    return 1;
}

// Resets state, then connects through LocalPath when set, or else to the proxy when one is set or
// the host. The connect is non-blocking; an in-progress connect waits for writability under the
// time counter and reads SO_ERROR for the outcome. Any failure closes the handle and rethrows.
void TmsClientSocket::Connect()
{
    ResetState();
    if (OnConnecting)
        OnConnecting(this);
    if (!LocalPath.empty()) {
        ConnectLocal();
        return;
    }
    const std::string& target = proxy_.empty() ? host_ : proxy_;
    const int port = proxy_.empty() ? port_ : proxyPort_;
    if (target.empty())
        throw EmsError("Host property must be assigned");

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        RaiseErrno(errno);
    // Stored before the wait so a Cancel from another thread can shut it down.
    SetHandleLocked(fd);
    try {
        Busy b(*this);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = Winsock().DottedToAddr(Winsock().ResolveHost(target));
        if (!BindAddress.empty()) {
            sockaddr_in la{};
            la.sin_family = AF_INET;
            la.sin_addr.s_addr = Winsock().DottedToAddr(BindAddress);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0)
                RaiseErrno(errno);
        }
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (r != 0) {
            // EINTR is treated like in-progress: the connect goes on and the outcome is read from
            // SO_ERROR.
            if (errno != EINPROGRESS && errno != EINTR)
                RaiseErrno(errno);
            counter_.Start();
            WaitResult w = WaitFor(POLLOUT);
            if (w != WaitResult::Ready)
                RaiseWaitEnd(w);
            counter_.Stop();
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0)
                Winsock().RaiseError(WinsockCodeFromErrno(err));
        }
    } catch (...) {
        CloseHandle();
        throw;
    }
    connected_ = true;
    if (OnConnected)
        OnConnected(this);
}

void TmsClientSocket::ConnectLocal()
{
    const int fd = ConnectLocalStream(LocalPath);
    if (fd < 0) {
        // ConnectLocalStream reports failure as a negated errno.
        const int err = -fd;
        // No socket, nobody on it, or a queue that takes no more: no server.
        Winsock().RaiseError(WinsockCodeFromErrno(err == ENOENT || err == EAGAIN ? ECONNREFUSED : err));
    }
    SetHandleLocked(fd);
    connected_ = true;
    if (OnConnected)
        OnConnected(this);
}

// Reads a reply: when the first line has a positive code and '-' at index 3, lines are read until
// one carrying the same code with a space at index 3. For example "250-a", "250-b", "250 c"
// returns 250 with LastReply "250 c". A close before a complete line throws EmsServerError with
// the partial text or "Connection closed by peer".
int TmsClientSocket::GetResponse()
{
    bool complete = ReadLineImpl(LastReply);
    if (!complete)
        throw EmsServerError(LastReply.empty() ? "Connection closed by peer" : LastReply);
    const int code = ReplyCode(LastReply);
    if (code > 0 && LastReply.find('-') == 3) {
        for (;;) {
            complete = ReadLineImpl(LastReply);
            if (!complete)
                throw EmsServerError(LastReply.empty() ? "Connection closed by peer" : LastReply);
            if (ReplyCode(LastReply) == code && LastReply.find(' ') == 3)
                break;
        }
    }
    return code;
}

// -------------------------------------------------------------- listeners

TmsListenerSocketBase::TmsListenerSocketBase() = default;
TmsListenerSocketBase::~TmsListenerSocketBase() = default;

void TmsListenerSocketBase::Listen()
{
    // Clears an earlier cancel so the new listening socket is not refused by Busy.
    ClearCancel();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        RaiseErrno(errno);
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(Port));
    sa.sin_addr.s_addr = Address.empty() ? htonl(INADDR_ANY) : Winsock().DottedToAddr(Address);
    // INADDR_NONE means unparsable text, except for the literal broadcast address, which parses to
    // that same value; the bad case raises 10049.
    if (sa.sin_addr.s_addr == INADDR_NONE && Address != "255.255.255.255") {
        ::close(fd);
        Winsock().RaiseError(10049);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, Backlog) != 0) {
        int e = errno;
        ::close(fd);
        RaiseErrno(e);
    }
    // Stored only after bind and listen succeed; both failure paths close the descriptor
    // themselves.
    SetHandleLocked(fd);
    ListenStarted();
    if (OnStart)
        OnStart(this);
}

void TmsListenerSocketBase::StopListening()
{
    // Called first so the accept notifier is removed before its descriptor is closed.
    ListenStopping();
    int fd;
    {
        std::lock_guard<std::mutex> g(lock_);
        fd = handle_;
        handle_ = -1;
    }
    if (fd < 0)
        return;
    if (::close(fd) != 0 && errno != EINTR)
        RaiseErrno(errno);
    if (OnStop)
        OnStop(this);
}

int TmsListenerSocketBase::AcceptHandle(std::string& peer)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd;
    do {
        // Retried on EINTR; the accepted socket is non-blocking and close-on-exec, matching what
        // Attach expects.
        fd = ::accept4(handle_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        RaiseErrno(errno);
    peer = DottedOf(sa);
    return fd;
}

void TmsListenerSocketBase::WaitForConnection()
{
    WaitForConnection(-1);
}

void TmsListenerSocketBase::WaitForConnection(int timeoutMs)
{
    Busy b(*this);
    if (handle_ < 0)
        Winsock().RaiseError(10038);
    // A negative timeout uses the seconds-based Limit; otherwise the wait gets exactly timeoutMs.
    if (timeoutMs < 0)
        counter_.Start();
    else
        counter_.StartMs(timeoutMs);
    WaitResult w = WaitFor(POLLIN);
    if (w != WaitResult::Ready)
        RaiseWaitEnd(w);
    counter_.Stop();
    Accept();
}

TmsSimpleListenerSocket::TmsSimpleListenerSocket() = default;

// Each accepted connection is attached to the single data_ socket, and Attach closes the
// connection it held before. The filter may refuse a peer, whose descriptor is then closed.
void TmsSimpleListenerSocket::Accept()
{
    std::string peer;
    int fd = AcceptHandle(peer);
    bool allow = true;
    if (OnConnectionFilter)
        OnConnectionFilter(this, peer, allow);
    if (!allow) {
        ::close(fd);
        return;
    }
    data_.Attach(fd);
    data_.SetTimeOut(ServerSocketTimeOut);
    data_.Pause = Pause;
    data_.SetBlockingMode(BlockingServerSockets);
    if (OnSLSConnectionRequested)
        OnSLSConnectionRequested(this);
}

// ---------------------------------------------------- threaded listener

TmsServerThread::~TmsServerThread()
{
    if (thread_.joinable())
        thread_.join();
}

// The list holds raw pointers behind a mutex and does not delete them; the listener frees each
// entry.
void TmsConnList::Add(TmsServerThread* t)
{
    std::lock_guard<std::mutex> g(lock_);
    list_.push_back(t);
}
void TmsConnList::Delete(int index)
{
    std::lock_guard<std::mutex> g(lock_);
    if (index >= 0 && index < int(list_.size()))
        list_.erase(list_.begin() + index);
}
void TmsConnList::Remove(TmsServerThread* t)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find(list_.begin(), list_.end(), t);
    if (it != list_.end())
        list_.erase(it);
}
int TmsConnList::Count() const
{
    std::lock_guard<std::mutex> g(lock_);
    return int(list_.size());
}
// Returns a copy so callers can iterate without the lock while threads add or remove entries.
std::vector<TmsServerThread*> TmsConnList::Snapshot() const
{
    std::lock_guard<std::mutex> g(lock_);
    return list_;
}

struct TmsCustomListenerSocket::Notifier {
    QObject context; // lives in the creating thread; queued reaps go here
    std::unique_ptr<QSocketNotifier> accept;
    // Tracks a descriptor shortage; the results of its Begin and End decide whether a warning is
    // printed.
    TAcceptShortage shortage;
};

TmsCustomListenerSocket::TmsCustomListenerSocket() : notifier_(std::make_unique<Notifier>()) { }

// Stops listening with any error only reported, cancels every connection socket first so all
// threads wake together, then joins each thread and frees its socket and object.
TmsCustomListenerSocket::~TmsCustomListenerSocket()
{
    try {
        StopListening();
    } catch (...) {
        ReportCaught("stopping a listener");
    }
    auto all = conns_.Snapshot();
    for (TmsServerThread* t : all)
        t->CancelSocket();
    for (TmsServerThread* t : all) {
        if (t->thread_.joinable())
            t->thread_.join();
        delete t->Socket;
        t->Socket = nullptr;
        conns_.Remove(t);
        delete t;
    }
    // Reset after all joins, so no queued reap can run against the listener once it is gone.
    notifier_.reset(); // drops queued reaps
}

void TmsCustomListenerSocket::ListenStarted()
{
    // Accepts by itself only with a Qt application and an event dispatcher on this thread;
    // otherwise callers drive it with WaitForConnection.
    if (QCoreApplication::instance() && QAbstractEventDispatcher::instance(QThread::currentThread())) {
        notifier_->accept = std::make_unique<QSocketNotifier>(handle_, QSocketNotifier::Read);
        // The context object is the receiver, so the handler runs in the creating thread and is
        // dropped with notifier_.
        QObject::connect(notifier_->accept.get(), &QSocketNotifier::activated, &notifier_->context, [this] {
            try {
                Accept();
                if (notifier_->shortage.End())
                    qWarning("listener accept: connections taken again");
            } catch (const EWinsockError& e) {
                // Only 10024, too many open files, gets the shortage handling; other errors are
                // logged and the listener continues.
                if (e.Code() != 10024) {
                    qWarning("listener accept: %s", e.what());
                    return;
                }
                // Out of descriptors: the listener stays, the waiting
                // connections are closed instead of hanging, and accepting
                // pauses a little rather than spinning the loop.
                ShedWaitingConnections(handle_);
                notifier_->accept->setEnabled(false);
                // Re-enabled after 100 ms unless listening stopped in the meantime and the
                // notifier is gone.
                QTimer::singleShot(100, &notifier_->context, [this] {
                    if (notifier_->accept)
                        notifier_->accept->setEnabled(true);
                });
                if (notifier_->shortage.Begin())
                    qWarning("listener accept: %s; new connections are closed until it passes", e.what());
            } catch (const std::exception& e) {
                qWarning("listener accept: %s", e.what());
            }
        });
    }
}

void TmsCustomListenerSocket::ListenStopping()
{
    notifier_->accept.reset();
}

void TmsCustomListenerSocket::Accept()
{
    std::string peer;
    int fd;
    try {
        fd = AcceptHandle(peer);
    } catch (const EWinsockError& e) {
        // 10035 means the pending connection went away before accept, so there is nothing to do.
        if (e.Code() == 10035)
            return; // nothing waiting after all
        throw;
    }
    // Finished threads are reaped first so the count below covers only live connections.
    ReapFinished();
    // A connection over MaxConnections, refused by AdmitConnection or the request handler, or with
    // no thread from the factory is closed at once.
    if (conns_.Count() >= MaxConnections || !AdmitConnection()) {
        ::close(fd);
        return;
    }
    bool allow = true;
    if (OnConnectionRequested)
        OnConnectionRequested(this, peer, allow);
    std::unique_ptr<TmsServerThread> t;
    if (allow && ServerThreadClass)
        t = ServerThreadClass();
    if (!t) {
        ::close(fd);
        return;
    }
    t->PeerAddress = peer;
    auto* s = new TmsSocket;
    s->Attach(fd);
    s->SetTimeOut(ServerSocketTimeOut);
    s->Pause = Pause;
    s->SetBlockingMode(BlockingServerSockets);
    t->Socket = s;
    if (OnServerThreadStart)
        OnServerThreadStart(this, t.get());
    // From here conns_ holds the thread object until ThreadEnded or the destructor deletes it.
    TmsServerThread* raw = t.release();
    conns_.Add(raw);
    if (!SuspendedServer)
        Resume(raw);
}

// Starts a thread once; a no-op when it is already running or finished. Execute's exceptions are
// swallowed, the thread marks itself finished, and with a Qt application a reap is queued to the
// listener's thread; without one, reaping waits for the next Accept.
void TmsCustomListenerSocket::Resume(TmsServerThread* t)
{
    if (t->thread_.joinable() || t->finished_.load())
        return;
    QObject* ctx = QCoreApplication::instance() ? &notifier_->context : nullptr;
    t->thread_ = std::thread([this, t, ctx] {
        try {
            t->Execute();
        } catch (...) {
            // a connection that fails just ends
        }
        t->finished_.store(true);
        if (ctx)
            QMetaObject::invokeMethod(
                ctx, [this] { ReapFinished(); }, Qt::QueuedConnection);
    });
}

void TmsCustomListenerSocket::ReapFinished()
{
    // Iterates a snapshot because ThreadEnded removes entries from the list.
    for (TmsServerThread* t : conns_.Snapshot())
        if (t->Finished())
            ThreadEnded(t);
}

// Joins the thread, fires OnServerThreadTerminate while t is still valid, then frees its socket
// and the object itself.
void TmsCustomListenerSocket::ThreadEnded(TmsServerThread* t)
{
    if (t->thread_.joinable())
        t->thread_.join();
    if (OnServerThreadTerminate)
        OnServerThreadTerminate(this, t);
    delete t->Socket;
    t->Socket = nullptr;
    conns_.Remove(t);
    delete t;
}

} // namespace pellom
