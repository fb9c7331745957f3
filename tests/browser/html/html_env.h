// Shared helpers of the viewer tests: a GUI application, a host that serves
// fixture documents from memory and records what the viewer asks.
#pragma once
#include "browser/html/htmlview.h"
#include "tests/support/qt_app.h"
#include "tests/support/widget_shot.h"
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <functional>
#include <vector>

namespace pellom::testhtml {

// argc and argv are static because QApplication keeps referring to them as long as it exists. The
// application is made once per process and never deleted.
inline void EnsureGuiApp()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "pellom_html_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
}

inline QByteArray ReadSource(const QString& rel)
{
    // A missing file gives an empty array.
    QFile f(QStringLiteral(PELLOM_TEST_SOURCE_DIR "/") + rel);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

using pellom::testsupport::Shot;

// One record per getPostRequest call, in the order the viewer asked.
struct Request {
    bool isGet;
    QString url, query;
};

class FakeHost : public html::HtmlHost {
public:
    QMap<QString, QByteArray> docs;   // url -> document
    QMap<QString, QByteArray> images; // url -> image served at once
    QStringList laterImages;          // urls answered Later
    std::vector<Request> requests;
    QStringList imageRequests, cleared, covered, clicked, refreshed, blank;
    bool handleClicks = false;

    QMap<QString, QString> charsets; // url -> the charset its response names
    std::function<void(const QString& url)> answering; // before each document is answered
    // The request is recorded before the answering hook runs, and that hook may load another page
    // into the viewer. A named charset is set on the viewer before the data is given. An unknown
    // url still succeeds, with a "Not found" page. A ".txt" url is served as text.
    bool getPostRequest(html::HtmlView* viewer, bool isGet, const QString& url, const QString& query, bool, QString&,
                        html::DocKind& kind, QByteArray& data) override
    {
        requests.push_back({isGet, url, query});
        if (answering)
            answering(url);
        if (charsets.contains(url))
            viewer->setDocumentCharset(charsets[url]);
        kind = html::DocKind::Html;
        if (!docs.contains(url)) {
            data = "<html><body>Not found: " + url.toUtf8() + "</body></html>";
            return true;
        }
        data = docs[url];
        if (url.endsWith(QLatin1String(".txt")))
            kind = html::DocKind::Text;
        return true;
    }
    // Ready hands over the bytes. Later leaves the image for a test's insertImage call. None means
    // no image.
    html::ImageAnswer imageRequest(html::HtmlView*, const QString& src, QByteArray& data) override
    {
        imageRequests << src;
        if (images.contains(src)) {
            data = images[src];
            return html::ImageAnswer::Ready;
        }
        return laterImages.contains(src) ? html::ImageAnswer::Later : html::ImageAnswer::None;
    }
    // The viewer's address is recorded as a number.
    void viewerClear(html::HtmlView* v) override { cleared << QString::number(quintptr(v)); }
    void hotSpotCovered(html::HtmlView*, const QString& url, const QString&) override { covered << url; }
    void hotSpotClick(html::HtmlView*, const QString& url, const QString&, bool& handled) override
    {
        clicked << url;
        // handled true keeps the viewer from following the link.
        handled = handleClicks;
    }
    void metaRefresh(html::HtmlView*, const QString& url, bool&) override { refreshed << url; }
    void blankWindowRequest(html::HtmlView*, const QString& url) override { blank << url; }
    QList<bool> processingCalls; // busy true / false, in order
    void processing(html::HtmlView*, bool busy) override { processingCalls << busy; }
    QStringList titles;
    void titleChanged(html::HtmlView*, const QString& title) override { titles << title; }
};

// A small PNG of the given size.
QByteArray Png(int w, int h, QColor colour);

} // namespace pellom::testhtml
