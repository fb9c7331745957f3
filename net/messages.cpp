#include "net/messages.h"

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/peercred.h"
#include "platform/socket.h"

#include <QTimer>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellom {

namespace {
constexpr const char* kServerSection = "LVMessageServer";
constexpr const char* kClientSection = "LVMessageClient";
constexpr int kDefaultPort = 1081;
constexpr int kDefaultTimeout = 60;
constexpr const char* kDefaultAddress = "127.0.0.1";

TLVMessageServer* gCurrent = nullptr;

// Who holds a connection, for the per-peer limit: a local peer by the user
// owning its socket (every local process shares 127.0.0.1), a remote one by
// its address.
std::string PeerKey(int fd, const std::optional<PeerSocket>& owner)
{
    if (owner)
        return "uid " + std::to_string(owner->uid);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return "?";
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(ss).sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
    return std::string("addr ") + text;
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

std::string MessageServerAddress(const std::string& serverIni)
{
    IniFile ini(serverIni.empty() ? ProgramFolder() + "/LvFTPSrv.ini" : serverIni);
    std::string a = ini.ReadString(kServerSection, "Address", kDefaultAddress);
    if (a.empty() || a == "0.0.0.0")
        return kDefaultAddress;
    return a;
}

// ----------------------------------------------------------------- server

struct TLVMessageServer::Conn {
    std::unique_ptr<TcpSocket> sock;
    QTimer idle;
    QTimer deadline;
    std::string peer;
    std::string buf;
    std::string request;
    bool haveLine = false;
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
    auto l = std::make_unique<TcpListener>();
    try {
        // The listener's full backlog: a connect flood that fills a short
        // queue makes the kernel drop the SYNs of real clients, which then
        // wait seconds for their retry.
        l->listen(Address, std::to_string(Port & 0xFFFF));
    } catch (const SocketError& e) {
        Winsock().RaiseError(WinsockCodeFromErrno(e.code()));
    }
    l->onAccept = [this](int fd, int error) { OnAccept(fd, error); };
    listener_ = std::move(l);
    if (OnMessageServerStart)
        OnMessageServerStart(this);
}

void TLVMessageServer::Stop()
{
    pending_.clear();
    while (!conns_.empty())
        Drop(conns_.begin()->first);
    if (listener_) {
        listener_.reset();
        if (OnMessageServerStop)
            OnMessageServerStop(this);
    }
}

bool TLVMessageServer::Listening() const
{
    return listener_ && listener_->isListening();
}

uint16_t TLVMessageServer::LocalPort() const
{
    return listener_ ? listener_->localPort() : 0;
}

std::string TLVMessageServer::LocalAddress() const
{
    return listener_ ? listener_->localAddress() : std::string();
}

void TLVMessageServer::OnAccept(int fd, int /*error*/)
{
    if (fd < 0)
        return;
    // Closed by its client before it said a word (a connect flood): no
    // look-up in the kernel's socket table for it.
    char first;
    if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || int(conns_.size()) >= MaxConnections) {
        ::close(fd);
        return;
    }
    const std::optional<PeerSocket> owner = LivePeerSocket(fd);
    if (OnConnectionRequested && !OnConnectionRequested(fd, owner)) {
        ::close(fd);
        return;
    }
    std::string peer = PeerKey(fd, owner);
    if (perPeer_[peer] >= std::max(MaxPerPeer, 1)) {
        ::close(fd);
        return;
    }
    ++perPeer_[peer];
    auto owned = std::make_unique<Conn>();
    Conn* c = owned.get();
    c->peer = std::move(peer);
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

int TLVMessageServer::CurrentHandle() const
{
    return current_ && conns_.count(current_) ? current_->sock->handle() : -1;
}

std::string TLVMessageServer::CurrentPeer() const
{
    if (!current_ || !conns_.count(current_))
        return {};
    return current_->sock->peerAddress() + ":" + std::to_string(current_->sock->peerPort());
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
    if (!p.empty() && p.size() < 6 && p.find_first_not_of("0123456789") == std::string::npos)
        Port = std::stoi(p);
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
    socket_.SetHost(server_);
    socket_.SetTimeOut(Timeout);
    socket_.SetPort(Port);
    socket_.SetBlocking(false);
    try {
        socket_.Connect();
        if (OnConnected)
            OnConnected(socket_.Handle());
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
