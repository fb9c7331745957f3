/*
 * Chooses where downloads land, words the download dialog's progress, and runs one download per
 * DownloadJob. Start checks the scheme, opens a QSaveFile on the target and sends a GET through
 * the job's own QNetworkAccessManager. OnData appends each block and emits progress. An idle
 * timer, restarted on headers and on each block, aborts a transfer that goes quiet. OnFinished
 * turns the reply's end, together with the cancel, size and timeout flags set along the way, into
 * one call of Finish. The file is committed only on success and discarded otherwise, so any older
 * file at the target stays.
 */
#include "browser/downloads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <cstdint>

namespace pellom::browser {

QString DownloadFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return folder.isEmpty() || !QFileInfo(folder).isDir() ? QDir::homePath() : folder;
}

QString SanitisedFileName(const QString& url, const QString& fallback)
{
    QString s = url;
    for (const QChar c : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype cut = s.indexOf(c);
        if (cut >= 0)
            s.truncate(cut);
    }
    s = s.mid(s.lastIndexOf(QLatin1Char('/')) + 1);
    s = QUrl::fromPercentEncoding(s.toUtf8());
    // Decoded separators must not lead anywhere either.
    s = s.mid(qMax(s.lastIndexOf(QLatin1Char('/')), s.lastIndexOf(QLatin1Char('\\'))) + 1);
    QString out;
    for (const QChar c : s) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '-' || u == '_';
        out += ok ? c : QLatin1Char('_');
    }
    while (out.startsWith(QLatin1Char('.')))
        out.remove(0, 1);
    out = out.left(120);
    if (out.isEmpty() || out.count(QLatin1Char('_')) + out.count(QLatin1Char('.')) == out.size())
        return fallback;
    return out;
}

QString LogDownloadTarget(const QString& url, const QString& folder)
{
    // "report.txt" becomes "report.txt.log". The sanitised name holds no separator, so filePath
    // stays inside folder.
    QString name = SanitisedFileName(url, QStringLiteral("download.log"));
    if (!name.endsWith(QLatin1String(".log"), Qt::CaseInsensitive))
        name += QLatin1String(".log");
    return QDir(folder).filePath(name);
}

std::optional<DownloadProgressText> FormatDownloadProgress(qint64 received, qint64 total, qint64 elapsedMs)
{
    if (elapsedMs <= 0 || received <= 0)
        return std::nullopt;
    // Bytes per millisecond equal thousands of bytes per second, shown as k/sec.
    const double rate = double(received) / double(elapsedMs); // bytes per ms, about k/sec
    DownloadProgressText t;
    if (total < 0) {
        t.status = QString::asprintf("%lldk of unknown (at %4.1fk/sec)", received / 1024, rate);
        t.timeLeft = QStringLiteral("unknown");
        return t;
    }
    // Time left is the remaining bytes times the whole seconds elapsed, divided by the bytes
    // received. It is computed in 128 bits so the product can't overflow, then capped at
    // INT64_MAX. Example: 2,000,000 of 3,500,000 bytes in 4000 ms gives 1,500,000 × 4 / 2,000,000
    // = 3 seconds. That shows as "00:00:03", with the status "1953k of 3417k (at 500.0k/sec)".
    // Less than one second elapsed gives 0.
    const __int128 remaining = total > received ? __int128(total - received) : 0;
    const __int128 wide = remaining * (elapsedMs / 1000) / received;
    const qint64 secs = wide > __int128(INT64_MAX) ? INT64_MAX : qint64(wide);
    t.status = QString::asprintf("%lldk of %lldk (at %4.1fk/sec)", received / 1024, total / 1024, rate);
    t.timeLeft = QString::asprintf("%2.2lld:%2.2lld:%2.2lld", secs / 3600, (secs / 60) % 60, secs % 60);
    return t;
}

DownloadJob::DownloadJob(QString url, QString target, QString proxyHost, QString proxyPort, QObject* parent)
    : QObject(parent), url_(std::move(url)), target_(std::move(target)), proxyHost_(std::move(proxyHost)),
      proxyPort_(std::move(proxyPort))
{ }

DownloadJob::~DownloadJob()
{
    // Disconnected first, so the abort's finished signal can't reach a job that is being
    // destroyed.
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
}

void DownloadJob::Start()
{
    const QUrl url(url_);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("file"))) {
        Finish(false, QStringLiteral("Unsupported protocol: ") + scheme);
        return;
    }
    // The target is opened before any network work, so an unwritable path fails at once. QSaveFile
    // writes to a temporary file until commit.
    file_ = std::make_unique<QSaveFile>(target_);
    if (!file_->open(QIODevice::WriteOnly)) {
        Finish(false, QStringLiteral("Cannot create %1: %2").arg(target_, file_->errorString()));
        return;
    }
    nam_ = std::make_unique<QNetworkAccessManager>();
    if (!proxyHost_.trimmed().isEmpty())
        nam_->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxyHost_.trimmed(), proxyPort_.toUShort()));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy); // the cookie stays with its site
    if (!Cookie.isEmpty())
        request.setRawHeader("Cookie", Cookie.toUtf8());
    for (const auto& [name, value] : Headers)
        request.setRawHeader(name, value);
    clock_.start();
    reply_ = nam_->get(request);
    // A server that goes quiet ends the download instead of holding it.
    if (TransferTimeoutMs > 0) {
        idle_ = new QTimer(this);
        idle_->setSingleShot(true);
        // The timer only sets the flag and aborts. The reply's finished signal then reaches
        // OnFinished, which reports the timeout.
        connect(idle_, &QTimer::timeout, this, [this] {
            if (!reply_ || done_)
                return;
            timedOut_ = true;
            reply_->abort();
        });
        idle_->start(TransferTimeoutMs);
    }
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
        if (idle_)
            idle_->start(TransferTimeoutMs);
        // Rate and time left are counted from the response headers on. A missing Content-Length
        // leaves total at -1, which is shown as unknown.
        clock_.restart();
        const QVariant len = reply_->header(QNetworkRequest::ContentLengthHeader);
        total_ = len.isValid() ? len.toLongLong() : -1;
    });
    connect(reply_, &QNetworkReply::readyRead, this, &DownloadJob::OnData);
    connect(reply_, &QNetworkReply::finished, this, &DownloadJob::OnFinished);
}

void DownloadJob::Cancel()
{
    cancelled_ = true;
    // With a reply, the abort ends through OnFinished. Without one (Start never got that far),
    // Finish is called directly, and done_ keeps a finished job from finishing again.
    if (reply_)
        reply_->abort();
    else if (!done_)
        Finish(false, QStringLiteral("Operation has been canceled"));
}

void DownloadJob::OnData()
{
    if (!reply_ || done_)
        return;
    const QByteArray block = reply_->readAll();
    if (block.isEmpty())
        return;
    if (idle_)
        idle_->start(TransferTimeoutMs);
    // Checked before writing, so the file never holds more than MaxBytes. A short write also
    // aborts the transfer.
    if (MaxBytes > 0 && received_ + block.size() > MaxBytes) {
        tooLarge_ = true;
        reply_->abort();
        return;
    }
    if (file_->write(block) != block.size()) {
        reply_->abort();
        return;
    }
    received_ += block.size();
    emit progress(received_, total_, clock_.elapsed());
}

void DownloadJob::OnFinished()
{
    if (!reply_ || done_)
        return;
    // Drains bytes that arrived together with the end. The reply is deleted later because this
    // runs inside its own signal.
    OnData();
    QNetworkReply* r = reply_;
    r->deleteLater();
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The job's own flags are checked first: each of those cases ended in an abort, whose network
    // error would otherwise hide the real reason.
    if (cancelled_)
        Finish(false, QStringLiteral("Operation has been canceled"));
    else if (tooLarge_)
        Finish(false, QStringLiteral("The file is larger than %1 MB: not downloaded").arg(MaxBytes >> 20));
    else if (timedOut_)
        Finish(false, QStringLiteral("The server sent nothing for %1 seconds").arg(TransferTimeoutMs / 1000.0));
    else if (r->error() != QNetworkReply::NoError)
        // A status below 400 came with a body that was cut short: the
        // transfer's own error says what went wrong, not "200 OK".
        Finish(false, status >= 400 ? QStringLiteral("%1 %2").arg(status).arg(
                                          r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
                                    : r->errorString());
    else if (file_->error() != QFileDevice::NoError)
        Finish(false, file_->errorString());
    else if (total_ >= 0 && received_ != total_ && r->rawHeader("Content-Encoding").isEmpty())
        // A connection that ends early is not always reported as an error.
        Finish(false, QStringLiteral("The transfer ended after %1 of %2 bytes").arg(received_).arg(total_));
    else if (!file_->commit())
        Finish(false, file_->errorString());
    else
        Finish(true, {});
}

void DownloadJob::Finish(bool ok, const QString& error)
{
    // done_ makes finished come at most once, whichever path calls first.
    if (done_)
        return;
    done_ = true;
    if (idle_)
        idle_->stop();
    succeeded_ = ok;
    error_ = error;
    // Discarding the temporary copy leaves any older file at the target; reset closes the file
    // either way.
    if (file_ && !ok)
        file_->cancelWriting();
    file_.reset();
    emit finished(ok, error);
}

} // namespace pellom::browser
