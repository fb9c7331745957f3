/*
 * Picks a TCP port for a test server and builds the environment that server runs in. FreePort
 * first tries random ports from 10000 up to the start of the kernel's ephemeral range, testing
 * each one with a throwaway bind on all interfaces. If that range is too narrow or 200 tries fail,
 * it lets the kernel assign a loopback port instead. ServerEnvironment copies the current
 * environment and points the server at the test's settings folder and message port.
 */
#include "tests/support/live_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace pellom::testsupport {

namespace {

// Binds a fresh socket to the port and closes it at once, and is true only if the bind succeeded.
// Nothing stays reserved, so the port can be taken again before the caller uses it.
bool CanListenOn(int port, uint32_t address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The first number in the kernel's local port range file, or 0 when the file can't be opened or
// read.
int EphemeralStart()
{
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return f >> low ? low : 0;
}

} // namespace

// Below the kernel's ephemeral range: a port from that range can be taken
// meanwhile as the local end of any client connection on the machine (tests
// run in parallel), and the server's listen would then fail.
int FreePort()
{
    // One generator for the whole process, seeded on the first call, so repeated calls don't
    // repeat the same picks.
    static std::mt19937 random{std::random_device{}()};
    const int low = 10000, high = EphemeralStart();
    // With high 0 (file unreadable) or a span of 1000 ports or fewer (for example high 10800), the
    // random search is skipped.
    if (high - low > 1000) {
        std::uniform_int_distribution<int> pick(low, high - 1);
        for (int i = 0; i < 200; ++i)
            if (const int port = pick(random); CanListenOn(port, INADDR_ANY))
                return port;
    }
    // Fallback: binding port 0 lets the kernel choose a free port, which getsockname reports. That
    // port may lie in the ephemeral range. Returns 0 when socket, bind or getsockname fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

QProcessEnvironment ServerEnvironment(const std::string& settings, int msgPort)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("PELLOM_WINDIR", QString::fromStdString(settings));
    e.insert("PELLOM_MESSAGE_PORT", QString::number(msgPort));
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.remove("DISPLAY");
    e.remove("WAYLAND_DISPLAY");
    return e;
}

} // namespace pellom::testsupport
