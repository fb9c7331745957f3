/*
 * Reads and rewrites INI files by parsing the whole text into Line records that keep each line's
 * original text, so a rewrite changes only the lines a write touches and leaves comments, spacing
 * and unknown lines as they were. Every reader loads and parses the file anew on each call.
 * Writers hand RewriteFileLocked a callback that parses the current content, edits the Doc and
 * returns the rendered text, or nullopt when nothing changed. Lookups compare names with SameText
 * and take the first section and the first key of a name. The line end found in the file is used
 * for every rendered line.
 */
#include "platform/ini.h"

#include "platform/atomicfile.h"
#include "platform/text.h"

#include <optional>
#include <stdexcept>

namespace pellom {

namespace {

// Other covers blank lines, lines starting with ';', and lines with no '=' or with an empty name
// before it; they are kept as written but never matched.
enum class Kind { Other, Section, Key };

struct Line {
    std::string text; // as in the file, without the line break
    Kind kind = Kind::Other;
    std::string name; // section or key name, trimmed
    // Trimmed of blanks; ReadRawString takes the value from text instead.
    std::string value;
    bool strayCr = false; // a CR before the LF that is no part of the file's line ends
};

struct Doc {
    std::vector<Line> lines;
    // Kept when the content is empty or has no LF, so a new file is written with CRLF line ends.
    std::string eol = "\r\n";
    bool finalEol = true; // the last line ended with a line break

    // [begin, end) of the lines that belong to the first section named so,
    // header excluded; begin is npos when there is no such section.
    std::pair<size_t, size_t> Find(const std::string& section) const
    {
        // Only the first section of a name is found; for lines "[a]", "x=1", "[b]", Find("a")
        // gives {1, 2}.
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].kind == Kind::Section && SameText(lines[i].name, section)) {
                size_t j = i + 1;
                while (j < lines.size() && lines[j].kind != Kind::Section)
                    ++j;
                return {i + 1, j};
            }
        }
        return {std::string::npos, std::string::npos};
    }

    const Line* FindKey(const std::string& section, const std::string& key) const
    {
        auto [b, e] = Find(section);
        if (b == std::string::npos)
            return nullptr;
        for (size_t i = b; i < e; ++i)
            if (lines[i].kind == Kind::Key && SameText(lines[i].name, key))
                return &lines[i];
        return nullptr;
    }

    std::string Render() const
    {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            out += lines[i].text;
            // The last line gets a line end only when the file had one there, so "a=1" without a
            // final LF renders back without it.
            if (i + 1 < lines.size() || finalEol)
                out += eol;
        }
        return out;
    }
};

Line Classify(std::string text)
{
    Line l;
    l.text = std::move(text);
    const std::string_view body = TrimView(l.text, TrimSet::Blanks);
    if (body.empty() || body[0] == ';')
        return l;
    if (body[0] == '[') {
        // A header without ']' still counts as a section: "[ab" gives the name "ab"; for "[x]",
        // close is 2 and the name is substr(1, 1), "x".
        const size_t close = body.find(']', 1);
        l.kind = Kind::Section;
        l.name =
            Trim(body.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1), TrimSet::Blanks);
        return l;
    }
    // Split at the first '=', so "k=a=b" gives the name "k" and the value "a=b".
    const size_t eq = body.find('=');
    if (eq == std::string_view::npos)
        return l;
    std::string name = Trim(body.substr(0, eq), TrimSet::Blanks);
    if (name.empty())
        return l;
    l.kind = Kind::Key;
    l.name = std::move(name);
    l.value = Trim(body.substr(eq + 1), TrimSet::Blanks);
    return l;
}

Doc Parse(const std::optional<std::string>& content)
{
    Doc d;
    if (!content || content->empty())
        return d;
    const std::string& s = *content;
    // The line end is chosen once, from the first LF; every line is rendered with it, so a rewrite
    // makes mixed line ends uniform.
    size_t firstLf = s.find('\n');
    if (firstLf != std::string::npos)
        d.eol = (firstLf > 0 && s[firstLf - 1] == '\r') ? "\r\n" : "\n";
    size_t start = 0;
    while (start < s.size()) {
        size_t lf = s.find('\n', start);
        size_t end = lf == std::string::npos ? s.size() : lf;
        size_t textEnd = end;
        // The CR is stripped from text either way; strayCr is set only in an LF file, where the CR
        // is part of the value and ReadRawString gives it back.
        const bool cr = textEnd > start && s[textEnd - 1] == '\r';
        if (cr)
            --textEnd;
        d.lines.push_back(Classify(s.substr(start, textEnd - start)));
        d.lines.back().strayCr = cr && d.eol == "\n";
        // Content that ends in "\n" leaves the loop with start equal to its size, so finalEol
        // stays true.
        if (lf == std::string::npos) {
            d.finalEol = false;
            break;
        }
        start = lf + 1;
    }
    return d;
}

Doc Load(const std::string& path)
{
    return Parse(ReadWholeFile(path));
}

bool HasLineBreak(const std::string& s)
{
    return s.find_first_of("\r\n") != std::string::npos;
}

// Names and values that would change the file's structure are refused: they
// could never be read back as written and would plant other keys.
void CheckWritable(const std::string& section, const std::string& key, const std::string* value)
{
    // Classify ends a section name at its first ']' and a key name at its first '='; a key
    // starting with ';' or '[' would read back as a comment or a header.
    if (section.empty() || HasLineBreak(section) || section.find(']') != std::string::npos)
        throw std::runtime_error("Invalid INI section name \"" + section + "\"");
    if (key.empty() || HasLineBreak(key) || key.find('=') != std::string::npos || key[0] == ';' || key[0] == '[')
        throw std::runtime_error("Invalid INI key name \"" + key + "\"");
    if (value && HasLineBreak(*value))
        throw std::runtime_error("Line break in the INI value of \"" + key + "\"");
}

// Sets key in section (both already checked); false when it already held
// that value under that name.
bool Set(Doc& d, const std::string& sec, const std::string& k, const std::string& value)
{
    auto [b, e] = d.Find(sec);
    if (b == std::string::npos) {
        // A missing section is appended at the end; finalEol is set so that a former last line
        // without a break gets one before the new header.
        d.lines.push_back(Classify("[" + sec + "]"));
        d.lines.push_back(Classify(k + "=" + value));
        d.finalEol = true;
        return true;
    }
    // Starting at the header puts the first key right after it; otherwise a new key goes after the
    // section's last key, before its trailing comments and blank lines.
    size_t lastKey = b - 1; // the header when the section holds no key
    for (size_t i = b; i < e; ++i) {
        if (d.lines[i].kind != Kind::Key)
            continue;
        if (SameText(d.lines[i].name, k)) {
            // Both value and exact spelling must match; a name that differs only in case is
            // rewritten with the new spelling.
            if (d.lines[i].value == value && d.lines[i].name == k)
                return false;
            // The line is rebuilt as "k=value", so its original spacing goes; later duplicates of
            // the key stay as they are.
            d.lines[i] = Classify(k + "=" + value);
            return true;
        }
        lastKey = i;
    }
    d.lines.insert(d.lines.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), Classify(k + "=" + value));
    // The key was inserted as the file's last line, so the line before it needs a break.
    if (lastKey + 2 == d.lines.size())
        d.finalEol = true;
    return true;
}

} // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) { }

IniFile::IniFile(std::string path, mode_t createMode) : path_(std::move(path)), mode_(createMode) { }

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const
{
    Doc d = Load(path_);
    const Line* l = d.FindKey(section, key);
    return l ? l->value : def;
}

std::optional<std::string> IniFile::ReadRawString(const std::string& section, const std::string& key) const
{
    Doc d = Load(path_);
    const Line* l = d.FindKey(section, key);
    if (!l)
        return std::nullopt;
    // The text after the first '=' of the original line, blanks kept; for "k = v " this gives " v
    // ".
    return l->text.substr(l->text.find('=') + 1) + (l->strayCr ? "\r" : "");
}

int64_t IniFile::ReadInteger(const std::string& section, const std::string& key, int64_t def) const
{
    Doc d = Load(path_);
    const Line* l = d.FindKey(section, key);
    if (!l)
        return def;
    // A value that ParseIniInteger rejects gives the default, as does a missing key.
    return ParseIniInteger(l->value).value_or(def);
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool def) const
{
    // The default is passed on as 1 or 0, so a missing or non-integer value gives def back.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    WriteStrings({{section, key, value}});
}

void IniFile::WriteStrings(const std::vector<IniWrite>& writes)
{
    WriteStrings(writes, {});
}

void IniFile::WriteStrings(const std::vector<IniWrite>& writes, const std::function<void()>& check)
{
    std::vector<IniWrite> clean;
    clean.reserve(writes.size());
    for (const IniWrite& w : writes) {
        // Names are trimmed as Classify trims them on reading; the value is written as given,
        // though ReadString later returns it trimmed.
        IniWrite c{Trim(w.section, TrimSet::Blanks), Trim(w.key, TrimSet::Blanks), w.value};
        // Every write is checked before the file is touched, so one bad entry throws with nothing
        // written.
        CheckWritable(c.section, c.key, &c.value);
        clean.push_back(std::move(c));
    }
    RewriteFileLocked(
        path_,
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            // Runs under the file's lock and before the current content is parsed.
            if (check)
                check();
            Doc d = Parse(content);
            bool changed = false;
            // Applied in order on one Doc, so a later write of the same key wins; |= keeps each
            // Set running.
            for (const IniWrite& w : clean)
                changed |= Set(d, w.section, w.key, w.value);
            if (!changed)
                return std::nullopt;
            return d.Render();
        },
        mode_);
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int64_t value)
{
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value)
{
    WriteString(section, key, value ? "1" : "0");
}

bool IniFile::SectionExists(const std::string& section) const
{
    Doc d = Load(path_);
    return d.Find(section).first != std::string::npos;
}

bool IniFile::ValueExists(const std::string& section, const std::string& key) const
{
    Doc d = Load(path_);
    return d.FindKey(section, key) != nullptr;
}

std::vector<std::string> IniFile::ReadSections() const
{
    Doc d = Load(path_);
    std::vector<std::string> out;
    for (const Line& l : d.lines) {
        if (l.kind != Kind::Section)
            continue;
        // Duplicate headers are listed once, in the spelling of their first appearance.
        bool seen = false;
        for (const std::string& s : out)
            if (SameText(s, l.name)) {
                seen = true;
                break;
            }
        if (!seen)
            out.push_back(l.name);
    }
    return out;
}

std::vector<std::string> IniFile::ReadSection(const std::string& section) const
{
    std::vector<std::string> out;
    for (auto& kv : ReadSectionValues(section))
        out.push_back(kv.first);
    return out;
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSectionValues(const std::string& section) const
{
    Doc d = Load(path_);
    std::vector<std::pair<std::string, std::string>> out;
    auto [b, e] = d.Find(section);
    if (b == std::string::npos)
        return out;
    for (size_t i = b; i < e; ++i) {
        const Line& l = d.lines[i];
        if (l.kind != Kind::Key)
            continue;
        // The first line of a repeated key is kept, matching FindKey.
        bool seen = false; // a repeated key is hidden by its first line
        for (auto& kv : out)
            if (SameText(kv.first, l.name)) {
                seen = true;
                break;
            }
        if (!seen)
            out.emplace_back(l.name, l.value);
    }
    return out;
}

void IniFile::EraseSection(const std::string& section)
{
    RewriteFileLocked(
        path_,
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            Doc d = Parse(content);
            bool changed = false;
            // Find returns only the first section of the name, so the loop repeats until every
            // duplicate, header (b - 1) included, is gone.
            for (;;) {
                auto [b, e] = d.Find(section);
                if (b == std::string::npos)
                    break;
                d.lines.erase(d.lines.begin() + static_cast<std::ptrdiff_t>(b - 1),
                              d.lines.begin() + static_cast<std::ptrdiff_t>(e));
                changed = true;
            }
            if (!changed)
                return std::nullopt;
            if (d.lines.empty())
                d.finalEol = true;
            return d.Render();
        },
        mode_);
}

void IniFile::DeleteKey(const std::string& section, const std::string& key)
{
    RewriteFileLocked(
        path_,
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            Doc d = Parse(content);
            auto [b, e] = d.Find(section);
            if (b == std::string::npos)
                return std::nullopt;
            for (size_t i = b; i < e; ++i) {
                // Only the first line of the key is removed; a later duplicate then becomes the
                // one that reads find.
                if (d.lines[i].kind == Kind::Key && SameText(d.lines[i].name, key)) {
                    d.lines.erase(d.lines.begin() + static_cast<std::ptrdiff_t>(i));
                    // The deleted line was the last, so the new last line is given a line end.
                    if (i == d.lines.size())
                        d.finalEol = true;
                    return d.Render();
                }
            }
            return std::nullopt;
        },
        mode_);
}

} // namespace pellom
