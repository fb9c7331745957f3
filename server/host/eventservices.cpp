#include <QProcess>
#include <QString>
#include <QStringList>

#include <stdexcept>

#include "common/serverutils.h"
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

} // namespace

std::shared_ptr<const TEventServices> DefaultEventServices()
{
    static const std::shared_ptr<const TEventServices> services = [] {
        auto s = std::make_shared<TEventServices>();
        s->SendMail = [](const TEventMail&) { throw std::runtime_error("The mail client is not available"); };
        s->PutFile = [](const TEventUpload&) { throw std::runtime_error("The FTP client is not available"); };
        s->StartProgram = StartDetached;
        s->PlaySound = PlaySoundFile;
        s->Now = [] { return QDateTime::currentDateTime(); };
        return s;
    }();
    return services;
}

} // namespace pellom
