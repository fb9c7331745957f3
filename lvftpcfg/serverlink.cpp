/*
 * Finds the server program and its message socket, sends one line to it and reads one line back,
 * with checks on who holds the socket, and offers background versions of that exchange. It also
 * works out the web administration's address and login from a profile's options, and logs in and
 * sends commands over HTTP. TWebAdminClient keeps the session from Login (its cookie and address
 * prefix), and Command sends that session back, so Login must come first. Both HTTP paths refuse a
 * listener that UntrustedAdminListener rejects.
 */
#include "lvftpcfg/serverlink.h"

#include "common/scrambler.h"
#include "lvftpcfg/background.h"
#include "lvftpcfg/httpclient.h"
#include "net/socket.h"
#include "platform/socket.h"

#include "common/profile_options.h"
#include "common/serverutils.h"
#include "platform/paths.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

std::string ServerProgramLocation()
{
    // A "ServerLocation" value in the general settings overrides the default path beside this
    // program.
    std::string program = ReadGeneralRegistry("ServerLocation");
    if (program.empty())
        program = ProgramFolder() + "/" + kServerProgramName;
    return program;
}

MessageTarget DefaultMessageTarget()
{
    MessageTarget t;
    t.Port = ConfiguredMessagePort();
    t.ServerProgram = ServerProgramLocation();
    return t;
}

// Returns an empty string when the process holding fd is the given program, and otherwise the
// reason it isn't.
std::string ForeignServerProgram(int fd, const std::string& program)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
        return "The message socket's listener can't be told.";
    struct stat want {}, got {};
    if (::stat(program.c_str(), &want) != 0)
        return "The server program " + program + " can't be found.";
    // Device and inode of the peer's executable are compared with the program file's; stat follows
    // links, so a link to the same file matches.
    const std::string exe = "/proc/" + std::to_string(cred.pid) + "/exe";
    if (::stat(exe.c_str(), &got) != 0)
        return errno == EACCES && cred.uid == 0 ? std::string()
                                                : "The message socket's listener can't be told.";
    if (got.st_dev != want.st_dev || got.st_ino != want.st_ino)
        return "The message socket is held by another program than " + program + ".";
    return std::string();
}

TServerReply ExchangeWithServer(const MessageTarget& target, const std::string& request)
{
    TServerReply r;
    // An explicit socket path in the target wins over the one derived from the port.
    const std::string path = target.Socket.empty() ? MessageSocketPath(target.Port) : target.Socket;
    if (path.empty()) {
        // In every other early return, r keeps its kind from construction and is not marked
        // Answered.
        r.kind = TServerReply::NotRunning; // no server's socket anywhere
        return r;
    }
    try {
        TmsClientSocket s;
        s.SetBlocking(true);
        s.LocalPath = path;
        s.SetTimeOut(target.Timeout);
        try {
            s.Connect();
        } catch (const EWinsockError& e) {
            // The socket class reads a queue held full (by idle connections)
            // as a refusal too: only a socket that is gone or that nobody
            // listens on is a server that isn't running.
            if (e.Code() == WinsockCodeFromErrno(ECONNREFUSED)) {
                // A second, direct connection tells the cases apart. If it is accepted, the server
                // exists and was only busy, so the result stays unanswered. A missing socket or a
                // refusal with nobody listening means the server is not running.
                const int fd = ConnectLocalStream(path);
                if (fd >= 0)
                    ::close(fd);
                else if (fd == -ENOENT || fd == -ECONNREFUSED)
                    r.kind = TServerReply::NotRunning;
            }
            return r;
        }
        // Only a server of root, this user or the service's user is asked.
        if (!UntrustedMessagePeer(s.Handle(), s.LocalPath).empty())
            return r;
        // A program of a trusted user holding the socket is no answer of
        // this installation's server (and no "not running" either).
        if (!target.ServerProgram.empty() && !ForeignServerProgram(s.Handle(), target.ServerProgram).empty())
            return r;
        // The exchange is exactly one line sent and one line read, both within target.Timeout.
        s.SendLine(request);
        std::string reply;
        s.ReadLine(reply);
        // A line is whole only with its line break: a peer that closed
        // before it said nothing that can be trusted.
        if (s.PeerClosed())
            return r;
        s.Close();
        r.kind = TServerReply::Answered;
        r.Line = reply;
    } catch (const std::exception&) {
        // Any failure after the connection, such as a timeout, is reported as NoAnswer rather than
        // not running.
        r.kind = TServerReply::NoAnswer;
    }
    return r;
}

std::optional<std::string> AskServer(const MessageTarget& target, const std::string& request)
{
    TServerReply r = ExchangeWithServer(target, request);
    // Not running, no answer and a rejected peer all become nullopt here; only ExchangeWithServer
    // keeps them apart.
    if (!r.answered())
        return std::nullopt;
    return std::move(r.Line);
}

void AskServerAsync(QObject* context, const MessageTarget& target, const std::string& request,
                    std::function<void(std::optional<std::string>)> done)
{
    RunInBackground<std::optional<std::string>>(
        context, [target, request] { return AskServer(target, request); }, std::move(done));
}

void ExchangeWithServerAsync(QObject* context, const MessageTarget& target, const std::string& request,
                             std::function<void(TServerReply)> done)
{
    RunInBackground<TServerReply>(
        context, [target, request] { return ExchangeWithServer(target, request); }, std::move(done));
}

AdminTarget AdminTargetOf(const TFtpOptionsObject& options)
{
    AdminTarget t;
    t.Host = options.AdminAddr;
    // An empty or wildcard admin address is replaced by the machine's first local address.
    if (t.Host.empty() || t.Host == "0.0.0.0")
        t.Host = Winsock().FirstLocalAddress();
    // Without a password of its own the server offers it on loopback only.
    if (options.AdminPasswordIsOpen() && t.Host.rfind("127.", 0) != 0)
        t.Host = "127.0.0.1";
    t.Port = int(options.AdminPort);
    t.Login = options.AdminLogin;
    t.Password = options.GetAdminPassword();
    return t;
}

AdminTarget AdminTargetOfProfile(int profile)
{
    TFtpOptionsObject options;
    options.LoadOptions(profile);
    return AdminTargetOf(options);
}

namespace {

// The login and the session's cookie go only to a listener of root, this
// user or the service's user.
void RefuseUntrustedListener(TmsHTTPClient* http)
{
    // Set as the OnSendingRequest hook in both Login and Command; a non-empty reason is thrown as
    // EmsError.
    if (const std::string why = UntrustedAdminListener(http->Handle()); !why.empty())
        throw EmsError(why);
}

} // namespace

TWebAdminClient::TWebAdminClient(AdminTarget target, int timeoutSeconds)
    : target_(std::move(target)), timeout_(timeoutSeconds)
{ }

std::string TWebAdminClient::LoginPath() const
{
    // The login and the password are each scrambled to hex with UserKey and joined by "&" after
    // "/dologin".
    return "/dologin&" + ScrambleToHex(target_.Login, UserKey()) + "&" + ScrambleToHex(target_.Password, UserKey());
}

bool TWebAdminClient::Login(std::string* error)
{
    // Cleared first, so a failed login never leaves an earlier session in place.
    session_ = {};
    try {
        TmsHTTPClient http;
        http.SetBlocking(true);
        http.SetTimeOut(timeout_);
        http.SetPort(target_.Port);
        http.SetURL(target_.Host + ":" + std::to_string(target_.Port) + LoginPath());
        http.OnSendingRequest = RefuseUntrustedListener;
        http.Get();
        // The cookie is taken only when the reply sets a non-empty value under this port's cookie
        // name.
        if (auto c = http.SetCookieValue(AdminSessionCookieName(target_.Port)); c && !c->empty())
            session_.Cookie = *c;
        // The session's prefix: a path of its own, nothing else.
        const std::string where = http.HeaderValue("Location");
        // The rfind test comes first, so where is non-empty before back() is read. For example,
        // "/s/ab12/" is accepted, while "/s/ab?x/" and "/other/" are not.
        if (where.rfind("/s/", 0) == 0 && where.back() == '/' && where.find_first_of("?#\\ ") == std::string::npos)
            session_.Prefix = where;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        session_ = {};
        return false;
    }
    // A login that raised no exception but gave no valid session is reported as refused.
    if (!session_.Valid()) {
        session_ = {};
        if (error)
            *error = "The server refused the administrator login.";
    }
    return session_.Valid();
}

AdminReply TWebAdminClient::Command(const std::string& command)
{
    AdminReply r;
    try {
        TmsHTTPClient http;
        http.SetBlocking(true);
        http.SetTimeOut(timeout_);
        http.SetPort(target_.Port);
        http.OnSendingRequest = RefuseUntrustedListener;
        // The cookie header is sent only when the session has a cookie, in the form name=value.
        http.Cookie = session_.Cookie.empty() ? std::string()
                                              : AdminSessionCookieName(target_.Port) + "=" + session_.Cookie;
        http.SetURL(target_.Host + ":" + std::to_string(target_.Port) +
                    (session_.Prefix.empty() ? std::string("/") : session_.Prefix) + command);
        r.Status = http.Get();
        // Connected is set only once Get has returned; an exception leaves it unset and fills
        // Error instead.
        r.Connected = true;
        r.ContentType = http.HeaderValue("Content-Type");
        r.Body = http.BodyText();
    } catch (const std::exception& e) {
        r.Error = e.what();
    }
    return r;
}

} // namespace pellom
