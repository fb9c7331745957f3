// Small pages that cost a viewer far more than their size (deep nesting,
// nested tables, frames of frames), and a host that serves them; shared by
// the viewer's tests and bench/bench_html. Header only: the user links
// pellom_html.
#pragma once
#include "browser/html/htmlview.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>

namespace pellom::testsupport {

struct HostilePage {
    const char* name;
    QByteArray html;
};

inline QByteArray Repeat(const QByteArray& part, int n)
{
    QByteArray out;
    out.reserve(part.size() * n);
    for (int i = 0; i < n; ++i)
        out += part;
    return out;
}

inline QByteArray Nested(const QByteArray& open, const QByteArray& close, int levels)
{
    return "<html><body>" + Repeat(open, levels) + "x" + Repeat(close, levels) + "</body></html>";
}

// Every page is served at http://h/<name>; frames of "fan" ask for ever
// new addresses.
inline QList<HostilePage> HostilePages()
{
    return {
        {"tables20", Nested("<table><tr><td>", "</td></tr></table>", 20)},
        {"tables40", Nested("<table border=1><tr><td>a", "</td><td>b</td></tr></table>", 40)},
        {"divs20000", Nested("<div>", "</div>", 20000)},
        {"spans20000", Nested("<span>", "</span>", 20000)},
        {"unclosed20000", "<html><body>" + Repeat("<div><b>", 20000) + "x</body></html>"},
        {"lists5000", Nested("<ul><li>", "</li></ul>", 5000)},
        {"fan", "<html><frameset cols=\"*,*,*\"><frame src=\"fan/a\"><frame src=\"fan/b\"><frame "
                "src=\"fan/c\"></frameset></html>"},
    };
}

// Serves the hostile pages; any address below http://h/fan/ is a frameset
// of three new addresses.
class HostilePageHost : public html::HtmlHost {
public:
    int documentRequests = 0;
    bool getPostRequest(html::HtmlView*, bool, const QString& url, const QString&, bool, QString&,
                        html::DocKind& kind, QByteArray& data) override
    {
        ++documentRequests;
        kind = html::DocKind::Html;
        const QString fan = QStringLiteral("http://h/fan/");
        if (url.startsWith(fan)) {
            const QString me = url.mid(fan.size());
            data = QStringLiteral("<html><frameset rows=\"*,*,*\"><frame src=\"/fan/%1a\"><frame "
                                  "src=\"/fan/%1b\"><frame src=\"/fan/%1c\"></frameset></html>")
                       .arg(me)
                       .toUtf8();
            return true;
        }
        for (const HostilePage& p : HostilePages())
            if (url == QStringLiteral("http://h/") + QLatin1String(p.name)) {
                data = p.html;
                return true;
            }
        data = "<html><body>none</body></html>";
        return true;
    }
};

} // namespace pellom::testsupport
