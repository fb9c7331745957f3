// Page templates: a text file whose "[tg name]" tags are filled in with
// values. One object loads a template, lists its tags, takes a value per
// tag and renders the filled-in lines.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace pellom {

struct TTemplateItems {
    std::string Name; // as written, blanks trimmed
    std::string Value;
    int LineIndex = 0;         // 0-based
    int Position = 0;          // 1-based position of the '['
    int Length = 0;            // both brackets included
    int Width = 0;             // minimum width of the value; 0 = no padding
    unsigned char PadMode = 0; // 0 right, 1 left, 2 both sides
};

// value padded with blanks to width (never cut).
std::string PadText(const std::string& value, int width, int mode);

class TTemplateObject {
public:
    TTemplateObject() = default;
    TTemplateObject(const TTemplateObject&) = delete;
    TTemplateObject& operator=(const TTemplateObject&) = delete;

    std::vector<std::string> TemplateLines;
    std::vector<std::string> RenderedLines;

    void Clear();
    // Drops the items, reads the file and finds its tags. A missing file
    // throws std::runtime_error "900 File "<path>" does not exist." and
    // leaves no items (the lines keep their old content). The file name is
    // found without regard to case when no file has the exact name.
    void LoadFromFile(const std::string& path);
    // The same from text in memory.
    void LoadFromText(const std::string& text);
    void ParseTags();
    int ItemCount() const { return static_cast<int>(items_.size()); }
    TTemplateItems& Items(int index) { return *items_.at(static_cast<size_t>(index)); }
    // Sets the value of every item whose lower-cased name is name.
    void SetValue(const std::string& name, const std::string& value);
    const std::vector<std::string>& Render();
    // The rendered lines, each followed by CR LF.
    std::string RenderText();

private:
    std::vector<std::unique_ptr<TTemplateItems>> items_;
};

// path itself when it exists, else the one entry of its folder whose name
// matches the file name without regard to case, else path.
std::string FindFileNoCase(const std::string& path);

} // namespace pellom
