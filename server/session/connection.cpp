/*
 * Tracks logins per connection, caches each session's confined file system, maps client paths and
 * keeps the session's history, log and quota sharing. A process-wide map under one mutex holds,
 * per connection, its server, peer, user and session id: ReserveLogin counts matching entries of
 * other sessions and records one only if the caller's predicate allows, and ForgetLogin, run by
 * the destructor and ClearAccount, removes it. Fs builds its TConfinedFs lazily from the home
 * folder and alias targets. Quota counts are shared through weak pointers by sessions with the
 * same login and home.
 */
#include "server/session/connection.h"

#include <cerrno>

#include "common/fields.h"
#include "common/listing.h"
#include "common/users.h"
#include "platform/datetime.h"
#include "platform/pathparts.h"

#include <map>
#include <mutex>

namespace pellom {

TMyFtpConnection::TMyFtpConnection(TFtpServer*) : TFtpCtrlSocket(nullptr)
{
    SessionID = NewSessionID();
    LoggedIn = SessionID;
}

TMyFtpConnection::~TMyFtpConnection()
{
    ForgetLogin(this);
}

namespace {

struct LoginEntry {
    const TFtpServer* Server;
    std::string Peer;
    std::string User;
    std::string Id;
};
std::mutex gLoginsLock;
std::map<const TMyFtpConnection*, LoginEntry> gLogins;

} // namespace

bool ReserveLogin(TMyFtpConnection* Connection, const std::string& UserName, const std::string& Peer,
                  const std::function<bool(int Count)>& Allow)
{
    const std::string self = SessionIdToStr(Connection->SessionID);
    std::lock_guard<std::mutex> g(gLoginsLock);
    int count = 0;
    // Counted are entries of the same server and peer with the same user name (compared by
    // SameText), leaving out this connection and any entry carrying its session id.
    for (const auto& [c, e] : gLogins)
        if (c != Connection && e.Server == Connection->Server() && e.Peer == Peer && SameText(e.User, UserName) &&
            e.Id != self)
            ++count;
    // Allow sees the count before this connection is recorded; a refusal leaves any earlier entry
    // of this connection as it was.
    if (!Allow(count))
        return false;
    // Reserving again overwrites this connection's entry, so it holds at most one.
    gLogins[Connection] = LoginEntry{Connection->Server(), Peer, UserName, self};
    return true;
}

void ForgetLogin(TMyFtpConnection* Connection)
{
    std::lock_guard<std::mutex> g(gLoginsLock);
    gLogins.erase(Connection);
}

TPathContext TMyFtpConnection::Paths() const
{
    auto* self = const_cast<TMyFtpConnection*>(this);
    return TPathContext{self->HomeDirectory, self->PhysicalDirectory, self->CurrentPath, UserObject.get()};
}

const std::shared_ptr<const TConfinedFs>& TMyFtpConnection::Fs() const
{
    std::vector<std::string> roots{HomeDirectory};
    if (UserObject)
        for (int i = 0; i < UserObject->AliasCount(); ++i)
            if (!UserObject->GetAlias(i).Link.empty())
                roots.push_back(UserObject->GetAlias(i).Link);
    // A root missing before (an alias target made later) is tried again,
    // at most once a second.
    const int64_t now = TickCount();
    const bool retry = fsMissing_ && now - fsMade_ >= 1000;
    // Rebuilt when none exists, the roots changed, a missing root is due a retry, or the last
    // build found at least one root missing while out of files or memory, in which case it is
    // retried on every call.
    if (!fs_ || roots != fsRoots_ || retry || fsShort_) {
        fs_ = std::make_shared<const TConfinedFs>(roots);
        // errno is read right after construction, before any other call can overwrite it.
        const int err = errno;
        // Fewer roots than asked for means at least one could not be opened.
        fsMissing_ = fs_->Roots().size() != roots.size();
        fsShort_ = fsMissing_ && (err == EMFILE || err == ENFILE || err == ENOMEM);
        fsMade_ = now;
        fsRoots_ = std::move(roots);
    }
    return fs_;
}

void TMyFtpConnection::SetCurrentPath(const std::string& path)
{
    TPathContext ctx = Paths();
    pellom::SetCurrentPath(ctx, path);
}

TSessionHistory& TSessionHistory::operator+=(const std::string& entry)
{
    text_ += entry;
    lengths_.push_back(entry.size());
    if (lengths_.size() > kMaxEntries) {
        // The oldest entry's text is cut by its recorded length, keeping text_ and lengths_ in
        // step.
        text_.erase(0, lengths_.front());
        lengths_.pop_front();
    }
    return *this;
}

void TMyFtpConnection::AddLogLine(const std::string& line)
{
    Log.push_back(line);
    while (Log.size() > kMaxLogLines)
        Log.pop_front();
}

std::string TMyFtpConnection::ClientPathOf(const std::string& path) const
{
    // Trailing slashes are ignored, so "/a/b/" matches a mapped "/a/b".
    if (!MappedLocal.empty() && StripTrailingSlashes(path) == StripTrailingSlashes(MappedLocal))
        return MappedVirtual;
    return path;
}

void TMyFtpConnection::CloseAfterReply()
{
    // With a server, closing is asked for by message instead of closing the socket here.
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

void TQuotaStatus::Share(const std::string& Login, const std::string& Home)
{
    // Profiles may run on threads of their own: the map is locked and the
    // count locks itself.
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<TQuotaCount>> counts;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = counts.begin(); it != counts.end();)
        it = it->second.expired() ? counts.erase(it) : std::next(it);
    // Only the login is lowered, so "Bob" and "bob" with the same home share one count.
    const std::string key = AsciiLower(Login) + "|" + Home;
    std::shared_ptr<TQuotaCount> shared = counts[key].lock();
    if (!shared) {
        // It totals what lies below the home folder.
        shared = std::make_shared<TQuotaCount>(Home);
        counts[key] = shared;
    }
    count_ = std::move(shared);
}

void TMyFtpConnection::ClearAccount()
{
    ForgetLogin(this);
    UserObject.reset();
    Anonymous = false;
    TFtpCtrlSocket::LoggedIn = false;
    Quota = 0;
    QuotaStatus.Unshare();
    CurrentPath.assign(1, '/');
    // Clearing fs_ and its roots makes the next Fs() call build afresh.
    fs_.reset();
    fsRoots_.clear();
}

bool TMyFtpConnection::IsLoggedIn() const
{
    return TFtpCtrlSocket::LoggedIn && UserObject && FtpState == ftpcReady;
}

std::string MapFileName(TMyFtpConnection* Connection, const std::string& ClientPath)
{
    Connection->SetWorkFilename(ClientPath);
    // The result is read from the field that SetWorkFilename sets.
    return Connection->WorkFilename;
}

std::string MapDirectory(TMyFtpConnection* Connection, const std::string& ClientPath)
{
    Connection->SetWorkDirectory(ClientPath);
    return Connection->WorkDirectory;
}

std::string MapListedFileName(TMyFtpConnection* Connection, const std::string& ClientPath)
{
    // Link arrows are stripped before the name is mapped.
    return MapFileName(Connection, StripLinkArrows(ClientPath));
}

bool IsFileInUse(const std::string& Path)
{
    return IsFileUnderTransfer(Path);
}

} // namespace pellom
