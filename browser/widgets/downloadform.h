// TDownLoadForm: saves one URL to a file while it shows progress, rate and
// time left; closes itself when the download has ended in any way.
#pragma once
#include "browser/downloads.h"

#include <QDialog>
#include <functional>

class QLabel;
class QPushButton;

namespace pellom::browser {

class TDownLoadForm : public QDialog {
    Q_OBJECT
public:
    explicit TDownLoadForm(QWidget* parent = nullptr);
    QString URL, FileName, Proxy, ProxyPort;
    QString Cookie; // sent with the request
    QList<QPair<QByteArray, QByteArray>> Headers;
    qint64 MaxBytes = 0; // a larger file fails; 0: no limit
    int TransferTimeoutMs = 30000; // nothing received for this long fails it
    // Shows a failed download's reason; a message box unless replaced.
    std::function<void(QWidget*, const QString&)> ShowError;
    bool Succeeded() const { return succeeded_; }
    qint64 BytesReceived() const { return job_ ? job_->Received() : 0; }
    QLabel* Status = nullptr;
    QLabel* TimeLeft = nullptr;
    QPushButton* CancelButton = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void StartDownload();
    DownloadJob* job_ = nullptr;
    bool started_ = false;
    bool succeeded_ = false;
};

} // namespace pellom::browser
