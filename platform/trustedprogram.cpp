#include "platform/trustedprogram.h"

#include <cstdio>
#include <sys/stat.h>

namespace pellom {

namespace {

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Who may change an entry: its owner, and its group or everyone when the
// mode lets them write. A folder with the sticky bit lets others add
// entries but not rename or remove those of root or the trusted user.
std::string WhyChangeable(const struct stat& st, bool folder, uid_t trusted)
{
    if (st.st_uid != 0 && st.st_uid != trusted)
        return "is owned by uid " + std::to_string(st.st_uid) + ", not by root or the service user";
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && !(folder && (st.st_mode & S_ISVTX)))
        return "can be changed by users other than root and the service user (mode " + ModeText(st.st_mode) + ")";
    return {};
}

} // namespace

std::optional<TUntrustedEntry> FirstChangeableByOthers(const std::string& Program, uid_t TrustedUid)
{
    struct stat st { };
    if (::lstat(Program.c_str(), &st) != 0)
        return TUntrustedEntry{Program, false, "can't be read"};
    if (std::string why = WhyChangeable(st, false, TrustedUid); !why.empty())
        return TUntrustedEntry{Program, false, why};
    for (std::string folder = Program; folder != "/";) {
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos)
            return TUntrustedEntry{Program, false, "is not an absolute path"};
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
        struct stat fst { };
        if (::lstat(folder.c_str(), &fst) != 0)
            return TUntrustedEntry{folder, true, "can't be read"};
        if (std::string why = WhyChangeable(fst, true, TrustedUid); !why.empty())
            return TUntrustedEntry{folder, true, why};
    }
    return std::nullopt;
}

} // namespace pellom
