#include "platform/trustedfolder.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace pellom;

// Folders a program writes its logs and data into: refused when another
// user can change the folder or a folder above it, with a reason that names
// the folder at fault.
TEST(TrustedFolder, AnotherUsersFolderOrOneOthersMayWriteIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give folders away";
    TempDir d;
    if (!UntrustedFolderReason(d.path).empty())
        GTEST_SKIP() << "the temporary folder itself is not trusted: " << UntrustedFolderReason(d.path);
    const std::string top = d.File("srv"), log = d.File("srv/Log");
    auto chownTo = [](const std::string& p, uid_t u) { ASSERT_EQ(::lchown(p.c_str(), u, u), 0); };
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string folder;
        std::string reason; // empty: trusted
    } cases[] = {
        {"root's, 0755", [] {}, log, ""},
        {"sticky and writable by all (as /tmp)", [&] { ::chmod(log.c_str(), 01777); }, log, ""},
        {"owned by another user", [&] { chownTo(log, 4242); }, log, log + " belongs to user 4242"},
        {"writable by the group", [&] { ::chmod(log.c_str(), 0775); }, log,
         log + " can be written by other users"},
        {"writable by all, not sticky", [&] { ::chmod(log.c_str(), 0777); }, log,
         log + " can be written by other users"},
        {"a folder above owned by another user", [&] { chownTo(top, 4242); }, log, top + " belongs to user 4242"},
        {"a link to a folder of another user",
         [&] {
             std::filesystem::create_directory(d.File("theirs"));
             chownTo(d.File("theirs"), 4242);
             std::filesystem::create_directory_symlink(d.File("theirs"), d.File("srv/Logs"));
         },
         d.File("srv/Logs"), d.File("theirs") + " belongs to user 4242"},
        {"a link in a folder of another user",
         [&] {
             std::filesystem::create_directory(d.File("theirs"));
             chownTo(d.File("theirs"), 4242);
             std::filesystem::create_directory_symlink(log, d.File("theirs/Log"));
         },
         d.File("theirs/Log"), d.File("theirs") + " belongs to user 4242"},
        {"missing", [] {}, d.File("srv/none"), d.File("srv/none") + " can't be found"},
        {"not a full path", [] {}, "srv/Log", "srv/Log is not a full path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(top);
        std::filesystem::remove_all(d.File("theirs"));
        std::filesystem::create_directories(log);
        ::chmod(top.c_str(), 0755);
        ::chmod(log.c_str(), 0755);
        c.plant();
        const std::string why = UntrustedFolderReason(c.folder);
        if (c.reason.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_EQ(why.substr(0, c.reason.size()), c.reason) << why;
    }
}
