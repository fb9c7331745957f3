/*
 * Keeps up to 16 descriptors open on /dev/null as a reserve, so that when accept fails for want of
 * descriptors they can be freed, the backlog drained and those connections closed. gSpares,
 * gReserved and gShort are shared under gLock by three functions: ReserveSpareDescriptors opens
 * the reserve once at start, ShedWaitingConnections frees it on failure, and AdmitConnection
 * refills it before admitting later connections. The other functions classify error codes, probe
 * for a shortage or raise the descriptor limit.
 */
#include "platform/fdreserve.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pellom {

namespace {

constexpr size_t kSpares = 16;

std::mutex gLock;
std::vector<int> gSpares;
std::atomic<bool> gReserved{false}; // set once the reserve was opened
std::atomic<bool> gShort{false};    // spares given up, not all back yet

// Takes spares back up to the full reserve; true when it is full.
bool RefillLocked()
{
    // Stops at the first failed open and keeps what it has opened, so a partial refill is
    // completed on a later call.
    while (gSpares.size() < kSpares) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        gSpares.push_back(fd);
    }
    return true;
}

} // namespace

bool OutOfResources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

TResourceShortage::TResourceShortage(int err) : std::runtime_error(std::strerror(err)), Error(err) { }

int DescriptorShortage()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

uint64_t RaiseDescriptorLimit(uint64_t wanted)
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    // Example: soft limit 1024, hard limit 4096, wanted 8192: the soft limit becomes 4096, which
    // is returned. A failed getrlimit gives 0.
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= wanted)
        return rl.rlim_cur;
    rlimit raised = rl;
    raised.rlim_cur = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > wanted) ? wanted : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return rl.rlim_cur;
    return raised.rlim_cur;
}

void ReserveSpareDescriptors()
{
    std::lock_guard<std::mutex> g(gLock);
    if (gReserved.exchange(true))
        return;
    RefillLocked();
}

int ShedWaitingConnections(int listenFd)
{
    std::lock_guard<std::mutex> g(gLock);
    for (int fd : gSpares)
        ::close(fd);
    gSpares.clear();
    gShort = true;
    int shed = 0;
    // At most 64 per call. The loop stops at the first failure other than EINTR, for example once
    // the backlog is empty.
    for (; shed < 64; ++shed) {
        int fd;
        do {
            fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            break;
        ::close(fd);
    }
    return shed;
}

bool AdmitConnection()
{
    if (!gShort.load(std::memory_order_relaxed))
        return true;
    std::lock_guard<std::mutex> g(gLock);
    if (!RefillLocked())
        return false;
    // Cleared only when all 16 spares are back.
    gShort = false;
    return true;
}

} // namespace pellom
