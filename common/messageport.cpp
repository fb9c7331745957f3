#include "common/messageport.h"

#include "common/fields.h"
#include "platform/paths.h"
#include "platform/peercred.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pellom {

namespace {

// The paths of the listening local sockets the kernel lists for this
// network namespace (empty when it can't be read).
std::vector<std::string> ListeningLocalSockets()
{
    std::vector<std::string> out;
    FILE* f = std::fopen("/proc/net/unix", "re");
    if (!f)
        return out;
    char* line = nullptr;
    size_t size = 0;
    ssize_t n;
    bool header = true;
    while ((n = ::getline(&line, &size, f)) > 0) {
        if (std::exchange(header, false))
            continue;
        std::string l(line, static_cast<size_t>(n));
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        // Num RefCount Protocol Flags Type St Inode Path
        size_t at = 0;
        std::string fields[7];
        bool whole = true;
        for (std::string& field : fields) {
            at = l.find_first_not_of(' ', at);
            if (at == std::string::npos) {
                whole = false;
                break;
            }
            const size_t end = std::min(l.find(' ', at), l.size());
            field = l.substr(at, end - at);
            at = end;
        }
        if (!whole || at >= l.size())
            continue;
        const std::string path = l.substr(l.find_first_not_of(' ', at) == std::string::npos
                                              ? l.size()
                                              : l.find_first_not_of(' ', at));
        const unsigned long flags = std::strtoul(fields[3].c_str(), nullptr, 16);
        if ((flags & 0x10000UL) && !path.empty() && path[0] == '/')
            out.push_back(path);
    }
    std::free(line);
    std::fclose(f);
    return out;
}

std::optional<int> IntField(const std::string& text)
{
    const std::optional<int64_t> v = ParseInteger(text, IntegerSyntax{}.In(INT_MIN, INT_MAX));
    if (!v)
        return std::nullopt;
    return static_cast<int>(*v);
}

constexpr const char* kSystemFolder = "/run/pellom";

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string AbsoluteSettingsFolder()
{
    std::error_code ec;
    const auto p = std::filesystem::absolute(SettingsFolder(), ec);
    return ec ? SettingsFolder() : p.lexically_normal().string();
}

std::string RuntimeFolder()
{
    const std::string xdg = Env("XDG_RUNTIME_DIR");
    if (xdg.empty() || xdg[0] != '/')
        return std::string();
    return (std::filesystem::path(xdg) / "pellom").lexically_normal().string();
}

std::string Octal(mode_t mode)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

// Nobody but the folder's owner can put a socket there (or take one away).
bool OthersMayWrite(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Creates the folder with mode when missing; "" when it is a real folder of
// this user that no one else may write, else why not.
std::string OwnFolderProblem(const std::string& folder, mode_t mode)
{
    if (::mkdir(folder.c_str(), mode) == 0)
        ::chmod(folder.c_str(), mode); // whatever the umask took away
    else if (errno != EEXIST)
        return folder + " can't be created: " + std::strerror(errno);
    struct stat st { };
    if (::lstat(folder.c_str(), &st) != 0)
        return folder + " can't be read: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (st.st_uid != ::geteuid())
        return folder + " belongs to user " + std::to_string(st.st_uid) + ", not to this server's user (" +
               std::to_string(::geteuid()) + ")";
    if (OthersMayWrite(st))
        return folder + " may be written by other users (mode " + Octal(st.st_mode) + ")";
    return std::string();
}

} // namespace

std::string MessageSocketName(int port)
{
    return "msg-" + std::to_string(port) + ".sock";
}

std::string MessageServerFolder(std::string* why)
{
    std::string folder;
    mode_t mode = 0700;
    struct stat st { };
    if (::geteuid() == 0 ||
        (::lstat(kSystemFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) {
        folder = kSystemFolder;
        mode = 0755; // every local user may ask the questions
    } else if (folder = RuntimeFolder(); folder.empty()) {
        folder = AbsoluteSettingsFolder();
        mode = 0700;
    }
    std::string problem = OwnFolderProblem(folder, mode);
    // The longest name a message port gives: "msg-65535.sock".
    if (problem.empty() && folder.size() + 1 + MessageSocketName(65535).size() >= sizeof(sockaddr_un{}.sun_path))
        problem = folder + " is too long a path for the message channel's socket (at most " +
                  std::to_string(sizeof(sockaddr_un{}.sun_path) - 2 - MessageSocketName(65535).size()) +
                  " characters)";
    if (why)
        *why = problem;
    return problem.empty() ? folder : std::string();
}

namespace {

// The owner of the system folder when root made it for a server's user: the
// folder it holds can only have been given by root (nobody else may write
// /run), so its owner is the user the service runs as.
std::optional<uid_t> SystemFolderOwner()
{
    struct stat run { }, st { };
    const std::string parent = std::filesystem::path(kSystemFolder).parent_path().string();
    if (::lstat(parent.c_str(), &run) != 0 || !S_ISDIR(run.st_mode) || run.st_uid != 0 || OthersMayWrite(run) ||
        ::lstat(kSystemFolder, &st) != 0 || !S_ISDIR(st.st_mode) || OthersMayWrite(st))
        return std::nullopt;
    return st.st_uid;
}

// A folder a client takes a server's socket from: a real folder nobody but
// its owner may write, owned by root or by this user, or the system folder
// (whose owner root chose). Another user's folder is never asked: a root
// client whose XDG_RUNTIME_DIR or settings folder leads into one would
// otherwise talk to that user's program.
bool ClientMayAsk(const std::string& folder)
{
    struct stat st { };
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || OthersMayWrite(st))
        return false;
    if (st.st_uid == 0 || st.st_uid == ::geteuid())
        return true;
    return folder == kSystemFolder && SystemFolderOwner() == st.st_uid;
}

} // namespace

std::string MessageSocketPath(int port)
{
    std::vector<std::string> folders{kSystemFolder};
    if (std::string r = RuntimeFolder(); !r.empty())
        folders.push_back(r);
    folders.push_back(AbsoluteSettingsFolder());
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        if (!ClientMayAsk(folder))
            continue;
        struct stat st { };
        const std::string path = folder + "/" + MessageSocketName(port);
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            found.push_back(path);
    }
    // A server that ended without removing its socket (killed) leaves one
    // nobody listens on: a server listening in a later folder is the one
    // asked. Where the kernel's list can't tell (not readable, another
    // network namespace), the first socket, as before.
    const std::vector<std::string> listening = ListeningLocalSockets();
    for (const std::string& path : found)
        if (std::find(listening.begin(), listening.end(), path) != listening.end())
            return path;
    return found.empty() ? std::string() : found.front();
}

std::string UntrustedMessagePeer(int fd, const std::string& socketPath)
{
    const std::optional<uid_t> peer = LocalSocketPeerUid(fd);
    if (peer && (*peer == 0 || *peer == ::geteuid()))
        return std::string();
    // The service's user, listening in the folder root gave it.
    if (peer && std::filesystem::path(socketPath).parent_path() == kSystemFolder && SystemFolderOwner() == *peer)
        return std::string();
    return "The message socket " + socketPath + " is held by " +
           (peer ? "user " + std::to_string(*peer) : std::string("an unknown process")) +
           ", not by root, this user or the service's user: nothing was sent.";
}

std::string UntrustedAdminListener(int fd)
{
    const std::optional<uid_t> owner = ListenerOwner(fd);
    if (owner && (*owner == 0 || *owner == ::geteuid() || SystemFolderOwner() == *owner))
        return std::string();
    return "The web administration's port is held by " +
           (owner ? "user " + std::to_string(*owner) : std::string("no process of this machine")) +
           ", not by root, this user or the service's user: the login was not sent.";
}

std::optional<TMessageRequestLine> ParseMessageRequest(const std::string& line)
{
    const size_t bar1 = line.find('|');
    if (bar1 == std::string::npos)
        return std::nullopt;
    const size_t bar2 = line.find('|', bar1 + 1);
    if (bar2 == std::string::npos)
        return std::nullopt;
    const std::optional<int> code = IntField(line.substr(0, bar1));
    if (!code)
        return std::nullopt;
    TMessageRequestLine r;
    r.Code = *code;
    const std::string profile = Trim(line.substr(bar1 + 1, bar2 - bar1 - 1));
    if (!profile.empty()) {
        const std::optional<int> n = IntField(profile);
        if (!n)
            return std::nullopt;
        r.Profile = *n;
    }
    r.Text = Trim(line.substr(bar2 + 1));
    return r;
}

} // namespace pellom
