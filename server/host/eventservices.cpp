/*
 * Supplies the real implementations behind event actions: starting a detached program, sending
 * mail over SMTP, uploading over FTP, playing a sound, and reading the clock. Each function either
 * finishes or throws, and it cancels its client on failure. Attachments and uploads that were
 * judged as open descriptors are read only through those descriptors and only up to their judged
 * size: through /proc/self/fd for mail and TJudgedFileStream for FTP. DefaultEventServices bundles
 * the functions into one shared, immutable set built on first use.
 */
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "common/serverutils.h"
#include "net/ftpclient.h"
#include "net/mimemessage.h"
#include "net/smtpclient.h"
#include "server/host/eventactions.h"

namespace pellom {

namespace {

QString Q(const std::string& s)
{
    // The bytes are converted as UTF-8 with an explicit length, so embedded NULs are kept.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

void StartDetached(const std::string& program, const std::vector<std::string>& args)
{
    QStringList list;
    for (const std::string& a : args)
        list << Q(a);
    // A program that cannot be started throws instead of failing silently, so the caller can
    // report it.
    if (!QProcess::startDetached(Q(program), list))
        throw std::runtime_error("Unable to start \"" + program + "\"");
}

void SendMailNow(const TEventMail& mail)
{
    TmsMessage msg;
    for (const std::string& a : mail.To)
        msg.Recipients.Add(a, a);
    for (const std::string& a : mail.CC)
        msg.CC.Add(a, a);
    msg.Sender.Name = mail.FromName;
    msg.Sender.Address = mail.FromAddress;
    msg.Subject = mail.Subject;
    msg.Body = mail.Body;
    for (const std::string& file : mail.Attachments)
        msg.Attachments.AddFile(file);
    // Read through the descriptor that was judged, up to the judged size.
    for (const TEventMail::TOpenFile& file : mail.AttachedFiles) {
        msg.Attachments.AddFile("/proc/self/fd/" + std::to_string(file.Fd));
        // The item just added is the last one, at Count() - 1. Its name is replaced so the mail
        // shows the file's own name and not the descriptor path.
        TmsAttItem& item = msg.Attachments.Items(msg.Attachments.Count() - 1);
        item.SetFileName(file.Name);
        item.SourceLimit = file.Size;
    }
    TmsSMTPClient smtp;
    smtp.MailMessage = &msg;
    smtp.SetHost(mail.Host);
    smtp.SetPort(mail.Port);
    try {
        smtp.Send();
    } catch (...) {
        // Cancel drops the connection, and then the original error is rethrown for the caller.
        smtp.Cancel();
        throw;
    }
}

// The first Size bytes of an open file, never more, whatever it grows to.
class TJudgedFileStream : public TmsStream {
public:
    TJudgedFileStream(int fd, int64_t size) : fd_(fd), size_(size) { }
    int64_t Size() override { return size_; }
    int64_t Position() override { return pos_; }
    // Out-of-range positions are clamped, so a seek past the end reads nothing.
    void Seek(int64_t pos) override { pos_ = std::clamp<int64_t>(pos, 0, size_); }
    int64_t Read(char* buf, int64_t len) override
    {
        for (;;) {
            // pread reads at pos_ without moving the descriptor's shared offset. The length is cut
            // to what is left: size 100, pos 90 and len 50 read at most 10 bytes, and at the end
            // the request is for 0 bytes and returns 0.
            const ssize_t n = ::pread(fd_, buf, static_cast<size_t>(std::min(len, size_ - pos_)), pos_);
            // An interrupted read is retried instead of reported.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw EmsError(std::string("Cannot read the file: ") + std::strerror(errno));
            pos_ += n;
            return n;
        }
    }
    void Write(const char*, int64_t) override { throw EmsError("Cannot write the file"); }

private:
    int fd_;
    int64_t size_;
    int64_t pos_ = 0;
};

void PutFileNow(const TEventUpload& up)
{
    TmsFTPClient ftp;
    ftp.TransferType = ttBinary;
    ftp.SetHost(up.Host);
    ftp.SetPort(up.Port);
    ftp.UserName = up.User;
    ftp.Password = up.Password;
    ftp.PassiveMode = up.Passive;
    if (!up.ProxyHost.empty()) {
        ftp.SetProxy(up.ProxyHost);
        ftp.SetProxyPort(up.ProxyPort);
        // The proxy settings apply only when a proxy host is named.
        ftp.ProxyType = up.ProxyLogin == TEventProxyLogin::OpenFirst ? fpProxyOpen : fpUserNoLogon;
    }
    try {
        ftp.Login();
    } catch (...) {
        ftp.Cancel();
        throw;
    }
    try {
        if (!up.Folder.empty()) {
            try {
                // Only a server refusal is swallowed; any other error here reaches the catch
                // below, which logs out, cancels and rethrows.
                ftp.ChangeDir(up.Folder);
            } catch (const EmsServerError&) {
                // refused: the file goes into the login folder
            }
        }
        // A non-negative descriptor means a judged open file, read through it up to LocalSize;
        // otherwise the file is opened by its path.
        if (up.LocalFd >= 0) {
            TJudgedFileStream file(up.LocalFd, up.LocalSize);
            ftp.PutStream(file, up.RemoteName);
        } else {
            ftp.PutFile(up.LocalFile, up.RemoteName);
        }
    } catch (...) {
        try {
            ftp.Logout();
        } catch (...) {
            // The upload's own failure is rethrown below.
        }
        ftp.Cancel();
        throw;
    }
    try {
        ftp.Logout(); // the file is confirmed; a refused QUIT changes nothing
    } catch (...) {
        // A failed logout after a confirmed upload only cancels the connection and does not throw.
        ftp.Cancel();
    }
}

} // namespace

std::shared_ptr<const TEventServices> DefaultEventServices()
{
    // The set is built once, as a function-local static, and every caller shares the same const
    // set.
    static const std::shared_ptr<const TEventServices> services = [] {
        auto s = std::make_shared<TEventServices>();
        s->SendMail = SendMailNow;
        s->PutFile = PutFileNow;
        s->StartProgram = StartDetached;
        s->PlaySound = PlaySoundFile;
        s->Now = [] { return QDateTime::currentDateTime(); };
        return s;
    }();
    return services;
}

} // namespace pellom
