// HtmlView: the HTML viewer and frame browser of the suite's browsers.
//
// API overview
// - HtmlView is a QWidget that shows one document: HTML 3.2/4-era markup
//   with simple CSS (laid out by litehtml), plain text or a single image.
//   A document holding a <FRAMESET> turns the view into a frame container:
//   each <FRAME> becomes a child HtmlView (frameName() gives its NAME) and
//   links with a TARGET load into the frame of that name.
// - The viewer fetches nothing itself. Every document, frame, style sheet
//   and image is asked of the HtmlHost set with setHost():
//     getPostRequest()  a document (synchronous; also form GET and POST)
//     imageRequest()    an image: bytes now, none, or Later; a later image is
//                       handed in with insertImage() and the page re-laid out
//     viewerClear()     a view is emptied; the host drops its pending images
//   and is told about hotSpotCovered/hotSpotClick (links, with a handled
//   flag), titleChanged, historyChanged, metaRefresh (with a handled flag),
//   blankWindowRequest (TARGET=_blank), processing and rightClick.
//   While the host answers getPostRequest(), requestOrigin() tells whom the
//   document is for (the user, a page's link, form or refresh, a frameset,
//   a style sheet); documentChain() names a view's page and those around it.
// - Layout: the view never lays a page out itself. Each document goes to
//   a layout process (layoutclient.h) with a budget of processor time;
//   the view paints what comes back and stays free meanwhile, so Stop, a
//   close, a typed address or scrolling are answered while a page is laid
//   out. A page over the budget is laid out again without its own styles
//   (a note at its top says so); over it again, it is not shown and a
//   notice says why. isProcessing() holds from a load's start until the
//   window's documents are shown; stop() ends the layouts still due.
// - Bounds: the tree parsed from a page nests at most 256 elements deep
//   (8 tables); a page lays out at most 64 000 elements and words (1.5 MB
//   of markup) and 2000 form fields, the rest giving way to a note; an
//   image is decoded up to 16 million pixels and a window's images up to
//   64 million (the rest stay placeholders), judged from the header and
//   decoded off the window's thread (a JPEG of over 100 scans isn't); a
//   page imports at most 64 style sheets, 8 deep; a window loads at most
//   32 frames of framesets.
//   stats() tells what the shown document cost.
// - Navigation: loadUrl(), submit() for forms, reload(), goBack(),
//   goForward(), setHistoryIndex(); history() lists addresses and titles.
// - Text: find(), selectAll(), copy(), selectedText(); textRuns() gives the
//   laid-out words with their boxes (used by tests and by find).
// - Printing and preview: print() lays a copy of the document out for a
//   page, counts the pages, then draws the asked ones one at a time;
//   renderPages() returns them all.
// The host must outlive the view, or be detached first with setHost(nullptr)
// (a view tells its host viewerClear() when it is destroyed).
// Addresses handed to the host are absolute (resolved against the document
// address); image sources are passed as written in the page, resolved.
#pragma once
#include <QByteArray>
#include <QColor>
#include <QList>
#include <QMargins>
#include <QPicture>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

namespace pellom::html {

// The document kinds of the browsers: 0 HTML, 1 text, 2 image.
enum class DocKind { Html = 0, Text = 1, Image = 2 };

enum class ImageAnswer {
    None,  // no image: the placeholder stays
    Ready, // data holds the image now
    Later  // the host hands it in with insertImage() (or never)
};

// Who a document request is made for; the host decides cookies and local
// files by it. Valid while the host answers getPostRequest().
struct RequestOrigin {
    enum Kind {
        User,       // typed, opened, history, reload: the user asked
        Navigation, // a link, form or refresh of a page loads the window
        Frame,      // a frame's document (its frameset, or a link into it)
        Subresource // a style sheet of a page
    };
    Kind kind = User;
    // Addresses of the documents behind the request, innermost first: the
    // page of the link, form or refresh, and the frames it sits in; for a
    // frame or a style sheet the documents around it.
    QStringList documents;
};

// What the shown document cost; tests and the benchmark read it.
struct DocumentStats {
    int elements = 0;         // laid out
    int depth = 0;            // deepest element, <html> being 1
    int tableDepth = 0;       // tables inside tables
    int parsedDepth = 0;      // of the tree first parsed from the page
    int controls = 0;         // form fields made
    int controlsLeftOut = 0;  // past the limit
    qint64 imagePixels = 0;   // decoded for this view
    int imagesLeftOut = 0;    // too large (or too costly) to decode
    int imagesDecoding = 0;   // decodes still under way
    qint64 shownBytes = 0, totalBytes = 0; // of the page's markup
    bool endCut = false;      // its end is not shown
    bool nestingCut = false;  // elements past the nesting limits left out
    int styleSheets = 0;      // fetched for it
    int sheetsLeftOut = 0;    // cut short on their way
    // The layout: shown without the page's styles (over the budget with
    // them), not shown at all, and what was cut before it.
    bool unstyled = false;
    bool notLaidOut = false;
    bool arrivedCut = false; // the document itself arrived cut short
    int layoutAttempts = 0;
    int selectorsLeftOut = 0, floatsStopped = 0, listsPlain = 0;
    qint64 layoutCpuMs = 0; // processor time the layouts of it took
};

// A print of the shown document (HtmlView::print()).
struct PrintRequest {
    QSize pageSize;
    QMargins margins; // the content stays inside
    int first = 1, last = 9999; // pages to draw, 1-based
    // Told the number of pages before any is drawn; false: draw none.
    std::function<bool(int pages)> counted;
    // Each page drawn, in order; false stops.
    std::function<bool(int page, const QPicture& picture)> drawn;
};

struct HistoryEntry {
    QString url;
    QString title;
};

// One laid-out word (or run of text) with its box in document coordinates.
struct TextRun {
    QString text;
    QRect box;
};

// What lies under a point (right click).
struct HitInfo {
    QString linkUrl;  // absolute, with its "#" anchor
    QString imageSrc; // absolute
    bool imageLoaded = false;
    QString word;
};

class HtmlView;

class HtmlHost {
public:
    virtual ~HtmlHost() = default;
    // A document for viewer. isGet false: a form POST whose body is query.
    // isGet with a query: a form GET (the host appends "?" + query).
    // Returns false when there is nothing to show (the host has told the
    // user); newUrl, when set, is the address the document really came from
    // (a redirection).
    virtual bool getPostRequest(HtmlView* viewer, bool isGet, const QString& url, const QString& query, bool reload,
                                QString& newUrl, DocKind& kind, QByteArray& data) = 0;
    virtual ImageAnswer imageRequest(HtmlView* /*viewer*/, const QString& /*src*/, QByteArray& /*data*/)
    {
        return ImageAnswer::None;
    }
    // The viewer drops its document (a new load, clear(), destruction):
    // images still owed to it must not be handed in any more.
    virtual void viewerClear(HtmlView* /*viewer*/) { }
    // Mouse over a link (empty url: left it).
    virtual void hotSpotCovered(HtmlView* /*viewer*/, const QString& /*url*/, const QString& /*target*/) { }
    // A link was clicked; set handled to stop the viewer following it.
    virtual void hotSpotClick(HtmlView* /*viewer*/, const QString& /*url*/, const QString& /*target*/,
                              bool& /*handled*/)
    { }
    virtual void titleChanged(HtmlView* /*top*/, const QString& /*title*/) { }
    virtual void historyChanged(HtmlView* /*top*/) { }
    // A <META HTTP-EQUIV="refresh"> timer ran out; handled stops the load.
    virtual void metaRefresh(HtmlView* /*viewer*/, const QString& /*url*/, bool& /*handled*/) { }
    virtual void blankWindowRequest(HtmlView* /*viewer*/, const QString& /*url*/) { }
    // The top view starts (true) or ends (false) processing a document.
    virtual void processing(HtmlView* /*top*/, bool /*busy*/) { }
    virtual void rightClick(HtmlView* /*viewer*/, const HitInfo& /*hit*/, const QPoint& /*globalPos*/) { }
};

class Canvas;

class HtmlView : public QWidget {
    Q_OBJECT
public:
    explicit HtmlView(QWidget* parent = nullptr);
    ~HtmlView() override;

    void setHost(HtmlHost* host); // not owned; children share the top's host
    HtmlHost* host() const;

    // Look.
    void setDefaultFont(const QString& family, int pixelSize = 16);
    void setDefaultPreFont(const QString& family);
    void setDefaultBackground(const QColor& colour);
    void setViewImages(bool on);
    bool viewImages() const;
    void setMetaRefreshEnabled(bool on);
    void setHistoryMaxCount(int count);

    // Loading through the host.
    void loadUrl(const QString& url);
    void submit(const QString& url, bool isGet, const QString& query, const QString& target = {});
    void reload();
    // While the host answers getPostRequest(): the charset the response
    // named (its Content-Type), for the document it hands back; and, when
    // the document arrived cut short (a time-out, an early close), why (a
    // style sheet cut short is left out, and the page says so).
    void setDocumentCharset(const QString& charset);
    void setDocumentCut(const QString& reason);
    // Showing data directly (no host call, no history entry).
    void setContent(const QByteArray& data, DocKind kind, const QString& url = {});
    void clear();
    // Ends the layouts still due in this window (Stop): a document not laid
    // out yet shows a notice instead.
    void stop();
    // What the view shows in place of its document (not laid out, stopped);
    // empty when it shows the document.
    QString notice() const;

    // History (kept by the top view).
    bool canGoBack() const;
    bool canGoForward() const;
    void goBack();
    void goForward();
    int historyIndex() const;
    void setHistoryIndex(int index);
    QList<HistoryEntry> history() const;

    QString currentUrl() const;
    QString baseUrl() const; // the document address up to its last '/'
    QString documentTitle() const;
    QString frameName() const;
    // This view's address and those of the frames it sits in, innermost first.
    QStringList documentChain() const;
    // The request being asked of the host (see RequestOrigin).
    RequestOrigin requestOrigin() const;
    HtmlView* topView();
    // The frame that last had the mouse or focus; this view when it has no
    // frames; nullptr when nothing is shown.
    HtmlView* activeViewer();
    QList<HtmlView*> frames() const;
    bool isProcessing() const;
    // A layout of this window's documents is on its way (a first one, or
    // one after images came in or the view changed its width).
    bool layoutPending() const;

    // Images: a Later answer is completed here. Returns false when this view
    // does not show src (any more); data is then not kept.
    bool insertImage(const QString& src, const QByteArray& data);

    // Text.
    bool find(const QString& text, bool matchCase); // next match after the last
    void selectAll();
    void copy() const;
    QString selectedText() const;
    int selectionLength() const;
    QList<TextRun> textRuns() const;
    HitInfo hitAt(const QPoint& viewPos) const;
    QSize documentSize() const;

    // Printing: a copy of the document laid out for pageSize minus margins
    // (the view keeps its own layout), cut into pages between lines; a
    // stretch without text, image or field makes no page, so a page has
    // at most 9999. Each picture is pageSize with its content offset by
    // the margins. Returns the number of pages.
    int print(const PrintRequest& request) const;
    QList<QPicture> renderPages(const QSize& pageSize, const QMargins& margins = {}) const;

    DocumentStats stats() const;

    // Form controls of the shown document, for tests: name -> widget.
    QList<QWidget*> formControls() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;

private:
    friend class Canvas;
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pellom::html
