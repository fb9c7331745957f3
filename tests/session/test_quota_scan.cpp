// A session whose quota total could not be scanned: it adds nothing until a
// new scan, started by the next attempt, has succeeded.
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"
#include "server/session/handlers.h"
#include "tests/support/qt_app.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include "file_fixture.h"

#include <gtest/gtest.h>

using namespace pellom;

namespace {

bool SpinUntil(const std::function<bool()>& done, int ms = 10000)
{
    return pellom::testsupport::WaitUntil(done, ms);
}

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
    conn.Quota = 1;

    h.QuotaScanTimeoutMs = -1; // always out of time
    h.StartQuotaScan(&conn, home.path);
    ASSERT_TRUE(SpinUntil([&] { return !conn.QuotaScanning; }));
    EXPECT_TRUE(conn.QuotaUnknown);

    // Every attempt while unknown is refused and starts one new scan.
    h.QuotaScanTimeoutMs = 15000;
    EXPECT_FALSE(h.QuotaKnown(&conn));
    EXPECT_TRUE(conn.QuotaScanning);
    EXPECT_FALSE(h.QuotaKnown(&conn));
    ASSERT_TRUE(SpinUntil([&] { return !conn.QuotaScanning; }));
    EXPECT_FALSE(conn.QuotaUnknown);
    EXPECT_EQ(conn.QuotaStatus, 4000);
    EXPECT_TRUE(h.QuotaKnown(&conn));

    server.UnregisterClient(&conn);
}
