#include "browser/fetcher.h"
#include "browser/authform.h"
#include "browser/headertrace.h"
#include "browser/html/pagetext.h"
#include "browser/html/urlutil.h"
#include <QFileInfo>
#include <QScopeGuard>
#include <algorithm>

namespace pellom {

using html::DocKind;
using html::HtmlView;
namespace url = html::url;

struct BrowserFetcher::ImageDownload {
    std::unique_ptr<ImageRec> rec;
    std::unique_ptr<TURLConnection> conn;
};

// One document request while it is on the stack.
struct BrowserFetcher::DocumentFetch {
    QPointer<HtmlView> view; // the view it loads into
    html::RequestOrigin origin;
    bool automatic = false; // a refresh
    std::unique_ptr<TURLConnection> conn;
    bool done = false;       // its answer is in
    bool superseded = false; // a later request replaced it
    bool userAbort = false;  // Stop
    bool firstTry = true;
    QString requestUrl; // credentials scope
    QString realm;
    QString contentTypeError;
    QString downloadType; // set: offered as a download, not shown
    ReferrerPolicy policy = ReferrerPolicy::Default;
    int deadlineMs = 0; // set: less than the fetcher's own (a sheet's part of its page's)
    bool TopLevel() const
    {
        return origin.kind == html::RequestOrigin::User || origin.kind == html::RequestOrigin::Navigation;
    }
    bool Loading() const { return conn && !done; }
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

// Cuts a connection off from its listeners and stops it.
void Detach(TURLConnection& conn)
{
    conn.OnRequestDone = nullptr;
    conn.OnHeaderData = nullptr;
    conn.OnHeaderEnd = nullptr;
    conn.OnDocData = nullptr;
    conn.CookieProvider = nullptr;
    conn.HeaderProvider = nullptr;
    conn.Abort();
}

// Ends a connection that may still be inside one of its own callbacks.
void Retire(std::unique_ptr<TURLConnection> conn)
{
    if (!conn)
        return;
    Detach(*conn);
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
    // Requests still waiting on the stack own their connections; they
    // find this fetcher gone when their wait returns.
    for (DocumentFetch* f : m_fetches)
        if (f->conn)
            Detach(*f->conn);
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

namespace {
bool IsLocalScheme(const QString& scheme)
{
    return scheme == QLatin1String("file") || scheme == QLatin1String("res");
}
} // namespace

bool BrowserFetcher::MayLoad(const QString& pageUrl, const QString& target)
{
    if (url::IsWebAddress(target))
        return true;
    // A page shown without an address is the user's own (opened, dropped).
    const QString page = url::Scheme(pageUrl);
    return IsLocalScheme(url::Scheme(target)) && (pageUrl.trimmed().isEmpty() || IsLocalScheme(page));
}

QString BrowserFetcher::RefusalText(const QString& target)
{
    return IsLocalScheme(url::Scheme(target)) ? QStringLiteral("Access to local files is not allowed from ")
                                              : QStringLiteral("Only http and https addresses are opened from ");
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

namespace {

// A load into target (the window when topLevel) replaces other's document.
bool Covers(const HtmlView* target, bool topLevel, const HtmlView* other)
{
    if (topLevel)
        return true;
    if (!target || !other)
        return false;
    return target == other || target->isAncestorOf(other);
}

// The realm parameter of a WWW-Authenticate challenge, as written (a quoted
// realm keeps its quotes); empty when it names none.
QString RealmOf(const QString& challenge)
{
    const QString text = challenge.trimmed();
    qsizetype i = text.indexOf(QLatin1Char(' '));
    if (i < 0)
        return {};
    while (i < text.size()) {
        while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char(',')))
            ++i;
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        if (eq < 0)
            return {};
        const QString name = text.mid(i, eq - i).trimmed();
        qsizetype j = eq + 1;
        while (j < text.size() && text[j] == QLatin1Char(' '))
            ++j;
        const qsizetype begin = j;
        if (j < text.size() && text[j] == QLatin1Char('"')) {
            for (++j; j < text.size() && text[j] != QLatin1Char('"'); ++j)
                if (text[j] == QLatin1Char('\\'))
                    ++j;
            j = std::min(j + 1, text.size());
        } else {
            while (j < text.size() && text[j] != QLatin1Char(','))
                ++j;
        }
        if (name.compare(QLatin1String("realm"), Qt::CaseInsensitive) == 0)
            return text.mid(begin, j - begin).trimmed();
        i = j;
    }
    return {};
}

} // namespace

int BrowserFetcher::DocumentsLoading() const
{
    return int(std::count_if(m_fetches.begin(), m_fetches.end(), [](const DocumentFetch* f) { return f->Loading(); }));
}

RequestInitiator BrowserFetcher::InitiatorFor(const QStringList& documents) const
{
    RequestInitiator r;
    r.documents = documents;
    if (!documents.isEmpty())
        r.policy = m_policies.value(documents.first(), ReferrerPolicy::Default);
    return r;
}

std::function<HeaderList(const QStringList&, bool)> BrowserFetcher::HeaderProviderFor(const QStringList& documents) const
{
    const RequestInitiator from = InitiatorFor(documents);
    return [from](const QStringList& urls, bool post) { return RequestHeadersFor(from, urls, post); };
}

void BrowserFetcher::RememberPolicy(const QStringList& addresses, ReferrerPolicy policy)
{
    for (const QString& a : addresses) {
        if (a.isEmpty())
            continue;
        m_policyOrder.removeAll(a);
        if (policy == ReferrerPolicy::Default) {
            m_policies.remove(a);
            continue;
        }
        m_policies.insert(a, policy);
        m_policyOrder.append(a);
    }
    while (m_policyOrder.size() > 256)
        m_policies.remove(m_policyOrder.takeFirst());
}

bool BrowserFetcher::Supersede(HtmlView* sender, const html::RequestOrigin& origin, bool automatic)
{
    // A style sheet belongs to a document already in: it replaces nothing.
    if (origin.kind == html::RequestOrigin::Subresource)
        return true;
    const bool top = origin.kind == html::RequestOrigin::User || origin.kind == html::RequestOrigin::Navigation;
    std::vector<DocumentFetch*> replaced;
    for (DocumentFetch* f : m_fetches) {
        if (!f->Loading() || f->superseded || f->userAbort)
            continue;
        const bool other = f->origin.kind != html::RequestOrigin::Subresource;
        // A refresh never ends what was asked for otherwise; while such a
        // load replaces the refreshing page (or the refresh would replace
        // it), the refresh is dropped.
        if (automatic && !f->automatic && other &&
            (Covers(f->view, f->TopLevel(), sender) || Covers(sender, top, f->view)))
            return false;
        if (!f->view || Covers(sender, top, f->view))
            replaced.push_back(f);
    }
    for (DocumentFetch* f : replaced) {
        f->superseded = true;
        f->conn->Abort();
    }
    return true;
}

void BrowserFetcher::GetPostRequest(HtmlView* sender, bool isGet, const QString& address, const QString& query,
                                    bool reload, QString& newUrl, DocKind& docType, QByteArray& stream)
{
    const html::RequestOrigin origin = sender ? sender->requestOrigin() : html::RequestOrigin{};
    // Told just before the refresh's own request; any other request ends it.
    const bool automatic = std::exchange(m_refreshing, nullptr) == sender && sender;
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

    // Only the user opens local files or other schemes: a web page can't
    // send the window, a frame or a style sheet there (links, forms,
    // refreshes); what it names is judged as it named it, before it could
    // be taken for a host name.
    if (!MayLoad(origin, address)) {
        QString from;
        for (const QString& d : origin.documents)
            if (!MayLoad(d, address))
                from = d;
        const QString text = RefusalText(address) + from;
        if (origin.kind == html::RequestOrigin::Navigation)
            throw ESpecialException(text.toStdString());
        if (!part)
            stream = text.toHtmlEscaped().toUtf8();
        return;
    }
    if (!Supersede(sender, origin, automatic))
        throw ESupersededLoad();

    // A page and its style sheets share one deadline: a sheet gets what
    // its page has left of it.
    int deadlineMs = 0;
    if (sender && LoadDeadlineMs > 0) {
        if (!m_clock.isValid())
            m_clock.start();
        if (!part) {
            if (m_pageStarted.size() > 256)
                m_pageStarted.clear();
            m_pageStarted.insert(sender, m_clock.elapsed());
        } else if (const auto it = m_pageStarted.constFind(sender); it != m_pageStarted.cend()) {
            deadlineMs = int(std::max<qint64>(0, LoadDeadlineMs - (m_clock.elapsed() - *it)));
            if (deadlineMs == 0) {
                sender->setDocumentCut(
                    QStringLiteral("its page took all of its %1 seconds").arg(LoadDeadlineMs / 1000.0));
                return;
            }
        }
    }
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
        BaseURL = url::Base(u);
    }
    bool failed = false;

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
        DocumentFetch f;
        f.view = sender;
        f.origin = origin;
        f.automatic = automatic;
        f.deadlineMs = deadlineMs;
        m_fetches.push_back(&f);
        const QPointer<BrowserFetcher> self = this;
        const auto cleanup = qScopeGuard([&] {
            if (!self)
                return; // the connection goes with f; nothing of this is touched
            std::erase(m_fetches, &f);
            Retire(std::move(f.conn));
        });
        Fetch(f, isGet, u, query, part, page, docType, failed);
        if (f.conn && f.conn->RedirectCount() > 0)
            newUrl = f.conn->FinalUrl();
        if (!part) {
            if (SetStatus1)
                SetStatus1(QStringLiteral("Received %1 bytes").arg(page.size()));
            const QString shown = isGet && !query.isEmpty() ? u + QLatin1Char('?') + query : u;
            ReferrerPolicy policy = f.policy;
            if (docType == DocKind::Html) {
                const ReferrerPolicy meta = MetaReferrerPolicy(page);
                if (meta != ReferrerPolicy::Default)
                    policy = meta;
            }
            RememberPolicy({shown, newUrl, isGet && !query.isEmpty() ? address + QLatin1Char('?') + query : address},
                           policy);
            if (!f.realm.isEmpty())
                Realm = f.realm;
        }
        QString file;
        m_cache->AddURL(u, docType, file, failed);
        if (!file.isEmpty())
            SaveTo(file, page);
    }
    if (!part) {
        NewLocation = newUrl;
        BaseURL = url::Base(newUrl.isEmpty() ? u : newUrl);
    }
    stream = page;
    m_cache->RemoveURL(u);
}

void BrowserFetcher::Fetch(DocumentFetch& f, bool isGet, const QString& u, const QString& query, bool part,
                           QByteArray& page, DocKind& docType, bool& failed)
{
    f.conn = TURLConnection::CreateForURL(u);
    if (!f.conn) {
        const QString text = QStringLiteral("Unsupported protocol: ") + url::Protocol(u);
        if (f.TopLevel())
            throw ESpecialException(text.toStdString());
        page = text.toHtmlEscaped().toUtf8();
        return;
    }
    f.requestUrl = u;
    TURLConnection* conn = f.conn.get();
    // The window (and this fetcher with it) may be destroyed while the
    // request waits; nothing of it may be touched then.
    const QPointer<BrowserFetcher> self = this;
    const auto gone = [&self] {
        if (!self)
            throw ESpecialException("Abort on user request");
    };
    const auto ended = [&] {
        if (!self)
            throw ESpecialException("Abort on user request");
        if (!f.contentTypeError.isEmpty())
            throw EContentTypeError(f.contentTypeError.toStdString());
        if (f.userAbort)
            throw ESpecialException("Abort on user request");
        if (f.superseded)
            throw ESupersededLoad();
    };
    conn->CookieProvider = CookieProviderFor(CookieRequestFor(f.origin, isGet));
    conn->HeaderProvider =
        HeaderProviderFor(f.origin.kind == html::RequestOrigin::User ? QStringList() : f.origin.documents);
    conn->MaxBody = kMaxDocumentBytes;
    conn->TransferTimeoutMs = TransferTimeoutMs;
    conn->LoadDeadlineMs = f.deadlineMs > 0 ? f.deadlineMs : LoadDeadlineMs;
    conn->OnHeaderData = [this, &f] { HeaderData(f); };
    conn->OnHeaderEnd = [this, &f] { HeaderEnd(f); };
    conn->OnDocData = [this, conn, part](const char*, qint64) {
        if (part)
            return;
        if (SetStatus1)
            SetStatus1(QStringLiteral("Text: %1 bytes").arg(conn->ReceivedCount()));
        Progress(conn->ReceivedCount(), conn->ContentLength());
    };
    conn->Proxy = ProxyHost;
    conn->ProxyPort = ProxyPort;
    try {
        for (;;) {
            try {
                if (isGet) {
                    conn->Get(query.isEmpty() ? u : u + QLatin1Char('?') + query);
                } else {
                    conn->PostData = query.toUtf8();
                    conn->PostContentType = QStringLiteral("application/x-www-form-urlencoded");
                    conn->Post(u);
                }
                gone();
                conn->PostData.clear();
                break;
            } catch (const UrlConnectionError&) {
                gone();
                conn->PostData.clear();
                if (!f.userAbort && !f.superseded && f.contentTypeError.isEmpty() && f.downloadType.isEmpty() &&
                    conn->StatusCode() == 401 && AskCredentials(f)) {
                    ended();
                    continue;
                }
                throw;
            }
        }
        f.done = true;
        ended();
        docType = conn->DocumentKind();
        if (f.view)
            f.view->setDocumentCharset(html::CharsetOf(conn->ContentType()));
        page = conn->TakeData();
    } catch (const std::exception& e) {
        // (A refusal of this fetcher's own comes back as it was.)
        f.done = true;
        ended();
        if (f.downloadType.isEmpty()) {
            failed = true;
            if (dynamic_cast<THTTPConnection*>(conn)) {
                page = conn->TakeData();
                // The server's own error page, shown as its type says; a
                // document cut short is shown as far as it came, saying so.
                docType = conn->DocumentKind();
                if (!page.isEmpty() && !conn->CutReason().isEmpty() && f.view && !part) {
                    f.view->setDocumentCharset(html::CharsetOf(conn->ContentType()));
                    f.view->setDocumentCut(conn->CutReason());
                }
                // A sheet cut short, or that never came, is left out.
                if (part && f.view && (!conn->CutReason().isEmpty() || conn->StatusCode() == 0))
                    f.view->setDocumentCut(!conn->CutReason().isEmpty() ? conn->CutReason() : conn->ReasonText());
                if (page.isEmpty()) {
                    page = (conn->ReasonText().toHtmlEscaped() + QStringLiteral("<p>Statuscode: ") +
                            QString::number(conn->StatusCode()))
                               .toUtf8();
                    docType = DocKind::Html;
                }
            } else {
                page = QString::fromStdString(e.what()).toHtmlEscaped().toUtf8();
                docType = DocKind::Html;
            }
        }
    }
    if (!f.downloadType.isEmpty()) {
        if (f.TopLevel())
            throw EDownloadOffer(conn->FinalUrl(), f.downloadType, f.origin.documents);
        // In a frame or as a style sheet it is not shown, and not fetched whole.
        page = part ? QByteArray()
                    : (QStringLiteral("A document of type ") + f.downloadType +
                       QStringLiteral(" is not shown here: ") + conn->FinalUrl())
                          .toUtf8();
        docType = DocKind::Text;
    }
}

bool BrowserFetcher::AskCredentials(DocumentFetch& f)
{
    if (!m_auth || !f.conn)
        return false;
    QString user, pass;
    const bool ok = m_auth->GetCredentials(f.firstTry && !f.realm.isEmpty(), f.requestUrl, f.realm, user, pass);
    f.firstTry = false;
    if (ok && f.conn) {
        f.conn->Username = user;
        f.conn->Password = pass;
        f.conn->DocStream.clear();
    }
    return ok;
}

void BrowserFetcher::HeaderData(DocumentFetch& f)
{
    TURLConnection* conn = f.conn.get();
    if (!conn)
        return;
    if (TraceOpen()) {
        m_trace->write(browser::RedactHeaderLine(conn->LastResponse()).toUtf8() + "\r\n");
        m_trace->flush();
    }
    // Headers count by their name alone (no header names another's value).
    // The address of the page is where the connection ended up: a Location
    // header is the connection's business, and only on a redirection.
    const QString name = conn->HeaderName().trimmed().toLower();
    const QString value = conn->HeaderValue();
    if (name.isEmpty()) {
        f.policy = ReferrerPolicy::Default; // a status line: another answer begins
    } else if (name == QLatin1String("www-authenticate")) {
        const QString realm = RealmOf(value);
        if (!realm.isEmpty())
            f.realm = realm;
    } else if (name == QLatin1String("set-cookie")) {
        // Stored for the address that answered (the redirection's, when one).
        if (m_cookies)
            m_cookies->StoreCookie(conn->FinalUrl(), value);
    } else if (name == QLatin1String("referrer-policy")) {
        const ReferrerPolicy p = ParseReferrerPolicy(value);
        if (p != ReferrerPolicy::Default)
            f.policy = p;
    }
}

void BrowserFetcher::HeaderEnd(DocumentFetch& f)
{
    TURLConnection* conn = f.conn.get();
    if (!conn)
        return;
    const int status = conn->StatusCode();
    if (status >= 300 && status < 400)
        return; // a redirection: the answer that follows counts
    const QString type = conn->ContentType().trimmed();
    if (CheckContentType && !type.isEmpty()) {
        const QString major = MediaType(type).section(QLatin1Char('/'), 0, 0);
        if (major != QLatin1String("text") && major != QLatin1String("image"))
            f.contentTypeError = QStringLiteral("Can't handle Content Type: ") + type;
    }
    if (f.contentTypeError.isEmpty() && status < 300 && ClassOfContentType(type) == ContentClass::Download)
        f.downloadType = MediaType(type);
    if (!f.contentTypeError.isEmpty() || !f.downloadType.isEmpty()) {
        // Not received any further; aborted once the client has returned.
        const QPointer<TURLConnection> c = conn;
        QTimer::singleShot(0, this, [c] {
            if (c)
                c->Abort();
        });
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
        dl->conn->HeaderProvider = HeaderProviderFor(dl->rec->documents);
        dl->conn->MaxBody = kMaxDocumentBytes;
        dl->conn->TransferTimeoutMs = TransferTimeoutMs;
        dl->conn->LoadDeadlineMs = LoadDeadlineMs;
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
    // The innermost load says so; the others end quietly.
    bool told = false;
    for (auto it = m_fetches.rbegin(); it != m_fetches.rend(); ++it) {
        DocumentFetch* f = *it;
        if (!f->Loading() || f->superseded || f->userAbort)
            continue;
        (told ? f->superseded : f->userAbort) = true;
        told = true;
        f->conn->Abort();
    }
    DropImageRequests();
    CheckDone();
}

void BrowserFetcher::CheckDone()
{
    if (ViewerProcessing && ViewerProcessing())
        return;
    if (DocumentsLoading() == 0 && m_active.empty()) {
        if (EnterReady)
            EnterReady();
        ReloadPending = false;
        // A page cut short (or shown in part) is not said to be done.
        if (SetStatus2)
            SetStatus2(DocumentCut && DocumentCut() ? QStringLiteral("INCOMPLETE") : QStringLiteral("DONE"));
    }
}

} // namespace pellom
