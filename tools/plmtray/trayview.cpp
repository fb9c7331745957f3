/*
 * Draws the tray pictures, offers a dialog for picking a server profile, and runs the hidden main
 * form that owns the tray icon and its popup menu. TfrmMain keeps no profile state of its own: it
 * reads the icon kind and menu entries from TPlmTrayCore and passes each menu choice back to it.
 * The core's StateChanged signal redraws the icon and refreshes the profile submenus, and opening
 * the popup refreshes them too. Closing the form, or the tray status window that stands in for it,
 * is refused until Exit sets ClosingAllowed.
 */
#include "tools/plmtray/trayview.h"

#include "views/traycontrol.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

namespace pellom {

// Paints a 32×32 rounded square with a bold "P": red or white fill for those kinds and grey for
// any other kind, with a dark letter on white and a white letter otherwise.
QIcon TrayPicture(TTrayIconKind kind)
{
    const bool red = kind == TTrayIconKind::Red;
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.setBrush(red                            ? QColor(210, 30, 30)
               : kind == TTrayIconKind::White ? QColor(250, 250, 250)
                                              : QColor(150, 150, 150));
    p.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(20);
    p.setFont(f);
    p.setPen(kind == TTrayIconKind::White ? QColor(40, 40, 40) : Qt::white);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("P"));
    p.end();
    return QIcon(pm);
}

// Each row's Number is stored under Qt::UserRole so that Chosen can return it no matter what the
// caption says.
TfrmSelectProfile::TfrmSelectProfile(const std::vector<TProfileRow>& rows, QWidget* parent)
    : QDialog(parent), lbProfiles(new QListWidget)
{
    setWindowTitle(QStringLiteral("Select Profile"));
    lbProfiles->setObjectName("lbProfiles");
    for (const TProfileRow& r : rows) {
        auto* item = new QListWidgetItem(r.Caption, lbProfiles);
        item->setData(Qt::UserRole, r.Number);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Server Profile")));
    layout->addWidget(lbProfiles, 1);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A double click accepts straight away, so the clicked row is the current one when Chosen is
    // read.
    connect(lbProfiles, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    resize(320, 220);
}

int TfrmSelectProfile::Chosen() const
{
    QListWidgetItem* item = lbProfiles->currentItem();
    // Returns -1 when there is no current row, or when the current row is not selected, so a
    // cancelled or empty choice never reads as a profile number.
    return item && item->isSelected() ? item->data(Qt::UserRole).toInt() : -1;
}

TfrmMain::TfrmMain(TPlmTrayCore& core)
    : tcTray(new TkbTrayIcon(this)), HideApp(new TNoTask(this)), pupTray(new QMenu(this)), core_(core)
{
    setWindowTitle(QStringLiteral("Pellom"));
    imgRed = TrayPicture(TTrayIconKind::Red);
    imgWhite = TrayPicture(TTrayIconKind::White);
    // Until every profile has answered: a grey picture, never an empty
    // tray slot.
    tcTray->SetIcon(TrayPicture(TTrayIconKind::Default));

    // The menu runs top to bottom as toggle, remote administrator, log file, stop, start, exit;
    // the three submenus stay empty until RebuildProfileMenus fills them.
    Togglevisibility1 = pupTray->addAction(QStringLiteral("Toggle visibility"));
    QFont bold = Togglevisibility1->font();
    bold.setBold(true);
    Togglevisibility1->setFont(bold);
    // Bold text marks the default action, which is the same toggle the left double click runs.
    pupTray->setDefaultAction(Togglevisibility1);
    pupTray->addSeparator();
    OpenRemoteAdministrator1 = pupTray->addMenu(QStringLiteral("Open Remote Administrator"));
    Viewcurrentlogfile1 = pupTray->addAction(QStringLiteral("View current log file"));
    pupTray->addSeparator();
    StopServer1 = pupTray->addMenu(QStringLiteral("Stop Server"));
    StartServer1 = pupTray->addMenu(QStringLiteral("Start Server"));
    pupTray->addSeparator();
    MenuItem2 = pupTray->addAction(QStringLiteral("Exit"));

    tcTray->SetPopupMenu(pupTray);
    tcTray->SetMainWindow(this);
    // A left double click toggles the configuration program; there is no
    // window of this program to show.
    tcTray->OnDoubleClick = [this](TkbTrayIcon*, int button, bool& defaultAction) {
        // Any other button leaves defaultAction as it was.
        if (button == TkbTrayIcon::Left) {
            defaultAction = false;
            core_.ToggleVisibility();
        }
    };

    connect(pupTray, &QMenu::aboutToShow, this, &TfrmMain::RebuildProfileMenus);
    connect(Togglevisibility1, &QAction::triggered, this, [this] { core_.ToggleVisibility(); });
    connect(Viewcurrentlogfile1, &QAction::triggered, this, [this] { core_.ViewCurrentLogFile(); });
    connect(MenuItem2, &QAction::triggered, this, [this] {
        // This is set before close() so that closeEvent accepts this one close.
        ClosingAllowed = true;
        close();
        // Not quit(): that asks every window first, and the status window
        // standing in for the tray refuses to close.
        tcTray->SetVisible(false);
        QCoreApplication::exit(0);
    });
    connect(&core_, &TPlmTrayCore::StateChanged, this, [this] {
        UpdateIcon();
        RebuildProfileMenus();
    });
    // Close requests on the status window go through eventFilter below; the destructor removes the
    // filter again.
    if (TTrayStatusWindow* status = tcTray->Control().StatusWindow())
        status->installEventFilter(this);
    RebuildProfileMenus();
}

TfrmMain::~TfrmMain()
{
    if (TTrayStatusWindow* status = tcTray->Control().StatusWindow())
        status->removeEventFilter(this);
}

void TfrmMain::Setup()
{
    tcTray->SetHint(QStringLiteral("Pellom Desktop Control"));
    // Order matters: the icon is shown before the form is hidden and the hiding helper is switched
    // on, and UpdateIcon then swaps the grey picture for the core's current kind.
    tcTray->SetVisible(true);
    hide();
    HideApp->SetHideForm(true);
    UpdateIcon();
}

void TfrmMain::UpdateIcon()
{
    // The red and white pictures are drawn once in the constructor and reused, while the grey one
    // is drawn again on each call.
    switch (core_.IconKind()) {
    case TTrayIconKind::Red: tcTray->SetIcon(imgRed); break;
    case TTrayIconKind::White: tcTray->SetIcon(imgWhite); break;
    // A profile that stopped answering: unknown again, grey.
    case TTrayIconKind::Default: tcTray->SetIcon(TrayPicture(TTrayIconKind::Default)); break;
    }
}

void TfrmMain::RebuildProfileMenus()
{
    const std::vector<TTrayMenuEntry> entries = core_.MenuEntries();
    // Fills one submenu with one action per core entry, using enabled to decide each action's
    // state and action to run its command with the entry's Tag.
    auto fill = [&](QMenu* menu, auto enabled, auto action) {
        // Updated in place while the count stays, so an open menu keeps its items.
        QList<QAction*> items = menu->actions();
        // Actions are rebuilt only when the count changes, for example from 2 entries to 3; with
        // the same count the existing actions and their captured tags are kept, and only the text
        // and enabled state are refreshed.
        if (items.size() != static_cast<qsizetype>(entries.size())) {
            menu->clear();
            items.clear();
            for (const TTrayMenuEntry& e : entries) {
                QAction* a = menu->addAction(e.Caption);
                const int tag = e.Tag;
                a->setData(tag);
                // The tag is captured by value, so each action keeps the number it was built with
                // even after entries is gone.
                connect(a, &QAction::triggered, this, [this, action, tag] { action(tag); });
                items.push_back(a);
            }
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            items[static_cast<qsizetype>(i)]->setText(entries[i].Caption);
            items[static_cast<qsizetype>(i)]->setEnabled(enabled(entries[i]));
        }
    };
    fill(
        StopServer1, [](const TTrayMenuEntry& e) { return e.StopEnabled; },
        [this](int n) {
            core_.StopServer(n);
            // After a stop the icon is refreshed right away instead of waiting for StateChanged.
            UpdateIcon();
        });
    fill(
        StartServer1, [](const TTrayMenuEntry& e) { return e.StartEnabled; }, [this](int n) { core_.StartServer(n); });
    // Every remote administrator entry stays enabled, whatever state its server is in.
    fill(
        OpenRemoteAdministrator1, [](const TTrayMenuEntry&) { return true; },
        [this](int n) { core_.OpenRemoteAdministrator(n); });
}

void TfrmMain::closeEvent(QCloseEvent* e)
{
    // Any close that does not come from Exit is ignored, so the form stays alive behind the tray.
    if (!ClosingAllowed)
        e->ignore();
    else
        QWidget::closeEvent(e);
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event)
{
    // The status window stands in for the tray icon: only Exit ends it.
    if (event->type() == QEvent::Close && !ClosingAllowed && watched == tcTray->Control().StatusWindow()) {
        // Swallowing the event stops the status window from closing; every other event on every
        // watched object goes to the base filter.
        event->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace pellom
