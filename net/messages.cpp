#include "net/messages.h"

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/peercred.h"
#include "platform/socket.h"
#include "platform/text.h"

#include <QTimer>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {
constexpr const char* kServerSection = "LVMessageServer";
constexpr const char* kClientSection = "LVMessageClient";
constexpr int kDefaultPort = 1081;
constexpr int kDefaultTimeout = 60;
constexpr const char* kDefaultAddress = "127.0.0.1";

TLVMessageServer* gCurrent = nullptr;

// The peer of a TCP connection: "address:port" ("[address]:port" for IPv6),
// and the address alone.
std::string PeerText(int fd, bool withPort)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return "?";
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<sockaddr_in&>(ss);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return withPort ? std::string(text) + ":" + std::to_string(ntohs(a.sin_port)) : text;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        return withPort ? "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port)) : text;
    }
    return "?";
}

// Who holds a connection, for the per-peer limit: a local peer by its user
// (every local process shares 127.0.0.1), a remote one by its address.
std::string PeerKey(int fd, const std::optional<uid_t>& uid)
{
    return uid ? "uid " + std::to_string(*uid) : "addr " + PeerText(fd, false);
}

uint64_t InodeOf(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// Defaults written on first use are a convenience: a folder or file that
// can't take them (a read-only install) changes nothing that is read.
template <typename F>
void WriteDefaultsIfPossible(F write)
{
    try {
        write();
    } catch (const std::exception&) {
        // The defaults below are what every read falls back to anyway.
    }
}

std::string ProgramName()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("pellom") : exe.stem().string();
}
} // namespace

std::string ProgramIniFile()
{
    return ProgramFolder() + "/" + ProgramName() + ".ini";
}

// ----------------------------------------------------------------- server

struct TLVMessageServer::Conn {
    std::unique_ptr<TcpSocket> sock;
    bool local = false;
    std::optional<uid_t> uid; // a local socket's peer
    std::string where;        // for log lines
    QTimer idle;
    QTimer deadline;
    std::string peer;
    std::string buf;
    std::string request;
    bool haveLine = false;
    uint64_t order = 0; // when it was taken
};

TLVMessageServer::TLVMessageServer(std::string iniFile) : ini_(std::move(iniFile))
{
    gCurrent = this;
}

TLVMessageServer::~TLVMessageServer()
{
    Stop();
    graveyard_.clear();
    if (gCurrent == this)
        gCurrent = nullptr;
}

TLVMessageServer* TLVMessageServer::Current()
{
    return gCurrent;
}

void TLVMessageServer::ReadSettings()
{
    IniFile ini(ini_);
    // The defaults are written where the file can take them; a read-only
    // install reads them all the same.
    WriteDefaultsIfPossible([&] {
        if (ini.ReadString(kServerSection, "Port").empty()) {
            ini.WriteInteger(kServerSection, "Port", kDefaultPort);
            ini.WriteInteger(kServerSection, "Timeout", kDefaultTimeout);
        }
        if (!ini.ValueExists(kServerSection, "Address"))
            ini.WriteString(kServerSection, "Address", kDefaultAddress);
    });
    Port = int(ini.ReadInteger(kServerSection, "Port", kDefaultPort));
    Timeout = int(ini.ReadInteger(kServerSection, "Timeout", kDefaultTimeout));
    Address = ini.ReadString(kServerSection, "Address", kDefaultAddress);
    if (Address.empty())
        Address = kDefaultAddress;
}

void TLVMessageServer::SaveSettings()
{
    IniFile ini(ini_);
    // Values the file already holds are not written again, so a read-only
    // file that agrees is no failure.
    if (ini.ReadString(kServerSection, "Port") != std::to_string(Port) ||
        ini.ReadString(kServerSection, "Timeout") != std::to_string(Timeout))
        ini.WriteStrings({{kServerSection, "Port", std::to_string(Port)},
                          {kServerSection, "Timeout", std::to_string(Timeout)}});
}

void TLVMessageServer::Start()
{
    ReadSettings();
    Listen();
}

void TLVMessageServer::Listen()
{
    Stop();
    // TCP: a refusal leaves the questions to the local socket.
    auto tcp = std::make_unique<TcpListener>();
    try {
        // The listener's full backlog: a connect flood that fills a short
        // queue makes the kernel drop the SYNs of real clients, which then
        // wait seconds for their retry.
        if (Address.find(':') != std::string::npos) {
            const int fd = OpenListeningSocket6(Address, Port & 0xFFFF, TcpListener::kDefaultBacklog);
            if (fd < 0)
                throw SocketError(-fd, -fd == EINVAL ? "Not an IPv6 address" : SocketErrorText(-fd));
            sockaddr_in6 bound{};
            socklen_t len = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
            tcp->adoptListening(fd, ntohs(bound.sin6_port));
        } else {
            tcp->listen(Address, std::to_string(Port & 0xFFFF));
        }
        tcp->onAccept = [this](int fd, int) { OnAccept(fd, false); };
        listener_ = std::move(tcp);
    } catch (const SocketError& e) {
        const int code = WinsockCodeFromErrno(e.code());
        tcpError_ = Address + ":" + std::to_string(Port & 0xFFFF) + ": " +
                    (e.code() == EINVAL ? std::string(e.what()) : WinsockErrorText(code));
    }

    const int port = (Port & 0xFFFF) != 0 ? (Port & 0xFFFF) : (listener_ ? int(listener_->localPort()) : 0);
    std::string why;
    const std::string folder = SocketFolder.empty() ? MessageServerFolder(&why) : SocketFolder;
    if (port == 0 || folder.empty()) {
        listener_.reset();
        throw EmsError(port == 0 ? "No message port: " + tcpError_ : "No folder for the message channel's socket: " + why);
    }
    const std::string path = folder + "/" + MessageSocketName(port);
    // Any local user may connect and ask; the request handler decides what
    // each user may change.
    const int fd = OpenLocalListeningSocket(path, 0666, TcpListener::kDefaultBacklog);
    if (fd < 0) {
        listener_.reset();
        const int err = -fd;
        if (err == EEXIST || err == ENAMETOOLONG)
            throw EmsError(path + (err == EEXIST ? " exists and is not a socket" : " is too long for a socket"));
        const int code = WinsockCodeFromErrno(err);
        throw EWinsockError(code, WinsockErrorText(code) + " (" + path + ")");
    }
    local_ = std::make_unique<TcpListener>();
    local_->adoptListening(fd);
    local_->onAccept = [this](int fd, int) { OnAccept(fd, true); };
    // Root, the server's user and the administrators reach the server here
    // also while the program is out of descriptors.
    local_->freeDescriptor = [this] { return FreeDescriptor(); };
    RefillSpares();
    socketFile_ = path;
    socketInode_ = InodeOf(path);
    port_ = uint16_t(port);
    if (OnMessageServerStart)
        OnMessageServerStart(this);
}

void TLVMessageServer::Stop()
{
    pending_.clear();
    while (!conns_.empty())
        Drop(conns_.begin()->first);
    const bool was = listener_ || local_;
    listener_.reset();
    if (local_) {
        local_.reset();
        // Only our own file: a successor may have taken the name meanwhile.
        if (socketInode_ != 0 && InodeOf(socketFile_) == socketInode_)
            ::unlink(socketFile_.c_str());
    }
    socketFile_.clear();
    socketInode_ = 0;
    tcpError_.clear();
    CloseSpares();
    if (was && OnMessageServerStop)
        OnMessageServerStop(this);
}

bool TLVMessageServer::Listening() const
{
    return local_ && local_->isListening();
}

uint16_t TLVMessageServer::LocalPort() const
{
    return local_ ? port_ : 0;
}

std::string TLVMessageServer::LocalAddress() const
{
    return listener_ ? listener_->localAddress() : std::string();
}

void TLVMessageServer::OnAccept(int fd, bool local)
{
    if (fd < 0)
        return;
    // Closed by its client before it said a word (a connect flood): no
    // look-up of who it was.
    char first;
    if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        ::close(fd);
        return;
    }
    // At a cap the connection waiting longest makes room: whoever holds
    // connections open, a new one is served. The local socket and the TCP
    // port each have their own: nothing that reaches the port over the
    // network takes a slot of the socket.
    const int sameKind =
        int(std::count_if(conns_.begin(), conns_.end(), [local](const auto& e) { return e.first->local == local; }));
    if (sameKind >= std::max(MaxConnections, 1) && !DropLongestWaiting(nullptr, local)) {
        ::close(fd);
        return;
    }
    std::optional<uid_t> uid;
    if (local)
        uid = LocalSocketPeerUid(fd);
    else if (const auto owner = LivePeerSocket(fd))
        uid = owner->uid;
    std::string peer = PeerKey(fd, uid);
    if (const auto held = perPeer_.find(peer);
        held != perPeer_.end() && held->second >= std::max(MaxPerPeer, 1) && !DropLongestWaiting(&peer, std::nullopt)) {
        ::close(fd);
        return;
    }
    ++perPeer_[peer];
    auto owned = std::make_unique<Conn>();
    Conn* c = owned.get();
    c->order = ++accepted_;
    c->peer = std::move(peer);
    c->where = local ? std::string("local socket") : PeerText(fd, true);
    c->local = local;
    if (local)
        c->uid = uid;
    c->sock = std::make_unique<TcpSocket>();
    c->sock->adopt(fd);
    c->idle.setSingleShot(true);
    c->idle.setInterval(std::max(Timeout, 1) * 1000);
    QObject::connect(&c->idle, &QTimer::timeout, &ctx_, [this, c] { Drop(c); });
    // A silent or trickling peer gives its slot back soon, whatever Timeout says.
    c->deadline.setSingleShot(true);
    c->deadline.setInterval(std::max(RequestTimeout, 1) * 1000);
    QObject::connect(&c->deadline, &QTimer::timeout, &ctx_, [this, c] {
        if (!c->haveLine)
            Drop(c);
    });
    c->sock->onDataAvailable = [this, c] { OnReadable(c); };
    c->sock->onSessionClosed = [this, c](int) {
        // Never free a socket inside its own callback's stack frame.
        QTimer::singleShot(0, &ctx_, [this, c] {
            if (conns_.count(c))
                Drop(c);
        });
    };
    conns_.emplace(c, std::move(owned));
    c->idle.start();
    c->deadline.start();
    if (OnMessageServerStarted)
        OnMessageServerStarted(this);
}

void TLVMessageServer::OnReadable(Conn* c)
{
    if (c->haveLine)
        return;
    char chunk[4096];
    for (;;) {
        // Take no more than fits the line buffer (the line with its CR LF).
        size_t room = size_t(LineBufferSize - 1) - c->buf.size();
        int64_t r = c->sock->receive(chunk, std::min(room + 1, sizeof chunk));
        if (r <= 0)
            return; // 0: nothing more now; -1: closed, the close handler drops it
        c->idle.start();
        c->buf.append(chunk, size_t(r));
        size_t lf = c->buf.find('\n');
        if (lf == std::string::npos) {
            if (c->buf.size() > size_t(LineBufferSize - 1)) {
                c->sock->abort(); // over-long line: no reply
                return;
            }
            continue;
        }
        if (lf + 1 > size_t(LineBufferSize - 1)) {
            c->sock->abort();
            return;
        }
        std::string line = c->buf.substr(0, lf);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        c->request = std::move(line);
        c->haveLine = true;
        c->buf.clear();
        // A second line on the same connection is never read.
        c->sock->setReadEnabled(false);
        pending_.push_back(c);
        QTimer::singleShot(0, &ctx_, [this] { Dispatch(); });
        return;
    }
}

void TLVMessageServer::Dispatch()
{
    if (dispatching_)
        return; // a handler that runs the event loop must not be re-entered
    dispatching_ = true;
    while (!pending_.empty()) {
        Conn* c = pending_.front();
        pending_.pop_front();
        if (!conns_.count(c))
            continue;
        std::string answer;
        bool ok = true;
        current_ = c;
        try {
            if (OnInfoRequest)
                OnInfoRequest(this, c->request, answer);
        } catch (...) {
            ok = false;
        }
        current_ = nullptr;
        if (!conns_.count(c))
            continue; // dropped while the handler ran
        if (!ok) {
            Drop(c);
            continue;
        }
        answer += "\r\n";
        c->sock->send(answer);
        c->sock->closeWhenSent();
    }
    dispatching_ = false;
}

std::optional<uid_t> TLVMessageServer::CurrentLocalUid() const
{
    return current_ && conns_.count(current_) && current_->local ? current_->uid : std::nullopt;
}

std::string TLVMessageServer::CurrentPeer() const
{
    if (!current_ || !conns_.count(current_))
        return {};
    return current_->where;
}

void TLVMessageServer::Drop(Conn* c)
{
    auto it = conns_.find(c);
    if (it == conns_.end())
        return;
    std::unique_ptr<Conn> owned = std::move(it->second);
    conns_.erase(it);
    for (auto p = pending_.begin(); p != pending_.end();)
        p = *p == c ? pending_.erase(p) : p + 1;
    owned->idle.stop();
    owned->deadline.stop();
    if (auto p = perPeer_.find(owned->peer); p != perPeer_.end() && --p->second <= 0)
        perPeer_.erase(p);
    owned->sock->onSessionClosed = nullptr;
    owned->sock->onDataAvailable = nullptr;
    owned->sock->close();
    if (OnMessageServerStopped)
        OnMessageServerStopped(this);
    // Its socket or timer may be the one whose callback is running: free later.
    graveyard_.push_back(std::move(owned));
    QTimer::singleShot(0, &ctx_, [this] { graveyard_.clear(); });
    // The descriptor just closed goes back to the local socket's own spares.
    if (local_)
        RefillSpares();
}

bool TLVMessageServer::DropLongestWaiting(const std::string* peer, std::optional<bool> local)
{
    Conn* longest = nullptr;
    for (const auto& [c, owned] : conns_)
        if (!c->haveLine && c != current_ && (!peer || c->peer == *peer) && (!local || c->local == *local) &&
            (!longest || c->order < longest->order))
            longest = c;
    if (!longest)
        return false;
    Drop(longest);
    return true;
}

bool TLVMessageServer::FreeDescriptor()
{
    if (!spares_.empty()) {
        ::close(spares_.back());
        spares_.pop_back();
        return true;
    }
    // None spare: the connection waiting longest gives up its own, one of
    // the TCP port (questions only) first.
    return DropLongestWaiting(nullptr, false) || DropLongestWaiting(nullptr, true);
}

void TLVMessageServer::RefillSpares()
{
    while (spares_.size() < SpareDescriptors) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return; // still short: a later close fills it
        spares_.push_back(fd);
    }
}

void TLVMessageServer::CloseSpares()
{
    for (int fd : spares_)
        ::close(fd);
    spares_.clear();
}

// ----------------------------------------------------------------- client

TLVMessageClient::TLVMessageClient(std::string iniFile) : ini_(std::move(iniFile))
{
    ReadSettings();
}

void TLVMessageClient::SetServer(const std::string& server)
{
    size_t colon = server.find(':');
    if (colon == std::string::npos) {
        server_ = server;
        return;
    }
    server_ = server.substr(0, colon);
    std::string p = server.substr(colon + 1);
    if (const auto port = ParseInteger(p, IntegerSyntax{.plus = false, .minus = false, .maxDigits = 5}))
        Port = static_cast<int>(*port);
}

void TLVMessageClient::ReadSettings()
{
    IniFile ini(ini_);
    WriteDefaultsIfPossible([&] {
        if (ini.ReadString(kClientSection, "Host").empty()) {
            ini.WriteString(kClientSection, "Host", kDefaultAddress);
            ini.WriteInteger(kClientSection, "Port", kDefaultPort);
            ini.WriteInteger(kClientSection, "Timeout", kDefaultTimeout);
        }
    });
    server_ = ini.ReadString(kClientSection, "Host", kDefaultAddress);
    Port = int(ini.ReadInteger(kClientSection, "Port", kDefaultPort));
    Timeout = int(ini.ReadInteger(kClientSection, "Timeout", kDefaultTimeout));
}

void TLVMessageClient::SendRequest(const std::string& request, std::string& reply)
{
    socket_.LocalPath = SocketPath.empty() ? MessageSocketPath(Port) : SocketPath;
    if (socket_.LocalPath.empty())
        Winsock().RaiseError(WinsockCodeFromErrno(ECONNREFUSED)); // no server's socket anywhere
    socket_.SetTimeOut(Timeout);
    socket_.SetBlocking(false);
    try {
        socket_.Connect();
        if (OnConnected)
            OnConnected(socket_.Handle());
        // The kernel's word on who listens, before a byte goes out.
        if (const std::string why = UntrustedMessagePeer(socket_.Handle(), socket_.LocalPath); !why.empty())
            throw EmsError(why);
        socket_.SendLine(request);
        socket_.ReadLine(reply);
    } catch (...) {
        try {
            socket_.Close();
        } catch (...) {
            // The request's own failure is rethrown below.
        }
        throw;
    }
    socket_.Close();
}

} // namespace pellom
