// Binding the handlers to the FTP server, the login gate and the mapping
// the engine's own command handlers use.
#include "server/session/handlers.h"

#include "common/fields.h"
#include "common/profile_options.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"

#include <algorithm>

namespace pellom {

namespace {

bool IsDriveOrUncParam(const std::string& p)
{
    return (p.size() >= 2 && p[1] == ':') ||
           (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}

// The engine's default handlers join parameters through this: the
// session's virtual paths, aliases, shortcuts and containment.
bool MapClientPath(TFtpCtrlSocket* Client, const std::string& Params, TMappedPath& Out)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn || !conn->UserObject || IsDriveOrUncParam(Params) || Params.find('\0') != std::string::npos)
        return false;
    try {
        const TPathContext ctx = conn->Paths();
        const std::string virt = NormalizeVirtualPath(ctx, Params.empty() ? std::string(".") : Params);
        const bool folder = conn->CommandCode == ftpcCWD || conn->CommandCode == ftpcCDUP ||
                            conn->CommandCode == ftpcMKD || conn->CommandCode == ftpcRMD;
        Out.Local = folder ? MapWorkDirectory(ctx, virt) : MapWorkFilename(ctx, virt);
        Out.Virtual = virt;
        conn->MappedLocal = Out.Local;
        conn->MappedVirtual = virt;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

void TActivityHandlers::BindFtpServer(TFtpServer& server)
{
    FtpServer = &server;
    IdleTimer.start();
    // A connection gets no longer than the idle time-out to log in.
    server.LoginTimeoutFor = [this] {
        return Options && Options->IdleTimeout > 0 ? static_cast<int>(std::min<int64_t>(Options->IdleTimeout, 86400))
                                                   : 0;
    };
    server.ClientClass = [](TFtpServer* owner) -> TFtpCtrlSocket* { return new TMyFtpConnection(owner); };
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
    server.OnValidateDele = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& f, bool& ok, std::string& a) {
        FtpServerValidateDele(s, c, f, ok, a);
    };
    server.OnValidateGet = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& f, bool& ok, std::string& a) {
        FtpServerValidateGet(s, c, f, ok, a);
    };
    server.OnValidatePut = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& f, bool& ok, std::string& a) {
        FtpServerValidatePut(s, c, f, ok, a);
    };
    server.OnValidateRnFr = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& f, bool& ok, std::string& a) {
        FtpServerValidateRnFr(s, c, f, ok, a);
    };
    server.OnValidateRnTo = [this](TFtpServer* s, TFtpCtrlSocket* c, std::string& f, bool& ok, std::string& a) {
        FtpServerValidateRnTo(s, c, f, ok, a);
    };
    server.OnChangeDirectory = [this](TFtpServer* s, TFtpCtrlSocket* c, const std::string& d, bool& ok) {
        FtpServerChangeDirectory(s, c, d, ok);
    };
    server.OnMakeDirectory = [this](TFtpServer* s, TFtpCtrlSocket* c, const std::string& d, bool& ok) {
        FtpServerMakeDirectory(s, c, d, ok);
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
        FtpServerRetrDataSent(s, c, d, c->LastBlockSize, e);
    };
    server.OnMapPath = [](TFtpServer*, TFtpCtrlSocket* c, const std::string& p, TMappedPath& out) {
        return MapClientPath(c, p, out);
    };
}

} // namespace pellom
