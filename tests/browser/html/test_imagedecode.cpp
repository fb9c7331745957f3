// Images judged by their header and decoded off the window's thread.
#include "browser/html/imagedecode.h"
#include "html_env.h"
#include "tests/support/hostile_pages.h"
#include <QBuffer>
#include <QImageWriter>
#include <gtest/gtest.h>

using namespace pellom;

namespace {

QByteArray Jpeg(const QImage& img, bool progressive)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    QImageWriter w(&b, "jpeg");
    w.setProgressiveScanWrite(progressive);
    w.write(img);
    return out;
}

TEST(JpegScans, CountedBySegmentsNotByBytes)
{
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(QColor(20, 140, 200));
    const QByteArray baseline = Jpeg(img, false), progressive = Jpeg(img, true);
    // An application segment holding a whole JPEG (a thumbnail), scans and
    // all, right after the start: its markers are no scans of this image.
    QByteArray thumb = "\xFF\xE1";
    const QByteArray inner = pellom::testsupport::ScansJpeg(3000).left(60000);
    thumb += char(((inner.size() + 2) >> 8) & 0xFF);
    thumb += char((inner.size() + 2) & 0xFF);
    const QByteArray many = pellom::testsupport::ScansJpeg(3000);
    struct Case {
        const char* name;
        QByteArray data;
        int stopAfter, scans;
    } cases[] = {
        {"baseline", baseline, 100, 1},
        {"progressive", progressive, 100, int(progressive.count("\xFF\xDA"))},
        {"thumbnail", baseline.left(2) + thumb + inner + baseline.mid(2), 100, 1},
        {"3000 scans", many, 100, 101},
        {"3000 scans counted", many, 5000, 3000},
        {"cut in a length", baseline.left(baseline.indexOf("\xFF\xDA") + 3), 100, 0},
        {"cut in the data", baseline.left(baseline.indexOf("\xFF\xDA") + 30), 100, 1},
        {"png", pellom::testsupport::DotPng(), 100, 0},
        {"empty", QByteArray(), 100, 0},
        {"start only", QByteArray("\xFF\xD8"), 100, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(html::JpegScanCount(c.data, c.stopAfter), c.scans) << c.name;
    }
    EXPECT_GT(progressive.count("\xFF\xDA"), 1);
    // The header alone says what a decode would cost.
    EXPECT_TRUE(html::ReadImageHeader(many).refused);
    EXPECT_FALSE(html::ReadImageHeader(pellom::testsupport::ScansJpeg(90)).refused);
    EXPECT_EQ(html::ReadImageHeader(many).size, QSize(1200, 900));
}

TEST(ImageDecodes, StoppedOnesNeverAnswerAndLaterOnesRun)
{
    testhtml::EnsureGuiApp();
    QObject receiver;
    const QByteArray jpeg = pellom::testsupport::ScansJpeg(90);
    int answered = 0;
    std::vector<html::ImageDecodeTicket> tickets;
    for (int i = 0; i < 6; ++i)
        tickets.push_back(html::StartImageDecode(jpeg, 1200 * 900, &receiver, [&](QImage) { ++answered; }));
    // Cancelled before it ran, cancelled while running or queued, stopped:
    // none of them answers, and no thread is left.
    html::CancelImageDecode(tickets[0]);
    html::StopImageDecodes();
    EXPECT_EQ(html::ImageDecodesUnderWay(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, 0);

    // After the stop, decodes run again; one past its pixels fails.
    QImage got, small;
    bool refused = false, done = false;
    html::StartImageDecode(jpeg, 1200 * 900 - 1, &receiver, [&](QImage img) {
        small = img;
        refused = true;
    });
    html::StartImageDecode(jpeg, 1200 * 900, &receiver, [&](QImage img) {
        got = img;
        done = true;
    });
    EXPECT_TRUE(pellom::testsupport::WaitUntil([&] { return done && refused; }, 60000));
    EXPECT_EQ(got.size(), QSize(1200, 900));
    EXPECT_TRUE(small.isNull());

    // A receiver gone before the answer: nothing is called.
    bool late = false;
    {
        QObject gone;
        html::StartImageDecode(jpeg, 1200 * 900, &gone, [&](QImage) { late = true; });
    }
    EXPECT_TRUE(pellom::testsupport::WaitUntil([&] { return html::ImageDecodesUnderWay() == 0; }, 60000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(late);
}

} // namespace
