#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "qt_loop.h"
#include "server/host/dirmon.h"
#include "common/eventrules.h"
#include "server/host/monitorfiles.h"

using namespace pellom;

namespace {

void WriteFile(const std::string& path, const std::string& data = "x")
{
    std::ofstream(path, std::ios::binary) << data;
}

// A page's monitors over one events file with kind-13 rules on the folders.
struct MonitorFixture {
    TempDir server;
    std::vector<std::string> fired;
    std::vector<std::string> logged;
    std::unique_ptr<TEvents> events;
    TFolderMonitors monitors;

    MonitorFixture() { EnsureQtApp(); }
    ~MonitorFixture()
    {
        monitors.FreeFolderMonitors();
        RunFor(10);
    }

    void Watch(const std::vector<std::string>& folders)
    {
        events = std::make_unique<TEvents>(1, server.path + "/");
        for (const std::string& f : folders) {
            TEventItem& r = events->Add();
            r.Kind = 13;
            r.Target = f;
        }
        monitors.OnNewFile = [this](const std::string& p) { fired.push_back(p); };
        monitors.OnLog = [this](const std::string& t) { logged.push_back(t); };
        monitors.StartFolderMonitors(*events);
    }
};

} // namespace

TEST(DirMon, StartStopErrorsAndLocks)
{
    EnsureQtApp();
    TempDir dir;
    TDirMon mon;
    EXPECT_EQ(mon.NotifyFilter(), TDirMonType(dmcFileName));
    EXPECT_FALSE(mon.Nested());
    try {
        mon.Stop();
        FAIL() << "stop without start";
    } catch (const EDirMonError& e) {
        EXPECT_STREQ(e.what(), "DirMon not started");
    }
    int started = 0, stopped = 0;
    mon.OnStart = [&](TDirMon&) { ++started; };
    mon.OnStop = [&](TDirMon&) { ++stopped; };
    mon.SetDirectory(dir.path);
    mon.Start();
    EXPECT_TRUE(mon.Running());
    EXPECT_TRUE(WaitUntil([&] { return mon.ThreadHandle() != 0; }, 5000));
    EXPECT_THROW(mon.Start(), EDirMonError);
    mon.SetDirectory(dir.path); // the same value is allowed
    try {
        mon.SetDirectory(dir.path + "/other");
        FAIL();
    } catch (const EDirMonError& e) {
        EXPECT_STREQ(e.what(), "Unable to change Directory when DirMon is running");
    }
    try {
        mon.SetNotifyFilter(dmcFileName | dmcSize);
        FAIL();
    } catch (const EDirMonError& e) {
        EXPECT_STREQ(e.what(), "Unable to change NotifyFilter when DirMon is running");
    }
    mon.Stop();
    EXPECT_EQ(mon.ThreadHandle(), 0u);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(stopped, 1);
    // Can start again, and a throwing handler is swallowed.
    int calls = 0;
    mon.OnDirChange = [&](TDirMon&) {
        ++calls;
        throw std::runtime_error("handler failure");
    };
    mon.Start();
    WriteFile(dir.File("a"));
    WriteFile(dir.File("b"));
    EXPECT_TRUE(WaitUntil([&] { return calls >= 1; }, 5000));
    EXPECT_TRUE(mon.Running());
}

TEST(DirMon, MissingFolderIsReportedNotFatal)
{
    EnsureQtApp();
    TempDir dir;
    TDirMon mon;
    std::vector<std::string> errors;
    mon.OnError = [&](TDirMon&, const std::string& t) { errors.push_back(t); };
    mon.SetDirectory(dir.File("missing"));
    EXPECT_NO_THROW(mon.Start());
    EXPECT_TRUE(mon.Running());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("missing"), std::string::npos);
    EXPECT_NO_THROW(mon.Stop());
}

TEST(DirMon, ChangesCarryNamesAndKinds)
{
    EnsureQtApp();
    TempDir dir;
    TDirMon mon;
    std::vector<TDirChange> seen;
    mon.OnDirChange = [&](TDirMon& m) { seen.insert(seen.end(), m.Changes().begin(), m.Changes().end()); };
    mon.SetDirectory(dir.path);
    mon.Start();
    WriteFile(dir.File("one"));
    std::filesystem::remove(dir.File("one"));
    std::filesystem::create_directory(dir.File("sub")); // not a file name change
    ASSERT_TRUE(WaitUntil([&] { return seen.size() >= 2; }, 5000));
    RunFor(50);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].What, TDirChange::Arrived);
    EXPECT_EQ(seen[0].Name, "one");
    EXPECT_EQ(seen[1].What, TDirChange::Removed);
    mon.Stop();
    // Nothing is delivered after a stop.
    WriteFile(dir.File("late"));
    RunFor(50);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(FolderMonitors, ThreeFilesGiveThreeEvents)
{
    MonitorFixture fx;
    TempDir watched;
    WriteFile(watched.File("old.txt"));
    fx.Watch({watched.path});
    ASSERT_EQ(fx.monitors.Count(), 1u);
    for (const char* n : {"a.txt", "b;c.txt", "d e.txt"})
        WriteFile(watched.File(n));
    ASSERT_TRUE(WaitUntil([&] { return fx.fired.size() >= 3; }, 5000));
    RunFor(50);
    std::vector<std::string> want = {watched.File("a.txt"), watched.File("b;c.txt"), watched.File("d e.txt")};
    EXPECT_EQ(fx.fired, want);
}

TEST(FolderMonitors, SlowWriterFiresOnlyAfterClose)
{
    MonitorFixture fx;
    TempDir watched;
    fx.Watch({watched.path + "/"});
    FILE* f = std::fopen(watched.File("big.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 5; ++i) {
        std::fputs("chunk", f);
        std::fflush(f);
        RunFor(30);
    }
    EXPECT_TRUE(fx.fired.empty());
    std::fclose(f);
    ASSERT_TRUE(WaitUntil([&] { return !fx.fired.empty(); }, 5000));
    // Rewriting a known file is no new file.
    WriteFile(watched.File("big.bin"), "again");
    RunFor(100);
    EXPECT_EQ(fx.fired, std::vector<std::string>{watched.File("big.bin")});
}

TEST(FolderMonitors, DeletedFileFiresNothingAndFiresAgainWhenBack)
{
    MonitorFixture fx;
    TempDir watched, outside;
    WriteFile(watched.File("x.dat"));
    fx.Watch({watched.path});
    std::filesystem::remove(watched.File("x.dat"));
    RunFor(100);
    EXPECT_TRUE(fx.fired.empty());
    // Moved in from elsewhere counts as new.
    WriteFile(outside.File("x.dat"));
    std::filesystem::rename(outside.File("x.dat"), watched.File("x.dat"));
    ASSERT_TRUE(WaitUntil([&] { return fx.fired.size() == 1; }, 5000));
    EXPECT_EQ(fx.fired[0], watched.File("x.dat"));
}

TEST(FolderMonitors, SharedFolderOneMonitorMissingFolderLogged)
{
    MonitorFixture fx;
    TempDir watched;
    fx.Watch({watched.path, watched.path + "/", watched.File("nope")});
    EXPECT_EQ(fx.monitors.Count(), 2u);
    ASSERT_EQ(fx.logged.size(), 1u);
    WriteFile(watched.File("once"));
    ASSERT_TRUE(WaitUntil([&] { return !fx.fired.empty(); }, 5000));
    RunFor(50);
    EXPECT_EQ(fx.fired.size(), 1u);
    fx.monitors.FreeFolderMonitors();
    EXPECT_EQ(fx.monitors.Count(), 0u);
    WriteFile(watched.File("after"));
    RunFor(50);
    EXPECT_EQ(fx.fired.size(), 1u);
}
