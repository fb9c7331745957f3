#include "tests/support/live_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellom::testsupport {

int FreePort()
{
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
