// Downloads of the browser: where a log link lands, the progress texts of
// the download dialog, and the download itself (nothing is left under the
// chosen name unless the whole document arrived).
#pragma once
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;
class QTimer;

namespace pellom::browser {

// Where the save dialogs of downloads and images start: the user's
// download folder (home when the desktop names none).
QString DownloadFolder();
// A file name from the last path segment of url (percent escapes decoded):
// only letters, digits, '.', '-' and '_' stay, others become '_', leading
// dots go; fallback when nothing is left.
QString SanitisedFileName(const QString& url, const QString& fallback);
// folder + "/" + a sanitised name that ends in ".log"; always inside folder.
QString LogDownloadTarget(const QString& url, const QString& folder);
// Logs larger than this are not downloaded (nothing is left of them).
constexpr qint64 kMaxLogDownloadBytes = qint64(64) << 20;

struct DownloadProgressText {
    QString status;   // "1953k of 3417k (at 500.0k/sec)"
    QString timeLeft; // "00:00:03"
};
// The dialog's texts after received of total bytes (total < 0: unknown) in
// elapsedMs; nullopt while nothing can be computed yet.
std::optional<DownloadProgressText> FormatDownloadProgress(qint64 received, qint64 total, qint64 elapsedMs);

// One download of url into target. finished() comes once; on failure or
// cancel the target is untouched (an older file there stays).
class DownloadJob : public QObject {
    Q_OBJECT
public:
    DownloadJob(QString url, QString target, QString proxyHost, QString proxyPort, QObject* parent = nullptr);
    // Cookie header value sent with the request (the browser's cookies).
    QString Cookie;
    // Further headers (Referer, Sec-Fetch-Site) sent with it.
    QList<QPair<QByteArray, QByteArray>> Headers;
    // More than this fails the download; 0: no limit.
    qint64 MaxBytes = 0;
    // Nothing received for this long fails it; 0: no limit.
    int TransferTimeoutMs = 30000;
    ~DownloadJob() override;
    void Start();
    void Cancel();
    qint64 Received() const { return received_; }
    qint64 Total() const { return total_; }
    bool Succeeded() const { return succeeded_; }
    QString ErrorText() const { return error_; }

signals:
    void progress(qint64 received, qint64 total, qint64 elapsedMs);
    void finished(bool ok, const QString& error);

private:
    void OnData();
    void OnFinished();
    void Finish(bool ok, const QString& error);

    QString url_, target_, proxyHost_, proxyPort_;
    std::unique_ptr<QNetworkAccessManager> nam_;
    QPointer<QNetworkReply> reply_;
    std::unique_ptr<QSaveFile> file_;
    QElapsedTimer clock_;
    QTimer* idle_ = nullptr;
    qint64 received_ = 0;
    qint64 total_ = -1;
    bool cancelled_ = false;
    bool tooLarge_ = false;
    bool timedOut_ = false;
    bool done_ = false;
    bool succeeded_ = false;
    QString error_;
};

} // namespace pellom::browser
