// Binding the handlers to the FTP server.
#include "server/session/handlers.h"

#include "common/fields.h"
#include "common/profile_options.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"

#include <algorithm>

namespace pellom {

void TActivityHandlers::BindFtpServer(TFtpServer& server)
{
    // The server pointer is kept for SessionLimitReached. The idle check only starts ticking from
    // here, so an unbound instance never runs it.
    FtpServer = &server;
    IdleTimer.start();
    // A connection gets no longer than the idle time-out to log in.
    server.LoginTimeoutFor = [this] {
        // The login time-out follows IdleTimeout and is capped at one day. Example: 300 gives 300,
        // 100000 gives 86400, and 0, a negative value or no options gives 0.
        return Options && Options->IdleTimeout > 0 ? static_cast<int>(std::min<int64_t>(Options->IdleTimeout, 86400))
                                                   : 0;
    };
    // Every control socket the server makes is a TMyFtpConnection. This is why the handlers'
    // dynamic_cast to it succeeds for the server's own clients.
    server.ClientClass = [](TFtpServer* owner) -> TFtpCtrlSocket* { return new TMyFtpConnection(owner); };
    // Each lambda captures this, so this object must outlive the server's use of these callbacks.
    server.OnClientConnect = [this](TFtpServer* s, TFtpCtrlSocket* c, int e) { FtpServerClientConnect(s, c, e); };
    server.OnClientDisconnect = [this](TFtpServer* s, TFtpCtrlSocket* c, int e) { FtpServerClientDisconnect(s, c, e); };
    server.OnAuthenticate = [this](TFtpServer* s, TFtpCtrlSocket* c, const std::string& u, const std::string& p,
                                   bool& ok) { FtpServerAuthenticate(s, c, u, p, ok); };
    server.OnClientCommand = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& k, std::string& p, std::string& a) {
        FtpServerClientCommand(s, c, k, p, a);
    };
    server.OnAnswerToClient = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& a) {
        FtpServerAnswerToClient(s, c, a);
    };
    server.OnValidateGet = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& f, bool& ok, std::string& a) {
        FtpServerValidateGet(s, c, f, ok, a);
    };
    server.OnValidatePut = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& f, bool& ok, std::string& a) {
        FtpServerValidatePut(s, c, f, ok, a);
    };
    server.OnNeedDisplayPath = [this](TFtpCtrlSocket* c, const std::string& o, std::string& d) {
        FtpServerNeedDisplayPath(c, o, d);
    };
    server.OnBuildDirectory = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& d, bool det) {
        FtpServerBuildDirectory(s, c, d, det);
    };
    server.OnAlterDirectory = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& d, bool det) {
        FtpServerAlterDirectory(s, c, d, det);
    };
    server.OnStorSessionConnected = [this](TFtpServer* s, TFtpCtrlSocket* c, TcpSocket* d, int e) {
        FtpServerStorSessionConnected(s, c, d, e);
    };
    server.OnRetrSessionConnected = [this](TFtpServer* s, TFtpCtrlSocket* c, TcpSocket* d, int e) {
        FtpServerRetrSessionConnected(s, c, d, e);
    };
    server.OnStorSessionClosed = [this](TFtpServer* s, TFtpCtrlSocket* c, TcpSocket* d, int e) {
        FtpServerStorSessionClosed(s, c, d, e);
    };
    server.OnRetrSessionClosed = [this](TFtpServer* s, TFtpCtrlSocket* c, TcpSocket* d, int e) {
        FtpServerRetrSessionClosed(s, c, d, e);
    };
    server.OnStorDataAvailable = [this](TFtpServer* s, TFtpCtrlSocket* c, TcpSocket* d, const char* b, int64_t n,
                                        int e) { FtpServerStorDataAvailable(s, c, d, b, n, e); };
    server.OnRetrDataSent = [this](TFtpServer* s, TFtpCtrlSocket* c, TcpSocket* d, int e) {
        // The engine's data-sent event carries no length. The size passed on is the control
        // socket's LastBlockSize at the time the event fires.
        FtpServerRetrDataSent(s, c, d, c->LastBlockSize, e);
    };
}

} // namespace pellom
