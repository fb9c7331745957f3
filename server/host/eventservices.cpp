#include <QProcess>
#include <QString>
#include <QStringList>

#include <stdexcept>

#include "common/serverutils.h"
#include "net/ftpclient.h"
#include "net/mimemessage.h"
#include "net/smtpclient.h"
#include "server/host/eventactions.h"

namespace pellom {

namespace {

QString Q(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

void StartDetached(const std::string& program, const std::vector<std::string>& args)
{
    QStringList list;
    for (const std::string& a : args)
        list << Q(a);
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
    TmsSMTPClient smtp;
    smtp.MailMessage = &msg;
    smtp.SetHost(mail.Host);
    smtp.SetPort(mail.Port);
    try {
        smtp.Send();
    } catch (...) {
        smtp.Cancel();
        throw;
    }
}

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
                ftp.ChangeDir(up.Folder);
            } catch (const EmsServerError&) {
                // refused: the file goes into the login folder
            }
        }
        ftp.PutFile(up.LocalFile, up.RemoteName);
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
        ftp.Cancel();
    }
}

} // namespace

std::shared_ptr<const TEventServices> DefaultEventServices()
{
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
