// The layout process's work: a document decoded, cut to the limits, laid
// out with litehtml and drawn into a LayoutResult. It keeps the last few
// documents, so a new width or new image sizes only lay them out again.
//
// Before the layout, the shapes it is known to be slow on are cut: style
// selectors that would try too many ancestors (stylecut.h), floats past
// kMaxFloats (the rest stay in the flow), numbered markers of lists longer
// than kMaxNumberedItems (they get discs; each number counts its list
// again) and, in the page's markup, spans, list counters and sizes past
// their bounds (pageprune.h). Whatever else a page costs is bounded by the
// processor time the window gives the process.
#pragma once
#include "browser/html/layoutmodel.h"

#include <functional>
#include <list>
#include <map>
#include <memory>

namespace pellom::html {

inline constexpr int kMaxFloats = 256;
inline constexpr int kMaxNumberedItems = 1000;

class LayoutEngine {
public:
    // Asked for a style sheet (absolute address); false: there is none.
    using AskSheet = std::function<bool(const QString& url, bool printing, QString& css, QString& baseUrl)>;
    explicit LayoutEngine(AskSheet ask);
    ~LayoutEngine();
    LayoutEngine(const LayoutEngine&) = delete;
    LayoutEngine& operator=(const LayoutEngine&) = delete;

    LayoutResult Run(const LayoutRequest& request);

    // The markup a source is laid out from; budgetMs: what the layout with
    // the page's styles was allowed (its note says so).
    static QByteArray Markup(const LayoutSource& source, LayoutStyle style, int budgetMs, PreparedPage* page = nullptr);

private:
    struct Document;
    AskSheet ask_;
    std::list<std::unique_ptr<Document>> docs_; // most recent first
    Document& Open(const LayoutRequest& request);
};

} // namespace pellom::html
