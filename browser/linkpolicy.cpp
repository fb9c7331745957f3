/*
 * Decides from a clicked address alone what the frame browser should do with it, and trims mailto:
 * links before they go to the desktop. The decision comes from the protocol, then from the
 * extension of the address or of its local path. Anything not matched below stays at Follow.
 */
#include "browser/linkpolicy.h"

#include "browser/html/urlutil.h"

#include <QUrlQuery>

namespace pellom::browser {

namespace url = html::url;

namespace {

// Path part of a file: link: split at the first blank, else the first "?".
QString FileLinkPath(const QString& url)
{
    // Only the first 255 characters are looked at.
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
    // Protocol and extension are capped at 20 characters before comparing.
    const QString protocol = url::Protocol(address).left(20);
    if (protocol == QLatin1String("mailto")) {
        d.action = LinkAction::OpenMail;
        return d;
    }
    const QString ext = url::Extension(address).toLower().left(20);
    if (protocol == QLatin1String("http") || protocol == QLatin1String("https")) {
        d.bypassCache = true;
        // The extension comes from the last six characters before any "?".
        if (ext == QLatin1String("zip") || ext == QLatin1String("exe"))
            d.action = LinkAction::DownloadToFile;
        else if (ext == QLatin1String("log"))
            d.action = LinkAction::DownloadLog;
        return d;
    }
    if (protocol == QLatin1String("file")) {
        // localPath is empty when LocalPath rejects the address, such as a file: address with
        // another host.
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

QUrl MailtoForDesktop(const QString& address)
{
    QUrl u(address.trimmed());
    if (u.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) != 0)
        return {};
    QUrlQuery kept;
    // Keys are compared in lower case but kept as written, with their decoded values.
    for (const auto& [key, value] : QUrlQuery(u).queryItems(QUrl::FullyDecoded)) {
        const QString k = key.toLower();
        if (k == QLatin1String("subject") || k == QLatin1String("body") || k == QLatin1String("cc") ||
            k == QLatin1String("bcc") || k == QLatin1String("to"))
            kept.addQueryItem(key, value);
    }
    // With no key kept the whole query is removed.
    if (kept.isEmpty())
        u.setQuery(QString());
    else
        u.setQuery(kept);
    u.setFragment(QString());
    return u;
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
    // Reached only for a value outside the enumerators.
    return "?";
}

} // namespace pellom::browser
