// The browsers' cookie store: RFC 6265 matching (host-only cookies, domain
// and path matching, exact host for IP addresses, Expires/Max-Age, Secure)
// and SameSite (Strict, Lax, None; a cookie without it counts as Lax).
// Persistent cookies are kept in "Cookies.txt" (mode 0600) in the folder;
// session cookies live only in memory.
//
// The store is bounded as browsers bound theirs, so that no page can fill
// it or make every later request too large for its server: a cookie of
// more than 4096 bytes is refused; the cookies a site (the host's
// registrable domain) sets from one port are at most 50 and 16 KiB, the
// cookies set longest ago going first, so a page on another port of a
// host never pushes out the cookies of the first (the administration's
// session); the store keeps 3000 cookies and 1 MiB, what is over taken
// from the site and port holding the most; and a request carries at most
// 8 KiB of them (the web administration takes heads of 32 KiB), those set
// from other ports and longest ago left out first, so the session of the
// server asked always goes along.
#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <vector>

namespace pellom {

enum class SameSitePolicy { Strict, Lax, None };

struct StoredCookie {
    QString name, value;
    QString domain; // lower case, without a leading "."
    QString path;
    bool hostOnly = true;
    bool secure = false;
    bool persistent = false;
    SameSitePolicy sameSite = SameSitePolicy::Lax;
    QDateTime expires;  // UTC; valid only when persistent
    qint64 created = 0; // order of creation
    QString site;       // the domain's site, which the store's bounds count by
    int port = 0;       // of the address that set it (0: read from the file)
    qint64 bytes = 0;   // of name and value
};

// Whom a request is made for. from: the addresses of the documents that
// start it (the page of a link, form or refresh, or the pages an image,
// style sheet or frame sits in); empty when the user asked. A request is
// same-site when every one of them is of the target's site.
struct CookieRequest {
    QStringList from;
    bool topLevel = true;   // a navigation of the window, not a frame or a part of a page
    bool safeMethod = true; // GET
};

// The site of an address: its scheme and registrable domain (the host
// itself for IP addresses and single names such as localhost); ports
// don't count.
QString SiteOfURL(const QString& url);

class TCookieList {
public:
    // folder ends in "/" or not; "" keeps nothing on disk.
    explicit TCookieList(const QString& folder);
    ~TCookieList(); // writes the file when SaveOnDestroy

    bool SaveOnDestroy = false;

    static constexpr int kMaxCookieBytes = 4096;
    static constexpr int kMaxCookiesPerSite = 50;
    static constexpr qint64 kMaxBytesPerSite = 16 * 1024;
    static constexpr int kMaxCookies = 3000;
    static constexpr qint64 kMaxBytes = 1024 * 1024;
    static constexpr int kMaxHeaderBytes = 8 * 1024;

    // Cookie header value for url: "a=1; b=2"; empty for none. A request
    // from another site gets no Strict cookies, and Lax ones only when it is
    // a GET of the window itself.
    QString CookiesForURL(const QString& url, const CookieRequest& request = {}) const;
    // One Set-Cookie header value received for url.
    void StoreCookie(const QString& url, const QString& setCookieText);
    void Save() const;
    void Clear() { m_cookies.clear(); }
    const std::vector<StoredCookie>& Cookies() const { return m_cookies; }
    QString FileName() const;

    // Clock used for expiry (tests set it).
    static QDateTime Now();
    static void SetNowForTests(const QDateTime& now);

private:
    QString m_folder;
    std::vector<StoredCookie> m_cookies;
    qint64 m_counter = 0;
    void Load();
    void DropExpired();
    // Drops the cookies set longest ago while the site of domain set from
    // port, or the whole store, holds too many or too much; keep is never
    // dropped.
    void Bound(const QString& domain, int port, const StoredCookie* keep);
};

} // namespace pellom
