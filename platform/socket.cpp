/*
 * Wraps POSIX sockets for a Qt event loop: name and port resolution, helpers that open TCP, IPv6
 * and Unix listening sockets and return a descriptor or a negative errno, and the TcpListener and
 * TcpSocket classes. Each class works in one of two modes. Without an I/O key or an enabled pool
 * it owns its descriptor and drives it with QSocketNotifiers; otherwise a shared io::IoCore holds
 * descriptor, queues and event flags under its mutex, io::Attention hands work to a pool thread,
 * and ioEvents runs the raised events on the owner's thread. Callbacks may delete the object, so
 * dispatches hold a copy of alive_ and recheck it.
 */
#include "platform/socket.h"
#include "platform/atomicfile.h"

#include "platform/iothreads.h"
#include "platform/fdreserve.h"
#include "platform/text.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellom {

namespace {

// Bytes written per writable notification before the loop gets a turn.
constexpr int64_t kWriteBudget = 8 << 20;
// Connections accepted per readable notification of a listener.
constexpr int kAcceptBudget = 64;

// Runs once per process, so a write to a departed peer returns EPIPE instead of ending the
// program; both class constructors call it.
void IgnoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The last descriptor a threaded listener handed out on this thread, with
// its peer: adopting it needs no fcntl (accept4 made it non-blocking and
// close-on-exec) and no getpeername.
thread_local int gAcceptedFd = -1;
thread_local sockaddr_in gAcceptedPeer{};

// The listener or socket keeps the core in core_, and each ioEvents compares the core it is given
// with core_, so events of a replaced or closed core are dropped.
std::shared_ptr<io::IoCore> NewCore(int fd, const void* key)
{
    auto core = std::make_shared<io::IoCore>();
    core->fd = fd;
    io::Bind(*core, key);
    return core;
}

// O_NONBLOCK is added only when missing; F_SETFD replaces the descriptor flags with FD_CLOEXEC.
void SetNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// False for a negative descriptor, a failed call or a non-IPv4 address, so IPv6 and Unix sockets
// report an empty address and port 0.
bool Sockname(int fd, bool peer, sockaddr_in& sa)
{
    if (fd < 0)
        return false;
    socklen_t len = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return rc == 0 && sa.sin_family == AF_INET;
}

// Notifiers are kept and pointed at the next descriptor: no allocation and
// no deferred deletion per connection.
void ParkNotifier(QSocketNotifier* n)
{
    if (!n)
        return;
    // Disabled first so no activation for the old descriptor arrives; setSocket(-1) detaches it
    // until Arm points it at a new one.
    n->setEnabled(false);
    n->setSocket(-1);
}

void DropNotifier(QSocketNotifier*& n)
{
    if (!n)
        return;
    n->setEnabled(false);
    n->deleteLater(); // it may be the one that called us
    n = nullptr;
}

// Re-pointed only when the descriptor changed and left disabled then; callers enable it as their
// state allows.
void Arm(QSocketNotifier* n, int fd)
{
    if (n->socket() != fd) {
        n->setEnabled(false);
        n->setSocket(fd);
    }
}

} // namespace

std::string SocketErrorText(int error)
{
    if (error == 0)
        return "No error";
    return std::strerror(error);
}

// Returns a port 0..65535 or -1. The two FTP names are answered without the services database; a
// digit string must fit 0..65535 in at most five digits, so 70000 gives -1 rather than a lookup;
// anything else goes to getservbyname_r for tcp.
int ResolveServicePort(const std::string& service)
{
    if (service == "ftp")
        return 21;
    if (service == "ftp-data")
        return 20;
    if (service.empty())
        return -1;
    // Digits are a number (too big is no port); anything else a service name.
    if (service.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<int>(
            ParseInteger(service, IntegerSyntax{.plus = false, .minus = false, .maxDigits = 5}.In(0, 65535))
                .value_or(-1));
    servent result{};
    servent* found = nullptr;
    char buf[1024];
    if (::getservbyname_r(service.c_str(), "tcp", &result, buf, sizeof buf, &found) == 0 && found)
        return ntohs(static_cast<uint16_t>(found->s_port));
    return -1;
}

bool ResolveIPv4(const std::string& host, uint32_t& out)
{
    if (host.empty() || host == "0.0.0.0") {
        out = htonl(INADDR_ANY);
        return true;
    }
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
        out = a.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return true;
}

// address is in network byte order, as ResolveIPv4 gives it.
std::string IPv4ToText(uint32_t address)
{
    char buf[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Returns the listening descriptor or a negative errno; a port out of range or unparsable address
// gives -EINVAL before any socket exists.
int OpenListeningSocket6(const std::string& address, int port, int backlog)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1)
        return -EINVAL;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    // SO_REUSEADDR lets a restarted program bind a port whose old connections are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

namespace {

// The path must leave room for a terminating NUL (sa is zeroed, so the copy ends in one) and may
// not contain NUL itself.
bool LocalAddressOf(const std::string& path, sockaddr_un& sa)
{
    sa = sockaddr_un{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path || path.find('\0') != std::string::npos)
        return false;
    std::memcpy(sa.sun_path, path.data(), path.size());
    return true;
}

} // namespace

// Returns a connected non-blocking descriptor or a negative errno; a path that doesn't fit gives
// -ENAMETOOLONG.
int ConnectLocalStream(const std::string& path)
{
    sockaddr_un sa;
    if (!LocalAddressOf(path, sa))
        return -ENAMETOOLONG;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int r;
    do
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // A full queue (EAGAIN) is a busy server: no answer now, as a refusal.
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// Returns the listening descriptor or a negative errno. An existing socket file is probed: one
// that answers, or refuses only because its queue is full, is in use; one that refuses or has
// vanished is stale and unlinked; any other file type gives -EEXIST.
int OpenLocalListeningSocket(const std::string& path, unsigned mode, int backlog)
{
    sockaddr_un sa;
    if (!LocalAddressOf(path, sa))
        return -ENAMETOOLONG;
    // Two programs starting at once must not both take a socket file for
    // one left behind: the check, the replacement and the listen happen
    // under the lock of a private file beside the socket (the folder itself
    // is open to every user who may enter it, who could hold its lock).
    std::optional<FileLock> lock;
    try {
        lock.emplace(path);
    } catch (const FileLockTimeout&) {
        return -EADDRINUSE; // another program is starting there
    }
    struct stat st { };
    // lstat does not follow a symbolic link at the path, so the link counts as another file type.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return -EEXIST;
        const int probe = ConnectLocalStream(path);
        if (probe >= 0) {
            ::close(probe);
            return -EADDRINUSE;
        }
        if (probe == -EAGAIN)
            return -EADDRINUSE; // alive, with a full queue
        // Other failures, such as EACCES, are returned and the file left alone.
        if (probe != -ECONNREFUSED && probe != -ENOENT)
            return probe;
        ::unlink(path.c_str()); // left behind by a program that ended
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    // Listening at once: a second program checking the name meanwhile finds
    // it answered. Until the mode is set, the umask's narrower one holds.
    if (::listen(fd, backlog) != 0 || ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        // The bound name is removed so a failed start leaves nothing for the next one to probe.
        const int err = errno;
        ::unlink(path.c_str());
        ::close(fd);
        return -err;
    }
    return fd;
}

// ---------------------------------------------------------------- listener

TcpListener::TcpListener(QObject* parent) : QObject(parent), alive_(std::make_shared<bool>(true))
{
    IgnoreSigpipe();
}

// alive_ goes false before close, so a callback further up the stack sees the object is gone.
TcpListener::~TcpListener()
{
    *alive_ = false;
    close();
}

namespace io {

// Returns the listening descriptor or a negative errno; bound gets the port, read back with
// getsockname when port 0 let the kernel choose.
int OpenListeningSocket(uint32_t addr, int port, int backlog, uint16_t& bound)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    bound = static_cast<uint16_t>(port);
    if (bound == 0) {
        sockaddr_in got;
        bound = Sockname(fd, false, got) ? ntohs(got.sin_port) : 0;
    }
    return fd;
}

// Tries up to 16 random ports in the local port range (32768..60999 unless the proc file gives a
// valid other one), then falls back to bind(0).
int OpenAnyPortListener(uint32_t addr, int backlog, uint16_t& bound)
{
    // bind(0) scans the whole port range and gets slow when thousands of
    // connections sit in TIME_WAIT; a few random tries are O(1) each.
    static const std::pair<int, int> range = [] {
        int lo = 32768, hi = 60999;
        if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            if (std::fscanf(f, "%d %d", &lo, &hi) != 2 || lo < 1024 || hi > 65535 || lo >= hi) {
                lo = 32768;
                hi = 60999;
            }
            std::fclose(f);
        }
        return std::make_pair(lo, hi);
    }();
    const int lo = range.first, hi = range.second;
    // A per-thread linear congruential sequence, seeded from the process id and the seed's own
    // address so threads and processes start apart.
    static thread_local uint32_t seed =
        static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
    for (int i = 0; i < 16; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // seed >> 8 drops the low bits, which repeat with short periods in this generator. Example
        // with the default range: 28232 ports, so the port is 32768 plus the value modulo 28232.
        int port = lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
        int fd = OpenListeningSocket(addr, port, backlog, bound);
        // Only a taken port is retried; success or any other error returns at once.
        if (fd >= 0 || fd != -EADDRINUSE)
            return fd;
    }
    return OpenListeningSocket(addr, 0, backlog, bound);
}

} // namespace io

// Closes any previous listener first; throws SocketError for an unknown port, unknown address or
// failed listen.
void TcpListener::listen(const std::string& address, const std::string& port, int backlog)
{
    close();
    int p = ResolveServicePort(port);
    if (p < 0)
        throw SocketError(EINVAL, "Unknown port or service '" + port + "'");
    uint32_t addr = 0;
    if (!ResolveIPv4(address, addr))
        throw SocketError(EINVAL, "Unknown address '" + address + "'");
    uint16_t bound = 0;
    int fd = io::OpenListeningSocket(addr, p, backlog, bound);
    if (fd < 0)
        throw SocketError(-fd, SocketErrorText(-fd));
    takeListening(fd, bound);
}

void TcpListener::adoptListening(int fd, uint16_t port)
{
    close();
    takeListening(fd, port);
}

// Pool mode needs an I/O key and an enabled pool; the core then carries the listener, and
// acceptOne marks a passive port. Otherwise a read notifier calls onReadable.
void TcpListener::takeListening(int fd, uint16_t port)
{
    fd_ = fd;
    port_ = port;
    if (ioKey_ && io::Enabled()) {
        core_ = NewCore(fd_, ioKey_);
        core_->listener = true;
        core_->acceptOne = anyPort_;
        core_->lst = this;
        core_->acceptEnabled = acceptEnabled_;
        io::Attention(core_);
        return;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    notifier_->setEnabled(acceptEnabled_);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { onReadable(); });
}

void TcpListener::listenAnyPort(const std::string& address, int backlog)
{
    close();
    uint32_t addr = 0;
    if (!ResolveIPv4(address, addr))
        throw SocketError(EINVAL, "Unknown address '" + address + "'");
    int fd;
    uint16_t bound = 0;
    // Threaded listeners come ready-made from the pool threads when they can.
    if (!(ioKey_ && backlog == kDefaultBacklog && io::Enabled() && io::TakeListener(addr, fd, bound))) {
        fd = io::OpenAnyPortListener(addr, backlog, bound);
        if (fd < 0)
            throw SocketError(-fd, SocketErrorText(-fd));
    }
    // A listener made ahead has been open for anyone: whatever it queued
    // before it was handed out is not for its new owner.
    for (;;) {
        // The listener is non-blocking, so accept4 fails with EAGAIN once the queue is empty and
        // the loop stops; EINTR and aborted connections are retried.
        int early = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (early < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        ::close(early);
    }
    anyPort_ = true;
    takeListening(fd, bound);
}

// Tears down either mode and leaves fd_ at -1, so localPort() reports 0; calling it again does
// nothing more.
void TcpListener::close()
{
    DropNotifier(notifier_);
    port_ = 0;
    // Read before the reset: it decides below whether the descriptor closes here.
    bool anyPort = anyPort_;
    anyPort_ = false;
    if (core_) {
        {
            // A named port is closed here and now, so it can be listened on
            // again at once; a random one is left to the pool thread.
            std::lock_guard<io::Mutex> g(core_->m);
            core_->lst = nullptr;
            core_->closeReq = true;
            if (!anyPort && core_->fd >= 0) {
                ::close(core_->fd);
                core_->fd = -1;
            }
            // Connections the pool thread accepted but the owner never took are closed, not handed
            // on.
            for (const io::Accepted& a : core_->accepted)
                ::close(a.fd);
            core_->accepted.clear();
        }
        io::Attention(core_);
        core_.reset();
        fd_ = -1;
        return;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// In pool mode, connections already accepted are delivered as soon as accepting turns back on,
// through NotifyOwner.
void TcpListener::setAcceptEnabled(bool enabled)
{
    acceptEnabled_ = enabled;
    if (notifier_)
        notifier_->setEnabled(enabled);
    if (core_) {
        bool waiting;
        {
            std::lock_guard<io::Mutex> g(core_->m);
            core_->acceptEnabled = enabled;
            waiting = !core_->accepted.empty();
        }
        io::Attention(core_);
        if (enabled && waiting)
            io::NotifyOwner(core_);
    }
}

// 0 once closed, whatever port_ held.
uint16_t TcpListener::localPort() const
{
    return fd_ >= 0 ? port_ : 0;
}

// Runs on the owner's thread for a listener core. A core no longer current has its queued
// connections closed; with accepting off they stay queued. After each filter or onAccept call the
// listener is rechecked, since it may have been closed or deleted; every descriptor not handed on
// is closed.
void TcpListener::ioEvents(const std::shared_ptr<io::IoCore>& c)
{
    TcpListener* l = c->lst;
    std::vector<io::Accepted> got;
    bool failed = false;
    int err = 0;
    {
        std::lock_guard<io::Mutex> g(c->m);
        if (!l || l->core_ != c) {
            for (const io::Accepted& a : c->accepted)
                ::close(a.fd);
            c->accepted.clear();
            return;
        }
        if (!l->acceptEnabled_)
            return; // they wait until accepting is enabled again
        got.swap(c->accepted);
        failed = c->evAcceptErr;
        err = c->acceptErr;
        c->evAcceptErr = false;
    }
    auto alive = l->alive_;
    size_t i = 0;
    for (; i < got.size(); ++i) {
        const io::Accepted& a = got[i];
        if (!*alive || l->core_ != c) {
            break;
        }
        if (l->acceptFilter && !l->acceptFilter(a.address, a.port)) {
            ::close(a.fd);
            continue;
        }
        if (!*alive || l->core_ != c) {
            ::close(a.fd);
            // This one was closed just above, so the closing loop starts after it.
            ++i;
            break;
        }
        if (l->onAccept) {
            // Lets TcpSocket::adopt, called from onAccept on this thread, take the peer from here
            // without fcntl or getpeername.
            gAcceptedFd = a.fd;
            gAcceptedPeer = sockaddr_in{};
            gAcceptedPeer.sin_family = AF_INET;
            gAcceptedPeer.sin_addr.s_addr = a.address;
            gAcceptedPeer.sin_port = htons(a.port);
            l->onAccept(a.fd, 0);
            gAcceptedFd = -1;
        } else {
            ::close(a.fd);
        }
    }
    for (; i < got.size(); ++i)
        ::close(got[i].fd);
    // An accept error is reported once, after the accepted connections.
    if (failed && *alive && l->core_ == c && l->onAccept)
        l->onAccept(-1, err);
}

// Reads the bound address back, so IPv4, IPv6 and Unix listeners all answer; empty when closed or
// the call fails.
std::string TcpListener::localAddress() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(ss).sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
    else if (ss.ss_family == AF_UNIX)
        return reinterpret_cast<sockaddr_un&>(ss).sun_path;
    return text;
}

// Loop mode: accepts up to kAcceptBudget connections per notification; any callback may delete the
// listener, so alive is checked after each.
void TcpListener::onReadable()
{
    auto alive = alive_;
    for (int i = 0; i < kAcceptBudget && fd_ >= 0; ++i) {
        sockaddr_in sa;
        int fd = io::AcceptConnection(fd_, sa);
        if (fd < 0) {
            int err = -fd;
            if (err == EAGAIN)
                return;
            // freeDescriptor may release a reserved descriptor; when it does, the accept is
            // retried in the same round.
            if ((err == EMFILE || err == ENFILE) && freeDescriptor && freeDescriptor()) {
                if (!*alive)
                    return;
                continue;
            }
            // The 100 ms pause applies only in loop mode with a notifier; the error still reaches
            // onAccept.
            if (io::AcceptOutOfResources(err) && notifier_) {
                // Out of descriptors: the waiting connections are closed rather
                // than left hanging; try again shortly instead of spinning
                // on a readable listener.
                if (err == EMFILE || err == ENFILE)
                    ShedWaitingConnections(fd_);
                notifier_->setEnabled(false);
                QTimer::singleShot(100, this, [this] {
                    if (notifier_)
                        notifier_->setEnabled(true);
                });
            }
            if (onAccept)
                onAccept(-1, err);
            return;
        }
        // Without freeDescriptor, AdmitConnection decides whether a descriptor can be spared for
        // this connection.
        if (!freeDescriptor && !AdmitConnection()) {
            ::close(fd);
            // A passive port's one connection: its transfer is told.
            if (anyPort_ && onAccept) {
                onAccept(-1, EMFILE);
                return;
            }
            if (!*alive)
                return;
            continue;
        }
        if (acceptFilter && !acceptFilter(sa.sin_addr.s_addr, ntohs(sa.sin_port))) {
            ::close(fd);
            if (!*alive)
                return;
            continue;
        }
        if (!*alive) {
            ::close(fd);
            return;
        }
        if (onAccept)
            onAccept(fd, 0);
        else
            ::close(fd);
        if (!*alive)
            return;
    }
}

// ------------------------------------------------------------------ socket

TcpSocket::TcpSocket(QObject* parent) : QObject(parent), alive_(std::make_shared<bool>(true))
{
    IgnoreSigpipe();
}

TcpSocket::~TcpSocket()
{
    *alive_ = false;
    closeDescriptor();
}

// Releases the descriptor in either mode and resets the loop-mode queue and flags, but not state_,
// which callers set. In pool mode the core is only flagged; the pool thread does the closing.
void TcpSocket::closeDescriptor()
{
    peerCached_ = localCached_ = false;
    if (core_) {
        ParkNotifier(readN_);
        streamWatch_ = false;
        // The pool thread writes what the kernel takes now and closes.
        {
            std::lock_guard<io::Mutex> g(core_->m);
            core_->sock = nullptr;
            core_->closeReq = true;
            core_->closeWhenSent = false;
            // Queued file regions go now: the caller may close (and so
            // re-use the number of) a queued file as soon as this returns.
            // Memory output before them is still written.
            auto& q = core_->out;
            // Example: a queue [memory with 60 bytes left, file of 1000, memory of 50] keeps the
            // first chunk and lowers pending by 1050, since everything from the first file chunk
            // on is erased.
            auto f = std::find_if(q.begin(), q.end(), [](const io::OutChunk& k) { return k.fileFd >= 0; });
            for (auto it = f; it != q.end(); ++it)
                core_->pending -= it->fileFd >= 0 ? it->fileLeft : static_cast<int64_t>(it->data.size() - it->offset);
            q.erase(f, q.end());
        }
        io::Attention(core_);
        core_.reset();
        fd_ = -1;
    } else {
        ParkNotifier(readN_);
        ParkNotifier(writeN_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    queue_.clear();
    pending_ = 0;
    sentLowWater_ = 0;
    sentNotifyPending_ = false;
    shutdownWritePending_ = false;
    closeWhenSent_ = false;
}

// The read notifier serves the owner's own loop (no pool threads) and, with
// pool threads, a stream the owner waits for itself.
void TcpSocket::armReadNotifier()
{
    if (!readN_) {
        readN_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        // One notifier serves both modes: with a core, it means a watched stream became readable.
        connect(readN_, &QSocketNotifier::activated, this, [this] { core_ ? onStreamReadable() : onReadable(); });
    }
    Arm(readN_, fd_);
}

// Loop mode: the read notifier is on only while connected with reading enabled; the write notifier
// follows updateWriteNotifier.
void TcpSocket::ensureNotifiers()
{
    armReadNotifier();
    if (!writeN_) {
        writeN_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
        writeN_->setEnabled(false);
        connect(writeN_, &QSocketNotifier::activated, this, [this] { onWritable(); });
    }
    Arm(writeN_, fd_);
    readN_->setEnabled(state_ == State::Connected && readEnabled_);
    updateWriteNotifier();
}

// A stream read by the owner ran dry: the owner's loop tells when more
// comes. The pool thread keeps away from its input meanwhile (ownerTurn).
void TcpSocket::watchStream()
{
    armReadNotifier();
    streamWatch_ = true;
    readN_->setEnabled(readEnabled_);
}

// The owner's own wait ends: the notifier goes off and the read is dispatched at once, as if the
// pool thread had raised it.
void TcpSocket::onStreamReadable()
{
    readN_->setEnabled(false);
    streamWatch_ = false;
    if (!core_)
        return;
    std::shared_ptr<io::IoCore> c = core_;
    {
        std::lock_guard<io::Mutex> g(c->m);
        c->evRead = true;
    }
    io::Batch batch;
    ioEvents(c);
}

// Takes over a connected descriptor, closing any previous one first; for the descriptor a threaded
// listener just handed out, the peer comes from the thread-local copy.
void TcpSocket::adopt(int fd)
{
    closeDescriptor();
    fd_ = fd;
    if (fd >= 0 && fd == gAcceptedFd) {
        peerSa_ = gAcceptedPeer;
        peerCached_ = true;
    } else {
        SetNonBlocking(fd_);
    }
    state_ = State::Connected;
    error_ = 0;
    eof_ = false;
    readEnabled_ = true;
    if (ioKey_ && io::Enabled()) {
        core_ = NewCore(fd_, ioKey_);
        core_->sock = this;
        io::Attention(core_);
        return;
    }
    ensureNotifiers();
}

// Returns 0 or a positive errno (EISCONN unless closed); the descriptor created here is reused by
// connectTo.
int TcpSocket::bind(const std::string& address, uint16_t port)
{
    if (state_ != State::Closed)
        return EISCONN;
    uint32_t addr = 0;
    if (!ResolveIPv4(address, addr))
        return EINVAL;
    if (fd_ < 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return errno;
    }
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        // A failed bind leaves the descriptor unusable for another try.
        ::close(fd_);
        fd_ = -1;
        return err;
    }
    return 0;
}

// Returns 0 once the attempt starts, even when connect fails at once; that failure comes later
// from the loop through onConnected and onSessionClosed, like any outcome. Pool mode is used only
// for an attempt in progress or done.
int TcpSocket::connectTo(const std::string& address, uint16_t port)
{
    if (state_ != State::Closed)
        return EISCONN;
    uint32_t addr = 0;
    if (!ResolveIPv4(address, addr))
        return EINVAL;
    if (fd_ < 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return errno;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    error_ = 0;
    eof_ = false;
    readEnabled_ = true;
    state_ = State::Connecting;
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int err = rc == 0 ? 0 : errno;
    if ((rc == 0 || err == EINPROGRESS) && ioKey_ && io::Enabled()) {
        core_ = NewCore(fd_, ioKey_);
        core_->sock = this;
        core_->connecting = true;
        io::Attention(core_);
        return 0;
    }
    ensureNotifiers();
    if (rc != 0 && err != EINPROGRESS) {
        // Report from the loop like any other outcome.
        QMetaObject::invokeMethod(
            this,
            [this, err] {
                // A close or new attempt before this queued call runs cancels the report.
                if (state_ != State::Connecting)
                    return;
                auto alive = alive_;
                error_ = err;
                closeDescriptor();
                state_ = State::Closed;
                if (onConnected)
                    onConnected(err);
                if (*alive && onSessionClosed)
                    onSessionClosed(err);
            },
            Qt::QueuedConnection);
    }
    return 0;
}

// Returns bytes read, 0 when nothing is there now, or -1 at the end, on error or when not
// connected; the end also schedules the close. Pool mode copies from the buffered chunks first and
// reads the socket itself only for a stream with nothing buffered.
int64_t TcpSocket::receive(char* buffer, size_t length)
{
    if (fd_ < 0 || state_ != State::Connected || eof_)
        return -1;
    if (core_) {
        int64_t n = 0;
        bool end = false, resume = false, watch = false;
        int err = 0;
        {
            std::lock_guard<io::Mutex> g(core_->m);
            int64_t before = core_->inBytes;
            while (static_cast<size_t>(n) < length && !core_->in.empty()) {
                io::InChunk& k = core_->in.front();
                size_t take = std::min(length - static_cast<size_t>(n), k.end - k.beg);
                std::memcpy(buffer + n, k.data.get() + k.beg, take);
                k.beg += take;
                n += static_cast<int64_t>(take);
                if (k.beg < k.end)
                    break;
                // One emptied buffer is kept in spareChunk for reuse; the rest are freed.
                if (!core_->spareChunk)
                    core_->spareChunk = std::move(k.data);
                core_->in.pop_front();
            }
            core_->inBytes -= n;
            // Dropping from at or above the high-water mark to below it lets the pool thread read
            // again, so it gets Attention.
            resume = before >= io::kInputHighWater && core_->inBytes < io::kInputHighWater;
            if (n == 0 && core_->bulk && !core_->inEof && core_->fd >= 0) {
                // A stream: read it here, straight into the caller's buffer.
                ssize_t r;
                do {
                    r = ::recv(core_->fd, buffer, length, 0);
                } while (r < 0 && errno == EINTR);
                if (r > 0) {
                    n = r;
                } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    // Nothing now: the owner's notifier reports when more comes.
                    watch = true;
                } else {
                    core_->inEof = true;
                    core_->inErr = r == 0 ? 0 : errno;
                }
            }
            if (n == 0 && core_->inEof) {
                end = true;
                err = core_->inErr;
            }
        }
        if (resume)
            io::Attention(core_);
        if (watch)
            watchStream();
        if (end) {
            eof_ = true;
            error_ = err;
            scheduleFinish();
            return -1;
        }
        return n;
    }
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, length, 0);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        eof_ = true;
        error_ = n == 0 ? 0 : errno;
        scheduleFinish();
        return -1;
    }
}

namespace {

// One splice from a socket into an (emptied) pipe: >0 bytes moved, 0 none
// now, -1 the end or an error (errno in err), kCannotSplice.
int64_t SpliceOnce(int fd, int pipeFd, size_t length, int& err)
{
    for (;;) {
        ssize_t n = ::splice(fd, nullptr, pipeFd, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0; // the pipe is empty, so the socket is
        // These mean splicing isn't supported here; the caller reads with receive instead.
        if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            return TcpSocket::kCannotSplice;
        err = n == 0 ? 0 : errno;
        return -1;
    }
}

} // namespace

// Moves socket data into pipeFd without copying through user space. kUseReceive sends the caller
// to receive: when not connected, with input buffered, not a stream, or at the end, which receive
// then reports.
int64_t TcpSocket::receiveToPipe(int pipeFd, size_t length)
{
    if (fd_ < 0 || state_ != State::Connected || eof_)
        return kUseReceive;
    int err = 0;
    if (core_) {
        int64_t n;
        {
            std::lock_guard<io::Mutex> g(core_->m);
            // Only a stream the owner reads itself, with nothing buffered.
            if (!core_->in.empty() || !core_->bulk || core_->inEof || core_->fd < 0)
                return kUseReceive;
            n = SpliceOnce(core_->fd, pipeFd, length, err);
            if (n < 0 && n != kCannotSplice) {
                core_->inEof = true;
                core_->inErr = err;
                return kUseReceive; // receive() reports the end
            }
        }
        if (n == 0)
            watchStream();
        return n;
    }
    int64_t n = SpliceOnce(fd_, pipeFd, length, err);
    if (n == -1) {
        eof_ = true;
        error_ = err;
        scheduleFinish();
    }
    return n;
}

// Drops buffered input and whatever the kernel holds now, without marking the end; data arriving
// later is still read.
void TcpSocket::discardInput()
{
    char sink[4096];
    if (core_) {
        std::lock_guard<io::Mutex> g(core_->m);
        core_->in.clear();
        core_->inBytes = 0;
        while (core_->fd >= 0 && ::recv(core_->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
        return;
    }
    while (fd_ >= 0 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) { }
}

// Turning reading on with input buffered, at its end or owed to the owner raises a read event at
// once, since no new data may arrive to trigger one.
void TcpSocket::setReadEnabled(bool enabled)
{
    if (core_) {
        bool changed, buffered;
        {
            std::lock_guard<io::Mutex> g(core_->m);
            changed = core_->readEnabled != enabled;
            core_->readEnabled = enabled;
            buffered = core_->inBytes > 0 || core_->inEof || (core_->ownerTurn && !streamWatch_);
            if (enabled && !readEnabled_ && buffered)
                core_->evRead = true;
        }
        bool wake = enabled && !readEnabled_ && buffered && state_ == State::Connected;
        readEnabled_ = enabled;
        if (streamWatch_)
            readN_->setEnabled(enabled);
        if (changed)
            io::Attention(core_);
        if (wake)
            io::NotifyOwner(core_);
        return;
    }
    readEnabled_ = enabled;
    if (readN_ && fd_ >= 0)
        readN_->setEnabled(enabled && state_ == State::Connected);
}

// Defers the close to the loop so a caller of receive or send doesn't see the socket close under
// it; inside a dispatch (dispatchDepth_ > 0) the dispatcher finishes it after the callback, and at
// most one call is queued at a time.
void TcpSocket::scheduleFinish()
{
    if (dispatchDepth_ > 0 || finishQueued_)
        return; // the notification in progress finishes it
    finishQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            finishQueued_ = false;
            if (eof_ && state_ != State::Closed)
                finishClose(error_, true);
        },
        Qt::QueuedConnection);
}

// Closes at most once; onSessionClosed fires only when the socket was open.
void TcpSocket::finishClose(int error, bool notify)
{
    if (state_ == State::Closed && fd_ < 0)
        return;
    bool wasOpen = state_ != State::Closed;
    closeDescriptor();
    state_ = State::Closed;
    if (notify && wasOpen && onSessionClosed)
        onSessionClosed(error);
}

void TcpSocket::updateWriteNotifier()
{
    if (!writeN_ || fd_ < 0)
        return;
    // Writable events are wanted while connecting, to learn the outcome, and while output or a
    // sent report waits.
    bool want = state_ == State::Connecting || (state_ == State::Connected && (!queue_.empty() || sentNotifyPending_));
    if (writeN_->isEnabled() != want)
        writeN_->setEnabled(want);
}

// Writes up to kWriteBudget bytes of the loop-mode queue; returns 0 or an errno.
int TcpSocket::flush()
{
    return io::FlushOutput(fd_, queue_, pending_, kWriteBudget);
}

// Loop mode writes at once when nothing is queued and queues only the remainder; a hard error
// marks the end and schedules the close. Every call asks for an onDataSent report.
void TcpSocket::send(const char* data, size_t length)
{
    if (state_ == State::Closed || eof_ || length == 0)
        return;
    if (core_) {
        {
            std::lock_guard<io::Mutex> g(core_->m);
            io::QueueOutput(core_->out, data, length);
            core_->pending += static_cast<int64_t>(length);
            core_->sentWanted = true;
        }
        io::Attention(core_);
        return;
    }
    if (queue_.empty() && state_ == State::Connected) {
        for (;;) {
            ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                eof_ = true;
                error_ = errno;
                scheduleFinish();
                return;
            }
            if (n > 0) {
                data += n;
                length -= static_cast<size_t>(n);
            }
            break;
        }
    }
    if (length > 0) {
        io::QueueOutput(queue_, data, length);
        pending_ += static_cast<int64_t>(length);
    }
    sentNotifyPending_ = true;
    updateWriteNotifier();
    reportLowWaterLater();
}

// Queues a region of fileFd, which must stay open until sent or until the socket closes, since
// closeDescriptor drops queued file regions. A length of zero or less only asks for the sent
// report.
void TcpSocket::sendFile(int fileFd, int64_t offset, int64_t length)
{
    if (state_ == State::Closed || eof_)
        return;
    if (core_) {
        {
            std::lock_guard<io::Mutex> g(core_->m);
            if (length > 0) {
                io::OutChunk c;
                c.fileFd = fileFd;
                c.fileOffset = offset;
                c.fileLeft = length;
                core_->out.push_back(std::move(c));
                core_->pending += length;
            }
            core_->sentWanted = true;
        }
        io::Attention(core_);
        return;
    }
    if (length > 0) {
        io::OutChunk c;
        c.fileFd = fileFd;
        c.fileOffset = offset;
        c.fileLeft = length;
        queue_.push_back(std::move(c));
        pending_ += length;
        // Flushed at once only when this region is the only queued item; otherwise the write
        // notifier drains the queue in order.
        if (queue_.size() == 1 && state_ == State::Connected) {
            if (int err = flush()) {
                eof_ = true;
                error_ = err;
                scheduleFinish();
                return;
            }
        }
    }
    sentNotifyPending_ = true;
    updateWriteNotifier();
    reportLowWaterLater();
}

// Loop mode read dispatch. Without a handler, input is read and thrown away so the end is still
// seen. When the handler deleted the socket, no member is touched.
void TcpSocket::onReadable()
{
    auto alive = alive_;
    if (state_ != State::Connected)
        return;
    ++dispatchDepth_;
    if (onDataAvailable) {
        onDataAvailable();
    } else {
        char sink[16384];
        while (receive(sink, sizeof sink) > 0) { }
    }
    if (!*alive)
        return;
    --dispatchDepth_;
    if (eof_ && state_ != State::Closed)
        finishClose(error_, true);
}

// While connecting, writable means the attempt ended and SO_ERROR gives the outcome. Afterwards it
// drains the queue, carries out a pending half-close or close-when-sent, and reports onDataSent
// when the queue empties or falls under the low-water mark.
void TcpSocket::onWritable()
{
    auto alive = alive_;
    if (state_ == State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err == EINPROGRESS || err == EALREADY)
            return;
        if (err != 0) {
            error_ = err;
            closeDescriptor();
            state_ = State::Closed;
            if (onConnected)
                onConnected(err);
            if (*alive && onSessionClosed)
                onSessionClosed(err);
            return;
        }
        state_ = State::Connected;
        if (readN_)
            readN_->setEnabled(readEnabled_);
        updateWriteNotifier();
        ++dispatchDepth_;
        if (onConnected)
            onConnected(0);
        if (!*alive)
            return;
        --dispatchDepth_;
        if (eof_ && state_ != State::Closed)
            finishClose(error_, true);
        return;
    }
    if (state_ != State::Connected)
        return;
    if (int err = flush()) {
        error_ = err;
        finishClose(err, true);
        return;
    }
    if (queue_.empty()) {
        // The half-close waits until queued data has gone out.
        if (shutdownWritePending_) {
            shutdownWritePending_ = false;
            ::shutdown(fd_, SHUT_WR);
        }
        if (closeWhenSent_) {
            finishClose(0, true);
            return;
        }
        if (sentNotifyPending_)
            notifySent(alive);
    } else if (sentNotifyPending_ && io::UnderLowWater(pending_, sentLowWater_)) {
        notifySent(alive);
    }
    if (!*alive)
        return;
    updateWriteNotifier();
    if (eof_ && state_ != State::Closed)
        finishClose(error_, true);
}

// Loop mode: onDataSent for the sends so far. The caller checks alive.
void TcpSocket::notifySent(const std::shared_ptr<bool>& alive)
{
    sentNotifyPending_ = false;
    updateWriteNotifier();
    ++dispatchDepth_;
    if (onDataSent)
        onDataSent(0);
    if (*alive)
        --dispatchDepth_;
}

// Loop mode: a queue already under the low-water mark may sit behind a full
// socket that won't turn writable for a while; the report comes next round.
void TcpSocket::reportLowWaterLater()
{
    if (lowWaterQueued_ || queue_.empty() || !io::UnderLowWater(pending_, sentLowWater_))
        return;
    lowWaterQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            lowWaterQueued_ = false;
            auto alive = alive_; // the report may delete this socket
            if (state_ == State::Connected && sentNotifyPending_ && io::UnderLowWater(pending_, sentLowWater_))
                notifySent(alive);
        },
        Qt::QueuedConnection);
}

// The low-water mark decides when onDataSent fires while output is still queued; in pool mode the
// core gets a copy.
void TcpSocket::setSentLowWater(int64_t bytes)
{
    if (bytes == sentLowWater_)
        return;
    sentLowWater_ = bytes;
    if (core_) {
        std::lock_guard<io::Mutex> g(core_->m);
        core_->sentLowWater = bytes;
    }
}

int64_t TcpSocket::pendingOutput() const
{
    if (core_) {
        std::lock_guard<io::Mutex> g(core_->m);
        return core_->pending;
    }
    return pending_;
}

// Pool mode: the pool thread shuts the write side after queued output; loop mode does it now or
// once the queue drains.
void TcpSocket::shutdownWrite()
{
    if (state_ != State::Connected)
        return;
    if (core_) {
        {
            std::lock_guard<io::Mutex> g(core_->m);
            core_->shutdownWrAfter = true;
        }
        io::Attention(core_);
        return;
    }
    if (queue_.empty())
        ::shutdown(fd_, SHUT_WR);
    else
        shutdownWritePending_ = true;
}

void TcpSocket::shutdownRead()
{
    if (core_) {
        std::lock_guard<io::Mutex> g(core_->m);
        if (core_->fd >= 0)
            ::shutdown(core_->fd, SHUT_RD);
        return;
    }
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RD);
}

// Closes after queued output is written, or at once when nothing is queued; onSessionClosed comes
// when the close happens.
void TcpSocket::closeWhenSent()
{
    if (core_ && state_ == State::Connected) {
        {
            std::lock_guard<io::Mutex> g(core_->m);
            if (!core_->out.empty() && core_->fd >= 0) {
                core_->closeWhenSent = true;
                closeWhenSent_ = true;
            }
        }
        if (closeWhenSent_) {
            io::Attention(core_);
            return;
        }
        close();
        return;
    }
    if (state_ == State::Connected && !queue_.empty()) {
        closeWhenSent_ = true;
        updateWriteNotifier();
        return;
    }
    close();
}

void TcpSocket::close()
{
    if (state_ == State::Closed) {
        closeDescriptor(); // a bound, never connected descriptor
        return;
    }
    finishClose(0, true);
}

// Loop mode sets a zero linger so the close resets the connection and drops unsent data; in pool
// mode resetReq asks the pool thread for the same.
void TcpSocket::abort()
{
    if (core_) {
        {
            std::lock_guard<io::Mutex> g(core_->m);
            core_->resetReq = true;
        }
        close();
        return;
    }
    if (fd_ >= 0) {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close();
}

void TcpSocket::setNoDelay(bool on)
{
    if (core_) {
        std::lock_guard<io::Mutex> g(core_->m);
        int v = on ? 1 : 0;
        if (core_->fd >= 0)
            ::setsockopt(core_->fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
        return;
    }
    if (fd_ >= 0) {
        int v = on ? 1 : 0;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
    }
}

// Addresses are fetched once and cached while connected; the cache is written from a const method,
// so its fields are mutable, and closeDescriptor clears it.
bool TcpSocket::cachedAddress(bool peer, sockaddr_in& sa) const
{
    bool& cached = peer ? peerCached_ : localCached_;
    sockaddr_in& slot = peer ? peerSa_ : localSa_;
    if (cached) {
        sa = slot;
        return true;
    }
    bool ok;
    if (core_) {
        std::lock_guard<io::Mutex> g(core_->m);
        ok = Sockname(core_->fd, peer, sa);
    } else {
        ok = Sockname(fd_, peer, sa);
    }
    // Only a connected socket's addresses are final.
    if (ok && state_ == State::Connected) {
        slot = sa;
        cached = true;
    }
    return ok;
}

std::string TcpSocket::localAddress() const
{
    sockaddr_in sa;
    return cachedAddress(false, sa) ? IPv4ToText(sa.sin_addr.s_addr) : std::string();
}

uint16_t TcpSocket::localPort() const
{
    sockaddr_in sa;
    return cachedAddress(false, sa) ? ntohs(sa.sin_port) : 0;
}

uint32_t TcpSocket::localAddressRaw() const
{
    sockaddr_in sa;
    return cachedAddress(false, sa) ? sa.sin_addr.s_addr : 0;
}

std::string TcpSocket::peerAddress() const
{
    sockaddr_in sa;
    return cachedAddress(true, sa) ? IPv4ToText(sa.sin_addr.s_addr) : std::string();
}

uint16_t TcpSocket::peerPort() const
{
    sockaddr_in sa;
    return cachedAddress(true, sa) ? ntohs(sa.sin_port) : 0;
}

uint32_t TcpSocket::peerAddressRaw() const
{
    sockaddr_in sa;
    return cachedAddress(true, sa) ? sa.sin_addr.s_addr : 0;
}

// Events the pool thread raised for this socket, on the owner's thread.
void TcpSocket::ioEvents(const std::shared_ptr<io::IoCore>& c)
{
    TcpSocket* s = c->sock;
    if (!s || s->core_ != c)
        return;
    bool conn, read, sent, closed;
    int connErr, closedErr;
    {
        std::lock_guard<io::Mutex> g(c->m);
        conn = c->evConnected;
        connErr = c->connErr;
        read = c->evRead;
        sent = c->evSent;
        closed = c->evClosed;
        closedErr = c->closedErr;
        c->evConnected = c->evRead = c->evSent = c->evClosed = false;
    }
    auto alive = s->alive_;
    // After a callback: false when the socket is gone, closed or re-used.
    auto still = [&] {
        if (!*alive)
            return false;
        --s->dispatchDepth_;
        if (s->eof_ && s->state_ != State::Closed) {
            s->finishClose(s->error_, true);
            return false;
        }
        // Re-used means adopt or connectTo gave the socket a new core.
        return s->core_ == c && s->state_ != State::Closed;
    };
    if (conn && s->state_ == State::Connecting) {
        if (connErr != 0) {
            s->error_ = connErr;
            s->closeDescriptor();
            s->state_ = State::Closed;
            if (s->onConnected)
                s->onConnected(connErr);
            if (*alive && s->onSessionClosed)
                s->onSessionClosed(connErr);
            return;
        }
        s->state_ = State::Connected;
        ++s->dispatchDepth_;
        if (s->onConnected)
            s->onConnected(0);
        if (!still())
            return;
    }
    if (read && s->state_ == State::Connected && s->readEnabled_) {
        ++s->dispatchDepth_;
        if (s->onDataAvailable) {
            s->onDataAvailable();
        } else {
            char sink[16384];
            while (s->receive(sink, sizeof sink) > 0) { }
        }
        if (!still())
            return;
        // The handler stopped early: it is called again next round.
        bool more;
        {
            std::lock_guard<io::Mutex> g(c->m);
            // A handler that left input behind is called again: the read event is raised once more
            // and the owner woken.
            more = s->readEnabled_ && (c->inBytes > 0 || c->inEof || (c->ownerTurn && !s->streamWatch_));
            if (more)
                c->evRead = true;
        }
        if (more)
            io::NotifyOwner(c);
    }
    if (sent && s->state_ == State::Connected) {
        bool drained;
        {
            std::lock_guard<io::Mutex> g(c->m);
            // else a later send raises it again
            drained = c->out.empty() || io::UnderLowWater(c->pending, c->sentLowWater);
        }
        if (drained) {
            ++s->dispatchDepth_;
            if (s->onDataSent)
                s->onDataSent(0);
            if (!still())
                return;
        }
    }
    // The pool thread saw the connection end; the socket closes and onSessionClosed reports the
    // error.
    if (closed && s->state_ != State::Closed) {
        s->error_ = closedErr;
        s->finishClose(closedErr, true);
    }
}

} // namespace pellom
