// Small path helpers the server's parts share: whether an entry exists, the
// name and folder parts of a '/'-separated path, the shortcut extension, and
// the control bytes no path from outside may hold.
#pragma once
#include <string>
#include <string_view>

namespace pellom {

// The entry exists (links followed).
bool PathExists(const std::string& path);
// An existing folder (links followed).
bool IsFolder(const std::string& path);
// The path without trailing '/'; the root stays "/" ("/a//" gives "/a").
std::string StripTrailingSlashes(std::string path);
// The last '/'-separated part; trailing '/' are ignored ("/a/b/" gives "b").
std::string NamePart(const std::string& path);
// The part after the last '/' or '\' (a client's path may use either).
std::string FileNamePart(const std::string& path);
// Everything before the last '/': "/" for an entry of the root, "." when
// there is no '/'.
std::string FolderPart(const std::string& path);
// The name part ends in ".lnk", in any case.
bool HasLinkExtension(const std::string& path);
// A byte below 0x20 or 0x7F: no path or file name from outside may hold
// one (the system cuts a path at NUL; CR and LF split records and logs).
bool HasControlBytes(std::string_view text);

} // namespace pellom
