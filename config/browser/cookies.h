// The browsers' cookie store: RFC 6265 matching (host-only cookies, domain
// and path matching, exact host for IP addresses, Expires/Max-Age, Secure).
// Persistent cookies are kept in "Cookies.txt" (mode 0600) in the folder;
// session cookies live only in memory.
#pragma once
#include <QDateTime>
#include <QString>
#include <vector>

namespace pellom {

struct StoredCookie {
    QString name, value;
    QString domain; // lower case, without a leading "."
    QString path;
    bool hostOnly = true;
    bool secure = false;
    bool persistent = false;
    QDateTime expires;  // UTC; valid only when persistent
    qint64 created = 0; // order of creation
};

class TCookieList {
public:
    // folder ends in "/" or not; "" keeps nothing on disk.
    explicit TCookieList(const QString& folder);
    ~TCookieList(); // writes the file when SaveOnDestroy

    bool SaveOnDestroy = false;

    // Cookie header value for url: "a=1; b=2"; empty for none.
    QString CookiesForURL(const QString& url) const;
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
