/*
 * Turns typed addresses and command-line text into URLs the browser opens, and takes parts out of
 * an address: its base folder, scheme and extension. AddressFromCommandLine and NewWindowArguments
 * both use IsFullURL to decide whether text is already an address or must be made one, from a
 * local path or from a base URL.
 */
#include "config/browser/browseraddress.h"

#include <QDir>
#include <QUrl>

namespace pellom::browser {

bool IsFullURL(const QString& text)
{
    const qsizetype sep = text.indexOf(QLatin1String("://"));
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (sep >= 0 && sep < slash)
        return true;
    return text.contains(QLatin1String("mailto:"), Qt::CaseInsensitive);
}

QString LocalPathToURL(const QString& path, const QString& cwd)
{
    const QString abs = QDir::isAbsolutePath(path) ? path : QDir(cwd).absoluteFilePath(path);
    // A relative path is joined to cwd, and cleanPath folds "." and ".." before the file URL is
    // made; FullyEncoded percent-encodes characters such as blanks.
    return QUrl::fromLocalFile(QDir::cleanPath(abs)).toString(QUrl::FullyEncoded);
}

QString NormalizeAddress(const QString& address)
{
    QString s = address.trimmed();
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!s.contains(QLatin1String("://")) && !s.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
        s.prepend(QLatin1String("http://"));
    // The loop is needed because one replace pass skips overlapping matches: "a/././b" becomes
    // "a/./b" and only a second pass gives "a/b".
    while (s.contains(QLatin1String("/./")))
        s.replace(QLatin1String("/./"), QLatin1String("/"));
    const qsizetype hostStart = s.indexOf(QLatin1String("://"));
    if (hostStart >= 0 && !s.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        if (s.indexOf(QLatin1Char('/'), hostStart + 3) < 0)
            s += QLatin1Char('/');
    }
    return s;
}

QString BaseOfURL(const QString& url)
{
    QString s = url;
    const qsizetype q = s.indexOf(QLatin1Char('?'));
    if (q >= 0)
        s.truncate(q);
    const qsizetype sep = s.indexOf(QLatin1String("//"));
    const qsizetype last = s.lastIndexOf(QLatin1Char('/'));
    if (last < 0 || (sep >= 0 && last <= sep + 1))
        return s + QLatin1Char('/');
    return s.left(last + 1);
}

QString ProtocolOf(const QString& url)
{
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return {};
    return url.left(colon).trimmed().toLower().left(20);
}

QString ExtensionOf(const QString& url)
{
    QString s = url;
    const qsizetype q = s.indexOf(QLatin1Char('?'));
    if (q >= 0)
        s.truncate(q);
    // Only the last six characters are searched: "page.html" gives "html", but "x.config" has no
    // dot in "config" and gives empty.
    const QString tail = s.right(6);
    const qsizetype dot = tail.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    return tail.mid(dot + 1).left(20);
}

QString AddressFromCommandLine(const QStringList& args, const QString& cwd)
{
    if (args.size() < 2)
        return {};
    QString text = args.mid(1).join(QLatin1Char(' '));
    text.remove(QLatin1Char('"'));
    // Blanks and control characters at both ends.
    qsizetype b = 0, e = text.size();
    // Any code point up to 32 counts as a blank here, control characters included.
    while (b < e && text.at(b).unicode() <= 32)
        ++b;
    while (e > b && text.at(e - 1).unicode() <= 32)
        --e;
    text = text.mid(b, e - b);
    if (text.isEmpty())
        return {};
    if (!IsFullURL(text))
        text = LocalPathToURL(text, cwd);
    return text;
}

std::optional<QStringList> NewWindowArguments(const QString& programPath, const QString& address, const QString& base)
{
    QString target = address;
    if (!IsFullURL(target))
        target = QUrl(base).resolved(QUrl(target)).toString(QUrl::FullyEncoded);
    // The length counts the program, one blank, the target and two quotes: a 20-character program
    // with a 240-character target needs 263 and is refused. The program path is only counted; the
    // list holds just the target.
    const qsizetype length = programPath.size() + 1 + target.size() + 2;
    if (target.isEmpty() || length > kMaxCommandLine)
        return std::nullopt;
    return QStringList{target};
}

} // namespace pellom::browser
