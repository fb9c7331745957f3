// Running out of descriptors: the soft limit raised at start; a reserve of
// spare descriptors that the listeners give up when accept runs out, so the
// rest of the program keeps a few (log files, user files, a pipe) while the
// shortage lasts and the connections waiting can be taken and closed at
// once instead of hanging in the backlog; one log line per shortage
// instead of one per failed accept.
#pragma once
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellom {

// Raises the soft RLIMIT_NOFILE to at least wanted, never above the hard
// limit. Returns the soft limit in force afterwards.
uint64_t RaiseDescriptorLimit(uint64_t wanted);

// Opens the spare descriptors (once; later calls do nothing).
void ReserveSpareDescriptors();

// After accept failed with EMFILE or ENFILE: gives up the spares, then
// accepts the connections waiting on listenFd (a few dozen at most) and
// closes each at once. The count shed.
int ShedWaitingConnections(int listenFd);

// For a connection just accepted: true when there are descriptors to spare
// for it. While short, the spares are taken back first and the connection
// is refused (the caller closes it; its descriptor goes to the reserve).
bool AdmitConnection();

// A failure for want of descriptors or memory: it says nothing about the
// file, the folder or the client (no "does not exist", no refusal counted).
bool OutOfResources(int err);

// Thrown where work failed for want of descriptors or memory; what() is
// the system's text of Error ("Too many open files").
class TResourceShortage : public std::runtime_error {
public:
    explicit TResourceShortage(int err);
    int Error;
};

// EMFILE or ENFILE while no descriptor can be opened now, else 0.
int DescriptorShortage();

// One listener's shortage state: Begin is true once per shortage (log
// then), End is true when a connection was taken again after one.
class TAcceptShortage {
public:
    bool Begin() { return !short_.exchange(true); }
    bool End() { return short_.exchange(false); }

private:
    std::atomic<bool> short_{false};
};

} // namespace pellom
