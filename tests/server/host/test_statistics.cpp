/*
 * Exercises the per-hour traffic counters and the writing of them to disk. A THourSeries is filled
 * through Count(amount, hour). WriteStatisticsFiles then turns one download, one upload and one
 * login series into three .sta files. These go into the Log folder beside the given configuration
 * program path, named by address and profile number. The expected file text is built by the Lines
 * helper.
 */
#include "host_test_util.h"
#include "server/host/statistics.h"
#include <gtest/gtest.h>
#include <unistd.h>

using namespace pellom;
using pellom::test::ReadFile;
using pellom::test::TempDir;

namespace {
// Builds the text of one .sta file: 24 lines for hours 0 to 23, each ending in CRLF, holding the
// value given for that hour or else 0; a later pair for the same hour wins. Lines({{14, "100"}})
// gives fourteen lines of 0, then 100, then nine lines of 0.
std::string Lines(const std::vector<std::pair<int, std::string>>& set)
{
    std::string out;
    for (int h = 0; h < 24; ++h) {
        std::string v = "0";
        for (const auto& [hour, value] : set)
            if (hour == h)
                v = value;
        out += v + "\r\n";
    }
    return out;
}
} // namespace

TEST(Statistics, HourBucketsRestartWhenTheirHourComesBack)
{
    THourSeries s;
    s.Count(100, 14); // 14:59
    s.Count(50, 15);  // 15:00
    EXPECT_EQ(s.Buckets[14], 100u);
    EXPECT_EQ(s.Buckets[15], 50u);
    // The bucket restarts because another hour (15) was counted in between, while two consecutive
    // counts to the same hour add up: 7 + 3 gives 10.
    s.Count(7, 14); // next day's first traffic of 14:xx resets the bucket
    s.Count(3, 14);
    EXPECT_EQ(s.Buckets[14], 10u);
    EXPECT_EQ(s.Buckets[15], 50u); // no traffic yet: yesterday's value stays
    // Two counts of three thousand million each pass the 32-bit range, so the bucket must hold 64
    // bits: 6'000'000'000 + 10.
    s.Count(3'000'000'000ull, 14);
    s.Count(3'000'000'000ull, 14);
    EXPECT_EQ(s.Buckets[14], 6'000'000'010ull); // no wrap at 4 GiB
}

TEST(Statistics, FilesBelowTheConfigurationProgramsLogFolder)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "cfg/Log");
    THourSeries down, up, logins;
    down.Count(100, 14);
    down.Count(50, 15);
    up.Count(6'000'000'000ull, 14);
    logins.Count(1, 0);
    // The files go into cfg/Log, the Log folder next to cfg/LvFTPCfg, each named
    // kind_address_profile.sta; the login series lands in the Connections file.
    ASSERT_TRUE(WriteStatisticsFiles(dir / "cfg/LvFTPCfg", "0.0.0.0", 2, down, up, logins));
    EXPECT_EQ(ReadFile(dir / "cfg/Log/Downloads_0.0.0.0_2.sta"), Lines({{14, "100"}, {15, "50"}}));
    EXPECT_EQ(ReadFile(dir / "cfg/Log/Uploads_0.0.0.0_2.sta"), Lines({{14, "6000000000"}}));
    EXPECT_EQ(ReadFile(dir / "cfg/Log/Connections_0.0.0.0_2.sta"), Lines({{0, "1"}}));
}

TEST(Statistics, ProfilesSharingAnAddressKeepTheirOwnFiles)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "cfg/Log");
    THourSeries one, two, none;
    one.Count(111, 3);
    two.Count(222, 3);
    ASSERT_TRUE(WriteStatisticsFiles(dir / "cfg/LvFTPCfg", "0.0.0.0", 1, one, none, none));
    ASSERT_TRUE(WriteStatisticsFiles(dir / "cfg/LvFTPCfg", "0.0.0.0", 2, two, none, none));
    EXPECT_EQ(ReadFile(dir / "cfg/Log/Downloads_0.0.0.0_1.sta"), Lines({{3, "111"}}));
    EXPECT_EQ(ReadFile(dir / "cfg/Log/Downloads_0.0.0.0_2.sta"), Lines({{3, "222"}}));
}

TEST(Statistics, NothingWrittenWithoutLocationOrLogFolder)
{
    TempDir dir;
    THourSeries s;
    // An empty location, and a location whose folder has no Log subfolder, both return false
    // without creating anything in the folder.
    EXPECT_FALSE(WriteStatisticsFiles("", "0.0.0.0", 1, s, s, s));
    EXPECT_FALSE(WriteStatisticsFiles(dir / "LvFTPCfg", "0.0.0.0", 1, s, s, s)); // no Log folder
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // the next write still runs (the busy flag was cleared)
    std::filesystem::create_directories(dir / "Log");
    EXPECT_TRUE(WriteStatisticsFiles(dir / "LvFTPCfg", "127.0.0.1", 1, s, s, s));
    // Three empty series still produce a full file of 24 zero lines.
    EXPECT_EQ(ReadFile(dir / "Log/Connections_127.0.0.1_1.sta"), Lines({}));
}

// The folder comes from a setting: one another user can change (hers, or
// reached through her link) gets nothing.
TEST(Statistics, NothingWrittenIntoAFolderAnotherUserCanChange)
{
    // Handing a folder to another user id with chown works only as root, so the test skips
    // otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    TempDir dir;
    std::filesystem::create_directories(dir / "hers/Log");
    std::filesystem::create_directories(dir / "target");
    std::filesystem::create_directories(dir / "linked");
    // hers belongs to another user, who could swap its Log folder. linked is hers as well, and its
    // Log is a link to target, so a write through it would land elsewhere. Both writes must be
    // refused, and both Log destinations must stay empty.
    ASSERT_EQ(::chown((dir / "hers").c_str(), 1001, 1001), 0);
    ASSERT_EQ(::chown((dir / "linked").c_str(), 1001, 1001), 0);
    std::filesystem::create_directory_symlink(dir / "target", dir / "linked/Log");
    THourSeries s;
    s.Count(1, 1);
    EXPECT_FALSE(WriteStatisticsFiles(dir / "hers/LvFTPCfg", "0.0.0.0", 1, s, s, s));
    EXPECT_FALSE(WriteStatisticsFiles(dir / "linked/LvFTPCfg", "0.0.0.0", 1, s, s, s));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "hers/Log"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "target"));
}
