#include "browser/cookies.h"
#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QPair>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextStream>
#include <QTimeZone>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <optional>

namespace pellom {

namespace {

std::optional<QDateTime> g_now;

bool IsIp(const QString& host)
{
    QHostAddress a;
    return a.setAddress(host);
}

// A domain that is a public suffix itself ("com", "co.uk"): nobody may set
// cookies for it. Without a suffix list: one label, or a two-letter country
// code under a short second-level label.
bool IsPublicSuffix(const QString& domain)
{
    const QStringList labels = domain.split(QLatin1Char('.'));
    if (labels.size() < 2)
        return true;
    if (labels.size() == 2 && labels[1].size() == 2) {
        static const QStringList second{"co", "com", "net", "org", "gov", "edu", "ac", "or", "ne", "go", "mil"};
        return second.contains(labels[0]);
    }
    return false;
}

bool DomainMatch(const QString& host, const QString& domain)
{
    if (host == domain)
        return true;
    return !IsIp(host) && host.endsWith(QLatin1Char('.') + domain);
}

QString DefaultPath(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return QStringLiteral("/");
    const int last = path.lastIndexOf(QLatin1Char('/'));
    return last <= 0 ? QStringLiteral("/") : path.left(last);
}

bool PathMatch(const QString& requestPath, const QString& cookiePath)
{
    if (requestPath == cookiePath)
        return true;
    if (!requestPath.startsWith(cookiePath))
        return false;
    return cookiePath.endsWith(QLatin1Char('/')) || requestPath.at(cookiePath.size()) == QLatin1Char('/');
}

QDateTime ParseCookieDate(const QString& text)
{
    // Tolerant of the common forms: "Wed, 09 Jun 2021 10:18:14 GMT",
    // "Wednesday, 09-Jun-21 10:18:14 GMT", "Wed Jun  9 10:18:14 2021".
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    int day = -1, month = -1, year = -1, h = -1, m = -1, s = -1;
    const QStringList tokens = text.split(QRegularExpression(QStringLiteral("[\\s,\\-]+")), Qt::SkipEmptyParts);
    for (const QString& t : tokens) {
        if (h < 0 && t.count(QLatin1Char(':')) == 2) {
            const QStringList p = t.split(QLatin1Char(':'));
            h = p[0].toInt();
            m = p[1].toInt();
            s = p[2].left(2).toInt();
            continue;
        }
        bool num = false;
        const int v = t.toInt(&num);
        if (num) {
            if (day < 0 && t.size() <= 2 && v >= 1 && v <= 31)
                day = v;
            else if (year < 0)
                year = v < 70 ? 2000 + v : v < 100 ? 1900 + v : v;
            continue;
        }
        for (int i = 0; i < 12 && month < 0; ++i)
            if (t.left(3).compare(QLatin1String(months[i]), Qt::CaseInsensitive) == 0)
                month = i + 1;
    }
    if (day < 0 || month < 0 || year < 1601 || h < 0)
        return {};
    return QDateTime(QDate(year, month, day), QTime(h, m, s), QTimeZone::utc());
}

qint64 SizeOf(const StoredCookie& c)
{
    return c.bytes;
}

// The site a cookie's domain belongs to (its registrable domain; an IP
// address for itself).
QString SiteOfDomain(const QString& domain)
{
    if (IsIp(domain))
        return domain;
    return SiteOfURL(QStringLiteral("http://") + domain);
}

const char* SameSiteName(SameSitePolicy p)
{
    switch (p) {
    case SameSitePolicy::Strict: return "Strict";
    case SameSitePolicy::None: return "None";
    case SameSitePolicy::Lax: break;
    }
    return "Lax";
}

SameSitePolicy SameSiteOf(const QString& text)
{
    if (text.compare(QLatin1String("strict"), Qt::CaseInsensitive) == 0)
        return SameSitePolicy::Strict;
    if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return SameSitePolicy::None;
    return SameSitePolicy::Lax;
}

} // namespace

QString SiteOfURL(const QString& address)
{
    const QUrl u(address);
    const QString scheme = u.scheme().toLower();
    const QString host = u.host().toLower();
    if (host.isEmpty() || IsIp(host))
        return scheme + QStringLiteral("://") + host;
    QStringList labels = host.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    int keep = 2;
    if (labels.size() > 2 && IsPublicSuffix(labels.mid(labels.size() - 2).join(QLatin1Char('.'))))
        keep = 3;
    if (labels.size() > keep)
        labels = labels.mid(labels.size() - keep);
    return scheme + QStringLiteral("://") + labels.join(QLatin1Char('.'));
}

QDateTime TCookieList::Now()
{
    return g_now ? *g_now : QDateTime::currentDateTimeUtc();
}

void TCookieList::SetNowForTests(const QDateTime& now)
{
    if (now.isValid())
        g_now = now;
    else
        g_now.reset();
}

TCookieList::TCookieList(const QString& folder) : m_folder(folder)
{
    if (!m_folder.isEmpty() && !m_folder.endsWith(QLatin1Char('/')))
        m_folder += QLatin1Char('/');
    Load();
}

TCookieList::~TCookieList()
{
    if (SaveOnDestroy) {
        try {
            Save();
        } catch (...) { }
    }
}

QString TCookieList::FileName() const
{
    return m_folder.isEmpty() ? QString() : m_folder + QStringLiteral("Cookies.txt");
}

// File lines: domain, host-only flag, path, secure flag, expiry (seconds
// since the epoch, UTC), SameSite, name=value; tab-separated (files of
// older builds have no SameSite field: Lax). Only persistent cookies are
// written; the port that set one is not (cookies read back count as one
// port's, port 0, which no request has), so the file stays as older
// builds read it.
void TCookieList::Load()
{
    QFile f(FileName());
    if (FileName().isEmpty() || !f.open(QIODevice::ReadOnly))
        return;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        const QStringList p = line.split(QLatin1Char('\t'));
        if (p.size() < 6)
            continue;
        StoredCookie c;
        c.domain = p[0].toLower();
        c.hostOnly = p[1] == QLatin1String("1");
        c.path = p[2];
        c.secure = p[3] == QLatin1String("1");
        c.persistent = true;
        c.expires = QDateTime::fromSecsSinceEpoch(p[4].toLongLong(), QTimeZone::utc());
        // Names and values hold no tabs: a seventh field is the SameSite one.
        int at = 5;
        if (p.size() >= 7)
            c.sameSite = SameSiteOf(p[at++]);
        const QString nv = p.mid(at).join(QLatin1Char('\t'));
        const int eq = nv.indexOf(QLatin1Char('='));
        c.name = eq < 0 ? QString() : nv.left(eq);
        c.value = eq < 0 ? nv : nv.mid(eq + 1);
        c.bytes = c.name.toUtf8().size() + c.value.toUtf8().size();
        if (c.bytes > kMaxCookieBytes)
            continue;
        c.site = SiteOfDomain(c.domain);
        c.created = ++m_counter;
        m_cookies.push_back(c);
    }
    DropExpired();
    // A file of an older build (or one edited by hand) meets the bounds too.
    QList<QPair<QString, int>> groups;
    for (const StoredCookie& c : m_cookies)
        if (!groups.contains({c.domain, c.port}))
            groups.append({c.domain, c.port});
    for (const auto& [domain, port] : groups)
        Bound(domain, port, nullptr);
}

void TCookieList::Bound(const QString& domain, int port, const StoredCookie* keep)
{
    const QString site = SiteOfDomain(domain);
    // Erases it (never keep), minding where keep moves.
    const auto erase = [&](std::vector<StoredCookie>::iterator it) {
        const bool beforeKeep = keep && &*it < keep;
        auto next = m_cookies.erase(it);
        if (beforeKeep)
            --keep; // it moved down by one
        return next;
    };
    // The site's cookies set from that port, oldest first (the vector is
    // in the order the cookies were set).
    int count = 0;
    qint64 bytes = 0;
    for (const StoredCookie& c : m_cookies)
        if (c.site == site && c.port == port) {
            ++count;
            bytes += SizeOf(c);
        }
    for (auto it = m_cookies.begin();
         it != m_cookies.end() && (count > kMaxCookiesPerSite || bytes > kMaxBytesPerSite);) {
        if (&*it == keep || it->site != site || it->port != port) {
            ++it;
            continue;
        }
        --count;
        bytes -= SizeOf(*it);
        it = erase(it);
    }
    // The whole store: what is over comes from the site and port holding
    // the most, so a few cookies of one server stay whatever others set.
    for (;;) {
        qint64 total = 0;
        for (const StoredCookie& c : m_cookies)
            total += SizeOf(c);
        const bool tooMany = int(m_cookies.size()) > kMaxCookies;
        if (!tooMany && total <= kMaxBytes)
            return;
        struct Group {
            int count = 0;
            qint64 bytes = 0;
            size_t oldest = 0;
        };
        QHash<QPair<QString, int>, Group> groups;
        for (size_t i = 0; i < m_cookies.size(); ++i) {
            const StoredCookie& c = m_cookies[i];
            if (&c == keep)
                continue;
            Group& g = groups[{c.site, c.port}];
            if (g.count++ == 0)
                g.oldest = i;
            g.bytes += SizeOf(c);
        }
        const Group* most = nullptr;
        for (const Group& g : groups) {
            const qint64 size = tooMany ? g.count : g.bytes, best = most ? (tooMany ? most->count : most->bytes) : -1;
            if (size > best || (size == best && g.oldest < most->oldest))
                most = &g;
        }
        if (!most)
            return; // keep alone is over: it stays
        erase(m_cookies.begin() + qsizetype(most->oldest));
    }
}

void TCookieList::Save() const
{
    if (FileName().isEmpty())
        return;
    QDir().mkpath(m_folder);
    QSaveFile f(FileName());
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write " + FileName().toStdString());
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QDateTime now = Now();
    for (const StoredCookie& c : m_cookies) {
        if (!c.persistent || c.expires <= now)
            continue;
        const QString line = QStringList{c.domain,
                                         c.hostOnly ? QStringLiteral("1") : QStringLiteral("0"),
                                         c.path,
                                         c.secure ? QStringLiteral("1") : QStringLiteral("0"),
                                         QString::number(c.expires.toSecsSinceEpoch()),
                                         QString::fromLatin1(SameSiteName(c.sameSite)),
                                         c.name + QLatin1Char('=') + c.value}
                                 .join(QLatin1Char('\t'));
        f.write(line.toUtf8() + '\n');
    }
    if (!f.commit())
        throw std::runtime_error("Cannot write " + FileName().toStdString());
    QFile::setPermissions(FileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void TCookieList::DropExpired()
{
    const QDateTime now = Now();
    m_cookies.erase(std::remove_if(m_cookies.begin(), m_cookies.end(),
                                   [&](const StoredCookie& c) { return c.persistent && c.expires <= now; }),
                    m_cookies.end());
}

QString TCookieList::CookiesForURL(const QString& address, const CookieRequest& request) const
{
    const QUrl u(address);
    const QString host = u.host().toLower();
    if (host.isEmpty())
        return {};
    const bool secure = u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const QString path = u.path().isEmpty() ? QStringLiteral("/") : u.path();
    const QDateTime now = Now();
    const QString site = SiteOfURL(address);
    const bool sameSite = std::all_of(request.from.begin(), request.from.end(), [&](const QString& f) {
        return f.isEmpty() || SiteOfURL(f) == site;
    });
    const bool laxAllowed = sameSite || (request.topLevel && request.safeMethod);
    std::vector<const StoredCookie*> hits;
    for (const StoredCookie& c : m_cookies) {
        if (c.persistent && c.expires <= now)
            continue;
        if (c.hostOnly ? host != c.domain : !DomainMatch(host, c.domain))
            continue;
        if (!PathMatch(path, c.path) || (c.secure && !secure))
            continue;
        if ((c.sameSite == SameSitePolicy::Strict && !sameSite) || (c.sameSite == SameSitePolicy::Lax && !laxAllowed))
            continue;
        hits.push_back(&c);
    }
    // Too many for one request: those another port of the host set stay
    // home first, then those set longest ago (the vector holds them in the
    // order they were set).
    const int port = u.port(secure ? 443 : 80);
    qint64 bytes = 0;
    for (const StoredCookie* c : hits)
        bytes += SizeOf(*c) + 3; // "=" and "; "
    std::sort(hits.begin(), hits.end());
    std::stable_partition(hits.begin(), hits.end(), [&](const StoredCookie* c) { return c->port != port; });
    while (bytes > kMaxHeaderBytes && !hits.empty()) {
        bytes -= SizeOf(*hits.front()) + 3;
        hits.erase(hits.begin());
    }
    // Longer paths first, then older cookies first.
    std::stable_sort(hits.begin(), hits.end(), [](const StoredCookie* a, const StoredCookie* b) {
        if (a->path.size() != b->path.size())
            return a->path.size() > b->path.size();
        return a->created < b->created;
    });
    QStringList parts;
    for (const StoredCookie* c : hits)
        parts << (c->name.isEmpty() ? c->value : c->name + QLatin1Char('=') + c->value);
    return parts.join(QStringLiteral("; "));
}

void TCookieList::StoreCookie(const QString& address, const QString& setCookieText)
{
    const QUrl u(address);
    const QString host = u.host().toLower();
    if (host.isEmpty())
        return;
    const QStringList parts = setCookieText.trimmed().split(QLatin1Char(';'));
    const QString nv = parts.value(0).trimmed();
    const int eq = nv.indexOf(QLatin1Char('='));
    if (eq < 0)
        return; // a cookie needs a name=value pair
    StoredCookie c;
    c.name = nv.left(eq).trimmed();
    c.value = nv.mid(eq + 1).trimmed();
    c.bytes = c.name.toUtf8().size() + c.value.toUtf8().size();
    // Control characters (tabs included) never go into a request or the file.
    const auto control = [](const QString& t) {
        return std::any_of(t.begin(), t.end(), [](QChar ch) { return ch.unicode() < 0x20 || ch.unicode() == 0x7f; });
    };
    if (c.name.isEmpty() || control(c.name) || control(c.value) || c.bytes > kMaxCookieBytes)
        return;
    QString domainAttr, pathAttr;
    std::optional<QDateTime> expires;
    std::optional<qint64> maxAge;
    bool sameSiteNone = false;
    for (int i = 1; i < parts.size(); ++i) {
        const QString a = parts[i].trimmed();
        const int e = a.indexOf(QLatin1Char('='));
        const QString key = (e < 0 ? a : a.left(e)).trimmed().toLower();
        const QString val = e < 0 ? QString() : a.mid(e + 1).trimmed();
        if (key == QLatin1String("domain"))
            domainAttr = val.toLower();
        else if (key == QLatin1String("path"))
            pathAttr = val;
        else if (key == QLatin1String("secure"))
            c.secure = true;
        else if (key == QLatin1String("expires")) {
            const QDateTime d = ParseCookieDate(val);
            if (d.isValid())
                expires = d;
        } else if (key == QLatin1String("samesite")) {
            // Unknown values count as Lax, as no attribute does.
            c.sameSite = SameSiteOf(val);
            sameSiteNone = c.sameSite == SameSitePolicy::None;
        } else if (key == QLatin1String("max-age")) {
            bool ok = false;
            const qint64 n = val.toLongLong(&ok);
            if (ok)
                maxAge = n;
        }
    }
    // SameSite=None is only for Secure cookies; others are ignored.
    if (sameSiteNone && !c.secure)
        return;
    if (domainAttr.startsWith(QLatin1Char('.')))
        domainAttr.remove(0, 1);
    if (domainAttr.isEmpty()) {
        c.hostOnly = true;
        c.domain = host;
    } else {
        // The page's host must lie in the domain; no public suffixes; IP
        // addresses only for themselves.
        if (!DomainMatch(host, domainAttr))
            return;
        if (IsIp(host) || (IsPublicSuffix(domainAttr) && domainAttr == host)) {
            c.hostOnly = true;
        } else if (IsPublicSuffix(domainAttr)) {
            return;
        } else {
            c.hostOnly = false;
        }
        c.domain = domainAttr;
    }
    c.path = pathAttr.startsWith(QLatin1Char('/')) ? pathAttr : DefaultPath(u.path());
    c.site = SiteOfDomain(c.domain);
    c.port = u.port(u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    const QDateTime now = Now();
    if (maxAge) {
        c.persistent = true;
        c.expires = *maxAge <= 0 ? now.addSecs(-1) : now.addSecs(*maxAge);
    } else if (expires) {
        c.persistent = true;
        c.expires = *expires;
    }
    // Same name, domain and path: the new one replaces the old.
    auto same = std::find_if(m_cookies.begin(), m_cookies.end(), [&](const StoredCookie& o) {
        return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    if (same != m_cookies.end()) {
        c.created = same->created;
        m_cookies.erase(same);
    } else {
        c.created = ++m_counter;
    }
    if (c.persistent && c.expires <= now)
        return; // an expiry in the past deletes it
    m_cookies.push_back(c);
    DropExpired();
    Bound(c.domain, c.port, &m_cookies.back());
}

} // namespace pellom
