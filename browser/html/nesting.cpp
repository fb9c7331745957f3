#include "browser/html/nesting.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <vector>

namespace pellom::html {

namespace {

using Names = QSet<QByteArray>;

const Names& VoidElements()
{
    static const Names s{"area",  "base", "basefont", "bgsound", "br",    "col",    "embed", "frame", "hr",
                         "image", "img",  "input",    "isindex", "keygen", "link", "meta",  "param", "source",
                         "track", "wbr"};
    return s;
}

// Elements whose content is text up to their own end tag (script has rules
// of its own, below).
const Names& RawTextElements()
{
    static const Names s{"script", "style", "textarea", "title", "xmp", "noembed", "noframes", "iframe"};
    return s;
}

const Names& TableParts()
{
    static const Names s{"tr", "td", "th", "tbody", "thead", "tfoot", "caption", "colgroup"};
    return s;
}

// Start tags that end an open paragraph; the parser re-opens no
// formatting elements for them.
const Names& ClosesParagraph()
{
    static const Names s{"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
                         "div",     "dl",      "fieldset", "figcaption", "figure", "footer", "form", "h1",
                         "h2",      "h3",      "h4",   "h5",     "h6",   "header", "hr",   "main", "menu",
                         "nav",     "ol",      "p",    "pre",    "section", "table", "ul", "li", "dd", "dt",
                         "hgroup",  "listing", "plaintext", "summary", "search"};
    return s;
}

// Further start tags before which the parser re-opens nothing.
const Names& NoReopen()
{
    static const Names s{"html",  "head",     "body",  "frameset", "frame",   "tr",      "td",    "th",
                         "tbody", "thead",    "tfoot", "caption",  "colgroup", "col",    "base",  "basefont",
                         "bgsound", "link",   "meta",  "style",    "script",  "title",   "textarea", "iframe",
                         "noembed", "noframes", "template", "noscript"};
    return s;
}

// The parser's formatting elements: closed out of order, it clones them.
const Names& Formatting()
{
    static const Names s{"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                         "tt", "u"};
    return s;
}

// The parser's "special" elements: an end tag of another element doesn't
// close past them.
const Names& Special()
{
    static const Names s{"address",  "applet",  "area",     "article",  "aside",   "base",      "basefont",
                         "bgsound",  "blockquote", "body",  "br",       "button",  "caption",   "center",
                         "col",      "colgroup", "dd",      "details",  "dir",     "div",       "dl",
                         "dt",       "embed",   "fieldset", "figcaption", "figure", "footer",   "form",
                         "frame",    "frameset", "h1",      "h2",       "h3",      "h4",        "h5",
                         "h6",       "head",    "header",   "hgroup",   "hr",      "html",      "iframe",
                         "img",      "input",   "keygen",   "li",       "link",    "listing",   "main",
                         "marquee",  "menu",    "meta",     "nav",      "noembed", "noframes",  "noscript",
                         "object",   "ol",      "p",        "param",    "plaintext", "pre",     "script",
                         "section",  "select",  "source",   "style",    "summary", "table",     "tbody",
                         "td",       "template", "textarea", "tfoot",   "th",      "thead",     "title",
                         "tr",       "track",   "ul",       "wbr",      "xmp",     "mi",        "mo",
                         "mn",       "ms",      "mtext",    "annotation-xml", "foreignobject", "desc", "search"};
    return s;
}

// Where an element "in scope" stops being looked for.
const Names& ScopeBoundaries()
{
    static const Names s{"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
                         "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"};
    return s;
}

// Elements that put a marker into the list of formatting elements: what
// was opened outside them is not re-opened inside.
const Names& Markers()
{
    static const Names s{"applet", "marquee", "object", "td", "th", "caption", "template"};
    return s;
}

bool IsHeading(const QByteArray& name)
{
    return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

// A stack walk looks this far down at most; what lies deeper counts as not
// found, which leaves the model deeper than the parser, never shallower.
constexpr size_t kLookDown = 1024;

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
}

bool IsAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsTagDelimiter(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

class Limiter {
public:
    Limiter(const QByteArray& in, const NestingLimits& limits) : in_(in), limits_(limits) { }

    QByteArray Run()
    {
        const qsizetype n = in_.size();
        qsizetype copied = 0;   // input before this is in out_ (or left out)
        qsizetype textFrom = 0; // end of the last markup token
        qsizetype i = 0;
        while (i < n) {
            const qsizetype lt = in_.indexOf('<', i);
            if (lt < 0)
                break;
            if (lt > textFrom)
                Text();
            i = lt + 1;
            if (i >= n)
                break;
            const char c = in_[i];
            if (c == '!') {
                i = textFrom = Declaration(lt);
                continue;
            }
            if (c == '?') {
                i = textFrom = Find('>', i);
                continue;
            }
            const bool end = c == '/';
            const qsizetype nameAt = end ? i + 1 : i;
            if (nameAt >= n || !IsAlpha(in_[nameAt])) {
                // "</3" and "</ x>" are comments to the parser; "<3" is text.
                if (end)
                    i = textFrom = Find('>', i);
                continue;
            }
            qsizetype k = nameAt;
            while (k < n && IsNameChar(in_[k]))
                ++k;
            const QByteArray name = in_.mid(nameAt, k - nameAt).toLower();
            bool selfClosing = false;
            const qsizetype close = TagEnd(k, selfClosing);
            i = textFrom = close;
            bool keep = true;
            if (end) {
                keep = pushOnlyUntil_ > lt || EndTag(name);
            } else {
                keep = StartTag(name, selfClosing, in_.mid(k, close - k));
                if (keep && name == "plaintext")
                    break; // the rest is text
                if (keep && !selfClosing && (RawTextElements().contains(name))) {
                    const qsizetype after = name == "script" ? ScriptEnd(close) : RawTextEnd(name, close);
                    // Inside SVG or MathML the same tags hold markup; which
                    // one the parser sees there is counted both ways.
                    if (InForeignContent())
                        pushOnlyUntil_ = std::max(pushOnlyUntil_, after);
                    else
                        i = textFrom = after;
                }
            }
            if (!keep) {
                out_ += QByteArrayView(in_).sliced(copied, lt - copied);
                copied = close;
                changed_ = true;
            }
        }
        if (!changed_)
            return in_;
        out_ += QByteArrayView(in_).sliced(copied);
        return out_;
    }

private:
    struct Open {
        QByteArray name;
        bool kept;
        qint64 serial;
    };
    // An entry of the parser's list of active formatting elements.
    struct Entry {
        QByteArray name, attrs;
        qint64 serial; // of the element on the stack; -1 for a marker
    };

    const QByteArray& in_;
    NestingLimits limits_;
    QByteArray out_;
    bool changed_ = false;
    std::vector<Open> stack_;
    QHash<QByteArray, int> open_; // open elements by name
    int keptDepth_ = 0, keptTables_ = 0;
    std::vector<size_t> tables_; // stack indexes of open tables
    std::vector<Entry> formatting_;
    QSet<qint64> onStack_; // serials of kept formatting elements on the stack
    qint64 nextSerial_ = 0;
    qsizetype pushOnlyUntil_ = 0; // end tags before this don't pop

    qsizetype Find(char c, qsizetype from) const
    {
        const qsizetype at = in_.indexOf(c, from);
        return at < 0 ? in_.size() : at + 1;
    }

    // Past a "<!" construct, where the parser ends it.
    qsizetype Declaration(qsizetype lt)
    {
        const QByteArrayView rest = QByteArrayView(in_).sliced(lt);
        if (rest.startsWith("<!--")) {
            const qsizetype body = lt + 4;
            if (in_.mid(body, 1) == ">")
                return body + 1;
            if (in_.mid(body, 2) == "->")
                return body + 2;
            qsizetype e1 = in_.indexOf("-->", body), e2 = in_.indexOf("--!>", body);
            if (e1 < 0 && e2 < 0)
                return in_.size();
            if (e1 >= 0 && (e2 < 0 || e1 < e2))
                return e1 + 3;
            return e2 + 4;
        }
        if (rest.startsWith("<![CDATA[")) {
            // Text in SVG and MathML, a comment up to ">" elsewhere: the
            // markup after it is read both ways.
            const qsizetype e = in_.indexOf("]]>", lt + 9);
            pushOnlyUntil_ = std::max(pushOnlyUntil_, e < 0 ? in_.size() : e + 3);
            return Find('>', lt);
        }
        return Find('>', lt);
    }

    // Past the ">" of a tag whose name ends before from; quoted attribute
    // values may hold ">".
    qsizetype TagEnd(qsizetype from, bool& selfClosing) const
    {
        const qsizetype n = in_.size();
        qsizetype i = from;
        char prev = 0;
        while (i < n) {
            const char c = in_[i];
            if (c == '>') {
                selfClosing = i > from && in_[i - 1] == '/';
                return i + 1;
            }
            if ((c == '"' || c == '\'') && prev == '=') {
                const qsizetype q = in_.indexOf(c, i + 1);
                if (q < 0)
                    return n;
                i = q + 1;
                prev = c;
                continue;
            }
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f')
                prev = c;
            ++i;
        }
        return n;
    }

    // Where "</name" followed by a blank, "/" or ">" is, from from on.
    qsizetype EndTagAt(const QByteArray& name, qsizetype from) const
    {
        const QByteArray endTag = "</" + name;
        for (qsizetype i = from;;) {
            const qsizetype at = in_.indexOf("</", i);
            if (at < 0)
                return -1;
            const qsizetype after = at + endTag.size();
            if (after <= in_.size() &&
                QByteArrayView(in_).sliced(at, endTag.size()).compare(endTag, Qt::CaseInsensitive) == 0 &&
                (after == in_.size() || IsTagDelimiter(in_[after])))
                return at;
            i = at + 2;
        }
    }

    qsizetype RawTextEnd(const QByteArray& name, qsizetype from) const
    {
        const qsizetype at = EndTagAt(name, from);
        return at < 0 ? in_.size() : Find('>', at);
    }

    // A script ends at "</script", except where "<!--<script" made the
    // parser read on (its escaped states).
    qsizetype ScriptEnd(qsizetype from) const
    {
        enum { Data, Escaped, DoubleEscaped } state = Data;
        const qsizetype n = in_.size();
        auto at = [&](qsizetype i, const char* s) {
            const QByteArrayView v(s);
            return i + v.size() <= n && QByteArrayView(in_).sliced(i, v.size()).compare(v, Qt::CaseInsensitive) == 0;
        };
        auto tagAt = [&](qsizetype i, const char* s) {
            const qsizetype len = qsizetype(qstrlen(s));
            return at(i, s) && (i + len == n || IsTagDelimiter(in_[i + len]));
        };
        for (qsizetype i = from; i < n; ++i) {
            if (in_[i] == '<') {
                if (state != DoubleEscaped && tagAt(i, "</script"))
                    return Find('>', i);
                if (state == Data && at(i, "<!--")) {
                    state = Escaped;
                    i += 3;
                } else if (state == Escaped && tagAt(i, "<script")) {
                    state = DoubleEscaped;
                } else if (state == DoubleEscaped && tagAt(i, "</script")) {
                    state = Escaped;
                }
            } else if (in_[i] == '-' && state != Data && at(i, "-->")) {
                state = Data;
                i += 2;
            }
        }
        return n;
    }

    bool InForeignContent() const { return open_.contains("svg") || open_.contains("math"); }

    // The innermost kept element that isn't an option is a <select>.
    bool InSelect() const
    {
        for (size_t i = stack_.size(), steps = 0; i > 0 && steps < kLookDown; --i, ++steps) {
            const Open& o = stack_[i - 1];
            if (!o.kept || o.name == "option" || o.name == "optgroup")
                continue;
            return o.name == "select";
        }
        return false;
    }

    // The innermost kept element, or nullptr.
    const Open* Current() const
    {
        for (size_t i = stack_.size(), steps = 0; i > 0 && steps < kLookDown; --i, ++steps)
            if (stack_[i - 1].kept)
                return &stack_[i - 1];
        return nullptr;
    }

    size_t LastMarker() const
    {
        for (size_t i = formatting_.size(); i > 0; --i)
            if (formatting_[i - 1].serial < 0)
                return i;
        return 0;
    }

    void EraseEntry(size_t i)
    {
        onStack_.remove(formatting_[i].serial);
        formatting_.erase(formatting_.begin() + qsizetype(i));
    }

    void ClearToLastMarker()
    {
        const size_t m = LastMarker();
        while (formatting_.size() > (m > 0 ? m - 1 : 0))
            EraseEntry(formatting_.size() - 1);
    }

    void Push(const QByteArray& name, bool kept, const QByteArray& attrs = {})
    {
        const qint64 serial = nextSerial_++;
        if (name == "table")
            tables_.push_back(stack_.size());
        stack_.push_back({name, kept, serial});
        ++open_[name];
        if (!kept)
            return;
        ++keptDepth_;
        if (name == "table")
            ++keptTables_;
        if (Formatting().contains(name)) {
            // At most three equal ones stay listed (the parser's own rule).
            int same = 0;
            for (size_t i = formatting_.size(); i > LastMarker(); --i) {
                const Entry& e = formatting_[i - 1];
                if (e.name == name && e.attrs == attrs && ++same == 3) {
                    EraseEntry(i - 1);
                    break;
                }
            }
            formatting_.push_back({name, attrs, serial});
            onStack_.insert(serial);
        } else if (Markers().contains(name)) {
            formatting_.push_back({name, {}, -1});
        }
    }

    void Remove(size_t index)
    {
        const Open o = stack_[index];
        if (o.kept) {
            --keptDepth_;
            if (o.name == "table")
                --keptTables_;
            onStack_.remove(o.serial);
            if (Markers().contains(o.name))
                ClearToLastMarker();
        }
        if (o.name == "table")
            tables_.erase(std::find(tables_.begin(), tables_.end(), index));
        for (size_t& t : tables_)
            if (t > index)
                --t;
        if (--open_[o.name] == 0)
            open_.remove(o.name);
        stack_.erase(stack_.begin() + qsizetype(index));
    }

    void PopThrough(size_t index)
    {
        while (stack_.size() > index)
            Remove(stack_.size() - 1);
    }

    int KeptAbove(size_t index) const
    {
        int kept = 0;
        for (size_t i = index; i < stack_.size(); ++i)
            kept += stack_[i].kept ? 1 : 0;
        return kept;
    }

    // The parser re-opens the listed formatting elements that a block
    // closed: before text and before most start tags.
    int Stale() const
    {
        int stale = 0;
        for (size_t i = formatting_.size(); i > LastMarker(); --i) {
            if (onStack_.contains(formatting_[i - 1].serial))
                break;
            ++stale;
        }
        return stale;
    }

    void Reopen()
    {
        const int stale = Stale();
        const size_t first = formatting_.size() - size_t(stale);
        for (size_t i = first; i < formatting_.size(); ++i) {
            Entry& e = formatting_[i];
            const qint64 serial = nextSerial_++;
            stack_.push_back({e.name, true, serial});
            ++open_[e.name];
            ++keptDepth_;
            e.serial = serial;
            onStack_.insert(serial);
        }
    }

    void Text()
    {
        if (!InSelect())
            Reopen();
    }

    // Index of the innermost open element that fits, looking down until a
    // kept element stop() refuses; -1 when none.
    template <typename Match, typename Stop>
    qsizetype FindOpen(Match match, Stop stop) const
    {
        for (size_t i = stack_.size(), steps = 0; i > 0 && steps < kLookDown; --i, ++steps) {
            const Open& o = stack_[i - 1];
            if (match(o))
                return qsizetype(i - 1);
            if (o.kept && stop(o.name))
                return -1;
        }
        return -1;
    }

    qsizetype FindByName(const QByteArray& name, const Names& boundaries, const Names& extra = {}) const
    {
        return FindOpen([&](const Open& o) { return o.name == name; },
                        [&](const QByteArray& n) { return boundaries.contains(n) || extra.contains(n); });
    }

    // Where the parser closes an element for the end tag name; -1 when it
    // ignores the tag.
    qsizetype EndTarget(const QByteArray& name) const
    {
        static const Names tableScope{"html", "table", "template"};
        static const Names button{"button"}, lists{"ol", "ul"};
        static const Names blocks{"address", "article", "aside",  "blockquote", "button", "center", "details",
                                  "dialog",  "dir",     "div",    "dl",         "fieldset", "figcaption", "figure",
                                  "footer",  "header",  "hgroup", "listing",    "main",   "menu",   "nav",
                                  "ol",      "pre",     "section", "summary",   "ul",     "form",   "applet",
                                  "marquee", "object",  "dd",     "dt",         "search"};
        if (name == "table")
            return FindByName(name, {"html", "template"});
        if (TableParts().contains(name))
            return FindByName(name, tableScope);
        if (name == "p")
            return FindByName(name, ScopeBoundaries(), button);
        if (name == "li")
            return FindByName(name, ScopeBoundaries(), lists);
        if (IsHeading(name))
            return FindOpen([](const Open& o) { return IsHeading(o.name); },
                            [](const QByteArray& n) { return ScopeBoundaries().contains(n); });
        if (blocks.contains(name))
            return FindByName(name, ScopeBoundaries());
        if (name == "body" || name == "html")
            return -1;
        // Any other end tag closes nothing past a special element.
        return FindOpen([&](const Open& o) { return o.name == name; },
                        [](const QByteArray& n) { return Special().contains(n); });
    }

    // Closes through index for a tag that is kept; a left-out tag closes
    // nothing the parser could see.
    bool CloseFor(qsizetype index)
    {
        if (index < 0)
            return true;
        const bool kept = stack_[size_t(index)].kept;
        if (kept || KeptAbove(size_t(index)) == 0) {
            PopThrough(size_t(index));
            return kept;
        }
        return false;
    }

    // A formatting element's end tag (the parser's adoption agency, as far
    // as its stack goes): the element leaves the stack, the rest stays.
    bool FormattingEnd(const QByteArray& name)
    {
        // An unlisted current element of that name just closes.
        if (const Open* cur = Current(); cur && cur->name == name && !onStack_.contains(cur->serial))
            return CloseFor(qsizetype(cur - stack_.data()));
        size_t entry = formatting_.size();
        for (size_t i = formatting_.size(); i > LastMarker(); --i)
            if (formatting_[i - 1].name == name) {
                entry = i - 1;
                break;
            }
        if (entry == formatting_.size())
            return CloseFor(FindOpen([&](const Open& o) { return o.name == name; },
                                     [](const QByteArray& n) { return Special().contains(n); }));
        const qint64 serial = formatting_[entry].serial;
        const qsizetype at = FindOpen([&](const Open& o) { return o.serial == serial; },
                                      [](const QByteArray& n) { return ScopeBoundaries().contains(n); });
        if (!onStack_.contains(serial)) {
            EraseEntry(entry);
            return true;
        }
        if (at < 0)
            return true; // not in scope: ignored
        int specials = 0;
        for (size_t i = size_t(at) + 1; i < stack_.size(); ++i)
            if (stack_[i].kept && Special().contains(stack_[i].name))
                ++specials;
        if (specials == 0) {
            EraseEntry(entry);
            PopThrough(size_t(at));
        } else if (specials < 8) {
            EraseEntry(entry);
            Remove(size_t(at));
        }
        return true;
    }

    bool EndTag(const QByteArray& name)
    {
        if (Formatting().contains(name) && !InSelect())
            return FormattingEnd(name);
        if (!open_.contains(name) && !IsHeading(name))
            return true; // stray: the parser decides
        if (InSelect()) {
            if (name == "select")
                return CloseFor(FindByName(name, {}));
            if ((name == "option" || name == "optgroup") && Current() && Current()->name == name)
                return CloseFor(qsizetype(stack_.size() - 1));
            return true;
        }
        return CloseFor(EndTarget(name));
    }

    // What a start tag closes first; -1 for nothing.
    qsizetype ImpliedClose(const QByteArray& name) const
    {
        static const Names listStops{"address", "div", "p"};
        static const Names cellStops{"tr", "table", "html", "template"};
        static const Names rowStops{"table", "html", "template"};
        qsizetype at = -1;
        auto lowest = [&](qsizetype i) {
            if (i >= 0 && (at < 0 || i < at))
                at = i;
        };
        auto listItem = [&](const Names& items) {
            return FindOpen([&](const Open& o) { return items.contains(o.name); },
                            [&](const QByteArray& n) { return Special().contains(n) && !listStops.contains(n); });
        };
        if (name == "li")
            lowest(listItem({"li"}));
        else if (name == "dd" || name == "dt")
            lowest(listItem({"dd", "dt"}));
        else if (name == "td" || name == "th")
            lowest(FindOpen([](const Open& o) { return o.name == "td" || o.name == "th"; },
                            [&](const QByteArray& n) { return cellStops.contains(n); }));
        else if (name == "tr")
            lowest(FindByName("tr", rowStops));
        else if (name == "tbody" || name == "thead" || name == "tfoot")
            lowest(FindOpen([](const Open& o) { return o.name == "tbody" || o.name == "thead" || o.name == "tfoot"; },
                            [&](const QByteArray& n) { return rowStops.contains(n); }));
        else if ((name == "option" || name == "optgroup") && Current() && Current()->name == "option")
            lowest(qsizetype(stack_.size() - 1));
        if (ClosesParagraph().contains(name))
            lowest(FindByName("p", ScopeBoundaries(), {"button"}));
        return at;
    }

    bool StartTag(const QByteArray& name, bool selfClosing, const QByteArray& attrs)
    {
        if (name == "html" || name == "head" || name == "body")
            return true; // merged into the ones there are
        // Their content is text up to their end tag: they nest nothing.
        if (RawTextElements().contains(name) && !InForeignContent())
            return true;
        if (InSelect()) {
            if (name == "select")
                return CloseFor(FindByName("select", {}));
            if (name == "input" || name == "keygen" || name == "textarea")
                CloseFor(FindByName("select", {}));
            else if (name != "option" && name != "optgroup")
                return true; // ignored inside a list
        }
        // Rows and cells outside any table are ignored by the parser.
        if (TableParts().contains(name) && tables_.empty())
            return true;
        // The rows and cells of a table left out go with it.
        const bool partOfDropped = TableParts().contains(name) && !tables_.empty() && !stack_[tables_.back()].kept;
        // A second <a> (or <nobr>) ends the first.
        if (name == "a" || name == "nobr")
            for (size_t i = formatting_.size(); i > LastMarker(); --i)
                if (formatting_[i - 1].name == name) {
                    FormattingEnd(name);
                    break;
                }
        const qsizetype close = ImpliedClose(name);
        const int closed = close >= 0 ? KeptAbove(size_t(close)) : 0;
        const bool reopens = !ClosesParagraph().contains(name) && !NoReopen().contains(name);
        const int depth = keptDepth_ - closed + (reopens ? Stale() : 0);
        const bool isVoid = VoidElements().contains(name) || (selfClosing && InForeignContent());
        const bool table = name == "table";
        const bool formatting = Formatting().contains(name);
        const bool keep = !partOfDropped && depth < limits_.maxDepth &&
                          (!table || keptTables_ < limits_.maxTables) &&
                          (!formatting || int(formatting_.size() - LastMarker()) < limits_.maxReopened);
        if (keep) {
            if (close >= 0)
                PopThrough(size_t(close));
            if (reopens)
                Reopen();
        }
        if (!isVoid)
            Push(name, keep, attrs.trimmed());
        return keep;
    }
};

} // namespace

QByteArray LimitNesting(const QByteArray& html, const NestingLimits& limits)
{
    return Limiter(html, limits).Run();
}

} // namespace pellom::html
