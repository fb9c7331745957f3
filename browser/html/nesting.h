// Bounds a page's element nesting before it is parsed: parsing and layout
// cost grows with the depth (much faster with nested tables), so a small
// hostile page could hold the window for minutes.
#pragma once
#include <QByteArray>

namespace pellom::html {

struct NestingLimits {
    int maxDepth = 256; // open elements
    int maxTables = 8;  // tables inside tables
};

// The markup with every start tag past the limits left out, together with
// its end tag and, inside a table left out, the table's own row and cell
// tags. Text always stays. Pages within the limits come back unchanged.
QByteArray LimitNesting(const QByteArray& html, const NestingLimits& limits = {});

} // namespace pellom::html
