/*
 * Prepares a page's HTML for the viewer within PageLimits. PreparePage cuts the UTF-8 source to
 * maxBytes on a character boundary, bounds its nesting with LimitNesting, parses it into a Tree
 * and has Measure sum it into a Shape. When that Shape breaks the limits, the end was cut, or
 * attributes, styles, fields or notes need changing, a Writer serializes the tree again: it leaves
 * out what is past the limits and adds notes, and the result is parsed and measured again, for up
 * to three rounds. A page still nested too deep is reduced to its escaped text inside a pre, and
 * PreparedPage reports what was left out.
 */
#include "browser/html/pageprune.h"
#include "browser/html/nesting.h"

#include <QSet>
#include <gumbo.h>
#include <limits>
#include <vector>

namespace pellom::html {

namespace {

// The parse tree, freed with its owner. Errors aren't recorded: a broken
// page would fill memory with them.
class Tree {
public:
    explicit Tree(const QByteArray& html)
    {
        options_ = kGumboDefaultOptions;
        options_.max_errors = 0;
        out_ = gumbo_parse_with_options(&options_, html.constData(), size_t(html.size()));
    }
    ~Tree()
    {
        if (out_)
            gumbo_destroy_output(&options_, out_);
    }
    // Copies are deleted because the destructor frees the output; two copies would free it twice.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    GumboNode* Document() const { return out_ ? out_->document : nullptr; }

private:
    // Kept as a member because gumbo_destroy_output takes the same options the tree was parsed
    // with.
    GumboOptions options_;
    GumboOutput* out_ = nullptr;
};

// Elements in the SVG or MathML namespaces fail this test, so the Writer never writes them as
// tags, though their children are still walked.
bool IsHtml(const GumboNode* n)
{
    return n->type == GUMBO_NODE_ELEMENT && n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

// Null for text, comment and other leaf nodes, so both walks treat those as having no children.
const GumboVector* Children(const GumboNode* n)
{
    if (n->type == GUMBO_NODE_DOCUMENT)
        return &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT)
        return &n->v.element.children;
    return nullptr;
}

// What an element costs the layout against a word: matching style rules
// and placing it walk its ancestors, so deep elements cost more.
int ElementCost(int depth)
{
    // Worked numbers: depth 1 costs 1, depth 8 costs 3 and depth 256 costs 65. These are in the
    // same units as Words, and both sum into one node budget.
    return 1 + depth / 4;
}

bool IsSpace(char c)
{
    // The HTML whitespace set: space, tab, LF, CR and FF.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Words of a text (what the layout makes boxes of); with limit, the byte
// length of the first limit words in end.
int Words(const char* text, int limit = -1, qsizetype* end = nullptr)
{
    int words = 0;
    bool inWord = false;
    const char* p = text;
    for (; *p; ++p) {
        const bool space = IsSpace(*p);
        if (!space && !inWord) {
            // The loop stops only when word limit+1 begins, so end lands on that word's first
            // byte. For example, "ab cd ef" with limit 2 stops at 'e', giving end 6 and keeping
            // "ab cd ". A limit of -1 never matches, so every word is counted.
            if (words == limit)
                break;
            ++words;
        }
        inWord = !space;
    }
    if (end)
        *end = p - text;
    return words;
}

QByteArray AttrValue(const GumboElement& e, const char* name)
{
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    // An absent attribute gives an empty array.
    return a ? QByteArray(a->value) : QByteArray();
}

// The whole number an attribute value starts with (blanks, sign, digits),
// saturated; where its digits end goes to end. False when there is none.
bool LeadingNumber(const char* v, qint64& number, qsizetype& end)
{
    qsizetype i = 0;
    while (IsSpace(v[i]))
        ++i;
    bool negative = false;
    if (v[i] == '+' || v[i] == '-')
        negative = v[i++] == '-';
    // digits marks where the digits must begin, so a sign with no digits after it gives false.
    const qsizetype digits = i;
    qint64 n = 0;
    for (; v[i] >= '0' && v[i] <= '9'; ++i)
        n = n > (std::numeric_limits<qint64>::max() - 9) / 10 ? std::numeric_limits<qint64>::max()
                                                              : n * 10 + (v[i] - '0');
    if (i == digits)
        return false;
    // For example, "  -12px" gives number -12 and end 5, where 'p' starts.
    number = negative ? -n : n;
    end = i;
    return true;
}

// The bound an attribute's number keeps, by element and attribute; 0: none.
qint64 AttributeBound(GumboTag tag, const QByteArray& name)
{
    // The bound depends on the element as well as the name: a colspan on a div returns 0 and is
    // left alone.
    if (name == "colspan" && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH))
        return kMaxColSpan;
    if (name == "rowspan" && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH))
        return kMaxRowSpan;
    if ((name == "start" && tag == GUMBO_TAG_OL) || (name == "value" && tag == GUMBO_TAG_LI))
        return kMaxListNumber;
    static const QByteArray sizes[] = {"width", "height", "border", "cellpadding", "cellspacing", "hspace", "vspace"};
    for (const QByteArray& s : sizes)
        if (name == s)
            return kMaxAttributeSize;
    return 0;
}

// The attribute's value brought within its bound (a percentage within
// kMaxPercentage); changed tells whether it was. A span is at least 1.
QByteArray BoundedValue(GumboTag tag, const char* name, const char* value, bool& changed)
{
    changed = false;
    const QByteArray attr(name);
    const qint64 bound = AttributeBound(tag, attr);
    qint64 n = 0;
    qsizetype end = 0;
    // A value with no leading number, or an attribute with no bound, is returned unchanged.
    if (bound == 0 || !LeadingNumber(value, n, end))
        return QByteArray(value);
    const bool span = attr == "colspan" || attr == "rowspan";
    // A percentage is checked against kMaxPercentage instead of the attribute's own bound.
    if (value[end] == '%') {
        if (n >= -kMaxPercentage && n <= kMaxPercentage)
            return QByteArray(value);
        changed = true;
        return QByteArray::number(n < 0 ? -kMaxPercentage : kMaxPercentage) + '%';
    }
    // A span's lower end is 1, so colspan="0" or colspan="-3" becomes "1". Other attributes may be
    // as low as -bound.
    const qint64 low = span ? 1 : -bound;
    if (n >= low && n <= bound)
        return QByteArray(value);
    changed = true;
    // A clamped value is only the number: trailing text such as "px" after an out-of-range number
    // is dropped.
    return QByteArray::number(n < low ? low : bound);
}

// A style element, a linked style sheet or a style attribute.
bool IsStyling(const GumboElement& e)
{
    if (e.tag == GUMBO_TAG_STYLE || gumbo_get_attribute(&e.attributes, "style"))
        return true;
    // The rel value is trimmed, lowercased and searched, so "Alternate StyleSheet" counts as
    // styling.
    return e.tag == GUMBO_TAG_LINK && AttrValue(e, "rel").trimmed().toLower().contains("stylesheet");
}

bool OutOfBounds(const GumboElement& e)
{
    // Stops at the first attribute that BoundedValue would change; Measure uses this only to
    // decide whether the page must be rewritten.
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        bool changed = false;
        BoundedValue(e.tag, a->name, a->value, changed);
        if (changed)
            return true;
    }
    return false;
}

bool IsControl(const GumboNode* n)
{
    if (!IsHtml(n))
        return false;
    const GumboElement& e = n->v.element;
    if (e.tag == GUMBO_TAG_SELECT || e.tag == GUMBO_TAG_TEXTAREA)
        return true;
    // Hidden inputs aren't counted as controls; the type value is compared trimmed and lowercased.
    return e.tag == GUMBO_TAG_INPUT && AttrValue(e, "type").trimmed().toLower() != "hidden";
}

// Declared early because FieldChars uses it before its definition below.
qsizetype TextareaChars(const GumboElement& e);

// The characters of a field's value as the page gives it: an input's
// value, a textarea's text; -1 for anything else.
qsizetype FieldChars(const GumboNode* n)
{
    if (!IsHtml(n))
        return -1;
    const GumboElement& e = n->v.element;
    if (e.tag == GUMBO_TAG_INPUT) {
        const GumboAttribute* a = gumbo_get_attribute(&e.attributes, "value");
        // The count is in UTF-16 units, so a character outside the BMP counts as 2. An input with
        // no value counts 0.
        return a ? QString::fromUtf8(a->value).size() : 0;
    }
    return e.tag == GUMBO_TAG_TEXTAREA ? TextareaChars(e) : -1;
}

qsizetype TextareaChars(const GumboElement& e)
{
    qsizetype chars = 0;
    // Only the textarea's direct text children are counted.
    for (unsigned i = 0; i < e.children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(e.children.data[i]);
        if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
            chars += QString::fromUtf8(c->v.text.text).size();
    }
    return chars;
}

// The first chars characters of utf8, not splitting a character.
QByteArray LeftChars(const char* utf8, qsizetype chars)
{
    QString s = QString::fromUtf8(utf8);
    if (chars < s.size()) {
        // If the cut would leave a high surrogate without its pair, one more unit is dropped. For
        // example, "ab" followed by an emoji, cut at 3, gives "ab".
        if (chars > 0 && s[chars - 1].isHighSurrogate())
            --chars;
        s.truncate(std::max<qsizetype>(0, chars));
    }
    return s.toUtf8();
}

// Used so that the rows, cells and sections of a table left out are left out too.
bool IsTablePart(GumboTag t)
{
    switch (t) {
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_COL: return true;
    default: return false;
    }
}

// The Writer writes no end tag for these and gives them no frame.
bool IsVoid(GumboTag t)
{
    switch (t) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_BASEFONT:
    case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMAGE:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_ISINDEX:
    case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_WBR: return true;
    default: return false;
    }
}

// Elements whose text the parser reads raw (no entities, no markup).
bool IsRawText(GumboTag t)
{
    // Inside a written element of these kinds, text is written unescaped. When the element is left
    // out, its text is skipped.
    switch (t) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES: return true;
    default: return false;
    }
}

QByteArray TagName(const GumboElement& e)
{
    if (e.tag == GUMBO_TAG_PLAINTEXT)
        return "pre"; // it would swallow what follows it
    // Known tags come back under their lowercase normalized name.
    if (e.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(e.tag);
    // For an unknown tag, the name is read from the source tag text. An element with no source
    // text gives an empty name, so it is left out.
    GumboStringPiece piece = e.original_tag;
    if (piece.length == 0)
        return {};
    // Narrows the piece from the whole source tag down to just its name.
    gumbo_tag_from_original_text(&piece);
    QByteArray name;
    for (size_t i = 0; i < piece.length; ++i) {
        const char c = piece.data[i];
        // Uppercase letters are lowered; any character outside [a-z0-9-_:.] makes the name empty,
        // so the element is not written while its children still are.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.')
            name += c;
        else if (c >= 'A' && c <= 'Z')
            name += char(c - 'A' + 'a');
        else
            return {};
    }
    // A name must also begin with a letter: "1x" or "-a" is refused.
    return name.isEmpty() || !(name[0] >= 'a' && name[0] <= 'z') ? QByteArray() : name;
}

void Escape(QByteArray& out, const char* text, qsizetype len, bool attribute)
{
    for (qsizetype i = 0; i < len; ++i) {
        const char c = text[i];
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // A double quote is escaped only in attribute values, because those are always written
        // inside double quotes.
        case '"':
            if (attribute) {
                out += "&quot;";
                break;
            }
            [[fallthrough]];
        default: out += c;
        }
    }
}

struct Shape {
    // depth is the deepest element, and tables is the most tables on one path. nodes is a layout
    // cost: the words of the text plus ElementCost for each element.
    int depth = 0, tables = 0, nodes = 0, controls = 0;
    qint64 fieldChars = 0;    // of every field's value
    bool longField = false;   // one past kMaxFieldChars
    bool outOfBounds = false; // attribute values past their bounds
    bool styled = false;      // the page brings styles of its own
};

Shape Measure(GumboNode* document)
{
    Shape s;
    struct Item {
        const GumboNode* node;
        int depth, tables;
    };
    // An explicit stack, so a deep tree doesn't deepen the call stack. The visiting order doesn't
    // matter because only sums and maxima are kept.
    std::vector<Item> todo{{document, 0, 0}};
    while (!todo.empty()) {
        const Item it = todo.back();
        todo.pop_back();
        const GumboNode* n = it.node;
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
            s.nodes += Words(n->v.text.text);
            continue;
        }
        int depth = it.depth, tables = it.tables;
        if (n->type == GUMBO_NODE_ELEMENT) {
            // The document itself is depth 0, so html is 1 and body is 2, the same counting the
            // Writer's Count uses.
            ++depth;
            s.nodes += ElementCost(depth);
            if (n->v.element.tag == GUMBO_TAG_TABLE)
                ++tables;
            if (IsControl(n))
                ++s.controls;
            if (const qsizetype chars = FieldChars(n); chars > 0) {
                s.fieldChars += chars;
                s.longField = s.longField || chars > kMaxFieldChars;
            }
            s.outOfBounds = s.outOfBounds || OutOfBounds(n->v.element);
            s.styled = s.styled || IsStyling(n->v.element);
            s.depth = std::max(s.depth, depth);
            s.tables = std::max(s.tables, tables);
        }
        if (const GumboVector* ch = Children(n))
            for (unsigned i = 0; i < ch->length; ++i)
                todo.push_back({static_cast<const GumboNode*>(ch->data[i]), depth, tables});
    }
    return s;
}

QByteArray Doctype(const GumboDocument& d)
{
    if (!d.has_doctype)
        return {};
    auto quoted = [](const char* s) {
        const QByteArray v(s ? s : "");
        // Single quotes are used when the value holds a double quote, so the identifier can't end
        // its own quoting.
        const char q = v.contains('"') ? '\'' : '"';
        return q + v + q;
    };
    // A doctype with no name is written as html.
    QByteArray out = "<!DOCTYPE " + QByteArray(d.name && *d.name ? d.name : "html");
    const bool pub = d.public_identifier && *d.public_identifier;
    const bool sys = d.system_identifier && *d.system_identifier;
    if (pub)
        out += " PUBLIC " + quoted(d.public_identifier);
    // A system identifier that follows a public one needs no keyword; on its own it takes SYSTEM.
    // For example, a system id "x" alone gives <!DOCTYPE html SYSTEM "x">.
    if (sys)
        out += (pub ? " " : " SYSTEM ") + quoted(d.system_identifier);
    return out + ">";
}

// The page's text, escaped, without its markup.
QByteArray PlainText(GumboNode* document)
{
    QByteArray out;
    std::vector<const GumboNode*> todo{document};
    while (!todo.empty()) {
        const GumboNode* n = todo.back();
        todo.pop_back();
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
            Escape(out, n->v.text.text, qsizetype(qstrlen(n->v.text.text)), false);
            continue;
        }
        // Scripts, styles and similar raw text, along with the title, are not page text, so their
        // subtrees are skipped.
        if (IsHtml(n) && (IsRawText(n->v.element.tag) || n->v.element.tag == GUMBO_TAG_TITLE))
            continue;
        if (const GumboVector* ch = Children(n))
            for (unsigned i = ch->length; i > 0; --i)
                todo.push_back(static_cast<const GumboNode*>(ch->data[i - 1]));
    }
    return out;
}

// Serializes the parsed tree into HTML that keeps the limits, walking it with a stack of frames,
// one per open node, each holding the index of its next child. Elements past the depth, table,
// control or node limits are left out, while the text inside them is kept. Notes are added for
// what is missing. Counters such as nodes_ and controls_ aren't reset by Write, so each Writer is
// used for one Write, after which PreparePage reads its public fields.
class Writer {
public:
    // shownBytes: where the source was cut before parsing (the note is
    // due), or -1.
    Writer(const PageLimits& limits, qint64 totalBytes, qint64 shownBytes, const PageNotes& notes)
        : shownBytes(shownBytes), endCut(shownBytes >= 0 || !notes.end.isEmpty()), limits_(limits),
          totalBytes_(totalBytes), notes_(notes)
    { }

    // -1 until something is cut; after a cut, Cut keeps the smallest source offset seen.
    qint64 shownBytes;    // where the page's end was cut
    bool endCut;          // the note is due
    bool stopped = false; // nothing more is written
    bool nestingCut = false;
    int controlsLeftOut = 0;
    int fieldsCut = 0;
    int Nodes() const { return nodes_; }

    QByteArray Write(GumboNode* document)
    {
        // The doctype is rebuilt from the parsed fields and written first.
        out_ = Doctype(document->v.document);
        struct Frame {
            explicit Frame(const GumboNode* n) : node(n) { }
            const GumboNode* node;
            unsigned next = 0;
            // Children of an element left out are still visited, so their text survives.
            QByteArray name; // written tags; empty: left out
            bool tableDropped = false;
            bool skipText = false;
        };
        std::vector<Frame> stack{Frame(document)};
        int depth = 0, tables = 0;
        while (!stack.empty()) {
            Frame& f = stack.back();
            const GumboVector* ch = Children(f.node);
            // A frame with no children left is closed. depth and tables are undone only for
            // written elements, because only those raised them.
            if (!ch || f.next >= ch->length) {
                Leave(f.node, f.name, f.tableDropped);
                if (!f.name.isEmpty()) {
                    --depth;
                    if (f.node->v.element.tag == GUMBO_TAG_TABLE)
                        --tables;
                }
                stack.pop_back();
                continue;
            }
            const GumboNode* n = static_cast<const GumboNode*>(ch->data[f.next++]);
            // After a stop, the remaining children are skipped without returning, so every frame
            // still gets popped and each written element still gets its end tag.
            if (stopped)
                continue;
            const bool parentWritten = !f.name.isEmpty();
            const bool rawParent = parentWritten && IsHtml(f.node) && IsRawText(f.node->v.element.tag);
            const bool skipText = f.skipText;
            const bool tableDropped = f.tableDropped; // f may move below
            switch (n->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                if (!skipText)
                    Text(n, rawParent);
                break;
            case GUMBO_NODE_ELEMENT: {
                const GumboElement& e = n->v.element;
                Frame child(n);
                child.tableDropped = tableDropped;
                child.skipText = skipText;
                // A control past maxControls is never pushed, so nothing inside it is visited. The
                // first one adds the note; later ones are only counted.
                if (IsControl(n) && controls_ >= limits_.maxControls) {
                    if (controlsLeftOut++ == 0)
                        out_ += NotShownNote(QStringLiteral("Form fields past the first %1 are not shown; this "
                                                            "form is not sent.")
                                                 .arg(limits_.maxControls),
                                             kFieldsLeftOut, false);
                    break;
                }
                const bool html = IsHtml(n);
                // A style element or a stylesheet link is dropped along with its subtree, so its
                // text isn't written either.
                if (html && !limits_.keepStyles &&
                    (e.tag == GUMBO_TAG_STYLE || (e.tag == GUMBO_TAG_LINK && IsStyling(e))))
                    break; // nor its text
                // depth counts written ancestors. With maxDepth 3, the fourth level is left out,
                // and because depth no longer grows, every element below it is left out too, while
                // text stays.
                bool write = html && depth < limits_.maxDepth;
                if (html && e.tag == GUMBO_TAG_TABLE) {
                    write = write && tables < limits_.maxTables;
                    // tableDropped passes down to the child frames, so the table's sections, rows
                    // and cells are dropped with it.
                    child.tableDropped = !write;
                } else if (html && IsTablePart(e.tag) && tableDropped) {
                    write = false;
                }
                if (write)
                    child.name = TagName(e);
                // The cost at depth+1 matches Measure's count for an element at that depth. When
                // it doesn't fit, Count cuts the end and the subtree is not visited.
                if (!child.name.isEmpty() && !Count(ElementCost(depth + 1), n)) {
                    child.name.clear();
                    break;
                }
                if (child.name.isEmpty() && html) {
                    // nestingCut records only depth and table cuts; an element left out for an
                    // unreadable tag name doesn't set it.
                    nestingCut =
                        nestingCut || depth >= limits_.maxDepth || e.tag == GUMBO_TAG_TABLE || IsTablePart(e.tag);
                    // A script or style left out must not turn into markup.
                    child.skipText = child.skipText || IsRawText(e.tag) || e.tag == GUMBO_TAG_TITLE;
                }
                if (!child.name.isEmpty()) {
                    if (IsControl(n))
                        ++controls_;
                    StartTag(child.name, e);
                    // The top note goes right after the body start tag, so it is the first thing
                    // shown.
                    if (e.tag == GUMBO_TAG_BODY && !notes_.top.isEmpty())
                        out_ += NotShownNote(notes_.top, "top");
                    ++depth;
                    if (e.tag == GUMBO_TAG_TABLE)
                        ++tables;
                    // A void element is written with no frame, so its depth step is undone
                    // immediately.
                    if (IsVoid(e.tag)) {
                        --depth;
                        break;
                    }
                    // The parser drops a newline right after these.
                    if ((e.tag == GUMBO_TAG_PRE || e.tag == GUMBO_TAG_TEXTAREA || e.tag == GUMBO_TAG_LISTING) &&
                        e.children.length > 0) {
                        const GumboNode* first = static_cast<const GumboNode*>(e.children.data[0]);
                        if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                            first->v.text.text[0] == '\n')
                            out_ += '\n';
                    }
                }
                // Pushed whether or not it was written; see name above.
                stack.push_back(std::move(child));
                break;
            }
            default: break; // comments, templates
            }
        }
        // Covers pages where no written body closed and placed the note; otherwise Leave has
        // already written it.
        if (endCut && !noteWritten_)
            out_ += EndNote();
        return out_;
    }

private:
    PageLimits limits_;
    qint64 totalBytes_;
    QByteArray out_;
    // nodes_ uses the same cost units as Shape::nodes; controls_ counts only the controls that
    // were written.
    int nodes_ = 0, controls_ = 0;
    bool noteWritten_ = false;
    qint64 fieldChars_ = 0;    // of the fields written so far
    qint64 textareaLeft_ = -1; // characters the open textarea may still take
    qint64 textareaRoom_ = 0;  // and could take at its start
    bool textareaCut_ = false;
    PageNotes notes_;

    // Counts n more nodes; false (and the end cut) when they don't fit.
    bool Count(int n, const GumboNode* at)
    {
        if (nodes_ + n <= limits_.maxNodes) {
            nodes_ += n;
            return true;
        }
        // The element's or text's own byte offset in the source becomes where the shown page ends.
        Cut(at->type == GUMBO_NODE_ELEMENT ? at->v.element.start_pos.offset : at->v.text.start_pos.offset);
        return false;
    }

    void Cut(qint64 at)
    {
        stopped = endCut = true;
        // Once stopped, nothing more is written; the smaller of an earlier cut and this one is
        // kept.
        shownBytes = shownBytes >= 0 ? std::min(shownBytes, at) : at;
    }

    QByteArray EndNote()
    {
        noteWritten_ = true;
        if (!notes_.end.isEmpty()) {
            // The document arrived cut short: what was left out of it too.
            QString text = notes_.end;
            // Sizes are rounded up to whole KB, so 1 byte shows as 1 KB and 1025 bytes as 2 KB.
            if (shownBytes >= 0 && shownBytes < totalBytes_)
                text += QStringLiteral(" The viewer lays out its first %1 KB of it.").arg((shownBytes + 1023) / 1024);
            return NotShownNote(text, "end");
        }
        // Clamped so that shownBytes of -1 reads as 0.
        const qint64 shown = std::clamp<qint64>(shownBytes, 0, totalBytes_);
        return NotShownNote(QStringLiteral("The rest of this page is not shown: the viewer lays out its first "
                                           "%1 KB of %2 KB.")
                                .arg((shown + 1023) / 1024)
                                .arg((totalBytes_ + 1023) / 1024),
                            "end");
    }

    void Text(const GumboNode* n, bool raw)
    {
        const char* text = n->v.text.text;
        qsizetype len = qsizetype(qstrlen(text));
        QByteArray kept;
        // Only while a textarea is open: the text is held to the UTF-16 units its budget has left,
        // and the budget shrinks by what was taken but never goes below 0.
        if (textareaLeft_ >= 0) {
            const qsizetype chars = QString::fromUtf8(text, len).size();
            if (chars > textareaLeft_) {
                kept = LeftChars(text, textareaLeft_);
                text = kept.constData();
                len = kept.size();
                textareaCut_ = true;
            }
            textareaLeft_ -= std::min<qint64>(chars, textareaLeft_);
        }
        const int words = Words(text);
        // With maxNodes 100, 98 already used and the text "one two three", fit is 2. Words then
        // sets len to cover "one two ", nodes_ becomes 100, and the cut is placed that many bytes
        // past the text's start.
        if (nodes_ + words > limits_.maxNodes) {
            const int fit = limits_.maxNodes - nodes_;
            Words(text, fit, &len);
            nodes_ += fit;
            Cut(n->v.text.start_pos.offset + len);
            if (raw)
                return; // half a script or style is no use
        } else {
            nodes_ += words;
        }
        if (raw)
            out_.append(text, len);
        else
            Escape(out_, text, len, false);
    }

    void StartTag(const QByteArray& name, const GumboElement& e)
    {
        out_ += '<';
        out_ += name;
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            const QByteArray attr(a->name);
            // Style attributes are dropped unless styles are kept.
            if (!limits_.keepStyles && attr == "style")
                continue;
            // Attribute names are written unquoted, so an empty name or one with any character
            // outside [a-z0-9-_:.] drops the whole attribute.
            bool plain = !attr.isEmpty();
            for (char c : attr)
                plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                                  c == ':' || c == '.');
            if (!plain)
                continue;
            out_ += ' ' + attr + "=\"";
            bool bounded = false;
            QByteArray value = BoundedValue(e.tag, a->name, a->value, bounded);
            // An input's value is held to the page's field budget through FieldValue, which may
            // set inputCut_.
            if (e.tag == GUMBO_TAG_INPUT && attr == "value")
                value = FieldValue(value);
            Escape(out_, value.constData(), value.size(), true);
            out_ += '"';
        }
        if (e.tag == GUMBO_TAG_TEXTAREA) {
            // The textarea's room is fixed at its start tag. Text later draws it down, and the
            // whole text is checked now so that readonly can be added to this tag.
            textareaLeft_ = textareaRoom_ = FieldRoom();
            textareaCut_ = false;
            inputCut_ = TextareaChars(e) > textareaRoom_;
        }
        // A cut field is marked readonly unless it already is.
        if (inputCut_ && !gumbo_get_attribute(&e.attributes, "readonly"))
            out_ += " readonly";
        out_ += '>';
        // (A textarea's note follows its end.)
        if (std::exchange(inputCut_, false) && e.tag != GUMBO_TAG_TEXTAREA)
            FieldCutNote();
    }

    // Set by FieldValue or at a textarea's start, and read and cleared within the same StartTag.
    bool inputCut_ = false;

    // What the page's fields may still take, one field at most.
    qint64 FieldRoom() const { return std::clamp<qint64>(kMaxPageFieldChars - fieldChars_, 0, kMaxFieldChars); }

    // An input's value within what fields may take.
    QByteArray FieldValue(const QByteArray& value)
    {
        const qsizetype chars = QString::fromUtf8(value).size();
        const qint64 room = FieldRoom();
        // Only what is kept counts against the budget.
        fieldChars_ += std::min<qint64>(chars, room);
        if (chars <= room)
            return value;
        inputCut_ = true;
        return LeftChars(value.constData(), room);
    }

    // A cut value must not be sent as if it were whole: the note keeps
    // its form from being sent, as for fields left out.
    void FieldCutNote()
    {
        ++fieldsCut;
        out_ += NotShownNote(QStringLiteral("This field's value is cut short; this form is not sent."), kFieldsLeftOut,
                             false);
    }

    void Leave(const GumboNode* n, const QByteArray& name, bool tableDropped)
    {
        if (n->type != GUMBO_NODE_ELEMENT)
            return;
        const GumboTag tag = n->v.element.tag;
        if (name.isEmpty()) {
            // The cells of a table left out stay apart.
            if (tableDropped && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH || tag == GUMBO_TAG_TR))
                out_ += ' ';
            return;
        }
        // The end note is placed inside the body, just before its end tag.
        if (tag == GUMBO_TAG_BODY && endCut && !noteWritten_)
            out_ += EndNote();
        if (!IsVoid(tag))
            out_ += "</" + name + '>';
        if (tag == GUMBO_TAG_TEXTAREA && textareaLeft_ >= 0) {
            // The textarea charges what it took: with room 100 and 30 left, 70 are added to
            // fieldChars_.
            fieldChars_ += textareaRoom_ - textareaLeft_;
            textareaLeft_ = -1;
            if (std::exchange(textareaCut_, false))
                FieldCutNote();
        }
    }
};

} // namespace

// Builds a span, or a div when block is set, marked with kNotShownAttr set to kind. All of its
// styling is carried inline, and the text is HTML-escaped.
QByteArray NotShownNote(const QString& text, const char* kind, bool block)
{
    const QByteArray style = QByteArray(block ? "display:block;margin:8px 0;" : "display:inline-block;margin:2px;") +
                             "padding:3px 8px;border:1px solid #b07000;background-color:#fff3cc;color:#000000;"
                             "font-family:sans-serif;font-size:13px;font-style:normal;font-weight:normal;"
                             "text-align:left;text-decoration:none";
    const QByteArray tag = block ? "div" : "span";
    return "<" + tag + " " + kNotShownAttr + "=\"" + kind + "\" style=\"" + style + "\">" +
           text.toHtmlEscaped().toUtf8() + "</" + tag + ">";
}

PreparedPage PreparePage(const QByteArray& utf8, const PageLimits& limits, qint64 sourceBytes, const PageNotes& notes)
{
    PreparedPage page;
    // sourceBytes is the full source's size when it is known (utf8 may then be only its start), or
    // -1.
    page.totalBytes = std::max<qint64>(utf8.size(), sourceBytes);
    QByteArray source = utf8;
    // When the source size is known, utf8 is treated as cut at its own end, so the end note is
    // due.
    qint64 cutAt = sourceBytes >= 0 ? utf8.size() : -1;
    if (source.size() > limits.maxBytes) {
        qsizetype at = limits.maxBytes;
        // Steps back over UTF-8 continuation bytes (10xxxxxx). If maxBytes 10 falls inside a
        // 3-byte character starting at byte 9, the source is cut to 9 bytes.
        while (at > 0 && (uchar(source[at]) & 0xC0) == 0x80)
            --at; // not inside a character
        source.truncate(at);
        cutAt = at;
    }
    NestingLimits nesting;
    // What the parser adds (html, body, a table's body and row) fits below.
    nesting.maxDepth = std::max(1, limits.maxDepth - 6);
    nesting.maxTables = limits.maxTables;
    source = LimitNesting(source, nesting);

    auto tree = std::make_unique<Tree>(source);
    Shape shape = Measure(tree->Document());
    page.parsedDepth = shape.depth;
    page.shownBytes = cutAt >= 0 ? cutAt : page.totalBytes;
    page.endCut = cutAt >= 0;
    // The node cost may run up to 64 past maxNodes.
    auto within = [&] {
        return shape.depth <= limits.maxDepth && shape.tables <= limits.maxTables &&
               shape.controls <= limits.maxControls && shape.nodes <= limits.maxNodes + 64;
    };
    // Attributes past their bounds and styles left out are written anew
    // (once: what is written keeps them).
    const bool rewrite = shape.outOfBounds || (!limits.keepStyles && shape.styled) || !notes.top.isEmpty() ||
                         !notes.end.isEmpty() || shape.longField || shape.fieldChars > kMaxPageFieldChars;
    // Written again until what it parses into keeps the limits; the first
    // round also places the note of a cut end.
    for (int round = 0; round < 3 && (!within() || (round == 0 && (cutAt >= 0 || rewrite))); ++round) {
        Writer w(limits, page.totalBytes, round == 0 ? cutAt : -1, round == 0 ? notes : PageNotes{});
        source = w.Write(tree->Document());
        page.nestingCut = page.nestingCut || w.nestingCut;
        page.controlsLeftOut = std::max(page.controlsLeftOut, w.controlsLeftOut);
        page.fieldsCut = std::max(page.fieldsCut, w.fieldsCut);
        if (w.endCut) {
            page.endCut = true;
            if (w.shownBytes >= 0)
                page.shownBytes = std::min(page.shownBytes, w.shownBytes);
        }
        // When the depth and tables were already within limits, the written markup isn't parsed
        // again: the writer's node count and the clamped controls stand in for a new measure.
        if (shape.depth <= limits.maxDepth && shape.tables <= limits.maxTables) {
            // Only the end or fields were left out of a tree that nested
            // within the limits: its markup, written out, parses no deeper.
            shape.nodes = std::min(shape.nodes, w.Nodes());
            shape.controls = std::min(shape.controls, limits.maxControls);
            break;
        }
        // Otherwise the written markup is parsed and measured again for the next round's check.
        tree = std::make_unique<Tree>(source);
        shape = Measure(tree->Document());
    }
    // After three rounds, or when a round's writing didn't bring the nesting down, the page
    // becomes its text inside a pre.
    if (shape.depth > limits.maxDepth || shape.tables > limits.maxTables) {
        // Still too deep: the text alone.
        source = "<html><body><pre>" + PlainText(tree->Document()) + "</pre></body></html>";
        tree = std::make_unique<Tree>(source);
        shape = Measure(tree->Document());
        page.nestingCut = true;
    }
    page.html = source;
    page.depth = shape.depth;
    page.tableDepth = shape.tables;
    page.nodes = shape.nodes;
    page.controls = shape.controls;
    return page;
}

} // namespace pellom::html
