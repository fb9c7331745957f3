/*
 * Rewrites one line of the HTTP trace so that no cookie value is kept. A Cookie, Set-Cookie or
 * Set-Cookie2 header line (any case, blanks allowed before it) keeps its header name and each
 * cookie name with "=..." after it. Every other line comes back unchanged.
 */
#include "browser/headertrace.h"

#include <QRegularExpression>
#include <QStringList>

namespace pellom::browser {

QString RedactHeaderLine(const QString& line)
{
    static const QRegularExpression cookieLine(QStringLiteral("^\\s*(set-cookie2?|cookie)\\s*:"),
                                               QRegularExpression::CaseInsensitiveOption);
    const auto m = cookieLine.match(line);
    if (!m.hasMatch())
        return line;
    const QString rest = line.mid(m.capturedEnd());
    // Set-Cookie carries one cookie (attributes after ';'); Cookie several.
    const bool isSet = m.captured(1).startsWith(QLatin1String("set"), Qt::CaseInsensitive);
    const QStringList parts = isSet ? QStringList{rest.section(QLatin1Char(';'), 0, 0)} : rest.split(QLatin1Char(';'));
    QStringList names;
    for (const QString& part : parts) {
        const QString name = part.section(QLatin1Char('='), 0, 0).trimmed();
        if (!name.isEmpty())
            names << name + QLatin1String("=...");
    }
    // The left part runs through the colon. For example, "Set-Cookie: id=7; Path=/" becomes
    // "Set-Cookie: id=..." and "cookie: a=1; b=2" becomes "cookie: a=...; b=...".
    return line.left(m.capturedEnd()) + QLatin1Char(' ') + names.join(QLatin1String("; "));
}

} // namespace pellom::browser
