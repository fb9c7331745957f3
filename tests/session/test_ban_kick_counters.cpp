/*
 * Checks the peer ban and kick counters against a fresh control folder for each test. Failures
 * count toward a ban that only BanPeer sets and the time limit lifts, abuses count toward a kick
 * limit, and the reset calls clear both. Some states, such as a ban that has expired, are built by
 * writing the BannList keys by hand through IniFile.
 */
#include "server/session/ban_kick_counters.h"
#include "platform/ini.h"
#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>

using namespace pellom;

namespace {
class BanControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every counter call in a test goes to files below this folder, so each test starts with
        // no counters.
        ASSERT_TRUE(dir.isValid());
        SetBanControlFolder(dir.path().toStdString());
    }
    void TearDown() override { SetBanControlFolder(""); }
    QTemporaryDir dir;
    TBanOptions opt;  // BanRetries 3, BanHours 2, KickRetries 15
};
} // namespace

TEST_F(BanControl, FourthFailureBansAndSuccessClears)
{
    const std::string peer = "10.1.2.3";
    // With BanRetries 3, failures one to three stay within the limit; the fourth, below, is the
    // first to exceed it.
    for (int i = 1; i <= 3; ++i) {
        BanCountFailure(peer, opt);
        EXPECT_FALSE(BanRetriesExceeded(peer, opt)) << i;
    }
    BanCountFailure(peer, opt);
    ASSERT_TRUE(BanRetriesExceeded(peer, opt));
    // Exceeding the limit bans no one by itself.
    EXPECT_FALSE(IsPeerBanned(peer, opt));
    BanPeer(peer, opt);
    EXPECT_TRUE(IsPeerBanned(peer, opt));
    EXPECT_FALSE(IsPeerBanned("10.1.2.4", opt));

    BanReset(peer, opt);
    EXPECT_FALSE(IsPeerBanned(peer, opt));
    EXPECT_FALSE(BanRetriesExceeded(peer, opt));
    IniFile ini(BannCtrlFileName());
    // The peer was the only one listed, so clearing its entries leaves the section empty.
    EXPECT_TRUE(ini.ReadSection("BannList").empty());
}

TEST_F(BanControl, ExpiredBanKeepsCounterSoNextFailureBansAgain)
{
    const std::string peer = "10.9.9.9";
    IniFile ini(BannCtrlFileName());
    // The keys for a peer are <peer>-Cnt, -Bnd and -Tim; here they record a ban set three hours
    // ago.
    ini.WriteInteger("BannList", peer + "-Cnt", 4);
    ini.WriteBool("BannList", peer + "-Bnd", true);
    ini.WriteString("BannList", peer + "-Tim", DateTimeToFixedText(NowDateTime() - 3.0 / 24));
    EXPECT_FALSE(IsPeerBanned(peer, opt));      // 3 h ago, BanHours 2
    opt.BanHours = 4;
    EXPECT_TRUE(IsPeerBanned(peer, opt));
    opt.BanHours = 2;
    // The counter of 4 outlived the expired ban, so one more failure makes 5, already past
    // BanRetries 3.
    BanCountFailure(peer, opt);
    EXPECT_TRUE(BanRetriesExceeded(peer, opt));  // re-ban at once
    // A missing time counts as now; removing "-Bnd" by hand lifts the ban.
    ini.DeleteKey("BannList", peer + "-Tim");
    EXPECT_TRUE(IsPeerBanned(peer, opt));
    ini.DeleteKey("BannList", peer + "-Bnd");
    EXPECT_FALSE(IsPeerBanned(peer, opt));
    opt.BanHours = 0;
    BanPeer(peer, opt);
    EXPECT_FALSE(IsPeerBanned(peer, opt));      // BanHours 0 never bans
}

TEST_F(BanControl, SwitchedOffWritesNothingAndBansNoOne)
{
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
    // An unchanged write time shows that the switched-off calls did not write the file, not even
    // to clear the hand-written ban.
    EXPECT_EQ(before, std::filesystem::last_write_time(BannCtrlFileName()));
    EXPECT_FALSE(std::filesystem::exists(KickCtrlFileName()));
}

TEST_F(BanControl, SixteenthAbuseKicksUntilReset)
{
    const std::string peer = "192.168.0.5";
    for (int i = 1; i <= 15; ++i) {
        KickCountAbuse(peer, opt);
        EXPECT_FALSE(KickLimitReached(peer, opt)) << i;
    }
    // With KickRetries 15, the sixteenth abuse is the first to reach the limit.
    KickCountAbuse(peer, opt);
    EXPECT_TRUE(KickLimitReached(peer, opt));
    KickCountAbuse(peer, opt);
    EXPECT_TRUE(KickLimitReached(peer, opt));  // not cleared by the kick
    KickReset(peer, opt);
    EXPECT_FALSE(KickLimitReached(peer, opt));
    EXPECT_EQ(IniFile(KickCtrlFileName()).ReadSection("KickCtrlList").size(), 0u);
}
