#include "platform/iothreads.h"
#include "platform/fdreserve.h"

#include "platform/socket.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace pellom {

int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace io {

namespace {

constexpr int kAcceptBudget = 64;
constexpr int64_t kWriteBudget = 8 << 20;
constexpr int kReadsPerEvent = 16;

int64_t NowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

bool OwnerGone(const IoCore& c);

// One pool thread: an epoll set, an eventfd to wake it, and the list of
// cores the owner asked it to look at.
class Loop {
public:
    Loop()
    {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, efd_, &ev);
        std::thread([this] { Run(); }).detach();
    }

    // Queues the core at the back, also when it is queued already: the
    // latest request of a session's sockets is serviced last, so a reply
    // queued after a data close goes out after it.
    void Queue(const std::shared_ptr<IoCore>& core)
    {
        std::lock_guard<Mutex> g(m_);
        if (core->onLoopList) {
            auto it = std::find(list_.begin(), list_.end(), core);
            if (it != list_.end() && it + 1 != list_.end())
                std::rotate(it, it + 1, list_.end());
            return;
        }
        core->onLoopList = true;
        list_.push_back(core);
    }

    void Task(std::function<void()> fn)
    {
        {
            std::lock_guard<Mutex> g(m_);
            tasks_.push_back(std::move(fn));
        }
        Wake();
    }

    void Wake()
    {
        if (sleeping_.load() && !wakeSent_.exchange(true)) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(efd_, &one, sizeof one);
        }
    }

private:
    void Run()
    {
        std::vector<std::shared_ptr<IoCore>> work;
        std::vector<std::function<void()>> tasks;
        epoll_event evs[256];
        for (;;) {
            {
                std::lock_guard<Mutex> g(m_);
                tasks.swap(tasks_);
                work.swap(list_);
                for (auto& c : work)
                    c->onLoopList = false;
            }
            for (auto& c : work)
                Service(c);
            work.clear();
            for (auto& t : tasks)
                t();
            tasks.clear();

            int timeout = -1;
            if (!backoff_.empty()) {
                int64_t now = NowMs(), next = INT64_MAX;
                for (auto it = backoff_.begin(); it != backoff_.end();) {
                    std::shared_ptr<IoCore> c = *it;
                    bool done;
                    {
                        std::lock_guard<Mutex> g(c->m);
                        done = c->fd < 0 || c->backoffUntil <= now;
                        if (done && c->fd >= 0) {
                            c->backoffUntil = 0;
                            Rearm(*c);
                        } else if (!done) {
                            next = std::min(next, c->backoffUntil);
                        }
                    }
                    it = done ? backoff_.erase(it) : it + 1;
                }
                if (next != INT64_MAX)
                    timeout = static_cast<int>(std::max<int64_t>(1, next - now));
            }
            sleeping_.store(true);
            {
                std::lock_guard<Mutex> g(m_);
                if (!list_.empty() || !tasks_.empty())
                    timeout = 0;
            }
            int n = ::epoll_wait(ep_, evs, 256, timeout);
            sleeping_.store(false);
            for (int i = 0; i < n; ++i) {
                if (!evs[i].data.ptr) {
                    uint64_t v;
                    [[maybe_unused]] ssize_t r = ::read(efd_, &v, sizeof v);
                    wakeSent_.store(false);
                    continue;
                }
                auto* raw = static_cast<IoCore*>(evs[i].data.ptr);
                auto it = cores_.find(raw);
                if (it == cores_.end())
                    continue;
                std::shared_ptr<IoCore> c = it->second;
                Handle(c, evs[i].events);
            }
            for (IoCore* dead : dead_)
                cores_.erase(dead);
            dead_.clear();
        }
    }

    // The owner asked for something: register, close, write, re-arm.
    void Service(const std::shared_ptr<IoCore>& c)
    {
        bool notify = false;
        {
            std::lock_guard<Mutex> g(c->m);
            if (c->closeReq) {
                if (c->fd >= 0) {
                    if (!c->resetReq && !c->listener && !c->connecting)
                        Flush(*c); // what the kernel takes now, like a direct close would
                    CloseFd(*c);
                } else if (c->registered) {
                    // closed by its owner (a listener): only forget it
                    c->registered = false;
                    c->inEpoll = false;
                    dead_.push_back(c.get());
                }
                return;
            }
            if (c->fd < 0)
                return;
            if (!c->registered) {
                c->registered = true;
                cores_[c.get()] = c;
            }
            if (!c->listener && !c->connecting)
                notify = AfterWritable(*c);
            if (c->fd >= 0)
                Rearm(*c);
        }
        if (notify)
            NotifyOwner(c);
    }

    void Handle(const std::shared_ptr<IoCore>& c, uint32_t events)
    {
        bool notify = false;
        {
            std::lock_guard<Mutex> g(c->m);
            if (c->fd < 0 || c->closeReq)
                return;
            if (events & (EPOLLHUP | EPOLLERR))
                c->hup = true;
            if (c->listener && OwnerGone(*c)) {
                // Its thread has ended: leave connections in the backlog.
                for (const Accepted& a : c->accepted)
                    ::close(a.fd);
                c->accepted.clear();
                c->acceptEnabled = false;
            } else if (c->listener) {
                notify = Accept(*c);
            } else if (c->connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                if (err == EINPROGRESS || err == EALREADY)
                    return;
                c->connecting = false;
                c->evConnected = true;
                c->connErr = err;
                notify = true;
                if (err != 0)
                    CloseFd(*c);
                else
                    notify |= AfterWritable(*c);
            } else {
                if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    notify |= Read(*c);
                if (c->fd >= 0 && (events & (EPOLLOUT | EPOLLERR)))
                    notify |= AfterWritable(*c);
            }
            if (c->fd >= 0)
                Rearm(*c);
        }
        if (notify)
            NotifyOwner(c);
    }

    bool Accept(IoCore& c)
    {
        bool any = false;
        // A single-use listener (passive mode) expects one connection: no
        // second accept just to hear that there is none.
        const int budget = c.acceptOne ? 1 : kAcceptBudget;
        for (int i = 0; i < budget; ++i) {
            sockaddr_in sa;
            int fd = AcceptConnection(c.fd, sa);
            if (fd < 0) {
                int err = -fd;
                if (err == EAGAIN)
                    break;
                if (AcceptOutOfResources(err)) {
                    // Out of descriptors: the waiting connections are closed
                    // rather than left hanging; try again shortly.
                    if (err == EMFILE || err == ENFILE)
                        ShedWaitingConnections(c.fd);
                    c.backoffUntil = NowMs() + 100;
                    backoff_.push_back(cores_[&c]);
                }
                c.evAcceptErr = true;
                c.acceptErr = err;
                return true;
            }
            if (!AdmitConnection()) {
                ::close(fd); // its descriptor goes back to the reserve
                if (c.acceptOne) {
                    // A passive port's one connection: its transfer is
                    // told, not left waiting for it.
                    c.evAcceptErr = true;
                    c.acceptErr = EMFILE;
                    return true;
                }
                continue;
            }
            c.accepted.push_back({fd, sa.sin_addr.s_addr, ntohs(sa.sin_port)});
            any = true;
        }
        return any;
    }

    bool Read(IoCore& c)
    {
        if (!c.readEnabled || c.inEof)
            return false;
        if (c.bulk) {
            if (c.ownerTurn)
                return false;
            c.ownerTurn = true; // the owner reads until the kernel has no more
            c.evRead = true;
            return true;
        }
        bool got = false;
        for (int i = 0; i < kReadsPerEvent && c.inBytes < kInputHighWater; ++i) {
            if (c.in.empty() || c.in.back().cap - c.in.back().end < 512) {
                InChunk k;
                k.cap = kInChunk;
                if (c.spareChunk)
                    k.data = std::move(c.spareChunk);
                else
                    k.data.reset(new char[k.cap]);
                c.in.push_back(std::move(k));
            }
            InChunk& k = c.in.back();
            size_t room = k.cap - k.end;
            ssize_t n = ::recv(c.fd, k.data.get() + k.end, room, 0);
            if (n > 0) {
                k.end += static_cast<size_t>(n);
                c.inBytes += n;
                got = true;
                if (static_cast<size_t>(n) < room)
                    break;
                if (k.beg == 0 && k.end == k.cap) {
                    // a whole chunk in one read: a stream, not command lines
                    c.bulk = true;
                    c.ownerTurn = true;
                    break;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            c.inEof = true;
            c.inErr = n == 0 ? 0 : errno;
            got = true;
            break;
        }
        if (got)
            c.evRead = true;
        return got;
    }

    // Writes what it can; 0 or the errno that ended the connection.
    int Flush(IoCore& c) { return FlushOutput(c.fd, c.out, c.pending, kWriteBudget); }

    // Output step: flush, then the half-close, close or sent event the owner
    // asked for once everything is out. True when the owner has news.
    bool AfterWritable(IoCore& c)
    {
        if (c.out.empty() && !c.sentWanted && !c.shutdownWrAfter && !c.closeWhenSent)
            return false;
        if (int err = Flush(c)) {
            c.out.clear();
            c.pending = 0;
            c.evClosed = true;
            c.closedErr = err;
            CloseFd(c);
            return true;
        }
        if (!c.out.empty()) {
            // Early news lets the owner queue more before the socket runs dry.
            if (c.sentWanted && UnderLowWater(c.pending, c.sentLowWater)) {
                c.sentWanted = false;
                c.evSent = true;
                return true;
            }
            return false;
        }
        if (c.shutdownWrAfter) {
            c.shutdownWrAfter = false;
            ::shutdown(c.fd, SHUT_WR);
        }
        if (c.closeWhenSent) {
            c.evClosed = true;
            c.closedErr = 0;
            CloseFd(c);
            return true;
        }
        if (c.sentWanted) {
            c.sentWanted = false;
            c.evSent = true;
            return true;
        }
        return false;
    }

    static uint32_t Mask(const IoCore& c)
    {
        uint32_t m = 0;
        if (c.listener) {
            if (c.acceptEnabled && c.backoffUntil == 0)
                m |= EPOLLIN;
            return m;
        }
        if (c.connecting)
            return EPOLLOUT;
        if (c.readEnabled && !c.inEof && c.inBytes < kInputHighWater && !c.ownerTurn)
            m |= EPOLLIN | EPOLLRDHUP;
        if (!c.out.empty())
            m |= EPOLLOUT;
        return m;
    }

    // Sets the epoll interest. A hung-up descriptor that has nothing left
    // to read or write leaves the set: hang-ups can't be masked, and the
    // loop would otherwise wake for it again and again until its owner
    // closes it.
    void Rearm(IoCore& c)
    {
        if (!c.registered)
            return;
        uint32_t want = Mask(c);
        if (c.hup && !(want & (EPOLLIN | EPOLLOUT))) {
            if (c.inEpoll && ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr) == 0)
                c.inEpoll = false;
            return;
        }
        epoll_event ev{};
        ev.events = want;
        ev.data.ptr = &c;
        if (!c.inEpoll) {
            if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) == 0) {
                c.inEpoll = true;
                c.armed = want;
            }
            return;
        }
        if (want != c.armed && ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) == 0)
            c.armed = want;
    }

    void CloseFd(IoCore& c)
    {
        if (c.fd < 0)
            return;
        // No EPOLL_CTL_DEL: closing the only reference leaves the set. A
        // late event for a copy held across a fork finds fd -1 or no core.
        c.inEpoll = false;
        if (c.resetReq) {
            linger l{1, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(c.fd);
        c.fd = -1;
        c.out.clear();
        c.pending = 0;
        if (c.registered)
            dead_.push_back(&c);
        c.registered = false;
    }

    int ep_ = -1;
    int efd_ = -1;
    Mutex m_;
    std::vector<std::shared_ptr<IoCore>> list_;
    std::vector<std::function<void()>> tasks_;
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> wakeSent_{false};
    std::unordered_map<IoCore*, std::shared_ptr<IoCore>> cores_;
    std::vector<IoCore*> dead_;
    std::vector<std::shared_ptr<IoCore>> backoff_;
};

// The owner side, one per thread that owns threaded sockets: an eventfd
// watched on that thread's Qt loop. Cores keep their owner alive; when the
// thread ends the owner goes quiet and later events are dropped.
class Owner {
public:
    Owner()
    {
        efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        notifier_ = new QSocketNotifier(efd_, QSocketNotifier::Read);
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { Drain(); });
    }
    ~Owner() { ::close(efd_); }

    // On the owner's thread as it finishes (its loop still exists).
    void Retire()
    {
        delete notifier_;
        notifier_ = nullptr;
        std::vector<std::shared_ptr<IoCore>> drop;
        std::lock_guard<Mutex> g(m_);
        dead_.store(true);
        drop.swap(list_);
    }

    bool Dead() const { return dead_.load(); }

    void Post(const std::shared_ptr<IoCore>& c)
    {
        {
            std::lock_guard<Mutex> g(m_);
            if (dead_.load() || c->onOwnerList)
                return;
            c->onOwnerList = true;
            list_.push_back(c);
        }
        if (!wakeSent_.exchange(true)) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(efd_, &one, sizeof one);
        }
    }

    // Inside a batch the loops are woken once, at its end.
    bool Defer(Loop* l)
    {
        if (batchDepth_ == 0)
            return false;
        if (std::find(wakes_.begin(), wakes_.end(), l) == wakes_.end())
            wakes_.push_back(l);
        return true;
    }

    void Begin() { ++batchDepth_; }
    void End()
    {
        if (--batchDepth_ > 0)
            return;
        for (Loop* l : wakes_)
            l->Wake();
        wakes_.clear();
    }

private:
    void Drain()
    {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(efd_, &v, sizeof v);
        wakeSent_.store(false);
        std::vector<std::shared_ptr<IoCore>> work;
        {
            std::lock_guard<Mutex> g(m_);
            work.swap(list_);
            for (auto& c : work)
                c->onOwnerList = false;
        }
        Begin();
        for (auto& c : work) {
            if (c->listener)
                TcpListener::ioEvents(c);
            else
                TcpSocket::ioEvents(c);
        }
        End();
    }

    int batchDepth_ = 0;
    std::vector<Loop*> wakes_;
    int efd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::atomic<bool> dead_{false};
    Mutex m_;
    std::vector<std::shared_ptr<IoCore>> list_;
    std::atomic<bool> wakeSent_{false};
};

bool OwnerGone(const IoCore& c)
{
    return c.owner && c.owner->Dead();
}

namespace {

struct Pool {
    std::vector<Loop*> loops;
};

int ThreadCount()
{
    const char* e = std::getenv("PELLOM_IO_THREADS");
    if (e && *e) {
        return static_cast<int>(std::clamp<int64_t>(ParseInteger(e, kLeadingInteger).value_or(0), 0, 64));
    }
    return std::clamp(UsableCores() * 3 / 4, 2, 8);
}

Pool& ThePool()
{
    // Never destroyed: its threads run until the process ends.
    static Pool* pool = [] {
        auto* p = new Pool;
        int n = ThreadCount();
        for (int i = 0; i < n; ++i)
            p->loops.push_back(new Loop);
        return p;
    }();
    return *pool;
}

thread_local std::shared_ptr<Owner> tOwner;

// The application's own thread has no finished signal: its owner retires as
// the application object goes, while the thread's dispatcher still exists
// (otherwise the notifier outlives its dispatcher and is never freed).
void RetireMainOwner()
{
    if (tOwner) {
        tOwner->Retire();
        tOwner.reset();
    }
}

// This thread's owner, made on first use; none without a Qt event loop.
const std::shared_ptr<Owner>& CurrentOwner()
{
    if (!tOwner) {
        QThread* t = QThread::currentThread();
        if (!t || !t->eventDispatcher())
            return tOwner;
        tOwner = std::make_shared<Owner>();
        if (!QCoreApplication::instance() || t != QCoreApplication::instance()->thread()) {
            std::shared_ptr<Owner> o = tOwner;
            QObject::connect(
                t, &QThread::finished, t,
                [o] {
                    o->Retire();
                    tOwner.reset();
                },
                Qt::DirectConnection);
        } else {
            qAddPostRoutine(RetireMainOwner);
        }
    }
    return tOwner;
}

} // namespace

bool Enabled()
{
    return !ThePool().loops.empty() && CurrentOwner();
}

void Bind(IoCore& core, const void* key)
{
    Pool& p = ThePool();
    auto h = reinterpret_cast<uintptr_t>(key);
    h ^= h >> 17;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    core.loop = p.loops[h % p.loops.size()];
    core.owner = CurrentOwner();
}

void Attention(const std::shared_ptr<IoCore>& core)
{
    core->loop->Queue(core);
    Owner* o = tOwner.get();
    if (!(o && o->Defer(core->loop)))
        core->loop->Wake();
}

void NotifyOwner(const std::shared_ptr<IoCore>& core)
{
    if (core->owner)
        core->owner->Post(core);
}

int AcceptConnection(int listenFd, sockaddr_in& peer)
{
    for (;;) {
        peer = sockaddr_in{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

void QueueOutput(std::deque<OutChunk>& out, const char* data, size_t length)
{
    if (!out.empty() && out.back().fileFd < 0 && out.back().data.size() < 65536) {
        out.back().data.append(data, length);
        return;
    }
    OutChunk c;
    c.data.assign(data, length);
    out.push_back(std::move(c));
}

int FlushOutput(int fd, std::deque<OutChunk>& out, int64_t& pending, int64_t budget)
{
    while (!out.empty() && budget > 0) {
        OutChunk& k = out.front();
        ssize_t n;
        if (k.fileFd < 0) {
            n = ::send(fd, k.data.data() + k.offset, k.data.size() - k.offset, MSG_NOSIGNAL);
        } else {
            off_t off = k.fileOffset;
            n = ::sendfile(fd, k.fileFd, &off, static_cast<size_t>(std::min<int64_t>(k.fileLeft, budget)));
            if (n == 0)
                return EIO; // the file ended before the queued length
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return errno;
        }
        pending -= n;
        budget -= n;
        if (k.fileFd < 0) {
            k.offset += static_cast<size_t>(n);
            if (k.offset >= k.data.size())
                out.pop_front();
        } else {
            k.fileOffset += n;
            k.fileLeft -= n;
            if (k.fileLeft <= 0)
                out.pop_front();
        }
    }
    return 0;
}

namespace {

// Listeners made ahead per local address (few addresses, few each): enough
// that a busy pool thread seldom lets a session open its own.
constexpr size_t kReadyListeners = 64;
constexpr size_t kListenerAddresses = 16;

struct ReadyListeners {
    Mutex m;
    std::unordered_map<uint32_t, std::vector<std::pair<int, uint16_t>>> ready;
    std::unordered_map<uint32_t, size_t> coming;
    size_t next = 0;
};

ReadyListeners& Ready()
{
    static auto* r = new ReadyListeners;
    return *r;
}

} // namespace

Batch::Batch()
{
    owner_ = tOwner.get();
    if (owner_)
        owner_->Begin();
}

Batch::~Batch()
{
    if (owner_)
        owner_->End();
}

bool TakeListener(uint32_t addr, int& fd, uint16_t& port)
{
    ReadyListeners& r = Ready();
    bool have = false;
    size_t make = 0;
    Loop* loop = nullptr;
    {
        std::lock_guard<Mutex> g(r.m);
        auto it = r.ready.find(addr);
        if (it == r.ready.end() && r.ready.size() >= kListenerAddresses)
            return false;
        auto& v = r.ready[addr];
        if (!v.empty()) {
            fd = v.back().first;
            port = v.back().second;
            v.pop_back();
            have = true;
        }
        size_t& coming = r.coming[addr];
        // Refilled a few at a time: one pool-thread wake-up per several takes.
        if (coming == 0 && v.size() <= kReadyListeners * 3 / 4) {
            make = kReadyListeners - v.size() - coming;
            coming += make;
            Pool& p = ThePool();
            loop = p.loops[r.next++ % p.loops.size()];
        }
    }
    if (loop) {
        loop->Task([addr, make] {
            ReadyListeners& r = Ready();
            for (size_t i = 0; i < make; ++i) {
                uint16_t bound = 0;
                int lfd = OpenAnyPortListener(addr, TcpListener::kDefaultBacklog, bound);
                std::lock_guard<Mutex> g(r.m);
                --r.coming[addr];
                if (lfd >= 0)
                    r.ready[addr].emplace_back(lfd, bound);
            }
        });
    }
    return have;
}

} // namespace io
} // namespace pellom
