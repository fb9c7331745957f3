/*
 * Serializes the layout model with QDataStream and frames it for a pipe between the window and the
 * layout process. Each struct has a pair of << and >> operators that write and read the same
 * fields in the same order. Enums travel as quint8 and ints as qint32 or qint64, and reading maps
 * an enum byte out of range to a default value. Write and Read wrap a lambda in a stream fixed at
 * the Qt_6_0 format, and Read succeeds only if the stream status is still Ok at the end, so a
 * short or corrupt body makes Decode return false. Frame puts a little-endian 4-byte length and a
 * type byte before a body, and Take takes whole messages off the front of a receive buffer.
 */
#include "browser/html/layoutmodel.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>
#include <algorithm>

namespace pellom::html {

namespace {
// Bodies never come near this; a length past it is a broken stream.
constexpr quint32 kMaxMessage = 256u << 20;
} // namespace

// Streams of the model's parts (found by argument lookup from Qt's list
// operators too, so not in an unnamed namespace).

QDataStream& operator<<(QDataStream& s, const PageLimits& l)
{
    // Plain ints go as qint32 and sizes as qint64, so the bytes on the wire are the same whatever
    // width int has. The reader below must use the same types in the same order, or every later
    // field shifts.
    return s << qint64(l.maxBytes) << qint32(l.maxDepth) << qint32(l.maxTables) << qint32(l.maxNodes)
             << qint32(l.maxControls) << l.keepStyles;
}
QDataStream& operator>>(QDataStream& s, PageLimits& l)
{
    // The fields are read into fixed-width locals and then assigned, so a change of a field's C++
    // type doesn't change what is read.
    qint64 bytes = 0;
    qint32 depth = 0, tables = 0, nodes = 0, controls = 0;
    s >> bytes >> depth >> tables >> nodes >> controls >> l.keepStyles;
    l.maxBytes = bytes;
    l.maxDepth = depth;
    l.maxTables = tables;
    l.maxNodes = nodes;
    l.maxControls = controls;
    return s;
}

QDataStream& operator<<(QDataStream& s, const LayoutSource& x)
{
    return s << x.docId << x.bytes << x.totalBytes << x.kind << x.charset << x.url << x.limits << x.fontFamily
             << x.preFamily << qint32(x.fontSize) << x.controlFamily << x.cutReason << x.sheetNote;
}
QDataStream& operator>>(QDataStream& s, LayoutSource& x)
{
    // The font size travels as qint32, matching the writer's qint32(x.fontSize).
    qint32 fontSize = 16;
    s >> x.docId >> x.bytes >> x.totalBytes >> x.kind >> x.charset >> x.url >> x.limits >> x.fontFamily >>
        x.preFamily >> fontSize >> x.controlFamily >> x.cutReason >> x.sheetNote;
    x.fontSize = fontSize;
    return s;
}

QDataStream& operator<<(QDataStream& s, const ImageSize& x)
{
    return s << quint8(x.state) << x.width << x.height;
}
QDataStream& operator>>(QDataStream& s, ImageSize& x)
{
    quint8 state = 0;
    s >> state >> x.width >> x.height;
    // A state byte above TooLarge (for example 7) becomes Placeholder, so a bad byte never yields
    // a State outside the declared ones.
    x.state = state <= ImageSize::TooLarge ? ImageSize::State(state) : ImageSize::Placeholder;
    return s;
}

QDataStream& operator<<(QDataStream& s, const DrawItem& x)
{
    return s << quint8(x.kind) << x.flag << x.box << x.colour << x.index << x.font;
}
QDataStream& operator>>(QDataStream& s, DrawItem& x)
{
    quint8 kind = 0;
    s >> kind >> x.flag >> x.box >> x.colour >> x.index >> x.font;
    // Kind bytes past ClipPop fall back to Fill.
    x.kind = kind <= DrawItem::ClipPop ? DrawItem::Kind(kind) : DrawItem::Fill;
    return s;
}

QDataStream& operator<<(QDataStream& s, const FontInfo& x)
{
    return s << x.families << x.pixelSize << x.weight << x.ascent << x.italic << x.underline << x.strikeOut
             << x.overline;
}
QDataStream& operator>>(QDataStream& s, FontInfo& x)
{
    return s >> x.families >> x.pixelSize >> x.weight >> x.ascent >> x.italic >> x.underline >> x.strikeOut >>
           x.overline;
}

QDataStream& operator<<(QDataStream& s, const TextBox& x)
{
    return s << x.text << x.box << x.space;
}
QDataStream& operator>>(QDataStream& s, TextBox& x)
{
    return s >> x.text >> x.box >> x.space;
}

QDataStream& operator<<(QDataStream& s, const ImagePaint& x)
{
    return s << x.src << x.clip << x.position << x.size << x.repeat << x.placeholderFrame;
}
QDataStream& operator>>(QDataStream& s, ImagePaint& x)
{
    return s >> x.src >> x.clip >> x.position >> x.size >> x.repeat >> x.placeholderFrame;
}

QDataStream& operator<<(QDataStream& s, const OptionInfo& x)
{
    return s << x.label << x.value << x.selected << x.disabled;
}
QDataStream& operator>>(QDataStream& s, OptionInfo& x)
{
    return s >> x.label >> x.value >> x.selected >> x.disabled;
}

QDataStream& operator<<(QDataStream& s, const ControlInfo& x)
{
    return s << x.tag << x.type << x.name << x.value << x.text << x.options << x.readOnly << x.disabled << x.checked
             << x.maxLength << x.form << x.box;
}
QDataStream& operator>>(QDataStream& s, ControlInfo& x)
{
    return s >> x.tag >> x.type >> x.name >> x.value >> x.text >> x.options >> x.readOnly >> x.disabled >> x.checked >>
           x.maxLength >> x.form >> x.box;
}

QDataStream& operator<<(QDataStream& s, const FormInfo& x)
{
    return s << x.action << x.method << x.target << x.fieldsLeftOut << x.noteBox;
}
QDataStream& operator>>(QDataStream& s, FormInfo& x)
{
    return s >> x.action >> x.method >> x.target >> x.fieldsLeftOut >> x.noteBox;
}

QDataStream& operator<<(QDataStream& s, const ButtonInfo& x)
{
    return s << x.box << x.form << x.type << x.name << x.value;
}
QDataStream& operator>>(QDataStream& s, ButtonInfo& x)
{
    return s >> x.box >> x.form >> x.type >> x.name >> x.value;
}

QDataStream& operator<<(QDataStream& s, const LinkInfo& x)
{
    return s << x.href << x.target;
}
QDataStream& operator>>(QDataStream& s, LinkInfo& x)
{
    return s >> x.href >> x.target;
}

QDataStream& operator<<(QDataStream& s, const AreaInfo& x)
{
    return s << x.box << x.index;
}
QDataStream& operator>>(QDataStream& s, AreaInfo& x)
{
    return s >> x.box >> x.index;
}

QDataStream& operator<<(QDataStream& s, const AnchorInfo& x)
{
    return s << x.key << x.y;
}
QDataStream& operator>>(QDataStream& s, AnchorInfo& x)
{
    return s >> x.key >> x.y;
}

QDataStream& operator<<(QDataStream& s, const FrameNode& x)
{
    // The child count goes before the children and is written recursively; ReadFrame reads it back
    // as a signed qint32.
    s << x.isSet << x.cols << x.sizes << x.name << x.src << qint32(x.children.size());
    for (const FrameNode& c : x.children)
        s << c;
    return s;
}
// Reads a frameset tree with depth counted, because the structure is recursive and the reader must
// bound it. Decode(LayoutResult) calls this directly with depth 0 instead of an operator>>.
QDataStream& ReadFrame(QDataStream& s, FrameNode& x, int depth)
{
    qint32 n = 0;
    s >> x.isSet >> x.cols >> x.sizes >> x.name >> x.src >> n;
    // Framesets nest only so deep and hold only so many frames.
    if (n < 0 || n > 100000 || depth > 300) {
        // A count below 0 or above 100000, or a depth past 300, marks the stream corrupt. Read
        // then reports failure for the whole body.
        s.setStatus(QDataStream::ReadCorruptData);
        return s;
    }
    // The loop stops at the first failed read, so a huge claimed count in a short body costs only
    // the bytes that are really there. The child that failed is still appended.
    for (qint32 i = 0; i < n && s.status() == QDataStream::Ok; ++i) {
        FrameNode c;
        ReadFrame(s, c, depth + 1);
        x.children.append(std::move(c));
    }
    return s;
}

template <typename T>
QDataStream& operator<<(QDataStream& s, const std::vector<T>& v)
{
    s << quint32(v.size());
    for (const T& x : v)
        s << x;
    return s;
}
template <typename T>
QDataStream& operator>>(QDataStream& s, std::vector<T>& v)
{
    quint32 n = 0;
    s >> n;
    v.clear();
    // A length is only believed as far as the bytes go.
    v.reserve(std::min<quint32>(n, 1u << 16));
    for (quint32 i = 0; i < n && s.status() == QDataStream::Ok; ++i) {
        T x;
        s >> x;
        v.push_back(std::move(x));
    }
    return s;
}

namespace {

template <typename Fn>
QByteArray Write(const Fn& fn)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    // Both ends pin the Qt_6_0 format, so QString, QRect and similar types have the same byte
    // layout whatever the build's default version is.
    s.setVersion(QDataStream::Qt_6_0);
    fn(s);
    return out;
}

template <typename Fn>
bool Read(const QByteArray& body, const Fn& fn)
{
    QDataStream s(body);
    s.setVersion(QDataStream::Qt_6_0);
    fn(s);
    // Only the stream status is checked; bytes left over after fn are not treated as an error.
    return s.status() == QDataStream::Ok;
}

} // namespace

namespace wire {

QByteArray Frame(Type type, const QByteArray& body)
{
    // For example, a 300-byte body (0x12C) gets the header bytes 2C 01 00 00, then the type byte,
    // for 305 bytes in all.
    QByteArray out(5, Qt::Uninitialized);
    qToLittleEndian<quint32>(quint32(body.size()), out.data());
    out[4] = char(type);
    return out + body;
}

bool Take(QByteArray& buffer, Type& type, QByteArray& body)
{
    // While the header or body is incomplete, the buffer is left as it is. The caller can then
    // append more bytes and call again.
    if (buffer.size() < 5)
        return false;
    const quint32 length = qFromLittleEndian<quint32>(buffer.constData());
    // A length past kMaxMessage (256 MiB) drops the whole buffer and reports type 0, which is none
    // of the wire types. A caller that checks the type against the one it expects then rejects the
    // message.
    if (length > kMaxMessage) {
        type = Type(0);
        body.clear();
        buffer.clear();
        return true; // broken: the caller sees an unknown type
    }
    // The sum is done in 64 bits, so 5 + length can't wrap.
    if (quint64(buffer.size()) < 5 + quint64(length))
        return false;
    type = Type(quint8(buffer[4]));
    body = buffer.mid(5, qsizetype(length));
    // Exactly one message is removed, so bytes of the next message stay at the front.
    buffer.remove(0, 5 + qsizetype(length));
    return true;
}

QByteArray Encode(const LayoutRequest& r)
{
    return Write([&](QDataStream& s) {
        // The image count is followed by key/value pairs in hash order. Decode inserts them into a
        // hash, so the order doesn't matter.
        s << r.id << quint8(r.op) << quint8(r.style) << r.source << qint32(r.viewportWidth) << qint32(r.viewportHeight)
          << qint32(r.scrollBarWidth) << qint32(r.printWidth) << qint32(r.budgetMs) << quint32(r.images.size());
        for (auto it = r.images.begin(); it != r.images.end(); ++it)
            s << it.key() << it.value();
    });
}

bool Decode(const QByteArray& body, LayoutRequest& r)
{
    return Read(body, [&](QDataStream& s) {
        quint8 op = 0, style = 0;
        qint32 vw = 0, vh = 0, sb = 0, pw = 0, budget = 0;
        quint32 images = 0;
        s >> r.id >> op >> style >> r.source >> vw >> vh >> sb >> pw >> budget >> images;
        // Any op byte other than Print decodes as Screen, and any style byte other than Unstyled
        // decodes as Full.
        r.op = op == LayoutRequest::Print ? LayoutRequest::Print : LayoutRequest::Screen;
        r.style = style == quint8(LayoutStyle::Unstyled) ? LayoutStyle::Unstyled : LayoutStyle::Full;
        r.viewportWidth = vw;
        r.viewportHeight = vh;
        r.scrollBarWidth = sb;
        r.printWidth = pw;
        r.budgetMs = budget;
        // Image reading stops at the first failed read. A duplicate key replaces the earlier
        // entry.
        for (quint32 i = 0; i < images && s.status() == QDataStream::Ok; ++i) {
            QString key;
            ImageSize size;
            s >> key >> size;
            r.images.insert(key, size);
        }
    });
}

QByteArray Encode(const LayoutResult& r)
{
    return Write([&](QDataStream& s) {
        // This order must match Decode(LayoutResult) field by field. The frameset, written by the
        // recursive operator<<, comes right after hasFrameset.
        s << r.docId << quint8(r.style) << r.size << r.layoutWidth << r.hasPageColour << r.pageColour << r.title
          << r.baseHref << r.items << r.fonts << r.runs << r.images << r.imageSources << r.links << r.linkAreas
          << r.imageAreas << r.imgSources << r.controls << r.forms << r.buttons << r.anchors << r.metaRefresh
          << r.hasFrameset << r.frameset << r.keep << r.fieldBoxes << r.elements << r.depth << r.tableDepth
          << r.parsedDepth << r.nodes << r.controlCount << r.controlsLeftOut << r.shownBytes << r.totalBytes << r.endCut
          << r.nestingCut << r.selectorsLeftOut << r.floatsStopped << r.listsPlain << r.cpuMs;
    });
}

bool Decode(const QByteArray& body, LayoutResult& r)
{
    return Read(body, [&](QDataStream& s) {
        quint8 style = 0;
        s >> r.docId >> style >> r.size >> r.layoutWidth >> r.hasPageColour >> r.pageColour >> r.title >> r.baseHref >>
            r.items >> r.fonts >> r.runs >> r.images >> r.imageSources >> r.links >> r.linkAreas >> r.imageAreas >>
            r.imgSources >> r.controls >> r.forms >> r.buttons >> r.anchors >> r.metaRefresh >> r.hasFrameset;
        // The frameset is read through ReadFrame at the same place the writer put it, so its
        // nesting and child counts are bounded.
        ReadFrame(s, r.frameset, 0);
        s >> r.keep >> r.fieldBoxes >> r.elements >> r.depth >> r.tableDepth >> r.parsedDepth >> r.nodes >>
            r.controlCount >> r.controlsLeftOut >> r.shownBytes >> r.totalBytes >> r.endCut >> r.nestingCut >>
            r.selectorsLeftOut >> r.floatsStopped >> r.listsPlain >> r.cpuMs;
        // Any style byte other than Unstyled decodes as Full, as in the request.
        r.style = style == quint8(LayoutStyle::Unstyled) ? LayoutStyle::Unstyled : LayoutStyle::Full;
    });
}

QByteArray Encode(const SheetAsk& a)
{
    // The request id travels with the question, but SheetAnswer carries none. An answer is tied to
    // its question only by being the next message the layout process reads.
    return Write([&](QDataStream& s) { s << a.requestId << a.url << a.printing; });
}
bool Decode(const QByteArray& body, SheetAsk& a)
{
    return Read(body, [&](QDataStream& s) { s >> a.requestId >> a.url >> a.printing; });
}
QByteArray Encode(const SheetAnswer& a)
{
    return Write([&](QDataStream& s) { s << a.ok << a.css << a.baseUrl; });
}
bool Decode(const QByteArray& body, SheetAnswer& a)
{
    return Read(body, [&](QDataStream& s) { s >> a.ok >> a.css >> a.baseUrl; });
}

} // namespace wire

} // namespace pellom::html
