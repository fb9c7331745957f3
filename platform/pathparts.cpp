/*
 * Stat-based existence checks plus string-only splitting of '/'-separated paths; the splitting
 * functions never touch the file system.
 */
#include "platform/pathparts.h"
#include "platform/text.h"

#include <sys/stat.h>

namespace pellom {

bool PathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StripTrailingSlashes(std::string path)
{
    // size() > 1 keeps a lone root, so "///" gives "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string NamePart(const std::string& path)
{
    const std::string p = StripTrailingSlashes(path);
    const size_t k = p.rfind('/');
    // For "/" the stripped path is "/", k is 0 and the result is empty.
    return k == std::string::npos ? p : p.substr(k + 1);
}

std::string FileNamePart(const std::string& path)
{
    const size_t k = path.find_last_of("/\\");
    return k == std::string::npos ? path : path.substr(k + 1);
}

std::string FolderPart(const std::string& path)
{
    const size_t k = path.rfind('/');
    if (k == std::string::npos)
        return ".";
    // "a" gives ".", "/a" gives "/", "/a/b" gives "/a"; a trailing '/' counts, so "/a/" gives
    // "/a".
    return k == 0 ? "/" : path.substr(0, k);
}

bool HasLinkExtension(const std::string& path)
{
    std::string_view n(path);
    while (n.size() > 1 && n.back() == '/')
        n.remove_suffix(1);
    if (const size_t slash = n.rfind('/'); slash != std::string_view::npos)
        n.remove_prefix(slash + 1);
    // A name that is only ".lnk" also matches.
    return n.size() >= 4 && SameText(n.substr(n.size() - 4), ".lnk");
}

bool HasControlBytes(std::string_view text)
{
    // The cast stops a signed char from reading bytes from 0x80 up as negative; those bytes pass.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace pellom
