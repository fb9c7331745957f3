#include "browser/html/nesting.h"

#include <QHash>
#include <QSet>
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

// Elements whose content is text up to their own end tag.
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

// Start tags that end an open paragraph.
const Names& ClosesParagraph()
{
    static const Names s{"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
                         "div",     "dl",      "fieldset", "figcaption", "figure", "footer", "form", "h1",
                         "h2",      "h3",      "h4",   "h5",     "h6",   "header", "hr",   "main", "menu",
                         "nav",     "ol",      "p",    "pre",    "section", "table", "ul", "li", "dd", "dt"};
    return s;
}

// What a start tag closes implicitly, and where the search for it stops.
struct ImpliedEnd {
    Names closes, barriers;
};

const ImpliedEnd* ImpliedEndOf(const QByteArray& tag)
{
    static const ImpliedEnd li{{"li"}, {"ul", "ol", "menu", "dir", "table", "td", "th", "select"}};
    static const ImpliedEnd dd{{"dd", "dt"}, {"dl", "table", "td", "th"}};
    static const ImpliedEnd option{{"option"}, {"select", "datalist", "optgroup"}};
    static const ImpliedEnd optgroup{{"option", "optgroup"}, {"select"}};
    static const ImpliedEnd tr{{"tr"}, {"table", "tbody", "thead", "tfoot"}};
    static const ImpliedEnd cell{{"td", "th"}, {"tr", "table"}};
    static const ImpliedEnd section{{"tbody", "thead", "tfoot"}, {"table"}};
    if (tag == "li")
        return &li;
    if (tag == "dd" || tag == "dt")
        return &dd;
    if (tag == "option")
        return &option;
    if (tag == "optgroup")
        return &optgroup;
    if (tag == "tr")
        return &tr;
    if (tag == "td" || tag == "th")
        return &cell;
    if (tag == "tbody" || tag == "thead" || tag == "tfoot")
        return &section;
    return nullptr;
}

const ImpliedEnd& ParagraphEnd()
{
    static const ImpliedEnd p{{"p"}, {"button", "table", "td", "th", "caption", "object", "applet", "marquee"}};
    return p;
}

// Implied ends look this far down at most: an estimate is enough, and a
// deep stack must not make every tag cost its depth.
constexpr int kImpliedLookDown = 64;

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
}

bool IsAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

class Limiter {
public:
    Limiter(const QByteArray& in, const NestingLimits& limits) : in_(in), limits_(limits) { }

    QByteArray Run()
    {
        const qsizetype n = in_.size();
        qsizetype copied = 0; // input before this is in out_ (or left out)
        qsizetype i = 0;
        while (i < n) {
            const qsizetype lt = in_.indexOf('<', i);
            if (lt < 0)
                break;
            i = lt + 1;
            if (i >= n)
                break;
            const char c = in_[i];
            if (c == '!') {
                i = SkipMarkup(lt);
                continue;
            }
            if (c == '?') {
                i = Find('>', i);
                continue;
            }
            const bool end = c == '/';
            const qsizetype nameAt = end ? i + 1 : i;
            if (nameAt >= n || !IsAlpha(in_[nameAt]))
                continue;
            qsizetype k = nameAt;
            while (k < n && IsNameChar(in_[k]))
                ++k;
            const QByteArray name = in_.mid(nameAt, k - nameAt).toLower();
            bool selfClosing = false;
            const qsizetype close = TagEnd(k, selfClosing);
            i = close;
            bool keep = true;
            if (end) {
                keep = EndTag(name);
            } else if (RawTextElements().contains(name) && !selfClosing) {
                // Its text runs to its own end tag; it nests nothing.
                i = RawTextEnd(name, close);
                continue;
            } else {
                keep = StartTag(name, selfClosing);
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
    };

    const QByteArray& in_;
    NestingLimits limits_;
    QByteArray out_;
    bool changed_ = false;
    std::vector<Open> stack_;
    QHash<QByteArray, int> open_; // open elements by name
    int keptDepth_ = 0, keptTables_ = 0;
    std::vector<qsizetype> tables_; // stack indexes of open tables

    qsizetype Find(char c, qsizetype from) const
    {
        const qsizetype at = in_.indexOf(c, from);
        return at < 0 ? in_.size() : at + 1;
    }

    qsizetype SkipMarkup(qsizetype lt) const
    {
        if (QByteArrayView(in_).sliced(lt).startsWith("<!--")) {
            const qsizetype e = in_.indexOf("-->", lt + 4);
            return e < 0 ? in_.size() : e + 3;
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
                selfClosing = prev == '/';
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
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                prev = c;
            ++i;
        }
        return n;
    }

    qsizetype RawTextEnd(const QByteArray& name, qsizetype from) const
    {
        const QByteArray endTag = "</" + name;
        for (qsizetype i = from;;) {
            const qsizetype at = in_.indexOf("</", i);
            if (at < 0)
                return in_.size();
            if (QByteArrayView(in_).sliced(at, qMin(endTag.size(), in_.size() - at)).compare(endTag, Qt::CaseInsensitive) == 0)
                return Find('>', at);
            i = at + 2;
        }
    }

    void Pop()
    {
        const Open& o = stack_.back();
        if (o.kept) {
            --keptDepth_;
            if (o.name == "table")
                --keptTables_;
        }
        if (o.name == "table")
            tables_.pop_back();
        if (--open_[o.name] == 0)
            open_.remove(o.name);
        stack_.pop_back();
    }

    void PopThrough(size_t index)
    {
        while (stack_.size() > index)
            Pop();
    }

    void CloseImplied(const ImpliedEnd& e)
    {
        bool any = false;
        for (const QByteArray& c : e.closes)
            any = any || open_.contains(c);
        if (!any)
            return;
        for (size_t i = stack_.size(), steps = 0; i > 0 && steps < kImpliedLookDown; --i, ++steps) {
            const QByteArray& name = stack_[i - 1].name;
            if (e.closes.contains(name)) {
                PopThrough(i - 1);
                return;
            }
            if (e.barriers.contains(name))
                return;
        }
    }

    bool InForeignContent() const { return open_.contains("svg") || open_.contains("math"); }

    bool StartTag(const QByteArray& name, bool selfClosing)
    {
        if (ClosesParagraph().contains(name))
            CloseImplied(ParagraphEnd());
        if (const ImpliedEnd* e = ImpliedEndOf(name))
            CloseImplied(*e);
        if (VoidElements().contains(name))
            return keptDepth_ < limits_.maxDepth;
        // Rows and cells outside any table are ignored by the parser.
        if (TableParts().contains(name) && tables_.empty())
            return true;
        // "<div/>" is an open <div> in HTML; only SVG and MathML close it.
        if (selfClosing && InForeignContent())
            return keptDepth_ < limits_.maxDepth;
        const bool table = name == "table";
        // The rows and cells of a table left out go with it.
        const bool partOfDropped = TableParts().contains(name) && !tables_.empty() && !stack_[tables_.back()].kept;
        const bool keep = !partOfDropped && keptDepth_ < limits_.maxDepth && (!table || keptTables_ < limits_.maxTables);
        if (table)
            tables_.push_back(qsizetype(stack_.size()));
        stack_.push_back({name, keep});
        ++open_[name];
        if (keep) {
            ++keptDepth_;
            if (table)
                ++keptTables_;
        }
        return keep;
    }

    bool EndTag(const QByteArray& name)
    {
        if (!open_.contains(name))
            return true; // stray: the parser decides
        size_t i = stack_.size();
        while (i > 0 && stack_[i - 1].name != name)
            --i;
        const bool kept = stack_[i - 1].kept;
        PopThrough(i - 1);
        return kept;
    }
};

} // namespace

QByteArray LimitNesting(const QByteArray& html, const NestingLimits& limits)
{
    return Limiter(html, limits).Run();
}

} // namespace pellom::html
