#include "net/ftpclient.h"
#include "platform/text.h"

#include <QRandomGenerator>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

// Runs a function when the scope ends (also by an exception).
template <typename F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

// Numbers of replies (sizes, PASV fields): decimal digits alone.
constexpr IntegerSyntax kReplyNumber{.plus = false, .minus = false, .maxDigits = 18};

// The download target's stand-in: a new file beside it, renamed over it only
// when the transfer succeeded, removed otherwise.
class PartFile {
public:
    explicit PartFile(const std::string& target) : target_(target)
    {
        auto slash = target.find_last_of('/');
        std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
        if (slash == 0)
            dir = "/";
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        for (int i = 0; i < 20; ++i) {
            char rnd[17];
            std::snprintf(rnd, sizeof rnd, "%016llx",
                          static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
            std::string p = (dir == "/" ? "" : dir) + "/." + base + "." + rnd + ".part";
            int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                path_ = p;
                return;
            }
            if (errno != EEXIST)
                throw EmsError("Cannot create file " + target + ": " + std::strerror(errno));
        }
        throw EmsError("Cannot create file " + target);
    }
    ~PartFile()
    {
        if (!committed_ && !path_.empty())
            ::unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    void Commit()
    {
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            throw EmsError("Cannot replace file " + target_ + ": " + std::strerror(errno));
        committed_ = true;
    }

private:
    std::string target_;
    std::string path_;
    bool committed_ = false;
};

} // namespace

TmsFTPClient::TmsFTPClient()
{
    DefaultPort = 21;
    SetPort(21);
}

int TmsFTPClient::ReplyCode(const std::string& line)
{
    return ThreeDigitReplyCode(line);
}

void TmsFTPClient::SendCommand(const std::string& line)
{
    // A name with a line break would smuggle in a second command.
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw EmsError("Invalid character in FTP command argument");
    SendLine(line);
}

void TmsFTPClient::Login()
{
    Connect();
    if (GetResponse() != 220)
        throw EmsServerError(LastReply);
    if (Proxy().empty()) {
        SendCommand("USER " + UserName);
    } else if (ProxyType == fpProxyOpen) {
        SendCommand("OPEN " + Host());
        if (GetResponse() != 220)
            throw EmsServerError(LastReply);
        SendCommand("USER " + UserName);
    } else {
        SendCommand("USER " + UserName + "@" + Host());
    }
    int code = GetResponse();
    if (code == 230)
        return; // logged in without a password
    if (code != 331 && code != 332)
        throw EmsServerError(LastReply);

    const std::string pass = "PASS " + Password;
    if (pass.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw EmsError("Invalid character in FTP command argument");
    // The password never reaches the line handlers (which may log).
    LineEvent shown = std::move(OnLineSent);
    OnLineSent = nullptr;
    try {
        SendLine(pass);
    } catch (...) {
        OnLineSent = std::move(shown);
        throw;
    }
    OnLineSent = std::move(shown);
    if (OnLineSent)
        OnLineSent(this, "PASS ****");
    code = GetResponse();
    if (code != 230 && code != 202)
        throw EmsServerError(LastReply);
}

void TmsFTPClient::Logout()
{
    SendCommand("QUIT");
    if (Class(GetResponse()) >= 3)
        throw EmsServerError(LastReply);
    Close();
}

void TmsFTPClient::ChangeDir(const std::string& folder)
{
    SendCommand("CWD " + folder);
    if (Class(GetResponse()) >= 3)
        throw EmsServerError(LastReply);
}

int64_t TmsFTPClient::GetFileSize(const std::string& file)
{
    SendCommand("SIZE " + file);
    if (Class(GetResponse()) > 2)
        return -1;
    size_t sp = LastReply.find(' ');
    if (sp == std::string::npos)
        return -1;
    size_t end = LastReply.find(' ', sp + 1);
    return ParseInteger(LastReply.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1),
                        kReplyNumber)
        .value_or(-1);
}

void TmsFTPClient::SetType()
{
    SendCommand(TransferType == ttASCII ? "TYPE A" : "TYPE I");
    if (Class(GetResponse()) >= 3)
        throw EmsServerError(LastReply);
}

void TmsFTPClient::PutFile(const std::string& localFile, const std::string& remoteName)
{
    struct stat st { };
    if (::stat(localFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw EmsError("Cannot open file " + localFile + ": Is a directory");
    TmsFileStream file(localFile, TmsFileStream::OpenRead);
    PutStream(file, remoteName);
}

void TmsFTPClient::PutStream(TmsStream& stream, const std::string& remoteName)
{
    const int64_t size = stream.Size();
    SetType();
    DataResult r = TransferData("STOR " + remoteName, stream, true);
    FinishTransfer(r, size);
}

void TmsFTPClient::GetFile(const std::string& remoteName, const std::string& localFile)
{
    PartFile part(localFile);
    {
        TmsFileStream file(part.Path(), TmsFileStream::OpenReadWrite);
        SetType();
        DataResult r = TransferData("RETR " + remoteName, file, false);
        FinishTransfer(r, -1);
    }
    part.Commit();
}

void TmsFTPClient::Abort()
{
    static const char kInterrupt[4] = {'\xff', '\xf4', '\xff', '\xf2'}; // Telnet IAC IP IAC DM
    const int flags = TransferFlags;
    TransferFlags = flags | MSG_OOB;
    try {
        SendBuf(kInterrupt, 4);
    } catch (...) {
        TransferFlags = flags;
        throw;
    }
    TransferFlags = flags;
    SendLine("ABOR");
    if (activeData_) {
        // The transfer unwinds and reads the replies (426, then 226).
        abortRequested_ = true;
        activeData_->Cancel();
        return;
    }
    int code = GetResponse();
    if (Class(code) == 4)
        code = GetResponse();
    if (Class(code) != 2)
        throw EmsServerError(LastReply);
}

void TmsFTPClient::MoveData(TmsSocket& data, TmsStream& stream, bool sending, DataResult& r)
{
    data.OnTransferProgress = [this](TmsSocket* s, int, int64_t byteCount, int) {
        if (OnDataTransferProgress)
            OnDataTransferProgress(s, byteCount);
    };
    // Errors here are not raised at once: the data connection is closed, the
    // server's final reply is read, and FinishTransfer reports both.
    try {
        if (sending)
            r.bytes = data.SendStream(stream, 0);
        else
            r.bytes = data.ReceiveStream(stream, 0, 0);
        data.Close(); // for an upload this is the end of the file
    } catch (const std::exception& e) {
        r.error = e.what();
        try {
            data.Close();
        } catch (...) {
            // The transfer's own error is the one reported.
        }
    }
    if (abortRequested_)
        r.aborted = true;
}

TmsFTPClient::DataResult TmsFTPClient::PassiveTransfer(const std::string& command, TmsStream& stream, bool sending)
{
    DataResult r;
    TmsClientSocket data;
    activeData_ = &data;
    SendCommand("PASV");
    if (Class(GetResponse()) != 2)
        throw EmsServerError(LastReply);
    size_t open = LastReply.find('('), close = LastReply.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        throw EmsServerError("Problems getting the parameters");
    std::vector<int64_t> n;
    std::string fields = LastReply.substr(open + 1, close - open - 1);
    size_t pos = 0;
    for (;;) {
        size_t comma = fields.find(',', pos);
        const std::optional<int64_t> v = ParseInteger(
            TrimView(std::string_view(fields).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos),
                     TrimSet::Blanks),
            kReplyNumber.In(0, 255));
        if (!v)
            throw EmsServerError("Problems getting the parameters");
        n.push_back(*v);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (n.size() != 6)
        throw EmsServerError("Problems getting the parameters");
    // The data connection goes to the server we are talking to, whatever
    // address the reply names; only its port is taken.
    data.SetHost(PeerAddress());
    data.SetPort(int(n[4] * 256 + n[5]));
    data.Pause = Pause;
    data.Connect();
    if (abortRequested_)
        throw EmsCanceledError(); // aborted before the command went out
    SendCommand(command);
    stage_ = 1;
    if (Class(GetResponse()) != 1)
        throw EmsServerError(LastReply);
    stage_ = 2;
    MoveData(data, stream, sending, r);
    return r;
}

TmsFTPClient::DataResult TmsFTPClient::ActiveTransfer(const std::string& command, TmsStream& stream, bool sending)
{
    DataResult r;
    TmsSimpleListenerSocket listener;
    activeData_ = &listener;
    listener.Port = 0;
    listener.ServerSocketTimeOut = TimeOut();
    listener.Pause = Pause;
    listener.SetTimeOut(TimeOut());
    // Only the server we are talking to may open the data connection.
    const std::string control = PeerAddress();
    listener.OnConnectionFilter = [control](TmsSimpleListenerSocket*, const std::string& peer, bool& allow) {
        allow = peer == control;
    };
    listener.Listen();
    Finally stop{[&listener] {
        try {
            listener.StopListening();
        } catch (...) {
            // Only clean-up: the transfer's own outcome stands.
        }
    }};

    const std::string local = LocalAddress();
    const int port = listener.LocalPort();
    std::string portCmd = "PORT ";
    for (char c : local)
        portCmd += c == '.' ? ',' : c;
    portCmd += "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
    SendCommand(portCmd);
    if (Class(GetResponse()) >= 3)
        throw EmsServerError(LastReply);
    if (abortRequested_)
        throw EmsCanceledError(); // aborted before the command went out
    SendCommand(command);
    stage_ = 1;
    if (Class(GetResponse()) >= 3)
        throw EmsServerError(LastReply);
    stage_ = 2;

    // Wait for the server's connection; refused strangers do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(TimeOut(), 1));
    while (listener.DataSocket().Handle() < 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw EmsTimedOutError();
        listener.WaitForConnection(int(left.count()));
    }
    activeData_ = &listener.DataSocket();
    if (abortRequested_)
        listener.DataSocket().Cancel();
    MoveData(listener.DataSocket(), stream, sending, r);
    return r;
}

TmsFTPClient::DataResult TmsFTPClient::TransferData(const std::string& command, TmsStream& stream, bool sending,
                                                    int64_t /*restart: whole files only*/)
{
    if (OnDataTransferStart)
        OnDataTransferStart(this);
    Finally done{[this] {
        activeData_ = nullptr;
        if (OnDataTransferTerminate)
            OnDataTransferTerminate(this);
    }};
    abortRequested_ = false;
    stage_ = 0;
    try {
        return PassiveMode ? PassiveTransfer(command, stream, sending) : ActiveTransfer(command, stream, sending);
    } catch (...) {
        if (abortRequested_) {
            // ABOR was sent: read its reply (and the transfer's, when the
            // command was accepted) so that the next command gets its own.
            abortRequested_ = false;
            activeData_ = nullptr;
            try {
                ReadAbortReplies(stage_ == 2 ? 2 : 1);
            } catch (...) {
                // The transfer's own failure follows below.
            }
            throw EmsCanceledError();
        }
        throw;
    }
}

void TmsFTPClient::ReadAbortReplies(int count)
{
    int code = 0;
    for (int i = 0; i < count; ++i)
        code = GetResponse();
    if (Class(code) != 2)
        throw EmsServerError(LastReply);
}

void TmsFTPClient::FinishTransfer(const DataResult& r, int64_t expectedBytes)
{
    if (r.aborted || abortRequested_) {
        abortRequested_ = false;
        ReadAbortReplies(2); // the transfer's reply (426), then ABOR's (226)
        throw EmsCanceledError();
    }
    if (Class(GetResponse()) > 2)
        throw EmsServerError(LastReply);
    // The server's word is not enough: a broken data connection or local
    // file, or a short upload, is a failed transfer.
    if (!r.error.empty())
        throw EmsError("Transfer failed: " + r.error);
    if (expectedBytes >= 0 && r.bytes < expectedBytes)
        throw EmsError("Transfer incomplete: " + std::to_string(r.bytes) + " of " + std::to_string(expectedBytes) +
                       " bytes sent");
}

} // namespace pellom
