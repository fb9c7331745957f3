// The log report window: transfer-log reports (plain, by user, by file) and
// the referer log grouped by visitor. The reports come from
// logreport/; this window chooses the file and shows the text.
//
// A log is read on a worker thread, a block at a time, and only what the
// window lists is kept; the text is then put into the editor a batch per
// turn of the event loop. So a log of any size leaves the window answering:
// its progress shows, Stop ends the reading, and closing the window ends it
// too.
#pragma once
#include "logreport/logreport.h"
#include "views/richedit.h"

#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <memory>

class QLabel;
class QRadioButton;
class QTabWidget;
class QToolButton;

namespace pellom {

class TfrmLogsightMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmLogsightMain(QWidget* parent = nullptr);
    ~TfrmLogsightMain() override;

    // Report fields; interactively they keep their start values.
    TLogReportOptions Options;
    // What the referer view lists at most.
    TRefererOptions RefererOptions;

    QTabWidget* pcPages;
    QWidget* TabSheet2; // "Successful transfers"
    QWidget* TabSheet1; // "Activities by visitor"
    QToolButton* btnOpenTrxFiles;
    QRadioButton* rbPlain;
    QRadioButton* rbUser;
    QRadioButton* rbFile;
    QLabel* pnlTrxWork;       // progress of the transfer report, hidden when idle
    QToolButton* btnStopTrx;  // ends the transfer report's reading
    TLVRichEditor* redTrx;
    QToolButton* btnOpenReferer;
    QLabel* pnlWork;              // progress of the referer view, hidden when idle
    QToolButton* btnStopReferer;  // ends the referer log's reading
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
    // Chooses a referer log and shows it, read off the main thread.
    void btnOpenRefererClick();
    // Shows the referer view of these lines.
    void ShowReferers(const std::vector<std::string>& lines);
    // Ends the reading and showing of that page.
    void StopTransfers();
    void StopReferers();

    // Whether a page is still reading its log or filling its editor.
    bool TransfersBusy() const;
    bool ReferersBusy() const;

signals:
    void ReportShown();
    void RefererShown();
    // The per mille of the log read so far (kind 0 transfer, 1 referer).
    void ReadProgress(int kind, int perMille);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Puts lines into an editor, a batch per turn of the event loop.
    struct Feed {
        QTimer timer;
        std::function<void()> step; // one batch; the last one Stops the feed
        std::unique_ptr<TLogJob> job;
        bool Busy() const { return (job && job->Running()) || timer.isActive(); }
        void Stop();
    };

    TLogReportKind SelectedKind() const;
    void ShowReport(TLogReport report);
    void ShowRefererView(TRefererView view);
    void StartFeed(Feed& feed, std::function<void()> step);

    QString trxFile_;
    Feed trxFeed_;
    Feed refFeed_;
};

} // namespace pellom
