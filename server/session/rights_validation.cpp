// Rights checks, abuse counting and the validation handlers.
#include "server/session/handlers.h"

#include "common/fields.h"
#include "common/groups.h"
#include "common/listing.h"
#include "common/profile_options.h"
#include "common/users.h"
#include "server/engine/ftpserver.h"
#include "server/engine/ftpstream.h"
#include "server/session/connection.h"

#include <sys/stat.h>

namespace pellom {

namespace {

constexpr int64_t kMiB = 1 << 20;

bool IsDriveOrUnc(const std::string& p)
{
    return (p.size() >= 2 && p[1] == ':') ||
           (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}

bool EntryExists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

int64_t RegularFileSize(const std::string& p)
{
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// The right of a kind inside an alias (null: the account's own right).
bool RightOf(const TUserProfile& user, const TAliasObject* alias, int kind, bool pathCheck)
{
    switch (kind) {
    case 0: return alias ? alias->CanDelete : user.CanDele;
    case 1: return alias ? alias->CanWrite : user.CanMkd;
    case 2: case 3: case 6: case 7: case 10: case 17: return alias ? alias->CanRead : user.CanRead;
    case 4: case 8: case 9: case 11: case 18: return alias ? alias->CanWrite : user.CanWrite;
    case 5: return alias ? alias->CanDelete : user.CanRmd;
    case 12: return user.CanZip;
    case 13: return user.CanUnzip;
    case 14: return user.CanCopy;
    case 15: return user.CanExec;
    case 16: return pathCheck ? false : user.CanChangePass;
    default: return false;
    }
}

const TAliasObject* AliasOfLocal(TMyFtpConnection* conn, const std::string& local)
{
    std::string home = conn->HomeDirectory;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    const int idx = FindAliasForPath(*conn->UserObject, home, conn->PhysicalDirectory, local);
    return idx < 0 ? nullptr : &conn->UserObject->GetAlias(idx);
}

} // namespace

bool TActivityHandlers::HasUserRight(TMyFtpConnection* Connection, int Kind, const std::string& Path)
{
    if (!Connection || !Connection->UserObject)
        return false;
    const TUserProfile& user = *Connection->UserObject;
    switch (Kind) {
    case 0: case 1: case 5: case 17: case 18:
        try {
            const std::string local = MapFileName(Connection, Path);
            return RightOf(user, AliasOfLocal(Connection, local), Kind, false);
        } catch (const std::exception&) {
            return false;
        }
    case 6:
        return true;
    case 12: case 13: case 14: case 15: case 16:
        return RightOf(user, nullptr, Kind, false);
    default:
        return false;
    }
}

bool TActivityHandlers::CheckPathRight(TMyFtpConnection* Connection, const std::string& Path, int Kind)
{
    if (!Connection || !Connection->UserObject)
        return false;
    try {
        // The mapping itself refuses anything outside the home folder and
        // the alias targets.
        Connection->SetWorkDirectory(Path);
        const TAliasObject* alias = AliasOfLocal(Connection, Connection->WorkDirectory);
        if (Kind >= 12 && Kind <= 16)
            alias = nullptr;
        return RightOf(*Connection->UserObject, alias, Kind, true);
    } catch (const std::exception&) {
        return false;
    }
}

void TActivityHandlers::CountAbuse(TMyFtpConnection* Connection, const std::string& What)
{
    if (!Connection)
        return;
    const std::string peer = Connection->PeerAddress;
    const TBanOptions ban = BanOptions();
    KickCountAbuse(peer, ban);
    if (KickLimitReached(peer, ban)) {
        LogActivity(6, Connection, " | KICKED for multiple abuse attempts.", 4);
        FireEvent(ekUserKicked, nullptr, Connection->UserName + "|" + peer + "|Repeated " + What + " abuse attempts");
        // The refusal goes out first; the session closes after it.
        Connection->CloseAfterReply();
    }
}

void TActivityHandlers::FtpServerValidateDele(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                              bool& Allowed, std::string& Answer)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn) {
        Allowed = false;
        return;
    }
    if (conn->AlreadyAuthenticated) {
        Allowed = true;
        return;
    }
    const std::string asked = conn->ClientPathOf(FilePath);
    Allowed = HasUserRight(conn, 0, asked) && CheckPathRight(conn, asked, 0);
    if (HasLinkExtension(asked)) {
        Allowed = false;
        Answer = "501 \"Link\" files are prohibited.";
        CountAbuse(conn, "DELE");
        return;
    }
    if (!Allowed) {
        Answer = "500 Permission denied: DELE.";
        CountAbuse(conn, "DELE");
        return;
    }
    std::string local;
    try {
        local = MapFileName(conn, asked);
    } catch (const std::exception&) {
        Allowed = false;
        Answer = "500 Permission denied: DELE.";
        return;
    }
    if (IsFileInUse(local)) {
        Answer = "500 Permission denied: File in use.";
        Allowed = false;
        return;
    }
    // The file's bytes leave the quota with it.
    if (conn->Quota > 0) {
        const int64_t size = RegularFileSize(local);
        if (size > 0)
            conn->QuotaStatus = std::max<int64_t>(0, conn->QuotaStatus - size);
    }
}

void TActivityHandlers::FtpServerValidateGet(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                             bool& Allowed, std::string&)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn || !conn->UserObject || IsDriveOrUnc(FilePath)) {
        Allowed = false;
        return;
    }
    if (!conn->AlreadyAuthenticated) {
        Allowed = HasUserRight(conn, 17, FilePath) && CheckPathRight(conn, FilePath, 17);
        if (!Allowed)
            return;
    }
    try {
        std::string local = MapFileName(conn, FilePath);
        if (const size_t arrow = local.find("->"); arrow != std::string::npos)
            local.resize(arrow);
        if (!EntryExists(local) && !HasWildcards(local) && EntryExists(local + ".lnk")) {
            try {
                const std::string target = ResolveShortcut(local + ".lnk");
                if (IsInsideSessionRoots(conn->Paths(), target))
                    local = target;
            } catch (const std::exception&) {
            }
        }
        if (RegularFileSize(local) < 0 || !IsInsideSessionRoots(conn->Paths(), local)) {
            Allowed = false;
            return;
        }
        FilePath = local;
    } catch (const std::exception&) {
        Allowed = false;
    }
}

void TActivityHandlers::FtpServerValidatePut(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                             bool& Allowed, std::string& Answer)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn || !conn->UserObject) {
        Allowed = false;
        return;
    }
    if (IsDriveOrUnc(FilePath)) {
        Answer = "500 Wrong parameters: STOR.";
        Allowed = false;
        return;
    }
    const bool skipChecks = conn->AlreadyAuthenticated;
    if (!skipChecks)
        Allowed = HasUserRight(conn, 18, FilePath) && CheckPathRight(conn, FilePath, 18);
    const std::string asked = FilePath;
    std::string local;
    try {
        local = MapFileName(conn, FilePath);
        FilePath = local;
    } catch (const std::exception&) {
        Allowed = false;
    }
    // No client ever makes a shortcut file.
    if (HasLinkExtension(asked) || (!local.empty() && HasLinkExtension(local))) {
        Answer = "501 \"Link\" files are prohibited.";
        Allowed = false;
        CountAbuse(conn, "STOR");
        return;
    }
    if (!Allowed) {
        Answer = "500 Permission denied - STOR";
        if (!skipChecks)
            CountAbuse(conn, "STOR");
        return;
    }
    if (conn->Quota > 0) {
        if (!QuotaKnown(conn)) {
            Answer = "501 Maximum quota of " + std::to_string(conn->Quota) + " MB exceeded";
            Allowed = false;
            return;
        }
        // An overwrite frees the bytes it replaces (not an append, which keeps them).
        const int64_t existing = RegularFileSize(local);
        int64_t freed = 0;
        if (existing > 0 && conn->CommandCode != ftpcAPPE)
            freed = std::max<int64_t>(0, existing - std::max<int64_t>(0, conn->RestartPosition));
        const int64_t status = std::max<int64_t>(0, conn->QuotaStatus - freed);
        if (conn->Quota < status / kMiB) {
            Answer = "501 Maximum quota of " + std::to_string(conn->Quota) + " MB exceeded";
            Allowed = false;
            return;
        }
        if (IsFileInUse(local)) {
            Answer = "500 Permission denied: File in use.";
            Allowed = false;
            return;
        }
        conn->QuotaStatus = status;
        return;
    }
    if (IsFileInUse(local)) {
        Answer = "500 Permission denied: File in use.";
        Allowed = false;
    }
}

void TActivityHandlers::FtpServerValidateRnFr(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                              bool& Allowed, std::string&)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn || !conn->UserObject) {
        Allowed = false;
        return;
    }
    if (conn->AlreadyAuthenticated)
        return;
    FilePath = conn->ClientPathOf(FilePath);
    Allowed = CheckPathRight(conn, FilePath, 8);
    if (!Allowed)
        return;
    try {
        std::string local = MapFileName(conn, FilePath);
        if (!EntryExists(local)) {
            if (!EntryExists(local + ".lnk")) {
                Allowed = false;
                return;
            }
            local += ".lnk";
        }
        if (IsFileInUse(local))
            Allowed = false;
        else
            FilePath = local;
    } catch (const std::exception&) {
        Allowed = false;
    }
}

void TActivityHandlers::FtpServerValidateRnTo(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                              bool& Allowed, std::string& Answer)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn || !conn->UserObject) {
        Allowed = false;
        return;
    }
    if (conn->AlreadyAuthenticated) {
        Allowed = true;
        return;
    }
    const std::string asked = conn->ClientPathOf(FilePath);
    Allowed = HasUserRight(conn, 18, asked) && CheckPathRight(conn, asked, 9);
    if (HasLinkExtension(asked)) {
        Answer = "501 \"Link\" files are prohibited.";
        Allowed = false;
        CountAbuse(conn, "RNTO");
        return;
    }
    if (!Allowed) {
        CountAbuse(conn, "RNTO");
        return;
    }
    try {
        if (IsFileInUse(MapFileName(conn, asked))) {
            Answer = "500 Permission denied: File in use.";
            Allowed = false;
        }
    } catch (const std::exception&) {
        Allowed = false;
    }
}

void TActivityHandlers::FtpServerChangeDirectory(TFtpServer*, TFtpCtrlSocket* Client, const std::string& Directory,
                                                 bool& Allowed)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn) {
        Allowed = false;
        return;
    }
    LogActivity(2, conn, " | Changed directory to " + Directory, 6);
    const std::string asked = conn->ClientPathOf(Directory);
    Allowed = CheckPathRight(conn, asked, 17);
    // The engine changed the local folder from a path it mapped here: the
    // virtual folder follows it.
    if (Allowed && asked != Directory)
        conn->CurrentPath = conn->MappedVirtual;
}

void TActivityHandlers::FtpServerMakeDirectory(TFtpServer*, TFtpCtrlSocket* Client, const std::string& Directory,
                                               bool& Allowed)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn) {
        Allowed = false;
        return;
    }
    LogActivity(2, conn, " | Creates directory " + Directory, 10);
    const std::string asked = conn->ClientPathOf(Directory);
    Allowed = HasUserRight(conn, 1, asked) && CheckPathRight(conn, asked, 1);
}

void TActivityHandlers::FtpServerNeedDisplayPath(TFtpCtrlSocket* Client, const std::string& Original,
                                                 std::string& Display)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    std::string shown = Original;
    if (conn && conn->UserObject) {
        try {
            shown = MapFileName(conn, Original);
        } catch (const std::exception&) {
        }
    }
    Display = FileNamePart(shown);
}

} // namespace pellom
