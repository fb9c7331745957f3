/*
 * Finds the suite's folders from the environment and /proc. SettingsFolder chooses the folder,
 * then creates it on every call; SettingsFile and HelpDocumentFile append names to it or to the
 * program's folder.
 */
#include "platform/paths.h"
#include "platform/pathparts.h"
#include "platform/atomicfile.h"

#include <cstdlib>
#include <filesystem>
#include <limits.h>
#include <system_error>
#include <unistd.h>

namespace pellom {

namespace {

std::string EnvOr(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace

std::string SettingsFolder()
{
    std::string folder = EnvOr("PELLOM_WINDIR");
    if (folder.empty()) {
        std::string xdg = EnvOr("XDG_CONFIG_HOME");
        // Only an absolute XDG_CONFIG_HOME is used; without HOME the folder becomes
        // /tmp/.config/pellom.
        if (!xdg.empty() && xdg[0] == '/') {
            folder = StripTrailingSlashes(xdg) + "/pellom";
        } else {
            std::string home = EnvOr("HOME");
            if (home.empty())
                home = "/tmp";
            folder = StripTrailingSlashes(home) + "/.config/pellom";
        }
    }
    // A PELLOM_WINDIR of "/x/" becomes "/x".
    folder = StripTrailingSlashes(folder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec); // a failure shows at the first file access
    KeepOwnersIn(folder);
    return folder;
}

std::string SettingsFile(const std::string& name)
{
    return SettingsFolder() + "/" + name;
}

std::string ProgramFolder()
{
    char buf[PATH_MAX + 1];
    // readlink writes no NUL, so only the returned n bytes are used; a failure or empty result
    // gives ".".
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return ".";
    std::string exe(buf, static_cast<size_t>(n));
    auto slash = exe.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // A program in the root folder gives "/".
    if (slash == 0)
        return "/";
    return exe.substr(0, slash);
}

std::string HelpDocumentFile()
{
    return ProgramFolder() + "/Help/index.html";
}

} // namespace pellom
