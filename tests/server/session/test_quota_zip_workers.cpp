/*
 * Tests the session's background workers. TCalcSizeThread::Scan adds up the file sizes below a
 * folder without following links, and gives no total for a missing folder, a scan out of time or a
 * cancelled one. TCalcSizeThread::Start runs that scan on Qt's global pool and posts the result
 * back to a context object's thread, dropping it when the context is gone or the returned flag is
 * set. TZipControlThread::Run zips or unzips a TZipJob, reporting one "226-" line per file and a
 * final reply, keeping extraction inside the destination and within an optional quota.
 * TZipControlThread::Start delivers those progress lines and then the result on the context's
 * thread.
 */
#include "server/session/quota_zip_workers.h"
#include "server/session/quota_count.h"
#include "tests/support/qt_app.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "file_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace pellom;

namespace {

using filefx::Read;
using filefx::Write;

// Every temporary folder of these tests shares one name prefix.
struct Tmp : filefx::Tmp {
    Tmp() : filefx::Tmp("pellom-workers") { }
};

using pellom::testsupport::WaitUntil;

// An archive with hand-made entry names: (name, data, unix mode or 0).
void MakeArchive(const std::string& path, const std::vector<std::tuple<std::string, std::string, unsigned>>& entries)
{
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, data, mode] : entries) {
        // zip_source_buffer is given 1 as its last argument, so libzip takes the malloc'd copy and
        // frees it; the caller must not free it.
        char* copy = static_cast<char*>(malloc(data.size() + 1));
        memcpy(copy, data.data(), data.size());
        zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
        zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
        ASSERT_GE(i, 0) << name;
        // For ZIP_OPSYS_UNIX the mode sits in the upper 16 bits of the external attributes, so
        // 0120777 marks a symbolic link entry.
        if (mode)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    // libzip writes the entries only at zip_close, so a failure to build the archive shows up
    // here.
    ASSERT_EQ(zip_close(za), 0);
}

} // namespace

TEST(CalcSize, TotalsFilesWithoutFollowingLinks)
{
    Tmp t;
    Write(t("home/a"), std::string(100, 'a'));
    Write(t("home/s/b"), std::string(50, 'b'));
    Write(t("outside/big"), std::string(5000, 'x'));
    // The link points outside the home, so the total is 100 + 50 = 150 and the 5000 bytes beyond
    // it are left out.
    fs::create_directory_symlink(t("outside"), t("home/s/escape"));
    EXPECT_EQ(TCalcSizeThread::Scan(t("home"), 15000, nullptr), std::optional<int64_t>(150));
    EXPECT_EQ(TCalcSizeThread::Scan(t("home/"), 15000, nullptr), std::optional<int64_t>(150));
    EXPECT_EQ(TCalcSizeThread::Scan(t("none"), 15000, nullptr), std::nullopt);

    // Past the time limit (checked every 20 entries) or cancelled: unknown.
    for (int i = 0; i < 45; ++i)
        Write(t("many/f" + std::to_string(i)), "x");
    // A limit of -1 is already spent, and 45 entries pass the check made every 20 entries.
    EXPECT_EQ(TCalcSizeThread::Scan(t("many"), -1, nullptr), std::nullopt);
    std::atomic<bool> cancel{true};
    // The cancel flag is set before the scan starts, so it stops at its first check.
    EXPECT_EQ(TCalcSizeThread::Scan(t("many"), 15000, &cancel), std::nullopt);
}

TEST(CalcSize, ReportsOnTheContextThreadAndNotAfterItWent)
{
    pellom::testsupport::EnsureApp();
    Tmp t;
    Write(t("h/a"), "12345");
    QObject context;
    std::optional<int64_t> got;
    double id = 0;
    bool called = false;
    // The id 45000.5 is handed back unchanged as a double, together with the 5-byte total.
    TCalcSizeThread::Start(&context, 45000.5, t("h"), [&](double s, std::optional<int64_t> total) {
        called = true;
        id = s;
        got = total;
    });
    ASSERT_TRUE(WaitUntil([&] { return called; }));
    EXPECT_EQ(id, 45000.5);
    EXPECT_EQ(got, std::optional<int64_t>(5));

    bool lateCall = false;
    {
        // This context is destroyed before its scan can report, so the callback must never run.
        QObject gone;
        TCalcSizeThread::Start(&gone, 1, t("h"), [&](double, std::optional<int64_t>) { lateCall = true; });
    }
    auto cancelled =
        TCalcSizeThread::Start(&context, 2, t("h"), [&](double, std::optional<int64_t>) { lateCall = true; });
    // Start returns the scan's shared cancel flag; setting it after the start still drops the
    // report.
    cancelled->store(true);
    // The scans run on the global pool and post their results: once the
    // pool is idle, one pass of the queue delivers whatever was posted.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    // Posted results are first delivered, then any events they queue are processed, before
    // lateCall is checked.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(lateCall);
}

// A scan that reports after the thread that started it has ended (the
// program's end with a scan still under way): its relay and the report
// are freed, never left behind.
TEST(CalcSize, AReportAfterItsThreadEndedIsFreed)
{
    pellom::testsupport::EnsureApp();
    Tmp t;
    Write(t("h/a"), "12345");
    // Every worker of the pool held, so the scan runs only after the end.
    QThreadPool* pool = QThreadPool::globalInstance();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> holding{0};
    // Every worker of the pool is blocked on the condition variable, so the scan queued below
    // can't start until release is set.
    for (int i = 0; i < pool->maxThreadCount(); ++i)
        pool->start([&] {
            ++holding;
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return release; });
        });
    ASSERT_TRUE(WaitUntil([&] { return holding.load() == pool->maxThreadCount(); }));

    QThread thread;
    thread.start();
    // The context lives on the extra thread and is deleted through deleteLater once that thread
    // finishes.
    auto* context = new QObject;
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    // The callback holds a copy of token; a use count of 1 at the end shows that copy, and
    // whatever held it, was destroyed.
    auto token = std::make_shared<int>(0);
    bool called = false;
    QMetaObject::invokeMethod(
        context,
        [&, token] {
            TCalcSizeThread::Start(context, 7, t("h"), [&called, token](double, std::optional<int64_t>) { called = true; });
        },
        Qt::BlockingQueuedConnection);
    // The thread ends while the pool is still held, so the scan reports only after its thread is
    // gone.
    thread.quit();
    ASSERT_TRUE(thread.wait(30000));
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(pool->waitForDone(30000));
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(called);
    EXPECT_EQ(token.use_count(), 1); // nothing holds the report any more
}

TEST(ZipJob, ZipsThreeFilesAndUnzipsThemBack)
{
    Tmp t;
    Write(t("u/one.txt"), "1");
    Write(t("u/two.txt"), "22");
    Write(t("u/sub/three.txt"), "333");
    Write(t("u/skip.bin"), "b");
    Write(t("outside/secret.txt"), "s");
    fs::create_symlink(t("outside/secret.txt"), t("u/link.txt"));

    TZipJob job;
    job.ZipFile = t("u/pack.zip");
    job.FileList = {t("u/*.txt")};
    job.RootFolder = t("u");
    job.StorePaths = job.RelativePaths = job.Recurse = true;
    std::vector<std::string> lines;
    auto progress = [&](const std::string& l) { lines.push_back(l); };
    // With Recurse the mask *.txt also reaches sub/three.txt; skip.bin is left out by the mask,
    // and link.txt, a link leading outside, is not among the zipped files.
    EXPECT_EQ(TZipControlThread::Run(job, progress, nullptr), "226 ZIP succeeded, 3 files zipped.");
    EXPECT_EQ(lines, (std::vector<std::string>{"226-Zipped one.txt", "226-Zipped three.txt", "226-Zipped two.txt"}));

    TZipJob none = job;
    none.FileList = {t("u/*.nothing")};
    none.ZipFile = t("u/empty.zip");
    // A mask that matches nothing still gives a 226 reply, with a warning in place of a count.
    EXPECT_EQ(TZipControlThread::Run(none, progress, nullptr), "226 WARNING> NO files zipped.");

    fs::create_directory(t("dest"));
    TZipJob unzip;
    unzip.Mode = 1;
    unzip.ZipFile = t("u/pack.zip");
    unzip.FileList = {"*.*"};
    unzip.DestFolder = t("dest");
    lines.clear();
    int64_t written = 0;
    EXPECT_EQ(TZipControlThread::Run(unzip, progress, nullptr, &written), "226 UNZIP succeeded, 3 files un-zipped.");
    // written totals the extracted bytes: 1 + 2 + 3 = 6.
    EXPECT_EQ(written, 6);
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(Read(t("dest/sub/three.txt")), "333");

    // A quota (room left, bytes of the account already counted): the
    // count ends with what the extracted files add, nothing for a refusal.
    struct Case {
        std::vector<std::string> masks;
        int64_t limit; // -1: no quota
        std::string reply;
        int64_t counted;
    } cases[] = {
        {{"*.doc"}, -1, "226 WARNING> NO files unzipped.", 0},
        {{"two.txt"}, -1, "226 UNZIP succeeded, 1 files un-zipped.", 0},
        {{"*.*"}, 2, "451 UNZIP failed with: Maximum quota of 7 MB exceeded", 1},
        {{"*.*"}, 100, "226 UNZIP succeeded, 3 files un-zipped.", 6},
    };
    // With a room of 2 bytes, the unzip is refused and the count ends at 1; with 100 all three
    // files fit and the count ends at 6; without a draw nothing is counted.
    for (const auto& k : cases) {
        fs::remove_all(t("dest"));
        fs::create_directory(t("dest"));
        TZipJob j = unzip;
        j.FileList = k.masks;
        auto count = std::make_shared<TQuotaCount>();
        count->Set(0);
        if (k.limit >= 0)
            j.Quota = std::make_shared<TQuotaDraw>(count, k.limit);
        // QuotaMB shows up in the refusal text as "7 MB".
        j.QuotaMB = 7;
        EXPECT_EQ(TZipControlThread::Run(j, progress, nullptr), k.reply);
        // The job's draw is released before the count is read.
        j.Quota.reset();
        EXPECT_EQ(count->Used(), k.counted) << k.reply;
    }

    // The file begins with a zip local header signature but holds no archive, so the unzip must
    // fail with the "451" prefix.
    Write(t("bad.zip"), "PK\x03\x04 this is not really an archive");
    unzip.ZipFile = t("bad.zip");
    std::string r = TZipControlThread::Run(unzip, progress, nullptr);
    EXPECT_EQ(r.rfind("451 UNZIP failed with: ", 0), 0u) << r;
    // t("") is the test's root folder, so the failure reply must not contain any path below it.
    EXPECT_EQ(r.find(t("")), std::string::npos);
}

TEST(ZipJob, UnzipWritesNothingOutsideTheDestination)
{
    Tmp t;
    fs::create_directories(t("area/dest"));
    // Entries that climb out, an absolute path, a drive-letter name, a symbolic link entry aimed
    // at area and short.lnk are all skipped; only ok/fine.txt is written.
    MakeArchive(t("evil.zip"), {
                                   {"../x", "escaped", 0},
                                   {"../../y", "escaped", 0},
                                   {"/tmp/abs-" + std::to_string(::getpid()), "escaped", 0},
                                   {"sub/../../z", "escaped", 0},
                                   {"c:\\w", "escaped", 0},
                                   {"s", t("area"), 0120777}, // a symbolic link entry
                                   {"short.lnk", "L", 0},
                                   {"ok/fine.txt", "fine", 0},
                               });
    TZipJob j;
    j.Mode = 1;
    j.ZipFile = t("evil.zip");
    j.FileList = {"*.*"};
    j.DestFolder = t("area/dest");
    std::vector<std::string> lines;
    EXPECT_EQ(TZipControlThread::Run(
                  j, [&](const std::string& l) { lines.push_back(l); }, nullptr),
              "226 UNZIP succeeded, 1 files un-zipped.");
    EXPECT_EQ(lines, std::vector<std::string>{"226-Unzipped fine.txt"});
    EXPECT_EQ(Read(t("area/dest/ok/fine.txt")), "fine");
    std::vector<std::string> found;
    // The whole test tree is listed to prove that no stray file or folder appeared anywhere.
    for (auto& e : fs::recursive_directory_iterator(t("")))
        found.push_back(e.path().lexically_relative(t("")).string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{"area", "area/dest", "area/dest/ok", "area/dest/ok/fine.txt", "evil.zip"}));
    EXPECT_FALSE(fs::exists("/tmp/abs-" + std::to_string(::getpid())));

    // A link already inside the destination is not walked through.
    fs::create_directories(t("outside"));
    // The archive's ok2/file.txt would land in outside through this link, so the entry is refused
    // and outside stays empty.
    fs::create_directory_symlink(t("outside"), t("area/dest/ok2"));
    MakeArchive(t("through.zip"), {{"ok2/file.txt", "x", 0}});
    j.ZipFile = t("through.zip");
    EXPECT_EQ(TZipControlThread::Run(
                  j, [](const std::string&) {}, nullptr),
              "226 WARNING> NO files unzipped.");
    EXPECT_TRUE(fs::is_empty(t("outside")));
}

TEST(ZipJob, ProgressThenResultOnTheContextThread)
{
    pellom::testsupport::EnsureApp();
    Tmp t;
    for (const char* n : {"a.txt", "b.txt", "c.txt"})
        Write(t(std::string("u/") + n), n);
    QObject context;
    std::vector<std::string> seen;
    bool done = false;
    TZipJob job;
    job.ZipFile = t("u/z.zip");
    job.FileList = {t("u/*.*")};
    job.RootFolder = t("u");
    // The id 7 is passed to every progress call, and the result arrives after the three progress
    // lines.
    TZipControlThread::Start(
        &context, 7, job,
        [&](double id, const std::string& l) {
            EXPECT_EQ(id, 7);
            seen.push_back(l);
        },
        [&](double, const std::string& r, int64_t) {
            seen.push_back(r);
            done = true;
        });
    ASSERT_TRUE(WaitUntil([&] { return done; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"226-Zipped a.txt", "226-Zipped b.txt", "226-Zipped c.txt",
                                              "226 ZIP succeeded, 3 files zipped."}));
}
