#include "platform/trustedfolder.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pellom {

namespace {

std::string UserText(uid_t uid)
{
    passwd pw { };
    passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return std::string("user ") + found->pw_name + " (" + std::to_string(uid) + ")";
    return "user " + std::to_string(uid);
}

// One folder of a chain, not following a link at its own place (the link's
// folder is judged as part of the chain; where it leads, by the real path).
std::string JudgeOne(const std::string& folder)
{
    struct stat st { };
    if (::lstat(folder.c_str(), &st) != 0)
        return folder + " can't be found";
    if (S_ISLNK(st.st_mode))
        return {};
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return folder + " belongs to " + UserText(st.st_uid) + ", not to root or to this program's user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return folder + " can be written by other users";
    return {};
}

// The folder and each folder above it, as written.
std::string JudgeChain(const std::string& path)
{
    std::string prefix;
    size_t pos = 0;
    if (std::string why = JudgeOne("/"); !why.empty())
        return why;
    while (pos < path.size()) {
        const size_t next = path.find('/', pos);
        const std::string part = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next == std::string::npos ? path.size() : next + 1;
        if (part.empty() || part == ".")
            continue;
        prefix += "/" + part;
        if (std::string why = JudgeOne(prefix); !why.empty())
            return why;
    }
    return {};
}

std::atomic<bool> gAnyRefused{false};
std::mutex gRefusedLock;
std::vector<std::pair<dev_t, ino_t>> gRefused;

} // namespace

std::string UntrustedFolderReason(const std::string& folder)
{
    if (folder.empty() || folder[0] != '/')
        return (folder.empty() ? std::string("an empty folder name") : folder) + " is not a full path";
    if (std::string why = JudgeChain(folder); !why.empty())
        return why;
    // Where links along the way lead.
    char real[PATH_MAX];
    if (!::realpath(folder.c_str(), real))
        return folder + " can't be found";
    return JudgeChain(real);
}

void RefuseWritesIn(const std::string& folder)
{
    struct stat st { };
    if (::stat(folder.c_str(), &st) != 0)
        return;
    std::lock_guard<std::mutex> g(gRefusedLock);
    gRefused.emplace_back(st.st_dev, st.st_ino);
    gAnyRefused = true;
}

bool WritesRefused(const std::string& path)
{
    if (!gAnyRefused)
        return false;
    const size_t slash = path.find_last_of('/');
    return FolderRefused(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

bool FolderRefused(const std::string& folder)
{
    if (!gAnyRefused)
        return false;
    struct stat st { };
    if (::stat(folder.c_str(), &st) != 0)
        return false;
    std::lock_guard<std::mutex> g(gRefusedLock);
    for (const auto& [dev, ino] : gRefused)
        if (dev == st.st_dev && ino == st.st_ino)
            return true;
    return false;
}

void ClearRefusedFolders()
{
    std::lock_guard<std::mutex> g(gRefusedLock);
    gRefused.clear();
    gAnyRefused = false;
}

} // namespace pellom
