// The engine's own path handling when it stands alone: one confined join of
// a client's path parameter onto the session's home folder, and the
// engine's listing. The server host replaces both with its own mapping.
#pragma once

#include <cstdint>
#include <string>

namespace pellom {

class TStream;

struct TMappedPath {
    std::string Local;   // local path, no trailing '/' (the home itself included)
    std::string Virtual; // what the client sees: '/'-separated, "/" = home
};

// Joins Param onto the session's current folder, both confined to Home:
// '/' and '\' both separate; an absolute parameter starts at the home
// folder; ".." never climbs above it; a parameter with a drive letter
// ("C:...") or a UNC prefix (two leading separators) is refused, as is a
// control byte (below 0x20, or 0x7F); every existing component that is a symbolic link must resolve
// inside Home (a dangling link is refused). Home and Current are local
// folders (a trailing '/' is optional); Current outside Home counts as Home.
// Returns false when refused.
bool ConfinedJoin(const std::string& Home, const std::string& Current, const std::string& Param, TMappedPath& Out);

// The virtual form of a local folder under Home ("/" for Home itself or
// anything outside it), with a trailing '/' except for "/".
std::string VirtualOfLocal(const std::string& Home, const std::string& Local);

// The engine's own LIST (Detailed) or NLST text for a parameter already
// joined: lists Folder's entries whose names match Mask ("*" or "*.*" for
// all; '*' and '?' wildcards, without regard to case). NLST: every name
// and CR LF, "." and ".." included. LIST: names starting with '.' are
// hidden except "." and ".."; one Unix-style line per entry. Links leading
// outside Home are left out. Returns the number of entries written.
int WriteEngineListing(TStream& Out, const std::string& Home, const std::string& Folder, const std::string& Mask,
                       bool Detailed);

// One LIST line (without CR LF) for an entry, with the current year given.
std::string FormatEngineListLine(const std::string& Name, bool IsDir, bool ReadOnly, int64_t Size, int64_t MTime,
                                 int CurrentYear);

} // namespace pellom
