// A blocking FTP client for the tests and the benchmark client: a control
// connection with line and reply reading, login, PASV and PORT.
#pragma once
#include <cstdint>
#include <string>

namespace pellom::testsupport {

// A TCP connection to 127.0.0.1:port (optionally from a given local
// address) with send and receive time-outs; -1 on failure (errno kept).
int ConnectTo(uint16_t port, const char* from = nullptr, int timeoutSec = 60);
void WriteAll(int fd, const std::string& data);
// Everything until the peer closes (or the time-out).
std::string ReadAll(int fd);

class FtpTestClient {
public:
    FtpTestClient() = default;
    explicit FtpTestClient(uint16_t port, const char* from = nullptr, int timeoutSec = 60);
    ~FtpTestClient();
    FtpTestClient(const FtpTestClient&) = delete;
    FtpTestClient& operator=(const FtpTestClient&) = delete;

    bool Connect(uint16_t port, const char* from = nullptr, int timeoutSec = 60);
    // False once the connection ended or a send failed.
    bool Ok() const { return ok_; }

    void Send(const std::string& raw);
    // One reply line without CR LF; "<closed>" at the end of the connection.
    std::string Line();
    // A command and the first line of its reply.
    std::string Cmd(const std::string& command);
    // A whole reply (multi-line aware): its code, 0 when the connection ended.
    int Reply();
    // A command and the code of its whole reply.
    int Code(const std::string& command);
    // Reads the banner, sends USER and PASS: true when logged in.
    bool Login(const std::string& user = "u", const std::string& password = "p");

    // PASV: the port offered (0 on failure; the reply goes to *reply).
    uint16_t PasvPort(std::string* reply = nullptr);
    // PASV and a connected data socket (-1 on failure).
    int Pasv(const char* from = nullptr, std::string* why = nullptr);
    // PORT to a fresh listener on 127.0.0.1; returns the listener to accept
    // on after the transfer command, or -1 when PORT was refused.
    int Port(std::string* reply = nullptr);
    static int Accept(int listener, int timeoutSec = 60);

    int fd = -1;
    std::string buf;

private:
    bool ok_ = true;
    int timeoutSec_ = 60;
};

} // namespace pellom::testsupport
