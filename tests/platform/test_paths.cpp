/*
 * Checks where settings and the program are found. SettingsFolder uses PELLOM_WINDIR without its
 * trailing slash when set, else XDG_CONFIG_HOME plus "pellom", else HOME plus ".config/pellom",
 * and creates the folder it picks. EnvVar scopes each variable to one block, so the cases don't
 * leak into one another or into later tests.
 */
#include "platform/paths.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace pellom;

namespace {
// Sets an environment variable for one test and restores it.
struct EnvVar {
    std::string name;
    std::string old;
    // Tells an unset variable from an empty one, so the destructor restores exactly what was
    // there.
    bool had;
    EnvVar(const char* n, const char* value) : name(n)
    {
        const char* o = std::getenv(n);
        had = o != nullptr;
        if (o)
            old = o;
        if (value)
            ::setenv(n, value, 1);
        else
            ::unsetenv(n);
    }
    ~EnvVar()
    {
        if (had)
            ::setenv(name.c_str(), old.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};
} // namespace

TEST(Paths, SettingsFolderOrderAndCreation)
{
    TempDir d;
    {
        EnvVar win("PELLOM_WINDIR", (d.path + "/win/").c_str());
        EnvVar xdg("XDG_CONFIG_HOME", (d.path + "/xdg").c_str());
        EXPECT_EQ(SettingsFolder(), d.path + "/win");
        EXPECT_TRUE(std::filesystem::is_directory(d.path + "/win"));
        EXPECT_EQ(SettingsFile("PellomProfiles.dat"), d.path + "/win/PellomProfiles.dat");
    }
    {
        EnvVar win("PELLOM_WINDIR", nullptr);
        EnvVar xdg("XDG_CONFIG_HOME", (d.path + "/xdg").c_str());
        EXPECT_EQ(SettingsFolder(), d.path + "/xdg/pellom");
        EXPECT_TRUE(std::filesystem::is_directory(d.path + "/xdg/pellom"));
    }
    {
        EnvVar win("PELLOM_WINDIR", nullptr);
        EnvVar xdg("XDG_CONFIG_HOME", nullptr);
        EnvVar home("HOME", (d.path + "/home").c_str());
        EXPECT_EQ(SettingsFolder(), d.path + "/home/.config/pellom");
    }
}

TEST(Paths, ProgramFolderIsTheBinaryFolder)
{
    // Both sides are canonicalized, so links and relative forms don't affect the comparison;
    // /proc/self/exe names the running test binary.
    EXPECT_EQ(std::filesystem::canonical(ProgramFolder()),
              std::filesystem::canonical("/proc/self/exe").parent_path());
}
