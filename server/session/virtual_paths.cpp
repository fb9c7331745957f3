#include "server/session/virtual_paths.h"
#include "platform/pathparts.h"

#include "common/fields.h"
#include "common/groups.h"
#include "common/listing.h"
#include "common/serverutils.h"
#include "common/users.h"

#include "platform/shelllink.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace pellom {

namespace {

const TAliasList& UserAliases(const TUserProfile& profile)
{
    return profile;
}

std::vector<std::string> SplitParts(const std::string& s)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('/', start);
        if (end == std::string::npos)
            end = s.size();
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string Home(const TPathContext& ctx)
{
    return StripTrailingSlashes(ctx.HomeDirectory);
}

std::string ParentOf(const std::string& p)
{
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

std::string JoinPath(const std::string& a, const std::string& b)
{
    if (a.empty() || a.back() == '/')
        return a + b;
    return a + "/" + b;
}

// The user's alias that localPath lies in (by name below the home folder, or
// inside its target), or null.
const TAliasObject* AliasFor(const TPathContext& ctx, const std::string& localPath)
{
    if (!ctx.UserObject)
        return nullptr;
    const int idx = FindAliasForPath(*ctx.UserObject, Home(ctx), ctx.PhysicalDirectory, localPath);
    if (idx < 0)
        return nullptr;
    return &UserAliases(*ctx.UserObject).GetAlias(idx);
}

// The alias mapping: "<home>/<alias>/rest" becomes "<link>/rest"; a path
// already inside the target stays.
std::string ApplyAlias(const TPathContext& ctx, const TAliasObject& alias, const std::string& path)
{
    const std::string home = Home(ctx);
    const std::string prefix = JoinPath(home, alias.Alias);
    if (path.size() >= prefix.size() && path.compare(0, home.size(), home) == 0 &&
        SameText(path.substr(0, prefix.size()), prefix) &&
        (path.size() == prefix.size() || path[prefix.size()] == '/')) {
        const std::string rest = path.substr(prefix.size());
        return StripTrailingSlashes(alias.Link) + rest;
    }
    return path;
}

void RequireInside(const TPathContext& ctx, const std::string& local)
{
    if (!IsInsideSessionRoots(ctx, local))
        throw EPathError("Access Denied.");
}

// What the current command found looking at paths beneath the roots
// (0: exists, else the errno), kept like the resolutions below.
thread_local uint64_t lookedGeneration = 0;
thread_local std::unordered_map<std::string, int> looked;

// Whether the path exists beneath the session's roots; one that leads out
// of them (a link on the way) is refused as such.
bool ExistsOrRefused(const TPathContext& ctx, const std::string& path)
{
    if (!ctx.Fs)
        return false;
    const uint64_t generation = PathCheckGeneration();
    int error = -1;
    std::string key;
    if (generation != 0) {
        if (generation != lookedGeneration) {
            looked.clear();
            lookedGeneration = generation;
        }
        const auto roots = reinterpret_cast<uintptr_t>(ctx.Fs);
        key.assign(reinterpret_cast<const char*>(&roots), sizeof roots);
        key += path;
        if (auto it = looked.find(key); it != looked.end())
            error = it->second;
    }
    if (error < 0) {
        struct stat st;
        error = ctx.Fs->Stat(path, st, true) ? 0 : errno;
        if (generation != 0)
            looked.emplace(std::move(key), error);
    }
    if (error == EXDEV)
        throw EPathError("Access Denied.");
    return error == 0;
}

// Walks the parts of path below the home folder one at a time: an existing
// entry stays, a missing one with a "<step>.lnk" shortcut to a folder becomes
// the shortcut's target, anything else is unreachable (or kept as named).
std::string WalkBelowHome(const TPathContext& ctx, const std::string& path, bool mustExist)
{
    const std::string home = Home(ctx);
    if (!PathIsWithin(path, home))
        throw EPathError("Access Denied.");
    if (path.size() == home.size())
        return home;
    // Most paths exist as named: one look settles them.
    if (ExistsOrRefused(ctx, path))
        return path;
    std::string cur = home;
    for (const std::string& part : SplitParts(path.substr(home.size() + 1))) {
        if (part.empty())
            continue;
        const std::string step = JoinPath(cur, part);
        if (ExistsOrRefused(ctx, step)) {
            cur = step;
            continue;
        }
        if (auto target = ShortcutFolderTarget(ctx, step + ".lnk")) {
            cur = StripTrailingSlashes(*target);
            continue;
        }
        if (mustExist)
            throw EPathError("File/Directory is not reachable.");
        cur = step;
    }
    return cur;
}

} // namespace

// Whether a path holds a "." or ".." part (its text must be resolved
// before it is compared).
static bool HasDotParts(const std::string& p)
{
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '.' || (i > 0 && p[i - 1] != '/'))
            continue;
        const size_t end = i + (i + 1 < p.size() && p[i + 1] == '.' ? 2 : 1);
        if (end == p.size() || p[end] == '/')
            return true;
    }
    return false;
}

bool IsInsideSessionRoots(const TPathContext& ctx, const std::string& localPath)
{
    if (localPath.empty() || localPath[0] != '/')
        return false;
    const std::string path =
        HasDotParts(localPath) ? std::filesystem::path(localPath).lexically_normal().string() : localPath;
    if (PathIsWithin(path, Home(ctx)))
        return true;
    if (ctx.UserObject) {
        const TAliasList& aliases = UserAliases(*ctx.UserObject);
        for (int i = 0; i < aliases.AliasCount(); ++i) {
            const std::string& link = aliases.GetAlias(i).Link;
            if (!link.empty() && PathIsWithin(path, StripTrailingSlashes(link)))
                return true;
        }
    }
    return false;
}

bool ExistsInRoots(const TPathContext& ctx, const std::string& localPath)
{
    struct stat st;
    return ctx.Fs && ctx.Fs->Stat(localPath, st, true);
}

bool IsFolderInRoots(const TPathContext& ctx, const std::string& localPath)
{
    struct stat st;
    return ctx.Fs && ctx.Fs->Stat(localPath, st, true) && S_ISDIR(st.st_mode);
}

std::string NormalizeVirtualPath(const TPathContext& ctx, const std::string& path)
{
    // Every client path enters here first: a control byte is refused before
    // anything is looked at (a NUL would cut the path at the system call).
    if (HasControlBytes(path))
        throw EPathError("Access Denied.");
    if (path == "/")
        return "/";
    std::string p = ReplaceAllText(path, "...", "..");
    for (char& c : p)
        if (c == '\\')
            c = '/';
    if (p.empty() || p[0] != '/') {
        std::string base = ctx.CurrentPath.empty() ? "/" : ctx.CurrentPath;
        if (base != "/" && base.back() == '/')
            base.pop_back();
        p = (base == "/" ? std::string("/") : base + "/") + p;
    }
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::vector<std::string> parts = SplitParts(p);
    std::vector<std::string> kept;
    int skip = 0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (*it == "..") {
            ++skip;
        } else if (it->empty() || *it == ".") {
            continue;
        } else if (skip > 0) {
            --skip;
        } else {
            kept.push_back(*it);
        }
    }
    if (skip > 0)
        throw EPathError("Access Denied.");
    std::string result = "/";
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        result += *it + "/";
    return result;
}

bool ClimbsAboveRoot(const TPathContext& ctx, const std::string& path)
{
    if (HasControlBytes(path))
        return false; // refused as a path, not as a climb
    try {
        NormalizeVirtualPath(ctx, path);
        return false;
    } catch (const EPathError&) {
        return true; // the only refusal of the normalisation
    }
}

bool NamesLinkFile(const TPathContext& ctx, const std::string& path)
{
    std::string p = path;
    for (char& ch : p)
        if (ch == '\\')
            ch = '/';
    if (HasLinkExtension(p))
        return true;
    try {
        return HasLinkExtension(NormalizeVirtualPath(ctx, path));
    } catch (const EPathError&) {
        return false; // refused as a path anyway
    }
}

std::string HomeSubPath(const TPathContext& ctx, const std::string& virtualPath)
{
    return Home(ctx) + "/" + (virtualPath.empty() ? std::string() : virtualPath.substr(1));
}

namespace {

// Resolutions of the current command: the same path of the same session
// state resolves to the same result until the command changes the file
// system (PathCheckGeneration moves on then).
struct TResolved {
    bool ok;
    std::string text; // the result, or the refusal
};
thread_local uint64_t resolvedGeneration = 0;
thread_local std::unordered_map<std::string, TResolved> resolved;

template <class Resolve>
std::string Remembered(const TPathContext& ctx, char kind, const std::string& path, bool mustExist, Resolve&& resolve)
{
    const uint64_t generation = PathCheckGeneration();
    if (generation == 0 || !ctx.UserObject)
        return resolve();
    if (generation != resolvedGeneration) {
        resolved.clear();
        resolvedGeneration = generation;
    }
    // Everything the resolution reads: the home and current folders (local
    // and virtual), the aliases (names and targets) and the path.
    std::string key;
    key.reserve(ctx.HomeDirectory.size() + ctx.PhysicalDirectory.size() + ctx.CurrentPath.size() + path.size() + 64);
    key += kind;
    key += mustExist ? '1' : '0';
    key += ctx.HomeDirectory + '\0' + ctx.PhysicalDirectory + '\0' + ctx.CurrentPath + '\0' + path + '\0';
    const TAliasList& aliases = UserAliases(*ctx.UserObject);
    for (int i = 0; i < aliases.AliasCount(); ++i) {
        const TAliasObject& a = aliases.GetAlias(i);
        key += a.Alias + '\1' + a.Link + '\1';
    }
    if (auto it = resolved.find(key); it != resolved.end()) {
        if (!it->second.ok)
            throw EPathError(it->second.text);
        return it->second.text;
    }
    try {
        std::string r = resolve();
        resolved.emplace(std::move(key), TResolved{true, r});
        return r;
    } catch (const EPathError& e) {
        resolved.emplace(std::move(key), TResolved{false, e.what()});
        throw;
    }
}

std::string ResolveFolderLinksNow(const TPathContext& ctx, const std::string& localPath, bool mustExist)
{
    if (!ctx.UserObject)
        throw EPathError("Access Denied.");
    const std::string path = StripTrailingSlashes(StripLinkArrows(localPath));
    std::string result;
    if (const TAliasObject* alias = AliasFor(ctx, path)) {
        result = ApplyAlias(ctx, *alias, path);
        RequireInside(ctx, result);
        if (!ExistsOrRefused(ctx, result) && mustExist)
            throw EPathError("File/Directory is not reachable.");
        return result;
    }
    result = WalkBelowHome(ctx, path, mustExist);
    RequireInside(ctx, result);
    return result;
}

std::string ResolveFileLinksNow(const TPathContext& ctx, const std::string& localPath, bool mustExist)
{
    if (!ctx.UserObject)
        throw EPathError("Access Denied.");
    std::string path = StripTrailingSlashes(localPath);
    std::string result;
    if (const TAliasObject* alias = AliasFor(ctx, path)) {
        result = ApplyAlias(ctx, *alias, path);
        RequireInside(ctx, result);
        ExistsOrRefused(ctx, result);
        return result;
    }
    path = StripLinkArrows(path);
    if (path.find('/') == std::string::npos)
        path = JoinPath(LocalDirectory(ctx), path);
    const std::string home = Home(ctx);
    if (path == home)
        return home;
    RequireInside(ctx, path);
    // An existing file as named needs no walk (its folders exist).
    if (ExistsOrRefused(ctx, path))
        return path;
    const std::string folder = WalkBelowHome(ctx, ParentOf(path), mustExist);
    result = JoinPath(folder, FileNamePart(path));
    RequireInside(ctx, result);
    if (result != path)
        ExistsOrRefused(ctx, result);
    return result;
}

} // namespace

std::string ResolveFolderLinks(const TPathContext& ctx, const std::string& localPath, bool mustExist)
{
    return Remembered(ctx, 'D', localPath, mustExist, [&] { return ResolveFolderLinksNow(ctx, localPath, mustExist); });
}

std::string ResolveFileLinks(const TPathContext& ctx, const std::string& localPath, bool mustExist)
{
    return Remembered(ctx, 'F', localPath, mustExist, [&] { return ResolveFileLinksNow(ctx, localPath, mustExist); });
}

std::string LocalDirectory(const TPathContext& ctx)
{
    return ResolveFolderLinks(ctx, ctx.PhysicalDirectory, true);
}

void SetCurrentPath(TPathContext& ctx, const std::string& path)
{
    if (!ctx.UserObject)
        throw EPathError("Access Denied.");
    if (path == "/") {
        ctx.CurrentPath = "/";
        ctx.PhysicalDirectory = Home(ctx) + "/";
        return;
    }
    const std::string result = NormalizeVirtualPath(ctx, path);
    std::string local;
    try {
        local = ResolveFolderLinks(ctx, StripTrailingSlashes(HomeSubPath(ctx, result)), true);
    } catch (const EPathError& e) {
        if (std::string(e.what()) == "Access Denied.")
            throw;
        throw EPathError("Directory " + result + " does not exist.");
    }
    if (!IsFolderInRoots(ctx, local))
        throw EPathError("Directory " + result + " does not exist.");
    ctx.CurrentPath = result;
    ctx.PhysicalDirectory = local == "/" ? local : local + "/";
}

// A command asks for the same client path several times (its rights, its
// validation, its use): mapped once per command.
std::string MapWorkFilename(const TPathContext& ctx, const std::string& path)
{
    return Remembered(ctx, 'f', path, false, [&] {
        const std::string result = NormalizeVirtualPath(ctx, path);
        return ResolveFileLinks(ctx, StripTrailingSlashes(HomeSubPath(ctx, result)), false);
    });
}

std::string MapWorkDirectory(const TPathContext& ctx, const std::string& path)
{
    return Remembered(ctx, 'd', path, false, [&] {
        const std::string result = NormalizeVirtualPath(ctx, path);
        return ResolveFolderLinks(ctx, StripTrailingSlashes(HomeSubPath(ctx, result)), false);
    });
}

std::string CheckVirtualPath(const TPathContext& ctx, const std::string& path)
{
    const std::string result = NormalizeVirtualPath(ctx, path);
    if (result == "/")
        return result;
    const std::string local = ResolveFolderLinks(ctx, StripTrailingSlashes(HomeSubPath(ctx, result)), false);
    if (!ExistsInRoots(ctx, local) && !ExistsInRoots(ctx, ParentOf(local)))
        throw EPathError("File/Directory " + result + " does not exist.");
    return result;
}

std::optional<std::string> ShortcutTarget(const TConfinedFs& Fs, const std::string& lnkPath)
{
    // A shortcut is a small file: anything larger is no shortcut.
    constexpr size_t kMaxShortcut = 64 * 1024;
    TFd fd(Fs.Open(lnkPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxShortcut)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    try {
        const std::string target = DecodeShellLink(bytes).Target();
        if (target.empty() || target[0] != '/' || HasControlBytes(target))
            return std::nullopt;
        return StripTrailingSlashes(std::filesystem::path(target).lexically_normal().string());
    } catch (const std::exception&) {
        return std::nullopt; // an unreadable shortcut leads nowhere
    }
}

std::optional<std::string> ShortcutFolderTarget(const TPathContext& ctx, const std::string& lnkPath)
{
    if (!ctx.Fs)
        return std::nullopt;
    std::optional<std::string> target = ShortcutTarget(*ctx.Fs, lnkPath);
    if (!target)
        return std::nullopt;
    // A shortcut that leads out of the roots is a way out, not a missing name.
    if (!IsInsideSessionRoots(ctx, *target))
        throw EPathError("Access Denied.");
    struct stat st;
    if (!ctx.Fs->Stat(*target, st, true)) {
        if (errno == EXDEV)
            throw EPathError("Access Denied.");
        return std::nullopt;
    }
    return S_ISDIR(st.st_mode) ? target : std::nullopt;
}

} // namespace pellom
