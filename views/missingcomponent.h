// The dialog that offers to fetch a missing part of the suite by anonymous
// FTP and install it, or to open a page with instructions. The download runs
// on a worker (TComponentDownload); the dialog only shows its progress.
#pragma once
#include "views/core/componentdownload.h"

#include <QDialog>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace pellom {

class TfrmMissingComponent : public QDialog {
    Q_OBJECT
public:
    TfrmMissingComponent(const QString& caption, const QString& text, const TComponentSource& source,
                         const QString& pageUrl, QWidget* parent = nullptr);
    ~TfrmMissingComponent() override;

    QTabWidget* tabComp;
    QPlainTextEdit* memText;
    QLabel* lblDownload;
    QLabel* lblPage;
    QLabel* lblProgress;
    QPushButton* btnOk;
    QPushButton* btnCancel;

    // Seams: how the outcome is told and how a page is opened.
    std::function<void(bool ok, const QString& message)> Report;
    std::function<void(const QString& url)> OpenUrl;

    void lblDownloadClick();
    void lblPageClick();
    void btnCancelClick();
    bool Busy() const { return download_.Busy(); }

signals:
    void DownloadFinished(bool ok, const QString& message);

protected:
    void reject() override;

private:
    TComponentSource source_;
    QString pageUrl_;
    TComponentDownload download_;
};

// Opens the dialog (window-modal, without a nested event loop) with the
// deployment's host, folder, password and checksum from the defaults file;
// afterwards runs when it has closed (after the outcome was told). program:
// the file of the archive that is made runnable once installed.
void ShowMissingComponent(const QString& caption, const QString& text, const std::string& remoteFile,
                          const std::string& localZip, QWidget* parent = nullptr,
                          std::function<void()> afterwards = {}, const std::string& program = {});

} // namespace pellom
