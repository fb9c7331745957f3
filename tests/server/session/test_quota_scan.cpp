// A session whose quota total could not be scanned: it adds nothing until a
// new scan, started by the next attempt, has succeeded.
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"
#include "server/session/handlers.h"
#include "tests/support/qt_app.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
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

TEST(QuotaCount, ParallelWritersNeverTakeMoreThanTheLimit)
{
    auto count = std::make_shared<TQuotaCount>();
    count->Set(0);
    std::atomic<int> granted{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&] {
            TQuotaDraw draw(count, 10000);
            for (int i = 0; i < 1000; ++i)
                if (draw.Take(7))
                    ++granted;
        });
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(granted.load(), 10000 / 7);
    EXPECT_EQ(count->Used(), 10000 / 7 * 7);
}

// A size scan that overlaps a writer can't tell which of its bytes it saw:
// the count must stay on the safe side, and only a quiet scan sets it.
TEST(QuotaCount, ScanOverlappingAWriterNeverLowersTheCount)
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
        {"later scan with a writer, more on disk", true, true, 5000, 5000, false},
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
            EXPECT_EQ(draw.Take(300), c.knownBefore);
        }
        EXPECT_EQ(count.ScanDone(mark, c.total), c.exact);
        EXPECT_EQ(count.Used(), c.expected);
    }
}
