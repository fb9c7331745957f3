#include "server/session/connection.h"

#include "common/listing.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "platform/datetime.h"

namespace pellom {

TMyFtpConnection::TMyFtpConnection(TFtpServer* server) : TFtpCtrlSocket(server)
{
    SessionID = NewSessionID();
    LoggedIn = SessionID;
    RegisterObject("TMyFtpConnection", this, "");
}

TMyFtpConnection::~TMyFtpConnection()
{
    UnregisterObject(this);
}

TPathContext TMyFtpConnection::Paths() const
{
    auto* self = const_cast<TMyFtpConnection*>(this);
    return TPathContext{self->HomeDirectory, self->PhysicalDirectory, self->CurrentPath, UserObject.get()};
}

void TMyFtpConnection::SetCurrentPath(const std::string& path)
{
    TPathContext ctx = Paths();
    pellom::SetCurrentPath(ctx, path);
}

std::string TMyFtpConnection::CurrentDirectory() const
{
    std::string d = PhysicalDirectory;
    if (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

void TMyFtpConnection::AddLogLine(const std::string& line)
{
    Log.push_back(line);
    while (Log.size() > kMaxLogLines)
        Log.pop_front();
}

std::string TMyFtpConnection::ClientPathOf(const std::string& path) const
{
    auto bare = [](std::string s) {
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        return s;
    };
    if (!MappedLocal.empty() && bare(path) == bare(MappedLocal))
        return MappedVirtual;
    return path;
}

void TMyFtpConnection::CloseAfterReply()
{
    if (Server())
        Server()->PostMessage(WM_FTPSRV_CLOSE_REQUEST, this);
    else
        close();
}

void TMyFtpConnection::DropDataStream()
{
    FreeDataStream();
    DataStream = nullptr;
    OwnsTransferStream = false;
}

void TMyFtpConnection::ClearAccount()
{
    UserObject.reset();
    Anonymous = false;
    TFtpCtrlSocket::LoggedIn = false;
    Quota = 0;
    QuotaStatus = 0;
    CurrentPath.assign(1, '/');
}

bool TMyFtpConnection::IsLoggedIn() const
{
    return TFtpCtrlSocket::LoggedIn && UserObject && FtpState == ftpcReady;
}

std::string MapFileName(TMyFtpConnection* Connection, const std::string& ClientPath)
{
    Connection->SetWorkFilename(ClientPath);
    return Connection->WorkFilename;
}

std::string MapDirectory(TMyFtpConnection* Connection, const std::string& ClientPath)
{
    Connection->SetWorkDirectory(ClientPath);
    return Connection->WorkDirectory;
}

std::string MapListedFileName(TMyFtpConnection* Connection, const std::string& ClientPath)
{
    return MapFileName(Connection, StripLinkArrows(ClientPath));
}

bool IsFileInUse(const std::string& Path)
{
    return IsFileUnderTransfer(Path);
}

} // namespace pellom
