// A page cut to what the viewer lays out: the tree the
// HTML parser builds from it (not its source tags) nests at most maxDepth
// elements and maxTables tables deep (the text inside stays), holds at most
// maxNodes elements and words (the rest of the page gives way to a note; an
// element costs more the deeper it lies),
// and at most maxControls form fields (the rest give way to a note where
// the first of them stood; a form that lost fields is not sent). A field's
// value (an input's, a textarea's text) keeps at most kMaxFieldChars
// characters, and a page's fields kMaxPageFieldChars in all: a field cut
// is read-only and says so, and its form is not sent either.
#pragma once
#include <QByteArray>
#include <QString>

namespace pellom::html {

struct PageLimits {
    qint64 maxBytes = 1536 * 1024; // of UTF-8 markup read at all
    int maxDepth = 256;            // elements, <html> being 1
    int maxTables = 8;
    int maxNodes = 64000; // words, and elements (deeper ones costing more)
    int maxControls = 2000;
    // False: the page's own styles (style elements and attributes, linked
    // sheets) are left out.
    bool keepStyles = true;
};

// Attribute values the layout is slow or wasteful on are brought within
// these: a cell spans at least one and at most so many columns and rows
// (the table's grid grows with their product), a list counts from within
// +-kMaxListNumber, and a size given in an attribute is at most
// kMaxAttributeSize pixels or kMaxPercentage per cent.
inline constexpr int kMaxColSpan = 100;
inline constexpr int kMaxRowSpan = 1000;
inline constexpr int kMaxListNumber = 1000000;
inline constexpr int kMaxAttributeSize = 10000;
inline constexpr int kMaxPercentage = 1000; // of a size given in per cent
// Characters (UTF-16 units) of one field's value, and of a page's fields.
inline constexpr int kMaxFieldChars = 32767;
inline constexpr int kMaxPageFieldChars = 256 * 1024;

struct PreparedPage {
    QByteArray html;     // to lay out: the page itself when nothing was cut
    int parsedDepth = 0; // of the tree the parser built first
    // Of the tree that html parses into.
    int depth = 0, tableDepth = 0, nodes = 0, controls = 0;
    bool nestingCut = false;   // elements past the depth or table limit left out
    bool endCut = false;       // the end of the page left out (note at the end)
    int controlsLeftOut = 0;
    int fieldsCut = 0; // values cut short
    qint64 shownBytes = 0, totalBytes = 0;
};

// The attribute that marks a note of left-out content, and the value it
// has where form fields were left out.
inline constexpr const char* kNotShownAttr = "data-pellom-not-shown";
inline constexpr const char* kFieldsLeftOut = "fields";

// Notes the viewer adds to a page: one at the top of its body, one where
// it ends (a document that arrived cut short says so there).
struct PageNotes {
    QString top, end;
};

// sourceBytes: the size of the whole page when utf8 is only its start
// (read so far), else -1.
PreparedPage PreparePage(const QByteArray& utf8, const PageLimits& limits = {}, qint64 sourceBytes = -1,
                         const PageNotes& notes = {});

// The note's element for text (escaped here).
QByteArray NotShownNote(const QString& text, const char* kind, bool block = true);

} // namespace pellom::html
