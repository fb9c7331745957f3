// Small path helpers the server's parts share: whether an entry exists, the
// name and folder parts of a '/'-separated path, the shortcut extension and
// the control bytes no path may hold.
#pragma once
#include <string>

namespace pellom {

// The entry exists (links followed).
bool PathExists(const std::string& path);
// An existing folder (links followed).
bool IsFolder(const std::string& path);
// The last '/'-separated part; trailing '/' are ignored ("/a/b/" gives "b").
std::string NamePart(const std::string& path);
// The part after the last '/' or '\' (a client's path may use either).
std::string FileNamePart(const std::string& path);
// Everything before the last '/': "/" for an entry of the root, "." when
// there is no '/'.
std::string FolderPart(const std::string& path);
// The name part ends in ".lnk", in any case.
bool HasLinkExtension(const std::string& path);
// Holds a byte below 0x20 or 0x7F. Such a path is refused wherever one comes
// from outside: a NUL would cut it short at the system call, and the other
// bytes forge lines of replies and logs.
bool HasControlChar(const std::string& text);

} // namespace pellom
