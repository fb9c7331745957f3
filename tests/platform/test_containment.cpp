// The one containment check: canonical paths, compared part by part.
#include "platform/containment.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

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
