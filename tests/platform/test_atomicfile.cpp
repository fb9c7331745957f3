#include "platform/atomicfile.h"
#include "platform/trustedfolder.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

bool HasSuffix(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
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

// A folder made with a mode gets it (less the umask); the folders made
// above it and a folder already there keep the usual modes.
TEST(AtomicFile, CreateFoldersGivesTheModeToTheFolderItMakes)
{
    TempDir d;
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(CreateFolders(d.File("srv/Data"), true, 0750));
    ASSERT_EQ(::mkdir(d.File("srv/Temp").c_str(), 0755), 0);
    EXPECT_TRUE(CreateFolders(d.File("srv/Temp"), true, 0750));
    ::umask(077);
    EXPECT_TRUE(CreateFolders(d.File("srv/Private"), true, 0750));
    ::umask(mask);
    EXPECT_EQ(ModeOf(d.File("srv/Data")), 0750u);
    EXPECT_EQ(ModeOf(d.File("srv")), 0755u);
    EXPECT_EQ(ModeOf(d.File("srv/Temp")), 0755u);
    EXPECT_EQ(ModeOf(d.File("srv/Private")), 0700u);
}

TEST(AtomicFile, RootRewritingAnotherUsersFileLeavesItTheirsOnlyInDataFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    // A data file (Users.dat) stays its owner's; an exported file in any
    // other folder becomes root's, so its old owner can't read what root
    // wrote into it.
    struct Case {
        bool dataFolder;
        uid_t uid;
        gid_t gid;
    } cases[] = {{true, 4242, 4343}, {false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataFolder);
        TempDir d;
        if (c.dataFolder)
            KeepOwnersIn(d.path);
        const std::string f = d.File("Users.dat");
        WriteFileAtomic(f, "old", 0644);
        ASSERT_EQ(::chown(f.c_str(), 4242, 4343), 0);
        RewriteFileLocked(
            f, [](const std::optional<std::string>&) { return std::string("new"); }, 0600);
        struct stat st { };
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadWholeFile(f), "new");

        // A new file is the writer's.
        WriteFileAtomic(d.File("fresh"), "x", 0600);
        ASSERT_EQ(::stat(d.File("fresh").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

// Links planted where a file or its lock goes: nothing is written, created
// or chmod'ed through them.
TEST(AtomicFile, LinksAreNeverFollowed)
{
    TempDir d;
    const std::string victim = d.File("victim");
    const std::string missing = d.File("created-through-link");
    struct Case {
        const char* what;
        std::string link, target;
        mode_t mode;
        bool writes; // the rewrite itself goes ahead
    } cases[] = {
        {"lock file to a missing file", d.File("a.dat.lock"), missing, 0644, true},
        {"lock file to an existing file", d.File("b.dat.lock"), victim, 0600, true},
        {"secret file itself", d.File("c.dat"), victim, 0600, false},
        {"plain file itself", d.File("e.dat"), victim, 0644, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileAtomic(victim, "victim", 0644, true);
        ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
        const std::string file = HasSuffix(c.link, ".lock") ? c.link.substr(0, c.link.size() - 5) : c.link;
        auto rewrite = [&] {
            RewriteFileLocked(
                file, [](const std::optional<std::string>&) { return std::string("new"); }, c.mode);
        };
        if (c.writes) {
            EXPECT_NO_THROW(rewrite());
            EXPECT_EQ(ReadWholeFile(file), "new");
        } else {
            EXPECT_THROW(rewrite(), std::runtime_error);
        }
        EXPECT_FALSE(std::filesystem::exists(missing));
        EXPECT_EQ(ReadWholeFile(victim), "victim");
        EXPECT_EQ(ModeOf(victim), 0644u);
    }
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

// What a log writer appends to: only a plain file of its own with one name,
// never a link, a FIFO or someone else's file; nothing is created, written
// or chmod'ed through what was planted.
TEST(AtomicFile, AppendsGoOnlyIntoTheirOwnPlainFile)
{
    TempDir d;
    const std::string victim = d.File("victim");
    const std::string missing = d.File("made-through-link");
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        bool appends;
        std::string content; // after the append
    } cases[] = {
        {"missing file: created with the header", [](const std::string&) {}, true, "head\r\nline\r\n"},
        {"own file: appended", [](const std::string& p) { WriteFileAtomic(p, "old\r\n"); }, true,
         "old\r\nline\r\n"},
        {"link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
         false, ""},
        {"link to a missing file", [&](const std::string& p) { ASSERT_EQ(::symlink(missing.c_str(), p.c_str()), 0); },
         false, ""},
        // A second name is left to whoever holds it: a new file of one name
        // takes the place and logging goes on.
        {"second name of a file", [&](const std::string& p) { ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0); },
         true, "head\r\nline\r\n"},
        {"own log given a second name elsewhere",
         [&](const std::string& p) {
             WriteFileAtomic(p, "old\r\n");
             ASSERT_EQ(::link(p.c_str(), d.File("held").c_str()), 0);
         },
         true, "head\r\nline\r\n"},
        {"FIFO without a reader", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, false, ""},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileAtomic(victim, "victim", 0600, true);
        const std::string log = d.File("log" + std::to_string(++n));
        c.plant(log);
        if (c.appends) {
            EXPECT_NO_THROW(AppendToFile(log, "line\r\n", 0640, "head\r\n"));
            EXPECT_EQ(ReadWholeFile(log), c.content);
        } else {
            EXPECT_THROW(AppendToFile(log, "line\r\n", 0640, "head\r\n"), std::runtime_error);
        }
        EXPECT_FALSE(std::filesystem::exists(missing));
        EXPECT_EQ(ReadWholeFile(victim), "victim");
        EXPECT_EQ(ModeOf(victim), 0600u);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(ModeOf(d.File("log1")), 0640u & ~mask); // a new file gets the mode asked for
    // The other name keeps what was there and gets nothing more; the new
    // file has one name and the old file's mode.
    EXPECT_EQ(ReadWholeFile(d.File("held")), "old\r\n");
    EXPECT_EQ(ModeOf(d.File("log6")), ModeOf(d.File("held")));
    struct stat one { };
    ASSERT_EQ(::stat(d.File("log6").c_str(), &one), 0);
    EXPECT_EQ(one.st_nlink, 1u);
    EXPECT_EQ(ModeOf(d.File("log5")), 0600u); // the victim's mode, not wider

    // A FIFO with a reader: the open would succeed, the write must not.
    const std::string fifo = d.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_THROW(AppendToFile(fifo, "line\r\n"), std::runtime_error);
    char buf[16];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);

    // Someone else's file where others may create files (a sticky folder).
    if (!root)
        return;
    const std::string sticky = d.File("sticky");
    ASSERT_EQ(::mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string theirs = sticky + "/20260314_1.html";
    WriteFileAtomic(theirs, "theirs", 0666, true);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    EXPECT_THROW(AppendToFile(theirs, "line\r\n"), std::runtime_error);
    EXPECT_EQ(ReadWholeFile(theirs), "theirs");
}

TEST(AtomicFile, NothingIsWrittenInARefusedFolder)
{
    TempDir d;
    const std::string sub = d.File("Log");
    std::filesystem::create_directory(sub);
    RefuseWritesIn(sub);
    EXPECT_TRUE(WritesRefused(d.File("Log/x.html")));
    EXPECT_TRUE(WritesRefused(d.File("Log//../Log/x.html")));
    EXPECT_FALSE(WritesRefused(d.File("x.html")));
    EXPECT_FALSE(WritesRefused(d.File("Log/deeper/x.html")));
    EXPECT_THROW(AppendToFile(sub + "/a.log", "x"), std::runtime_error);
    EXPECT_THROW(WriteFileAtomic(sub + "/b.ini", "x"), std::runtime_error);
    EXPECT_THROW(CopyFileAtomic(d.File("x.html"), sub + "/c"), std::runtime_error);
    { FileLock lock(sub + "/d.ini"); }
    EXPECT_EQ(EntriesIn(sub), 0u);
    ClearRefusedFolders();
    EXPECT_NO_THROW(AppendToFile(sub + "/a.log", "x"));
}

TEST(AtomicFile, CopiesReplaceTheTargetAndReadOnlyPlainFiles)
{
    TempDir d;
    const std::string victim = d.File("victim");
    const std::string source = d.File("up.bin");
    const std::string target = d.File("out/up.bin");
    std::filesystem::create_directory(d.File("out"));
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool copies;
    } cases[] = {
        {"plain copy, execute bits dropped", [&] { ::chmod(source.c_str(), 0755); }, true},
        {"target is a link", [&] { ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0); }, true},
        {"source is a link",
         [&] {
             ASSERT_EQ(::unlink(source.c_str()), 0);
             ASSERT_EQ(::symlink(victim.c_str(), source.c_str()), 0);
         },
         false},
        {"source is a FIFO without a writer",
         [&] {
             ASSERT_EQ(::unlink(source.c_str()), 0);
             ASSERT_EQ(::mkfifo(source.c_str(), 0666), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileAtomic(victim, "victim", 0600, true);
        std::filesystem::remove(source);
        std::filesystem::remove(target);
        WriteFileAtomic(source, "data", 0644, true);
        c.plant();
        if (c.copies) {
            EXPECT_NO_THROW(CopyFileAtomic(source, target));
            EXPECT_EQ(ReadWholeFile(target), "data");
            struct stat st { };
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0111, 0u);
        } else {
            EXPECT_THROW(CopyFileAtomic(source, target), std::runtime_error);
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        EXPECT_EQ(ReadWholeFile(victim), "victim");
        EXPECT_EQ(EntriesIn(d.File("out")), c.copies ? 1u : 0u); // no temporary file left
    }
}

// With a wait limit, a lock another process keeps gives up with the lock
// file's name and leaves the file as it was; a shared lock beside a shared
// one never waits.
TEST(AtomicFile, BoundedLockWaitGivesUp)
{
    TempDir d;
    const std::string f = d.File("data.ini");
    WriteFileAtomic(f, "old");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive);
        const pid_t child = ::fork();
        if (child == 0) {
            FileLock held(f, exclusive);
            (void)!::write(ready[1], "x", 1);
            char b;
            (void)!::read(done[0], &b, 1);
            ::_exit(0);
        }
        char b;
        ASSERT_EQ(::read(ready[0], &b, 1), 1);
        SetFileLockWaitLimit(300);
        const auto t0 = std::chrono::steady_clock::now();
        if (exclusive) {
            try {
                RewriteFileLocked(f, [](const std::optional<std::string>&) { return std::optional<std::string>("new"); });
                ADD_FAILURE() << "no time-out";
            } catch (const FileLockTimeout& e) {
                EXPECT_EQ(std::string(e.what()), "another program holds the lock file " + f + ".lock; gave up after 1 s");
            }
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
            EXPECT_EQ(ReadWholeFile(f), "old");
        } else {
            // Beside a shared holder: taken, not given up on after the wait.
            EXPECT_NO_THROW(FileLock shared(f, false));
        }
        SetFileLockWaitLimit(-1);
        (void)!::write(done[1], "x", 1);
        ::waitpid(child, nullptr, 0);
    }
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

// A lock file anyone else could have opened lets them hold the lock for
// ever: it is replaced by a private one, and their hold on the old one
// keeps nobody waiting. A private one of ours is kept.
TEST(AtomicFile, LockFilesOthersMayHaveOpenedAreReplaced)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    TempDir d;
    const std::string folder = d.File("Data"), f = folder + "/Users.dat", lock = f + ".lock";
    std::filesystem::create_directory(folder);
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool secondName;
        bool link;
        bool kept;
        uid_t folderOwner = 0;
    } cases[] = {
        {"ours, 0600", 0, 0600, false, false, true},
        {"ours, readable by all", 0, 0644, false, false, false},
        {"ours, writable by all", 0, 0666, false, false, false},
        {"ours, readable by the group", 0, 0640, false, false, false},
        {"another user's, 0600", 4242, 0600, false, false, false},
        {"another user's, 0644", 4242, 0644, false, false, false},
        {"ours, 0600, with a second name", 0, 0600, true, false, false},
        {"a link to a file of ours", 0, 0600, false, true, false},
        // Who owns the folder may replace its files anyway.
        {"the folder owner's, 0600", 4242, 0600, false, false, true, 4242},
        {"the folder owner's, 0644", 4242, 0644, false, false, false, 4242},
        {"a third user's in that folder", 4343, 0600, false, false, false, 4242},
    };
    SetFileLockWaitLimit(60000); // a hang deadline: a lock still held is the fault
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        std::filesystem::remove_all(d.File("other"));
        std::filesystem::remove(lock);
        const std::string planted = c.link ? d.File("other") : lock;
        pellom::testsupport::WriteFile(planted, "");
        ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
        if (c.secondName)
            ASSERT_EQ(::link(lock.c_str(), d.File("other").c_str()), 0);
        if (c.link)
            ASSERT_EQ(::symlink(planted.c_str(), lock.c_str()), 0);
        struct stat before { };
        ASSERT_EQ(::stat(planted.c_str(), &before), 0);
        // Someone holds the lock of the planted file (not of a private one:
        // that would be a holder of ours, to be waited for).
        const int held = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (!c.kept)
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        {
            FileLock taken(f);
            struct stat st { };
            ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, c.kept ? c.mode : 0600u);
            EXPECT_EQ(st.st_uid, c.kept ? c.owner : 0u);
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_ino == before.st_ino, c.kept);
        }
        ::close(held);
        // What the planted link led to is left as it was.
        if (c.link)
            EXPECT_EQ(ModeOf(planted), c.mode);
    }
    SetFileLockWaitLimit(-1);
    // Made by root where new files take their folder's owner: that owner's,
    // so the server running as that user can open it.
    std::filesystem::remove(lock);
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    SetNewFilesTakeFolderOwner(folder);
    {
        FileLock made(f);
    }
    SetNewFilesTakeFolderOwner("");
    struct stat st { };
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A stop asked for by a signal ends a lock wait at once, with its reason.
TEST(AtomicFile, LockWaitEndsOnSigterm)
{
    TempDir d;
    const std::string f = d.File("data.ini");
    FileLock held(f);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        struct sigaction sa { };
        sa.sa_handler = [](int) { EndLockWaits(); };
        ::sigaction(SIGTERM, &sa, nullptr);
        (void)!::write(ready[1], "x", 1);
        try {
            FileLock waiting(f);
        } catch (const FileLockTimeout& e) {
            ::_exit(std::string(e.what()) == "another program holds the lock file " + f +
                                                 ".lock; gave up waiting, this program is ending"
                        ? 7
                        : 8);
        }
        ::_exit(9);
    }
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    ::close(ready[0]);
    ::close(ready[1]);
}
