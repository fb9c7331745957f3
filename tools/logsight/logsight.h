// The log report window: transfer-log reports (plain, by user, by file) and
// the referer log grouped by visitor. The reports come from
// logreport/; this window chooses the file and shows the text.
#pragma once
#include "logreport/logreport.h"
#include "views/richedit.h"

#include <QMainWindow>
#include <functional>

class QLabel;
class QRadioButton;
class QTabWidget;
class QToolButton;

namespace pellom {

class TfrmLogsightMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmLogsightMain(QWidget* parent = nullptr);

    // Report fields; interactively they keep their start values.
    TLogReportOptions Options;

    QTabWidget* pcPages;
    QWidget* TabSheet2; // "Successful transfers"
    QWidget* TabSheet1; // "Activities by visitor"
    QToolButton* btnOpenTrxFiles;
    QRadioButton* rbPlain;
    QRadioButton* rbUser;
    QRadioButton* rbFile;
    TLVRichEditor* redTrx;
    QToolButton* btnOpenReferer;
    QLabel* pnlWork;
    TLVRichEditor* reViewer;

    // Which log to open: kind 0 transfer log, 1 referer log; empty = cancelled.
    std::function<QString(int kind)> ChooseFile;
    // How an error is shown.
    std::function<void(const QString& message)> ShowError;
    // The folder the file dialogs start in.
    QString LogFolder;

    void BuildPlainReport(const std::vector<std::string>& lines);
    void BuildUserReport(const std::vector<std::string>& lines);
    void BuildFileReport(const std::vector<std::string>& lines);
    void btnOpenTrxFilesClick();
    // Reports the chosen transfer log with the selected kind, off the main thread.
    void rbPlainClick();
    void btnOpenRefererClick();
    // Shows the referer view of these lines.
    void ShowReferers(const std::vector<std::string>& lines);

signals:
    void ReportShown();

private:
    TLogReportKind SelectedKind() const;
    void ShowReport(const TLogReport& report);

    QString trxFile_;
    int job_ = 0;
};

} // namespace pellom
