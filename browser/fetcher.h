// The browser window's side of the viewer's requests: documents (GET with a
// query, form POST) with the cache, cookies, proxy, basic authentication
// retried through the credentials dialog, redirections and error pages;
// and images, local ones at once and HTTP ones in the background, at most
// ten at a time, handed to their viewer one per 100 ms tick.
//
// The window forwards HtmlHost::getPostRequest, imageRequest and
// viewerClear here and shows what the hooks report.
//
// A document request that comes while others are still arriving (a click
// during a load, frames refreshing at once) never waits for them and is
// never refused: a page for the window, or for the frame another request
// loads into, ends that request quietly; other frames load side by side.
// A refresh, which nobody clicked, never ends a load the user started: it
// is dropped when that load will replace its page.
#pragma once
#include "browser/cookies.h"
#include "browser/diskcache.h"
#include "browser/urlcon.h"
#include "browser/html/htmlview.h"
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

namespace pellom {

class TAuthForm;

// An error the window shows in a plain message box ("Abort on user
// request", "Unsupported protocol: x").
class ESpecialException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EContentTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A request that a later one replaced: nothing to show, nothing to say.
class ESupersededLoad : public std::runtime_error {
public:
    ESupersededLoad() : std::runtime_error("superseded") { }
};
// The window was sent to a document that is no page, text or image (a
// program, an archive): it is offered as a download instead.
class EDownloadOffer : public std::runtime_error {
public:
    EDownloadOffer(QString address, QString type, QStringList from)
        : std::runtime_error("download"), url(std::move(address)), contentType(std::move(type)),
          documents(std::move(from))
    { }
    QString url, contentType;
    QStringList documents; // the pages behind the request
};

struct ImageRec {
    QPointer<html::HtmlView> viewer;
    html::HtmlView* viewerKey = nullptr; // identity, also after destruction
    QString source;
    QString url;
    QStringList documents; // the viewer's documentChain() when asked
    QByteArray stream;
};

class BrowserFetcher : public QObject {
    Q_OBJECT
public:
    // cache and cookies are not owned.
    BrowserFetcher(TDiskCache* cache, TCookieList* cookies, TAuthForm* auth, QObject* parent = nullptr);
    ~BrowserFetcher() override;

    // Window state. NewLocation: the address the last document was
    // redirected to (empty when it came from where it was asked).
    QString BaseURL, NewLocation, Realm;
    QString ProxyHost, ProxyPort = QStringLiteral("80");
    bool ReloadPending = false;
    bool AbortRequested = false;
    int ImagesTotal = 0, ImagesDone = 0;
    // When set, the configuration program's check: a document whose type
    // holds neither "text/" nor "image" is refused.
    bool CheckContentType = false;
    // A request without progress for this long ends with an error page;
    // one not done this long after it started ends too (what came is
    // shown, saying it is cut short).
    int TransferTimeoutMs = TURLConnection::kTransferTimeoutMs;
    int LoadDeadlineMs = TURLConnection::kLoadDeadlineMs;
    // The window tells that the next request of viewer is its refresh.
    void RefreshFollows(html::HtmlView* viewer) { m_refreshing = viewer; }
    // The header trace ("Monitor.txt"); nothing is written when not open.
    void OpenTrace(const QString& fileName);
    bool TraceOpen() const;

    // Hooks for the window.
    std::function<void(const QString&)> SetStatus1, SetStatus2;
    std::function<void(int percent)> SetGauge;
    std::function<void()> EnterBusy, EnterReady;
    std::function<bool()> ViewerProcessing; // the frame browser is processing a document
    std::function<bool()> DocumentCut;      // what the window shows is not all of its documents

    // HtmlHost parts. GetPostRequest throws ESpecialException or
    // EContentTypeError for the window to show; other failures become the page.
    void GetPostRequest(html::HtmlView* sender, bool isGet, const QString& url, const QString& query, bool reload,
                        QString& newUrl, html::DocKind& docType, QByteArray& stream);
    html::ImageAnswer GetImageRequest(html::HtmlView* sender, const QString& src, QByteArray& stream);
    void ViewerClear(html::HtmlView* viewer);

    void Abort(); // Stop: abort the documents and drop all images
    void DropImageRequests();
    void StartImageDownloads();
    void CheckDone();
    int DocumentsLoading() const; // document requests still arriving
    int PendingCount() const { return int(m_pending.size()); }
    int ActiveCount() const { return int(m_active.size()); }
    int FinishedCount() const { return int(m_finished.size()); }
    static constexpr int kMaxActiveImages = 10;
    static constexpr int kImageTickMs = 100;

    // What a page may open, by every route (link, new window, refresh,
    // frame, form, style sheet, image): web (http, https) addresses; a
    // local page (file:, res:) also local ones. Nothing else: no other
    // scheme, and nothing a page names is taken for a local path.
    static bool MayLoad(const QString& pageUrl, const QString& target);
    // The same for a request of the viewer: what the user asks always loads.
    static bool MayLoad(const html::RequestOrigin& origin, const QString& target);
    // Why a page may not open target ("Access to local files is not
    // allowed from", "Only http and https addresses are opened from").
    static QString RefusalText(const QString& target);
    // The cookie rules for a request of the viewer.
    static CookieRequest CookieRequestFor(const html::RequestOrigin& origin, bool isGet);
    // Whom a request is for (Sec-Fetch-Site, Referer, Origin), with the
    // referrer policies of the pages this fetcher has loaded.
    RequestInitiator InitiatorFor(const QStringList& documents) const;
    // Documents and images above this size are cut off and not shown
    // (daily HTML logs of busy days stay below it).
    static constexpr qint64 kMaxDocumentBytes = qint64(32) << 20;

private:
    struct ImageDownload;
    struct DocumentFetch;
    TDiskCache* m_cache;
    TCookieList* m_cookies;
    TAuthForm* m_auth;
    std::vector<DocumentFetch*> m_fetches; // document requests on the stack, innermost last
    std::list<std::unique_ptr<ImageRec>> m_pending, m_finished;
    std::list<std::unique_ptr<ImageDownload>> m_active;
    QTimer m_timer;
    std::unique_ptr<QFile> m_trace;
    bool m_stopped = false; // Stop was pressed: no more parts of that page
    html::HtmlView* m_refreshing = nullptr;
    // Referrer policies the pages named (by address), newest last.
    // When each view's page was asked for (m_clock's time), for its sheets.
    QElapsedTimer m_clock;
    QHash<const html::HtmlView*, qint64> m_pageStarted;
    QHash<QString, ReferrerPolicy> m_policies;
    QStringList m_policyOrder;
    void RememberPolicy(const QStringList& addresses, ReferrerPolicy policy);
    void HeaderData(DocumentFetch& f);
    void HeaderEnd(DocumentFetch& f);
    bool Supersede(html::HtmlView* sender, const html::RequestOrigin& origin, bool automatic);
    void Fetch(DocumentFetch& f, bool isGet, const QString& u, const QString& query, bool part, QByteArray& page,
               DocKind& docType, bool& failed);
    std::function<QString(const QString&)> CookieProviderFor(CookieRequest request);
    std::function<HeaderList(const QStringList&, bool)> HeaderProviderFor(const QStringList& documents) const;
    bool AskCredentials(DocumentFetch& f);
    void ImageRequestDone(ImageDownload* download, int error);
    void TimerTick();
    void Progress(qint64 done, qint64 total);
};

} // namespace pellom
