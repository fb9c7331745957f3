// The command handler's first steps: the per-line bookkeeping, the login
// gate and the anonymous user name. The full command set builds on this.
#include "server/engine/activity_handlers.h"

#include "common/fields.h"
#include "server/engine/ftpserver.h"
#include "server/engine/myftpconnection.h"

namespace pellom {

void TActivityHandlers::FtpServerClientCommand(TFtpServer*, TFtpCtrlSocket* Client, std::string& Keyword,
                                               std::string& Params, std::string& Answer)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    conn->MappedLocal.clear();
    conn->MappedVirtual.clear();
    conn->AlreadyAuthenticated = false;
    if (LoginGate(conn, Keyword, Params, Answer))
        return;
    const std::string word = AsciiLower(Trim(Keyword));
    if (word == "pwd" || word == "xpwd") {
        Answer = "257 \"" + conn->CurrentPath + "\" is current directory.";
        return;
    }
    if (word == "user") {
        const std::string name = Trim(Params);
        if (name.empty() || name == "(none)")
            Params = "anonymous";
    }
}

} // namespace pellom
