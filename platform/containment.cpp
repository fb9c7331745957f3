#include "platform/containment.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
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

} // namespace

std::optional<std::string> CanonicalLocalPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    std::vector<std::string> pending = Parts(path);
    std::reverse(pending.begin(), pending.end());
    std::string cur = "/";
    int links = 0;
    bool missing = false;
    while (!pending.empty()) {
        const std::string part = pending.back();
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            cur = ParentOf(cur);
            continue;
        }
        const std::string step = Join(cur, part);
        if (missing) {
            cur = step;
            continue;
        }
        struct stat st;
        if (::lstat(step.c_str(), &st) != 0) {
            missing = true; // nothing below a missing entry can be a link
            cur = step;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            cur = step;
            continue;
        }
        if (++links > 40)
            return std::nullopt;
        char buf[PATH_MAX];
        if (!::realpath(step.c_str(), buf))
            return std::nullopt; // dangling: writing through it would land anywhere
        cur = buf;
    }
    return cur;
}

bool PathIsWithin(const std::string& path, const std::string& root)
{
    if (path.empty() || path[0] != '/' || root.empty() || root[0] != '/')
        return false;
    const std::vector<std::string> p = Parts(path), r = Parts(root);
    return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool LiesInside(const std::string& path, const std::string& root)
{
    const auto realPath = CanonicalLocalPath(path);
    const auto realRoot = CanonicalLocalPath(root);
    return realPath && realRoot && PathIsWithin(*realPath, *realRoot);
}

} // namespace pellom
