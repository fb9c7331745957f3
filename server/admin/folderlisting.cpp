/*
 * Renders a folder's files as an HTML directory page into the caller's stream. BuildFolderListing
 * writes the header files and the title, then scans the folder once per '|'-separated mask and
 * keeps each matching regular file once. It sorts them newest first and writes one preformatted
 * line per file, built from the small column formatters above it.
 */
#include "server/admin/folderlisting.h"
#include "common/fields.h"
#include "server/admin/templatecontrol.h"
#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace pellom {

namespace fs = std::filesystem;

// The name is HTML-escaped first, and then the four characters are percent-encoded in the result,
// so "a b?.log" becomes "a%20b%3F.log".
std::string EscapeUrlName(const std::string& s)
{
    // Also '%', '#' and '?' so that the name reaches the server as written.
    std::string out;
    for (char c : EscapeHtml(s)) {
        switch (c) {
        case ' ': out += "%20"; break;
        case '%': out += "%25"; break;
        case '#': out += "%23"; break;
        case '?': out += "%3F"; break;
        default: out += c;
        }
    }
    return out;
}

// Keeps the head and tail of the name around "..", giving exactly width bytes for any width of at
// least 2: width 12 gives 5 + 2 + 5 and width 13 gives 5 + 2 + 6.
std::string ShortenName(const std::string& name, int width)
{
    if (static_cast<int>(name.size()) <= width)
        return name;
    const int h = width / 2 - 1;
    const int o = width % 2;
    return name.substr(0, static_cast<size_t>(h)) + ".." + name.substr(name.size() - static_cast<size_t>(h + o));
}

// The result is right-aligned in 12 columns, and Kb and MB carry three trailing blanks so they end
// where " bytes" ends. For example, 500 gives "   500 bytes" and 20000 gives "    19 Kb   ".
std::string FormatListingSize(int64_t size)
{
    std::string s;
    if (size <= 10240)
        s = std::to_string(size) + " bytes";
    else if (size <= 10485760)
        s = std::to_string(size / 1024) + " Kb   ";
    else
        s = std::to_string(size / 1048576) + " MB   ";
    if (s.size() < 12)
        s.insert(0, 12 - s.size(), ' ');
    return s;
}

// The C locale keeps the day and month names in English whatever the server's locale is. An
// invalid time prints the fixed fallback day.
std::string FormatListingDate(const QDateTime& t)
{
    const QDate d = t.isValid() ? t.date() : QDate(1899, 12, 30);
    return QLocale::c().toString(d, QStringLiteral("ddd MMM dd yyyy")).toStdString();
}

// Hour 0 becomes 12am and hour 13 becomes 01pm, so 00:05:09 prints "12:05:09am".
std::string FormatListingTime(const QDateTime& t)
{
    if (!t.isValid())
        return "12:00:00am";
    const QTime tm = t.time();
    int h = tm.hour();
    const bool pm = h >= 12;
    h %= 12;
    if (h == 0)
        h = 12;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%s", h, tm.minute(), tm.second(), pm ? "pm" : "am");
    return buf;
}

// The icon is looked up by the upper-cased last extension, dot included, in the first row that
// lists it, so "a.txt.gz" is looked up as ".GZ". A missing or unlisted extension gives "doc.gif".
std::string ListingIconFor(const std::string& path)
{
    const std::string ext = AsciiUpper(fs::path(path).extension().string());
    static const struct {
        const char* icon;
        std::vector<std::string> exts;
    } kIcons[] = {
        {"textfile.gif", {".DOC", ".INI", ".TXT", ".ASP", ".TEXT"}},
        {"web.gif", {".DHTML", ".HTM", ".HTML"}},
        {"file.gif", {".EXE", ".DRV", ".VXD", ".BAT", ".COM", ".SYS", ".WAV", ".MP2", ".MP3", ".WMA", ".MID", ".MIDI"}},
        {"image.gif",
         {".MPG", ".MPEG", ".MOV", ".FLI", ".FLC", ".PPT", ".AVI", ".JPG", ".JPEG", ".BMP", ".GIF", ".PCX", ".PIC",
          ".TGA", ".TIF", ".TIFF", ".PNG"}},
    };
    for (const auto& row : kIcons)
        if (std::find(row.exts.begin(), row.exts.end(), ext) != row.exts.end())
            return row.icon;
    return "doc.gif";
}

namespace {

void AppendFileBytes(std::ostream& out, const std::string& path)
{
    if (path.empty())
        return;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return;
    std::ifstream in(path, std::ios::binary);
    if (in)
        out << in.rdbuf();
    // Inserting an empty file's buffer sets failbit. Clearing it keeps an empty header from making
    // the next AppendLine report a failed write.
    out.clear(out.rdstate() & ~std::ios::failbit);
}

// The returned stream state is what stops the listing at its first failed line.
bool AppendLine(std::ostream& out, const std::string& text)
{
    out << text << "\r\n";
    return static_cast<bool>(out);
}

struct TListedFile {
    std::string name;
    std::string path;
    int64_t size = 0;
    QDateTime modified;
};

// The link base's path: without "scheme://" and up to and including the
// first '/' after it.
std::string TitlePath(const std::string& base)
{
    std::string rest = base;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    size_t cut = rest.find('/');
    if (cut == std::string::npos)
        cut = rest.find('\\');
    return cut == std::string::npos ? rest : rest.substr(cut + 1);
}

} // namespace

void BuildFolderListing(std::ostream& out, const TFolderListingArgs& args)
{
    std::error_code ec;
    fs::path folder(args.Folder);
    // A missing or unreadable folder writes only the NoFolderFile bytes, with no page structure.
    if (!fs::is_directory(folder, ec)) {
        AppendFileBytes(out, args.NoFolderFile);
        return;
    }
    AppendFileBytes(out, args.HeaderFile);
    if (!args.FolderHeaderFile.empty())
        AppendFileBytes(out, FindFileNoCase((folder / args.FolderHeaderFile).string()));

    // Head and heading before the preformatted block, so the page nests.
    const std::string title = EscapeHtml(args.Title.empty() ? TitlePath(args.LinkBase) : args.Title);
    AppendLine(out, "<HEAD><TITLE>Directory listing of: " + title + "</TITLE></HEAD>");
    AppendLine(out, "<BODY><H2>Directory listing of: " + title + "</H2>");
    AppendLine(out, "<PRE>");
    AppendLine(out, "");

    // Both header files are kept out of the list: the folder header by its lowered name, and
    // HeaderFile by its lowered absolute path in case it lies inside Folder.
    const std::string headerLower = AsciiLower(args.FolderHeaderFile);
    std::string headerFull;
    if (!args.HeaderFile.empty())
        headerFull = AsciiLower(fs::absolute(args.HeaderFile, ec).lexically_normal().string());

    std::vector<TListedFile> files;
    size_t start = 0;
    const std::string& masks = args.Masks;
    // Splits on '|' and skips empty pieces, so "*.log||*.txt" gives two masks and an empty Masks
    // gives none, which means an empty list. The <= lets the piece after the last bar be read too.
    while (start <= masks.size()) {
        size_t bar = masks.find('|', start);
        if (bar == std::string::npos)
            bar = masks.size();
        const std::string mask = AsciiLower(Trim(masks.substr(start, bar - start)));
        start = bar + 1;
        if (mask.empty())
            continue;
        // The folder is read again for each mask, and an error ends only that mask's scan.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fe;
            if (!it->is_regular_file(fe))
                continue;
            const std::string name = it->path().filename().string();
            const std::string lower = AsciiLower(name);
            if (!MatchMask(lower, mask))
                continue;
            if (!headerLower.empty() && lower == headerLower)
                continue;
            if (!headerFull.empty() &&
                AsciiLower(fs::absolute(it->path(), fe).lexically_normal().string()) == headerFull)
                continue;
            // Two masks may match one file; it is listed once.
            if (std::any_of(files.begin(), files.end(), [&](const TListedFile& f) { return f.name == name; }))
                continue;
            TListedFile f;
            f.name = name;
            f.path = it->path().string();
            f.size = static_cast<int64_t>(it->file_size(fe));
            f.modified = QFileInfo(QString::fromStdString(f.path)).lastModified();
            files.push_back(std::move(f));
        }
    }
    // Sorts newest first by whole seconds. The sort is stable, so files with equal times keep
    // their mask and folder order.
    std::stable_sort(files.begin(), files.end(), [](const TListedFile& a, const TListedFile& b) {
        return a.modified.toSecsSinceEpoch() > b.modified.toSecsSinceEpoch();
    });

    std::string base = args.LinkBase;
    // Trailing separators are dropped so that a base with or without them links as base/name.
    while (!base.empty() && (base.back() == '/' || base.back() == '\\'))
        base.pop_back();
    base = EscapeHtml(base);
    const int width = std::max(12, args.NameWidth);
    static const QMimeDatabase mimeDb;
    for (const TListedFile& f : files) {
        const std::string shown = ShortenName(f.name, width);
        // The padding counts the unescaped short name, which is what the browser shows, so the
        // size column lines up even where escaping lengthens the source.
        const std::string pad(shown.size() < static_cast<size_t>(width) ? width - shown.size() : 0, ' ');
        const std::string type = mimeDb.mimeTypeForFile(QString::fromStdString(f.path), QMimeDatabase::MatchExtension)
                                     .comment()
                                     .toStdString();
        const std::string line = "  <A HREF=\"" + base + "/" + EscapeUrlName(f.name) +
                                 "\"><IMG ALIGN=absbottom BORDER=0 SRC=\"" + ListingIconFor(f.path) + "\"> " +
                                 EscapeHtml(shown) + "</A>" + pad + "   " + EscapeHtml(FormatListingSize(f.size)) +
                                 " " + EscapeHtml(FormatListingDate(f.modified)) + " " +
                                 EscapeHtml(FormatListingTime(f.modified)) + "  " + EscapeHtml(type);
        // After a failed write the flags are cleared so the FailureFile bytes can still go out.
        // The listing then ends without its closing lines.
        if (!AppendLine(out, line)) {
            out.clear();
            AppendFileBytes(out, args.FailureFile);
            return;
        }
    }
    AppendLine(out, "");
    AppendLine(out, "</PRE>");
}

} // namespace pellom
