#include "tools/logsight/logsight.h"

#include "common/serverutils.h"

#include <QApplication>
#include <QFileDialog>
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
#include <QToolButton>
#include <QVBoxLayout>

namespace pellom {

namespace {

QFont Mono(int px)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(px);
    return f;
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
    rbUser->setChecked(true);
    auto* top = new QHBoxLayout;
    top->addWidget(btnOpenTrxFiles);
    top->addSpacing(16);
    top->addWidget(rbPlain);
    top->addWidget(rbUser);
    top->addWidget(rbFile);
    top->addStretch(1);
    auto* hint = new QLabel(QStringLiteral("Open a monthly transfer log (trx*.log) to see who moved which files."));
    redTrx = new TLVRichEditor;
    redTrx->setReadOnly(true);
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
    reViewer = new TLVRichEditor;
    reViewer->setReadOnly(true);
    reViewer->setFont(Mono(13));
    auto* top1 = new QHBoxLayout;
    top1->addWidget(btnOpenReferer);
    top1->addWidget(pnlWork, 1);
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
    ChooseFile = [this](int kind) {
        return kind == 0
                   ? QFileDialog::getOpenFileName(this, QString(), LogFolder,
                                                  QStringLiteral("Transfer Log files (trx*.log);;All files (*)"))
                   : QFileDialog::getOpenFileName(this, QString(), LogFolder,
                                                  QStringLiteral("Referer Log files (*_ByReferer.log);;All files (*)"));
    };
    ShowError = [this](const QString& message) { QMessageBox::warning(this, windowTitle(), message); };

    connect(btnOpenTrxFiles, &QToolButton::clicked, this, &TfrmLogsightMain::btnOpenTrxFilesClick);
    connect(btnOpenReferer, &QToolButton::clicked, this, &TfrmLogsightMain::btnOpenRefererClick);
    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());
}

TLogReportKind TfrmLogsightMain::SelectedKind() const
{
    return rbPlain->isChecked()  ? TLogReportKind::Plain
           : rbFile->isChecked() ? TLogReportKind::ByFile
                                 : TLogReportKind::ByUser;
}

void TfrmLogsightMain::ShowReport(const TLogReport& report)
{
    QString text;
    for (const auto& line : report.Lines) {
        text += QString::fromStdString(line);
        text += QLatin1Char('\n');
    }
    redTrx->setUpdatesEnabled(false);
    redTrx->setPlainText(text);
    redTrx->setUpdatesEnabled(true);
    emit ReportShown();
}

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
    for (QRadioButton* b : {rbPlain, rbUser, rbFile}) {
        disconnect(b, &QRadioButton::toggled, this, nullptr);
        connect(b, &QRadioButton::toggled, this, [this](bool on) {
            if (on)
                rbPlainClick();
        });
    }
    rbPlainClick();
}

void TfrmLogsightMain::rbPlainClick()
{
    if (trxFile_.isEmpty())
        return;
    const int job = ++job_;
    redTrx->setPlainText(QStringLiteral("Building the report..."));
    StartReportJob(this, SelectedKind(), trxFile_.toStdString(), Options,
                   [this, job](const TLogReport& report, const std::string& error) {
                       if (job != job_)
                           return; // a newer choice replaced this one
                       if (!error.empty()) {
                           redTrx->clear();
                           ShowError(QString::fromStdString(error));
                           return;
                       }
                       ShowReport(report);
                   });
}

void TfrmLogsightMain::btnOpenRefererClick()
{
    reViewer->clear();
    const QString chosen = ChooseFile(1);
    if (chosen.isEmpty())
        return;
    try {
        ShowReferers(LoadLogLines(chosen.toStdString()));
    } catch (const std::exception& e) {
        ShowError(QString::fromStdString(e.what()));
    }
}

void TfrmLogsightMain::ShowReferers(const std::vector<std::string>& lines)
{
    reViewer->clear();
    pnlWork->show();
    reViewer->setUpdatesEnabled(false);
    const auto view =
        BuildRefererView(lines, [this](const std::string& p) { pnlWork->setText(QString::fromStdString(p)); });
    for (const auto& line : view)
        reViewer->AppendColoredLine(QString::fromStdString(line.Text),
                                    line.Blue ? QColor(Qt::blue) : QColor(Qt::black));
    reViewer->setUpdatesEnabled(true);
    reViewer->SetCurrentLine(0);
    reViewer->SetTopLine(0);
    pnlWork->hide();
}

} // namespace pellom
