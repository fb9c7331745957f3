/*
 * Tests the failed-login ban counters and the abuse kick counters, which are kept per peer address
 * in the ban and kick control ini files of a folder set for each test. Counting calls do not
 * rewrite the file each time; FlushBanKickCounters brings the file up to date before a test reads
 * or edits it through IniFile. Some tests write the file directly to check how hand-made keys
 * (-Cnt, -Bnd, -Tim) and a rewrite by another program are taken up. Each test starts from a fresh
 * folder and the default TBanOptions, changing fields as it goes.
 */
#include "platform/atomicfile.h"
#include "platform/datetime.h"
#include "platform/ini.h"
#include "server/session/ban_kick_counters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>

#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace pellom;

namespace {
// Points the ban control folder at a fresh QTemporaryDir for each test, so each test starts
// without files. TearDown sets it back to an empty path before dir is destroyed.
class BanControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        SetBanControlFolder(dir.path().toStdString());
    }
    void TearDown() override { SetBanControlFolder(""); }
    QTemporaryDir dir;
    TBanOptions opt; // BanRetries 3, BanHours 2, KickRetries 15
};
} // namespace

TEST_F(BanControl, FourthFailureBansAndSuccessClears)
{
    const std::string peer = "10.1.2.3";
    // With BanRetries 3, the first three failures stay within the limit; the fourth is the first
    // to exceed it.
    for (int i = 1; i <= 3; ++i) {
        BanCountFailure(peer, opt);
        EXPECT_FALSE(BanRetriesExceeded(peer, opt)) << i;
    }
    BanCountFailure(peer, opt);
    ASSERT_TRUE(BanRetriesExceeded(peer, opt));
    // Exceeding the limit does not ban by itself; the ban comes from BanPeer, and only for that
    // address.
    EXPECT_FALSE(IsPeerBanned(peer, opt));
    BanPeer(peer, opt);
    EXPECT_TRUE(IsPeerBanned(peer, opt));
    EXPECT_FALSE(IsPeerBanned("10.1.2.4", opt));

    // BanReset lifts both the ban and the count; after the flush, no BannList key is left at all.
    BanReset(peer, opt);
    EXPECT_FALSE(IsPeerBanned(peer, opt));
    EXPECT_FALSE(BanRetriesExceeded(peer, opt));
    FlushBanKickCounters();
    IniFile ini(BannCtrlFileName());
    EXPECT_TRUE(ini.ReadSection("BannList").empty());
}

TEST_F(BanControl, ExpiredBanKeepsCounterSoNextFailureBansAgain)
{
    const std::string peer = "10.9.9.9";
    // Hand-written state: four failures, banned, ban time three hours back. Times are in days, so
    // 3.0 / 24 is three hours.
    IniFile ini(BannCtrlFileName());
    ini.WriteInteger("BannList", peer + "-Cnt", 4);
    ini.WriteBool("BannList", peer + "-Bnd", true);
    ini.WriteString("BannList", peer + "-Tim", DateTimeToFixedText(NowDateTime() - 3.0 / 24));
    EXPECT_FALSE(IsPeerBanned(peer, opt)); // 3 h ago, BanHours 2
    // The same ban counts as active once the ban period is longer than its age.
    opt.BanHours = 4;
    EXPECT_TRUE(IsPeerBanned(peer, opt));
    opt.BanHours = 2;
    // The expired ban left the count at 4, so the fifth failure is already over BanRetries 3.
    BanCountFailure(peer, opt);
    EXPECT_TRUE(BanRetriesExceeded(peer, opt)); // re-ban at once
    // A missing time counts as now; removing "-Bnd" by hand lifts the ban.
    FlushBanKickCounters();
    // The flush above puts the pending counts on disk first, so the keys deleted by hand are what
    // the next checks read.
    ini.DeleteKey("BannList", peer + "-Tim");
    EXPECT_TRUE(IsPeerBanned(peer, opt));
    ini.DeleteKey("BannList", peer + "-Bnd");
    EXPECT_FALSE(IsPeerBanned(peer, opt));
    opt.BanHours = 0;
    BanPeer(peer, opt);
    EXPECT_FALSE(IsPeerBanned(peer, opt)); // BanHours 0 never bans
}

TEST_F(BanControl, SwitchedOffWritesNothingAndBansNoOne)
{
    // With banning and kicking off, no call below may change the ban file, whose write time is
    // compared, or create the kick file; the hand-set -Bnd key is ignored as well.
    const std::string peer = "10.0.0.7";
    IniFile ini(BannCtrlFileName());
    ini.WriteBool("BannList", peer + "-Bnd", true);
    const auto before = std::filesystem::last_write_time(BannCtrlFileName());
    opt.BanningOn = false;
    opt.KickingOn = false;
    for (int i = 0; i < 20; ++i) {
        BanCountFailure(peer, opt);
        KickCountAbuse(peer, opt);
    }
    BanPeer(peer, opt);
    BanReset(peer, opt);
    KickReset(peer, opt);
    EXPECT_FALSE(IsPeerBanned(peer, opt));
    EXPECT_FALSE(BanRetriesExceeded(peer, opt));
    EXPECT_FALSE(KickLimitReached(peer, opt));
    FlushBanKickCounters();
    EXPECT_EQ(before, std::filesystem::last_write_time(BannCtrlFileName()));
    EXPECT_FALSE(std::filesystem::exists(KickCtrlFileName()));
}

TEST_F(BanControl, SixteenthAbuseKicksUntilReset)
{
    const std::string peer = "192.168.0.5";
    // KickRetries is 15, so fifteen abuses stay under the limit and the sixteenth reaches it.
    for (int i = 1; i <= 15; ++i) {
        KickCountAbuse(peer, opt);
        EXPECT_FALSE(KickLimitReached(peer, opt)) << i;
    }
    KickCountAbuse(peer, opt);
    EXPECT_TRUE(KickLimitReached(peer, opt));
    KickCountAbuse(peer, opt);
    EXPECT_TRUE(KickLimitReached(peer, opt)); // not cleared by the kick
    // Only KickReset clears the reached limit; afterwards the flushed KickCtrlList section is
    // empty.
    KickReset(peer, opt);
    EXPECT_FALSE(KickLimitReached(peer, opt));
    FlushBanKickCounters();
    EXPECT_EQ(IniFile(KickCtrlFileName()).ReadSection("KickCtrlList").size(), 0u);
}

TEST_F(BanControl, SuccessClearsOnlyThatAccountsFailuresAtThatAddress)
{
    // bob gets three failures at peer and one at other; a reset clears only the named account at
    // that one address.
    const std::string peer = "10.4.4.4", other = "10.4.4.5";
    for (int i = 0; i < 3; ++i)
        BanCountFailure(peer, opt, "bob");
    BanCountFailure(other, opt, "bob");
    // A good login as another account (anonymous here) clears nothing.
    BanReset(peer, opt, "anonymous");
    // ann's failure brings peer to 3 + 1 = 4, over BanRetries 3, so the counts of all accounts at
    // one address add up.
    BanCountFailure(peer, opt, "ann");
    EXPECT_TRUE(BanRetriesExceeded(peer, opt));
    // The account's own success clears its failures at that address only.
    BanReset(peer, opt, "BOB");
    // Resetting as BOB cleared bob's three failures, so the account name matched without regard to
    // case; ann's one failure remains.
    EXPECT_FALSE(BanRetriesExceeded(peer, opt));
    for (int i = 0; i < 2; ++i)
        BanCountFailure(peer, opt, "bob");
    EXPECT_FALSE(BanRetriesExceeded(peer, opt)); // ann 1 + bob 2
    // A third bob failure makes 1 + 3 = 4, and the limit is exceeded again.
    BanCountFailure(peer, opt, "bob");
    EXPECT_TRUE(BanRetriesExceeded(peer, opt));
    BanReset(peer, opt, "ann");
    BanReset(peer, opt, "bob");
    FlushBanKickCounters();
    IniFile ini(BannCtrlFileName());
    // Every key left must start with other's address and a dash (rfind(prefix, 0) == 0 is a prefix
    // test), because bob's failure at other was never reset.
    for (const std::string& key : ini.ReadSection("BannList"))
        EXPECT_EQ(key.rfind(other + "-", 0), 0u) << key;
}

TEST_F(BanControl, WrittenInTheBackgroundPrunedAndTemporariesRemoved)
{
    const std::string file = BannCtrlFileName();
    // A leftover temporary beside the ban file, with .tmp. in its name; the background write is
    // expected to remove it.
    const std::string stale = dir.path().toStdString() + "/.BannCtrl.ini.tmp.Xy12Zq";
    {
        IniFile ini(file);
        ini.WriteInteger("BannList", "10.7.0.1-Cnt", 2);
        // One entry is five hours old, past BanHours 2, and one is half an hour old, within it.
        ini.WriteString("BannList", "10.7.0.1-Tim", DateTimeToFixedText(NowDateTime() - 5.0 / 24));
        ini.WriteInteger("BannList", "10.7.0.2-Cnt", 1);
        ini.WriteString("BannList", "10.7.0.2-Tim", DateTimeToFixedText(NowDateTime() - 0.5 / 24));
    }
    std::FILE* f = std::fopen(stale.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // Many failing addresses cost the caller no disk write each: the file
    // is rewritten far less often than it is counted into.
    auto version = [&file] {
        // Fingerprint of the file. An atomic rewrite changes the inode, and an in-place write
        // changes the size or modification time, so any change of the tuple counts as one rewrite.
        struct stat st { };
        ::stat(file.c_str(), &st);
        return std::tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    int rewrites = 0;
    auto seen = version();
    for (int i = 0; i < 20000; ++i) {
        // 20000 different addresses 10.8.a.b with a = i / 256 and b = i % 256; the last one, i =
        // 19999, is 10.8.78.31.
        BanCountFailure("10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256), opt, "x");
        const auto now = version();
        rewrites += now != seen;
        seen = now;
    }
    // Fewer than 1000 rewrites for 20000 counts, that is, under one rewrite per twenty counts.
    EXPECT_LT(rewrites, 1000);
    FlushBanKickCounters();

    EXPECT_FALSE(std::filesystem::exists(stale));
    IniFile ini(file);
    // Pruned because its time lies five hours back, beyond BanHours 2, while the half-hour-old
    // entry keeps its count of 1.
    EXPECT_FALSE(ini.ValueExists("BannList", "10.7.0.1-Cnt")); // older than the ban period
    EXPECT_EQ(ini.ReadInteger("BannList", "10.7.0.2-Cnt", 0), 1);
    // The last address counted reached the disk with the flush.
    EXPECT_EQ(ini.ReadInteger("BannList", "10.8.78.31-Cnt", 0), 1);
    for (const auto& e : std::filesystem::directory_iterator(dir.path().toStdString()))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(BanControl, FileChangedByAnotherProgramIsReadAgainWithoutWaiting)
{
    const std::string file = BannCtrlFileName();
    // Flushed so that the state held in memory and the file agree before another writer replaces
    // the file.
    BanCountFailure("10.1.1.1", opt, "x");
    FlushBanKickCounters();

    // Another program's rewrite, a long list: the check that notices it is
    // answered from what was read before, and the file is read behind it.
    std::string text = "[BannList]\r\n10.1.1.1-Cnt=5\r\n10.1.1.1-Acc78=5\r\n10.2.2.2-Bnd=1\r\n";
    for (int i = 0; i < 20000; ++i)
        text += "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "-Cnt=1\r\n";
    // WriteFileAtomic replaces the file as another program would; the 20000 extra lines make it
    // slow to read.
    WriteFileAtomic(file, text);
    EXPECT_FALSE(IsPeerBanned("10.2.2.2", opt));
    // A failure counted meanwhile adds to what the file says.
    BanCountFailure("10.1.1.1", opt, "x");

    // Polls for up to 60 seconds until the rereading of the file takes up the -Bnd key of
    // 10.2.2.2.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!IsPeerBanned("10.2.2.2", opt) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(IsPeerBanned("10.2.2.2", opt));
    FlushBanKickCounters();
    IniFile ini(file);
    // The file's 5 plus the one failure counted during the reread gives 6, so the meantime count
    // is kept on top of the new file; the long list survives as well.
    EXPECT_EQ(ini.ReadInteger("BannList", "10.1.1.1-Cnt", 0), 6);
    EXPECT_EQ(ini.ReadInteger("BannList", "10.9.78.31-Cnt", 0), 1);
}
