// URL connections: one fetch of one address into memory, chosen by the
// address's protocol ("http"/"https" over QNetworkAccessManager, "file" from
// the local disk, "res" from the program's Qt resources).
#pragma once
#include "browser/html/htmlview.h"
#include "browser/requestorigin.h"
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
    // When set, asked for further headers (Referer, Origin, Sec-Fetch-Site)
    // of every address a request visits: urls holds the addresses so far,
    // the one asked for last; post: the method of that request.
    std::function<HeaderList(const QStringList& urls, bool post)> HeaderProvider;
    QString PostContentType;
    QByteArray PostData;
    void* Owner = nullptr;
    // A body larger than this fails the request ("too large"); 0: no limit.
    qint64 MaxBody = 0;
    // A request that receives nothing for this long fails; 0: no limit.
    int TransferTimeoutMs = kTransferTimeoutMs;
    static constexpr int kTransferTimeoutMs = 30000;
    // A request not done this long after it started fails, however much
    // still arrives (a server can't hold a load by sending a byte now and
    // then); 0: no limit.
    int LoadDeadlineMs = 0;
    static constexpr int kLoadDeadlineMs = 120000;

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
    // The header line being reported to OnHeaderData, as name and value
    // (the status line has an empty name).
    virtual QString HeaderName() const;
    virtual QString HeaderValue() const;
    // The Content-Type of the answer; empty for local documents.
    virtual QString ContentType() const;
    virtual int StatusCode() const;
    virtual int State() const; // 0 and 1: idle
    virtual void Abort();
    virtual DocKind DocumentKind() const;
    virtual qint64 ContentLength() const;
    // The address the last request ended at (after redirections).
    virtual QString FinalUrl() const;
    // How many redirections the last request followed.
    virtual int RedirectCount() const;
    // Why the document of the last request is only a part of it (a time-out
    // or an early close after some of it came); empty when it came whole.
    virtual QString CutReason() const;

protected:
    DocKind m_kind = DocKind::Html;
    qint64 m_contentLength = 0;
};

// The error text of a document over a size limit.
QString TooLargeText(qint64 limit);

// What a document's Content-Type makes of it: HTML for text/html and
// application/xhtml+xml (and when the server names no type); text for
// every other text type (logs included) and the textual application
// types; an image for image/*; anything else is offered as a download.
enum class ContentClass { Html, Text, Image, Download };
ContentClass ClassOfContentType(const QString& contentType);
// The media type alone ("text/html"), lower case, without parameters.
QString MediaType(const QString& contentType);
// The viewer's kind for a content type (a download is never shown as HTML).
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
    QString HeaderName() const override;
    QString HeaderValue() const override;
    QString ContentType() const override;
    int StatusCode() const override;
    int State() const override;
    void Abort() override;
    DocKind DocumentKind() const override;
    qint64 ContentLength() const override;
    QString FinalUrl() const override;
    int RedirectCount() const override;
    QString CutReason() const override;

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
