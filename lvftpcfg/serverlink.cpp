#include "lvftpcfg/serverlink.h"

#include "common/scrambler.h"
#include "lvftpcfg/background.h"
#include "lvftpcfg/httpclient.h"
#include "net/socket.h"

namespace pellom {

MessageTarget DefaultMessageTarget()
{
    MessageTarget t;
    t.Port = ConfiguredMessagePort();
    return t;
}

std::optional<std::string> AskServer(const MessageTarget& target, const std::string& request)
{
    try {
        TmsClientSocket s;
        s.SetBlocking(true);
        s.LocalPath = target.Socket.empty() ? MessageSocketPath(target.Port) : target.Socket;
        if (s.LocalPath.empty())
            return std::nullopt; // no server's socket
        s.SetTimeOut(target.Timeout);
        s.Connect();
        // Only a server of root, this user or the service's user is asked.
        if (!UntrustedMessagePeer(s.Handle(), s.LocalPath).empty())
            return std::nullopt;
        s.SendLine(request);
        std::string reply;
        s.ReadLine(reply);
        s.Close();
        return reply;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AskServerAsync(QObject* context, const MessageTarget& target, const std::string& request,
                    std::function<void(std::optional<std::string>)> done)
{
    RunInBackground<std::optional<std::string>>(
        context, [target, request] { return AskServer(target, request); }, std::move(done));
}

AdminTarget AdminTargetOf(const TFtpOptionsObject& options)
{
    AdminTarget t;
    t.Host = options.AdminAddr;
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

TWebAdminClient::TWebAdminClient(AdminTarget target, int timeoutSeconds)
    : target_(std::move(target)), timeout_(timeoutSeconds)
{ }

std::string TWebAdminClient::LoginPath() const
{
    return "/dologin&" + ScrambleToHex(target_.Login, UserKey()) + "&" + ScrambleToHex(target_.Password, UserKey());
}

bool TWebAdminClient::Login(std::string* error)
{
    session_ = {};
    try {
        TmsHTTPClient http;
        http.SetBlocking(true);
        http.SetTimeOut(timeout_);
        http.SetPort(target_.Port);
        http.SetURL(target_.Host + ":" + std::to_string(target_.Port) + LoginPath());
        http.Get();
        if (auto c = http.SetCookieValue(AdminSessionCookieName(target_.Port)); c && !c->empty())
            session_.Cookie = *c;
        // The session's prefix: a path of its own, nothing else.
        const std::string where = http.HeaderValue("Location");
        if (where.rfind("/s/", 0) == 0 && where.back() == '/' && where.find_first_of("?#\\ ") == std::string::npos)
            session_.Prefix = where;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        session_ = {};
        return false;
    }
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
        http.Cookie = session_.Cookie.empty() ? std::string()
                                              : AdminSessionCookieName(target_.Port) + "=" + session_.Cookie;
        http.SetURL(target_.Host + ":" + std::to_string(target_.Port) +
                    (session_.Prefix.empty() ? std::string("/") : session_.Prefix) + command);
        r.Status = http.Get();
        r.Connected = true;
        r.ContentType = http.HeaderValue("Content-Type");
        r.Body = http.BodyText();
    } catch (const std::exception& e) {
        r.Error = e.what();
    }
    return r;
}

} // namespace pellom
