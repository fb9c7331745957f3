/*
 * Decides whether a folder may be a home or alias target by comparing its canonical path with the
 * server's protected folders. ServerFolders builds the list from the folder globals. CanonicalPath
 * and InsideFolder do prefix tests on whole path parts. ProtectedFolderRefusal walks the list and
 * returns the first refusal text. Entries holding %%User%% are matched part by part by
 * TemplateClash and PartMatches, where the macro stands for any non-empty name and only the
 * entry's own login is exempt.
 */
#include "common/serverfolders.h"

#include "common/fields.h"
#include "common/messageport.h"
#include "common/serverutils.h"
#include "platform/pathparts.h"
#include "platform/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace pellom {

namespace fs = std::filesystem;

std::vector<TProtectedFolder> ServerFolders()
{
    // The server folder and the programs' folder have Within false: a home may lie below them but
    // not hold them, while every other entry refuses both.
    std::vector<TProtectedFolder> out = {{ServerDir, "the server's folder", false},
                                         {ServerPath + "Data", "the server's Data folder", true},
                                         {ServerPath + "Admin", "the administration's page folder", true},
                                         {ServerPath + "Temp", "the server's Temp folder", true},
                                         {SettingsFolder(), "the settings folder", true},
                                         {LogPath, "the log folder", true},
                                         {ProgramFolder(), "the programs' folder", false}};
    // Where the message channel's socket lies: whoever writes there answers
    // for the server.
    if (const std::string channel = MessageServerFolder(); !channel.empty())
        out.push_back({channel, "the message channel's folder", true});
    return out;
}

// weakly_canonical resolves links along the existing prefix. On error a purely lexical form is
// used, so a path is always returned.
std::string CanonicalPath(const std::string& p)
{
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::path(p), ec);
    if (ec)
        r = fs::path(p).lexically_normal();
    return StripTrailingSlashes(r.string());
}

bool InsideFolder(const std::string& path, const std::string& folder)
{
    const std::string p = CanonicalPath(path);
    const std::string f = CanonicalPath(folder);
    if (f.empty() || p.empty() || p[0] != '/')
        return false;
    // The character after the prefix must be '/', so "/srv/ftpx" is not inside "/srv/ftp". The
    // root "/" holds every absolute path.
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/'));
}

namespace {

constexpr std::string_view kUserMacro = "%%user%%";

bool HasUserMacro(const std::string& s)
{
    return AsciiLower(s).find(kUserMacro) != std::string::npos;
}

std::vector<std::string> PathParts(const std::string& path)
{
    std::vector<std::string> out;
    // Empty parts from leading, repeated or trailing slashes are dropped: "/a//b/" gives
    // {"a","b"}.
    for (size_t start = 0; start < path.size();) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start)
            out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// Whether name is what the folder part pattern becomes for some login
// (each %%User%% one or more characters).
bool PartMatches(std::string_view pattern, std::string_view name)
{
    // Lowercasing only finds the macro; head and rest are compared in their original case.
    const std::string low = AsciiLower(std::string(pattern));
    const size_t at = low.find(kUserMacro);
    if (at == std::string::npos)
        return pattern == name;
    const std::string_view head = pattern.substr(0, at), rest = pattern.substr(at + kUserMacro.size());
    if (name.substr(0, head.size()) != head)
        return false;
    // The macro must cover at least one character, and every split is tried, recursing for further
    // macros in rest. Pattern "u_%%User%%" with "u_bob" matches when the macro takes "bob" and the
    // empty rest equals the empty remainder.
    for (size_t end = head.size() + 1; end <= name.size(); ++end)
        if (PartMatches(rest, name.substr(end)))
            return true;
    return false;
}

// "holds"/"lies in" when real holds or lies in the folder pattern names
// for a login other than f.Own; empty when not.
std::string TemplateClash(const std::string& real, const TProtectedFolder& f)
{
    std::vector<std::string> pattern = PathParts(f.Path);
    const auto first =
        std::find_if(pattern.begin(), pattern.end(), [](const std::string& p) { return HasUserMacro(p); });
    // The fixed folder above the first %%User%% part, its links resolved.
    std::string fixed;
    for (auto it = pattern.begin(); it != first; ++it)
        fixed += "/" + *it;
    // The fixed prefix is made canonical so that its links resolve the way they did in real.
    // fixedParts counts its parts, and the template parts are appended unresolved.
    std::vector<std::string> full = PathParts(CanonicalPath(fixed.empty() ? "/" : fixed));
    const size_t fixedParts = full.size();
    full.insert(full.end(), first, pattern.end());
    const std::vector<std::string> parts = PathParts(real);
    // Only the parts both have are compared. If real is shorter, it holds template folders; if it
    // is longer, it lies in one.
    const size_t n = std::min(parts.size(), full.size());
    bool others = n <= fixedParts; // holding the fixed folder holds every login's
    for (size_t i = 0; i < n; ++i) {
        if (!PartMatches(full[i], parts[i]))
            return {};
        // A template part counts as another login's unless it equals the part expanded for Own,
        // and with an empty Own every login is another's. For "/home/%%User%%" with Own "bob",
        // "/home/bob/x" passes and "/home/ann" gives "lies in".
        if (i >= fixedParts && (f.Own.empty() || parts[i] != ExpandPathMacros(full[i], "", f.Own)))
            others = true;
    }
    if (!others)
        return {};
    // "holds" only when real is at or above the fixed folder.
    return parts.size() <= fixedParts ? "holds" : "lies in";
}

} // namespace

std::string ProtectedFolderRefusal(const std::string& folder, const std::vector<TProtectedFolder>& folders)
{
    const std::string real = CanonicalPath(folder);
    for (const TProtectedFolder& f : folders) {
        // Blank entries are skipped so they cannot match.
        if (Trim(f.Path).empty())
            continue;
        // Template entries refuse both holding and lying in, whatever their Within.
        if (HasUserMacro(f.Path)) {
            if (std::string clash = TemplateClash(real, f); !clash.empty())
                return clash + " " + f.What + ": an account could change the server's own files there.";
            continue;
        }
        // Holding a folder is always refused; lying in it only when Within is set.
        if (InsideFolder(f.Path, real))
            return "holds " + f.What + ": an account could change the server's own files there.";
        if (f.Within && InsideFolder(real, f.Path))
            return "lies in " + f.What + ": an account could change the server's own files there.";
    }
    return {};
}

} // namespace pellom
