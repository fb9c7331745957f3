#include "browser/fetcher.h"
#include "browser/authform.h"
#include "browser/headertrace.h"
#include "browser/html/pagetext.h"
#include "browser/html/urlutil.h"
#include <QFileInfo>
#include <algorithm>

namespace pellom {

using html::DocKind;
using html::HtmlView;
namespace url = html::url;

struct BrowserFetcher::ImageDownload {
    std::unique_ptr<ImageRec> rec;
    std::unique_ptr<TURLConnection> conn;
};

namespace {

bool IsHttp(const QString& address)
{
    const QString p = url::Protocol(address);
    return p == QLatin1String("http") || p == QLatin1String("https");
}

bool SaveTo(const QString& file, const QByteArray& data)
{
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Ends a connection that may still be inside one of its own callbacks.
void Retire(std::unique_ptr<TURLConnection> conn)
{
    if (!conn)
        return;
    conn->OnRequestDone = nullptr;
    conn->OnHeaderData = nullptr;
    conn->OnDocData = nullptr;
    conn->CookieProvider = nullptr;
    conn->Abort();
    conn.release()->deleteLater();
}

} // namespace

BrowserFetcher::BrowserFetcher(TDiskCache* cache, TCookieList* cookies, TAuthForm* auth, QObject* parent)
    : QObject(parent), m_cache(cache), m_cookies(cookies), m_auth(auth)
{
    m_timer.setInterval(kImageTickMs);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { TimerTick(); });
}

BrowserFetcher::~BrowserFetcher()
{
    DropImageRequests();
    Retire(std::move(m_connection));
}

void BrowserFetcher::OpenTrace(const QString& fileName)
{
    m_trace = std::make_unique<QFile>(fileName);
    // Response headers carry session cookies: the trace is private.
    if (!m_trace->open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        m_trace.reset();
        return;
    }
    m_trace->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool BrowserFetcher::TraceOpen() const
{
    return m_trace && m_trace->isOpen();
}

bool BrowserFetcher::MayLoad(const QString& pageUrl, const QString& target)
{
    if (url::Protocol(target) != QLatin1String("file"))
        return true;
    const QString page = url::Protocol(pageUrl);
    return page.isEmpty() || page == QLatin1String("file") || page == QLatin1String("res");
}

bool BrowserFetcher::MayLoad(const html::RequestOrigin& origin, const QString& target)
{
    if (origin.kind == html::RequestOrigin::User)
        return true;
    return std::all_of(origin.documents.begin(), origin.documents.end(),
                       [&](const QString& page) { return MayLoad(page, target); });
}

CookieRequest BrowserFetcher::CookieRequestFor(const html::RequestOrigin& origin, bool isGet)
{
    CookieRequest r;
    if (origin.kind != html::RequestOrigin::User)
        r.from = origin.documents;
    r.topLevel = origin.kind == html::RequestOrigin::User || origin.kind == html::RequestOrigin::Navigation;
    r.safeMethod = isGet;
    return r;
}

std::function<QString(const QString&)> BrowserFetcher::CookieProviderFor(CookieRequest request)
{
    if (!m_cookies)
        return nullptr;
    // Each address of a redirection chain is asked for with those before
    // it: a site that sends the window elsewhere starts a request of its own.
    auto visited = std::make_shared<QStringList>();
    return [this, request, visited](const QString& at) {
        CookieRequest r = request;
        r.from += *visited;
        if (!visited->contains(at))
            visited->append(at);
        return m_cookies->CookiesForURL(at, r);
    };
}

void BrowserFetcher::Progress(qint64 done, qint64 total)
{
    if (SetGauge)
        SetGauge(total > 0 ? int(std::clamp<qint64>(done * 100 / total, 0, 100)) : 0);
}

void BrowserFetcher::GetPostRequest(HtmlView* sender, bool isGet, const QString& address, const QString& query,
                                    bool reload, QString& newUrl, DocKind& docType, QByteArray& stream)
{
    if (m_connection)
        throw ESpecialException("A document is still loading");
    const html::RequestOrigin origin = sender ? sender->requestOrigin() : html::RequestOrigin{};
    const bool topLevel = origin.kind == html::RequestOrigin::User || origin.kind == html::RequestOrigin::Navigation;
    // A style sheet is a part of the page shown: the page's status, base
    // address and state stay.
    const bool part = origin.kind == html::RequestOrigin::Subresource;
    const QString u = url::Normalize(address);
    QByteArray page;
    docType = DocKind::Html;
    newUrl.clear();
    // After Stop the page's remaining frames and style sheets aren't
    // fetched; the next page the user or a page opens is.
    if (topLevel)
        m_stopped = false;
    else if (m_stopped)
        return;

    // Only the user opens local files: a web page can't send the window, a
    // frame or a style sheet there (links, forms, refreshes, redirections).
    if (!MayLoad(origin, u)) {
        QString from;
        for (const QString& d : origin.documents)
            if (!MayLoad(d, u))
                from = d;
        const QString text = QStringLiteral("Access to local files is not allowed from ") + from;
        if (origin.kind == html::RequestOrigin::Navigation)
            throw ESpecialException(text.toStdString());
        if (!part)
            stream = text.toHtmlEscaped().toUtf8();
        return;
    }

    const QString savedBase = BaseURL, savedLocation = NewLocation;
    if (!part) {
        if (SetStatus1)
            SetStatus1({});
        if (SetStatus2)
            SetStatus2({});
        AbortRequested = false;
        ImagesTotal = ImagesDone = 0;
        Progress(0, 0);
        if (EnterBusy)
            EnterBusy();
    }
    bool failed = false;
    m_contentTypeError.clear();
    BaseURL = url::Base(u);
    NewLocation.clear();
    Realm.clear();
    m_firstTry = true;

    QString cacheFile;
    if (reload || ReloadPending)
        m_cache->RemoveURL(u);
    else
        m_cache->FindURL(u, cacheFile, docType);

    bool fromCache = false;
    if (!cacheFile.isEmpty() && QFileInfo(cacheFile).isFile()) {
        QFile f(cacheFile);
        if (f.open(QIODevice::ReadOnly)) {
            page = f.readAll();
            fromCache = true;
        }
    }
    if (!fromCache) {
        m_connection = TURLConnection::CreateForURL(u);
        if (!m_connection) {
            const QString text = QStringLiteral("Unsupported protocol: ") + url::Protocol(u);
            if (topLevel)
                throw ESpecialException(text.toStdString());
            page = text.toUtf8();
        } else {
            m_requestUrl = u;
            // The window (and this fetcher with it) may be destroyed while
            // the request waits; nothing of it may be touched then.
            const QPointer<BrowserFetcher> self = this;
            const auto gone = [&self] {
                if (!self)
                    throw ESpecialException("Abort on user request");
            };
            try {
                m_connection->CookieProvider = CookieProviderFor(CookieRequestFor(origin, isGet));
                m_connection->MaxBody = kMaxDocumentBytes;
                m_connection->OnHeaderData = [this] { HeaderData(); };
                m_connection->OnDocData = [this, part](const char*, qint64) {
                    if (!m_connection || part)
                        return;
                    if (SetStatus1)
                        SetStatus1(QStringLiteral("Text: %1 bytes").arg(m_connection->ReceivedCount()));
                    Progress(m_connection->ReceivedCount(), m_connection->ContentLength());
                };
                m_connection->Proxy = ProxyHost;
                m_connection->ProxyPort = ProxyPort;
                for (;;) {
                    try {
                        if (isGet) {
                            m_connection->Get(query.isEmpty() ? u : u + QLatin1Char('?') + query);
                            gone();
                        } else {
                            m_connection->PostData = query.toUtf8();
                            m_connection->PostContentType = QStringLiteral("application/x-www-form-urlencoded");
                            m_connection->Post(u);
                            gone();
                            m_connection->PostData.clear();
                        }
                        break;
                    } catch (const UrlConnectionError&) {
                        gone();
                        m_connection->PostData.clear();
                        if (!AbortRequested && m_contentTypeError.isEmpty() && m_connection->StatusCode() == 401 &&
                            AskCredentials())
                            continue;
                        throw;
                    }
                }
                // A refused type whose body arrived before the abort ran.
                if (!m_contentTypeError.isEmpty())
                    throw EContentTypeError(m_contentTypeError.toStdString());
                docType = m_connection->DocumentKind();
                if (sender)
                    sender->setDocumentCharset(html::CharsetOf(m_connection->ContentType()));
                page = m_connection->TakeData();
                m_connection.reset();
            } catch (const std::exception& e) {
                if (!self)
                    throw ESpecialException("Abort on user request");
                std::unique_ptr<TURLConnection> conn = std::move(m_connection);
                if (!m_contentTypeError.isEmpty()) {
                    Retire(std::move(conn));
                    throw EContentTypeError(m_contentTypeError.toStdString());
                }
                if (AbortRequested) {
                    Retire(std::move(conn));
                    throw ESpecialException("Abort on user request");
                }
                failed = true;
                if (dynamic_cast<THTTPConnection*>(conn.get())) {
                    page = conn->TakeData();
                    if (page.isEmpty())
                        page = (conn->ReasonText().toHtmlEscaped() + QStringLiteral("<p>Statuscode: ") +
                                QString::number(conn->StatusCode()))
                                   .toUtf8();
                    docType = DocKind::Html;
                } else {
                    page = QString::fromStdString(e.what()).toHtmlEscaped().toUtf8();
                }
                Retire(std::move(conn));
            }
        }
        if (SetStatus1 && !part)
            SetStatus1(QStringLiteral("Received %1 bytes").arg(page.size()));
        QString file;
        m_cache->AddURL(u, docType, file, failed);
        if (!file.isEmpty())
            SaveTo(file, page);
    }
    newUrl = NewLocation;
    stream = page;
    m_cache->RemoveURL(u);
    if (part) {
        BaseURL = savedBase;
        NewLocation = savedLocation;
    }
}

bool BrowserFetcher::AskCredentials()
{
    if (!m_auth || !m_connection)
        return false;
    QString user, pass;
    const bool ok = m_auth->GetCredentials(m_firstTry && !Realm.isEmpty(), m_requestUrl, Realm, user, pass);
    m_firstTry = false;
    if (ok) {
        m_connection->Username = user;
        m_connection->Password = pass;
        m_connection->DocStream.clear();
    }
    return ok;
}

void BrowserFetcher::HeaderData()
{
    if (!m_connection)
        return;
    const QString line = m_connection->LastResponse();
    if (TraceOpen()) {
        m_trace->write(browser::RedactHeaderLine(line).toUtf8() + "\r\n");
        m_trace->flush();
    }
    const QString lower = line.toLower();
    if (lower.contains(QLatin1String("location:")) && !lower.contains(QLatin1String("content"))) {
        const QString loc = line.mid(lower.indexOf(QLatin1String("location:")) + 9).trimmed();
        const QString next = loc.contains(QLatin1String("//")) ? loc : url::Combine(BaseURL, loc);
        // The connection follows web addresses only; another target (a
        // local file) must not become the page's address either.
        if (IsHttp(next)) {
            NewLocation = next;
            BaseURL = url::Base(NewLocation);
        }
        return;
    }
    if (lower.contains(QLatin1String("www-authenticate")) && lower.contains(QLatin1String("realm"))) {
        QString r = line.mid(lower.indexOf(QLatin1String("realm")) + 5);
        r = r.mid(r.indexOf(QLatin1Char('=')) + 1).trimmed();
        Realm = r;
        return;
    }
    if (lower.startsWith(QLatin1String("set-cookie:"))) {
        // Stored for the address that answered (the redirection's, when one).
        if (m_cookies)
            m_cookies->StoreCookie(m_connection->FinalUrl(), line.mid(11));
        return;
    }
    if (CheckContentType && lower.startsWith(QLatin1String("content-type:"))) {
        const QString value = line.mid(13).trimmed();
        const QString v = value.toLower();
        if (!v.contains(QLatin1String("text/")) && !v.contains(QLatin1String("image"))) {
            m_contentTypeError = QStringLiteral("Can't handle Content Type: ") + value;
            QTimer::singleShot(0, this, [this] {
                if (m_connection)
                    m_connection->Abort();
            });
        }
    }
}

html::ImageAnswer BrowserFetcher::GetImageRequest(HtmlView* sender, const QString& src, QByteArray& stream)
{
    if (m_stopped)
        return html::ImageAnswer::None;
    QString file;
    DocKind kind = DocKind::Html;
    if (ReloadPending)
        m_cache->RemoveURL(src);
    else
        m_cache->FindURL(src, file, kind);
    if (!file.isEmpty() && kind == DocKind::Image && QFileInfo(file).isFile()) {
        QFile f(file);
        if (f.open(QIODevice::ReadOnly)) {
            stream = f.readAll();
            return html::ImageAnswer::Ready;
        }
    }
    if (!IsHttp(src)) {
        if (sender && !MayLoad(html::RequestOrigin{html::RequestOrigin::Subresource, sender->documentChain()}, src))
            return html::ImageAnswer::None;
        auto conn = TURLConnection::CreateForURL(src);
        if (!conn)
            return html::ImageAnswer::None;
        try {
            conn->Get(src);
            stream = conn->TakeData();
            return html::ImageAnswer::Ready;
        } catch (const std::exception&) {
            return html::ImageAnswer::None;
        }
    }
    auto rec = std::make_unique<ImageRec>();
    rec->viewer = sender;
    rec->viewerKey = sender;
    rec->source = rec->url = src;
    if (sender)
        rec->documents = sender->documentChain();
    m_pending.push_back(std::move(rec));
    ++ImagesTotal;
    Progress(ImagesDone, ImagesTotal);
    // Started from the event loop: the viewer is still building its page.
    QTimer::singleShot(0, this, [this] { StartImageDownloads(); });
    return html::ImageAnswer::Later;
}

void BrowserFetcher::StartImageDownloads()
{
    if (m_pending.empty() && m_active.empty()) {
        CheckDone();
        return;
    }
    while (!m_pending.empty() && int(m_active.size()) < kMaxActiveImages) {
        auto dl = std::make_unique<ImageDownload>();
        dl->rec = std::move(m_pending.front());
        m_pending.pop_front();
        dl->conn = TURLConnection::CreateForURL(dl->rec->url);
        ImageDownload* raw = dl.get();
        if (!dl->conn) {
            ++ImagesDone;
            Progress(ImagesDone, ImagesTotal);
            continue;
        }
        dl->conn->Owner = raw;
        dl->conn->Proxy = ProxyHost;
        dl->conn->ProxyPort = ProxyPort;
        CookieRequest request;
        request.from = dl->rec->documents;
        request.topLevel = false;
        dl->conn->CookieProvider = CookieProviderFor(request);
        dl->conn->MaxBody = kMaxDocumentBytes;
        dl->conn->OnRequestDone = [this](void* owner, int kind, int error) {
            if (kind == 1)
                ImageRequestDone(static_cast<ImageDownload*>(owner), error);
        };
        m_active.push_back(std::move(dl));
        if (EnterBusy)
            EnterBusy();
        raw->conn->GetAsync(raw->rec->url);
    }
}

void BrowserFetcher::ImageRequestDone(ImageDownload* download, int error)
{
    auto it = std::find_if(m_active.begin(), m_active.end(), [&](const auto& p) { return p.get() == download; });
    if (it == m_active.end())
        return;
    std::unique_ptr<ImageDownload> dl = std::move(*it);
    m_active.erase(it);
    if (error) {
        ++ImagesDone;
        Progress(ImagesDone, ImagesTotal);
    } else {
        dl->rec->stream = dl->conn->TakeData();
        m_finished.push_back(std::move(dl->rec));
        m_timer.start();
    }
    Retire(std::move(dl->conn));
    StartImageDownloads();
}

void BrowserFetcher::TimerTick()
{
    m_timer.stop();
    if (!m_finished.empty()) {
        std::unique_ptr<ImageRec> rec = std::move(m_finished.front());
        m_finished.pop_front();
        // A viewer that no longer shows the image never will: the request ends.
        if (rec->viewer && rec->viewer->insertImage(rec->source, rec->stream)) {
            QString file;
            m_cache->AddURL(rec->url, DocKind::Image, file, false);
            if (!file.isEmpty())
                SaveTo(file, rec->stream);
        }
        ++ImagesDone;
        Progress(ImagesDone, ImagesTotal);
    }
    if (!m_finished.empty())
        m_timer.start();
    else if (m_pending.empty() && m_active.empty())
        CheckDone();
}

void BrowserFetcher::ViewerClear(HtmlView* viewer)
{
    auto mine = [viewer](const ImageRec& r) { return r.viewerKey == viewer; };
    m_pending.remove_if([&](const auto& r) { return mine(*r); });
    m_finished.remove_if([&](const auto& r) { return mine(*r); });
    for (auto it = m_active.begin(); it != m_active.end();) {
        if (mine(*(*it)->rec)) {
            Retire(std::move((*it)->conn));
            it = m_active.erase(it);
        } else {
            ++it;
        }
    }
}

void BrowserFetcher::DropImageRequests()
{
    m_pending.clear();
    m_finished.clear();
    for (auto& dl : m_active)
        Retire(std::move(dl->conn));
    m_active.clear();
    m_timer.stop();
}

void BrowserFetcher::Abort()
{
    AbortRequested = true;
    m_stopped = true;
    if (m_connection)
        m_connection->Abort();
    DropImageRequests();
    CheckDone();
}

void BrowserFetcher::CheckDone()
{
    if (ViewerProcessing && ViewerProcessing())
        return;
    if ((!m_connection || m_connection->State() <= 1) && m_active.empty()) {
        if (EnterReady)
            EnterReady();
        ReloadPending = false;
        if (SetStatus2)
            SetStatus2(QStringLiteral("DONE"));
    }
}

} // namespace pellom
