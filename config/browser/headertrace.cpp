/*
 * Opens the trace file once, at construction, and writes each header line to it after Redact has
 * stripped its cookie values. When opening fails the QFile stays closed and Write does nothing, so
 * callers may write without checking Open first.
 */
#include "config/browser/headertrace.h"

#include <QDir>
#include <QRegularExpression>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom::browser {

HeaderTrace::HeaderTrace(const QString& folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("Monitor.txt"));
    // Created private, and an existing file is made private too.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0)
        return;
    // Once QFile has taken the descriptor, AutoCloseHandle makes it close the descriptor; on
    // either failure it is closed here and the file stays closed.
    if (::fchmod(fd, 0600) != 0 || !file_.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        ::close(fd);
}

QString HeaderTrace::Redact(const QString& line)
{
    static const QRegularExpression cookieLine(QStringLiteral("^\\s*(set-cookie2?|cookie)\\s*:"),
                                               QRegularExpression::CaseInsensitiveOption);
    const auto m = cookieLine.match(line);
    if (!m.hasMatch())
        return line;
    const QString rest = line.mid(m.capturedEnd());
    QStringList names;
    // Set-Cookie carries one cookie (attributes after ';'); Cookie several.
    const bool isSet = m.captured(1).startsWith(QLatin1String("set"), Qt::CaseInsensitive);
    // "Cookie: a=1; b=2" becomes "Cookie: a=...; b=..." and "Set-Cookie: s=9; Path=/" becomes
    // "Set-Cookie: s=..."; parts without a name are dropped.
    const QStringList parts = isSet ? QStringList{rest.section(QLatin1Char(';'), 0, 0)} : rest.split(QLatin1Char(';'));
    for (const QString& part : parts) {
        const QString name = part.section(QLatin1Char('='), 0, 0).trimmed();
        if (!name.isEmpty())
            names << name + QLatin1String("=...");
    }
    return line.left(m.capturedEnd()) + QLatin1Char(' ') + names.join(QLatin1String("; "));
}

void HeaderTrace::Write(const QString& headerLine)
{
    if (!file_.isOpen())
        return;
    file_.write(Redact(headerLine).toUtf8() + "\r\n");
    // Flushed after every line, so the file is up to date while the browser runs.
    file_.flush();
}

} // namespace pellom::browser
