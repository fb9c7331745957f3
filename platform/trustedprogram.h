// Whether a program can be changed or replaced by anyone but root and one
// trusted user (the user a service or server runs as): the one rule for
// every program the suite runs on someone's behalf.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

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

// The same rule for an open program file Fd, judged from descriptors only so
// that nothing swapped in by name afterwards is what runs: a regular file
// with one name (a second name could lie in a folder its owner changes), and
// the folder holding that name and every folder above it (reached by ".."
// up to "/"). Real gets the path the file was found at.
std::optional<TUntrustedEntry> WhyProgramFdUntrusted(int Fd, uid_t TrustedUid, std::string* Real = nullptr);

// Runs the open program file Fd (as judged, not by name) with an argument
// list (Args[0] is the program's name for itself; no shell), in the folder
// Dir (a descriptor; -1: this process's), detached in its own session with
// the environment of this process and no descriptor but 0 to 2 (and the
// program's own, for a script's interpreter). False with errno set when it
// could not be started.
bool RunDetached(int Fd, const std::vector<std::string>& Args, int Dir = -1);

} // namespace pellom
