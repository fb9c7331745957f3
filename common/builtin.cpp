/*
 * Finds and loads the built-in defaults file. It throws a BuiltInDefaultsError that names the file
 * and key when the file is unreadable or is not a regular file, or when a required [BuiltIn] value
 * is absent or badly formed. BuiltIns keeps the first successful load for the rest of the process.
 */
#include "common/builtin.h"

#include "platform/ini.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

const char kSection[] = "BuiltIn";

bool Printable(const std::string& s)
{
    // Only bytes 0x20 to 0x7E pass, and bytes from 0x80 up fail as well, because they are negative
    // as signed char or above 0x7E.
    for (char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

std::string RequireText(const IniFile& ini, const char* key)
{
    // Only an absent key throws here; a key that is present with an empty value passes.
    if (!ini.ValueExists(kSection, key))
        throw BuiltInDefaultsError("Built-in defaults file " + ini.FileName() + " lacks [" + kSection + "] " + key);
    return ini.ReadString(kSection, key);
}

std::string RequireKey(const IniFile& ini, const char* key, size_t length)
{
    std::string v = RequireText(ini, key);
    if (v.size() != length || !Printable(v))
        throw BuiltInDefaultsError("Built-in defaults file " + ini.FileName() + ": [" + kSection + "] " + key +
                                   " must be " + std::to_string(length) + " printable ASCII characters");
    return v;
}

uint16_t RequireWord(const IniFile& ini, const char* key)
{
    // This call only throws on an absent key; a present value outside 0 to 65535, including the -1
    // default, is refused below.
    RequireText(ini, key);
    int64_t v = ini.ReadInteger(kSection, key, -1);
    if (v < 0 || v > 0xFFFF)
        throw BuiltInDefaultsError("Built-in defaults file " + ini.FileName() + ": [" + kSection + "] " + key +
                                   " must be an integer from 0 to 65535");
    return static_cast<uint16_t>(v);
}

} // namespace

std::string BuiltInDefaultsPath()
{
    const char* env = std::getenv("PELLOM_DEFAULTS");
    // An empty PELLOM_DEFAULTS counts as unset and falls back to the program folder.
    if (env && *env)
        return env;
    return ProgramFolder() + "/PellomDefaults.ini";
}

BuiltInDefaults LoadBuiltInDefaults(const std::string& path)
{
    std::string why;
    struct stat st { };
    // The file is opened and checked first, so a missing file, a folder or a device gives the
    // system's reason before IniFile reads it; the descriptor is closed either way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        why = std::strerror(errno);
    else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a regular file";
    if (fd >= 0)
        ::close(fd);
    if (!why.empty())
        throw BuiltInDefaultsError("Built-in defaults file " + path + ": " + why +
                                   " (it must lie beside the programs, or be named by PELLOM_DEFAULTS)");
    IniFile ini(path);
    BuiltInDefaults d;
    // Keys are checked in this order and the first failure throws, so a file lacking several keys
    // reports only the first of them.
    d.UserKey = RequireKey(ini, "UserKey", 30);
    d.AdminKey = RequireKey(ini, "AdminKey", 36);
    d.ScrambleMultiplier = RequireWord(ini, "ScrambleMultiplier");
    d.ScrambleAddend = RequireWord(ini, "ScrambleAddend");
    d.DefaultAdminLogin = RequireText(ini, "DefaultAdminLogin");
    d.DefaultAdminPassword = RequireText(ini, "DefaultAdminPassword");
    return d;
}

const BuiltInDefaults& BuiltIns()
{
    // A failed load throws and is tried again on the next call.
    static const BuiltInDefaults defaults = LoadBuiltInDefaults(BuiltInDefaultsPath());
    return defaults;
}

} // namespace pellom
