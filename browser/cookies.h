// The browsers' cookie store: RFC 6265 matching (host-only cookies, domain
// and path matching, exact host for IP addresses, Expires/Max-Age, Secure)
// and SameSite (Strict, Lax, None; a cookie without it counts as Lax).
// Persistent cookies are kept in "Cookies.txt" (mode 0600) in the folder;
// session cookies live only in memory.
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

    // Cookie header value for url: "a=1; b=2"; empty for none. A request
    // from another site gets no Strict cookies, and Lax ones only when it is
    // a GET of the window itself.
    QString CookiesForURL(const QString& url, const CookieRequest& request = {}) const;
    // One Set-Cookie header value received for url.
    void StoreCookie(const QString& url, const QString& setCookieText);
    void Save() const;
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
};

} // namespace pellom
