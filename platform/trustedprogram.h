// Whether a program can be changed or replaced by anyone but root and one
// trusted user (the user a service or server runs as): the one rule for
// every program the suite runs on someone's behalf.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

namespace pellom {

// The first entry of Program (a canonical path, links already resolved)
// and the folders above it up to "/" that someone other than root or
// TrustedUid could change: owned by another user, or writable by group or
// others (a folder with the sticky bit aside: others may add entries there
// but not rename or remove those of root or that user).
struct TUntrustedEntry {
    std::string Path;
    bool Folder = false;
    std::string Why; // "is owned by uid N, ...", "can be changed by ...", "can't be read"
};
std::optional<TUntrustedEntry> FirstChangeableByOthers(const std::string& Program, uid_t TrustedUid);

} // namespace pellom
