/*
 * Tests how a session turns a client's virtual path into a real one. NormalizeVirtualPath resolves
 * a path against the current folder, folds "." and ".." and backslashes into a form that ends with
 * "/", and throws EPathError for any climb above the root. MapWorkFilename and SetCurrentPath work
 * through a TPathContext that refers to the home, physical folder, current folder, account and
 * confined roots; they accept paths below the home or an alias and refuse links, shortcuts and
 * control bytes that would lead out. A TPathCheckScope keeps resolutions for one command, and
 * ForgetPathChecks drops what it kept.
 */
#include "server/session/virtual_paths.h"

#include "common/users.h"
#include "platform/containment.h"
#include "platform/shelllink.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Parent folders are made first, so any depth can be written in one call.
void Touch(const fs::path& p, const std::string& text = "x")
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// home ".../srv/ftp/bob" with siblings "bobby" and "BOB", an outside folder,
// symlinks inside and out, a dangling one, shortcuts inside and out, and a
// read-only alias "pub" to ".../share".
class SessionPaths : public ::testing::Test {
protected:
    // Links cover every case: out leads outside, in stays within the home, sib reaches the sibling
    // bobby, and dang points at a file that does not exist.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = fs::path(dir.path().toStdString());
        home = (root / "srv/ftp/bob").string();
        fs::create_directories(home + "/sub/deeper");
        Touch(home + "/sub/a.txt");
        Touch(root / "srv/ftp/bobby/secret.txt");
        Touch(root / "srv/ftp/BOB/secret.txt");
        Touch(root / "outside/secret.txt");
        Touch(root / "share/x.txt");
        fs::create_directories(root / "share/inner");
        fs::create_symlink(root / "outside", home + "/out");
        fs::create_symlink(home + "/sub", home + "/in");
        fs::create_symlink(root / "srv/ftp/bobby", home + "/sib");
        fs::create_symlink(root / "outside/new.txt", home + "/dang");
        fs::create_directories(home + "/real");
        WriteShellLinkFile(home + "/docs.lnk", MakeShellLink(home + "/real"));
        WriteShellLinkFile(home + "/evil.lnk", MakeShellLink((root / "outside").string()));
        user.Login = "bob";
        // The alias pub is read-only ("r--") and maps to share.
        user.AddAlias((root / "share").string(), "pub", false, "r--");
        physical = home + "/";
        // Only the home and share are roots, so anything reached under outside or a sibling lies
        // beyond them.
        files = std::make_shared<TConfinedFs>(std::vector<std::string>{home, (root / "share").string()});
    }

    // The context refers to the fixture's own home, physical and current strings, so
    // SetCurrentPath's changes show up in those fields.
    TPathContext Ctx() { return TPathContext{home, physical, current, &user, files.get()}; }

    QTemporaryDir dir;
    fs::path root;
    std::string home, physical, current = "/";
    TUserProfile user;
    std::shared_ptr<TConfinedFs> files; // the session's roots: home and the alias target
};

} // namespace

TEST(SessionPathsPure, NormalizesVirtualPaths)
{
    std::string home = "/h", phys = "/h/", cur = "/a/b/";
    // For example, "../x" seen from "/a/b/" gives "/a/x/".
    const TPathContext ctx{home, phys, cur, nullptr};
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"},          {"x", "/a/b/x/"},      {"../x", "/a/x/"},
        {"/a/.../b", "/b/"}, {"\\a\\b\\", "/a/b/"}, {"/a/./b//c", "/a/b/c/"},
        {"..", "/a/"},       {"/a/..", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeVirtualPath(ctx, c.in), c.out) << c.in;
    // A path that climbs past the root throws instead of stopping at "/".
    for (const char* bad : {"/a/b/../../..", "../../..", "/..", "..\\..\\..\\x"})
        EXPECT_THROW(NormalizeVirtualPath(ctx, bad), EPathError) << bad;
}

TEST(SessionPathsPure, ContainmentIsByComponentAndCase)
{
    EXPECT_TRUE(PathIsWithin("/srv/ftp/bob", "/srv/ftp/bob"));
    EXPECT_TRUE(PathIsWithin("/srv/ftp/bob/x", "/srv/ftp/bob"));
    // The comparison goes by whole components and by exact case, so bobby and BOB are not inside
    // bob.
    EXPECT_FALSE(PathIsWithin("/srv/ftp/bobby", "/srv/ftp/bob"));
    EXPECT_FALSE(PathIsWithin("/srv/ftp/BOB/x", "/srv/ftp/bob"));
    EXPECT_FALSE(PathIsWithin("/srv/ftp", "/srv/ftp/bob"));
    EXPECT_TRUE(HasLinkExtension("/a/b.LnK"));
    // Only the last extension counts, in any case.
    EXPECT_FALSE(HasLinkExtension("/a/b.lnk.txt"));
}

TEST_F(SessionPaths, MapsFilesInsideAndRefusesEveryWayOut)
{
    const TPathContext ctx = Ctx();
    struct Case {
        const char* in;
        std::string out;
    } ok[] = {
        {"/sub/a.txt", home + "/sub/a.txt"},
        {"sub/new.txt", home + "/sub/new.txt"},
        {"in/a.txt", home + "/in/a.txt"},
        {"/pub/x.txt", (root / "share/x.txt").string()},
        {"/PUB/inner/y", (root / "share/inner/y").string()},
        {"/pub/..", home},
    };
    // Each bad path leads out through a parent step, a link, a dangling link, an alias climb or a
    // shortcut.
    std::vector<std::string> bad{"../bobby/secret.txt", "/../BOB/secret.txt", "out/secret.txt", "sib/secret.txt",
                                 "dang", "/pub/../../outside/secret.txt", "evil/secret.txt"};
    // A control byte in the first, a middle or the last part: a NUL cut
    // "..<NUL>/bobby" to the folder above the home at the system call.
    for (int byte = 0; byte < 0x20; ++byte)
        for (const std::string part : {std::string("..") + char(byte), std::string("a") + char(byte) + "b"})
            for (const std::string& path : {part + "/bobby/secret.txt", "sub/" + part + "/a.txt", "sub/" + part})
                bad.push_back(path);
    // The DEL byte is refused as well as the bytes below 0x20.
    bad.push_back("../\x7f/bobby");
    bad.push_back("/pub/x.txt\x7f");
    // Alone, and twice within one command's scope (the second time from
    // what the scope kept).
    for (int round = 0; round < 3; ++round) {
        std::optional<TPathCheckScope> scope;
        // A scope is opened only from round one on; within it every path is mapped as many times
        // as the round number.
        if (round > 0)
            scope.emplace();
        for (int again = 0; again < round; ++again) {
            for (const auto& c : ok)
                EXPECT_EQ(MapWorkFilename(ctx, c.in), c.out) << c.in << " round " << round;
            for (const std::string& b : bad)
                EXPECT_THROW(MapWorkFilename(ctx, b), EPathError) << b << " round " << round;
        }
    }
}

// Within one command, what the command changes itself (it calls
// ForgetPathChecks) and a change of the account's aliases are seen.
TEST_F(SessionPaths, ScopedResolutionsFollowTheCommandsOwnChanges)
{
    TPathContext ctx = Ctx();
    TPathCheckScope scope;
    // /made does not exist yet; the check is forgotten before the folder is made, so the failed
    // lookup is not reused.
    EXPECT_THROW(SetCurrentPath(ctx, "/made"), EPathError);
    ForgetPathChecks();
    fs::create_directories(home + "/made");
    SetCurrentPath(ctx, "/made");
    EXPECT_EQ(physical, home + "/made/");
    SetCurrentPath(ctx, "/");

    ForgetPathChecks();
    // After ForgetPathChecks, in/a.txt is mapped through the new real folder, not through the
    // former link.
    fs::remove(home + "/in"); // the link to sub goes; a folder of that name takes its place
    fs::create_directories(home + "/in");
    EXPECT_EQ(MapWorkFilename(ctx, "in/a.txt"), home + "/in/a.txt");
    EXPECT_EQ(MapWorkFilename(ctx, "/two/x.txt"), home + "/two/x.txt"); // no alias "two" yet
    // An alias added in the middle of the scope is seen at the next mapping without
    // ForgetPathChecks.
    user.AddAlias((root / "share/inner").string(), "two", false, "r--");
    EXPECT_EQ(MapWorkFilename(ctx, "/two/x.txt"), (root / "share/inner/x.txt").string());
}

TEST_F(SessionPaths, ChangesFolderThroughShortcutsAndAliasesOnly)
{
    TPathContext ctx = Ctx();
    SetCurrentPath(ctx, "sub/deeper");
    EXPECT_EQ(current, "/sub/deeper/");
    EXPECT_EQ(physical, home + "/sub/deeper/");
    // current keeps the virtual name while physical follows the shortcut's target.
    SetCurrentPath(ctx, "/docs"); // docs.lnk -> home/real
    EXPECT_EQ(current, "/docs/");
    EXPECT_EQ(physical, home + "/real/");
    SetCurrentPath(ctx, "/pub/inner");
    EXPECT_EQ(physical, (root / "share/inner/").string());

    const std::string before = current;
    // Every refused change must leave current as it was.
    for (const char* bad : {"/missing", "/out", "/evil", "/sib", "/../bobby"}) {
        EXPECT_THROW(SetCurrentPath(ctx, bad), EPathError) << bad;
        EXPECT_EQ(current, before) << bad;
    }
    try {
        SetCurrentPath(ctx, "/missing");
    } catch (const EPathError& e) {
        // The message quotes the normalized path, with its trailing slash.
        EXPECT_STREQ(e.what(), "Directory /missing/ does not exist.");
    }
    SetCurrentPath(ctx, "/");
    EXPECT_EQ(physical, home + "/");
}

TEST_F(SessionPaths, NothingMapsWithoutAnAccount)
{
    // Without an account, nothing maps and no folder change succeeds.
    TPathContext ctx{home, physical, current, nullptr};
    EXPECT_THROW(MapWorkFilename(ctx, "/sub/a.txt"), EPathError);
    EXPECT_THROW(SetCurrentPath(ctx, "/sub"), EPathError);
}
