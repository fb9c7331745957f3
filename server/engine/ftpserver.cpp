// Control side of the engine: listener, accept, line assembly, dispatch,
// the command table and its default handlers, the engine messages.
#include "server/engine/ftpserver.h"
#include "common/fields.h"
#include "platform/containment.h"
#include "platform/pathparts.h"
#include "platform/report.h"

#include "platform/datetime.h"

#include "platform/iothreads.h"
#include "server/engine/protocolthreads.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

// ASCII only, so the locale cannot change where the command word ends.
bool IsAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RETR stores the requested name in this form as RequestedFile.
std::string Backslashed(std::string s)
{
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// An empty string becomes "/".
std::string WithSlash(std::string s)
{
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

// The virtual form of a local folder below Home ("/" for Home itself or
// anything outside it), with a trailing '/' except for "/".
std::string VirtualOfLocal(const std::string& Home, const std::string& Local)
{
    // For home "/srv/ftp/" and local "/srv/ftp/pub" the result is "/pub/"; with home "/" the local
    // path itself gets the trailing '/'. PWD and XPWD in this file use this form.
    const std::string h = StripTrailingSlashes(Home), l = StripTrailingSlashes(Local);
    if (h == l || !PathIsWithin(l, h))
        return "/";
    return (h == "/" ? l : l.substr(h.size())) + "/";
}

// When the temporary folder cannot be determined, "/tmp" is used; either way the result ends in
// '/'.
std::string DefaultHome()
{
    // Every session starts here until it logs in: look the folder up once.
    static const std::string home = [] {
        std::error_code ec;
        auto t = std::filesystem::temp_directory_path(ec);
        return WithSlash(ec ? std::string("/tmp") : t.string());
    }();
    return home;
}

// Queued calls waiting for a thread's loop: one queued invocation runs them
// all, so a burst of messages wakes the loop once. Each thread has its own.
class PostQueue : public QObject {
public:
    // Target is held through a QPointer, so a call whose object was deleted before its batch runs
    // is skipped.
    struct Call {
        QPointer<QObject> Target;
        std::function<void()> Fn;
    };
    // Only a call added to an empty queue schedules Run; later calls join that same batch.
    void Add(QObject* Target, std::function<void()> Fn)
    {
        if (calls_.empty())
            QMetaObject::invokeMethod(
                this, [this] { Run(); }, Qt::QueuedConnection);
        calls_.push_back({QPointer<QObject>(Target), std::move(Fn)});
    }

private:
    void Run()
    {
        // Calls posted while these run wait for the next turn of the loop,
        // as queued calls posted from a queued call do.
        std::vector<Call> batch;
        // Swapping the list out first leaves calls_ empty, so an Add made by a running call
        // schedules a fresh Run instead of joining this batch.
        batch.swap(calls_);
        io::Batch ioBatch; // the I/O threads are woken once for the whole batch
        for (Call& c : batch)
            if (c.Target)
                c.Fn();
    }
    std::vector<Call> calls_;
};

// Each thread gets its own queue, made on first use.
thread_local PostQueue* tPostQueue = nullptr;

PostQueue& LocalPostQueue()
{
    if (!tPostQueue) {
        tPostQueue = new PostQueue;
        QThread* t = QThread::currentThread();
        // A worker thread's queue is deleted when that thread finishes; the direct connection runs
        // the deletion on the finishing thread, whose thread_local pointer it resets. The main
        // thread's queue is kept for the life of the program.
        if (t && t != QCoreApplication::instance()->thread())
            QObject::connect(
                t, &QThread::finished, t,
                [] {
                    delete tPostQueue;
                    tPostQueue = nullptr;
                },
                Qt::DirectConnection);
    }
    return *tPostQueue;
}

} // namespace

// ------------------------------------------------------- control connection

TFtpCtrlSocket::TFtpCtrlSocket(QObject* Owner) : TcpSocket(Owner), DataSocket(std::make_unique<TcpSocket>())
{
    // The receive buffer has a fixed size; ProcessBufferedLines turns a full buffer without a line
    // end into OVER.
    rcvBuf_.resize(static_cast<size_t>(rcvSize_));
    // Before login the session sits in the default home; CommandPASS sets the real one.
    HomeDirectory = DefaultHome();
    PhysicalDirectory = HomeDirectory;
    DataSocket->setObjectName("DataWSocket");
    // The data socket reads nothing until SetDataHandlers enables it.
    DataSocket->setReadEnabled(false);
    // A session's control and data sockets share one I/O thread, so a reply
    // never overtakes the end of its data.
    setIoGroup(this);
    DataSocket->setIoGroup(this);
    onDataAvailable = [this] { TriggerDataAvailable(); };
    // Every data socket event goes to the server only while server_ is set; server_ is cleared
    // before a session is deleted, so late events are dropped.
    DataSocket->onConnected = [this](int e) {
        if (server_)
            server_->DataConnected(*this, e);
    };
    DataSocket->onDataAvailable = [this] {
        if (server_)
            server_->DataAvailable(*this);
    };
    DataSocket->onDataSent = [this](int e) {
        if (server_)
            server_->DataSent(*this, e);
    };
    DataSocket->onSessionClosed = [this](int e) {
        if (server_)
            server_->DataClosed(*this, e);
    };
}

TFtpCtrlSocket::~TFtpCtrlSocket()
{
    // The transfer stream and the splice pipe are freed first; the close handler is then cleared
    // so a close reported while members are torn down does not reach this session.
    FreeDataStream();
    CloseSplicePipe();
    if (DataSocket)
        DataSocket->onSessionClosed = nullptr;
}

void TFtpCtrlSocket::FreeDataStream()
{
    // TransferEnded is reset, then filled with device, inode and size only when this session owned
    // a file stream and fstat succeeds on it.
    TransferEnded = {};
    struct stat st { };
    if (auto* file = OwnsTransferStream ? dynamic_cast<TFileStream*>(DataStream) : nullptr;
        file && ::fstat(file->Handle(), &st) == 0)
        TransferEnded = {true, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size)};
    // A stream the session does not own is only dropped, not deleted.
    if (OwnsTransferStream && DataStream)
        delete DataStream;
    DataStream = nullptr;
    OwnsTransferStream = false;
    ReleaseTransferFile();
}

bool TFtpCtrlSocket::OpenSplicePipe()
{
    // The pipe is made once per session and reused for later transfers.
    if (splicePipe_[0] >= 0)
        return true;
    // On failure both ends are set back to -1, so the next call tries again.
    if (::pipe2(splicePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        splicePipe_[0] = splicePipe_[1] = -1;
        return false;
    }
    // With the default 64 KiB a splice moves too little per call: uploads
    // ran at half the speed of a buffer. 512 KiB moved them faster than the
    // buffer (measured on loopback). Past the user's pipe allowance the
    // kernel refuses the size and the pipe keeps its default: still correct.
    ::fcntl(splicePipe_[1], F_SETPIPE_SZ, kUploadPipeSize);
    return true;
}

void TFtpCtrlSocket::CloseSplicePipe()
{
    // Each end is closed and set to -1, so a second call does nothing.
    for (int& fd : splicePipe_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

std::unique_ptr<TFileStream> TFtpCtrlSocket::NewTransferStream(TFileStream::Mode Mode)
{
    // The thrown error reaches the command's own catch, which turns it into a 501 reply.
    if (!TransferFile)
        throw std::runtime_error("No file for this transfer");
    int flags = O_RDONLY;
    // Create opens without O_TRUNC; the file is emptied below instead.
    if (Mode == TFileStream::Mode::Create)
        flags = O_WRONLY | O_CREAT;
    else if (Mode == TFileStream::Mode::ReadWrite)
        flags = O_RDWR;
    const int fd = TransferFile->Open(flags);
    if (fd < 0)
        throw std::runtime_error(std::strerror(errno));
    if (Mode != TFileStream::Mode::Create)
        return std::make_unique<TFileStream>(fd, Mode);
    // Emptied as a change of the file the host may account for.
    auto fs = std::make_unique<TFileStream>(fd, TFileStream::Mode::ReadWrite);
    TransferFile->Modify(fs->Handle(), 0, 0, [&] { fs->Empty(); });
    return fs;
}

void TFtpCtrlSocket::ChangeTransferFile(int64_t Offset, int64_t Count, const std::function<void()>& Change)
{
    // Only a file stream the session owns goes through Modify; otherwise Change runs directly.
    auto* fs = OwnsTransferStream ? dynamic_cast<TFileStream*>(DataStream) : nullptr;
    if (TransferFile && fs)
        TransferFile->Modify(fs->Handle(), Offset, Count, Change);
    else
        Change();
}

int64_t TFtpCtrlSocket::TransferFileSize()
{
    // -1 means no file is set for the transfer.
    return TransferFile ? TransferFile->ExistingSize() : -1;
}

TFileStream* TFtpCtrlSocket::OpenTransferFile(TFileStream::Mode Mode)
{
    // The session takes ownership of the stream, which starts at RestartPosition; the device and
    // inode are remembered so ReleaseTransferFile unregisters the same pair after the stream is
    // gone.
    auto* fs = NewTransferStream(Mode).release();
    DataStream = fs;
    OwnsTransferStream = true;
    fs->Seek(RestartPosition, SEEK_SET);
    RegisterTransferFile(fs->Device(), fs->Inode());
    registered_ = true;
    regDev_ = fs->Device();
    regIno_ = fs->Inode();
    return fs;
}

void TFtpCtrlSocket::ReleaseTransferFile()
{
    if (registered_) {
        UnregisterTransferFile(regDev_, regIno_);
        registered_ = false;
    }
}

void TFtpCtrlSocket::SetDataHandlers(TDataHandlers h)
{
    dataHandlers_ = h;
    // Reading is enabled for any handler set but None, except an upload while data is held.
    DataSocket->setReadEnabled(h != TDataHandlers::None && !(h == TDataHandlers::Upload && dataHeld_));
}

void TFtpCtrlSocket::HoldData()
{
    dataHeld_ = true;
    // Holding stops reading only for uploads; other handlers go on.
    if (dataHandlers_ == TDataHandlers::Upload)
        DataSocket->setReadEnabled(false);
}

void TFtpCtrlSocket::ReleaseData()
{
    // Nothing happens unless data is held; a pending pause timer is stopped so it cannot release a
    // second time.
    if (!dataHeld_)
        return;
    dataHeld_ = false;
    if (pauseTimer_)
        pauseTimer_->stop();
    if (server_)
        server_->ResumeData(*this);
}

void TFtpCtrlSocket::PauseData(int Ms)
{
    HoldData();
    if (!pauseTimer_) {
        // The timer is made once and reused; a new pause restarts it with the new delay, and a
        // negative delay counts as zero.
        pauseTimer_ = new QTimer(this);
        pauseTimer_->setSingleShot(true);
        connect(pauseTimer_, &QTimer::timeout, this, [this] { ReleaseData(); });
    }
    pauseTimer_->start(std::max(Ms, 0));
}

void TFtpCtrlSocket::TriggerDataAvailable()
{
    // Reads and handles complete lines until receive gives nothing or commands may not be taken.
    for (;;) {
        if (!MayTakeCommands()) {
            setReadEnabled(false);
            return;
        }
        // The last byte of the buffer is never filled; a buffer that reaches that point without a
        // line end is replaced by OVER below.
        int room = rcvSize_ - RcvCnt - 1;
        if (room <= 0) {
            RcvCnt = 0; // can't happen: a full buffer becomes OVER below
            room = rcvSize_ - 1;
        }
        int64_t n = receive(rcvBuf_.data() + RcvCnt, static_cast<size_t>(room));
        // With no bytes now the loop waits for the next data-available event.
        if (n <= 0)
            return;
        RcvCnt += static_cast<int>(n);
        if (!ProcessBufferedLines()) {
            setReadEnabled(false);
            return;
        }
    }
}

bool TFtpCtrlSocket::ProcessBufferedLines()
{
    int handled = 0;
    while (RcvCnt > 0 && MayTakeCommands()) {
        char* buf = rcvBuf_.data();
        char* lf = static_cast<char*>(std::memchr(buf, '\n', static_cast<size_t>(RcvCnt)));
        if (!lf) {
            // Without a line end the partial line waits for more bytes, unless the buffer is full;
            // then it becomes "OVER\r\n", which dispatches to CommandOVER and ends the session.
            if (RcvCnt < rcvSize_ - 1)
                break;
            std::memcpy(buf, "OVER\r\n", 6);
            RcvCnt = 6;
            continue;
        }
        // One client never holds the loop: the other sessions go first.
        if (handled == kLinesPerTurn) {
            // The remaining lines stay in the buffer; the posted ContinueInput handles them on a
            // later turn.
            turnYielded_ = true;
            if (server_)
                server_->PostCall(this, [this] { ContinueInput(); });
            else
                QMetaObject::invokeMethod(
                    this, [this] { ContinueInput(); }, Qt::QueuedConnection);
            break;
        }
        int len = static_cast<int>(lf - buf);
        int lineLen = len;
        // "NOOP\r\n" gives len 5 and lineLen 4; a line that is only "\r" keeps its CR.
        if (lineLen > 1 && buf[lineLen - 1] == '\r')
            --lineLen;
        std::string line(buf, static_cast<size_t>(lineLen));
        // The bytes after the LF move to the front, so the next line starts at buf.
        int rest = RcvCnt - len - 1;
        if (rest > 0)
            std::memmove(buf, lf + 1, static_cast<size_t>(rest));
        RcvCnt = rest;
        // The times are set before dispatch, so handlers and idle checks see this command.
        LastCommandAt = NowDateTime();
        LastCommandTick = TickCount();
        ++CommandCount;
        ++handled;
        DoCommand(line.data(), static_cast<int>(line.size()));
        // Output still queued after each command is checked: above kOutputLimit the session is
        // aborted, above kOutputHold input stops until OutputWritten sees it drained.
        const int64_t queued = pendingOutput();
        if (queued > kOutputLimit) {
            // Replies pile up unread: the client gets no more of our memory.
            closePosted_ = true;
            abort();
            return false;
        }
        if (queued > kOutputHold)
            outputHeld_ = true;
    }
    // False tells the caller to stop reading.
    return MayTakeCommands();
}

void TFtpCtrlSocket::ContinueInput()
{
    // The yield flag is cleared first; buffered lines are handled before reading resumes.
    turnYielded_ = false;
    if (!MayTakeCommands())
        return;
    if (ProcessBufferedLines()) {
        setReadEnabled(true);
        TriggerDataAvailable();
    }
}

void TFtpCtrlSocket::OutputWritten()
{
    // Input resumes only when it was held for output and that output is fully sent.
    if (!outputHeld_ || pendingOutput() > 0)
        return;
    outputHeld_ = false;
    ContinueInput();
}

void TFtpCtrlSocket::StartLoginTimer()
{
    if (!server_)
        return;
    // The shorter positive limit wins: LoginTimeout 60 and LoginTimeoutFor 20 give 20,
    // LoginTimeout 0 and 20 give 20; with neither positive no timer runs.
    int seconds = server_->LoginTimeout;
    if (server_->LoginTimeoutFor) {
        const int shorter = server_->LoginTimeoutFor();
        if (shorter > 0 && (seconds <= 0 || shorter < seconds))
            seconds = shorter;
    }
    if (seconds <= 0)
        return;
    if (!loginTimer_) {
        loginTimer_ = new QTimer(this);
        loginTimer_->setSingleShot(true);
        connect(loginTimer_, &QTimer::timeout, this, [this] {
            // The state is checked when the timer fires, so a login completed in time makes the
            // timeout do nothing.
            if (LoggedIn || FtpState == ftpcReady || !isConnected())
                return;
            // Closed without a word, as the idle time-out closes a session.
            closePosted_ = true;
            discardInput();
            close();
        });
    }
    // Each SendBanner restarts the timer for the full time.
    loginTimer_->start(seconds * 1000);
}

void TFtpCtrlSocket::ResumeReply(const std::string& Answer)
{
    // Only a deferred reply is sent; the posted continuation checks again, since another deferral
    // or a close may come first.
    if (!replyDeferred_)
        return;
    replyDeferred_ = false;
    if (server_)
        server_->SendAnswer(*this, Answer);
    // Lines that arrived meanwhile are handled after this call returns.
    auto resume = [this] {
        if (replyDeferred_ || closePosted_)
            return;
        ContinueInput();
    };
    if (server_)
        server_->PostCall(this, resume);
    else
        QMetaObject::invokeMethod(this, resume, Qt::QueuedConnection);
}

void TFtpCtrlSocket::DoCommand(const char* CmdBuf, int CmdLen)
{
    // Without OnCommand the line is dropped.
    if (OnCommand)
        OnCommand(this, CmdBuf, CmdLen);
}

void TFtpCtrlSocket::SendBanner()
{
    // Counters and state start again, so the login timer and the first command run from the
    // banner.
    ConnectedAt = LastCommandAt = NowDateTime();
    LastCommandTick = TickCount();
    CommandCount = 0;
    FtpState = ftpcWaitingUserCode;
    StartLoginTimer();
    send(Banner + "\r\n");
}

void SendClientLine(TFtpCtrlSocket* Client, const std::string& Text)
{
    // A null client is ignored; CR LF is added to the text.
    if (Client)
        Client->send(Text + "\r\n");
}

// ------------------------------------------------------------------ server

TFtpServer::TFtpServer(QObject* Owner) : QObject(Owner)
{
    setObjectName("FtpServer");
    listener_.setObjectName("ServerWSocket");
    listener_.onAccept = [this](int fd, int err) { AcceptClient(fd, err); };
    listener_.setIoGroup(this);

    using M = void (TFtpServer::*)(TFtpCtrlSocket&, std::string&, std::string&, std::string&);
    // Each command word maps to a member function; ClientCommand picks the first entry whose word
    // matches.
    auto add = [this](const char* word, M m) {
        RegisterCommand(word, [this, m](TFtpCtrlSocket& c, std::string& k, std::string& p, std::string& a) {
            (this->*m)(c, k, p, a);
        });
    };
    add("PORT", &TFtpServer::CommandPORT);
    add("STOR", &TFtpServer::CommandSTOR);
    add("RETR", &TFtpServer::CommandRETR);
    // CWD and the other path commands share CommandFiles, which answers 502 after login; a host
    // handles them through OnClientCommand.
    add("CWD", &TFtpServer::CommandFiles);
    add("XPWD", &TFtpServer::CommandXPWD);
    add("PWD", &TFtpServer::CommandPWD);
    add("USER", &TFtpServer::CommandUSER);
    add("PASS", &TFtpServer::CommandPASS);
    add("LIST", &TFtpServer::CommandLIST);
    add("NLST", &TFtpServer::CommandNLST);
    add("TYPE", &TFtpServer::CommandTYPE);
    add("SYST", &TFtpServer::CommandSYST);
    add("QUIT", &TFtpServer::CommandQUIT);
    add("DELE", &TFtpServer::CommandFiles);
    add("SIZE", &TFtpServer::CommandFiles);
    add("REST", &TFtpServer::CommandREST);
    add("RNFR", &TFtpServer::CommandFiles);
    add("RNTO", &TFtpServer::CommandFiles);
    add("MKD", &TFtpServer::CommandFiles);
    add("XMKD", &TFtpServer::CommandFiles);
    add("RMD", &TFtpServer::CommandFiles);
    add("XRMD", &TFtpServer::CommandFiles);
    add("ABOR", &TFtpServer::CommandABOR);
    add("PASV", &TFtpServer::CommandPASV);
    add("NOOP", &TFtpServer::CommandNOOP);
    add("CDUP", &TFtpServer::CommandFiles);
    add("APPE", &TFtpServer::CommandAPPE);
    add("STRU", &TFtpServer::CommandSTRU);
    add("MDTM", &TFtpServer::CommandFiles);
    // OVER is the line ProcessBufferedLines puts in place of an overlong one.
    add("OVER", &TFtpServer::CommandOVER);
    add("SPWD", &TFtpServer::CommandSPWD);
    add("SVER", &TFtpServer::CommandSVER);
    add("SSEC", &TFtpServer::CommandSSEC);
}

TFtpServer::~TFtpServer()
{
    // With destroying_ set, Stop does not call OnStop.
    destroying_ = true;
    {
        // Sockets on their way to a protocol thread are closed there.
        std::lock_guard<std::mutex> g(handoff_->m);
        // Hand-offs still queued see alive false and close their descriptor instead of making a
        // session.
        handoff_->alive = false;
    }
    listener_.close();
    std::vector<ClientEntry> clients;
    {
        std::lock_guard<std::mutex> g(clientsLock_);
        // The list is emptied under the lock, so HasClient and RemoveClient no longer find these
        // sessions and their handlers leave them alone.
        clients.swap(clients_);
    }
    // Each session is freed on its own thread.
    auto free = [this](TFtpCtrlSocket* c, int thread) {
        c->server_ = nullptr;
        delete c;
        if (thread >= 0 && ProtocolThreads)
            ProtocolThreads->AddLoad(thread, -1);
    };
    // Sessions with thread -1 live on this thread and are freed here directly.
    for (const ClientEntry& e : clients)
        if (e.Thread < 0)
            free(e.Client, e.Thread);
    // Every thread is visited, with sessions or not: an event of this
    // server that runs there now (a session's end) finishes first.
    if (ProtocolThreads)
        for (int i = 0; i < ProtocolThreads->Count(); ++i) {
            std::vector<TFtpCtrlSocket*> mine;
            for (const ClientEntry& e : clients)
                if (e.Thread == i)
                    mine.push_back(e.Client);
            // The sessions of thread i are deleted by code run through that thread's context.
            RunOnThreadOf(ProtocolThreads->Context(i), [&] {
                for (TFtpCtrlSocket* c : mine)
                    free(c, i);
            });
        }
}

// A snapshot: the sessions may be freed once the lock is released.
std::vector<TFtpCtrlSocket*> TFtpServer::Clients() const
{
    std::lock_guard<std::mutex> g(clientsLock_);
    std::vector<TFtpCtrlSocket*> out;
    out.reserve(clients_.size());
    for (const ClientEntry& e : clients_)
        out.push_back(e.Client);
    return out;
}

int TFtpServer::SessionCount() const
{
    std::lock_guard<std::mutex> g(clientsLock_);
    return static_cast<int>(clients_.size());
}

// Matches only when both the pointer and its thread agree with an entry.
bool TFtpServer::HasClient(TFtpCtrlSocket* c, int Thread) const
{
    std::lock_guard<std::mutex> g(clientsLock_);
    return std::any_of(clients_.begin(), clients_.end(),
                       [&](const ClientEntry& e) { return e.Client == c && e.Thread == Thread; });
}

void TFtpServer::RegisterClient(TFtpCtrlSocket* Client)
{
    std::lock_guard<std::mutex> g(clientsLock_);
    // Added with thread -1, as a session on the server's own thread.
    clients_.push_back({Client, -1});
}

bool TFtpServer::RemoveClient(TFtpCtrlSocket* c)
{
    std::lock_guard<std::mutex> g(clientsLock_);
    // Removes the first matching entry; false means the server no longer lists the session.
    auto it = std::find_if(clients_.begin(), clients_.end(), [c](const ClientEntry& e) { return e.Client == c; });
    if (it == clients_.end())
        return false;
    clients_.erase(it);
    return true;
}

void TFtpServer::ForEachClient(const std::function<void(TFtpCtrlSocket*)>& Fn)
{
    // The list is copied, then Fn runs for each session on the thread it lives on; HasClient is
    // checked again right before each call, so a session removed in the meantime is skipped.
    // Threads without sessions are not visited.
    std::vector<ClientEntry> clients;
    {
        std::lock_guard<std::mutex> g(clientsLock_);
        clients = clients_;
    }
    auto run = [&](int thread) {
        for (const ClientEntry& e : clients)
            if (e.Thread == thread && HasClient(e.Client, thread))
                Fn(e.Client);
    };
    run(-1);
    if (ProtocolThreads)
        for (int i = 0; i < ProtocolThreads->Count(); ++i)
            if (std::any_of(clients.begin(), clients.end(), [i](const ClientEntry& e) { return e.Thread == i; }))
                RunOnThreadOf(ProtocolThreads->Context(i), [&] { run(i); });
}

void TFtpServer::RegisterCommand(const std::string& KeyWord, TFtpSrvCommandProc Proc)
{
    // The table holds at most kMaxCommands entries; one more throws.
    if (table_.size() >= kMaxCommands)
        throw FtpServerException("Too many commands");
    table_.push_back({KeyWord, std::move(Proc)});
}

void TFtpServer::Start()
{
    // Starting while listening does nothing; the address is recorded under the lock for
    // StartedAddr.
    if (listener_.isListening())
        return;
    listener_.listen(Addr, Port);
    {
        std::lock_guard<std::mutex> g(clientsLock_);
        startedAddr_ = Addr;
        started_ = true;
    }
    TriggerServerStart();
}

void TFtpServer::Stop()
{
    if (!listener_.isListening())
        return;
    listener_.close();
    {
        std::lock_guard<std::mutex> g(handoff_->m);
        // Raising listening makes hand-offs accepted before this stop see a different value and
        // close their descriptor.
        ++handoff_->listening;
    }
    if (!destroying_)
        TriggerServerStop();
}

std::string TFtpServer::StartedAddr() const
{
    std::lock_guard<std::mutex> g(clientsLock_);
    // Never started (a server driven by hand): sessions live on this thread.
    return started_ ? startedAddr_ : Addr;
}

bool TFtpServer::IsListening() const
{
    return listener_.isListening();
}

uint16_t TFtpServer::ListeningPort() const
{
    return listener_.localPort();
}

std::string TFtpServer::DataPortNumber() const
{
    // "ftp" gives 21, "ftp-data" 20, a plain number itself, anything else 21; the result is one
    // below: 21 gives "20", 2121 gives "2120".
    int p = 21;
    if (Port == "ftp")
        p = 21;
    else if (Port == "ftp-data")
        p = 20;
    else if (const auto v = ParseInteger(Port, IntegerSyntax{.plus = false, .minus = false, .maxDigits = 9}))
        p = static_cast<int>(*v);
    return std::to_string(p - 1);
}

void TFtpServer::PostMessage(int Msg, TFtpCtrlSocket* Client, int WParam)
{
    if (!Client)
        return;
    // The flag is set when the message is posted, so a deferred reply's continuation already sees
    // the close coming.
    if (Msg == WM_FTPSRV_CLOSE_REQUEST)
        Client->closePosted_ = true;
    PostCall(Client, [this, Client, Msg, WParam] { HandleMessage(Msg, Client, WParam); });
}

void TFtpServer::PostCall(QObject* Target, std::function<void()> Fn)
{
    // From another thread the call is queued to the target's thread behind a QPointer check; from
    // the same thread it joins that thread's PostQueue batch.
    if (Target && Target->thread() != QThread::currentThread()) {
        // From another thread: a queued call to the target's own thread.
        QPointer<QObject> t(Target);
        QMetaObject::invokeMethod(
            Target,
            [t, fn = std::move(Fn)] {
                if (t)
                    fn();
            },
            Qt::QueuedConnection);
        return;
    }
    LocalPostQueue().Add(Target, std::move(Fn));
}

void TFtpServer::HandleMessage(int Msg, TFtpCtrlSocket* c, int WParam)
{
    switch (Msg) {
    case WM_FTPSRV_CLOSE_REQUEST:
        // With output still queued, CloseRequested makes onDataSent post this request again once
        // the output is sent.
        if (c->allSent()) {
            c->close(); // reports the close, which posts WM_FTPSRV_CLIENT_CLOSED
        } else {
            c->CloseRequested = true;
        }
        break;
    case WM_FTPSRV_CLIENT_CLOSED: {
        // A session no longer listed is skipped here because the server's destructor frees it.
        if (!HasClient(c, c->protocolThread_))
            break; // the server is ending and frees it
        try {
            // A transfer still running ends now, so its own end step runs
            // before the session is gone.
            if (c->DataSocket->state() != TcpSocket::State::Closed) {
                c->TransferAborted = true;
                c->TransferErrorText = "Control connection closed";
                c->DataSocket->close();
            }
            c->PassiveListener.reset();
            TriggerClientDisconnect(c, 0);
        } catch (...) {
            ReportCaught("client disconnect handler");
        }
        // Not in the list any more: the server is ending and frees it.
        if (!RemoveClient(c))
            break;
        c->server_ = nullptr;
        // The thread is read before delete, since c is gone afterwards.
        const int thread = c->protocolThread_;
        delete c;
        if (thread >= 0 && ProtocolThreads)
            ProtocolThreads->AddLoad(thread, -1);
        break;
    }
    case WM_FTPSRV_ABORT_TRANSFER:
        try {
            // Reading stops first, then the socket closes.
            c->DataSocket->shutdownRead();
            c->DataSocket->close();
        } catch (...) {
            // The data socket may be closed already.
        }
        break;
    case WM_FTPSRV_CLOSE_DATA:
        try {
            // WParam counts reposts ahead of the close: 2 posts the message twice more, so
            // closeWhenSent runs on the third turn.
            if (WParam > 0)
                PostMessage(WM_FTPSRV_CLOSE_DATA, c, WParam - 1);
            else
                c->DataSocket->closeWhenSent();
        } catch (...) {
            // The data socket may be closed already.
        }
        break;
    default: break;
    }
}

void TFtpServer::AcceptClient(int Fd, int Error)
{
    if (Error != 0 || Fd < 0) {
        // Nobody to throw to inside the loop: the accept failed, no client
        // exists. The listener retries on its own: one line per shortage.
        if (acceptShortage_.Begin())
            qWarning("Session available error #%d (%s); new connections are closed until it passes", Error,
                     std::strerror(Error));
        return;
    }
    if (acceptShortage_.End())
        qWarning("Sessions available again");
    // Banner, data port and client limit are taken now and handed by value to the queued call.
    ClientSetup setup{Banner, DataPortNumber(), MaxClients};
    if (ProtocolThreads && ProtocolThreads->Count() > 0) {
        // The session is made on its thread and lives there.
        TProtocolThreads* threads = ProtocolThreads;
        // The load is counted before the hand-off and given back when the hand-off is discarded.
        const int i = threads->Pick();
        threads->AddLoad(i, 1);
        unsigned listening;
        {
            std::lock_guard<std::mutex> g(handoff_->m);
            // The listening count is read now and compared on the worker thread, where a Stop in
            // between shows as a different value.
            listening = handoff_->listening;
        }
        QMetaObject::invokeMethod(
            threads->Context(i),
            [this, h = handoff_, threads, i, Fd, setup, listening] {
                // The lock is held through CreateClient, so the destructor, which takes the same
                // lock to clear alive, waits for a session being made.
                std::lock_guard<std::mutex> g(h->m);
                if (!h->alive || h->listening != listening) {
                    ::close(Fd);
                    threads->AddLoad(i, -1);
                    return;
                }
                CreateClient(Fd, i, setup);
            },
            Qt::QueuedConnection);
        return;
    }
    CreateClient(Fd, -1, setup);
}

void TFtpServer::CreateClient(int Fd, int Thread, const ClientSetup& Setup)
{
    const int number = ++acceptCount_;
    // Sessions on the server's thread are parented to the server; sessions on protocol threads get
    // no parent there.
    TFtpCtrlSocket* c = ClientClass ? ClientClass(this) : new TFtpCtrlSocket(nullptr);
    if (!c->parent() && Thread < 0)
        c->setParent(this);
    c->server_ = this;
    c->protocolThread_ = Thread;
    {
        std::lock_guard<std::mutex> g(clientsLock_);
        // The session is listed before the connect handler runs, so that handler and HasClient
        // find it.
        clients_.push_back({c, Thread});
    }
    c->setObjectName(QStringLiteral("ClientWSocket%1").arg(number));
    c->DataSocket->setObjectName(QStringLiteral("DataWSocket%1").arg(number));
    c->Banner = Setup.Banner;
    c->adopt(Fd);
    c->setNoDelay(true);
    int one = 1;
    // ABOR is often sent as urgent data: keep it in the command stream.
    ::setsockopt(c->handle(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    c->PeerAddress = c->peerAddress();
    c->DataAddr = c->PeerAddress;
    c->DataPort = Setup.DataPort;
    c->OnCommand = [this](TFtpCtrlSocket* s, const char* b, int n) { ClientCommand(*s, b, n); };
    // The close is posted, not handled here, so the session is not deleted inside its own socket
    // callback.
    c->onSessionClosed = [this, c](int) { PostMessage(WM_FTPSRV_CLIENT_CLOSED, c); };
    c->onDataSent = [this, c](int) {
        c->OutputWritten();
        if (c->CloseRequested) {
            c->CloseRequested = false;
            PostMessage(WM_FTPSRV_CLOSE_REQUEST, c);
        }
    };
    c->DataStream = nullptr;
    c->OwnsTransferStream = false;

    // The connect handler may delete, remove or close the session; each case ends here without a
    // banner.
    QPointer<TFtpCtrlSocket> guard(c);
    try {
        TriggerClientConnect(c, 0);
    } catch (...) {
        ReportCaught("client connect handler");
    }
    if (!guard)
        return;
    if (!HasClient(c, Thread) || !c->isConnected())
        return;
    // The count includes this session: with MaxClients 10, the eleventh session gets 421 and is
    // closed after its banner.
    if (Setup.MaxClients > 0 && Setup.MaxClients < SessionCount()) {
        c->Banner = "421 Too many users connected.";
        c->SendBanner();
        PostMessage(WM_FTPSRV_CLOSE_REQUEST, c);
    } else {
        c->SendBanner();
    }
}

void TFtpServer::SendAnswer(TFtpCtrlSocket& Client, std::string Answer)
{
    try {
        // OnAnswerToClient may rewrite the reply before it is sent; Answer is a copy, so the
        // caller's text stays as it was.
        TriggerSendAnswer(&Client, Answer);
        Client.send(Answer + "\r\n");
    } catch (...) {
        ReportCaught("sending a reply");
    }
}

void TFtpServer::ClientCommand(TFtpCtrlSocket& Client, const char* CmdBuf, int CmdLen)
{
    // The session's roots are resolved once per command.
    TPathCheckScope pathChecks;
    try {
        std::string s;
        s.reserve(static_cast<size_t>(CmdLen));
        for (int i = 0; i < CmdLen; ++i) {
            unsigned char ch = static_cast<unsigned char>(CmdBuf[i]);
            // Telnet: IAC IAC is a literal 0xFF anywhere. IAC and a command
            // byte (240-254; WILL, WONT, DO and DONT add an option byte) is
            // dropped only ahead of the command word, where clients put
            // them (IP and DM before ABOR); inside the line most clients
            // send a name's 0xFF bytes undoubled, so they stay as sent.
            if (ch == 255 && i + 1 < CmdLen) {
                unsigned char next = static_cast<unsigned char>(CmdBuf[i + 1]);
                if (next == 255) {
                    s += static_cast<char>(255);
                    ++i;
                    continue;
                }
                // "\xFF\xF4\xFF\xF2ABOR" drops IP and DM and leaves "ABOR"; for 251 to 254 the
                // option byte after the command byte is dropped too. An IAC as the last byte
                // stays.
                if (next >= 240 && s.empty()) {
                    i += next >= 251 ? 2 : 1;
                    continue;
                }
            }
            s += static_cast<char>(ch);
        }
        size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        // Stray non-alphanumeric bytes before the word are skipped, so "  retr  a b" gives keyword
        // "RETR" and params "a b".
        while (i < s.size() && !IsAsciiAlnum(s[i]))
            ++i;
        size_t k = i;
        while (i < s.size() && IsAsciiAlnum(s[i]))
            ++i;
        std::string keyword = AsciiUpper(s.substr(k, i - k));
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        std::string params = s.substr(i);
        std::string answer;
        // The host may change keyword and params, answer itself, or defer the reply; a deferred
        // reply is sent later through ResumeReply.
        TriggerClientCommand(&Client, keyword, params, answer);
        if (Client.replyDeferred_)
            return;
        // A host's answer replaces the table lookup entirely.
        if (!answer.empty()) {
            SendAnswer(Client, answer);
            return;
        }
        if (keyword.empty()) {
            answer = "500 '" + params + "': command not understood.";
        } else {
            auto it = std::find_if(table_.begin(), table_.end(),
                                   [&](const TFtpSrvCommandTableItem& t) { return t.KeyWord == keyword; });
            if (it != table_.end())
                it->Proc(Client, keyword, params, answer);
            else
                answer = "500 '" + keyword + "': command not understood.";
        }
        SendAnswer(Client, answer);
    } catch (const std::exception& e) {
        std::string m = e.what();
        try {
            // An exception text that holds a path is replaced by a generic reply; a failing send
            // is ignored because the close reports the lost connection.
            SendAnswer(Client, TextHasPath(m) ? "501 Request unsuccessful." : "501 " + m);
        } catch (...) {
            // The connection is gone: its close reports it.
        }
    } catch (...) {
        SendAnswer(Client, "501 Request unsuccessful.");
    }
}

bool TFtpServer::Ready(TFtpCtrlSocket& Client, std::string& Answer)
{
    if (Client.FtpState == ftpcReady)
        return true;
    // Any command using Ready answers this until PASS succeeds.
    Answer = "530 Please login with USER and PASS.";
    return false;
}

std::string TFtpServer::DisplayPath(TFtpCtrlSocket& Client, const std::string& Params)
{
    std::string display = Params;
    // The host may give the parameter another form for replies; without a handler it is used as
    // sent.
    if (OnNeedDisplayPath)
        OnNeedDisplayPath(&Client, Params, display);
    return display;
}

// ---------------------------------------------------------------- triggers

void TFtpServer::TriggerServerStart()
{
    if (OnStart)
        OnStart(this);
}
void TFtpServer::TriggerServerStop()
{
    if (OnStop)
        OnStop(this);
}

void TFtpServer::TriggerAuthenticate(TFtpCtrlSocket* Client, const std::string& UserName, const std::string& Password,
                                     bool& Authenticated)
{
    // Without a handler nobody gets in: an engine with no account base
    // must not take every password.
    if (OnAuthenticate)
        OnAuthenticate(this, Client, UserName, Password, Authenticated);
    else
        Authenticated = false;
}

void TFtpServer::TriggerSendAnswer(TFtpCtrlSocket* Client, std::string& Answer)
{
    if (OnAnswerToClient)
        OnAnswerToClient(this, Client, Answer);
}

void TFtpServer::TriggerClientConnect(TFtpCtrlSocket* Client, int Error)
{
    if (OnClientConnect)
        OnClientConnect(this, Client, Error);
}

void TFtpServer::TriggerClientDisconnect(TFtpCtrlSocket* Client, int Error)
{
    if (OnClientDisconnect)
        OnClientDisconnect(this, Client, Error);
}

void TFtpServer::TriggerClientCommand(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                                      std::string& Answer)
{
    if (OnClientCommand)
        OnClientCommand(this, Client, Keyword, Params, Answer);
}

void TFtpServer::TriggerStorSessionConnected(TFtpCtrlSocket* Client, TcpSocket* Data, int Error)
{
    if (OnStorSessionConnected)
        OnStorSessionConnected(this, Client, Data, Error);
}

void TFtpServer::TriggerStorSessionClosed(TFtpCtrlSocket* Client, TcpSocket* Data, int Error)
{
    if (OnStorSessionClosed)
        OnStorSessionClosed(this, Client, Data, Error);
}

void TFtpServer::TriggerValidatePut(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed, std::string& Answer)
{
    if (OnValidatePut) {
        OnValidatePut(this, Client, FilePath, Allowed, Answer);
        return;
    }
    Allowed = false; // only a host knows where a file may go
    Answer = "500 Cannot STOR.";
}

void TFtpServer::TriggerRetrSessionConnected(TFtpCtrlSocket* Client, TcpSocket* Data, int Error)
{
    if (OnRetrSessionConnected)
        OnRetrSessionConnected(this, Client, Data, Error);
}

void TFtpServer::TriggerRetrSessionClosed(TFtpCtrlSocket* Client, TcpSocket* Data, int Error)
{
    if (OnRetrSessionClosed)
        OnRetrSessionClosed(this, Client, Data, Error);
}

void TFtpServer::TriggerValidateGet(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed, std::string& Answer)
{
    if (OnValidateGet) {
        OnValidateGet(this, Client, FilePath, Allowed, Answer);
        return;
    }
    Allowed = false; // only a host knows which file a name is
}

void TFtpServer::TriggerStorDataAvailable(TFtpCtrlSocket* Client, TcpSocket* Data, const char* Buf, int64_t Len,
                                          int Error)
{
    if (OnStorDataAvailable)
        OnStorDataAvailable(this, Client, Data, Buf, Len, Error);
}

void TFtpServer::TriggerRetrDataSent(TFtpCtrlSocket* Client, TcpSocket* Data, int Error)
{
    if (OnRetrDataSent)
        OnRetrDataSent(this, Client, Data, Error);
}

// ---------------------------------------------------------------- commands

void TFtpServer::CommandUSER(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    Client.CommandCode = ftpcUSER;
    // The name is cut to 300 characters and trimmed; any name, even empty, moves on to waiting for
    // a password.
    Client.UserName = Trim(Params.substr(0, 300));
    Client.FtpState = ftpcWaitingPassword;
    Answer = "331 Password required for " + Client.UserName + ".";
}

void TFtpServer::CommandPASS(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    // PASS is accepted only right after USER.
    if (Client.FtpState != ftpcWaitingPassword) {
        Answer = "503 Login with USER first.";
        return;
    }
    Client.CommandCode = ftpcPASS;
    Client.PassWord = Trim(Params.substr(0, 300));
    // The true start does not let anyone in: without a handler TriggerAuthenticate sets false.
    bool authenticated = true;
    TriggerAuthenticate(&Client, Client.UserName, Client.PassWord, authenticated);
    if (authenticated) {
        Client.FtpState = ftpcReady;
        // Each login gives the home a trailing '/' and puts the current folder back at the home.
        if (Client.HomeDirectory.empty())
            Client.HomeDirectory = DefaultHome();
        Client.HomeDirectory = WithSlash(Client.HomeDirectory);
        Client.PhysicalDirectory = Client.HomeDirectory;
        Answer = "230 User " + Client.UserName + " logged in.";
    } else {
        // After a failed password the client has to send USER again.
        Client.FtpState = ftpcWaitingUserCode;
        Answer = "530 Login incorrect.";
    }
}

void TFtpServer::CommandSPWD(TFtpCtrlSocket& Client, std::string& Keyword, std::string& Params, std::string& Answer)
{
    CommandPASS(Client, Keyword, Params, Answer);
}

void TFtpServer::CommandSVER(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    Answer = "Version: \"Pellom FTP Service 5.7.0.0\"";
}

void TFtpServer::CommandSSEC(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    // Only the flag is set; nothing else in this file reads it.
    Client.SecureTrx = true;
    Answer = "200 Secure Mode is ON.";
}

void TFtpServer::CommandQUIT(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    Client.CommandCode = ftpcQUIT;
    Answer = "221 Goodbye.";
    // The reply is sent before the posted close request runs, and the close waits until output is
    // sent.
    PostMessage(WM_FTPSRV_CLOSE_REQUEST, &Client);
}

void TFtpServer::CommandNOOP(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    Client.CommandCode = ftpcNOOP;
    Answer = "200 Ok. Parameter was '" + Params + "'.";
}

void TFtpServer::CommandSTRU(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    Client.CommandCode = ftpcSTRU;
    Answer = "200 Ok. STRU parameter '" + Params + "' ignored.";
}

void TFtpServer::CommandSYST(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    Client.CommandCode = ftpcSYST;
    Answer = "215 UNIX Type: L8 Standard";
}

void TFtpServer::CommandTYPE(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    Client.CommandCode = ftpcTYPE;
    std::string t = AsciiUpper(Trim(Params));
    if (t == "A" || t == "I") {
        Client.ImageMode = t == "I";
        Answer = "200 Type set to " + t + ".";
    } else {
        Answer = "500 'TYPE " + t + "': command not understood.";
    }
}

void TFtpServer::CommandXPWD(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    Client.CommandCode = ftpcXPWD;
    // Quotes inside the path are doubled, so "/a\"b/" is sent as "/a\"\"b/".
    Answer = "257 \"" + ReplaceAllText(VirtualOfLocal(Client.HomeDirectory, Client.PhysicalDirectory), "\"", "\"\"") +
             "\" is current directory.";
}

void TFtpServer::CommandPWD(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    Client.CommandCode = ftpcPWD;
    Answer = "257 \"" + ReplaceAllText(VirtualOfLocal(Client.HomeDirectory, Client.PhysicalDirectory), "\"", "\"\"") +
             "\" is current directory.";
}

void TFtpServer::CommandFiles(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    Answer = "502 Command not implemented.";
}

void TFtpServer::CommandREST(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    Client.CommandCode = ftpcREST;
    // A sign is read, so that a negative offset gets its own reply.
    const auto offset = ParseInteger(Params, IntegerSyntax{.around = IntegerSyntax::Around::Controls, .maxDigits = 18});
    if (!offset) {
        Client.RestartPosition = 0;
        Answer = "501 Syntax error in parameter: " + DisplayPath(Client, Params) + ".";
        return;
    }
    const int64_t v = *offset;
    if (v < 0) {
        Client.RestartPosition = 0;
        Answer = "501 Required byte offset parameter bad or missing.";
        return;
    }
    Client.RestartPosition = v;
    Answer = "350 REST supported. Ready to resume at byte offset " + std::to_string(v) + ".";
}

void TFtpServer::CommandOVER(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    // Reading stops and buffered input is dropped, so no further command of this client runs; the
    // reply goes out before the close.
    Client.shutdownRead();
    Client.discardInput();
    Client.setReadEnabled(false);
    Client.RcvCnt = 0;
    Answer = "500 Command too long";
    PostMessage(WM_FTPSRV_CLOSE_REQUEST, &Client);
}

void TFtpServer::CommandPORT(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    Client.CommandCode = ftpcPORT;
    try {
        std::string s;
        // Only digits, dots, commas and tabs are kept, so spaces vanish; each number is capped at
        // 100000 while being read and refused above 255 below. "192,168,1,5,4,1" gives port
        // 4*256+1 = 1025.
        for (char c : Params)
            if ((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '\t')
                s += c;
        long v[6] = {0, 0, 0, 0, 0, 0};
        size_t i = 0;
        for (int k = 0; k < 6; ++k) {
            while (i < s.size() && s[i] == '\t')
                ++i;
            long n = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                n = std::min<long>(n * 10 + (s[i] - '0'), 100000);
                ++i;
            }
            while (i < s.size() && s[i] == '\t')
                ++i;
            v[k] = n;
            // The character after a field must be a comma; missing trailing fields stay 0 and fail
            // the port or address checks.
            if (i < s.size()) {
                if (s[i] != ',')
                    throw FtpServerException("unexpected char");
                ++i;
            }
        }
        for (long x : v)
            if (x > 255)
                throw FtpServerException("number out of range");
        long port = v[4] * 256 + v[5];
        // Ports below 1024 are refused.
        if (port < 1024 || port > 65535)
            throw FtpServerException("port out of range");
        std::string addr =
            std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
        // Data connections only go back to the client itself.
        if (addr != Client.PeerAddress)
            throw FtpServerException("address is not the client's");
        Client.DataAddr = addr;
        Client.DataPort = std::to_string(port);
        // An earlier PASV no longer applies.
        Client.PassiveMode = false;
        Client.PassiveListener.reset();
        Answer = "200 Port command successful.";
    } catch (const std::exception& e) {
        Answer = std::string("501 Invalid PORT command. ") + e.what();
    }
}

void TFtpServer::CommandSTOR(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    StoreOrAppend(Client, Params, Answer, false);
}

void TFtpServer::CommandAPPE(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    StoreOrAppend(Client, Params, Answer, true);
}

void TFtpServer::CommandRETR(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    // A transfer still running ends first, with its own end reply.
    if (Client.DataSessionActive)
        Client.DataSocket->close();
    Client.CommandCode = ftpcRETR;
    try {
        Client.FreeDataStream();
        Client.TransferFile.reset();
        // The validator gets the name with backslashes and may rewrite filePath, which becomes
        // TransferPath; the reply names only the file part.
        Client.RequestedFile = Backslashed(Params);
        std::string filePath = Client.RequestedFile;
        bool allowed = true;
        std::string ans;
        TriggerValidateGet(&Client, filePath, allowed, ans);
        if (allowed) {
            Client.TransferPath = filePath;
            Answer = "150 Opening data connection for " + FileNamePart(Params) + ".";
            PrepareDownload(Client);
        } else {
            Answer = "500 Cannot RETR.";
        }
    } catch (...) {
        // Any exception, from the validator or from preparing the download, gives a 501 reply.
        Answer = "501 Cannot RETR. " + DisplayPath(Client, Params);
    }
}

void TFtpServer::CommandLIST(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    BuildListing(Client, Params, Answer, true);
}

void TFtpServer::CommandNLST(TFtpCtrlSocket& Client, std::string&, std::string& Params, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    BuildListing(Client, Params, Answer, false);
}

void TFtpServer::CommandABOR(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    if (Client.DataSocket->state() != TcpSocket::State::Closed) {
        // Connected, or still connecting (PORT): either way the transfer ends.
        Client.TransferErrorText = "ABORT requested by client";
        Client.TransferAborted = true;
        Client.DataSocket->close(); // its end step sends the transfer's own reply now
    } else if (Client.PassiveStartPending && Client.dataHandlers_ != TDataHandlers::None) {
        // The transfer still waits for the client's passive connection.
        Client.TransferErrorText = "ABORT requested by client";
        Client.TransferAborted = true;
        if (Client.PassiveListener)
            Client.PassiveListener->close();
        // With no data socket open no close event would come, so the transfer's end step runs
        // directly.
        DataClosed(Client, 0);
    }
    Answer = "225 ABOR command successful.";
}

void TFtpServer::CommandPASV(TFtpCtrlSocket& Client, std::string&, std::string&, std::string& Answer)
{
    if (!Ready(Client, Answer))
        return;
    try {
        // The control connection's local address goes into the reply, because the listener binds
        // to every interface.
        uint32_t local = Client.localAddressRaw();
        if (Client.DataSocket->state() != TcpSocket::State::Closed)
            Client.DataSocket->close();
        Client.PassiveListener = std::make_unique<TcpListener>();
        TcpListener* l = Client.PassiveListener.get();
        l->setIoGroup(&Client);
        uint32_t peer = Client.peerAddressRaw();
        // Only the client itself may connect to its passive port.
        l->acceptFilter = [peer](uint32_t from, uint16_t) { return from == peer; };
        TFtpCtrlSocket* c = &Client;
        l->onAccept = [this, c](int fd, int err) {
            if (err == 0 && fd >= 0)
                PassiveAccept(*c, fd);
            else
                PassiveAcceptFailed(*c, err);
        };
        // A free port on every interface; the reply splits it as p/256 and p%256, so port 50000
        // gives 195,80.
        l->listenAnyPort("0.0.0.0");
        uint16_t p = l->localPort();
        const unsigned char* a = reinterpret_cast<const unsigned char*>(&local);
        char buf[96];
        // A control connection over loopback gets 127,0,0,1 in the reply.
        if (local == htonl(INADDR_LOOPBACK))
            std::snprintf(buf, sizeof buf, "227 Entering Passive Mode (127,0,0,1,%d,%d).", p / 256, p % 256);
        else
            std::snprintf(buf, sizeof buf, "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d).", a[0], a[1], a[2], a[3],
                          p / 256, p % 256);
        Answer = buf;
        Client.PassiveMode = true;
        // The flags start over, so the next transfer waits for this listener's connection.
        Client.PassiveStartPending = false;
        Client.PassiveConnected = false;
        Client.passiveError_ = 0;
    } catch (const std::exception& e) {
        // On failure the new listener is dropped and the data socket closed, so no half-made
        // passive state remains.
        Answer = std::string("500 PASV exception: '") + e.what() + "'.";
        try {
            Client.PassiveListener.reset();
            Client.DataSocket->close();
        } catch (...) {
            // Nothing of the failed listener is left to clean up.
        }
    }
}

} // namespace pellom
