// The browser window's side of the viewer's requests: documents (GET with a
// query, form POST) with the cache, cookies, proxy, basic authentication
// retried through the credentials dialog, redirections and error pages;
// and images, local ones at once and HTTP ones in the background, at most
// ten at a time, handed to their viewer one per 100 ms tick.
//
// The window forwards HtmlHost::getPostRequest, imageRequest and
// viewerClear here and shows what the hooks report.
#pragma once
#include "browser/cookies.h"
#include "browser/diskcache.h"
#include "browser/urlcon.h"
#include "browser/html/htmlview.h"
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>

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

    // Window state.
    QString BaseURL, NewLocation, Realm;
    QString ProxyHost, ProxyPort = QStringLiteral("80");
    bool ReloadPending = false;
    bool AbortRequested = false;
    int ImagesTotal = 0, ImagesDone = 0;
    // When set, the configuration program's check: a document whose type
    // holds neither "text/" nor "image" is refused.
    bool CheckContentType = false;
    // The header trace ("Monitor.txt"); nothing is written when not open.
    void OpenTrace(const QString& fileName);
    bool TraceOpen() const;

    // Hooks for the window.
    std::function<void(const QString&)> SetStatus1, SetStatus2;
    std::function<void(int percent)> SetGauge;
    std::function<void()> EnterBusy, EnterReady;
    std::function<bool()> ViewerProcessing; // the frame browser is processing a document

    // HtmlHost parts. GetPostRequest throws ESpecialException or
    // EContentTypeError for the window to show; other failures become the page.
    void GetPostRequest(html::HtmlView* sender, bool isGet, const QString& url, const QString& query, bool reload,
                        QString& newUrl, html::DocKind& docType, QByteArray& stream);
    html::ImageAnswer GetImageRequest(html::HtmlView* sender, const QString& src, QByteArray& stream);
    void ViewerClear(html::HtmlView* viewer);

    void Abort(); // Stop: abort the document and drop all images
    void DropImageRequests();
    void StartImageDownloads();
    void CheckDone();
    int PendingCount() const { return int(m_pending.size()); }
    int ActiveCount() const { return int(m_active.size()); }
    int FinishedCount() const { return int(m_finished.size()); }
    static constexpr int kMaxActiveImages = 10;
    static constexpr int kImageTickMs = 100;

    // A remote page may not pull local ("file:") documents or images.
    static bool MayLoad(const QString& pageUrl, const QString& target);
    // The same for a request of the viewer: what the user asks always loads.
    static bool MayLoad(const html::RequestOrigin& origin, const QString& target);
    // The cookie rules for a request of the viewer.
    static CookieRequest CookieRequestFor(const html::RequestOrigin& origin, bool isGet);
    // Documents and images above this size are cut off and not shown
    // (daily HTML logs of busy days stay below it).
    static constexpr qint64 kMaxDocumentBytes = qint64(32) << 20;

private:
    struct ImageDownload;
    TDiskCache* m_cache;
    TCookieList* m_cookies;
    TAuthForm* m_auth;
    std::unique_ptr<TURLConnection> m_connection;
    std::list<std::unique_ptr<ImageRec>> m_pending, m_finished;
    std::list<std::unique_ptr<ImageDownload>> m_active;
    QTimer m_timer;
    std::unique_ptr<QFile> m_trace;
    bool m_firstTry = true;
    bool m_stopped = false; // Stop was pressed: no more parts of that page
    QString m_contentTypeError;
    QString m_requestUrl; // address of the request being fetched (credentials scope)
    void HeaderData();
    std::function<QString(const QString&)> CookieProviderFor(CookieRequest request);
    bool AskCredentials();
    void ImageRequestDone(ImageDownload* download, int error);
    void TimerTick();
    void Progress(qint64 done, qint64 total);
};

} // namespace pellom
