/*
 * Loads text templates, finds their "[tg name]" tags without regard to case, and renders the lines
 * with each tag replaced by its padded value. LoadFromFile or LoadFromText must run before
 * SetValue and Render, since parsing fills the tag list they use. Render works on a copy of the
 * lines, so a template can be rendered again with new values.
 */
#include "server/admin/templatecontrol.h"
#include "platform/atomicfile.h"
#include "platform/textlines.h"
#include "common/fields.h"
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pellom {

namespace fs = std::filesystem;

// Mode 0 pads on the right, mode 1 pads on the left, and mode 2 alternates starting on the right,
// so the extra blank goes right: "ab" to width 5 in mode 2 gives " ab  ". Any other mode returns
// the value unchanged.
std::string PadText(const std::string& value, int width, int mode)
{
    const int len = static_cast<int>(value.size());
    if (width <= len)
        return value;
    std::string out = value;
    for (int i = len + 1; i <= width; ++i) {
        if (mode == 0 || (mode == 2 && i % 2 == 1))
            out += ' ';
        else if (mode == 1 || mode == 2)
            out.insert(out.begin(), ' ');
        else
            break;
    }
    return out;
}

// Only the last path component is matched without regard to case. The first match in the folder
// wins, and with no match the path comes back as given.
std::string FindFileNoCase(const std::string& path)
{
    std::error_code ec;
    if (fs::exists(path, ec))
        return path;
    const fs::path p(path);
    const std::string want = AsciiLower(p.filename().string());
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (AsciiLower(it->path().filename().string()) == want)
            return (dir / it->path().filename()).string();
    return path;
}

void TTemplateObject::Clear()
{
    TemplateLines.clear();
    RenderedLines.clear();
    items_.clear();
}

void TTemplateObject::LoadFromFile(const std::string& path)
{
    // Tags are dropped before the checks, so a failed load leaves the previous lines with no tags
    // to fill.
    items_.clear();
    const std::string found = FindFileNoCase(path);
    std::error_code ec;
    if (!fs::is_regular_file(found, ec))
        throw std::runtime_error("900 File \"" + path + "\" does not exist.");
    // Through the settings check when the folder is guarded (the server's
    // Admin/): a template another user can change is never a page.
    const std::optional<std::string> text = ReadWholeFile(found);
    if (!text)
        throw std::runtime_error("Cannot open file \"" + path + "\".");
    LoadFromText(*text);
}

void TTemplateObject::LoadFromText(const std::string& text)
{
    items_.clear();
    TemplateLines.clear();
    TemplateLines = SplitTextLines(text);
    ParseTags();
}

void TTemplateObject::ParseTags()
{
    items_.clear();
    for (size_t li = 0; li < TemplateLines.size(); ++li) {
        const std::string& line = TemplateLines[li];
        std::string work = AsciiLower(line);
        size_t from = 0;
        for (;;) {
            const size_t p = work.find("[tg ", from);
            if (p == std::string::npos)
                break;
            // The closing bracket is looked for in the original line, and an unclosed tag ends the
            // scan of this line.
            const size_t close = line.find(']', p);
            if (close == std::string::npos)
                break;
            auto item = std::make_unique<TTemplateItems>();
            item->Name = Trim(line.substr(p + 4, close - p - 4));
            item->LineIndex = static_cast<int>(li);
            // Position is 1-based and Length spans "[tg" through "]": in "x [TG Title]" the tag is
            // "Title" at Position 3 with Length 10.
            item->Position = static_cast<int>(p) + 1;
            item->Length = static_cast<int>(close - p + 1);
            items_.push_back(std::move(item));
            // A tag ends at its ']': "[tg a [tg b] c]" is one tag "a [tg b",
            // and the search goes on after it.
            from = close + 1;
        }
    }
}

void TTemplateObject::SetValue(const std::string& name, const std::string& value)
{
    // Item names are lowered but name is not, so only a lowercase name matches. Every tag with
    // that name gets the value.
    for (auto& item : items_)
        if (AsciiLower(item->Name) == name)
            item->Value = value;
}

const std::vector<std::string>& TTemplateObject::Render()
{
    RenderedLines = TemplateLines;
    // Items are stored in line and column order. Replacing from the last one keeps earlier
    // positions on the same line valid when a value changes the line's length.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        const TTemplateItems& item = **it;
        std::string& line = RenderedLines.at(static_cast<size_t>(item.LineIndex));
        line.replace(static_cast<size_t>(item.Position - 1), static_cast<size_t>(item.Length),
                     PadText(item.Value, item.Width, item.PadMode));
    }
    return RenderedLines;
}

std::string TTemplateObject::RenderText()
{
    std::string out;
    for (const std::string& line : Render()) {
        out += line;
        out += "\r\n";
    }
    return out;
}

} // namespace pellom
