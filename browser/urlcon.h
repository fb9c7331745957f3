// URL connections: one fetch of one address into memory, chosen by the
// address's protocol ("http"/"https" over QNetworkAccessManager, "file" from
// the local disk, "res" from the program's Qt resources).
#pragma once
#include "browser/html/htmlview.h"
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkReply;

namespace pellom {

using html::DocKind;

// A failed synchronous request (status 400 and above, connection failure,
// missing file or resource).
class UrlConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TURLConnection : public QObject {
    Q_OBJECT
public:
    TURLConnection();
    ~TURLConnection() override;

    // Owned by the caller; nullptr for an unknown protocol.
    static std::unique_ptr<TURLConnection> CreateForURL(const QString& url);

    // Events. Owner is passed to OnRequestDone as the sender.
    std::function<void()> OnHeaderBegin, OnHeaderEnd, OnHeaderData, OnDocBegin, OnDocEnd;
    std::function<void(const char* data, qint64 len)> OnDocData;
    std::function<void(void* owner, int requestKind, int error)> OnRequestDone; // kind 1: GET

    // Request settings.
    QString Proxy, ProxyPort;
    QString Username, Password; // basic authentication
    QString Cookie;             // Cookie header value
    // When set, asked for the Cookie header of every address a request
    // visits (redirections included); Cookie is then not used.
    std::function<QString(const QString& url)> CookieProvider;
    QString PostContentType;
    QByteArray PostData;
    void* Owner = nullptr;
    // A body larger than this fails the request ("too large"); 0: no limit.
    qint64 MaxBody = 0;

    // The received document. TakeData() hands it over and leaves it empty.
    QByteArray DocStream;
    QByteArray TakeData();
    // The connection's own error text and status (local classes).
    QString ErrorText = QStringLiteral("Can't get file");
    int Status = 404;

    virtual void Get(const QString& url) = 0;  // synchronous; throws UrlConnectionError
    virtual void Post(const QString& url);     // synchronous
    virtual void GetAsync(const QString& url); // never throws; ends with OnRequestDone
    virtual void PostAsync(const QString& url);
    virtual qint64 ReceivedCount() const;
    virtual QString ReasonText() const;
    virtual QString LastResponse() const;
    virtual int StatusCode() const;
    virtual int State() const; // 0 and 1: idle
    virtual void Abort();
    virtual DocKind DocumentKind() const;
    virtual qint64 ContentLength() const;
    // The address the last request ended at (after redirections).
    virtual QString FinalUrl() const;
    // The response's Content-Type value (empty for local files).
    virtual QString ContentType() const;

protected:
    DocKind m_kind = DocKind::Html;
    qint64 m_contentLength = 0;
};

// The error text of a document over a size limit.
QString TooLargeText(qint64 limit);

// Document kind from a content type (lower-cased): "image/" 2, "/plain" 1, else 0.
DocKind KindOfContentType(const QString& contentType);

class THTTPConnection : public TURLConnection {
    Q_OBJECT
public:
    THTTPConnection();
    ~THTTPConnection() override;
    void Get(const QString& url) override;
    void Post(const QString& url) override;
    void GetAsync(const QString& url) override;
    qint64 ReceivedCount() const override;
    QString ReasonText() const override;
    QString LastResponse() const override;
    int StatusCode() const override;
    int State() const override;
    void Abort() override;
    DocKind DocumentKind() const override;
    qint64 ContentLength() const override;
    QString FinalUrl() const override;
    QString ContentType() const override;

    // At most this many redirections are followed.
    static constexpr int kMaxRedirects = 10;

private:
    struct Private;
    std::unique_ptr<Private> d;
    std::function<void()> m_issue; // sends the request for the current address
    void StartRequest(const QString& url, bool post, bool async);
    void RequestAndWait(const QString& url, bool post);
    void OnFinished();
    void Finish(int error);
};

class TFileConnection : public TURLConnection {
    Q_OBJECT
public:
    void Get(const QString& url) override;
};

class TResourceConnection : public TURLConnection {
    Q_OBJECT
public:
    void Get(const QString& url) override;
};

} // namespace pellom
