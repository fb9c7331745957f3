/*
 * Builds a tool dialog that explains a missing component and offers two ways to get it: a link
 * that starts TComponentDownload with the given source, and a link that opens the download page
 * and then closes the dialog. The download's signals drive the widgets. Progress text goes to
 * lblProgress, and a running transfer shows Cancel and disables Close. Finished re-enables
 * everything, emits DownloadFinished, calls Report and closes with the outcome.
 * ShowMissingComponent fills the source from the stored settings and opens the dialog without
 * waiting.
 */
#include "views/missingcomponent.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace pellom {

namespace {

// Fills the label's full width with a horizontal gradient, then lets QLabel draw the text over it.
class TGradientCaption : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), 0);
        g.setColorAt(0, QColor(0x0a, 0x24, 0x6a));
        g.setColorAt(1, QColor(0xa6, 0xca, 0xf0));
        p.fillRect(rect(), g);
        // The painter is ended before the base class paints, so two painters are not open on the
        // widget at once.
        p.end();
        QLabel::paintEvent(e);
    }
};

QLabel* Link(const QString& text)
{
    // The text is HTML-escaped so markup in it shows literally; the href is only a click target,
    // and the connected handlers ignore it.
    auto* l = new QLabel(QStringLiteral("<a href=\"#\">%1</a>").arg(text.toHtmlEscaped()));
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    l->setCursor(Qt::PointingHandCursor);
    return l;
}

} // namespace

TfrmMissingComponent::TfrmMissingComponent(const QString& caption, const QString& text, const TComponentSource& source,
                                           const QString& pageUrl, QWidget* parent)
    : QDialog(parent, Qt::Tool), source_(source), pageUrl_(pageUrl)
{
    setWindowTitle(QStringLiteral("Missing Component"));
    setMinimumSize(440, 300);

    auto* header = new TGradientCaption(QStringLiteral("  Need files from the Internet ?"));
    QFont hf = header->font();
    hf.setBold(true);
    hf.setPointSizeF(hf.pointSizeF() * 1.2);
    header->setFont(hf);
    header->setStyleSheet(QStringLiteral("color: white; padding: 6px;"));

    memText = new QPlainTextEdit(text);
    memText->setReadOnly(true);
    lblDownload = Link(QStringLiteral("Download and automatically Install now..."));
    lblPage = Link(QStringLiteral("Open download page in Browser"));
    // The page link appears only when a page URL was given.
    lblPage->setVisible(!pageUrl.isEmpty());
    lblProgress = new QLabel;
    lblProgress->setMinimumHeight(lblProgress->fontMetrics().height() + 4);

    auto* page = new QWidget;
    auto* pl = new QVBoxLayout(page);
    pl->addWidget(header);
    pl->addWidget(memText, 1);
    pl->addWidget(lblDownload);
    pl->addWidget(lblPage);
    pl->addWidget(lblProgress);
    tabComp = new QTabWidget;
    tabComp->addTab(page, caption);

    btnOk = new QPushButton(QStringLiteral("Close"));
    btnCancel = new QPushButton(QStringLiteral("Cancel"));
    btnCancel->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnOk);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabComp, 1);
    layout->addLayout(buttons);

    // These are only defaults: the message box is parented to the dialog's parent, and the URL
    // goes to the desktop's handler.
    Report = [this](bool ok, const QString& message) {
        if (ok)
            QMessageBox::information(parentWidget(), windowTitle(), message);
        else
            QMessageBox::warning(parentWidget(), windowTitle(), message);
    };
    OpenUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };

    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmMissingComponent::btnCancelClick);
    connect(lblDownload, &QLabel::linkActivated, this, [this] { lblDownloadClick(); });
    connect(lblPage, &QLabel::linkActivated, this, [this] { lblPageClick(); });
    connect(&download_, &TComponentDownload::Progress, this, [this](const QString& t) { lblProgress->setText(t); });
    connect(&download_, &TComponentDownload::TransferStarted, this, [this] {
        btnCancel->show();
        // Close is disabled while a transfer runs, so the dialog can't be accepted mid-transfer.
        btnOk->setEnabled(false);
    });
    connect(&download_, &TComponentDownload::TransferEnded, this, [this] {
        btnCancel->hide();
        btnOk->setEnabled(true);
    });
    connect(&download_, &TComponentDownload::Finished, this, [this](bool ok, const QString& message) {
        btnCancel->hide();
        btnOk->setEnabled(true);
        lblDownload->setEnabled(true);
        lblProgress->setText(message);
        emit DownloadFinished(ok, message);
        // The outcome is told before the dialog closes: what the caller does
        // afterwards (start the component, or say it can't) comes after it.
        if (Report)
            Report(ok, message);
        // Success closes as Accepted and failure as Rejected; done() is QDialog's own, so the
        // reject() override is not involved.
        done(ok ? QDialog::Accepted : QDialog::Rejected);
    });
}

TfrmMissingComponent::~TfrmMissingComponent() = default;

void TfrmMissingComponent::lblDownloadClick()
{
    // A second click during a download does nothing; the link also stays disabled until Finished
    // enables it.
    if (download_.Busy())
        return;
    lblProgress->setText(QStringLiteral("Contacting Server..."));
    lblDownload->setEnabled(false);
    download_.Start(source_);
}

void TfrmMissingComponent::lblPageClick()
{
    if (OpenUrl)
        OpenUrl(pageUrl_);
    // This goes through the reject() override, so during a download it cancels the download
    // instead of closing.
    reject();
}

void TfrmMissingComponent::btnCancelClick()
{
    download_.Cancel();
}

void TfrmMissingComponent::reject()
{
    // The close box during a download cancels it; the dialog closes when the
    // worker has ended.
    if (download_.Busy()) {
        download_.Cancel();
        return;
    }
    QDialog::reject();
}

void ShowMissingComponent(const QString& caption, const QString& text, const std::string& remoteFile,
                          const std::string& localZip, QWidget* parent, std::function<void()> afterwards,
                          const std::string& program)
{
    // Host, port, folder, password and page URL come from the stored settings; the file names and
    // program come from the caller, and the checksum is looked up by remote file name.
    const TDownloadSettings settings = LoadDownloadSettings();
    TComponentSource source;
    source.Host = settings.Host;
    source.Port = settings.Port;
    source.Folder = settings.Folder;
    source.RemoteFile = remoteFile;
    source.LocalZip = localZip;
    source.Password = settings.Password;
    source.Sha256 = settings.ChecksumOf(remoteFile);
    source.Program = program;
    auto* dialog = new TfrmMissingComponent(caption, text, source, QString::fromStdString(settings.PageURL), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (afterwards)
        QObject::connect(dialog, &QDialog::finished, dialog, [afterwards](int) { afterwards(); });
    dialog->open();
}

} // namespace pellom
