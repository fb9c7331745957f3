/*
 * Text routines for addresses, some scanning the string by hand and others parsing it with QUrl.
 * Normalize, Base, IsFull, Protocol, Extension and FileName work on the raw text and never reject
 * input. Combine, Host, LocalPath, SameOrigin and Scheme hand the text to QUrl, and Combine falls
 * back to plain concatenation when the base has no scheme.
 */
#include "browser/html/urlutil.h"
#include <QDir>
#include <QUrl>

namespace pellom::html::url {

namespace {
QString BeforeQuery(const QString& u)
{
    // Cut at the first "?".
    const int q = u.indexOf(QLatin1Char('?'));
    return q < 0 ? u : u.left(q);
}
} // namespace

QString Normalize(const QString& in)
{
    QString u = in.trimmed();
    u.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!u.contains(QLatin1String("://")) && !u.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
        u = QStringLiteral("http://") + u;
    // replace does not rescan its own output: "/././" becomes "/./" on one pass, so the loop
    // repeats until none is left.
    while (u.contains(QLatin1String("/./")))
        u.replace(QLatin1String("/./"), QLatin1String("/"));
    const int sep = u.indexOf(QLatin1String("://"));
    // file: addresses never get a slash added.
    if (sep >= 0 && !u.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const int hostStart = sep + 3;
        int end = hostStart;
        while (end < u.size() && u[end] != QLatin1Char('/') && u[end] != QLatin1Char('?') && u[end] != QLatin1Char('#'))
            ++end;
        if (end == u.size() || u[end] != QLatin1Char('/'))
            u.insert(end, QLatin1Char('/'));
    }
    return u;
}

QString Base(const QString& in)
{
    QString u = BeforeQuery(in);
    const int hash = u.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        u = u.left(hash);
    const int sep = u.indexOf(QLatin1String("//"));
    const int slash = u.lastIndexOf(QLatin1Char('/'));
    if (sep >= 0 && slash > sep + 1)
        return u.left(slash + 1);
    return u + QLatin1Char('/');
}

QString Combine(const QString& base, const QString& rel)
{
    if (rel.isEmpty())
        return base;
    if (IsFull(rel))
        return rel;
    const QUrl b(base);
    // A base without a scheme is joined to rel as plain text.
    if (!b.isValid() || b.scheme().isEmpty())
        return base + rel;
    return b.resolved(QUrl(rel)).toString();
}

bool IsFull(const QString& u)
{
    const int sep = u.indexOf(QLatin1String("://"));
    const int slash = u.indexOf(QLatin1Char('/'));
    if (sep >= 0 && sep < slash)
        return true;
    return u.contains(QLatin1String("mailto:"), Qt::CaseInsensitive);
}

QString Protocol(const QString& in)
{
    const QString u = BeforeQuery(in);
    const int sep = u.indexOf(QLatin1String("://"));
    if (sep >= 0)
        return u.left(sep).toLower();
    // A rooted path such as "/x" counts as http.
    if (u.startsWith(QLatin1Char('/')) || u.startsWith(QLatin1String("http:"), Qt::CaseInsensitive))
        return QStringLiteral("http");
    if (u.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
        return QStringLiteral("mailto");
    return {};
}

QString Extension(const QString& in)
{
    const QString u = BeforeQuery(in);
    // Only the last six characters are searched: "a.html" gives "html", "x.torrent" gives nothing.
    const QString tail = u.right(6);
    const int dot = tail.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : tail.mid(dot + 1);
}

QString FileName(const QString& u)
{
    // With no "/" at all, lastIndexOf gives -1 and the whole text is returned.
    return u.mid(u.lastIndexOf(QLatin1Char('/')) + 1);
}

QString Host(const QString& u)
{
    QUrl q(u);
    if (!q.isValid() || q.host().isEmpty())
        q = QUrl(QStringLiteral("http://") + u);
    return q.host().toLower();
}

QString LocalPath(const QString& fileUrl)
{
    QString u = fileUrl.trimmed();
    if (!u.startsWith(QLatin1String("file:"), Qt::CaseInsensitive))
        return {};
    // A drive written as "C|" becomes "C:".
    u.replace(QLatin1Char('|'), QLatin1Char(':'));
    const QUrl q(u, QUrl::TolerantMode);
    if (!q.isValid())
        return {};
    const QString host = q.host().toLower();
    if (!host.isEmpty() && host != QLatin1String("localhost"))
        return {};
    const QString path = q.path(QUrl::FullyDecoded);
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(path);
}

QString FromLocalPath(const QString& path)
{
    return QUrl::fromLocalFile(QDir::cleanPath(path)).toString(QUrl::FullyEncoded);
}

bool SameOrigin(const QString& a, const QString& b)
{
    const QUrl x(a), y(b);
    const auto port = [](const QUrl& u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    return x.scheme().toLower() == y.scheme().toLower() && x.host().toLower() == y.host().toLower() &&
           port(x) == port(y);
}

} // namespace pellom::html::url

namespace pellom::html::url {

QString Scheme(const QString& address)
{
    return QUrl(address.trimmed()).scheme().toLower();
}

bool IsWebAddress(const QString& address)
{
    const QString s = Scheme(address);
    return s == QLatin1String("http") || s == QLatin1String("https");
}

} // namespace pellom::html::url
