// Files reached beneath root descriptors: every way out is refused, in-tree
// links work, and a swap racing the resolution never leads outside. Each
// test runs with openat2 and with the O_NOFOLLOW walk that stands in for it.
#include "platform/confinedfs.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pellom;
using pellom::testsupport::ReadFile;
using pellom::testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

std::string ReadFd(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// root/ (the confined root) with sub/, files and links of every kind;
// outside/ beside it with the same names; share/ a second root.
class ConfinedFs : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        TConfinedFs::UseWalkOnly(GetParam());
        root = t.File("root");
        outside = t.File("outside");
        share = t.File("share");
        WriteFile(root + "/file.txt", "in");
        WriteFile(root + "/sub/inner.txt", "inner");
        WriteFile(outside + "/inner.txt", "OUT");
        WriteFile(outside + "/file.txt", "OUT");
        WriteFile(share + "/x.txt", "shared");
        fs::create_symlink("sub", root + "/relIn");
        fs::create_symlink(root + "/sub", root + "/absIn");
        fs::create_symlink("sub/inner.txt", root + "/fileLink");
        fs::create_symlink("../outside", root + "/relOut");
        fs::create_symlink(outside, root + "/absOut");
        fs::create_symlink("../../outside", root + "/sub/up");
        fs::create_symlink(outside + "/file.txt", root + "/fileOut");
        fs::create_symlink(share, root + "/toShare");
        fs::create_symlink("missing", root + "/dangling");
        // A /proc magic link to a folder outside, by an absolute and a
        // relative spelling.
        outsideFd = ::open(outside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::string magic = "/proc/self/fd/" + std::to_string(outsideFd);
        fs::create_symlink(magic, root + "/magic");
        std::string up;
        for (size_t i = 0; i < static_cast<size_t>(std::count(root.begin(), root.end(), '/')); ++i)
            up += "../";
        fs::create_symlink(up + magic.substr(1), root + "/magicRel");
    }
    void TearDown() override
    {
        ::close(outsideFd);
        TConfinedFs::UseWalkOnly(false);
    }

    TempDir t;
    std::string root, outside, share;
    int outsideFd = -1;
};

} // namespace

TEST_P(ConfinedFs, OpensInsideAndRefusesEveryWayOut)
{
    TConfinedFs cfs({root, share});
    struct Case {
        const char* rel;
        const char* content; // null: refused
    } cases[] = {
        {"file.txt", "in"},
        {"sub/inner.txt", "inner"},
        {"relIn/inner.txt", "inner"},
        {"absIn/inner.txt", "inner"}, // an absolute link that stays inside
        {"fileLink", "inner"},        // a link as the last part
        {"toShare/x.txt", nullptr},   // into the second root: not with this one's rights
        {"sub/../file.txt", "in"},
        {"relOut/inner.txt", nullptr}, // middle part, relative
        {"absOut/inner.txt", nullptr}, // middle part, absolute
        {"sub/up/inner.txt", nullptr}, // ".." in a link
        {"fileOut", nullptr},          // last part
        {"magic/inner.txt", nullptr},  // /proc magic link
        {"magicRel/inner.txt", nullptr},
        {"dangling", nullptr},
        {"../outside/inner.txt", nullptr},
        {"sub/../../outside/inner.txt", nullptr},
    };
    for (const Case& c : cases) {
        const int fd = cfs.Open(root + "/" + c.rel, O_RDONLY);
        if (c.content) {
            ASSERT_GE(fd, 0) << c.rel << ": " << std::strerror(errno);
            EXPECT_EQ(ReadFd(fd), c.content) << c.rel;
        } else {
            EXPECT_LT(fd, 0) << c.rel;
            if (fd >= 0)
                ::close(fd);
        }
    }
    // Paths outside every root, however spelled.
    for (const std::string& p : {outside + "/inner.txt", t.path, std::string("/etc/passwd"), std::string("relative")})
        EXPECT_LT(cfs.Open(p, O_RDONLY), 0) << p;
}

TEST_P(ConfinedFs, ALinkNeverLeadsIntoAnotherRoot)
{
    // nested/ is a root of its own inside root/, and x.txt a file root:
    // reached by their own paths only, never through a link of root/.
    WriteFile(root + "/nested/n.txt", "nested");
    WriteFile(root + "/x.txt", "file root");
    fs::create_symlink("nested", root + "/toNested");
    fs::create_symlink("sub/../nested", root + "/toNestedVia");
    fs::create_symlink("x.txt", root + "/toFileRoot");
    fs::create_symlink("../file.txt", root + "/nested/up");
    TConfinedFs cfs({root, root + "/nested", root + "/x.txt", share});
    struct Case {
        std::string path;
        const char* content; // null: refused
    } cases[] = {
        {root + "/nested/n.txt", "nested"},
        {root + "/x.txt", "file root"},
        {share + "/x.txt", "shared"},
        {root + "/toNested/n.txt", nullptr},
        {root + "/toNestedVia/n.txt", nullptr},
        {root + "/toFileRoot", nullptr},
        {root + "/toShare/x.txt", nullptr},
        {root + "/nested/up", nullptr}, // out of the nested root into the outer one
    };
    for (const Case& c : cases) {
        const int fd = cfs.Open(c.path, O_RDONLY);
        if (c.content) {
            ASSERT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
            EXPECT_EQ(ReadFd(fd), c.content) << c.path;
        } else {
            EXPECT_LT(fd, 0) << c.path;
            EXPECT_EQ(errno, EXDEV) << c.path;
            if (fd >= 0)
                ::close(fd);
        }
    }
    // Nothing is made, removed or renamed in a root reached through a link.
    EXPECT_LT(cfs.Open(root + "/toNested/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
    EXPECT_FALSE(cfs.MakeFolder(root + "/toNested/made"));
    EXPECT_FALSE(cfs.Unlink(root + "/toNested/n.txt"));
    EXPECT_FALSE(cfs.Unlink(root + "/toShare/x.txt"));
    EXPECT_FALSE(cfs.Rename(root + "/file.txt", root + "/toShare/moved.txt", false));
    EXPECT_EQ(std::distance(fs::directory_iterator(root + "/nested"), fs::directory_iterator()), 2);
    EXPECT_EQ(ReadFile(share + "/x.txt"), "shared");
    EXPECT_TRUE(fs::exists(root + "/file.txt"));
}

TEST_P(ConfinedFs, ChangesStayInsideAndRootsStay)
{
    TConfinedFs cfs({root, share});
    struct stat st { };
    // Through links of the middle parts: refused when they lead out.
    EXPECT_FALSE(cfs.MakeFolder(root + "/relOut/made"));
    EXPECT_FALSE(cfs.Unlink(root + "/absOut/inner.txt"));
    EXPECT_FALSE(cfs.Rename(root + "/file.txt", root + "/sub/up/file2.txt", false));
    EXPECT_EQ(::open((root + "/absOut").c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644), -1);
    const int created = cfs.Open(root + "/relOut/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_LT(created, 0);
    // A link as the last part is removed or renamed itself, never its target.
    EXPECT_TRUE(cfs.Stat(root + "/fileOut", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(cfs.Unlink(root + "/fileOut"));
    EXPECT_EQ(ReadFile(outside + "/file.txt"), "OUT");
    EXPECT_LT(cfs.Open(root + "/fileLink", O_RDONLY | O_NOFOLLOW), 0);
    // Renames: within a root, into the second root, never over an entry
    // unless asked.
    ASSERT_TRUE(cfs.MakeFolder(root + "/made"));
    EXPECT_TRUE(cfs.Rename(root + "/file.txt", root + "/made/f.txt", false));
    EXPECT_FALSE(cfs.Rename(root + "/made/f.txt", root + "/sub/inner.txt", false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(cfs.Rename(root + "/made/f.txt", share + "/f.txt", false));
    EXPECT_EQ(ReadFile(share + "/f.txt"), "in");
    // A root itself can't be removed or renamed, nor a path above it used.
    EXPECT_FALSE(cfs.RemoveFolder(share));
    EXPECT_FALSE(cfs.Rename(share, root + "/share2", false));
    EXPECT_FALSE(cfs.Unlink(root + "/.."));
    EXPECT_TRUE(fs::exists(share + "/x.txt"));
    EXPECT_EQ(ReadFile(outside + "/inner.txt"), "OUT");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
}

TEST_P(ConfinedFs, FileRootsAndReadingWithoutBlocking)
{
    // An alias to a single file: that file only.
    TConfinedFs one({root + "/sub/inner.txt"});
    const int fd = one.Open(root + "/sub/inner.txt", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadFd(fd), "inner");
    EXPECT_LT(one.Open(root + "/file.txt", O_RDONLY), 0);
    std::string name;
    EXPECT_FALSE(one.OpenParent(root + "/sub/inner.txt", name));

    // A FIFO, a socket-like special file or a link in a folder: refused at
    // once, never waited on.
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    TConfinedFs cfs({root});
    TFd dir(cfs.Open(root, O_PATH | O_DIRECTORY));
    ASSERT_TRUE(dir);
    struct Row {
        const char* name;
        bool folders;
        int fail; // 0: opens
    } rows[] = {{"file.txt", false, 0},  {"sub", false, EINVAL},     {"sub", true, 0},
                {"fifo", false, EINVAL}, {"fileLink", false, ELOOP}, {"gone", false, ENOENT}};
    for (const Row& r : rows) {
        const int got = OpenEntryForReading(dir.get(), r.name, r.folders);
        if (r.fail == 0) {
            EXPECT_GE(got, 0) << r.name;
            EXPECT_EQ(::fcntl(got, F_GETFL) & O_NONBLOCK, 0) << r.name;
            ::close(got);
        } else {
            EXPECT_EQ(got, -1) << r.name;
            EXPECT_EQ(errno, r.fail) << r.name;
        }
    }
    DIR* d = cfs.OpenDir(root + "/relIn");
    ASSERT_NE(d, nullptr);
    ::closedir(d);
    EXPECT_EQ(cfs.OpenDir(root + "/relIn", false), nullptr);
    EXPECT_EQ(cfs.OpenDir(root + "/relOut"), nullptr);
}

// A local user swaps a folder of the path for a link to outside, over and
// over, while the path is opened: no open ever reaches outside.
TEST_P(ConfinedFs, RenameRacingTheResolutionNeverLeadsOut)
{
    TConfinedFs cfs({root});
    const std::string sub = root + "/sub", parked = root + "/parked", evil = root + "/evil";
    fs::create_symlink(outside, evil);
    struct stat out { };
    ASSERT_EQ(::stat((outside + "/inner.txt").c_str(), &out), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            ::rename(sub.c_str(), parked.c_str());
            ::rename(evil.c_str(), sub.c_str()); // sub -> outside
            ::rename(sub.c_str(), evil.c_str());
            ::rename(parked.c_str(), sub.c_str());
            ++swaps;
        }
    });
    int inside = 0;
    for (int i = 0; i < 20000 || swaps.load() < 100; ++i) {
        const int fd = cfs.Open(sub + "/inner.txt", O_RDONLY);
        if (fd < 0)
            continue;
        struct stat st { };
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        ASSERT_FALSE(st.st_dev == out.st_dev && st.st_ino == out.st_ino) << "opened outside after " << i;
        ++inside;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(inside, 0);
}

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedFs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// The roots themselves: the walk from "/" follows a link only where
// nobody but root and the server's user can change it. mallory (uid 1001)
// owns one folder; others may write to more; the rows name the root path
// and what the walk must reach.
TEST(RootWalk, FollowsOnlyLinksNobodyElseCanChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: folders of another user";
    TempDir t;
    const std::string base = t.File("w");
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        const std::string p = base + "/" + name;
        fs::create_directories(p);
        EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    };
    auto link = [&](const std::string& target, const std::string& at, uid_t owner = 0) {
        fs::create_symlink(target, at);
        EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0);
    };
    const std::string real = folder("real", 0755), vault = folder("vault", 0700);
    WriteFile(real + "/in.txt", "real");
    WriteFile(vault + "/secret.txt", "SECRET");
    const std::string safe = folder("safe", 0755), mal = folder("mal", 0755, 1001);
    const std::string open = folder("open", 0777), group = folder("group", 0775);
    const std::string sticky = folder("sticky", 01777), malSticky = folder("malsticky", 01777, 1001);
    link(real, safe + "/home");
    link("../real", safe + "/rel");
    link(vault, mal + "/home");
    link("/", mal + "/root");
    link(vault, open + "/home");
    link(vault, group + "/home");
    link(real, sticky + "/rootlink");
    link(vault, sticky + "/mallink", 1001);
    link(real, malSticky + "/rootlink");
    link(safe, mal + "/up");       // a middle part that is a link in mallory's folder
    link(mal, safe + "/tomal");    // a trusted link into mallory's folder: her link after it is refused
    link("loop", safe + "/loop");
    WriteFile(mal + "/hers/in.txt", "hers");
    EXPECT_EQ(::chown((mal + "/hers").c_str(), 1001, 1001), 0);
    // Real folders, no links, whose way another user can change.
    const std::string rootInMal = folder("mal/rootowned", 0755), rootInOpen = folder("open/plain", 0755);
    const std::string malInSticky = folder("sticky/malown", 0755, 1001), rootInSticky = folder("sticky/rootown", 0755);
    const std::string malInOpen = folder("open/malown", 0755, 1001);
    WriteFile(mal + "/rootfile", "ROOT");
    ::mkfifo((safe + "/fifo").c_str(), 0600);
    const std::string mallory = "which belongs to user 1001";
    const std::string others = "which others may write to";
    struct Row {
        std::string path;
        std::string reached; // the real path reached ("" : refused or failed)
        std::string why;     // a part of the refusal ("" : no refusal text)
        int error = 0;       // errno when nothing is reached
    } rows[] = {
        {real, real},
        {safe + "/home", real},
        {safe + "/rel", real},
        {safe + "/home/in.txt", real + "/in.txt"},
        {mal + "/hers", mal + "/hers"}, // her own folder: the real folder it is
        // What the one user who can change the way owns is served; root's
        // own things there, or below a folder anyone may change, are not.
        {malInSticky, malInSticky},
        {rootInSticky, rootInSticky},
        {rootInMal, "", "passes through " + mal + ", which user 1001 can change", EACCES},
        {mal + "/rootfile", "", "it does not belong to that user", EACCES},
        {rootInOpen, "", "passes through " + open + ", which others may write to", EACCES},
        {malInOpen, "", "which others may write to", EACCES},
        {mal + "/home", "", mallory, EACCES},
        {mal + "/root/etc", "", mallory, EACCES},
        {mal + "/up/home", "", mallory, EACCES},
        {safe + "/tomal/home", "", mallory, EACCES},
        {open + "/home", "", others, EACCES},
        {group + "/home", "", others, EACCES},
        {sticky + "/rootlink", real},
        {sticky + "/mallink", "", "the link belongs to user 1001", EACCES},
        {malSticky + "/rootlink", "", mallory, EACCES},
        {safe + "/loop", "", "", ELOOP},
        {safe + "/missing", "", "", ENOENT},
        {safe + "/fifo", "", "", EINVAL},
        {safe + "/home/in.txt/x", "", "", ENOTDIR},
    };
    for (const Row& r : rows) {
        TRootWalk w;
        const bool ok = WalkToRoot(r.path, 0, false, w);
        if (!r.reached.empty()) {
            ASSERT_TRUE(ok) << r.path << ": " << std::strerror(errno) << " " << w.Refusal;
            EXPECT_EQ(w.Real, r.reached) << r.path;
            struct stat want { };
            ASSERT_EQ(::stat(r.reached.c_str(), &want), 0);
            EXPECT_EQ(w.St.st_ino, want.st_ino) << r.path;
            continue;
        }
        EXPECT_FALSE(ok) << r.path;
        EXPECT_EQ(errno, r.error) << r.path;
        EXPECT_NE(w.Refusal.find(r.why), std::string::npos) << r.path << ": " << w.Refusal;
        EXPECT_EQ(w.Refusal.empty(), r.why.empty()) << r.path;
    }

    // A session's roots: the home through mallory's link is left out, with
    // why; a missing folder is made when asked, as root's.
    TConfinedFs files({safe + "/made/home", mal + "/home", safe + "/home"}, true);
    EXPECT_TRUE(files.Holds(safe + "/made/home"));
    EXPECT_TRUE(fs::is_directory(safe + "/made/home"));
    EXPECT_TRUE(files.Holds(safe + "/home/"));
    EXPECT_FALSE(files.Holds(mal + "/home"));
    ASSERT_EQ(files.LeftOut().size(), 1u);
    EXPECT_NE(files.LeftOut()[0].second.find("the link " + mal + "/home lies in " + mal), std::string::npos)
        << files.LeftOut()[0].second;
    EXPECT_LT(files.Open(mal + "/home/secret.txt", O_RDONLY), 0);
}

// Below a root, who can change the way to a file decides what may be done
// with it: read or written only as they could.
TEST(RootWalk, WhoCanChangeTheWayBelowARoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: folders of another user";
    TempDir t;
    const std::string home = t.File("home");
    auto folder = [&](const std::string& p, mode_t mode, uid_t owner) {
        fs::create_directories(p);
        EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    };
    auto file = [&](const std::string& p, mode_t mode, uid_t owner) {
        WriteFile(p, "x");
        EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    };
    folder(home, 0755, 0);
    folder(home + "/hers", 0755, 1001);
    folder(home + "/open", 0777, 0);
    folder(home + "/drop", 01777, 0);
    folder(home + "/safe", 0700, 0);
    file(home + "/safe/root600", 0600, 0);
    file(home + "/hers/mine600", 0600, 1001);
    file(home + "/hers/root644", 0644, 0);
    file(home + "/hers/root600", 0600, 0);
    file(home + "/open/root644", 0644, 0);
    file(home + "/open/root666", 0666, 0);
    file(home + "/drop/root600", 0600, 0);
    fs::create_symlink("../safe/root600", home + "/hers/toSafe");
    fs::create_symlink(home + "/safe/root600", home + "/absolute");
    TConfinedFs files({home});
    struct Row {
        const char* rel;
        bool anyone;
        std::vector<uid_t> users;
        bool read, write;
    } rows[] = {
        {"safe/root600", false, {}, true, true},
        {"absolute", false, {}, true, true}, // root's absolute link that stays in the root
        {"hers/mine600", false, {1001}, true, true},
        {"hers/root644", false, {1001}, true, false},
        {"hers/root600", false, {1001}, false, false},
        {"hers/toSafe", false, {1001}, false, false}, // her link to root's file
        {"open/root644", true, {}, true, false},
        {"open/root666", true, {}, true, true},
        // Root's file in a sticky folder: anyone may have moved it in there.
        {"drop/root600", true, {}, false, false},
    };
    for (const Row& r : rows) {
        TWayChangers way;
        TFd fd(files.WayTo(home + "/" + r.rel, true, way));
        ASSERT_TRUE(fd) << r.rel << ": " << std::strerror(errno);
        struct stat st { };
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(way.Anyone, r.anyone) << r.rel;
        EXPECT_EQ(way.Users, r.users) << r.rel;
        EXPECT_EQ(way.May(st, R_OK), r.read) << r.rel;
        EXPECT_EQ(way.May(st, W_OK), r.write) << r.rel;
    }
    // A missing name still tells who can change its folder.
    TWayChangers way;
    EXPECT_LT(files.WayTo(home + "/hers/new", false, way), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(way.Users, std::vector<uid_t>{1001});
}

// Once opened, a root stays the folder it was: a link swapped in for it (or
// a folder above it) later leads nowhere new.
TEST(RootWalk, AHeldRootStaysTheFolderItWas)
{
    TempDir t;
    const std::string home = t.File("users/ann");
    WriteFile(home + "/mine.txt", "mine");
    WriteFile(t.File("vault") + "/secret.txt", "SECRET");
    TConfinedFs files({home});
    ASSERT_TRUE(files.Holds(home));
    fs::rename(t.File("users"), t.File("moved"));
    fs::create_directories(t.File("users"));
    fs::create_symlink(t.File("vault"), home);
    EXPECT_LT(files.Open(home + "/secret.txt", O_RDONLY), 0);
    const int fd = files.Open(home + "/mine.txt", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadFd(fd), "mine");
}

TEST(RootWalk, FilesWithASecondNameAreNotReadForCopies)
{
    TempDir t;
    WriteFile(t.File("d") + "/one.txt", "one");
    WriteFile(t.File("d") + "/two.txt", "two");
    fs::create_hard_link(t.File("d") + "/two.txt", t.File("d") + "/second");
    TFd dir(::open(t.File("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const int one = OpenEntryForReading(dir.get(), "one.txt");
    EXPECT_GE(one, 0);
    EXPECT_FALSE(HasOtherNames(one));
    ::close(one);
    EXPECT_EQ(OpenEntryForReading(dir.get(), "two.txt"), -1);
    EXPECT_EQ(errno, EMLINK);
}
