/*
 * Locates the browsers' per-user folders and reads and writes the BrwsURL.txt list. The folder
 * helpers fall back to home-relative paths when the XDG variable is empty, create the folder and
 * restrict it to its owner. LoadBrowserUrls and SaveBrowserUrls share one layout: proxy host,
 * proxy port, then one address per line.
 */
#include "browser/browserfiles.h"
#include "platform/paths.h"
#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace pellom {

namespace {

QString XdgFolder(const char* var, const char* fallback)
{
    QString base = qEnvironmentVariable(var);
    if (base.isEmpty())
        base = QDir::homePath() + QLatin1Char('/') + QLatin1String(fallback);
    return base;
}

QString Ensure(const QString& folder)
{
    QDir().mkpath(folder);
    // Owner-only permissions go on the last folder only; parents created by mkpath keep their
    // default mode.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

} // namespace

QString BrowserCookieFolder()
{
    return Ensure(XdgFolder("XDG_DATA_HOME", ".local/share") + QStringLiteral("/pellom/browser"));
}

QString BrowserCacheFolder(const QString& program)
{
    return Ensure(XdgFolder("XDG_CACHE_HOME", ".cache") + QStringLiteral("/pellom/") + program);
}

QString BrowserUrlFile()
{
    return QString::fromStdString(SettingsFile("BrwsURL.txt"));
}

BrowserUrlList LoadBrowserUrls(const QString& file)
{
    BrowserUrlList out;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    QStringList lines;
    while (!f.atEnd()) {
        QString line = QString::fromUtf8(f.readLine());
        // Strips every trailing CR and LF, so files with Windows line ends load the same.
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        lines << line;
    }
    if (lines.isEmpty())
        return out;
    out.proxyHost = lines[0];
    // A one-line file keeps that line as the host and as the only address, with the port left at
    // "80".
    if (lines.size() == 1) {
        out.addresses = lines;
        return out;
    }
    out.proxyPort = lines[1];
    out.addresses = lines.mid(2);
    return out;
}

bool SaveBrowserUrls(const QString& file, const BrowserUrlList& list)
{
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // The two header lines are always written, even when empty, so the host and port load back
    // from the same positions.
    QStringList lines{list.proxyHost, list.proxyPort};
    lines += list.addresses;
    for (const QString& l : lines)
        f.write(l.toUtf8() + '\n');
    // QSaveFile replaces the file only on a successful commit, so a failed write leaves the old
    // list in place.
    return f.commit();
}

} // namespace pellom
