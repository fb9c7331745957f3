// Virtual paths of a session and their mapping to local paths.
//
// A client sees a tree rooted at its home folder ("/" is the home folder);
// the user's aliases appear as entries of the home folder and lead to their
// targets, and "<name>.lnk" shortcuts to folders are followed as folders.
// The mapping is made on the text of the paths: its result must lie, part
// by part, inside the home folder or one of the user's alias targets, else
// it fails with "Access Denied.". Whatever it looks at on disk (does an
// entry exist, is it a folder, where does a shortcut lead) it looks at
// beneath the session's roots (TPathContext::Fs), where every later use
// of the result is resolved too, so a link never leads either outside.
#pragma once
#include "platform/confinedfs.h"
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
    const TConfinedFs* Fs = nullptr;  // the session's roots (null: nothing exists)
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

// True when localPath (its "." and ".." parts taken as written) lies inside
// the home folder or an alias target of the session.
bool IsInsideSessionRoots(const TPathContext& ctx, const std::string& localPath);

// The target a "<name>.lnk" shortcut names: read beneath the session's
// roots as the regular file it must be; nullopt when it is none, or holds
// no absolute path. The target comes with "." and ".." parts resolved on
// its text.
std::optional<std::string> ShortcutTarget(const TConfinedFs& Fs, const std::string& lnkPath);
// The folder a "<name>.lnk" shortcut leads to, when it is a readable
// shortcut to a folder reachable beneath the session's roots; one that
// leads out of them raises "Access Denied.".
std::optional<std::string> ShortcutFolderTarget(const TPathContext& ctx, const std::string& lnkPath);
// Whether a path exists beneath the session's roots (links inside them
// followed), and whether it is a folder there.
bool ExistsInRoots(const TPathContext& ctx, const std::string& localPath);
bool IsFolderInRoots(const TPathContext& ctx, const std::string& localPath);

} // namespace pellom
