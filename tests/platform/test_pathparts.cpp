/*
 * Checks the path helpers against tables of inputs. They split a path into name, folder and file
 * name, strip trailing slashes, recognize link files, follow symbolic links when testing
 * existence, and spot control bytes.
 */
#include "platform/pathparts.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;

TEST(PathParts, NameAndFolderParts)
{
    // In "/a/b/" the trailing slash goes first, so the name is "b" and the folder "/a/b", while
    // the file name after the last slash is empty; with backslashes only FileNamePart splits,
    // giving "c.txt".
    struct Case {
        const char* path;
        const char* name;
        const char* folder;
        const char* fileName;
    } cases[] = {
        {"/a/b.txt", "b.txt", "/a", "b.txt"},
        {"/a/b/", "b", "/a/b", ""},
        {"/x", "x", "/", "x"},
        {"plain", "plain", ".", "plain"},
        {"a\\b\\c.txt", "a\\b\\c.txt", ".", "c.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NamePart(c.path), c.name) << c.path;
        EXPECT_EQ(FolderPart(c.path), c.folder) << c.path;
        EXPECT_EQ(FileNamePart(c.path), c.fileName) << c.path;
    }
    // Every trailing '/' goes, but the root stays the root; '\\' is a name byte.
    const std::pair<const char*, const char*> strips[] = {
        {"/a/b/", "/a/b"}, {"/a//", "/a"}, {"/", "/"},     {"///", "/"},
        {"", ""},          {"a", "a"},     {"a\\", "a\\"}, {"/a/./", "/a/."},
    };
    for (const auto& [path, stripped] : strips)
        EXPECT_EQ(StripTrailingSlashes(path), stripped) << path;
    // The extension matches in any case and despite a trailing slash, but only as the last
    // extension and only after a dot.
    EXPECT_TRUE(HasLinkExtension("/a/Docs.LnK"));
    EXPECT_TRUE(HasLinkExtension("/a/docs.lnk/"));
    EXPECT_FALSE(HasLinkExtension("/a/docs.lnk.txt"));
    EXPECT_FALSE(HasLinkExtension("lnk"));
}

TEST(PathParts, ExistenceFollowsLinks)
{
    TempDir t;
    std::filesystem::create_directories(t.File("dir"));
    std::filesystem::create_symlink(t.File("dir"), t.File("toDir"));
    std::filesystem::create_symlink(t.File("gone"), t.File("dangling"));
    EXPECT_TRUE(PathExists(t.File("dir")) && IsFolder(t.File("toDir")));
    EXPECT_FALSE(PathExists(t.File("dangling")) || IsFolder(t.File("missing")));
}

TEST(PathParts, ControlBytes)
{
    // Each byte value sits between 'a' and 'b'; only those below 0x20 and 0x7f count, so bytes
    // from 0x80 up do not, even where char is signed.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(HasControlBytes(std::string("a") + char(c) + "b"), c < 0x20 || c == 0x7f) << c;
    EXPECT_FALSE(HasControlBytes(""));
    // The explicit length keeps the NUL byte in the view.
    EXPECT_TRUE(HasControlBytes(std::string_view("\0", 1)));
}

