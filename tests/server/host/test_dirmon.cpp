#include <gtest/gtest.h>

#include <QEvent>
#include <QPointer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

// inotify reports a watch's events in the order they happened, and a
// monitor hands them over in that order: once a file written later has been
// reported, whatever came before it has been too.
std::string Sentinel(const TempDir& dir, const std::string& name, const std::function<bool()>& reported)
{
    const std::string path = dir.File(name);
    WriteFile(path);
    EXPECT_TRUE(WaitUntil(reported)) << name;
    return path;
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
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    bool Fired(const std::string& path) const { return std::count(fired.begin(), fired.end(), path) != 0; }
    // A file written after what must not fire, and its event.
    std::string Sentinel(const TempDir& dir, const std::string& name = "sentinel")
    {
        return ::Sentinel(dir, name, [this, &dir, name] { return Fired(dir.File(name)); });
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
    EXPECT_TRUE(WaitUntil([&] { return mon.ThreadHandle() != 0; }));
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
    EXPECT_TRUE(WaitUntil([&] { return calls >= 1; }));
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

namespace {

// Stops the monitor from inside the delivery of its next batch, before the
// batch's handler runs: a batch on its way when the monitor stops.
struct StopOnDelivery : QObject {
    TDirMon& mon;
    bool stopped = false;
    explicit StopOnDelivery(TDirMon& m) : mon(m) { mon.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::MetaCall && !stopped) {
            stopped = true;
            mon.Stop();
        }
        return false;
    }
};

} // namespace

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
    Sentinel(dir, "end", [&] { return !seen.empty() && seen.back().Name == "end"; });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].What, TDirChange::Arrived);
    EXPECT_EQ(seen[0].Name, "one");
    EXPECT_EQ(seen[1].What, TDirChange::Removed);
    EXPECT_EQ(seen[1].Name, "one");

    // Nothing is delivered after a stop, not even a batch already on its way.
    StopOnDelivery stopper(mon);
    WriteFile(dir.File("late"));
    ASSERT_TRUE(WaitUntil([&] { return stopper.stopped; }));
    EXPECT_FALSE(mon.Running());
    EXPECT_EQ(mon.ThreadHandle(), 0u); // no worker left to see anything
    WriteFile(dir.File("later"));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(seen.size(), 3u);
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
    const std::string end = fx.Sentinel(watched);
    std::vector<std::string> want = {watched.File("a.txt"), watched.File("b;c.txt"), watched.File("d e.txt"), end};
    EXPECT_EQ(fx.fired, want);
}

TEST(FolderMonitors, SlowWriterFiresOnlyAfterClose)
{
    MonitorFixture fx;
    TempDir watched;
    fx.Watch({watched.path + "/"});
    FILE* f = std::fopen(watched.File("big.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> want;
    // Between the writer's chunks another file comes and goes through.
    for (int i = 0; i < 5; ++i) {
        std::fputs("chunk", f);
        std::fflush(f);
        want.push_back(fx.Sentinel(watched, "tick" + std::to_string(i)));
    }
    EXPECT_EQ(fx.fired, want);
    std::fclose(f);
    ASSERT_TRUE(WaitUntil([&] { return fx.Fired(watched.File("big.bin")); }));
    want.push_back(watched.File("big.bin"));
    // Rewriting a known file is no new file.
    WriteFile(watched.File("big.bin"), "again");
    want.push_back(fx.Sentinel(watched));
    EXPECT_EQ(fx.fired, want);
}

TEST(FolderMonitors, DeletedFileFiresNothingAndFiresAgainWhenBack)
{
    MonitorFixture fx;
    TempDir watched, outside;
    WriteFile(watched.File("x.dat"));
    fx.Watch({watched.path});
    std::filesystem::remove(watched.File("x.dat"));
    const std::string end = fx.Sentinel(watched);
    EXPECT_EQ(fx.fired, std::vector<std::string>{end});
    // Moved in from elsewhere counts as new.
    WriteFile(outside.File("x.dat"));
    std::filesystem::rename(outside.File("x.dat"), watched.File("x.dat"));
    ASSERT_TRUE(WaitUntil([&] { return fx.fired.size() == 2; }));
    EXPECT_EQ(fx.fired[1], watched.File("x.dat"));
}

TEST(FolderMonitors, SharedFolderOneMonitorMissingFolderLogged)
{
    MonitorFixture fx;
    TempDir watched;
    fx.Watch({watched.path, watched.path + "/", watched.File("nope")});
    // One monitor for the folder named twice, one that watches nothing.
    ASSERT_EQ(fx.monitors.Count(), 2u);
    ASSERT_EQ(fx.logged.size(), 1u);
    WriteFile(watched.File("once"));
    const std::string end = fx.Sentinel(watched);
    EXPECT_EQ(fx.fired, (std::vector<std::string>{watched.File("once"), end}));
    // Freed monitors are stopped and, once their deferred deletion ran,
    // gone: nothing of theirs can fire after that.
    std::vector<QPointer<TDirMon>> gone;
    for (size_t i = 0; i < fx.monitors.Count(); ++i)
        gone.emplace_back(fx.monitors.Monitor(i));
    fx.monitors.FreeFolderMonitors();
    EXPECT_EQ(fx.monitors.Count(), 0u);
    WriteFile(watched.File("after"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(std::all_of(gone.begin(), gone.end(), [](const QPointer<TDirMon>& m) { return m.isNull(); }));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(fx.fired.size(), 2u);
}

// A watched folder missing at the start or gone later is logged once, however
// often it is tried again, and watched again once it is back; the files that
// came while it was not watched count as new.
TEST(FolderMonitors, MissingOrGoneFolderIsLoggedOnceAndWatchedWhenBack)
{
    MonitorFixture fx;
    TempDir base;
    const std::string folder = base.File("later");
    std::vector<std::string> notes;
    fx.monitors.OnNote = [&](const std::string& t) { notes.push_back(t); };
    fx.Watch({folder});
    ASSERT_EQ(fx.logged.size(), 1u);
    const std::string back = "Folder monitor of \"" + folder + "\" watches again";

    struct Step {
        const char* what;
        std::function<void()> change;
        size_t logged, notes;
    };
    const Step steps[] = {
        {"still missing", [] {}, 1, 0},
        {"made, with a file",
         [&] {
             std::filesystem::create_directory(folder);
             WriteFile(folder + "/early");
         },
         1, 1},
        {"gone", [&] { std::filesystem::remove_all(folder); }, 2, 1},
        {"back", [&] { std::filesystem::create_directory(folder); }, 2, 2},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        if (st.logged > fx.logged.size()) // the monitor's own report that its folder went
            ASSERT_TRUE(WaitUntil([&] { return fx.logged.size() >= st.logged; }));
        for (int i = 0; i < 3; ++i)
            fx.monitors.RetryFolders();
        EXPECT_EQ(fx.logged.size(), st.logged);
        EXPECT_EQ(notes.size(), st.notes);
        if (!notes.empty())
            EXPECT_EQ(notes.back(), back);
        if (st.notes > 0 && std::filesystem::exists(folder)) {
            const std::string file = folder + "/after-" + std::to_string(st.notes);
            WriteFile(file);
            EXPECT_TRUE(WaitUntil([&] { return fx.Fired(file); }));
        }
    }
    EXPECT_EQ(fx.fired, (std::vector<std::string>{folder + "/early", folder + "/after-1", folder + "/after-2"}));
}
