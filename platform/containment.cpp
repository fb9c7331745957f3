#include "platform/containment.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace pellom {

namespace {

// The non-empty '/'-separated parts.
std::vector<std::string> Parts(const std::string& path)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string ParentOf(const std::string& p)
{
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return p.substr(0, slash);
}

std::string Join(const std::string& a, const std::string& b)
{
    return a.empty() || a.back() == '/' ? a + b : a + "/" + b;
}

// Where the walk of a path stands after some of its parts.
struct TWalk {
    std::string cur = "/";
    int links = 0;
    bool missing = false;
};

// Walks parts [from, end) on from the given state; false for a dangling
// link or a link loop.
bool Advance(TWalk& w, const std::vector<std::string>& parts, size_t from)
{
    for (size_t i = from; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == ".")
            continue;
        if (part == "..") {
            w.cur = ParentOf(w.cur);
            continue;
        }
        std::string step = Join(w.cur, part);
        if (w.missing) {
            w.cur = std::move(step);
            continue;
        }
        struct stat st;
        if (::lstat(step.c_str(), &st) != 0) {
            w.missing = true; // nothing below a missing entry can be a link
            w.cur = std::move(step);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            w.cur = std::move(step);
            continue;
        }
        if (++w.links > 40)
            return false;
        char buf[PATH_MAX];
        if (!::realpath(step.c_str(), buf))
            return false; // dangling: writing through it would land anywhere
        w.cur = buf;
    }
    return true;
}

// Roots walked during the current command of this thread (nullopt: the
// root itself can't be resolved).
struct TRootMemo {
    int depth = 0;
    uint64_t generation = 0;
    std::unordered_map<std::string, std::optional<TWalk>> roots;
};
thread_local TRootMemo memo;

std::optional<TWalk> WalkRoot(const std::string& root, const std::vector<std::string>& parts)
{
    if (memo.depth > 0) {
        auto it = memo.roots.find(root);
        if (it != memo.roots.end())
            return it->second;
    }
    std::optional<TWalk> w = TWalk{};
    if (!Advance(*w, parts, 0))
        w.reset();
    if (memo.depth > 0)
        memo.roots.emplace(root, w);
    return w;
}

// The canonical form of path; the walk starts at the canonical form of
// root when path lies textually below it (the same parts walked first give
// the same state, so only the rest is looked at).
std::optional<std::string> CanonicalVia(const std::vector<std::string>& pathParts,
                                        const std::vector<std::string>* rootParts, const TWalk* rootWalk)
{
    TWalk w;
    size_t from = 0;
    if (rootParts && rootWalk) {
        w = *rootWalk;
        from = rootParts->size();
    }
    if (!Advance(w, pathParts, from))
        return std::nullopt;
    return w.cur;
}

} // namespace

TPathCheckScope::TPathCheckScope()
{
    if (memo.depth++ == 0)
        ++memo.generation;
}

TPathCheckScope::~TPathCheckScope()
{
    if (--memo.depth == 0)
        memo.roots.clear();
}

void ForgetPathChecks()
{
    memo.roots.clear();
    ++memo.generation;
}

uint64_t PathCheckGeneration()
{
    return memo.depth > 0 ? memo.generation : 0;
}

std::optional<std::string> CanonicalLocalPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    TWalk w;
    if (!Advance(w, Parts(path), 0))
        return std::nullopt;
    return w.cur;
}

bool PathIsWithin(const std::string& path, const std::string& root)
{
    if (path.empty() || path[0] != '/' || root.empty() || root[0] != '/')
        return false;
    // Part by part, empty parts skipped, without splitting into copies:
    // every client path is compared with the session's roots this way.
    size_t i = 0, j = 0;
    for (;;) {
        while (j < root.size() && root[j] == '/')
            ++j;
        while (i < path.size() && path[i] == '/')
            ++i;
        if (j == root.size())
            return true;
        if (i == path.size())
            return false;
        const size_t rootEnd = std::min(root.find('/', j), root.size());
        const size_t pathEnd = std::min(path.find('/', i), path.size());
        if (rootEnd - j != pathEnd - i || path.compare(i, pathEnd - i, root, j, rootEnd - j) != 0)
            return false;
        i = pathEnd;
        j = rootEnd;
    }
}

bool LiesInside(const std::string& path, const std::string& root)
{
    return LiesInsideAny(path, {root});
}

bool LiesInsideAny(const std::string& path, const std::vector<std::string>& roots)
{
    if (path.empty() || path[0] != '/')
        return false;
    const std::vector<std::string> pathParts = Parts(path);
    struct TRoot {
        std::vector<std::string> parts;
        std::optional<TWalk> walk;
    };
    std::vector<TRoot> walked;
    walked.reserve(roots.size());
    for (const std::string& root : roots) {
        if (root.empty() || root[0] != '/')
            continue;
        std::vector<std::string> parts = Parts(root);
        std::optional<TWalk> w = WalkRoot(root, parts);
        if (w)
            walked.push_back({std::move(parts), std::move(w)});
    }
    if (walked.empty())
        return false;
    // Start from the longest root the path names textually.
    const TRoot* best = nullptr;
    for (const TRoot& r : walked)
        if (r.parts.size() <= pathParts.size() && std::equal(r.parts.begin(), r.parts.end(), pathParts.begin()) &&
            (!best || r.parts.size() > best->parts.size()))
            best = &r;
    const std::optional<std::string> real =
        best ? CanonicalVia(pathParts, &best->parts, &*best->walk) : CanonicalVia(pathParts, nullptr, nullptr);
    if (!real)
        return false;
    for (const TRoot& r : walked)
        if (PathIsWithin(*real, r.walk->cur))
            return true;
    return false;
}

} // namespace pellom
