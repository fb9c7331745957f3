// What goes to the layout process and what comes back. The viewer's window
// never lays a page out itself: it hands the document (as it arrived) to a
// PlmLayout process, which decodes it, cuts it to the limits, matches its
// styles, lays it out and draws it into a list of drawing commands; the
// window paints that list, places its form fields over the boxes named
// and finds links, images and anchors by their boxes.
#pragma once
#include "browser/html/pageprune.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRect>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <vector>

namespace pellom::html {

// A document as it goes to be laid out.
struct LayoutSource {
    quint64 docId = 0;     // one per document shown
    QByteArray bytes;      // its start as received (all of it when small)
    qint64 totalBytes = 0; // the size of the whole document
    quint8 kind = 0;       // DocKind
    QString charset;       // named by the response
    QString url;           // the document's address
    PageLimits limits;
    QString fontFamily, preFamily;
    int fontSize = 16;
    QString controlFamily; // the font family of the window's form fields
    QString cutReason;     // set: the document arrived cut short; why
    QString sheetNote;     // set: style sheets were left out; which and why
};

// How much of a page's own styling is laid out: all of it, or none (the
// page took more than the budget with it).
enum class LayoutStyle : quint8 { Full = 0, Unstyled = 1 };

// What the window knows of an image (by its absolute address).
struct ImageSize {
    enum State : quint8 { Placeholder = 0, Loaded = 1, TooLarge = 2 } state = Placeholder;
    qint32 width = 0, height = 0;
};

struct LayoutRequest {
    enum Op : quint8 { Screen = 0, Print = 1 };
    quint64 id = 0;
    Op op = Screen;
    LayoutStyle style = LayoutStyle::Full;
    LayoutSource source;
    // Screen: the room the view has, and the width its scroll bar takes.
    int viewportWidth = 800, viewportHeight = 600, scrollBarWidth = 16;
    int printWidth = 0;
    QHash<QString, ImageSize> images;
    // Processor time this request may take in the layout process.
    int budgetMs = 0;
};

// One command of a drawn page, in document coordinates.
struct DrawItem {
    enum Kind : quint8 {
        Text,     // runs[index] in fonts[font] and colour
        Fill,     // box in colour; flag: the page's own background
        Image,    // images[index] (a background or an <img>)
        Marker,   // a list marker of type index in box
        ClipPush, // drawing stays inside box until the matching ClipPop
        ClipPop
    };
    Kind kind = Fill;
    bool flag = false;
    QRect box;
    QRgb colour = 0;
    qint32 index = 0;
    qint32 font = 0;
};

struct FontInfo {
    QStringList families;
    qint32 pixelSize = 16, weight = 400, ascent = 0;
    bool italic = false, underline = false, strikeOut = false, overline = false;
};

struct TextBox {
    QString text;
    QRect box;
    bool space = false;
};

// An image drawn: a background's tiles or a whole <img>.
struct ImagePaint {
    QString src; // absolute
    QRect clip;  // the area drawn into
    QPoint position;
    QSize size;        // of one tile; empty: the image's own
    quint8 repeat = 0; // litehtml::background_repeat
    // An <img> still on its way (or missing, or too large) shows a frame.
    bool placeholderFrame = false;
};

struct OptionInfo {
    QString label, value;
    bool selected = false, disabled = false;
};

// A form field in document order.
struct ControlInfo {
    QString tag, type, name, value;
    QString text; // a textarea's
    QList<OptionInfo> options;
    bool readOnly = false, disabled = false, checked = false;
    qint32 maxLength = -1;
    qint32 form = -1; // index into forms
    QRect box;        // empty: not shown
};

struct FormInfo {
    QString action, method, target;
    bool fieldsLeftOut = false;
    QRect noteBox;
};

// A <button> (it submits its form).
struct ButtonInfo {
    QRect box;
    qint32 form = -1;
    QString type, name, value;
};

struct LinkInfo {
    QString href, target; // as written
};

struct AreaInfo {
    QRect box;
    qint32 index = 0; // into links, or into imageSources
};

struct FrameNode {
    bool isSet = false;
    bool cols = false;
    QStringList sizes;
    QString name, src; // a frame's, as written
    QList<FrameNode> children;
};

struct AnchorInfo {
    QString key; // a name or an id
    qint32 y = 0;
};

// What a layout gave.
struct LayoutResult {
    quint64 docId = 0;
    LayoutStyle style = LayoutStyle::Full;
    QSize size; // the laid-out document
    qint32 layoutWidth = 0;
    bool hasPageColour = false;
    QRgb pageColour = 0; // the body's own background
    QString title;       // as written (cleaned by the window)
    QString baseHref;    // a <base href>, as written
    std::vector<DrawItem> items;
    std::vector<FontInfo> fonts;
    std::vector<TextBox> runs;
    std::vector<ImagePaint> images;
    QStringList imageSources; // every image the page uses, in order, absolute
    std::vector<LinkInfo> links;
    std::vector<AreaInfo> linkAreas;  // in document order
    std::vector<AreaInfo> imageAreas; // <img> boxes; index into imgSources
    QStringList imgSources;           // of <img> elements, absolute
    std::vector<ControlInfo> controls;
    std::vector<FormInfo> forms;
    std::vector<ButtonInfo> buttons;
    std::vector<AnchorInfo> anchors;
    QStringList metaRefresh; // contents of <meta http-equiv=refresh>
    bool hasFrameset = false;
    FrameNode frameset;
    // Print: boxes a page edge must not cut, and the form fields' boxes in
    // the order of the screen's controls.
    std::vector<QRect> keep;
    std::vector<QRect> fieldBoxes;
    // What the page cost and what was left out.
    qint32 elements = 0, depth = 0, tableDepth = 0, parsedDepth = 0;
    qint32 nodes = 0, controlCount = 0, controlsLeftOut = 0;
    qint64 shownBytes = 0, totalBytes = 0;
    bool endCut = false, nestingCut = false;
    qint32 selectorsLeftOut = 0, floatsStopped = 0, listsPlain = 0;
    qint64 cpuMs = 0; // processor time the request took
};

// The wire: each message is a 4-byte length, a type byte and its body.
namespace wire {
enum Type : quint8 {
    Request = 'L',   // window -> layout: a LayoutRequest
    Sheet = 'S',     // window -> layout: the answer to NeedSheet
    NeedSheet = 'N', // layout -> window: a style sheet, by its address
    Result = 'R',    // layout -> window: a LayoutResult
    Ready = 'Y'      // layout -> window: started, fonts loaded
};
QByteArray Frame(Type type, const QByteArray& body);
// Takes one whole message off the front of buffer; false when none is in.
bool Take(QByteArray& buffer, Type& type, QByteArray& body);

QByteArray Encode(const LayoutRequest& r);
bool Decode(const QByteArray& body, LayoutRequest& r);
QByteArray Encode(const LayoutResult& r);
bool Decode(const QByteArray& body, LayoutResult& r);

struct SheetAsk {
    quint64 requestId = 0;
    QString url;
    bool printing = false;
};
struct SheetAnswer {
    bool ok = false;
    QString css, baseUrl;
};
QByteArray Encode(const SheetAsk& a);
bool Decode(const QByteArray& body, SheetAsk& a);
QByteArray Encode(const SheetAnswer& a);
bool Decode(const QByteArray& body, SheetAnswer& a);
} // namespace wire

// Exit codes of the layout process.
constexpr int kLayoutExitBudget = 3; // the request took more processor time than its budget
constexpr int kLayoutExitMemory = 4; // it needed more memory than the process may have
constexpr int kLayoutExitProtocol = 5;

} // namespace pellom::html
