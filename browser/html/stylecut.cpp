/*
 * Trims a style sheet by removing selectors that are costly to match at a given tree depth.
 * Scanner walks the sheet rule by rule and keeps its place in comments, strings, escapes and
 * brackets. It descends into @media, @supports and @document blocks and copies every other at-rule
 * whole. For each style rule, KeptSelectors splits the prelude at top-level commas, Branching
 * counts a selector's descendant and "~" combinators, and SelectorTries turns that count and the
 * depth into a cost compared with kMaxSelectorTries. A selector over the limit is removed, a rule
 * left with none disappears with its block, and the number removed is added to leftOut.
 */
#include "browser/html/stylecut.h"

#include <QRegularExpression>
#include <QStringList>
#include <cstring>

namespace pellom::html {

namespace {

bool IsBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\f');
}

// Reads CSS text without losing its place in strings, comments and
// brackets. Everything is copied as it was written, except selectors
// left out.
class Scanner {
public:
    // css_ is a reference, so the string passed in must outlive the Scanner.
    Scanner(const QString& css, int depth) : css_(css), depth_(depth) { }

    QString Run(int* leftOut)
    {
        out_.reserve(css_.size());
        Rules(false);
        if (leftOut)
            *leftOut += leftOut_;
        // leftOut is added to, not set. When nothing was dropped the input is returned unchanged
        // and out_ is discarded.
        return leftOut_ ? out_ : css_;
    }

private:
    const QString& css_;
    int depth_;
    qsizetype i_ = 0;
    QString out_;
    int leftOut_ = 0;

    // Past the end this gives a null QChar, so lookahead such as At(i + 1) needs no bounds check.
    QChar At(qsizetype i) const { return i < css_.size() ? css_[i] : QChar(); }

    // Past a comment or a string starting at i; i when there is none.
    qsizetype SkipQuoted(qsizetype i) const
    {
        if (At(i) == QLatin1Char('/') && At(i + 1) == QLatin1Char('*')) {
            const qsizetype end = css_.indexOf(QLatin1String("*/"), i + 2);
            // An unclosed comment runs to the end of the sheet.
            return end < 0 ? css_.size() : end + 2;
        }
        const QChar q = At(i);
        if (q == QLatin1Char('"') || q == QLatin1Char('\'')) {
            // A string ends at its matching quote or at a newline, and a backslash skips the
            // character after it. The min keeps an unterminated string at the end from pointing
            // past size.
            for (++i; i < css_.size() && css_[i] != q && css_[i] != QLatin1Char('\n'); ++i)
                if (css_[i] == QLatin1Char('\\'))
                    ++i;
            return std::min(i + 1, css_.size());
        }
        return i;
    }

    // From i up to (not including) the first of stops outside strings,
    // comments and brackets; css_.size() when there is none.
    qsizetype Until(qsizetype i, const char* stops) const
    {
        int nested = 0;
        while (i < css_.size()) {
            const qsizetype past = SkipQuoted(i);
            if (past != i) {
                i = past;
                continue;
            }
            const QChar c = css_[i];
            // An escape and the character after it are skipped, so an escaped brace or comma never
            // stops the scan.
            if (c == QLatin1Char('\\')) {
                i += 2;
                continue;
            }
            // A closing bracket counts only while one is open, so a stray ")" cannot drive nested
            // below zero. Only ASCII characters can be stops.
            if (c == QLatin1Char('(') || c == QLatin1Char('['))
                ++nested;
            else if ((c == QLatin1Char(')') || c == QLatin1Char(']')) && nested > 0)
                --nested;
            else if (nested == 0 && c.unicode() < 128 && std::strchr(stops, char(c.unicode())))
                return i;
            ++i;
        }
        return i;
    }

    // Past the block whose "{" is at i (nested blocks included).
    qsizetype BlockEnd(qsizetype i) const
    {
        // A "}" that closes the block's own "{" ends it. An unbalanced block runs to the end of
        // the sheet.
        int level = 0;
        while (i < css_.size()) {
            const qsizetype past = SkipQuoted(i);
            if (past != i) {
                i = past;
                continue;
            }
            const QChar c = css_[i];
            if (c == QLatin1Char('\\')) {
                i += 2;
                continue;
            }
            if (c == QLatin1Char('{'))
                ++level;
            else if (c == QLatin1Char('}') && --level == 0)
                return i + 1;
            ++i;
        }
        return i;
    }

    void Rules(bool nested)
    {
        while (i_ < css_.size()) {
            const qsizetype start = i_;
            // Blanks and comments between rules are copied as written. A quote breaks out of the
            // loop because a string begins a prelude.
            while (i_ < css_.size() && (IsBlank(css_[i_]) || SkipQuoted(i_) != i_)) {
                if (IsBlank(css_[i_]))
                    ++i_;
                else if (css_[i_] == QLatin1Char('/'))
                    i_ = SkipQuoted(i_);
                else
                    break; // a string starts a prelude
            }
            out_ += QStringView(css_).mid(start, i_ - start);
            if (i_ >= css_.size())
                return;
            // In a nested call, "}" closes the enclosing group rule and is left for the caller to
            // copy.
            if (css_[i_] == QLatin1Char('}')) {
                if (nested)
                    return;
                out_ += css_[i_++]; // stray: as written
                continue;
            }
            // At-rules may end at ";", while style rules end only at a brace. In "@import
            // url(a;b);" the first ";" is inside parentheses, so the stop is the last one.
            const qsizetype stop = Until(i_, css_[i_] == QLatin1Char('@') ? "{;}" : "{}");
            // Text with no block is copied as written, including the ";" that ends it.
            if (stop >= css_.size() || css_[stop] == QLatin1Char('}') || css_[stop] == QLatin1Char(';')) {
                // An at-rule without a block, or the end of a broken sheet.
                const qsizetype end = stop < css_.size() && css_[stop] == QLatin1Char(';') ? stop + 1 : stop;
                out_ += QStringView(css_).mid(i_, end - i_);
                i_ = end;
                continue;
            }
            const QString prelude = css_.mid(i_, stop - i_);
            if (prelude.startsWith(QLatin1Char('@'))) {
                // The name is the text after "@" up to the first blank or "(": "@media screen"
                // gives "media".
                const QString name =
                    prelude.mid(1).section(QRegularExpression(QStringLiteral("[\\s(]")), 0, 0).toLower();
                // These group rules hold style rules, so their contents are scanned with the same
                // limits while their prelude is kept as written.
                if (name == QLatin1String("media") || name == QLatin1String("supports") ||
                    name == QLatin1String("document") || name == QLatin1String("-moz-document")) {
                    out_ += prelude + QLatin1Char('{');
                    i_ = stop + 1;
                    Rules(true);
                    // Rules(true) returns either at that "}" or at the end of a sheet that never
                    // closes it, and in that case no brace is added.
                    if (i_ < css_.size())
                        out_ += css_[i_++]; // its "}"
                    continue;
                }
                // Any other at-rule is copied with its whole block unchanged.
                const qsizetype end = BlockEnd(stop);
                out_ += QStringView(css_).mid(i_, end - i_);
                i_ = end;
                continue;
            }
            const qsizetype end = BlockEnd(stop);
            // If every selector is dropped, the rule is left out together with its declaration
            // block.
            const QString kept = KeptSelectors(prelude);
            if (!kept.isEmpty()) {
                out_ += kept;
                out_ += QStringView(css_).mid(stop, end - stop);
            }
            i_ = end;
        }
    }

    // The selectors of a rule's prelude worth matching, as written.
    QString KeptSelectors(const QString& prelude)
    {
        QStringList kept;
        bool dropped = false;
        qsizetype from = 0;
        // The sub-scanner lets Until and Branching index into the prelude rather than into the
        // whole sheet.
        const Scanner sub(prelude, depth_);
        // The loop runs once after the last comma: for "a,b", Until gives 1 and then 3, producing
        // "a" and "b" before from reaches 4.
        while (from <= prelude.size()) {
            const qsizetype comma = sub.Until(from, ",");
            const QString selector = prelude.mid(from, comma - from);
            if (SelectorTries(depth_, sub.Branching(from, comma)) > kMaxSelectorTries) {
                ++leftOut_;
                dropped = true;
            } else {
                kept << selector;
            }
            from = comma + 1;
        }
        // With nothing dropped, the prelude is returned exactly as written. Otherwise the kept
        // selectors are joined with commas, each keeping its own surrounding blanks.
        if (!dropped)
            return prelude;
        return kept.join(QLatin1Char(','));
    }

    // Descendant and general sibling combinators between from and to.
    int Branching(qsizetype from, qsizetype to) const
    {
        int branching = 0;
        bool compound = false; // a compound selector was read and no combinator after it
        bool blank = false;
        int nested = 0;
        for (qsizetype i = from; i < to;) {
            const qsizetype past = SkipQuoted(i);
            if (past != i) {
                // A string counts as part of a compound selector. A comment separates like a
                // blank.
                if (css_[i] != QLatin1Char('/')) { // a string inside [] or ()
                    if (blank && compound && nested == 0)
                        ++branching;
                    blank = false;
                    compound = true;
                } else {
                    blank = true; // a comment separates like a blank
                }
                i = past;
                continue;
            }
            const QChar c = css_[i];
            // Inside () or [] nothing counts, so blanks in ":not(a b)" are not combinators.
            if (nested > 0) {
                if (c == QLatin1Char('(') || c == QLatin1Char('['))
                    ++nested;
                else if (c == QLatin1Char(')') || c == QLatin1Char(']'))
                    --nested;
                ++i;
                continue;
            }
            // For "div p ~ a > b", the blank between "div" and "p" adds 1 and "~" adds 1. ">" and
            // "+" end the compound without counting, so the total is 2.
            if (IsBlank(c)) {
                blank = true;
            } else if (c == QLatin1Char('>') || c == QLatin1Char('+') || c == QLatin1Char('~')) {
                if (c == QLatin1Char('~'))
                    ++branching;
                compound = false;
                blank = false;
            } else {
                if (blank && compound)
                    ++branching; // a descendant combinator
                blank = false;
                compound = true;
                if (c == QLatin1Char('(') || c == QLatin1Char('['))
                    ++nested;
                else if (c == QLatin1Char('\\'))
                    ++i;
            }
            ++i;
        }
        return branching;
    }
};

} // namespace

double SelectorTries(int depth, int branching)
{
    // The ways to pick up to branching of depth ancestors.
    double sum = 1, term = 1;
    // The sum is C(depth, 0) + … + C(depth, min(branching, depth)). Depth 256 with branching 2
    // gives 1 + 256 + 32640 = 32897. Adding stops once the sum passes 1e30, and the value returned
    // is then only a lower bound.
    for (int j = 1; j <= branching && j <= depth; ++j) {
        term = term * (depth - j + 1) / j;
        sum += term;
        if (sum > 1e30)
            break;
    }
    return sum;
}

QString LimitSelectors(const QString& css, int depth, int* leftOut)
{
    // Empty text is returned at once and leftOut is left unchanged.
    if (css.isEmpty())
        return css;
    return Scanner(css, depth).Run(leftOut);
}

} // namespace pellom::html
