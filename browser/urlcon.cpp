/*
 * Fetches a document by address into DocStream. CreateForURL picks a connection by protocol: local
 * file, Qt resource (":/"), or HTTP. Each Get sets the status, kind and length, calls
 * OnRequestDone, and throws UrlConnectionError on failure. The HTTP connection drives a
 * QNetworkAccessManager and follows redirections by hand. It enforces a size limit plus an idle
 * timer and an overall deadline, and passes headers and body to the optional callbacks. Get and
 * Post wait in a local event loop until Finish, while GetAsync returns at once and reports only
 * through the callbacks. Content types are sorted into page, image, text and download.
 */
#include "browser/urlcon.h"
#include "browser/html/urlutil.h"
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

namespace pellom {

namespace {

// Local files: pages by their extension; logs and every other file are
// shown as text, so markup that someone else wrote into a log never runs.
DocKind KindOfExtension(const QString& address)
{
    // The extension is lowercased, so "LOG.HTM" is a page. An unknown or missing extension gives
    // Text.
    const QString ext = html::url::Extension(address).toLower();
    static const QStringList images{"bmp", "gif", "jpg", "jpeg", "png"};
    static const QStringList pages{"htm", "html", "xhtml"};
    if (images.contains(ext))
        return DocKind::Image;
    if (pages.contains(ext))
        return DocKind::Html;
    return DocKind::Text;
}

} // namespace

QString TooLargeText(qint64 limit)
{
    // The shift turns bytes into whole megabytes, rounding down: 10485760 gives 10, and 1.5 MB
    // worth of bytes gives 1.
    return QStringLiteral("The document is larger than %1 MB").arg(limit >> 20);
}

QString MediaType(const QString& contentType)
{
    // Example: "Text/HTML; charset=utf-8" gives "text/html". An empty string gives an empty type.
    return contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

ContentClass ClassOfContentType(const QString& contentType)
{
    const QString t = MediaType(contentType);
    // A missing Content-Type is treated as a page.
    if (t.isEmpty() || t == QLatin1String("text/html") || t == QLatin1String("application/xhtml+xml"))
        return ContentClass::Html;
    const qsizetype slash = t.indexOf(QLatin1Char('/'));
    // slash <= 0 covers both "html" (no slash) and "/x" (empty type). A trailing slash, as in
    // "text/", leaves sub empty.
    const QString type = t.left(slash), sub = slash < 0 ? QString() : t.mid(slash + 1);
    // A type that is no type at all is shown as text: never as a page.
    if (slash <= 0 || sub.isEmpty() || type == QLatin1String("text"))
        return ContentClass::Text;
    if (type == QLatin1String("image"))
        return ContentClass::Image;
    static const QStringList textual{"json", "xml", "javascript", "ecmascript", "x-javascript"};
    // Examples: "application/ld+json" is Text, "application/pdf" is a Download, and "image/png" is
    // an Image.
    if (type == QLatin1String("application") &&
        (textual.contains(sub) || sub.endsWith(QLatin1String("+json")) || sub.endsWith(QLatin1String("+xml"))))
        return ContentClass::Text;
    return ContentClass::Download;
}

DocKind KindOfContentType(const QString& contentType)
{
    switch (ClassOfContentType(contentType)) {
    case ContentClass::Html: return DocKind::Html;
    case ContentClass::Image: return DocKind::Image;
    case ContentClass::Text:
    // A download has no document kind of its own, so it is shown as text.
    case ContentClass::Download: break;
    }
    return DocKind::Text;
}

// ---- base ----

TURLConnection::TURLConnection() = default;
TURLConnection::~TURLConnection() = default;

// Protocol comes from the url helper. An unknown protocol gives nullptr, which the caller must
// check.
std::unique_ptr<TURLConnection> TURLConnection::CreateForURL(const QString& address)
{
    const QString protocol = html::url::Protocol(address);
    if (protocol == QLatin1String("http") || protocol == QLatin1String("https"))
        return std::make_unique<THTTPConnection>();
    if (protocol == QLatin1String("file"))
        return std::make_unique<TFileConnection>();
    if (protocol == QLatin1String("res"))
        return std::make_unique<TResourceConnection>();
    return nullptr;
}

QByteArray TURLConnection::TakeData()
{
    // The swap hands over the buffer and leaves DocStream empty, so a second call returns nothing.
    QByteArray out;
    out.swap(DocStream);
    return out;
}

void TURLConnection::Post(const QString& address)
{
    Get(address);
}

void TURLConnection::GetAsync(const QString& address)
{
    // Errors are swallowed here. A failing file or resource fetch has already set ErrorText and
    // called OnRequestDone with error 1 before throwing.
    try {
        Get(address);
    } catch (...) { }
}

void TURLConnection::PostAsync(const QString& address)
{
    // Unlike GetAsync, errors thrown by Post reach the caller.
    Post(address);
}

// These defaults serve connections that keep no response details. StatusCode, ReasonText,
// DocumentKind and ContentLength read the fields that each Get sets.
qint64 TURLConnection::ReceivedCount() const
{
    return 0;
}
QString TURLConnection::ReasonText() const
{
    return ErrorText;
}
QString TURLConnection::LastResponse() const
{
    return {};
}
QString TURLConnection::HeaderName() const
{
    return {};
}
QString TURLConnection::HeaderValue() const
{
    return {};
}
QString TURLConnection::ContentType() const
{
    return {};
}
int TURLConnection::StatusCode() const
{
    return Status;
}
int TURLConnection::State() const
{
    return 0;
}
void TURLConnection::Abort() { }
DocKind TURLConnection::DocumentKind() const
{
    return m_kind;
}
qint64 TURLConnection::ContentLength() const
{
    return m_contentLength;
}
QString TURLConnection::FinalUrl() const
{
    return {};
}
int TURLConnection::RedirectCount() const
{
    return 0;
}
QString TURLConnection::CutReason() const
{
    return {};
}

// ---- file ----

void TFileConnection::Get(const QString& address)
{
    // The buffer is cleared first, so a failed read never leaves the previous document behind.
    DocStream.clear();
    const QString path = html::url::LocalPath(address);
    QFile f(path);
    // The size is checked before anything is read. A MaxBody of zero or less means no limit.
    const bool tooLarge = MaxBody > 0 && QFileInfo(path).size() > MaxBody;
    if (path.isEmpty() || !QFileInfo(path).isFile() || tooLarge || !f.open(QIODevice::ReadOnly)) {
        // An empty local path is reported by the address that was given.
        ErrorText = tooLarge ? TooLargeText(MaxBody)
                             : QStringLiteral("Can't open file: ") + (path.isEmpty() ? address : path);
        // The listener hears of the failure before the exception is thrown.
        if (OnRequestDone)
            OnRequestDone(Owner, 1, 1);
        throw UrlConnectionError(ErrorText.toStdString());
    }
    DocStream = f.readAll();
    // The kind comes from the local path's extension, so logs and unknown files are shown as text.
    m_kind = KindOfExtension(path);
    m_contentLength = DocStream.size();
    Status = 200;
    if (OnRequestDone)
        OnRequestDone(Owner, 1, 0);
}

// ---- resource ----

void TResourceConnection::Get(const QString& address)
{
    DocStream.clear();
    QString name = address;
    const int q = name.indexOf(QLatin1Char('?'));
    if (q >= 0)
        name.truncate(q);
    if (name.startsWith(QLatin1String("res:///"), Qt::CaseInsensitive))
        name = name.mid(7);
    else if (name.startsWith(QLatin1String("res://"), Qt::CaseInsensitive))
        name = name.mid(6);
    const DocKind kind = KindOfExtension(name);
    const QString ext = html::url::Extension(name);
    // Example: "Help/Index.htm" tries "Help/Index.htm", "help/index.htm", "Help/Index" and
    // "help/index", in that order.
    QStringList tries{name, name.toLower()};
    if (!ext.isEmpty()) {
        const QString bare = name.left(name.size() - ext.size() - 1);
        tries << bare << bare.toLower();
    }
    for (const QString& t : tries) {
        // A candidate containing ".." is never opened.
        if (t.contains(QLatin1String("..")))
            continue;
        QFile f(QStringLiteral(":/") + t);
        if (f.open(QIODevice::ReadOnly)) {
            DocStream = f.readAll();
            // A name without an extension keeps m_kind as it was.
            if (!ext.isEmpty())
                m_kind = kind;
            m_contentLength = DocStream.size();
            Status = 200;
            if (OnRequestDone)
                OnRequestDone(Owner, 1, 0);
            return;
        }
    }
    ErrorText = QStringLiteral("Can't find resource: ") + name;
    if (OnRequestDone)
        OnRequestDone(Owner, 1, 1);
    throw UrlConnectionError(ErrorText.toStdString());
}

// ---- HTTP ----

struct THTTPConnection::Private {
    QNetworkAccessManager nam;
    QPointer<QNetworkReply> reply;
    // origin is the first address of the request, which decides cookies and credentials. current
    // is the address being fetched now.
    QString origin, current;
    bool post = false;
    bool async = false;
    int redirects = 0;
    bool redirecting = false;
    QString location;
    QStringList hops; // the addresses of this request so far
    bool aborted = false;
    bool timedOut = false;
    QTimer idle; // no progress for TransferTimeoutMs
    bool pastDeadline = false;
    QTimer deadline; // not done within LoadDeadlineMs
    QString cutReason;
    bool tooLarge = false;
    bool busy = false;
    bool docBegun = false;
    int status = 0;
    QString reason, lastResponse, contentType;
    QString headerName, headerValue;
    qint64 received = 0, contentLength = 0;
    int error = 0;
    // Non-null only while RequestAndWait waits, so that Finish and the destructor can end the
    // wait.
    QEventLoop* loop = nullptr;
};

THTTPConnection::THTTPConnection() : d(std::make_unique<Private>())
{
    // Both timers abort the reply and leave flags for the finished handler to explain why. The
    // check on reply ignores a timer that fires after the request has ended.
    d->idle.setSingleShot(true);
    connect(&d->idle, &QTimer::timeout, this, [this] {
        if (!d->reply)
            return;
        d->timedOut = true;
        d->aborted = true;
        d->reply->abort();
    });
    d->deadline.setSingleShot(true);
    connect(&d->deadline, &QTimer::timeout, this, [this] {
        if (!d->reply)
            return;
        d->pastDeadline = true;
        d->timedOut = true;
        d->aborted = true;
        d->reply->abort();
    });
}

THTTPConnection::~THTTPConnection()
{
    if (d->reply) {
        // The reply is disconnected first, so its finished handler never runs on a connection
        // being destroyed. Quitting the loop lets a waiting RequestAndWait return and throw.
        d->reply->disconnect(this);
        d->reply->abort();
    }
    if (d->loop)
        d->loop->quit();
}

void THTTPConnection::StartRequest(const QString& address, bool post, bool async)
{
    // Only one request at a time: a second call while busy throws.
    if (d->busy)
        throw UrlConnectionError("The connection is busy");
    DocStream.clear();
    d->origin = d->current = address;
    d->post = post;
    d->async = async;
    d->redirects = 0;
    d->hops.clear();
    d->aborted = false;
    d->timedOut = false;
    d->pastDeadline = false;
    d->cutReason.clear();
    d->tooLarge = false;
    d->busy = true;
    // The deadline starts once per request and keeps running across redirections.
    if (LoadDeadlineMs > 0)
        d->deadline.start(LoadDeadlineMs);
    d->status = 0;
    d->reason.clear();
    d->lastResponse.clear();
    d->headerName.clear();
    d->headerValue.clear();
    d->contentType.clear();
    d->received = d->contentLength = 0;
    d->error = 0;
    // An empty proxy name turns proxies off explicitly. A port that is not a positive number falls
    // back to 80.
    if (Proxy.trimmed().isEmpty())
        d->nam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    else
        d->nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, Proxy.trimmed(),
                                      quint16(ProxyPort.toInt() > 0 ? ProxyPort.toInt() : 80)));

    // The request is kept in m_issue so the finished handler can send it again to each redirection
    // target in d->current.
    m_issue = [this] {
        QNetworkRequest req{QUrl(d->current)};
        // Redirections are followed by hand, so each hop gets its own cookies, headers and
        // credential check.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        req.setRawHeader("User-Agent", "Mozilla/4.0 (compatible; Pellom Browser)");
        // Cookies are the caller's business, not the manager's.
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        // Credentials (and a Cookie header made for the first address)
        // belong to the first site: after a redirection elsewhere they are
        // not sent.
        const bool sameSite = html::url::SameOrigin(d->current, d->origin);
        // When there is a CookieProvider, it is asked for every hop. The fixed Cookie is sent only
        // to the first address's origin.
        const QString cookie = CookieProvider ? CookieProvider(d->current) : sameSite ? Cookie : QString();
        if (!cookie.isEmpty())
            req.setRawHeader("Cookie", cookie.toUtf8());
        // The hop is added before HeaderProvider runs, so the last address in hops is the one this
        // request goes to.
        d->hops << d->current;
        if (HeaderProvider)
            for (const auto& [name, value] : HeaderProvider(d->hops, d->post))
                req.setRawHeader(name, value);
        if (sameSite && (!Username.isEmpty() || !Password.isEmpty()))
            req.setRawHeader("Authorization", "Basic " + (Username + QLatin1Char(':') + Password).toUtf8().toBase64());
        d->redirecting = false;
        d->docBegun = false;
        if (d->post) {
            req.setHeader(QNetworkRequest::ContentTypeHeader, PostContentType);
            d->reply = d->nam.post(req, PostData);
        } else {
            d->reply = d->nam.get(req);
        }
        // r is the reply of this hop. The handlers compare it with d->reply, which changes on
        // redirection.
        QNetworkReply* r = d->reply;
        // Any sign of life of the server (or of the upload) restarts the clock.
        const auto alive = [this] {
            if (TransferTimeoutMs > 0)
                d->idle.start(TransferTimeoutMs);
        };
        // Sending the request starts the idle clock.
        alive();
        connect(r, &QNetworkReply::uploadProgress, this, alive);
        connect(r, &QNetworkReply::metaDataChanged, this, [this, r, alive] {
            alive();
            d->status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            d->reason = r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            d->contentType = r->header(QNetworkRequest::ContentTypeHeader).toString();
            d->contentLength = r->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            if (OnHeaderBegin)
                OnHeaderBegin();
            // The first header line passed to the listener is a status line built from the code
            // and reason phrase.
            d->lastResponse = QStringLiteral("HTTP/1.1 %1 %2").arg(d->status).arg(d->reason);
            d->headerName.clear();
            d->headerValue = d->lastResponse;
            if (OnHeaderData)
                OnHeaderData();
            // The reply joins repeated headers (Set-Cookie with line breaks):
            // the listener gets one line per header as it was sent.
            for (const auto& [name, value] : r->rawHeaderPairs()) {
                for (const QByteArray& one : value.split('\n')) {
                    d->headerName = QString::fromLatin1(name);
                    d->headerValue = QString::fromLatin1(one).trimmed();
                    d->lastResponse = d->headerName + QStringLiteral(": ") + QString::fromLatin1(one);
                    if (OnHeaderData)
                        OnHeaderData();
                }
            }
            if (OnHeaderEnd)
                OnHeaderEnd();
            const QByteArray loc = r->rawHeader("Location");
            // Only 3xx codes other than 304 that come with a Location are redirections. Their body
            // is then ignored.
            if (d->status >= 300 && d->status < 400 && d->status != 304 && !loc.isEmpty()) {
                d->redirecting = true;
                d->location = QString::fromLatin1(loc);
            }
        });
        connect(r, &QNetworkReply::readyRead, this, [this, r, alive] {
            alive();
            // Data is read even during a redirection, so the reply's buffer is drained.
            const QByteArray chunk = r->readAll();
            if (d->redirecting)
                return;
            if (!d->docBegun) {
                d->docBegun = true;
                if (OnDocBegin)
                    OnDocBegin();
            }
            // Example: with MaxBody 1000, 900 bytes received and a chunk of 200, the total of 1100
            // is over the limit, so the request is aborted and the buffer emptied.
            if (MaxBody > 0 && d->received + chunk.size() > MaxBody) {
                // Not read into memory at all: the rest is refused.
                d->tooLarge = true;
                d->aborted = true;
                DocStream.clear();
                r->abort();
                return;
            }
            DocStream += chunk;
            d->received += chunk.size();
            if (OnDocData)
                OnDocData(chunk.constData(), chunk.size());
        });
        connect(r, &QNetworkReply::finished, this, [this, r] {
            r->deleteLater();
            // A reply that has been replaced ends here after being scheduled for deletion.
            if (d->reply != r)
                return;
            d->reply = nullptr;
            const QString next = d->redirecting ? QUrl(d->current).resolved(QUrl(d->location)).toString() : QString();
            // Only web addresses are followed: a server can't send the
            // browser to a local file or a resource.
            const QString nextScheme = html::url::Protocol(next);
            const bool webTarget = nextScheme == QLatin1String("http") || nextScheme == QLatin1String("https");
            if (!d->aborted && d->redirecting && webTarget && d->redirects < kMaxRedirects) {
                ++d->redirects;
                d->current = next;
                // A 303 always becomes a GET, and a 301 or 302 turns a POST into a GET. Other
                // codes resend the same method and PostData.
                if (d->status == 303 || ((d->status == 301 || d->status == 302) && d->post))
                    d->post = false;
                // The body of the hop that redirected is dropped.
                DocStream.clear();
                d->received = 0;
                m_issue();
                return;
            }
            // The first matching case wins. The limit check comes before the timeouts because
            // aborted is set in every such case, and pastDeadline comes before timedOut because
            // the deadline timer sets both.
            int error = 0;
            if (d->tooLarge) {
                error = 1;
                d->reason = TooLargeText(MaxBody);
            } else if (d->pastDeadline) {
                error = 1;
                d->reason =
                    QStringLiteral("The document took more than %1 seconds to arrive").arg(LoadDeadlineMs / 1000.0);
                // cutReason is set only when part of the document arrived, marking it as
                // incomplete.
                if (d->received > 0)
                    d->cutReason = d->reason;
            } else if (d->timedOut) {
                error = 1;
                d->reason = QStringLiteral("The server sent nothing for %1 seconds").arg(TransferTimeoutMs / 1000.0);
                if (d->received > 0)
                    d->cutReason = d->reason;
            } else if (d->aborted) {
                error = 1;
                d->reason = QStringLiteral("Aborted");
            } else if (d->status == 0) {
                error = 1;
                d->reason = r->errorString();
            } else if (d->status >= 400) {
                // An HTTP error is reported by its status code, and the reason keeps the server's
                // phrase.
                error = d->status;
            } else if (d->redirecting) {
                error = 1;
                d->reason = webTarget ? QStringLiteral("Too many redirections")
                                      : QStringLiteral("Redirection refused: ") + d->location;
            } else if (r->error() != QNetworkReply::NoError) {
                // Cut short (the server closed early): not a whole document.
                error = 1;
                d->reason = r->errorString();
                if (d->received > 0)
                    d->cutReason = d->reason;
            }
            Finish(error);
        });
    };
    m_issue();
    Q_UNUSED(async);
}

void THTTPConnection::Finish(int error)
{
    // The timers are stopped and busy is cleared before the callbacks run, so OnRequestDone can
    // start another request.
    d->idle.stop();
    d->deadline.stop();
    d->busy = false;
    d->error = error;
    // OnDocEnd runs only when OnDocBegin ran for the final reply.
    if (d->docBegun && OnDocEnd)
        OnDocEnd();
    if (d->loop)
        d->loop->quit();
    if (OnRequestDone)
        OnRequestDone(Owner, 1, error & 0xFFFF);
}

void THTTPConnection::OnFinished() { }

void THTTPConnection::RequestAndWait(const QString& address, bool post)
{
    StartRequest(address, post, false);
    QPointer<THTTPConnection> self = this;
    // The loop is entered only while the request is still running.
    if (d->busy) {
        QEventLoop loop;
        d->loop = &loop;
        // The local loop delivers the reply's signals until Finish or the destructor quits it.
        loop.exec();
        // The connection may have been destroyed while the loop ran.
        if (!self)
            throw UrlConnectionError("Abort on user request");
        d->loop = nullptr;
    }
    // The message is the reason text, or "Error <status>" when there is none.
    if (d->error)
        throw UrlConnectionError(
            (d->reason.isEmpty() ? QStringLiteral("Error %1").arg(d->status) : d->reason).toStdString());
}

void THTTPConnection::Get(const QString& address)
{
    RequestAndWait(address, false);
}

void THTTPConnection::Post(const QString& address)
{
    RequestAndWait(address, true);
}

void THTTPConnection::GetAsync(const QString& address)
{
    // GetAsync returns at once. Even the busy error is swallowed, so results come only through the
    // callbacks.
    try {
        StartRequest(address, false, true);
    } catch (...) { }
}

qint64 THTTPConnection::ReceivedCount() const
{
    return d->received;
}
QString THTTPConnection::ReasonText() const
{
    return d->reason;
}
QString THTTPConnection::LastResponse() const
{
    return d->lastResponse;
}
QString THTTPConnection::HeaderName() const
{
    return d->headerName;
}
QString THTTPConnection::HeaderValue() const
{
    return d->headerValue;
}
QString THTTPConnection::ContentType() const
{
    return d->contentType;
}
int THTTPConnection::StatusCode() const
{
    return d->status;
}
int THTTPConnection::State() const
{
    // State is 2 while a request runs and 0 otherwise.
    return d->busy ? 2 : 0;
}
void THTTPConnection::Abort()
{
    // With no reply running, there is nothing to abort. Otherwise the finished handler reports
    // "Aborted".
    if (d->reply) {
        d->aborted = true;
        d->reply->abort();
    }
}
DocKind THTTPConnection::DocumentKind() const
{
    // The kind follows the Content-Type of the last response received.
    return KindOfContentType(d->contentType);
}
qint64 THTTPConnection::ContentLength() const
{
    return d->contentLength;
}
QString THTTPConnection::FinalUrl() const
{
    // The final address is the one reached after every followed redirection.
    return d->current;
}
QString THTTPConnection::CutReason() const
{
    return d->cutReason;
}
int THTTPConnection::RedirectCount() const
{
    return d->redirects;
}

} // namespace pellom
