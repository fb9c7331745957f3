/*
 * Pulls the @import rules out of a style sheet, rewrites relative url() references against a base
 * address, and builds one sheet with every import written in. Scanning always steps over comments
 * and quoted strings, so text inside them never counts as a rule or a reference.
 * SheetImporter::Sheet first loads the asked-for sheet through Load, then walks its imports
 * breadth-first into a node list, then assembles the texts from the last node back to the first
 * and caches the result. Load keeps seen_, loaded_ and the fetch counters for the importer's whole
 * life, so each address is asked for at most once across all calls.
 */
#include "browser/html/stylesheets.h"
#include "browser/html/urlutil.h"

#include <vector>

namespace pellom::html {

namespace {

bool IsIdentChar(QChar c)
{
    // Any code unit at or above 0x80 counts as an identifier character; callers use this to reject
    // "@imports" and "myurl(".
    return c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') || c.unicode() >= 0x80;
}

bool IsBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\f');
}

// Past a comment or string starting at i; i itself when there is none.
qsizetype SkipCommentOrString(const QString& css, qsizetype i)
{
    const qsizetype n = css.size();
    // An unclosed comment runs to the end of the text.
    if (css[i] == QLatin1Char('/') && i + 1 < n && css[i + 1] == QLatin1Char('*')) {
        const qsizetype e = css.indexOf(QLatin1String("*/"), i + 2);
        return e < 0 ? n : e + 2;
    }
    // A string ends at its matching quote or at a newline; a backslash skips the character after
    // it.
    if (css[i] == QLatin1Char('"') || css[i] == QLatin1Char('\'')) {
        const QChar q = css[i];
        for (qsizetype j = i + 1; j < n; ++j) {
            if (css[j] == QLatin1Char('\\'))
                ++j;
            else if (css[j] == q || css[j] == QLatin1Char('\n'))
                return j + 1;
        }
        return n;
    }
    // Returning i unchanged is the signal callers test with past != i.
    return i;
}

bool StartsWithCI(const QString& css, qsizetype at, QLatin1String word)
{
    // mid clips at the end of the text, so a word running past the end compares unequal.
    return QStringView(css).mid(at, word.size()).compare(word, Qt::CaseInsensitive) == 0;
}

QString Unquote(QString v)
{
    v = v.trimmed();
    // Only a matching pair of quotes is stripped; "'a\"" stays as written.
    if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return v.trimmed();
}

// The argument of "url(" at i (i at "u"); end: past its ")".
QString UrlArgument(const QString& css, qsizetype i, qsizetype& end)
{
    const qsizetype n = css.size();
    // i + 4 steps past "url(".
    qsizetype j = i + 4;
    QString value;
    while (j < n && css[j] != QLatin1Char(')')) {
        const qsizetype past = SkipCommentOrString(css, j);
        // A quoted part is copied whole, so a ")" inside quotes does not end the argument; comment
        // text is copied character by character.
        if (past != j && (css[j] == QLatin1Char('"') || css[j] == QLatin1Char('\''))) {
            value += css.mid(j, past - j);
            j = past;
            continue;
        }
        value += css[j++];
    }
    // Past the ")", or the text's end when it never closes.
    end = j < n ? j + 1 : n;
    return Unquote(value);
}

} // namespace

QList<ImportRule> FindImports(const QString& css)
{
    QList<ImportRule> rules;
    const qsizetype n = css.size();
    for (qsizetype i = 0; i < n;) {
        const qsizetype past = SkipCommentOrString(css, i);
        if (past != i) {
            i = past;
            continue;
        }
        // "@import" in any case, not followed by an identifier character.
        if (css[i] != QLatin1Char('@') || !StartsWithCI(css, i + 1, QLatin1String("import")) ||
            (i + 7 < n && IsIdentChar(css[i + 7]))) {
            ++i;
            continue;
        }
        ImportRule r;
        r.from = i;
        qsizetype j = i + 7;
        // Blanks and comments between "@import" and the address are skipped.
        while (j < n) {
            if (IsBlank(css[j]))
                ++j;
            else if (css[j] == QLatin1Char('/') && SkipCommentOrString(css, j) != j)
                j = SkipCommentOrString(css, j);
            else
                break;
        }
        if (j < n && StartsWithCI(css, j, QLatin1String("url("))) {
            // UrlArgument moves j past the closing ")".
            r.url = UrlArgument(css, j, j);
        } else if (j < n && (css[j] == QLatin1Char('"') || css[j] == QLatin1Char('\''))) {
            const qsizetype e = SkipCommentOrString(css, j);
            r.url = Unquote(css.mid(j, e - j));
            j = e;
        } else {
            // An unquoted address runs to a blank, ";" or "}".
            const qsizetype s = j;
            while (j < n && !IsBlank(css[j]) && css[j] != QLatin1Char(';') && css[j] != QLatin1Char('}'))
                ++j;
            r.url = css.mid(s, j - s);
        }
        // The media list, to the rule's end.
        const qsizetype mediaFrom = j;
        // Parentheses are counted so that a ";" inside them does not end the media list; a "}"
        // always ends it.
        int parens = 0;
        while (j < n) {
            const qsizetype s = SkipCommentOrString(css, j);
            if (s != j) {
                j = s;
                continue;
            }
            const QChar c = css[j];
            if (c == QLatin1Char('('))
                ++parens;
            else if (c == QLatin1Char(')'))
                --parens;
            else if ((c == QLatin1Char(';') && parens <= 0) || c == QLatin1Char('}'))
                break;
            ++j;
        }
        r.media = css.mid(mediaFrom, j - mediaFrom).trimmed();
        // to takes in the ";" when there is one; a "}" is left in place for the enclosing block.
        r.to = j < n && css[j] == QLatin1Char(';') ? j + 1 : j;
        rules << r;
        // std::max makes the scan advance even on an empty rule.
        i = std::max(r.to, i + 1);
    }
    return rules;
}

QString AbsoluteUrls(const QString& css, const QString& base)
{
    QString out;
    const qsizetype n = css.size();
    qsizetype copied = 0;
    for (qsizetype i = 0; i < n;) {
        const qsizetype past = SkipCommentOrString(css, i);
        if (past != i) {
            i = past;
            continue;
        }
        // A "url(" directly after an identifier character belongs to a longer name and is left
        // alone.
        if (!StartsWithCI(css, i, QLatin1String("url(")) || (i > 0 && IsIdentChar(css[i - 1]))) {
            ++i;
            continue;
        }
        qsizetype end = i;
        const QString value = UrlArgument(css, i, end);
        // Empty, fragment-only ("#...") and data: values stay as written.
        if (!value.isEmpty() && !value.startsWith(QLatin1Char('#')) &&
            !value.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
            QString abs = url::Combine(base, value);
            // Escaped for a double-quoted CSS string; a newline becomes the escape "\a " (the
            // space ends the escape).
            abs.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
                .replace(QLatin1Char('"'), QLatin1String("\\\""))
                .replace(QLatin1Char('\n'), QLatin1String("\\a "));
            // Text since the last rewrite goes out unchanged.
            out += QStringView(css).mid(copied, i - copied);
            out += QLatin1String("url(\"") + abs + QLatin1String("\")");
            copied = end;
        }
        i = end;
    }
    // With nothing rewritten the input itself is returned.
    if (copied == 0)
        return css;
    out += QStringView(css).mid(copied);
    return out;
}

SheetImporter::SheetImporter(Fetch fetch, const SheetLimits& limits) : fetch_(std::move(fetch)), limits_(limits) { }

bool SheetImporter::Load(const QString& url)
{
    // seen_ is marked before any fetch, so a failed address is never retried; asking again only
    // reports whether it loaded.
    if (seen_.contains(url))
        return loaded_.count(url) > 0;
    seen_.insert(url);
    if (fetched_ >= limits_.maxSheets || bytes_ >= limits_.maxBytes)
        return false;
    QString css, finalUrl;
    // fetched_ counts attempts, failed ones included.
    ++fetched_;
    if (!fetch_(url, css, finalUrl))
        return false;
    bytes_ += css.size();
    // Sizes are counted in UTF-16 units; the sheet that crosses maxBytes is dropped, but its size
    // stays in bytes_, so every later Load fails as well.
    if (bytes_ > limits_.maxBytes)
        return false;
    loaded_[url] = {css, finalUrl.isEmpty() ? url : finalUrl};
    return true;
}

bool SheetImporter::Known(const QString& url, QString& css, QString& baseUrl) const
{
    const auto it = flattened_.find(url);
    if (it == flattened_.end())
        return false;
    css = it->second;
    // An address is only flattened after its Load succeeded, so loaded_ has it.
    baseUrl = loaded_.at(url).finalUrl;
    return true;
}

bool SheetImporter::Sheet(const QString& url, QString& css, QString& baseUrl)
{
    // Asked again and again (an import the layout found itself): it gets
    // the sheets once over at most.
    if (++answers_ > limits_.maxSheets)
        return false;
    if (const auto it = flattened_.find(url); it != flattened_.end()) {
        css = it->second;
        baseUrl = loaded_[url].finalUrl;
        return true;
    }
    if (!Load(url))
        return false;
    struct Node {
        QString url;
        int depth;
        QList<ImportRule> rules;
        std::vector<int> children; // per rule; -1: left out
    };
    std::vector<Node> nodes{{url, 1, {}, {}}};
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Nodes are only added after Load returned true, so loaded_ has their sheet.
        const Loaded& sheet = loaded_[nodes[i].url];
        const QList<ImportRule> rules = FindImports(sheet.css);
        std::vector<int> children;
        for (const ImportRule& r : rules) {
            const QString abs = url::Combine(sheet.finalUrl, r.url);
            int child = -1;
            // A sheet seen before (this one, one that imports it) is cut here.
            if (nodes[i].depth < limits_.maxDepth && !r.url.isEmpty() && !seen_.contains(abs) && Load(abs)) {
                child = int(nodes.size());
                nodes.push_back({abs, nodes[i].depth + 1, {}, {}});
            }
            children.push_back(child);
        }
        nodes[i].rules = rules;
        nodes[i].children = std::move(children);
    }
    // Imports come after their importer in the list: write them in from the last.
    std::vector<QString> text(nodes.size());
    // A child is always pushed after its parent, so its index is higher and its text is finished
    // first.
    for (size_t i = nodes.size(); i-- > 0;) {
        const Node& node = nodes[i];
        const Loaded& sheet = loaded_[node.url];
        QString out;
        qsizetype pos = 0;
        for (qsizetype r = 0; r < node.rules.size(); ++r) {
            const ImportRule& rule = node.rules[r];
            // Each sheet's own text is resolved against its own final address; the children's text
            // was already resolved against theirs.
            out += AbsoluteUrls(sheet.css.mid(pos, rule.from - pos), sheet.finalUrl);
            if (const int c = node.children[size_t(r)]; c >= 0) {
                // Any media list other than empty or "all" wraps the child in an @media block.
                const bool allMedia = rule.media.isEmpty() || rule.media.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0;
                out += allMedia ? text[size_t(c)]
                                : QLatin1String("@media ") + rule.media + QLatin1String(" {\n") + text[size_t(c)] +
                                      QLatin1String("\n}\n");
                // Each node has exactly one parent, so its text is used once and freed here.
                text[size_t(c)].clear();
            }
            pos = rule.to;
        }
        out += AbsoluteUrls(sheet.css.mid(pos), sheet.finalUrl);
        text[i] = out;
    }
    // Only the root is cached; imported sheets are not cached on their own.
    flattened_[url] = text[0];
    css = text[0];
    baseUrl = loaded_[url].finalUrl;
    return true;
}

} // namespace pellom::html
