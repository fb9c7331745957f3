// Image decoding off the window's thread: a decode runs on one of two
// threads of this unit's own, can be cancelled (it then stops reading its
// data), and hands its image back on the thread of the object that asked.
// Everything a decode may cost is judged from the image's header first.
#pragma once
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <functional>
#include <memory>

class QObject;

namespace pellom::html {

// Scans of a progressive JPEG past this many are not decoded (each scan
// costs a pass over all of the image's coefficients).
constexpr int kMaxJpegScans = 100;

// The scans (start-of-scan markers) of a JPEG stream, counted by walking
// its segments: markers inside other segments (an embedded thumbnail) don't
// count. Counting stops past stopAfter. 0 for data that is no JPEG.
int JpegScanCount(const QByteArray& data, int stopAfter = kMaxJpegScans);

// What the header says, read without decoding a pixel: size invalid when
// it can't be read; refused when the stream is too costly to decode.
struct ImageHeader {
    QSize size;
    bool refused = false;
};
ImageHeader ReadImageHeader(const QByteArray& data);

class ImageDecode;
using ImageDecodeTicket = std::shared_ptr<ImageDecode>;

// Decodes data (at most maxPixels) in the background; done gets the image
// (null when it failed) on the application's thread, unless the decode was
// cancelled or receiver is gone first.
ImageDecodeTicket StartImageDecode(QByteArray data, qint64 maxPixels, QObject* receiver,
                                   std::function<void(QImage)> done);
// After this, done is never called; a decode under way stops reading.
void CancelImageDecode(const ImageDecodeTicket& ticket);
// Cancels every decode and waits for the threads to end; later decodes
// start them anew. Also run when the program exits.
void StopImageDecodes();
// Decodes queued or running, for tests.
int ImageDecodesUnderWay();

} // namespace pellom::html
