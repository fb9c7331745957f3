// The service module's check of the program it runs as the service user:
// only a program that nobody but root or that user can change or replace.
#include "tests/support/tempdir.h"

#include "tools/service/servicemain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

enum class Owner { Root, Service, Other };

// kServiceUid is passed to CheckServerProgram as the service user; kOtherUid is a third user, and
// its number appears in the expected refusal text "is owned by uid 4343".
constexpr uid_t kServiceUid = 4242;
constexpr uid_t kOtherUid = 4343;

uid_t UidOf(Owner o)
{
    // Root maps to uid 0, Service to 4242, and Other to 4343.
    return o == Owner::Root ? 0 : o == Owner::Service ? kServiceUid : kOtherUid;
}

} // namespace

TEST(ServerLocationCheck, OnlyRootOrTheServiceUserMayChangeTheProgramOrItsFolders)
{
    // Handing files to other uids with chown needs root, so without it the test is skipped rather
    // than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    struct Case {
        const char* what;
        Owner folderOwner;
        mode_t folderMode;
        Owner fileOwner;
        mode_t fileMode;
        // An empty refusal means CheckServerProgram must accept the program; otherwise the text
        // must occur somewhere in the reason it returns.
        const char* refusal; // empty: accepted
    } cases[] = {
        {"root's, read-only for others", Owner::Root, 0755, Owner::Root, 0755, ""},
        {"the service user's", Owner::Service, 0755, Owner::Service, 0700, ""},
        {"group may write the program", Owner::Root, 0755, Owner::Root, 0775, "can be changed by users other"},
        {"everyone may write the program", Owner::Root, 0755, Owner::Root, 0757, "(mode 0757)"},
        {"another user's program", Owner::Root, 0755, Owner::Other, 0755, "is owned by uid 4343"},
        {"group may write the folder", Owner::Root, 0775, Owner::Root, 0755, "the folder"},
        {"everyone may write the folder", Owner::Root, 0777, Owner::Root, 0755, "(mode 0777)"},
        {"a sticky folder", Owner::Root, 01777, Owner::Root, 0755, ""},
        {"another user's folder", Owner::Other, 0755, Owner::Root, 0755, "is owned by uid 4343"},
    };
    for (const Case& c : cases) {
        // A fresh TempDir per case keeps one case's owners and modes from reaching the next.
        TempDir dir;
        const std::string folder = dir.File("bin");
        const std::string program = folder + "/LvFTPSrv";
        fs::create_directories(folder);
        std::ofstream(program) << "#!/bin/sh\n";
        // Group 0 is used for both the file and the folder, so the group-write cases are refused
        // even though that group is root's.
        ASSERT_EQ(::chown(program.c_str(), UidOf(c.fileOwner), 0), 0);
        ASSERT_EQ(::chmod(program.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), UidOf(c.folderOwner), 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        std::string resolved;
        // On acceptance the check returns an empty string and sets resolved to the program's path;
        // on refusal it returns the reason and resolved must stay empty.
        const std::string why = CheckServerProgram(program, kServiceUid, &resolved);
        if (*c.refusal == '\0') {
            EXPECT_EQ(why, "") << c.what;
            EXPECT_EQ(resolved, program) << c.what;
        } else {
            // Only a key part of the reason is pinned, such as the octal mode "(mode 0757)" or the
            // owner's uid.
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.what << ": " << why;
            EXPECT_EQ(resolved, "") << c.what;
        }
    }
}

TEST(ServerLocationCheck, ALinkIsJudgedAndRunAsTheFileItLeadsTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    fs::create_directories(dir.File("safe"));
    fs::create_directories(dir.File("open"));
    ::chmod(dir.File("open").c_str(), 0777);
    const std::string good = dir.File("safe/LvFTPSrv"), bad = dir.File("open/LvFTPSrv");
    for (const std::string& p : {good, bad}) {
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
    }
    // Both links sit in the safe folder, so only the folder of the file a link leads to can
    // explain a refusal.
    fs::create_symlink(good, dir.File("safe/to-good"));
    fs::create_symlink(bad, dir.File("safe/to-bad"));

    std::string resolved;
    EXPECT_EQ(CheckServerProgram(dir.File("safe/to-good"), kServiceUid, &resolved), "");
    EXPECT_EQ(resolved, good) << "the real file is the one that runs";
    // Without this, resolved would still hold the good path from the previous call.
    resolved.clear();
    const std::string why = CheckServerProgram(dir.File("safe/to-bad"), kServiceUid, &resolved);
    // The reason names the target's folder in quotes, not the folder that holds the link.
    EXPECT_NE(why.find("the folder \"" + dir.File("open") + "\""), std::string::npos) << why;
    EXPECT_EQ(resolved, "");
}
