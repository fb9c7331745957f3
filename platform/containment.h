// The one place that decides whether a local path lies inside a root
// folder: on canonical paths (links of the existing part resolved),
// compared component by component, case-sensitively.
#pragma once
#include <optional>
#include <string>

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

} // namespace pellom
