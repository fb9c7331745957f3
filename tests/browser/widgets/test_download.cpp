// The download dialog against a loopback server: a whole document lands
// under the chosen name; a failed or cancelled one leaves nothing there
// (and an older file in its place stays as it was).
#include "browser_env.h"
#include "browser/widgets/downloadform.h"
#include "http_fixture.h"
#include "tests/support/temp_folder.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace pellom::browser;
using pellom::browsertest::App;
using pellom::browsertest::HttpFixture;
using pellom::testsupport::ReadFile;
using pellom::testsupport::TempFolder;
using pellom::testsupport::WriteFile;

namespace {

struct Outcome {
    bool ok = false;
    QString error, status, timeLeft;
};

// Runs the dialog modally; cancelWhen is checked on every progress update.
Outcome RunDownload(const QString& url, const std::string& target, bool cancelAfterFirstBlock = false,
                    qint64 maxBytes = 0, int timeoutMs = 30000)
{
    TDownLoadForm form;
    form.URL = url;
    form.FileName = QString::fromStdString(target);
    form.MaxBytes = maxBytes;
    form.TransferTimeoutMs = timeoutMs;
    Outcome out;
    // The hook replaces error reporting so the text can be checked afterwards; each call
    // overwrites it, so only the last message is kept.
    form.ShowError = [&](QWidget*, const QString& text) { out.error = text; };
    if (cancelAfterFirstBlock) {
        auto* poll = new QTimer(&form);
        QObject::connect(poll, &QTimer::timeout, &form, [&form, poll] {
            // The click waits until at least one byte has arrived, so the cancel lands
            // mid-transfer. The timer stops first so a later tick cannot click a second time.
            if (form.BytesReceived() > 0) {
                poll->stop();
                pellom::browsertest::Shot(form, QStringLiteral("download"));
                form.CancelButton->click();
            }
        });
        poll->start(10);
    }
    // exec runs a local event loop until the dialog closes. The poll timer and the loopback
    // replies are both served inside it.
    form.exec();
    // Status and time-left are read from the labels after the dialog has closed, so they hold the
    // final texts.
    out.ok = form.Succeeded();
    out.status = form.Status->text();
    out.timeLeft = form.TimeLeft->text();
    return out;
}

} // namespace

TEST(DownloadForm, OutcomesLeaveOnlyWholeFiles)
{
    App();
    HttpFixture http;
    // All successful cases are checked against this 300000-byte length.
    const QByteArray body(300000, 'x');
    http.replies["/whole.zip"] = HttpFixture::Ok(body);
    http.replies["/nolength.log"] = HttpFixture::Ok(body, false);
    http.replies["/short.zip"] = HttpFixture::Ok(body).chopped(1000); // connection ends early
    http.replies["/stall.log"] = HttpFixture::Ok(body).chopped(1000); // and stays open, silent
    TempFolder dir;
    struct Case {
        const char* path;
        bool ok;
        bool withOldFile;
        qint64 cap = 0;          // a larger file fails
        int timeoutMs = 30000;   // silence this long fails
        const char* error = nullptr;
    } cases[] = {
        {"/whole.zip", true, true},
        {"/nolength.log", true, false},
        {"/missing.zip", false, true},
        {"/missing.zip", false, false},
        {"/short.zip", false, false},
        {"/whole.zip", false, true, 100000, 30000, "The file is larger than 0 MB: not downloaded"},
        {"/nolength.log", false, false, 100000, 30000, "The file is larger than 0 MB: not downloaded"},
        {"/nolength.log", true, false, 300000},
        {"/stall.log", false, true, 0, 300, "The server sent nothing for 0.3 seconds"},
    };
    // Each case writes to its own numbered file, so a leftover from one case cannot pass or fail
    // the next.
    int n = 0;
    for (const Case& c : cases) {
        const std::string target = dir("out" + std::to_string(++n) + ".bin");
        // The old contents must survive every failed case that has them, and be replaced by the
        // whole body on success.
        if (c.withOldFile)
            WriteFile(target, "older file");
        const Outcome o = RunDownload(http.Url(QString::fromLatin1(c.path)), target, false, c.cap, c.timeoutMs);
        // Only cases that carry an expected text compare it exactly. The others only require some
        // error text.
        if (c.error) {
            EXPECT_EQ(o.error.toStdString(), c.error) << c.path;
        }
        EXPECT_EQ(o.ok, c.ok) << c.path << " " << o.error.toStdString();
        if (c.ok) {
            EXPECT_EQ(ReadFile(target).size(), size_t(body.size())) << c.path;
            EXPECT_TRUE(o.error.isEmpty());
        } else {
            EXPECT_FALSE(o.error.isEmpty()) << c.path;
            // A refusal names its status; a body cut short is no "200 OK".
            EXPECT_EQ(o.error.startsWith(QLatin1String("404")), std::string(c.path) == "/missing.zip")
                << c.path << " " << o.error.toStdString();
            EXPECT_FALSE(o.error.startsWith(QLatin1String("200"))) << c.path << " " << o.error.toStdString();
            // On failure the target must hold exactly what was there before: the old text, or
            // nothing at all.
            EXPECT_EQ(ReadFile(target), c.withOldFile ? "older file" : "") << c.path;
            EXPECT_EQ(QFile::exists(QString::fromStdString(target)), c.withOldFile) << c.path;
        }
        // Without a length header the remaining time cannot be computed, so either "unknown" or an
        // empty label is accepted.
        if (std::string(c.path) == "/nolength.log") {
            EXPECT_TRUE(o.timeLeft == "unknown" || o.timeLeft.isEmpty()) << o.timeLeft.toStdString();
        }
    }
    // After every case has run, no file name in the folder may contain ".part", so no partial data
    // is left beside the targets.
    EXPECT_FALSE(QDir(QString::fromStdString(dir.path)).entryList(QDir::Files).join(' ').contains(".part"));
}

TEST(DownloadForm, CancelDuringTheTransferLeavesNoFile)
{
    App();
    HttpFixture http;
    // The 200000-byte body loses 100000 bytes from the end of the reply. The transfer can never
    // complete, and the cancel click is the only way it ends.
    QByteArray stall = HttpFixture::Ok(QByteArray(200000, 'y'));
    stall.chop(100000);
    http.replies["/stall"] = stall;
    TempFolder dir;
    const Outcome o = RunDownload(http.Url(QStringLiteral("/stall")), dir("cancelled.zip"), true);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error.toStdString(), "Operation has been canceled");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir("cancelled.zip"))));
    // Hidden files are listed too, so a hidden leftover would also fail the test.
    EXPECT_TRUE(QDir(QString::fromStdString(dir.path)).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST(DownloadForm, UnwritableTargetAndUnknownProtocol)
{
    App();
    TempFolder dir;
    // No server is needed here; the scheme alone is rejected and named in the message.
    Outcome o = RunDownload(QStringLiteral("gopher://h/x.zip"), dir("x.zip"));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error.toStdString(), "Unsupported protocol: gopher");
    HttpFixture http;
    http.replies["/a.zip"] = HttpFixture::Ok("abc");
    // The parent folder does not exist, so the target cannot be created even though the server
    // would answer.
    o = RunDownload(http.Url(QStringLiteral("/a.zip")), "/nonexistent/folder/a.zip");
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.error.startsWith("Cannot create")) << o.error.toStdString();

    // The dialog's look with its progress texts (a loopback transfer is
    // over before they show).
    TDownLoadForm look;
    const auto t = FormatDownloadProgress(2000000, 3500000, 4000);
    // The helper's result is tested like an optional before use; ASSERT stops the test rather than
    // dereferencing an empty result.
    ASSERT_TRUE(t);
    look.Status->setText(t->status);
    look.TimeLeft->setText(t->timeLeft);
    look.adjustSize(); // not shown: showing starts a download
    pellom::browsertest::Shot(look, QStringLiteral("download"));
}
