// The one place that decides whether a local path lies inside a root
// folder: on canonical paths (links of the existing part resolved),
// compared component by component, case-sensitively.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

// The real path: links of the existing part resolved, ".", ".." and empty
// parts dropped, the missing rest appended lexically. nullopt for a
// relative path, a dangling link or a link loop.
std::optional<std::string> CanonicalLocalPath(const std::string& path);

// Component by component: path equals root or lies below it. Both are
// taken as given (absolute; empty parts ignored).
bool PathIsWithin(const std::string& path, const std::string& root);

// True when the canonical form of path lies inside the canonical form of
// root.
bool LiesInside(const std::string& path, const std::string& root);
// LiesInside for any of several roots, the path resolved once.
bool LiesInsideAny(const std::string& path, const std::vector<std::string>& roots);

// While a scope is open on a thread (one client command), the roots that
// LiesInside resolves are resolved once: only the parts of a path below
// its root are looked at again, and callers may keep what they resolved
// (PathCheckGeneration). Code that creates, removes or renames entries
// calls ForgetPathChecks first, so nothing kept outlives a change the
// command makes itself.
class TPathCheckScope {
public:
    TPathCheckScope();
    ~TPathCheckScope();
    TPathCheckScope(const TPathCheckScope&) = delete;
    TPathCheckScope& operator=(const TPathCheckScope&) = delete;
};
void ForgetPathChecks();
// Changes whenever what a scope remembers is dropped; 0 while no scope is
// open (nothing may be kept then).
uint64_t PathCheckGeneration();

} // namespace pellom
