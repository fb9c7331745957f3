#include "browser/linkpolicy.h"

#include "browser/html/urlutil.h"

namespace pellom::browser {

namespace url = html::url;

namespace {

// Path part of a file: link: split at the first blank, else the first "?".
QString FileLinkPath(const QString& url)
{
    QString s = url.left(255);
    qsizetype cut = s.indexOf(QLatin1Char(' '));
    if (cut < 0)
        cut = s.indexOf(QLatin1Char('?'));
    if (cut >= 0)
        s.truncate(cut);
    return url::LocalPath(s);
}

} // namespace

LinkDecision DecideLinkClick(const QString& address)
{
    LinkDecision d;
    const QString protocol = url::Protocol(address).left(20);
    if (protocol == QLatin1String("mailto")) {
        d.action = LinkAction::OpenMail;
        return d;
    }
    const QString ext = url::Extension(address).toLower().left(20);
    if (protocol == QLatin1String("http") || protocol == QLatin1String("https")) {
        d.bypassCache = true;
        if (ext == QLatin1String("zip") || ext == QLatin1String("exe"))
            d.action = LinkAction::DownloadToFile;
        else if (ext == QLatin1String("log"))
            d.action = LinkAction::DownloadLog;
        return d;
    }
    if (protocol == QLatin1String("file")) {
        d.localPath = FileLinkPath(address);
        const QString fext = url::Extension(d.localPath).toLower();
        if (fext == QLatin1String("wav") || fext == QLatin1String("mid") || fext == QLatin1String("avi"))
            d.action = LinkAction::PlayMedia;
        else if (fext == QLatin1String("exe") || ext == QLatin1String("exe"))
            d.action = LinkAction::Refuse;
        return d;
    }
    return d;
}

const char* LinkActionName(LinkAction a)
{
    switch (a) {
    case LinkAction::Follow: return "follow";
    case LinkAction::DownloadToFile: return "download";
    case LinkAction::DownloadLog: return "log";
    case LinkAction::OpenMail: return "mail";
    case LinkAction::PlayMedia: return "media";
    case LinkAction::Refuse: return "refuse";
    }
    return "?";
}

} // namespace pellom::browser
