// Bounds a page's element nesting before it is parsed: the parser's work
// grows with the depth of its stack of open elements (and layout much
// faster with nested tables), so a small hostile page could hold the window
// for minutes. The markup is read with a model of the HTML parser's stack
// that never counts it shallower than the parser will build it: misnested
// end tags the parser ignores (a cell left open inside a closed <div>),
// formatting elements it re-opens (<p><b></p> repeated) and clones
// (<b><div></b>) all count. The tree the parser then builds is checked
// again (pageprune.h); this pass keeps the parser itself quick.
#pragma once
#include <QByteArray>

namespace pellom::html {

struct NestingLimits {
    int maxDepth = 256; // open elements
    int maxTables = 8;  // tables inside tables
    // Formatting elements (<b>, <font>...) the parser keeps re-opening
    // after a block closed them; each one re-opens at every word.
    int maxReopened = 64;
};

// The markup with every start tag past the limits left out, together with
// its end tag and, inside a table left out, the table's own row and cell
// tags. Text always stays. Pages within the limits come back unchanged.
QByteArray LimitNesting(const QByteArray& html, const NestingLimits& limits = {});

} // namespace pellom::html
