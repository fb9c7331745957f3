// The one containment check: canonical paths, compared part by part.
#include "platform/containment.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace pellom;
namespace fs = std::filesystem;

TEST(Containment, ComparesWholePartsOnly)
{
    struct Case {
        const char* path;
        const char* root;
        bool inside;
    } cases[] = {
        {"/srv/bob", "/srv/bob", true},    {"/srv/bob/x", "/srv/bob/", true}, {"/srv//bob/x/", "/srv/bob", true},
        {"/srv/bobby", "/srv/bob", false}, {"/srv/BOB/x", "/srv/bob", false}, {"/srv", "/srv/bob", false},
        {"/anything", "/", true},          {"relative/x", "/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathIsWithin(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(Containment, LinksAreFollowedBeforeComparing)
{
    TempDir t;
    const std::string root = t.File("root"), out = t.File("out");
    fs::create_directories(root + "/sub");
    fs::create_directories(out);
    fs::create_symlink(out, root + "/toOut");
    fs::create_symlink(root + "/sub", root + "/toSub");
    fs::create_symlink(root + "/gone", root + "/dangling");
    fs::create_symlink(root + "/loopB", root + "/loopA");
    fs::create_symlink(root + "/loopA", root + "/loopB");
    fs::create_symlink(root, t.File("rootLink"));
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {root, true},
        {root + "/missing/deeper", true},
        {root + "/toSub/new.txt", true},
        {root + "/toOut/x", false},
        {root + "/dangling", false},
        {root + "/loopA/x", false},
        {root + "/sub/../../out/x", false},
        {t.File("rootLink") + "/sub", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LiesInside(c.path, root), c.inside) << c.path;
    // A root reached through a link holds what its real folder holds.
    EXPECT_TRUE(LiesInside(root + "/sub", t.File("rootLink")));
}

// Several roots at once, and the same answers while a command's scope keeps
// the roots resolved: textual prefixes must not let ".." or links escape.
TEST(Containment, SeveralRootsAndScopedRootsGiveTheSameAnswers)
{
    TempDir t;
    const std::string home = t.File("home"), share = t.File("share"), out = t.File("out");
    fs::create_directories(home + "/sub");
    fs::create_directories(share + "/docs");
    fs::create_directories(out);
    fs::create_symlink(out, home + "/toOut");
    fs::create_symlink(share + "/docs", home + "/toDocs");
    fs::create_symlink(home + "/gone", home + "/dangling");
    fs::create_symlink(share, t.File("shareLink")); // a root named through a link
    const std::vector<std::string> roots{home, t.File("shareLink")};
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {home, true},
        {home + "/sub/new.txt", true},
        {home + "/missing/deeper/x", true},
        {home + "/toDocs/a.txt", true}, // a link into the other root
        {home + "/toOut/x", false},
        {home + "/dangling", false},
        {home + "/sub/../../out/x", false},
        {home + "/../home/sub", true},
        {share + "/docs/y", true}, // the real folder of the linked root
        {t.File("shareLink") + "/../out", false},
        {out, false},
        {"relative/x", false},
    };
    for (int scoped = 0; scoped < 2; ++scoped) {
        std::optional<TPathCheckScope> scope;
        if (scoped)
            scope.emplace();
        for (int pass = 0; pass < 2; ++pass) // the second pass meets remembered roots
            for (const auto& c : cases) {
                EXPECT_EQ(LiesInsideAny(c.path, roots), c.inside) << c.path << " scoped " << scoped;
                bool single = false;
                for (const auto& r : roots)
                    single = single || LiesInside(c.path, r);
                EXPECT_EQ(single, c.inside) << c.path << " scoped " << scoped;
            }
    }
    EXPECT_FALSE(LiesInsideAny(home + "/x", {}));
    EXPECT_FALSE(LiesInsideAny(home + "/x", {t.File("nowhereLink")}));
}

// A root's link changed by the command itself (a delete or rename calls
// ForgetPathChecks) is seen at once; after the scope nothing is kept.
TEST(Containment, ForgottenAndEndedScopesSeeChangedRoots)
{
    TempDir t;
    const std::string a = t.File("a"), b = t.File("b"), link = t.File("root");
    fs::create_directories(a + "/x");
    fs::create_directories(b + "/x");
    fs::create_symlink(a, link);
    {
        TPathCheckScope scope;
        EXPECT_TRUE(LiesInside(a + "/x", link));
        fs::remove(link);
        fs::create_symlink(b, link);
        ForgetPathChecks();
        EXPECT_FALSE(LiesInside(a + "/x", link));
        EXPECT_TRUE(LiesInside(b + "/x", link));
    }
    fs::remove(link);
    fs::create_symlink(a, link);
    EXPECT_TRUE(LiesInside(a + "/x", link));
    EXPECT_FALSE(LiesInside(b + "/x", link));
}
