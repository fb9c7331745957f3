/*
 * Maps a client's path parameter onto a local path under a session's home folder, giving both the
 * local path and the form the client sees, and builds the engine's own LIST and NLST text.
 * ConfinedJoin starts from the current folder's components below the home, which SplitBelow takes
 * apart, applies the parameter's components to them, and checks that the result still lies inside
 * the home before returning it. VirtualOfLocal uses SplitBelow the other way round.
 * WriteEngineListing reads a folder, filters the entries by mask and by where their links lead,
 * formats each one through FormatEngineListLine, and writes the collected text to the stream in
 * one call.
 */
#include "server/engine/ftppath.h"

#include "server/engine/ftpstream.h"

#include "platform/containment.h"
#include "platform/pathparts.h"
#include "platform/text.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pellom {

namespace {

// Resolves links and dot components into a PATH_MAX buffer; on failure out is left as it was, so
// callers must check the result or start from an empty string.
bool RealPath(const std::string& p, std::string& out)
{
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf))
        return false;
    out = buf;
    return true;
}

// Returns the components of local below home, or an empty list when local is home itself or lies
// outside it. For home "/srv/ftp" and local "/srv/ftp/a//b/", rest is "/a//b" and the result is
// {"a", "b"}, because empty pieces between doubled slashes are skipped.
std::vector<std::string> SplitBelow(const std::string& home, const std::string& local)
{
    std::vector<std::string> parts;
    std::string h = StripTrailingSlashes(home);
    std::string l = StripTrailingSlashes(local);
    std::string rest;
    // The byte right after the home prefix must be '/', so "/srv/ftpx" is not taken as lying below
    // "/srv/ftp".
    if (h == "/")
        rest = l;
    else if (l.size() > h.size() && l.compare(0, h.size(), h) == 0 && l[h.size()] == '/')
        rest = l.substr(h.size());
    else
        return parts;
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos)
            j = rest.size();
        if (j > i)
            parts.push_back(rest.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// True for a drive prefix such as "C:" or "/C:" and for a leading "//"; it runs after backslashes
// became slashes, so "\\host" also matches.
bool IsDriveOrUnc(const std::string& p)
{
    auto drive = [&](size_t at) {
        return p.size() > at + 1 && std::isalpha(static_cast<unsigned char>(p[at])) && p[at + 1] == ':';
    };
    if (drive(0) || (p.size() > 2 && p[0] == '/' && drive(1)))
        return true;
    return p.size() >= 2 && p[0] == '/' && p[1] == '/';
}

} // namespace

bool ConfinedJoin(const std::string& Home, const std::string& Current, const std::string& Param, TMappedPath& Out)
{
    // An empty home refuses every parameter, and control bytes are refused before any splitting.
    if (Home.empty() || HasControlBytes(Param))
        return false;
    std::string p = Param;
    // Backslashes become separators, so "a\..\b" is treated exactly like "a/../b".
    for (char& c : p)
        if (c == '\\')
            c = '/';
    if (IsDriveOrUnc(p))
        return false;
    std::string home = StripTrailingSlashes(Home);
    std::vector<std::string> parts;
    // A relative parameter continues from the current folder's components; an absolute one starts
    // with no components, which is the home.
    if (p.empty() || p[0] != '/') {
        parts = SplitBelow(home, Current);
        // a current folder that isn't confined itself counts as the home
        for (const auto& c : parts)
            if (c == "." || c == "..") {
                parts.clear();
                break;
            }
    }
    size_t i = 0;
    // The loop runs with i equal to the size once more, so the last component after the final '/'
    // is taken too; "x/../y" ends as {"y"}.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        std::string c = p.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".")
            continue;
        // A ".." at the home level is dropped, not refused, so "/../../etc" maps to home + "/etc".
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    std::string rel;
    for (const auto& c : parts)
        rel += "/" + c;
    // With home "/srv/ftp" and parts {"pub", "a"}, rel is "/pub/a" and local is "/srv/ftp/pub/a";
    // with home "/" the local path is rel itself.
    const std::string local = rel.empty() ? home : (home == "/" ? rel : home + rel);
    // Links on the way must not lead outside (a dangling one is refused).
    if (!LiesInside(local, home))
        return false;
    Out.Local = local;
    // Unlike VirtualOfLocal, this virtual path carries no trailing '/'.
    Out.Virtual = rel.empty() ? "/" : rel;
    return true;
}

std::string VirtualOfLocal(const std::string& Home, const std::string& Local)
{
    auto parts = SplitBelow(Home, Local);
    if (parts.empty())
        return "/";
    std::string v;
    for (const auto& c : parts)
        v += "/" + c;
    // For home "/srv/ftp" and local "/srv/ftp/pub" the result is "/pub/".
    return v + "/";
}

std::string FormatEngineListLine(const std::string& Name, bool IsDir, bool ReadOnly, int64_t Size, int64_t MTime,
                                 int CurrentYear)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Owner, group and others get the same bits, which depend only on IsDir and ReadOnly.
    std::string mode = std::string(IsDir ? "d" : "-") + (ReadOnly ? "r--r--r--" : "rw-rw-rw-");
    size_t dot = Name.rfind('.');
    if (dot != std::string::npos) {
        // The extension is compared in upper case, so "run.exe" and "RUN.EXE" both get 'x' at
        // positions 3, 6 and 9.
        const std::string ext = AsciiUpper(Name.substr(dot));
        if (ext == ".EXE" || ext == ".COM" || ext == ".BAT")
            mode[3] = mode[6] = mode[9] = 'x';
    }
    time_t t = static_cast<time_t>(MTime);
    struct tm tmv { };
    ::localtime_r(&t, &tmv);
    char buf[96];
    // Link count 1 and owner and group "ftp" are fixed; the size is right-aligned in 11 columns.
    int n = std::snprintf(buf, sizeof buf, "%s   1 ftp      ftp  %11lld %s %02d ", mode.c_str(),
                          static_cast<long long>(Size), kMonths[tmv.tm_mon], tmv.tm_mday);
    // As ls does, an entry from the current year shows hour and minute, any other one its year.
    if (tmv.tm_year + 1900 == CurrentYear)
        std::snprintf(buf + n, sizeof buf - n, "%02d:%02d ", tmv.tm_hour, tmv.tm_min);
    else
        std::snprintf(buf + n, sizeof buf - n, "%5d ", tmv.tm_year + 1900);
    return buf + Name;
}

int WriteEngineListing(TStream& Out, const std::string& Home, const std::string& Folder, const std::string& Mask,
                       bool Detailed)
{
    // A folder that cannot be opened gives zero entries and nothing is written.
    DIR* d = ::opendir(Folder.c_str());
    if (!d)
        return 0;
    std::string realHome;
    // When the home cannot be resolved realHome stays empty, and then every link is left out
    // below.
    RealPath(StripTrailingSlashes(Home), realHome);
    bool all = Mask.empty() || Mask == "*" || Mask == "*.*";
    time_t now = ::time(nullptr);
    struct tm nowTm { };
    ::localtime_r(&now, &nowTm);
    int year = nowTm.tm_year + 1900;
    int count = 0;
    std::string text;
    std::string folder = StripTrailingSlashes(Folder);
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!all && ::fnmatch(Mask.c_str(), name.c_str(), FNM_CASEFOLD) != 0)
            continue;
        bool dotEntry = name == "." || name == "..";
        // Only LIST hides dot names; NLST lists them all.
        if (Detailed && name[0] == '.' && !dotEntry)
            continue;
        struct stat st { };
        // ".." of the home folder lies outside it: show the folder's own data
        if (dotEntry ? ::stat(Folder.c_str(), &st) != 0
                     : ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // fstatat did not follow the link, so a link is shown only when its target resolves and
        // lies inside the real home, and then with the target's own data; a dangling link fails
        // realpath and is skipped.
        if (S_ISLNK(st.st_mode)) {
            std::string r;
            if (!RealPath(folder + "/" + name, r) || realHome.empty() || !PathIsWithin(r, realHome) ||
                ::stat(r.c_str(), &st) != 0)
                continue;
        }
        if (Detailed) {
            bool dir = S_ISDIR(st.st_mode);
            text += FormatEngineListLine(name, dir, !(st.st_mode & S_IWUSR), dir ? 0 : st.st_size, st.st_mtime, year);
        } else {
            text += name;
        }
        text += "\r\n";
        ++count;
    }
    ::closedir(d);
    // The whole text goes out in one write after the folder is closed.
    Out.Write(text.data(), static_cast<int64_t>(text.size()));
    return count;
}

} // namespace pellom
