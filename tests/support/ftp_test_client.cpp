/*
 * Implements the blocking FTP client that the tests use. Free functions open loopback TCP
 * connections with time-outs and move raw bytes. FtpTestClient keeps one control socket and a
 * buffer of received bytes not yet returned as lines. Line feeds Reply, which feeds Code and
 * Login, while PasvPort and Port set up a data socket that the caller then owns and closes. ok_
 * turns false on the first failed send or ended read and stays false until Connect.
 */
#include "tests/support/ftp_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pellom::testsupport {

int ConnectTo(uint16_t port, const char* from, int timeoutSec)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // These time-outs bound every blocking send and receive, so a silent server ends a read
    // instead of holding the test.
    timeval tv{timeoutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding before connect sets the local address the server sees as the peer.
    if (from) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &b.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close may change errno, so the connect error is saved and put back for the caller.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void WriteAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising a signal;
        // partial sends resume at off, and an error just stops.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

std::string ReadAll(int fd)
{
    std::string out;
    char b[65536];
    for (;;) {
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        // End of stream, an error and the receive time-out all end the loop alike.
        if (n <= 0)
            break;
        out.append(b, static_cast<size_t>(n));
    }
    return out;
}

FtpTestClient::FtpTestClient(uint16_t port, const char* from, int timeoutSec)
{
    Connect(port, from, timeoutSec);
}

FtpTestClient::~FtpTestClient()
{
    if (fd >= 0)
        ::close(fd);
}

bool FtpTestClient::Connect(uint16_t port, const char* from, int timeoutSec)
{
    if (fd >= 0)
        ::close(fd);
    // Bytes buffered from an earlier connection are dropped so they are not read as replies on the
    // new one.
    buf.clear();
    timeoutSec_ = timeoutSec;
    fd = ConnectTo(port, from, timeoutSec);
    ok_ = fd >= 0;
    return ok_;
}

void FtpTestClient::Send(const std::string& raw)
{
    // A short send counts as a failure; unlike WriteAll, there is no retry.
    if (fd < 0 || ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size()))
        ok_ = false;
}

std::string FtpTestClient::Line()
{
    for (;;) {
        const size_t lf = buf.find('\n');
        if (lf != std::string::npos) {
            std::string l = buf.substr(0, lf);
            buf.erase(0, lf + 1);
            // Lines ending in CR LF and lines ending in a bare LF are both accepted.
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            return l;
        }
        char b[4096];
        ssize_t n = fd < 0 ? -1 : ::recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            ok_ = false;
            return "<closed>";
        }
        buf.append(b, static_cast<size_t>(n));
    }
}

std::string FtpTestClient::Cmd(const std::string& command)
{
    Send(command + "\r\n");
    return Line();
}

int FtpTestClient::Reply()
{
    const std::string first = Line();
    if (!ok_ || first.size() < 3)
        return 0;
    // A multi-line reply opens with its code and '-' and ends at a line that starts with the same
    // code and a space; for example, "220-Hello" then "220 Ready" gives 220.
    if (first.size() > 3 && first[3] == '-') {
        const std::string end = first.substr(0, 3) + " ";
        for (;;) {
            const std::string l = Line();
            if (!ok_)
                return 0;
            if (l.compare(0, 4, end) == 0)
                break;
        }
    }
    return std::atoi(first.substr(0, 3).c_str());
}

int FtpTestClient::Code(const std::string& command)
{
    Send(command + "\r\n");
    return Reply();
}

bool FtpTestClient::Login(const std::string& user, const std::string& password)
{
    if (Reply() != 220)
        return false;
    const int code = Code("USER " + user);
    // A 230 to USER means no password is asked; code 0 means the connection ended, so PASS is not
    // sent.
    return code == 230 || (code != 0 && Code("PASS " + password) == 230);
}

uint16_t FtpTestClient::PasvPort(std::string* reply)
{
    Send("PASV\r\n");
    std::string l = Line();
    while (l.size() > 3 && l[3] == '-')
        l = Line();
    if (reply)
        *reply = l;
    int h1, h2, h3, h4, p1, p2;
    const size_t open = l.find('(');
    if (open == std::string::npos ||
        std::sscanf(l.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return 0;
    // The last two numbers are the port's high and low bytes: (127,0,0,1,195,80) gives 195*256+80
    // = 50000.
    return static_cast<uint16_t>(p1 * 256 + p2);
}

int FtpTestClient::Pasv(const char* from, std::string* why)
{
    std::string reply;
    const uint16_t p = PasvPort(&reply);
    if (!p) {
        if (why)
            *why = "PASV reply \"" + reply + "\"";
        return -1;
    }
    const int d = ConnectTo(p, from, timeoutSec_);
    if (d < 0 && why)
        *why = "connect to PASV port " + std::to_string(p);
    return d;
}

int FtpTestClient::Port(std::string* reply)
{
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 is left in a, so the system picks a free port that getsockname then reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const int p = ntohs(a.sin_port);
    // The port goes out as two bytes, the reverse of PasvPort: 50000 is sent as 195,80.
    const std::string r = Cmd("PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256));
    if (reply)
        *reply = r;
    if (r.rfind("200", 0) != 0) {
        ::close(l);
        return -1;
    }
    return l;
}

int FtpTestClient::Accept(int listener, int timeoutSec)
{
    if (listener < 0)
        return -1;
    timeval tv{timeoutSec, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int d = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (d >= 0) {
        ::setsockopt(d, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(d, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return d;
}

} // namespace pellom::testsupport
