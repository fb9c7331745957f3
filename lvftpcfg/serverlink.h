// The configuration program's questions and commands to the running server:
// the message channel (state questions, server commands, session details)
// and the web administration (login, session list, closing sessions), each
// asked in the background with its answer delivered on the main thread.
#pragma once
#include "common/messageport.h"
#include "common/profile_options.h"

#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

// Where the message channel of the server is: its port (which names its
// local socket), the time-out, and the socket itself when not the one
// MessageSocketPath(Port) finds.
struct MessageTarget {
    int Port = kDefaultMessagePort;
    int Timeout = 60; // seconds
    std::string Socket;
    // The program the listening process must run (the same file: device
    // and inode); empty: not checked.
    std::string ServerProgram;
};

// The server program of this installation: [GeneralRegistry]
// ServerLocation, else LvFTPSrv beside this program.
std::string ServerProgramLocation();

// The message target of this machine's server: the channel port
// (PELLOM_MESSAGE_PORT, else 8701), time-out 60 s, and the server program
// of this installation.
MessageTarget DefaultMessageTarget();

// Why the process listening at the other end of the connected local socket
// fd is not the program (another program of a trusted user holding the
// socket); "" when it is. A process of root whose program this user may not
// see is taken: root is trusted anyway.
std::string ForeignServerProgram(int fd, const std::string& program);

// What one exchange with the server's message channel came to. "Not
// running" is only ever a definite answer of the system: no socket of a
// server, or nobody on it (refused). A full queue, a time-out, a connection
// closed before a whole line, or any other failure is "no answer": the
// server may well be running and may even have done what was asked.
struct TServerReply {
    enum Kind { Answered, NotRunning, NoAnswer };
    Kind kind = NoAnswer;
    std::string Line; // the reply line (Answered only)
    bool answered() const { return kind == Answered; }
};

// One exchange, blocking.
TServerReply ExchangeWithServer(const MessageTarget& target, const std::string& request);
// The same: the reply line, nullopt when there was none.
std::optional<std::string> AskServer(const MessageTarget& target, const std::string& request);

// Where and as whom a profile's web administration is reached.
struct AdminTarget {
    std::string Host;
    int Port = 0;
    std::string Login;
    std::string Password; // plain; goes out only scrambled
};
// AdminAddr of the (loaded) options, the machine's first local address when
// it reads "0.0.0.0"; AdminPort; the administrator's login and password.
AdminTarget AdminTargetOf(const TFtpOptionsObject& options);
AdminTarget AdminTargetOfProfile(int profile);

// The answer of one web administration request.
struct AdminReply {
    bool Connected = false; // the exchange happened (else Error says why)
    int Status = -1;
    std::string ContentType;
    std::string Body;
    std::string Error;
};

// A session of the web administration: the cookie's value and the path
// prefix ("/s/<secret>/") that every request of the session needs.
struct TAdminSession {
    std::string Cookie;
    std::string Prefix;
    bool Valid() const { return !Cookie.empty() && !Prefix.empty(); }
};

// Blocking steps of the web administration's login scheme: "dologin&" with
// login and password scrambled with the user key, whose answer carries the
// session cookie and, as its redirection, the session's prefix; later
// requests send that cookie below that prefix. Never logs credentials.
class TWebAdminClient {
public:
    explicit TWebAdminClient(AdminTarget target, int timeoutSeconds = 30);
    // True when the server accepted the login (it gave a session).
    bool Login(std::string* error = nullptr);
    AdminReply Command(const std::string& command);
    const TAdminSession& Session() const { return session_; }
    void SetSession(const TAdminSession& session) { session_ = session; }
    // The request path of the login (for tests: it holds only scrambled text).
    std::string LoginPath() const;

private:
    AdminTarget target_;
    int timeout_;
    TAdminSession session_;
};

// Asynchronous forms, answered on the main thread (nothing when context
// went away meanwhile).
void AskServerAsync(QObject* context, const MessageTarget& target, const std::string& request,
                    std::function<void(std::optional<std::string>)> done);
void ExchangeWithServerAsync(QObject* context, const MessageTarget& target, const std::string& request,
                             std::function<void(TServerReply)> done);

} // namespace pellom
