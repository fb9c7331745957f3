#include "platform/atomicfile.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pellom;

namespace {
mode_t ModeOf(const std::string& path)
{
    struct stat st { };
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

size_t EntriesIn(const std::string& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}
} // namespace

TEST(AtomicFile, WriteReplacesWholeAndKeepsMode)
{
    TempDir d;
    const std::string f = d.File("Users.dat");
    EXPECT_FALSE(ReadWholeFile(f).has_value());

    WriteFileAtomic(f, std::string("a\0b\r\n", 5), 0600);
    EXPECT_EQ(ReadWholeFile(f), std::string("a\0b\r\n", 5));
    EXPECT_EQ(ModeOf(f), 0600u);

    // An existing file keeps its mode unless told otherwise; one kept
    // private (it holds secrets) is made private again whatever it had.
    struct Case {
        mode_t existing, requested;
        bool force;
        mode_t result;
    } cases[] = {
        {0640, 0644, false, 0640}, {0600, 0644, false, 0600}, {0644, 0600, false, 0600}, {0666, 0600, false, 0600},
        {0755, 0600, false, 0700}, {0400, 0600, false, 0400}, {0640, 0600, true, 0600},  {0600, 0644, true, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        ::chmod(f.c_str(), c.existing);
        WriteFileAtomic(f, "x", c.requested, c.force);
        EXPECT_EQ(ModeOf(f), c.result);
    }
    WriteFileAtomic(f, "", 0600, true);
    EXPECT_EQ(ModeOf(f), 0600u);
    EXPECT_EQ(ReadWholeFile(f), std::string());
    EXPECT_EQ(EntriesIn(d.path), 1u); // no temporary file left behind
}

TEST(AtomicFile, RootRewritingAnotherUsersFileLeavesItTheirs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    TempDir d;
    const std::string f = d.File("Users.dat");
    WriteFileAtomic(f, "old", 0600);
    ASSERT_EQ(::chown(f.c_str(), 4242, 4343), 0);
    RewriteFileLocked(
        f, [](const std::optional<std::string>&) { return std::string("new"); }, 0600);
    struct stat st { };
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(ReadWholeFile(f), "new");

    // A new file is the writer's.
    WriteFileAtomic(d.File("fresh"), "x", 0600);
    ASSERT_EQ(::stat(d.File("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(AtomicFile, FailedWriteThrowsAndLeavesNothing)
{
    TempDir d;
    EXPECT_THROW(WriteFileAtomic(d.File("missing/x.ini"), "data"), std::runtime_error);
    EXPECT_EQ(EntriesIn(d.path), 0u);
}

TEST(AtomicFile, RewriteSeesCurrentContentAndCanDecline)
{
    TempDir d;
    const std::string f = d.File("f.txt");
    RewriteFileLocked(f, [](const std::optional<std::string>& cur) -> std::optional<std::string> {
        EXPECT_FALSE(cur.has_value());
        return std::string("one");
    });
    RewriteFileLocked(f, [](const std::optional<std::string>& cur) -> std::optional<std::string> {
        EXPECT_EQ(cur, "one");
        return std::nullopt;
    });
    EXPECT_EQ(ReadWholeFile(f), "one");
}

// A file that is there but can't be read is not "missing": rewriting it from
// nothing would throw its content away.
TEST(AtomicFile, RewriteOfAnUnreadableFileFailsAndKeepsIt)
{
    TempDir d;
    auto replace = [](const std::optional<std::string>&) { return std::optional<std::string>("[Global]\r\n"); };
    // A folder in the file's place.
    const std::string dir = d.File("sub");
    std::filesystem::create_directory(dir);
    EXPECT_THROW(RewriteFileLocked(dir, replace), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir));

    // A file this user may not read.
    const std::string f = d.File("PellomProfiles.dat");
    WriteFileAtomic(f, "[General]\r\nNumServers=3\r\n", 0600);
    ::chmod(f.c_str(), 0);
    if (ReadWholeFile(f))
        GTEST_SKIP() << "permissions do not stop this user from reading";
    EXPECT_THROW(RewriteFileLocked(f, replace), std::runtime_error);
    ::chmod(f.c_str(), 0600);
    EXPECT_EQ(ReadWholeFile(f), "[General]\r\nNumServers=3\r\n");
}

// Concurrent read-modify-write cycles must not lose updates.
TEST(AtomicFile, LockedRewritesAndAppendsSerialise)
{
    TempDir d;
    const std::string counter = d.File("counter");
    const std::string log = d.File("log");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                RewriteFileLocked(counter, [](const std::optional<std::string>& cur) -> std::optional<std::string> {
                    return std::to_string((cur ? std::stoi(*cur) : 0) + 1);
                });
                AppendFileLocked(log, "0123456789\n");
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ReadWholeFile(counter), "200");
    EXPECT_EQ(ReadWholeFile(log)->size(), 200u * 11u);
}
