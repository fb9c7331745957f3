/*
 * Shows transfer-log reports and referer views in two tabs, each driven by a Feed. A page first
 * reads its log on a worker job; the job's result callback then starts the Feed's zero-interval
 * timer, which appends kFeedBatch lines per timeout until the last batch stops the feed and emits
 * ReportShown or RefererShown. Each Feed keeps its job, timer and step together, so Stop, Busy,
 * closeEvent and the destructor all act on that one object. On the transfer page, the radio
 * buttons re-run the report only after a file has been chosen.
 */
#include "tools/logsight/logsight.h"

#include "common/serverutils.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellom {

namespace {

// The platform's fixed-pitch font at a pixel size: 12 for the transfer editor, 13 for the referer
// editor.
QFont Mono(int px)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(px);
    return f;
}

// Created hidden; a page shows it only while its log is being read or fed, and hides it again on
// stop or after the last batch.
QToolButton* StopButton()
{
    auto* b = new QToolButton;
    b->setIcon(QApplication::style()->standardIcon(QStyle::SP_BrowserStop));
    b->setText(QStringLiteral("Stop"));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setToolTip(QStringLiteral("Stop reading the log"));
    b->hide();
    return b;
}

// Lines put into an editor per turn of the event loop: a few milliseconds.
constexpr size_t kFeedBatch = 1000;

// Appends lines at the end of an editor's text as one edit; the first line
// of an emptied editor takes its empty first block.
class Appender {
public:
    // For an emptied editor, newLine_ starts false, so the first Line writes into the existing
    // empty block. Lines "a" and "b" give two blocks, not a blank line followed by two. For an
    // editor already holding "x", each line first opens a new block, giving "x", "a", "b".
    Appender(QPlainTextEdit* editor, bool emptied) : cursor_(editor->document()), newLine_(!emptied)
    {
        cursor_.movePosition(QTextCursor::End);
        cursor_.beginEditBlock();
    }
    ~Appender() { cursor_.endEditBlock(); }
    void Line(const QString& text, const QTextCharFormat& format = {})
    {
        if (newLine_)
            cursor_.insertBlock();
        newLine_ = true;
        cursor_.insertText(text, format);
    }

private:
    QTextCursor cursor_;
    bool newLine_;
};

// Only the name part for the progress text, e.g. "logs/trx_a.log" gives "trx_a.log".
QString FileLabel(const QString& path)
{
    return QFileInfo(path).fileName();
}

QToolButton* OpenButton(const QString& text, const QString& hint)
{
    auto* b = new QToolButton;
    b->setIcon(QApplication::style()->standardIcon(QStyle::SP_DialogOpenButton));
    b->setText(text);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setToolTip(hint);
    return b;
}

} // namespace

TfrmLogsightMain::TfrmLogsightMain(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Logsight"));
    resize(900, 600);

    auto* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("&Exit"), this, &QWidget::close);

    // Transfers page.
    TabSheet2 = new QWidget;
    btnOpenTrxFiles = OpenButton(QStringLiteral("Open transfer log..."), QStringLiteral("Open log file to analyze..."));
    rbPlain = new QRadioButton(QStringLiteral("Plain report"));
    rbUser = new QRadioButton(QStringLiteral("Report by user"));
    rbFile = new QRadioButton(QStringLiteral("Report by file"));
    // With nothing else checked, SelectedKind gives ByUser until the user picks another kind.
    rbUser->setChecked(true);
    pnlTrxWork = new QLabel;
    pnlTrxWork->hide();
    btnStopTrx = StopButton();
    auto* top = new QHBoxLayout;
    top->addWidget(btnOpenTrxFiles);
    top->addSpacing(16);
    top->addWidget(rbPlain);
    top->addWidget(rbUser);
    top->addWidget(rbFile);
    top->addSpacing(16);
    top->addWidget(pnlTrxWork, 1);
    top->addWidget(btnStopTrx);
    top->addStretch(0);
    auto* hint = new QLabel(QStringLiteral("Open a monthly transfer log (trx*.log) to see who moved which files."));
    redTrx = new TLVRichEditor;
    redTrx->setReadOnly(true);
    // Undo stays off, so the large appended report is not kept in an undo stack.
    redTrx->setUndoRedoEnabled(false);
    // Only the transfer editor turns wrapping off; the referer editor keeps Qt's default of
    // wrapping at the widget width.
    redTrx->setLineWrapMode(QPlainTextEdit::NoWrap);
    redTrx->setFont(Mono(12));
    auto* l2 = new QVBoxLayout(TabSheet2);
    l2->addLayout(top);
    l2->addWidget(hint);
    l2->addWidget(redTrx, 1);

    // Referer page.
    TabSheet1 = new QWidget;
    btnOpenReferer = OpenButton(QStringLiteral("Open referer log..."), QStringLiteral("Open referer log to view..."));
    auto* hint1 =
        new QLabel(QStringLiteral("Open a daily referer log (*_ByReferer.log); each visitor's lines share a colour."));
    pnlWork = new QLabel;
    pnlWork->hide();
    btnStopReferer = StopButton();
    reViewer = new TLVRichEditor;
    reViewer->setReadOnly(true);
    reViewer->setUndoRedoEnabled(false);
    reViewer->setFont(Mono(13));
    auto* top1 = new QHBoxLayout;
    top1->addWidget(btnOpenReferer);
    top1->addSpacing(16);
    top1->addWidget(pnlWork, 1);
    top1->addWidget(btnStopReferer);
    top1->addStretch(0);
    auto* l1 = new QVBoxLayout(TabSheet1);
    l1->addLayout(top1);
    l1->addWidget(hint1);
    l1->addWidget(reViewer, 1);

    pcPages = new QTabWidget;
    pcPages->setDocumentMode(true);
    pcPages->addTab(TabSheet2, QStringLiteral("Successful transfers"));
    pcPages->addTab(TabSheet1, QStringLiteral("Activities by visitor"));
    pcPages->setCurrentIndex(0);
    // Black pages with white texts; the tabs, buttons and editors keep the
    // desktop's colours.
    for (QWidget* page : {TabSheet2, TabSheet1}) {
        QPalette pal = page->palette();
        pal.setColor(QPalette::Window, Qt::black);
        pal.setColor(QPalette::WindowText, Qt::white);
        page->setPalette(pal);
        page->setAutoFillBackground(true);
        // Child widgets inherit the page's black and white palette; tool buttons and editors are
        // set back to the application palette for their class.
        for (QWidget* w : page->findChildren<QWidget*>())
            if (qobject_cast<QToolButton*>(w) || qobject_cast<QPlainTextEdit*>(w))
                w->setPalette(QApplication::palette(w));
    }
    setCentralWidget(pcPages);

    // Interactively the report fields keep their start values: text over
    // every line of the chosen file, no filters.
    Options.StartDate = Options.EndDate = QDate::currentDate();
    // The dialogs start in the configured log folder (LogFolder, else Log in
    // the server folder).
    LogFolder = QString::fromStdString(LogPath);
    // Kind 0 opens a transfer-log dialog and any other value a referer-log dialog. Because this is
    // a public member, it can be replaced to choose a file without a dialog.
    ChooseFile = [this](int kind) {
        return kind == 0
                   ? QFileDialog::getOpenFileName(this, QString(), LogFolder,
                                                  QStringLiteral("Transfer Log files (trx*.log);;All files (*)"))
                   : QFileDialog::getOpenFileName(this, QString(), LogFolder,
                                                  QStringLiteral("Referer Log files (*_ByReferer.log);;All files (*)"));
    };
    ShowError = [this](const QString& message) { QMessageBox::warning(this, windowTitle(), message); };

    // With interval 0, each feed's timer fires on every turn of the event loop while it runs. Each
    // timeout runs whatever step the feed holds at that moment.
    for (Feed* feed : {&trxFeed_, &refFeed_}) {
        feed->timer.setInterval(0);
        connect(&feed->timer, &QTimer::timeout, this, [feed] {
            // A copy: the last batch ends its feed before it tells, and what
            // it tells may start the next one.
            const std::function<void()> step = feed->step;
            if (step)
                step();
        });
    }
    connect(btnOpenTrxFiles, &QToolButton::clicked, this, &TfrmLogsightMain::btnOpenTrxFilesClick);
    connect(btnOpenReferer, &QToolButton::clicked, this, &TfrmLogsightMain::btnOpenRefererClick);
    connect(btnStopTrx, &QToolButton::clicked, this, &TfrmLogsightMain::StopTransfers);
    connect(btnStopReferer, &QToolButton::clicked, this, &TfrmLogsightMain::StopReferers);
    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());
}

TfrmLogsightMain::~TfrmLogsightMain()
{
    trxFeed_.Stop();
    refFeed_.Stop();
}

// After this, Busy() is false. Clearing step makes a timeout already queued do nothing.
void TfrmLogsightMain::Feed::Stop()
{
    job.reset(); // the worker stops at its next block; its result is dropped
    timer.stop();
    step = nullptr;
}

// Stopping first makes a running timer restart with the new step. The feed's job is left as it is.
void TfrmLogsightMain::StartFeed(Feed& feed, std::function<void()> step)
{
    feed.timer.stop();
    feed.step = std::move(step);
    feed.timer.start();
}

bool TfrmLogsightMain::TransfersBusy() const
{
    return trxFeed_.Busy();
}

bool TfrmLogsightMain::ReferersBusy() const
{
    return refFeed_.Busy();
}

void TfrmLogsightMain::closeEvent(QCloseEvent* event)
{
    // A closed window reads nothing more.
    trxFeed_.Stop();
    refFeed_.Stop();
    pnlTrxWork->hide();
    btnStopTrx->hide();
    pnlWork->hide();
    btnStopReferer->hide();
    QMainWindow::closeEvent(event);
}

// Plain and ByFile are tested first; any other state counts as ByUser.
TLogReportKind TfrmLogsightMain::SelectedKind() const
{
    return rbPlain->isChecked()  ? TLogReportKind::Plain
           : rbFile->isChecked() ? TLogReportKind::ByFile
                                 : TLogReportKind::ByUser;
}

// The lines and the next index are held in shared_ptrs, so every run of the step shares one vector
// and one position. For 2500 lines, the timeouts show 0–999, 1000–1999 and 2000–2499, and the
// third then stops the feed. An empty report shows "0 of 0 lines" on the first timeout and ends at
// once.
void TfrmLogsightMain::ShowReport(TLogReport report)
{
    trxFeed_.Stop();
    redTrx->clear();
    auto lines = std::make_shared<std::vector<std::string>>(std::move(report.Lines));
    auto next = std::make_shared<size_t>(0);
    pnlTrxWork->show();
    btnStopTrx->show();
    StartFeed(trxFeed_, [this, lines, next] {
        {
            // The inner scope ends the edit block before the progress label changes.
            Appender out(redTrx, *next == 0);
            const size_t end = std::min(lines->size(), *next + kFeedBatch);
            for (; *next < end; ++*next)
                out.Line(QString::fromStdString((*lines)[*next]));
        }
        pnlTrxWork->setText(QStringLiteral("Showing the report: %1 of %2 lines").arg(*next).arg(lines->size()));
        if (*next < lines->size())
            return;
        // The feed is stopped from inside its own step, which is why the timeout handler runs a
        // copy of step.
        trxFeed_.Stop();
        redTrx->SetCurrentLine(0);
        redTrx->SetTopLine(0);
        pnlTrxWork->hide();
        btnStopTrx->hide();
        emit ReportShown();
    });
}

// These three build the report on the calling thread from lines already in memory, then feed it
// like a report read from a file.
void TfrmLogsightMain::BuildPlainReport(const std::vector<std::string>& lines)
{
    ShowReport(pellom::BuildPlainReport(lines, Options));
}

void TfrmLogsightMain::BuildUserReport(const std::vector<std::string>& lines)
{
    ShowReport(pellom::BuildUserReport(lines, Options));
}

void TfrmLogsightMain::BuildFileReport(const std::vector<std::string>& lines)
{
    ShowReport(pellom::BuildFileReport(lines, Options));
}

void TfrmLogsightMain::btnOpenTrxFilesClick()
{
    const QString chosen = ChooseFile(0);
    if (chosen.isEmpty())
        return;
    trxFile_ = chosen;
    // Disconnecting first stops repeated opens from piling up handlers. toggled fires for both the
    // button turned off and the one turned on; only the latter re-runs the report.
    for (QRadioButton* b : {rbPlain, rbUser, rbFile}) {
        disconnect(b, &QRadioButton::toggled, this, nullptr);
        connect(b, &QRadioButton::toggled, this, [this](bool on) {
            if (on)
                rbPlainClick();
        });
    }
    // Reports the new file once with the kind already selected.
    rbPlainClick();
}

// Each kind ends here. Without a chosen file, a radio change does nothing.
void TfrmLogsightMain::rbPlainClick()
{
    if (trxFile_.isEmpty())
        return;
    trxFeed_.Stop(); // a newer choice replaces the one still being read
    redTrx->setPlainText(QStringLiteral("Building the report..."));
    const QString name = FileLabel(trxFile_);
    pnlTrxWork->setText(QStringLiteral("Reading %1...").arg(name));
    pnlTrxWork->show();
    btnStopTrx->show();
    // The job is stored in the feed so that Stop and Busy see it. The progress is per mille, shown
    // as whole percent: 457 shows "45%".
    trxFeed_.job = StartReportJob(
        this, SelectedKind(), trxFile_.toStdString(), Options,
        [this](TLogReport report, const std::string& error) {
            if (!error.empty()) {
                redTrx->clear();
                pnlTrxWork->hide();
                btnStopTrx->hide();
                ShowError(QString::fromStdString(error));
                return;
            }
            ShowReport(std::move(report));
        },
        [this, name](int perMille) {
            pnlTrxWork->setText(QStringLiteral("Reading %1: %2%").arg(name).arg(perMille / 10));
            emit ReadProgress(0, perMille);
        });
}

void TfrmLogsightMain::StopTransfers()
{
    // Both states are read before Stop clears them. Reading replaces the text with a note, showing
    // appends a note after the part already shown, and an idle page only hides its indicators.
    const bool reading = trxFeed_.job && trxFeed_.job->Running();
    const bool showing = trxFeed_.timer.isActive();
    trxFeed_.Stop();
    pnlTrxWork->hide();
    btnStopTrx->hide();
    if (reading)
        redTrx->setPlainText(QStringLiteral("Stopped before the end of the log: no report."));
    else if (showing)
        Appender(redTrx, false).Line(QStringLiteral("Stopped: the rest of the report is not shown."));
}

void TfrmLogsightMain::btnOpenRefererClick()
{
    // The viewer is emptied before the dialog, so a cancel leaves it blank. It is emptied again
    // after StopReferers, because that may have written its stop note.
    reViewer->clear();
    const QString chosen = ChooseFile(1);
    if (chosen.isEmpty())
        return;
    StopReferers();
    reViewer->clear();
    const QString name = FileLabel(chosen);
    pnlWork->setText(QStringLiteral("Reading %1...").arg(name));
    pnlWork->show();
    btnStopReferer->show();
    refFeed_.job = StartRefererJob(
        this, chosen.toStdString(), RefererOptions,
        [this](TRefererView view, const std::string& error) {
            if (!error.empty()) {
                pnlWork->hide();
                btnStopReferer->hide();
                ShowError(QString::fromStdString(error));
                return;
            }
            ShowRefererView(std::move(view));
        },
        [this, name](int perMille) {
            pnlWork->setText(QStringLiteral("Reading %1: %2%").arg(name).arg(perMille / 10));
            emit ReadProgress(1, perMille);
        });
}

// Builds the view on the calling thread and feeds it without a worker job.
void TfrmLogsightMain::ShowReferers(const std::vector<std::string>& lines)
{
    refFeed_.Stop();
    ShowRefererView(BuildRefererView(lines, RefererOptions));
}

void TfrmLogsightMain::ShowRefererView(TRefererView view)
{
    refFeed_.Stop();
    reViewer->clear();
    pnlWork->show();
    btnStopReferer->show();
    auto shown = std::make_shared<TRefererView>(std::move(view));
    auto next = std::make_shared<size_t>(0);
    // As with ShowReport, the batches are shared through shared_ptrs, and each line's Blue flag
    // picks blue or black text.
    StartFeed(refFeed_, [this, shown, next] {
        const auto& lines = shown->Lines;
        // The index of the last line, or 0 when there are no lines.
        const size_t last = lines.empty() ? 0 : lines.size() - 1;
        QTextCharFormat blue, black;
        blue.setForeground(QColor(Qt::blue));
        black.setForeground(QColor(Qt::black));
        {
            Appender out(reViewer, *next == 0);
            const size_t end = std::min(lines.size(), *next + kFeedBatch);
            for (; *next < end; ++*next)
                out.Line(QString::fromStdString(lines[*next].Text), lines[*next].Blue ? blue : black);
            // The note on what was left out is added once, in the batch that reaches the end. For
            // an empty view this is the first batch.
            if (*next == lines.size() && shown->LeftOut)
                out.Line(QString::fromStdString(RefererLeftOutNote(*shown)), black);
        }
        // The count shown is the index of the last line fed, rounded down to a hundred. After the
        // first batch of 2500 lines, next is 1000, so it shows "Finished 900 of 2499 logs."; at
        // the end it shows 2400.
        if (*next > 0)
            pnlWork->setText(
                QStringLiteral("Finished %1 of %2 logs.").arg((*next - 1) / 100 * 100).arg(last));
        if (*next < lines.size())
            return;
        refFeed_.Stop();
        reViewer->SetCurrentLine(0);
        reViewer->SetTopLine(0);
        pnlWork->hide();
        btnStopReferer->hide();
        emit RefererShown();
    });
}

void TfrmLogsightMain::StopReferers()
{
    // The same pattern as StopTransfers: a stop during reading replaces the text, and a stop
    // during showing appends a note.
    const bool reading = refFeed_.job && refFeed_.job->Running();
    const bool showing = refFeed_.timer.isActive();
    refFeed_.Stop();
    pnlWork->hide();
    btnStopReferer->hide();
    if (reading)
        reViewer->setPlainText(QStringLiteral("Stopped before the end of the log."));
    else if (showing)
        Appender(reViewer, false).Line(QStringLiteral("Stopped: the rest of the log is not shown."));
}

} // namespace pellom
