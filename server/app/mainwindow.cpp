/*
 * The server's window shows one page per profile, each a list that mirrors that profile's activity
 * log, and a spin box picks which page is visible. Pages are built when the core signals
 * PageCreated and selected when it signals PageShown; the spin box and the stack both treat page n
 * as profile n, so pages must be created in profile order. A tray control carries the menu that
 * shows or hides the window, opens the configuration tool, the remote admin browser or help, and
 * exits after a confirmation. The close box only hides the window unless the core is already
 * closing.
 */
#include "server/app/mainwindow.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "server/host/activity.h"
#include "platform/paths.h"
#include "views/missingcomponent.h"
#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

namespace pellom {

namespace {

// Maps the log's colour names to Qt colours by a linear scan; any name not in the table, including
// an empty one, gives black.
QColor NamedColor(const QString& name)
{
    static const std::pair<const char*, Qt::GlobalColor> table[] = {
        {"clWhite", Qt::white}, {"clBlack", Qt::black}, {"clGreen", Qt::darkGreen},
        {"clBlue", Qt::blue},   {"clRed", Qt::red},     {"clLime", Qt::green},
    };
    for (const auto& [n, c] : table)
        if (name == QLatin1String(n))
            return QColor(c);
    return QColor(Qt::black);
}

// One list line from the page's line form: colours from its font tag, bold
// from its <b>, the text without markup.
QListWidgetItem* MakeItem(const QString& html)
{
    // Needs COLOR before bgColor, spelt exactly so; a line written otherwise gets no colours, but
    // it still loses its font tags, because fontTags ignores case.
    static const QRegularExpression font(QStringLiteral("<FONT COLOR=\"(\\w+)\" bgColor=\"(\\w+)\">"));
    // The colour names are the log's own ("clWhite"): taken here, and kept
    // away from the HTML reader, which knows no such colours.
    static const QRegularExpression fontTags(QStringLiteral("</?FONT\\b[^>]*>"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString text = html;
    text.remove(fontTags);
    // The HTML reader also turns entities such as &amp; into their characters, so the list shows
    // what the log meant.
    auto* item = new QListWidgetItem(QTextDocumentFragment::fromHtml(text).toPlainText());
    // Matched against the untouched html, since text no longer holds the font tag.
    const auto m = font.match(html);
    if (m.hasMatch()) {
        item->setForeground(NamedColor(m.captured(1)));
        item->setBackground(NamedColor(m.captured(2)));
    }
    // Only a lower-case "<b>" anywhere in the line makes the whole item bold.
    if (html.contains(QLatin1String("<b>"))) {
        QFont f = item->font();
        f.setBold(true);
        item->setFont(f);
    }
    return item;
}

} // namespace

TfrmServerMainSrv::TfrmServerMainSrv(TServerMainSrv& core, QWidget* parent) : QMainWindow(parent), core_(core)
{
    setWindowTitle(QStringLiteral("Pellom FTP Service"));
    resize(667, 530);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* bar = new QHBoxLayout;
    bar->addWidget(new QLabel(QStringLiteral("View server profile:")));
    udServer_ = new QSpinBox;
    // Starts at 1..1 so the value 1 is valid before any page exists; AddPage raises the maximum.
    udServer_->setRange(1, 1);
    udServer_->setWrapping(false);
    bar->addWidget(udServer_);
    auto* config = new QToolButton;
    config->setText(QStringLiteral("Control Panel"));
    config->setToolTip(QStringLiteral("Open Server's Control Panel"));
    bar->addWidget(config);
    auto* help = new QToolButton;
    help->setText(QStringLiteral("Help"));
    help->setToolTip(QStringLiteral("Help !"));
    bar->addWidget(help);
    bar->addStretch();
    layout->addLayout(bar);
    pages_ = new QStackedWidget;
    layout->addWidget(pages_);
    setCentralWidget(central);

    connect(config, &QToolButton::clicked, this, [this] { OpenConfigurationTool(); });
    connect(help, &QToolButton::clicked, this, [this] { OpenHelp(); });
    // Spin values are 1-based profile numbers and stack indexes 0-based: profile 3 shows index 2.
    connect(udServer_, &QSpinBox::valueChanged, this, [this](int v) { pages_->setCurrentIndex(v - 1); });
    connect(&core_, &TServerMainSrv::PageCreated, this, [this](int n) { AddPage(n); });
    connect(&core_, &TServerMainSrv::PageShown, this, [this](int n) { ShowPage(n); });

    auto* menu = new QMenu(this);
    QAction* toggle = menu->addAction(QStringLiteral("Toggle View"));
    menu->setDefaultAction(toggle);
    connect(toggle, &QAction::triggered, this, [this] { ToggleView(); });
    connect(menu->addAction(QStringLiteral("Open Configuration Tool")), &QAction::triggered, this,
            [this] { OpenConfigurationTool(); });
    connect(menu->addAction(QStringLiteral("Open Remote Admin in Browser")), &QAction::triggered, this,
            [this] { OpenRemoteAdmin(); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Exit")), &QAction::triggered, this, [this] { Exit(); });
    // The tray icon, or its status window where the desktop has no tray;
    // a double click runs the menu's default item, "Toggle View".
    tray_ = new TTrayControl(this);
    tray_->SetIcon(windowIcon().isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon) : windowIcon());
    tray_->SetHint(QStringLiteral("Pellom FTP Service"));
    tray_->SetShowHint(true);
    tray_->SetPopupMenu(menu);
    tray_->SetMainWindow(this);
    tray_->Logic.StartMinimized = true;
    // Above the tray monitor's status window, which takes the corner.
    tray_->SetStatusSlot(1);
    tray_->Loaded();
}

void TfrmServerMainSrv::AddPage(int profile)
{
    auto* list = new QListWidget;
    list->setFont(QFont(QStringLiteral("Courier New"), 9));
    list->setUniformItemSizes(true);
    pages_->addWidget(list);
    // Pages are appended in the order PageCreated arrives; std::max keeps the maximum at 1 or
    // more.
    udServer_->setMaximum(std::max(1, pages_->count()));
    if (auto* page = dynamic_cast<TfrmActivity*>(core_.Page(profile))) {
        // Existing lines are copied in their stored order; later lines go in at the top, so the
        // newest stays first and LinesRemoved trims the oldest from the bottom.
        for (const std::string& line : page->Log.Lines())
            list->addItem(MakeItem(QString::fromStdString(line)));
        QPointer<QListWidget> guard(list);
        // The list is the connection's context, so both connections end when the list is
        // destroyed.
        connect(&page->Log, &TActivityLog::LineInserted, list,
                [list](const QString& html) { list->insertItem(0, MakeItem(html)); });
        connect(&page->Log, &TActivityLog::LinesRemoved, list, [list](int n) {
            // Stops when the list is empty, so a count larger than the list removes only what is
            // there.
            for (int i = 0; i < n && list->count() > 0; ++i)
                delete list->takeItem(list->count() - 1);
        });
    }
}

void TfrmServerMainSrv::ShowPage(int profile)
{
    // A profile number outside the built pages is ignored rather than clamped.
    if (profile >= 1 && profile <= pages_->count()) {
        udServer_->setValue(profile);
        pages_->setCurrentIndex(profile - 1);
    }
}

void TfrmServerMainSrv::ToggleView()
{
    // shown_ is the only record of visibility this toggle uses; it flips on each call.
    shown_ = !shown_;
    if (shown_) {
        showNormal();
        raise();
        activateWindow();
    } else {
        hide();
    }
}

void TfrmServerMainSrv::closeEvent(QCloseEvent* event)
{
    // While the core is closing, the window is allowed to close.
    if (core_.Closing()) {
        if (!core_.Closing())
            core_.CloseFromUser();
        event->accept();
        return;
    }
    // The close box hides the window to the tray.
    event->ignore();
    // Setting shown_ first makes ToggleView flip it to false and hide, whatever the earlier state
    // was.
    shown_ = true;
    ToggleView();
}

void TfrmServerMainSrv::OpenConfigurationTool()
{
    const std::string location = ReadGeneralRegistry("ConfigLocation");
    if (location.empty()) {
        core_.WriteEventLog("The location of the Server Control Panel is not known.", true, false);
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("The location of the Server Control Panel is not known.\n"
                                            "Execute the Server Control Panel once manually and it will\n"
                                            "register itself properly."));
        return;
    }
    // The selected profile goes to the control panel as "/p<n>", so profile 2 gives "/p2".
    QProcess::startDetached(QString::fromStdString(location), {QStringLiteral("/p%1").arg(udServer_->value())});
}

void TfrmServerMainSrv::OpenRemoteAdmin()
{
    // A browser that can't run counts as missing.
    if (!QFileInfo(QString::fromStdString(ServerPath + "PlmBrws")).isExecutable()) {
        ShowMissingComponent(
            QStringLiteral("Pellom Remote Admin Browser"),
            QStringLiteral("Your Pellom Remote Administrator Browser is missing. You can select to download "
                           "and install the missing file below or open a page with download instructions."),
            "pelbrws.zip", ServerPath + "pelbrws.zip", this, [this] { OpenRemoteAdminNow(); }, "PlmBrws");
        return;
    }
    OpenRemoteAdminNow();
}

void TfrmServerMainSrv::OpenRemoteAdminNow()
{
    TFtpOptionsObject options;
    options.LoadOptions(udServer_->value());
    std::string addr = options.AdminAddr == "0.0.0.0" ? DefaultLocalIP : options.AdminAddr;
    const QString url = QStringLiteral("http://%1:%2").arg(QString::fromStdString(addr)).arg(options.AdminPort);
    const QString browser = QString::fromStdString(ServerPath + "PlmBrws");
    // The desktop's own browser opens the URL when PlmBrws can't be started; the warning shows
    // only when both fail.
    if (!QProcess::startDetached(browser, {url}) && !QDesktopServices::openUrl(QUrl(url)))
        QMessageBox::warning(this, windowTitle(), QStringLiteral("Unable to open Web-Browser..."));
}

void TfrmServerMainSrv::OpenHelp()
{
    // The suite's one help document, as the configuration program opens it.
    const std::string help = HelpDocumentFile();
    // Checks again when called, because it also runs as the callback after the missing-component
    // dialog, when the file may still be absent; then nothing opens.
    auto open = [help] {
        if (QFileInfo::exists(QString::fromStdString(help)))
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(help)));
    };
    if (!QFileInfo::exists(QString::fromStdString(help))) {
        // The downloaded archive is placed in the help document's own folder.
        ShowMissingComponent(
            QStringLiteral("Pellom Help Document"),
            QStringLiteral("Your Pellom HELP document is missing. You can select to download and install "
                           "the help file below or open a page with download instructions."),
            "pelhelp.zip", std::filesystem::path(help).parent_path().string() + "/pelhelp.zip", this, open);
        return;
    }
    open();
}

void TfrmServerMainSrv::Exit()
{
    const auto answer = QMessageBox::warning(
        this, windowTitle(),
        QStringLiteral("Shut down the server...\nAll open sessions will be terminated !\n\nAre you sure?"),
        QMessageBox::Yes | QMessageBox::No);
    // Only Yes shuts the server down; No, or dismissing the box, leaves every session running.
    if (answer == QMessageBox::Yes)
        core_.CloseFromUser();
}

} // namespace pellom
