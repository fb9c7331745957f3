// The browser window's body, shared by the administration browser and the
// configuration program's embedded holder: top bar (address box, Back,
// Forward, Reload, Stop, Save URL, busy sign), the frame browser and the
// status bar with its gauge. It answers the viewer's requests through the
// fetcher, applies the link policy, runs downloads, new windows and
// printing, and keeps the cookie, cache and address files.
#pragma once
#include "browser/downloads.h"
#include "browser/previewlayout.h"
#include "browser/html/htmlview.h"

#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QToolButton;
class QAction;

namespace pellom {
class BrowserFetcher;
class TCookieList;
class TDiskCache;
} // namespace pellom

namespace pellom::browser {

class TDownLoadForm;

struct BrowserOptions {
    QString program = QStringLiteral("PlmBrws"); // names the cache folder
    bool storingCache = false;                   // the configuration program's build stores
    bool checkContentType = false;               // the configuration program's build refuses other types
    bool httpClickBypassesCache = true;          // the administration browser's link clicks
    // Program started for new windows; empty: this program. The embedded
    // browser starts the administration browser beside its program.
    QString newWindowProgram;
};

class BrowserPanel : public QWidget, public html::HtmlHost {
    Q_OBJECT
public:
    explicit BrowserPanel(const BrowserOptions& options, QWidget* parent = nullptr);
    ~BrowserPanel() override;

    // Frees the panel now, or, while one of its own waits (a fetch, a
    // download) is on the stack, aborts it, leaves its parent at once and
    // frees itself when that wait has returned. Nothing is shown any more.
    void DeleteWhenIdle();
    // The window closes: every fetch and layout ends, and nothing asks or
    // tells the user anything any more (the program is ending).
    void Close();

    // Controls (names as the window has them).
    QWidget* Panel1 = nullptr;
    QToolButton *BackButton = nullptr, *FwdButton = nullptr, *ReloadButton = nullptr, *CancelButton = nullptr,
                *SaveURL = nullptr;
    QComboBox* URLComboBox = nullptr;
    QLabel* loop = nullptr;
    html::HtmlView* FrameBrowser = nullptr;
    QWidget* Panel2 = nullptr;
    QLabel *Status1 = nullptr, *Status2 = nullptr, *Status3 = nullptr;
    QProgressBar* Gauge = nullptr;
    QMenu* PopupMenu = nullptr;
    QAction *SaveImageAs = nullptr, *OpenInNewWindow = nullptr;

    // Opens the address in the address box (Enter, the control page's call).
    void GetButtonClick();
    // The same, queued: runs after the caller has returned.
    void PostOpenAddress();
    // Queued downloads of a link (pages: the documents behind it): to a
    // file the user chooses (the dialog starts in the download folder); a
    // log, capped in size, is shown by the desktop once it arrived whole.
    void PostDownload(const QString& url, const QStringList& pages = {});
    void PostDownloadLog(const QString& url, const QStringList& pages = {});
    // Opens a local file (open dialog, drop); LastLocalFile follows.
    void OpenLocalFile(const QString& path);
    QString LastLocalFile; // the document after the last local file opened
    // Where the open dialog starts: the folder of LastLocalFile, else the
    // program's folder.
    QString OpenFolder() const;
    void OpenInNewBrowser(const QString& address);

    void BackClick();
    void FwdClick();
    void ReloadClick();
    void CancelButtonClick();
    void SaveURLClick();
    // Options > Clear Cookies: every cookie goes, the file is rewritten.
    void ClearCookies();
    bool FindNext(const QString& text, bool matchCase);
    void EraseCache();
    void SetViewImages(bool on);

    // Pages from..to of the active viewer for preview and printing, each
    // handed to made as it is drawn (false from made stops). onPage(0)
    // comes before the pages are counted, onPage(n) after page n is made
    // (true stops). More than kAskAbovePages pages are first put to
    // AskManyPages. False when the user chose to make none.
    using PageSink = std::function<bool(int page, const QPicture& picture)>;
    bool MakePages(const PageEvent& onPage, int from, int to, const PageSink& made) const;
    // The paper of preview and printing.
    static PaperInfo Paper();
    // All pages of the active viewer (the many asked about first).
    PageSet RenderPages(const PageEvent& onPage) const;
    PageDecoration PrintDecoration() const; // header and footer of each page
    bool HasActiveViewer() const;

    QString ProxyHost() const;
    QString ProxyPort() const;
    void SetProxy(const QString& host, const QString& port);
    QString BaseURL() const;
    QString CacheFolder() const { return cacheFolder_; }
    QString NewWindowProgram() const;
    bool TraceOpen() const;
    BrowserFetcher& Fetcher() { return *fetcher_; }
    TCookieList& Cookies() { return *cookies_; }

    // Seams (tests replace them; none blocks by default except dialogs).
    std::function<bool(const QString& program, const QStringList& args)> StartProcess;
    std::function<void(const QUrl&)> OpenWithDesktop;
    std::function<QString(const QString& folder, const QString& name)> AskSaveFile;
    std::function<void(const QString&)> ShowMessage; // plain message box
    std::function<void(const QString&)> ShowError;   // error box
    std::function<bool(TDownLoadForm&)> RunDownload; // shows the dialog, true on success
    // How many of a document's pages to make when there are more than
    // kAskAbovePages: all, the first kAskAbovePages or none (0).
    std::function<int(int pages)> AskManyPages;
    QString LastLogDownload;                         // target of the last log download (tests, status)
    qint64 MaxLogBytes = kMaxLogDownloadBytes;      // a larger log is not downloaded

signals:
    void documentTitleChanged(const QString& title);
    void browserHistoryChanged();

protected:
    // HtmlHost.
    bool getPostRequest(html::HtmlView* viewer, bool isGet, const QString& url, const QString& query, bool reload,
                        QString& newUrl, html::DocKind& kind, QByteArray& data) override;
    html::ImageAnswer imageRequest(html::HtmlView* viewer, const QString& src, QByteArray& data) override;
    void viewerClear(html::HtmlView* viewer) override;
    void hotSpotCovered(html::HtmlView* viewer, const QString& url, const QString& target) override;
    void hotSpotClick(html::HtmlView* viewer, const QString& url, const QString& target, bool& handled) override;
    void titleChanged(html::HtmlView* top, const QString& title) override;
    void historyChanged(html::HtmlView* top) override;
    void blankWindowRequest(html::HtmlView* viewer, const QString& url) override;
    void processing(html::HtmlView* top, bool busy) override;
    void metaRefresh(html::HtmlView* viewer, const QString& url, bool& handled) override;
    void rightClick(html::HtmlView* viewer, const html::HitInfo& hit, const QPoint& globalPos) override;

    bool eventFilter(QObject* watched, QEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void EnterBusy();
    void EnterReady();
    void DownloadTo(const QString& url, const QString& target, bool showLog, const QStringList& pages);
    // The address box shows the address of the document shown.
    void ShowAddress();
    void SaveImage();
    // A web page's address of a local file: refused, and said so.
    bool RefusedFrom(const QStringList& pages, const QString& address);

    // Counts the panel's own calls that wait in an event loop.
    struct Waiting {
        explicit Waiting(BrowserPanel* p);
        ~Waiting();
        BrowserPanel* panel;
    };
    void Tell(const std::function<void(const QString&)>& box, const QString& text);

    BrowserOptions options_;
    int waiting_ = 0;
    bool deletePending_ = false;
    QString cacheFolder_;
    std::unique_ptr<TDiskCache> cache_;
    std::unique_ptr<TCookieList> cookies_;
    std::unique_ptr<BrowserFetcher> fetcher_;
    QString imageURL_, linkURL_;
    QStringList linkPages_; // the documents of the last link clicked
    bool destroying_ = false;
    bool closing_ = false;
};

} // namespace pellom::browser
