/*
 * Decodes images on two worker threads shared by the whole program, and counts JPEG scans so a
 * header check can refuse images too costly to decode. StartImageDecode packs the bytes, pixel cap
 * and callback into a shared ticket and queues it in the pool. A worker decodes it through a
 * buffer that stops reading once the ticket is cancelled, then posts the image to the
 * application's thread. There the callback runs only if the receiver still lives and nothing
 * cancelled the ticket. StopImageDecodes cancels everything and joins the threads, and also runs
 * when the application object ends.
 */
#include "browser/html/imagedecode.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pellom::html {

// Walks the marker segments after the start-of-image marker and counts start-of-scan (0xDA)
// segments. Data not starting with 0xFF 0xD8 counts 0. It returns as soon as the count passes
// stopAfter, so a larger result only means "more than stopAfter".
int JpegScanCount(const QByteArray& data, int stopAfter)
{
    const auto* b = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype n = data.size();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return 0;
    int scans = 0;
    qsizetype i = 2;
    while (i + 1 < n) {
        if (b[i] != 0xFF) {
            ++i; // garbage between segments
            continue;
        }
        const unsigned char m = b[i + 1];
        if (m == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (m == 0xD9)
            break;
        // These markers carry no length field, so only their two bytes are skipped.
        if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        if (i + 3 >= n)
            break;
        // The big-endian length includes its own two bytes; a segment at i=2 with length 16 moves
        // i to 20.
        const int length = (b[i + 2] << 8) | b[i + 3];
        if (length < 2)
            break;
        i += 2 + length;
        if (m != 0xDA)
            continue;
        if (++scans > stopAfter)
            return scans;
        // The entropy-coded data: a 0xFF in it is followed by 0x00 or a
        // restart marker; anything else is the next segment.
        while (i + 1 < n && !(b[i] == 0xFF && b[i + 1] != 0x00 && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7)))
            ++i;
    }
    return scans;
}

ImageHeader ReadImageHeader(const QByteArray& data)
{
    ImageHeader h;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    h.size = reader.size();
    // Only the header is read for the size, which is invalid when the format is unknown; non-JPEG
    // data counts no scans and is never refused here.
    h.refused = JpegScanCount(data) > kMaxJpegScans;
    return h;
}

// The ticket shared by the caller, the pool and the posted answer. cancelled is read without the
// lock by the buffer, while mutex keeps done and cancelled consistent between a cancel and a
// delivery.
class ImageDecode {
public:
    QByteArray data;
    qint64 maxPixels = 0;
    std::function<void(QImage)> done;
    std::atomic<bool> cancelled{false};
    std::mutex mutex;           // a cancel against an answer on its way
    QPointer<QObject> receiver; // read on its own thread only
};

namespace {

// Reads stop once the decode is cancelled: the decoder sees the end of
// its data and gives up at once.
class CancellableBuffer : public QBuffer {
public:
    explicit CancellableBuffer(const std::atomic<bool>& cancelled) : cancelled_(cancelled) { }

protected:
    // Returning -1 reports a read error. Capping each read at 64 KiB means a cancel is noticed
    // within one chunk.
    qint64 readData(char* out, qint64 max) override
    {
        if (cancelled_.load())
            return -1;
        return QBuffer::readData(out, std::min<qint64>(max, 64 * 1024));
    }

private:
    const std::atomic<bool>& cancelled_;
};

class Decoders {
public:
    static constexpr int kThreads = 2;

    Decoders()
    {
        // The image plugins' registry exists before this object does, so
        // it is still there when this one ends (static objects end in the
        // reverse order of their making).
        QImageReader::supportedImageFormats();
    }
    ~Decoders() { Stop(); }

    // Threads start on the first Add, and again after Stop has emptied threads_. underWay_ counts
    // queued plus running decodes.
    void Add(const ImageDecodeTicket& t)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(t);
        ++underWay_;
        if (threads_.empty())
            for (int i = 0; i < kThreads; ++i)
                threads_.emplace_back([this] { Run(); });
        wake_.notify_one();
    }

    // Only a queued ticket is removed here; a running one finishes, and Deliver drops its image
    // because cancelled is set.
    void Cancel(const ImageDecodeTicket& t)
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find(queue_.begin(), queue_.end(), t);
        if (it != queue_.end()) {
            queue_.erase(it);
            --underWay_;
        }
    }

    // The threads are moved out under the lock but joined outside it, since a worker needs the
    // mutex to finish its decode. Clearing stopping_ afterwards lets a later Add start new
    // threads.
    void Stop()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const ImageDecodeTicket& t : queue_)
                t->cancelled = true;
            underWay_ -= int(queue_.size());
            queue_.clear();
            for (const ImageDecodeTicket& t : running_)
                t->cancelled = true;
            threads.swap(threads_);
            wake_.notify_all();
        }
        for (std::thread& th : threads)
            th.join();
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }

    int UnderWay()
    {
        std::lock_guard lock(mutex_);
        return underWay_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<ImageDecodeTicket> queue_;
    std::vector<ImageDecodeTicket> running_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    int underWay_ = 0;

    void Run()
    {
        for (;;) {
            ImageDecodeTicket t;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_)
                    return;
                t = queue_.front();
                queue_.pop_front();
                running_.push_back(t);
            }
            QImage image = Decode(*t);
            {
                std::lock_guard lock(mutex_);
                std::erase(running_, t);
                --underWay_;
            }
            Deliver(t, std::move(image));
        }
    }

    static QImage Decode(ImageDecode& t)
    {
        if (t.cancelled)
            return {};
        CancellableBuffer buffer(t.cancelled);
        buffer.setData(t.data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // The allocator's own cap, should a decoder allocate more than
        // the header said.
        reader.setAllocationLimit(int(std::max<qint64>(1, t.maxPixels * 4 >> 20) + 1));
        const QSize size = reader.size();
        // Checked from the header before any pixel is decoded.
        if (!size.isValid() || qint64(size.width()) * size.height() > t.maxPixels)
            return {};
        QImage img = reader.read();
        // Checked again because the decoded image may differ from the size the header announced.
        if (t.cancelled || qint64(img.width()) * img.height() > t.maxPixels)
            return {};
        return img;
    }

    static void Deliver(const ImageDecodeTicket& t, QImage image)
    {
        // While this lock is held, a CancelImageDecode either has already finished or waits until
        // the post is made. The posted lambda checks again on the receiver's thread.
        std::lock_guard lock(t->mutex);
        // Posted to the application (it outlives any receiver); the
        // receiver is looked at on its own thread.
        QCoreApplication* app = QCoreApplication::instance();
        if (t->cancelled || !app)
            return;
        QMetaObject::invokeMethod(
            app,
            [t, image = std::move(image)]() mutable {
                std::function<void(QImage)> done;
                {
                    std::lock_guard lock(t->mutex);
                    if (t->cancelled || !t->receiver)
                        return;
                    // done is moved out and cleared, so the callback runs at most once, and it
                    // runs outside the lock.
                    done = std::move(t->done);
                    t->done = nullptr;
                }
                if (done)
                    done(std::move(image));
            },
            Qt::QueuedConnection);
    }
};

Decoders& Pool()
{
    // Made on first use; being a static, it is destroyed at program exit, where its destructor
    // stops the threads.
    static Decoders pool;
    return pool;
}

} // namespace

ImageDecodeTicket StartImageDecode(QByteArray data, qint64 maxPixels, QObject* receiver,
                                   std::function<void(QImage)> done)
{
    auto t = std::make_shared<ImageDecode>();
    t->data = std::move(data);
    t->maxPixels = maxPixels;
    t->done = std::move(done);
    t->receiver = receiver;
    Decoders& pool = Pool();
    // Registers the post routine once, on the first decode.
    static const bool routine = [] {
        // Also when the application object ends before the program does.
        qAddPostRoutine([] { StopImageDecodes(); });
        return true;
    }();
    (void)routine;
    pool.Add(t);
    return t;
}

void CancelImageDecode(const ImageDecodeTicket& ticket)
{
    if (!ticket)
        return;
    {
        // The lock keeps done from being cleared while a posted answer is moving it out.
        std::lock_guard lock(ticket->mutex);
        ticket->cancelled = true;
        ticket->done = nullptr;
    }
    Pool().Cancel(ticket);
}

void StopImageDecodes()
{
    Pool().Stop();
}

int ImageDecodesUnderWay()
{
    return Pool().UnderWay();
}

} // namespace pellom::html
