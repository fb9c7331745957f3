// Virtual paths of a session and their mapping to local paths.
//
// A client sees a tree rooted at its home folder ("/" is the home folder);
// the user's aliases appear as entries of the home folder and lead to their
// targets, and "<name>.lnk" shortcuts to folders are followed as folders.
// Every mapping ends in one containment check on the canonical local path
// (symlinks resolved, compared component by component, case-sensitively):
// the result must lie inside the home folder or inside one of the user's
// alias targets, else the mapping fails with "Access Denied.".
#pragma once
#include "platform/containment.h"
#include "platform/pathparts.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace pellom {

class TUserProfile;

class EPathError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The session fields the mapping reads and writes.
struct TPathContext {
    const std::string& HomeDirectory; // local home folder
    std::string& PhysicalDirectory;   // local current folder, trailing '/'
    std::string& CurrentPath;         // virtual current folder
    const TUserProfile* UserObject;   // null: nothing can be mapped
};

// Normalises a client path against CurrentPath: '\' and '/' both separate,
// "..." reads as "..", "." and empty parts drop out. The result starts and
// ends with '/'. Climbing above the root, and a path holding a control byte
// (below 0x20, or 0x7F), raise "Access Denied.".
std::string NormalizeVirtualPath(const TPathContext& ctx, const std::string& path);
// True when the client path climbs above the root ("..", "../x" at "/");
// false for a path holding a control byte (refused as such).
bool ClimbsAboveRoot(const TPathContext& ctx, const std::string& path);

// True when the client path names a ".lnk" file, however spelled: a
// trailing "/.", "//" or '\' still leaves the name that is made.
bool NamesLinkFile(const TPathContext& ctx, const std::string& path);

// HomeDirectory + "/" + the virtual path without its first character.
std::string HomeSubPath(const TPathContext& ctx, const std::string& virtualPath);

std::string ResolveFolderLinks(const TPathContext& ctx, const std::string& localPath, bool mustExist);
std::string ResolveFileLinks(const TPathContext& ctx, const std::string& localPath, bool mustExist);
// The resolved current local folder (no trailing '/').
std::string LocalDirectory(const TPathContext& ctx);

// Writer of CurrentPath: changes CurrentPath and PhysicalDirectory, or
// raises ("Directory <path> does not exist.", "Access Denied.", ...) and
// changes nothing.
void SetCurrentPath(TPathContext& ctx, const std::string& path);
// Local file / folder of a client path (they need not exist).
std::string MapWorkFilename(const TPathContext& ctx, const std::string& path);
std::string MapWorkDirectory(const TPathContext& ctx, const std::string& path);
// The normalised virtual path when it or its parent exists.
std::string CheckVirtualPath(const TPathContext& ctx, const std::string& path);

// True when the canonical form of localPath lies inside the home folder or
// an alias target of the session.
bool IsInsideSessionRoots(const TPathContext& ctx, const std::string& localPath);

// The folder a "<name>.lnk" shortcut leads to, when it is a readable
// shortcut to an existing folder.
std::optional<std::string> ShortcutFolderTarget(const std::string& lnkPath);

} // namespace pellom
