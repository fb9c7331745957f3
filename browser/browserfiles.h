// Where the browsers keep their files (per user; the program folder is
// read-only): cookies under $XDG_DATA_HOME/pellom/browser, the disk cache
// and the header trace under $XDG_CACHE_HOME/pellom/<program>, BrwsURL.txt
// in the settings folder.
#pragma once
#include <QString>
#include <QStringList>

namespace pellom {

QString BrowserCookieFolder();                      // ends in "/"
QString BrowserCacheFolder(const QString& program); // ends in "/"
QString BrowserUrlFile();                           // .../BrwsURL.txt

// BrwsURL.txt: line 1 proxy host, line 2 proxy port, then saved addresses.
struct BrowserUrlList {
    QString proxyHost;
    QString proxyPort = QStringLiteral("80");
    QStringList addresses;
};
// Missing or unreadable: empty host, port "80", no addresses. A file of one
// line: that line is the proxy host and also stays in the list.
BrowserUrlList LoadBrowserUrls(const QString& file);
bool SaveBrowserUrls(const QString& file, const BrowserUrlList& list);

} // namespace pellom
