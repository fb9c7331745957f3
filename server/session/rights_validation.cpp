// Rights checks, abuse counting and the validation handlers.
#include "platform/pathparts.h"
#include "server/session/handlers.h"

#include "common/fields.h"
#include "common/groups.h"
#include "common/listing.h"
#include "common/profile_options.h"
#include "common/users.h"
#include "server/engine/ftpserver.h"
#include "server/engine/ftpstream.h"
#include "server/session/commands.h"
#include "server/session/connection.h"
#include "server/session/file_operations.h"

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

constexpr int64_t kMiB = 1 << 20;

bool IsDriveOrUnc(const std::string& p)
{
    return (p.size() >= 2 && p[1] == ':') ||
           (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}

// The size of the regular file at p (its last part not followed), or -1.
int64_t RegularFileSize(const TConfinedFs& files, const std::string& p)
{
    struct stat st;
    if (!files.Stat(p, st, false) || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// Rights of the account as a whole: aliases don't change them.
bool IsAccountRight(TRight kind)
{
    return kind >= TRight::Zip && kind <= TRight::ChangePassword;
}

// The right of a kind inside an alias (null: the account's own right).
bool RightOf(const TUserProfile& user, const TAliasObject* alias, TRight kind, bool pathCheck)
{
    switch (kind) {
    case TRight::Delete: return alias ? alias->CanDelete : user.CanDele;
    case TRight::MakeFolder: return alias ? alias->CanWrite : user.CanMkd;
    case TRight::List:
    case TRight::Read: return alias ? alias->CanRead : user.CanRead;
    case TRight::RenameFrom:
    case TRight::RenameTo:
    case TRight::Write: return alias ? alias->CanWrite : user.CanWrite;
    case TRight::RemoveFolder: return alias ? alias->CanDelete : user.CanRmd;
    case TRight::Zip: return user.CanZip;
    case TRight::Unzip: return user.CanUnzip;
    case TRight::Copy: return user.CanCopy;
    case TRight::Execute: return user.CanExec;
    case TRight::ChangePassword: return pathCheck ? false : user.CanChangePass;
    }
    return false;
}

// A download's file, opened when RETR was checked: what was checked is
// what is sent.
class THeldFile : public TTransferFile {
public:
    THeldFile(TFd fd, int64_t size) : fd_(std::move(fd)), size_(size) { }
    // Handed over once (a download opens its file once).
    int Open(int) override
    {
        if (fd_)
            return fd_.release();
        errno = EBADF;
        return -1;
    }
    int64_t ExistingSize() override { return size_; }

private:
    TFd fd_;
    int64_t size_;
};

// An upload's file: its folder opened when STOR or APPE was checked, the
// name opened in it without following a link and made only when missing.
class TNameInFolder : public TTransferFile {
public:
    TNameInFolder(TFd dir, std::string name, int err, TWayChangers way)
        : dir_(std::move(dir)), name_(std::move(name)), err_(err), way_(std::move(way))
    { }
    int Open(int flags) override
    {
        if (!dir_) {
            errno = err_;
            return -1;
        }
        const int always = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        if (flags & O_CREAT) {
            const int fd = ::openat(dir_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | always, 0666);
            if (fd >= 0) {
                Made(fd);
                return fd;
            }
            if (errno != EEXIST)
                return fd;
            flags &= ~O_CREAT;
        }
        // An existing file is written only while this is its one name (the
        // stream refuses it again, before anything is changed).
        TFd fd(::openat(dir_.get(), name_.c_str(), flags | always));
        if (fd && HasOtherNames(fd.get())) {
            errno = EMLINK;
            return -1;
        }
        struct stat st { };
        if (fd && way_.Any() && (::fstat(fd.get(), &st) != 0 || !MayChange(way_, st, made_))) {
            errno = EACCES;
            return -1;
        }
        return fd.release();
    }
    int64_t ExistingSize() override
    {
        struct stat st { };
        if (!dir_ || ::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return -1;
        return static_cast<int64_t>(st.st_size);
    }

private:
    // A file made where another user can change the folder is given to
    // the folder's owner.
    void Made(int fd)
    {
        struct stat st { };
        if (::fstat(fd, &st) == 0)
            made_ = {st.st_dev, st.st_ino};
        if (way_.Any())
            GiveToFolderOwner(fd, dir_.get());
    }

    TFd dir_;
    std::string name_;
    int err_;
    TWayChangers way_;
    std::pair<dev_t, ino_t> made_{0, 0};
};

const TAliasObject* AliasOfLocal(TMyFtpConnection* conn, const std::string& local)
{
    const std::string home = StripTrailingSlashes(conn->HomeDirectory);
    const int idx = FindAliasForPath(*conn->UserObject, home, conn->PhysicalDirectory, local);
    return idx < 0 ? nullptr : &conn->UserObject->GetAlias(idx);
}

} // namespace

bool TActivityHandlers::HasUserRight(TMyFtpConnection* Connection, TRight Kind, const std::string& Path)
{
    if (!Connection || !Connection->UserObject)
        return false;
    const TUserProfile& user = *Connection->UserObject;
    if (Kind == TRight::List)
        return true;
    if (IsAccountRight(Kind))
        return RightOf(user, nullptr, Kind, false);
    switch (Kind) {
    case TRight::Delete:
    case TRight::MakeFolder:
    case TRight::RemoveFolder:
    case TRight::Read:
    case TRight::Write:
        try {
            const std::string local = MapFileName(Connection, Path);
            return RightOf(user, AliasOfLocal(Connection, local), Kind, false);
        } catch (const std::exception&) {
            return false; // a path that can't be mapped has no right
        }
    default: return false;
    }
}

bool TActivityHandlers::CheckPathRight(TMyFtpConnection* Connection, const std::string& Path, TRight Kind)
{
    if (!Connection || !Connection->UserObject)
        return false;
    try {
        // The mapping itself refuses anything outside the home folder and
        // the alias targets.
        Connection->SetWorkDirectory(Path);
        const TAliasObject* alias =
            IsAccountRight(Kind) ? nullptr : AliasOfLocal(Connection, Connection->WorkDirectory);
        return RightOf(*Connection->UserObject, alias, Kind, true);
    } catch (const std::exception&) {
        return false; // a path that can't be mapped has no right
    }
}

void TActivityHandlers::CountAbuse(TMyFtpConnection* Connection, const std::string& What)
{
    // A refusal while descriptors are short may come of the shortage (a
    // rights check that could not look): never counted as abuse.
    if (!Connection || DescriptorShortage())
        return;
    const std::string peer = Connection->PeerAddress;
    const TBanOptions ban = BanOptions();
    KickCountAbuse(peer, ban);
    if (KickLimitReached(peer, ban)) {
        LogActivity(ltError, Connection, " | KICKED for multiple abuse attempts.", lcBanKick);
        FireEvent(ekUserKicked, nullptr, Connection->UserName + "|" + peer + "|Repeated " + What + " abuse attempts");
        // The refusal goes out first; the session closes after it.
        Connection->CloseAfterReply();
    }
}

void TActivityHandlers::FtpServerValidateDele(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                                              std::string& Answer)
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
    const std::string asked = FilePath;
    Allowed = HasUserRight(conn, TRight::Delete, asked) && CheckPathRight(conn, asked, TRight::Delete);
    if (NamesLinkFile(conn->Paths(), asked)) {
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
    if (IsFileInUse(*conn->Fs(), local)) {
        Answer = "500 Permission denied: File in use.";
        Allowed = false;
        return;
    }
    // The file's bytes leave the quota when DELE has really removed it.
}

void TActivityHandlers::FtpServerValidateGet(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                                             std::string&)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn || !conn->UserObject || IsDriveOrUnc(FilePath)) {
        Allowed = false;
        return;
    }
    if (!conn->AlreadyAuthenticated) {
        Allowed = HasUserRight(conn, TRight::Read, FilePath) && CheckPathRight(conn, FilePath, TRight::Read);
        if (!Allowed)
            return;
    }
    try {
        std::string local = MapFileName(conn, FilePath);
        if (const size_t arrow = local.find("->"); arrow != std::string::npos)
            local.resize(arrow);
        const TConfinedFs& files = *conn->Fs();
        // Opened now, beneath the session's roots, and never a FIFO or a
        // device (nothing waits for one to open): what was checked is what
        // is sent.
        TFd fd;
        if (conn->RetrFile && conn->RetrLocal == local)
            fd = std::move(conn->RetrFile);
        else
            fd.reset(files.Open(local, O_RDONLY | O_NONBLOCK));
        conn->RetrLocal.clear();
        conn->RetrFile.reset();
        if (!fd && errno == ENOENT && !HasWildcards(local)) {
            // A missing file with a shortcut beside it: the shortcut's target.
            const std::optional<std::string> target = ShortcutTarget(files, local + ".lnk");
            if (target && IsInsideSessionRoots(conn->Paths(), *target)) {
                fd.reset(files.Open(*target, O_RDONLY | O_NONBLOCK));
                local = *target;
            }
        }
        struct stat st { };
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Allowed = false;
            return;
        }
        if (st.st_nlink > 1) {
            LogActivity(ltPlain, conn, " | RETR refused: " + NamePart(local) + " has more than one name (a hard link)",
                        lcDenials);
            Allowed = false;
            return;
        }
        // Reached through a folder another user can change, the name may
        // be one they put there: sent only when they could read it.
        TWayChangers way;
        TFd reached(files.WayTo(local, true, way));
        struct stat seen { };
        if (!reached || ::fstat(reached.get(), &seen) != 0 || seen.st_dev != st.st_dev || seen.st_ino != st.st_ino ||
            !way.May(st, R_OK)) {
            LogActivity(ltPlain, conn,
                        " | RETR refused: " + NamePart(local) +
                            " lies where another user can change it, and that user can't read it",
                        lcDenials);
            Allowed = false;
            return;
        }
        conn->TransferFile = std::make_shared<THeldFile>(std::move(fd), static_cast<int64_t>(st.st_size));
        FilePath = local;
    } catch (const std::exception&) {
        Allowed = false;
    }
}

void TActivityHandlers::FtpServerValidatePut(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                                             std::string& Answer)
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
        Allowed = HasUserRight(conn, TRight::Write, FilePath) && CheckPathRight(conn, FilePath, TRight::Write);
    const std::string asked = FilePath;
    std::string local;
    try {
        local = MapFileName(conn, FilePath);
        FilePath = local;
    } catch (const std::exception&) {
        Allowed = false;
    }
    // No client ever makes a shortcut file.
    if (NamesLinkFile(conn->Paths(), asked) || (!local.empty() && HasLinkExtension(local))) {
        Answer = "501 \"Link\" files are prohibited.";
        Allowed = false;
        CountAbuse(conn, "STOR");
        return;
    }
    if (!Allowed) {
        Answer = "500 Permission denied - STOR";
        // A path above the root is a slip, not an attack: never counted.
        if (!skipChecks && !ClimbsAboveRoot(conn->Paths(), asked))
            CountAbuse(conn, "STOR");
        return;
    }
    // A STOR that starts past the end of the file would leave a hole that
    // no quota sees (a sparse file of any size): refused, and the restart
    // position is dropped so that a plain STOR can follow.
    if (conn->CommandCode == ftpcSTOR && conn->RestartPosition > 0 &&
        conn->RestartPosition > std::max<int64_t>(0, RegularFileSize(*conn->Fs(), local))) {
        Answer = "501 Cannot STOR. Restart position beyond the end of the file.";
        conn->RestartPosition = 0;
        Allowed = false;
        return;
    }
    // The folder is held from here on: the upload lands in the folder that
    // was checked, whatever is swapped in meanwhile. A folder that leads
    // out of the roots now is refused; a missing one fails as the upload
    // opens the file.
    std::string name;
    TFd dir = conn->Fs()->OpenParent(local, name);
    const int err = dir ? 0 : errno;
    if (OutOfResources(err))
        throw TResourceShortage(err); // no refusal: the command fails with the reason
    if (!dir && err != ENOENT && err != ENOTDIR) {
        Answer = "500 Permission denied - STOR";
        Allowed = false;
        return;
    }
    // A file with a second name is never written: the other name may be
    // anywhere (a hard link to a file of root's).
    struct stat existing { };
    if (dir && ::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode) &&
        existing.st_nlink > 1) {
        LogActivity(ltPlain, conn,
                    " | " + std::string(conn->CommandCode == ftpcAPPE ? "APPE" : "STOR") + " refused: " + name +
                        " has more than one name (a hard link)",
                    lcDenials);
        Answer = "500 Permission denied: File has more than one name.";
        Allowed = false;
        return;
    }
    TWayChangers way;
    TFd(conn->Fs()->WayTo(local, false, way));
    if (dir && S_ISREG(existing.st_mode) && !MayChange(way, existing)) {
        LogActivity(ltPlain, conn,
                    " | " + std::string(conn->CommandCode == ftpcAPPE ? "APPE" : "STOR") + " refused: " + name +
                        " lies where another user can change it, and that user can't change it",
                    lcDenials);
        Answer = "500 Permission denied - STOR";
        Allowed = false;
        return;
    }
    conn->TransferFile = std::make_shared<TNameInFolder>(std::move(dir), name, err, std::move(way));
    if (conn->Quota > 0) {
        if (!QuotaKnown(conn)) {
            Answer = "501 Maximum quota of " + std::to_string(conn->Quota) + " MB exceeded";
            Allowed = false;
            return;
        }
        // An overwrite frees the bytes it replaces (not an append, which
        // keeps them): they are taken off once the upload truncates the file.
        const int64_t size = RegularFileSize(*conn->Fs(), local);
        conn->UploadBefore = size;
        int64_t freed = 0;
        if (size > 0 && conn->CommandCode != ftpcAPPE)
            freed = std::max<int64_t>(0, size - std::max<int64_t>(0, conn->RestartPosition));
        const int64_t status = std::max<int64_t>(0, conn->QuotaStatus - freed);
        if (conn->Quota < status / kMiB) {
            Answer = "501 Maximum quota of " + std::to_string(conn->Quota) + " MB exceeded";
            Allowed = false;
            return;
        }
        if (IsFileInUse(*conn->Fs(), local)) {
            Answer = "500 Permission denied: File in use.";
            Allowed = false;
            return;
        }
        return;
    }
    if (IsFileInUse(*conn->Fs(), local)) {
        Answer = "500 Permission denied: File in use.";
        Allowed = false;
    }
}

void TActivityHandlers::FtpServerValidateRnFr(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                                              std::string&)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn || !conn->UserObject) {
        Allowed = false;
        return;
    }
    if (conn->AlreadyAuthenticated)
        return;
    Allowed = CheckPathRight(conn, FilePath, TRight::RenameFrom);
    if (!Allowed)
        return;
    try {
        std::string local = MapFileName(conn, FilePath);
        const TConfinedFs& files = *conn->Fs();
        struct stat st;
        if (!files.Stat(local, st, false)) {
            if (!files.Stat(local + ".lnk", st, false)) {
                Allowed = false;
                return;
            }
            local += ".lnk";
        }
        // The home folder and the alias entries are the user's tree itself,
        // not entries in it: renaming one would move a shared folder.
        if (IsSessionRoot(conn, local) || IsFileInUse(files, local))
            Allowed = false;
        else
            FilePath = local;
    } catch (const std::exception&) {
        Allowed = false;
    }
}

void TActivityHandlers::FtpServerValidateRnTo(TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed,
                                              std::string& Answer)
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
    const std::string asked = FilePath;
    Allowed = HasUserRight(conn, TRight::Write, asked) && CheckPathRight(conn, asked, TRight::RenameTo);
    if (NamesLinkFile(conn->Paths(), asked)) {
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
        if (IsFileInUse(*conn->Fs(), MapFileName(conn, asked))) {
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
    LogActivity(ltPlain, conn, " | Changed directory to " + Directory, lcBrowsing);
    Allowed = CheckPathRight(conn, Directory, TRight::Read);
}

void TActivityHandlers::FtpServerMakeDirectory(TFtpServer*, TFtpCtrlSocket* Client, const std::string& Directory,
                                               bool& Allowed)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn) {
        Allowed = false;
        return;
    }
    LogActivity(ltPlain, conn, " | Creates directory " + Directory, lcClientInfo);
    Allowed = HasUserRight(conn, TRight::MakeFolder, Directory) && CheckPathRight(conn, Directory, TRight::MakeFolder);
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
            // An unmapped name is shown as the client gave it.
        }
    }
    Display = FileNamePart(shown);
}

} // namespace pellom
