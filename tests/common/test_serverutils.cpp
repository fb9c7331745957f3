/*
 * Tests the server utilities: path string helpers, folder checks and creation with errors reported
 * through a sink, the folder globals derived from a server location or from the profile INI file,
 * saving and restoring window placement in an INI file, and starting a sound player. SettingsScope
 * points PELLOM_WINDIR at a temporary folder, so SettingsFile and IniFile writes land there. Its
 * destructor puts the environment variable and the four folder globals back, so a test that
 * changes them leaves nothing behind for later tests. The sound test installs recording sinks and
 * a recording starter, then clears them at the end.
 */
#include "common/formplacement.h"
#include "common/serverutils.h"
#include "platform/ini.h"
#include "platform/paths.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace pellom;

namespace {

// Sets PELLOM_WINDIR for one test and restores the folder globals after it.
struct SettingsScope {
    // Declared first, so it is destroyed last: the folder still exists while the destructor body
    // restores the variable that names it.
    TempDir dir;
    std::string oldWindir;
    bool hadWindir;
    // Default member initializers run before the constructor body, so these are the globals as
    // they were before the test touched them.
    std::string sp = ServerPath, sd = ServerDir, lp = LogPath, ip = DefaultLocalIP;
    SettingsScope()
    {
        // Whether the variable was set at all is kept apart from its value, so the destructor can
        // unset it instead of leaving it set to an empty string.
        const char* v = std::getenv("PELLOM_WINDIR");
        hadWindir = v != nullptr;
        if (v)
            oldWindir = v;
        ::setenv("PELLOM_WINDIR", dir.path.c_str(), 1);
    }
    ~SettingsScope()
    {
        // Restores the previous value only if there was one; otherwise it removes the variable the
        // constructor added.
        if (hadWindir)
            ::setenv("PELLOM_WINDIR", oldWindir.c_str(), 1);
        else
            ::unsetenv("PELLOM_WINDIR");
        ServerPath = sp;
        ServerDir = sd;
        LogPath = lp;
        DefaultLocalIP = ip;
    }
};

} // namespace

TEST(ServerUtils, PathHelpers)
{
    // Each call removes a single trailing backslash: "C:\\a\\\\" ends with two and keeps one.
    EXPECT_EQ(FixTrailingBackslash("C:\\a\\", false), "C:\\a");
    EXPECT_EQ(FixTrailingBackslash("C:\\a", true), "C:\\a\\");
    EXPECT_EQ(FixTrailingBackslash("C:\\a\\\\", false), "C:\\a\\");
    EXPECT_EQ(FixTrailingSlash("/a/", false), "/a");
    EXPECT_EQ(FixTrailingSlash("/a", true), "/a/");
    // FixTrailingSlash never yields an empty string: the root stays "/" even when the slash is to
    // be dropped, and an empty input becomes "/".
    EXPECT_EQ(FixTrailingSlash("/", false), "/");
    EXPECT_EQ(FixTrailingSlash("", false), "/");
    EXPECT_EQ(SlashToBackslash("/a/b"), "\\a\\b");
    EXPECT_EQ(BackslashToSlash("\\a\\b"), "/a/b");
    // Macro names match in any letter case: %%BaseDir%% takes the base folder and %%user%% the
    // login.
    EXPECT_EQ(ExpandPathMacros("%%BaseDir%%/%%user%%/in", "/srv/ftp", "bob"), "/srv/ftp/bob/in");
    // The login is inserted as text and is not expanded again, so a login spelled like a macro
    // stays literally in the path.
    EXPECT_EQ(ExpandPathMacros("/home/%%USER%%", "/b", "%%user%%"), "/home/%%user%%");
    // A user name is one folder name, whatever it holds.
    EXPECT_EQ(ExpandPathMacros("/home/%%User%%", "/b", "../../etc"), "/home/.._.._etc");
    // A login that is exactly ".." has its dots turned into underscores. In "../../etc" above only
    // the slashes were replaced, because dots inside a longer name are kept.
    EXPECT_EQ(ExpandPathMacros("/home/%%User%%/in", "/b", ".."), "/home/__/in");
    // A backslash in the login is replaced as well, so it can't act as a separator on either kind
    // of path.
    EXPECT_EQ(ExpandPathMacros("/home/%%User%%", "/b", "a\\b"), "/home/a_b");
}

TEST(ServerUtils, DirectoryExistsEx)
{
    TempDir dir;
    std::ofstream(dir.File("f")) << "x";
    EXPECT_TRUE(DirectoryExistsEx(dir.path));
    EXPECT_TRUE(DirectoryExistsEx(dir.path + "/"));
    // A drive root with its backslash counts as a folder. "E:" without the backslash and a UNC
    // share below do not.
    EXPECT_TRUE(DirectoryExistsEx("E:\\")); // a drive root is taken as a folder
    EXPECT_TRUE(DirectoryExistsEx("/"));
    EXPECT_FALSE(DirectoryExistsEx(dir.File("f")));
    EXPECT_FALSE(DirectoryExistsEx(dir.File("none")));
    EXPECT_FALSE(DirectoryExistsEx("E:"));
    EXPECT_FALSE(DirectoryExistsEx("\\\\server\\share"));
    // An empty path is never a folder.
    EXPECT_FALSE(DirectoryExistsEx(""));
}

TEST(ServerUtils, ForceDirectoriesReportsThroughTheSink)
{
    TempDir dir;
    std::vector<std::string> reported;
    ErrorSink sink = [&](const std::string& t) { reported.push_back(t); };

    // Creates every missing level in one call. Repeating the call on a folder that already exists
    // still succeeds and reports nothing.
    EXPECT_TRUE(ForceDirectoriesEx(dir.File("a/b/c"), false, sink));
    EXPECT_TRUE(ForceDirectoriesEx(dir.File("a/b/c"), false, sink)); // already there
    EXPECT_TRUE(reported.empty());

    std::ofstream(dir.File("file")) << "x";
    const std::string blocked = dir.File("file/sub");
    // A path under a regular file can't be created. With the second argument true the call fails
    // without reporting; with false it sends exactly one message to the sink.
    EXPECT_FALSE(ForceDirectoriesEx(blocked, true, sink));
    EXPECT_TRUE(reported.empty());
    EXPECT_FALSE(ForceDirectoriesEx(blocked, false, sink));
    ASSERT_EQ(reported.size(), 1u);
    // The exact report text, including the doubled quote and the two CRs.
    EXPECT_EQ(reported[0],
              "Unable to create directory \"" + blocked + "\"\"...\r\rPlease manually create this directory!");

    // Without a sink of its own, the program-wide one gets it; a throwing
    // sink never lets an error out.
    SetErrorSink(sink);
    // With no sink argument, the report goes to the sink installed by SetErrorSink.
    EXPECT_FALSE(ForceDirectoriesEx(blocked, false));
    EXPECT_EQ(reported.size(), 2u);
    // Clears the program-wide sink so later tests don't push into this test's vector after it is
    // gone.
    SetErrorSink({});
    // The exception thrown by the sink is swallowed inside ForceDirectoriesEx.
    EXPECT_NO_THROW(ForceDirectoriesEx(blocked, false, [](const std::string&) { throw 1; }));
    // An empty path fails.
    EXPECT_FALSE(ForceDirectoriesEx("", false, sink));
}

TEST(ServerUtils, FolderGlobals)
{
    SettingsScope scope;
    // The fallback folder, used when the location is empty or is not a POSIX path.
    const std::string programs = ProgramFolder();
    struct Case {
        const char* location;
        const char* logFolder;
        std::string path, dir, log;
    } cases[] = {
        {"/opt/pellom/bin/LvFTPSrv", "", "/opt/pellom/bin/", "/opt/pellom/bin", "/opt/pellom/bin/Log"},
        {"/opt/pellom/bin/LvFTPSrv", "/var/log/pellom", "/opt/pellom/bin/", "/opt/pellom/bin", "/var/log/pellom"},
        {"/LvFTPSrv", "", "/", "/", "/Log"},
        {"", "", programs + "/", programs, programs + "/Log"},
        {"C:\\Program Files\\Pellom\\LvFTPSrv.exe", "", programs + "/", programs, programs + "/Log"},
    };
    // The folder of the location goes into ServerPath with a trailing slash and into ServerDir
    // without one. LogPath is the log folder when one is given, else ServerDir plus "/Log". A
    // location in the root gives "/" for both folder globals and "/Log" for the logs.
    for (const Case& c : cases) {
        SetServerFolders(c.location, c.logFolder);
        EXPECT_EQ(ServerPath, c.path) << c.location;
        EXPECT_EQ(ServerDir, c.dir) << c.location;
        EXPECT_EQ(LogPath, c.log) << c.location;
    }

    // Read from the profile INI file in the settings folder.
    IniFile ini(SettingsFile("PellomProfiles.dat"));
    // The profile file resolves into the temporary settings folder, because SettingsScope has
    // pointed PELLOM_WINDIR there.
    ini.WriteString("GeneralRegistry", "ServerLocation", scope.dir.path + "/srv/LvFTPSrv");
    // Reads ServerLocation from that file and also sets DefaultLocalIP.
    InitServerGlobals();
    EXPECT_EQ(ServerPath, scope.dir.path + "/srv/");
    EXPECT_EQ(ServerDir, scope.dir.path + "/srv");
    EXPECT_EQ(LogPath, scope.dir.path + "/srv/Log");
    in_addr a{};
    // The default address must parse as dotted IPv4 and must equal the first local IPv4 address.
    EXPECT_EQ(::inet_pton(AF_INET, DefaultLocalIP.c_str(), &a), 1) << DefaultLocalIP;
    EXPECT_EQ(DefaultLocalIP, FirstLocalIPv4());

    // Every program's data root is that folder; a missing one is named.
    EXPECT_NE(LocateServerFolder().find("The server folder " + scope.dir.path + "/srv can't be found"),
              std::string::npos);
    // Once the folder exists, LocateServerFolder returns no message and leaves ServerPath as
    // InitServerGlobals set it.
    std::filesystem::create_directories(scope.dir.path + "/srv");
    EXPECT_EQ(LocateServerFolder(), "");
    EXPECT_EQ(ServerPath, scope.dir.path + "/srv/");
}

TEST(ServerUtils, FormPlacement)
{
    SettingsScope scope;
    // Each setter and window action appends one letter to calls, so the order in which
    // RestoreFormPlacement applies the saved values can be checked as a string.
    struct Form : FormPlacementTarget {
        int state = 2, top = 0, left = 0, width = 0, height = 0;
        std::string calls;
        int WindowState() const override { return state; }
        int Top() const override { return top; }
        int Left() const override { return left; }
        int Width() const override { return width; }
        int Height() const override { return height; }
        void SetTop(int v) override
        {
            top = v;
            calls += "T";
        }
        void SetLeft(int v) override
        {
            left = v;
            calls += "L";
        }
        void SetWidth(int v) override
        {
            width = v;
            calls += "W";
        }
        void SetHeight(int v) override
        {
            height = v;
            calls += "H";
        }
        void MinimizeApplication() override { calls += "m"; }
        void RestoreApplication() override { calls += "r"; }
        void MaximizeForm() override { calls += "x"; }
    };
    Form normal;
    normal.top = 10, normal.left = 20, normal.width = 640, normal.height = 480;
    // A bare file name is taken from the settings folder; the read just below opens the same file
    // through SettingsFile.
    SaveFormPlacement("lvFtpSrv.ini", "ServerMainForm", normal);
    IniFile ini(SettingsFile("lvFtpSrv.ini"));
    EXPECT_EQ(ini.ReadString("ServerMainForm", "_WindowState"), "2");
    EXPECT_EQ(ini.ReadString("ServerMainForm", "_WindowWidth"), "640");

    Form restored;
    RestoreFormPlacement("lvFtpSrv.ini", "ServerMainForm", restored);
    // Top, left, width and height are applied in that order, followed by one restore of the
    // application.
    EXPECT_EQ(restored.calls, "TLWHr");
    EXPECT_EQ(restored.height, 480);

    // A maximized window writes only its state; absent keys are left alone.
    Form max;
    // Per the comment below, this state stands for a maximized window, so only _WindowState is
    // written.
    max.state = 3;
    SaveFormPlacement(scope.dir.File("other.ini"), "F", max);
    Form again;
    RestoreFormPlacement(scope.dir.File("other.ini"), "F", again);
    // Only the maximize call is made: with no size or position keys in the file, no setter runs.
    EXPECT_EQ(again.calls, "x");
    Form fresh;
    RestoreFormPlacement(scope.dir.File("none.ini"), "F", fresh);
    // A file that doesn't exist still leads to one restore call and to no setters.
    EXPECT_EQ(fresh.calls, "r");
}

TEST(ServerUtils, SoundIsStartedAsOneArgumentOrSkipped)
{
    std::vector<std::string> notes;
    // Notes go to a local vector instead of being shown, so the test can count them.
    SetInfoSink([&](const std::string& t) { notes.push_back(t); });
    std::vector<std::string> started;
    // Records the program followed by its arguments instead of starting anything; returning true
    // reports a successful start.
    SetSoundProcessStarter([&](const std::string& program, const std::vector<std::string>& args) {
        started.push_back(program);
        started.insert(started.end(), args.begin(), args.end());
        return true;
    });
    // The space and the semicolon must reach the player inside one argument, not be split or acted
    // on.
    const std::string file = "/tmp/a b; rm -rf x.wav";
    PlaySoundFile(file);
    // Whether a player command exists depends on the machine. Without one, nothing is started and
    // one note is left. With one, the file is the last argument, right after "--", so a name that
    // begins with '-' can't be read as an option.
    if (SoundPlayerCommand(file).first.empty()) {
        EXPECT_TRUE(started.empty());
        ASSERT_EQ(notes.size(), 1u);
    } else {
        ASSERT_GE(started.size(), 2u);
        EXPECT_EQ(started.back(), file);
        EXPECT_EQ(started[started.size() - 2], "--");
    }
    // Resets both hooks so later tests don't call lambdas that hold references to this test's
    // locals.
    SetSoundProcessStarter({});
    SetInfoSink({});
}
