#include "common/datamodel_p.h"

#include "platform/atomicfile.h"

#include <optional>
#include <stdexcept>

namespace pellom::detail {

std::vector<std::string> SplitLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    const size_t n = content.size();
    while (start < n) {
        size_t p = start;
        while (p < n && content[p] != '\n' && content[p] != '\r')
            ++p;
        lines.push_back(content.substr(start, p - start));
        if (p == n)
            break;
        if (content[p] == '\r' && p + 1 < n && content[p + 1] == '\n')
            ++p;
        start = p + 1;
    }
    return lines;
}

std::optional<int64_t> ParseInt(const std::string& s)
{
    if (s.empty())
        return std::nullopt;
    size_t p = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        p = 1;
    }
    if (p >= s.size())
        return std::nullopt;
    int64_t v = 0;
    for (; p < s.size(); ++p) {
        if (s[p] < '0' || s[p] > '9')
            return std::nullopt;
        if (v > (INT64_MAX - (s[p] - '0')) / 10)
            return std::nullopt;
        v = v * 10 + (s[p] - '0');
    }
    return neg ? -v : v;
}

std::string ReplaceBytes(const std::string& s, const std::string& from, const std::string& to)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (from.find(c) == std::string::npos)
            out += c;
        else
            out += to;
    }
    return out;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

enum class Kind { Other, Section, Key };

// Section or key name of a line, as IniFile reads it.
Kind Classify(const std::string& text, std::string& name)
{
    size_t p = 0;
    while (p < text.size() && IsBlank(text[p]))
        ++p;
    if (p == text.size() || text[p] == ';')
        return Kind::Other;
    if (text[p] == '[') {
        size_t close = text.find(']', p + 1);
        name = TrimBlanks(text.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1));
        return Kind::Section;
    }
    size_t eq = text.find('=', p);
    if (eq == std::string::npos)
        return Kind::Other;
    name = TrimBlanks(text.substr(p, eq - p));
    return name.empty() ? Kind::Other : Kind::Key;
}

bool HasLineBreak(const std::string& s)
{
    return s.find_first_of("\r\n") != std::string::npos;
}

} // namespace

void WriteIniBatch(const std::string& path, const std::vector<IniWrite>& writes, unsigned mode)
{
    for (const IniWrite& w : writes) {
        const std::string sec = TrimBlanks(w.section), key = TrimBlanks(w.key);
        if (sec.empty() || HasLineBreak(sec) || sec.find(']') != std::string::npos)
            throw std::runtime_error("Invalid INI section name \"" + w.section + "\"");
        if (key.empty() || HasLineBreak(key) || key.find('=') != std::string::npos || key[0] == ';' || key[0] == '[')
            throw std::runtime_error("Invalid INI key name \"" + w.key + "\"");
        if (HasLineBreak(w.value))
            throw std::runtime_error("Line break in the INI value of \"" + w.key + "\"");
    }
    RewriteFileLocked(path, [&](const std::optional<std::string>& content) -> std::optional<std::string> {
        std::string eol = "\r\n";
        bool finalEol = true;
        std::vector<std::string> lines;
        if (content && !content->empty()) {
            const std::string& s = *content;
            size_t lf = s.find('\n');
            if (lf != std::string::npos)
                eol = (lf > 0 && s[lf - 1] == '\r') ? "\r\n" : "\n";
            size_t start = 0;
            while (start < s.size()) {
                size_t e = s.find('\n', start);
                size_t end = e == std::string::npos ? s.size() : e;
                size_t textEnd = end;
                if (textEnd > start && s[textEnd - 1] == '\r')
                    --textEnd;
                lines.push_back(s.substr(start, textEnd - start));
                if (e == std::string::npos) {
                    finalEol = false;
                    break;
                }
                start = e + 1;
            }
        }
        bool changed = false;
        for (const IniWrite& w : writes) {
            const std::string sec = TrimBlanks(w.section), key = TrimBlanks(w.key);
            const std::string newLine = key + "=" + w.value;
            std::string name;
            size_t header = std::string::npos;
            for (size_t i = 0; i < lines.size(); ++i)
                if (Classify(lines[i], name) == Kind::Section && SameName(name, sec)) {
                    header = i;
                    break;
                }
            if (header == std::string::npos) {
                lines.push_back("[" + sec + "]");
                lines.push_back(newLine);
                finalEol = true;
                changed = true;
                continue;
            }
            size_t end = header + 1;
            while (end < lines.size() && Classify(lines[end], name) != Kind::Section)
                ++end;
            size_t lastKey = header;
            bool done = false;
            for (size_t i = header + 1; i < end; ++i) {
                if (Classify(lines[i], name) != Kind::Key)
                    continue;
                if (SameName(name, key)) {
                    if (lines[i] != newLine) {
                        lines[i] = newLine;
                        changed = true;
                    }
                    done = true;
                    break;
                }
                lastKey = i;
            }
            if (done)
                continue;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), newLine);
            if (lastKey + 2 == lines.size())
                finalEol = true;
            changed = true;
        }
        if (!changed)
            return std::nullopt;
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            if (i + 1 < lines.size() || finalEol)
                out += eol;
        }
        return out;
    }, static_cast<mode_t>(mode));
}

} // namespace pellom::detail
