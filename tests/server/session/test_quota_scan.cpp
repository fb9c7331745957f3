// A session whose quota total could not be scanned: it adds nothing until a
// new scan, started by the next attempt, has succeeded.
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"
#include "server/session/handlers.h"
#include "server/session/quota_zip_workers.h"
#include "tests/support/qt_app.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "file_fixture.h"

#include <gtest/gtest.h>

using namespace pellom;

namespace {

using pellom::testsupport::WaitUntil;

} // namespace

TEST(QuotaScan, FailedTotalIsScannedAgainBeforeTheNextAddition)
{
    filefx::Tmp home("pellom-quota");
    for (int i = 0; i < 40; ++i)
        filefx::Write(home("f" + std::to_string(i)), std::string(100, 'x'));

    TActivityHandlers h;
    TFtpServer server;
    h.FtpServer = &server;
    TMyFtpConnection conn(&server);
    server.RegisterClient(&conn);
    conn.HomeDirectory = home.path;
    conn.SetFs(std::make_shared<const TConfinedFs>(std::vector<std::string>{home.path}));
    conn.Quota = 1;

    h.QuotaScanTimeoutMs = -1; // always out of time
    h.StartQuotaScan(&conn, home.path);
    ASSERT_TRUE(WaitUntil([&] { return !conn.QuotaScanning; }));
    EXPECT_TRUE(conn.QuotaUnknown);

    // Every attempt while unknown is refused and starts one new scan.
    h.QuotaScanTimeoutMs = 15000;
    EXPECT_FALSE(h.QuotaKnown(&conn));
    EXPECT_TRUE(conn.QuotaScanning);
    EXPECT_FALSE(h.QuotaKnown(&conn));
    ASSERT_TRUE(WaitUntil([&] { return !conn.QuotaScanning; }));
    EXPECT_FALSE(conn.QuotaUnknown);
    EXPECT_EQ(conn.QuotaStatus, 4000);
    EXPECT_TRUE(h.QuotaKnown(&conn));

    server.UnregisterClient(&conn);
}

// Eight writers, each appending 7 bytes at a time to a file of its own:
// together they stop exactly at the limit, and the count holds what is on
// disk.
// A scan that runs out of descriptors anywhere in the tree tells no total:
// a short one would let the account write past its quota.
TEST(QuotaScan, OutOfDescriptorsAnywhereInTheTreeGivesNoTotal)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    filefx::Tmp home("pellom-quota");
    std::filesystem::create_directories(home("d/e"));
    filefx::Write(home("f"), std::string(5, 'x'));
    filefx::Write(home("d/g"), std::string(7, 'x'));
    filefx::Write(home("d/e/h"), std::string(11, 'x'));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The deepest folder is read with four descriptors open: the three
    // folders and the one its names are read through. Every headroom below
    // runs short at another depth.
    for (int headroom : {0, 1, 2, 3}) {
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit shortened = before;
        shortened.rlim_cur = static_cast<rlim_t>(lowestFree + headroom);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &shortened), 0);
        const std::optional<int64_t> total = TCalcSizeThread::Scan(home.path, 15000, nullptr);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        EXPECT_FALSE(total.has_value()) << "headroom " << headroom << ": " << total.value_or(-1);
    }
    EXPECT_EQ(TCalcSizeThread::Scan(home.path, 15000, nullptr), std::optional<int64_t>(23));
}

TEST(QuotaCount, ParallelWritersNeverTakeMoreThanTheLimit)
{
    filefx::Tmp dir("pellom-quota");
    auto count = std::make_shared<TQuotaCount>(dir.path);
    count->Set(0);
    std::atomic<int> granted{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&, w] {
            TQuotaDraw draw(count, 10000);
            const int fd = ::open(dir("w" + std::to_string(w)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            {
                TQuotaFile file(&draw, fd, true);
                for (int64_t at = 0; at < 7000; at += 7)
                    if (file.Write(at, 7, [&] { ASSERT_EQ(::pwrite(fd, "1234567", 7, at), 7); }))
                        ++granted;
            }
            ::close(fd);
        });
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(granted.load(), 10000 / 7);
    EXPECT_EQ(count->Used(), 10000 / 7 * 7);
    EXPECT_EQ(count->Reserved(), 0);
}

// Changes that other writers of the account make to the same file at the
// same time (writing over the same bytes, removing it, emptying it, moving
// it out of the home and back, replacing it): after each step the count
// holds exactly the bytes of the files below the home.
TEST(QuotaCount, EveryChangeOfASharedFileMovesTheCountByItsRealGrowth)
{
    filefx::Tmp dir("pellom-quota");
    ASSERT_EQ(::mkdir(dir("home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir("alias").c_str(), 0755), 0);
    const std::string home = dir("home");
    auto count = std::make_shared<TQuotaCount>(home);
    count->Set(0);
    TQuotaDraw a(count, 1 << 20), b(count, 1 << 20);
    auto onDisk = [&] {
        int64_t total = 0;
        for (const auto& e : std::filesystem::directory_iterator(home))
            total += static_cast<int64_t>(e.file_size());
        return total;
    };
    auto open = [](const std::string& p) { return ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); };
    const int homeFd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fa = open(dir("home/f")), fb = open(dir("home/f"));
    auto write = [](TQuotaFile& f, int fd, int64_t at, int64_t n) {
        const std::string data(static_cast<size_t>(n), 'x');
        return f.Write(at, n, [&] { ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), n); });
    };
    {
        TQuotaFile qa(&a, fa, true), qb(&b, fb, true);
        // Two writers over the same bytes: the file grew once.
        EXPECT_TRUE(write(qa, fa, 0, 1000));
        EXPECT_TRUE(write(qb, fb, 0, 1500));
        EXPECT_EQ(count->Used(), onDisk());
        EXPECT_EQ(onDisk(), 1500);
        // Emptied by one while the other appends.
        qa.Change([&] { ASSERT_EQ(::ftruncate(fa, 0), 0); });
        EXPECT_TRUE(write(qb, fb, 1500, 100));
        EXPECT_EQ(count->Used(), onDisk());
        // Moved out of the home: its growth no longer counts; back in, it
        // does. A move measures the name in the home before and after.
        auto inHome = [&]() -> int64_t {
            struct stat st { };
            return ::stat(dir("home/f").c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        };
        auto move = [&](const std::string& from, const std::string& to, bool counts) {
            a.Apply(inHome, nullptr, [&] {
                ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
                struct stat st { };
                ::fstat(fa, &st);
                a.MovedWhileLocked(st.st_dev, st.st_ino, counts);
            });
        };
        move(dir("home/f"), dir("alias/f"), false);
        EXPECT_TRUE(write(qb, fb, 1600, 400));
        EXPECT_EQ(count->Used(), onDisk());
        EXPECT_EQ(count->Used(), 0);
        move(dir("alias/f"), dir("home/f"), true);
        EXPECT_EQ(count->Used(), onDisk());
        EXPECT_EQ(count->Used(), 2000);
        // Removed by another session while both still write.
        EXPECT_TRUE(b.Unlink(homeFd, "f", true));
        EXPECT_TRUE(write(qa, fa, 2000, 300));
        EXPECT_EQ(count->Used(), 0);
        EXPECT_EQ(count->Used(), onDisk());
    }
    ::close(fa);
    ::close(fb);
    // A file whose growth would cross the limit is not written at all.
    TQuotaDraw small(count, 100);
    const int fc = open(dir("home/g"));
    {
        TQuotaFile qc(&small, fc, true);
        EXPECT_TRUE(write(qc, fc, 0, 100));
        EXPECT_FALSE(write(qc, fc, 100, 1));
        EXPECT_TRUE(write(qc, fc, 50, 50)); // over its own bytes: no growth
    }
    ::close(fc);
    EXPECT_EQ(count->Used(), 100);
    EXPECT_EQ(count->Used(), onDisk());
    ::close(homeFd);
}

// A size scan that overlaps a writer can't tell which of its bytes it saw:
// it never replaces a known count, and only a quiet scan sets it.
TEST(QuotaCount, ScanOverlappingAWriterNeverReplacesAKnownCount)
{
    struct Case {
        const char* what;
        bool knownBefore; // a scan has already set the count
        bool writerDuring;
        int64_t total; // what the scan found
        int64_t expected;
        bool exact;
    } cases[] = {
        {"quiet first scan", false, false, 500, 500, true},
        {"quiet later scan", true, false, 500, 500, true},
        {"first scan with a writer", false, true, 500, 500, false},
        {"later scan with a writer", true, true, 500, 1300, false},
        // The writers' changes were counted one by one: an overlapping scan
        // can't tell which of its bytes are new, a quiet one will.
        {"later scan with a writer, more on disk", true, true, 5000, 1300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TQuotaCount count;
        if (c.knownBefore)
            count.Set(1000);
        const uint64_t mark = count.ScanBegins();
        if (c.writerDuring) {
            // Before the first total a writer can only begin; it takes
            // nothing until the count is known.
            auto shared = std::shared_ptr<TQuotaCount>(&count, [](TQuotaCount*) {});
            TQuotaDraw draw(shared, 1 << 20, false);
            bool written = false;
            EXPECT_EQ(draw.Apply([&] { return written ? 300 : 0; }, [](int64_t) { return 300; },
                                 [&] { written = true; }),
                      c.knownBefore);
        }
        EXPECT_EQ(count.ScanDone(mark, c.total), c.exact);
        EXPECT_EQ(count.Used(), c.expected);
    }
}
