/*
 * Builds the download dialog and runs one DownloadJob inside its modal loop. The first show queues
 * StartDownload, which copies the form's public settings onto a new job, sends its progress to the
 * two labels and closes the dialog with Accepted or Rejected when the job finishes. Cancel asks
 * the running job to stop.
 */
#include "browser/widgets/downloadform.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace pellom::browser {

TDownLoadForm::TDownLoadForm(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("DownLoad"));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("Status:")), 0, 0);
    grid->addWidget(Status = new QLabel, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Time Left:")), 1, 0);
    grid->addWidget(TimeLeft = new QLabel, 1, 1);
    CancelButton = new QPushButton(QStringLiteral("Cancel"));
    grid->addWidget(CancelButton, 2, 0, 1, 2, Qt::AlignHCenter);
    grid->setColumnStretch(1, 1);
    Status->setMinimumWidth(260);
    ShowError = [](QWidget* w, const QString& text) { QMessageBox::warning(w, QStringLiteral("DownLoad"), text); };
    // Before the download has started job_ is null, so Cancel does nothing then.
    connect(CancelButton, &QPushButton::clicked, this, [this] {
        if (job_)
            job_->Cancel();
    });
}

void TDownLoadForm::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // started_ keeps a later show, after the dialog was hidden and shown again, from starting a
    // second job.
    if (!started_) {
        started_ = true;
        // Runs inside the dialog's own modal loop.
        QTimer::singleShot(0, this, &TDownLoadForm::StartDownload);
    }
}

void TDownLoadForm::StartDownload()
{
    // The job is a child of the dialog and is freed with it. URL, file, proxy, cookie, headers and
    // limits are read from the form only here, so they must be set before the dialog is shown.
    job_ = new DownloadJob(URL, FileName, Proxy, ProxyPort, this);
    job_->Cookie = Cookie;
    job_->Headers = Headers;
    job_->MaxBytes = MaxBytes;
    job_->TransferTimeoutMs = TransferTimeoutMs;
    connect(job_, &DownloadJob::progress, this, [this](qint64 received, qint64 total, qint64 elapsed) {
        // When FormatDownloadProgress gives nothing, both labels keep their last text.
        if (const auto t = FormatDownloadProgress(received, total, elapsed)) {
            Status->setText(t->status);
            TimeLeft->setText(t->timeLeft);
        }
    });
    connect(job_, &DownloadJob::finished, this, [this](bool ok, const QString& error) {
        // succeeded_ is set before done(), so Succeeded() already holds the outcome when exec
        // returns.
        succeeded_ = ok;
        if (!ok && ShowError)
            ShowError(this, error);
        done(ok ? QDialog::Accepted : QDialog::Rejected);
    });
    job_->Start();
}

} // namespace pellom::browser
