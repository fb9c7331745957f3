/*
 * Tests dial-up support on a host without remote access networking. The TDialUp object reports
 * nothing installed and the RAS lookups throw RasNotInstalled. Message-name registration, status
 * texts per language and the dated cache folder still work. InitDialUpSupport is called before
 * SharedDialUp and ClientMessageNames are checked.
 */
#include "common/dialup.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace pellom;

TEST(DialUp, NoDialUpNetworkingHere)
{
    TDialUp d;
    EXPECT_FALSE(d.Installed);
    EXPECT_TRUE(d.Entries().empty());
    EXPECT_TRUE(d.DUNA().empty());
    // GetDUNAList reports failure by returning false, whereas GetEntries throws.
    EXPECT_FALSE(d.GetDUNAList());
    EXPECT_THROW(d.GetEntries(), RasNotInstalled);
    EXPECT_THROW(GetRasProc("RasEnumEntries"), RasNotInstalled);

    InitDialUpSupport();
    EXPECT_EQ(SharedDialUp(), nullptr);
    const auto& names = ClientMessageNames();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "Kvx7_DialingStarts");
    EXPECT_EQ(names[3], "Kvx7_HideProgress");
    // Ids are at least 0xC000; the same name gives the same id again, and a different name gives a
    // different one.
    const unsigned id = RegisterMessageName("Kvx7_ShowProgress");
    EXPECT_GE(id, 0xC000u);
    EXPECT_EQ(RegisterMessageName("Kvx7_ShowProgress"), id);
    EXPECT_NE(RegisterMessageName("Kvx7_DialingEnds"), id);
}

TEST(DialUp, StatusTexts)
{
    TDialUp d;
    // An unknown status code such as 22 gives an empty string rather than a throw.
    EXPECT_EQ(d.StatusText(8192, 0), "Connected");
    EXPECT_EQ(d.StatusText(0, 0), "Opening port");
    EXPECT_EQ(d.StatusText(4099, 0), "Password expired");
    EXPECT_EQ(d.StatusText(22, 0), "");
    d.Language = TLanguage::Czech;
    EXPECT_EQ(d.StatusText(8192, 0), "Spojeno");
    d.Language = TLanguage::Portuguese;
    EXPECT_EQ(d.StatusText(8193, 0), "Desconectado");
    // A nonzero error argument makes StatusText return the RAS error text instead of the state
    // text.
    EXPECT_EQ(d.StatusText(8192, 623), RasErrorText(623));

    // Nothing pending: the timer delivers nothing.
    int fired = 0;
    d.OnAsyncEvent = [&](TDialUp*, int, int, const std::string&) { ++fired; };
    // With no event queued, TimerExpired must not call OnAsyncEvent.
    d.TimerExpired();
    EXPECT_EQ(fired, 0);
}

TEST(DialUp, CacheFolder)
{
    TempDir dir;
    // InitDirCache creates DirCache below the folder and returns a day number above 20200101;
    // calling it again gives the same value.
    const int today = InitDirCache(dir.path);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/DirCache"));
    EXPECT_GT(today, 20200101);
    EXPECT_EQ(InitDirCache(dir.path), today);
    // A file in the way is ignored.
    {
        std::ofstream(dir.path + "/blocker") << "x";
    }
    // Passing a regular file as the folder does not throw and still returns the day number.
    EXPECT_EQ(InitDirCache(dir.path + "/blocker"), today);
}
