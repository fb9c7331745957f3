/*
 * Drives one notification icon through QSystemTrayIcon when the desktop has a tray. Otherwise it
 * uses a TTrayStatusWindow near the screen's bottom right, polling every TrayPollMs and switching
 * once a tray appears. Either way, clicks become TTrayMouse events fed to Logic, which calls back
 * into PopupAtCursor or the menu's default action. icon_ and visible_ are kept apart from the
 * widgets, so ModifyIcon, ShowIcon and HideIcon can apply them to whichever one is current. An
 * event filter on the main window hides it on minimize when Logic.MinimizeToTray is set.
 */
#include "views/traycontrol.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QWindowStateChangeEvent>

namespace pellom {

namespace {

TTrayShift CurrentShift()
{
    // Reads the live modifier state, since a tray activation carries no modifiers of its own.
    const auto m = QGuiApplication::queryKeyboardModifiers();
    TTrayShift s;
    s.shift = m.testFlag(Qt::ShiftModifier);
    s.alt = m.testFlag(Qt::AltModifier);
    s.ctrl = m.testFlag(Qt::ControlModifier);
    return s;
}

} // namespace

TTrayControl::TTrayControl(QObject* parent) : QObject(parent)
{
    // The default is set before its first use, so a replacement made after construction affects
    // only later polls.
    TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (TrayAvailable()) {
        CreateTray();
    } else {
        status_ = new TTrayStatusWindow(*this);
        // A tray that the desktop starts later takes the icon over.
        trayPoll_.setInterval(TrayPollMs);
        connect(&trayPoll_, &QTimer::timeout, this, [this] { AdoptTrayIfAvailable(); });
        trayPoll_.start();
    }
    Logic.PopupAtCursor = [this] { PopupAtCursor(); };
    Logic.ClickDefaultItem = [this] {
        // menu_ is a QPointer, so a deleted menu, or one with no default action, makes this a
        // no-op.
        if (menu_ && menu_->defaultAction())
            menu_->defaultAction()->trigger();
    };
    // Only connected here; SetCycleIcons starts and stops the timer.
    connect(&cycleTimer_, &QTimer::timeout, this, &TTrayControl::Cycle);
}

void TTrayControl::CreateTray()
{
    tray_ = new QSystemTrayIcon(this);
    connect(tray_, &QSystemTrayIcon::activated, this, &TTrayControl::Activated);
}

bool TTrayControl::AdoptTrayIfAvailable()
{
    // Nothing happens when the tray already exists or TrayAvailable has been cleared.
    if (tray_ || !TrayAvailable || !TrayAvailable())
        return false;
    trayPoll_.stop();
    CreateTray();
    // tray_ is set first, so ModifyIcon puts the icon and tip on the new tray before it is shown,
    // and it is shown only if the icon was meant to be visible.
    ModifyIcon();
    if (visible_)
        tray_->show();
    // Deleting the status window nulls status_, so from here every method takes the tray branch.
    delete status_;
    return true;
}

void TTrayControl::SetStatusSlot(int slot)
{
    // Negative slots count as 0; a hidden window gets its place when ShowIcon shows it.
    statusSlot_ = std::max(0, slot);
    if (status_ && status_->isVisible())
        PlaceStatusWindow();
}

void TTrayControl::PlaceStatusWindow()
{
    if (!status_)
        return;
    QScreen* screen = status_->screen() ? status_->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Sized to its content first, so the placement uses the current size.
    status_->adjustSize();
    // Under a window manager the frame (title bar, borders) adds to the
    // window's own size; move() places the frame.
    const QRect frame = status_->frameGeometry();
    // Before the window manager adds a frame, frameGeometry equals the widget's own size; taking
    // the larger of each covers both cases.
    const QSize outer(std::max(frame.width(), status_->width()), std::max(frame.height(), status_->height()));
    const QRect area = screen->availableGeometry();
    const int gap = 8;
    const int x = area.right() + 1 - outer.width() - gap;
    const int y = area.bottom() + 1 - (outer.height() + gap) * (statusSlot_ + 1);
    // For a free area of 1920 by 1040 and a 200 by 40 window in slot 1: x = 1920 − 200 − 8 = 1712
    // and y = 1040 − 48 × 2 = 944. The clamp keeps a high slot from leaving the top edge.
    status_->move(std::max(area.left(), x), std::max(area.top(), y));
}

TTrayControl::~TTrayControl()
{
    HideIcon();
    if (mainWindow_)
        mainWindow_->removeEventFilter(this);
    // The status window has no parent, so it is deleted here.
    delete status_;
}

void TTrayControl::SetIcon(const QIcon& icon)
{
    icon_ = icon;
    ModifyIcon();
}

void TTrayControl::SetHint(const QString& hint)
{
    Logic.Hint = hint.toStdString();
    ModifyIcon();
}

void TTrayControl::SetShowHint(bool show)
{
    Logic.ShowHint = show;
    ModifyIcon();
}

void TTrayControl::SetPopupMenu(QMenu* menu)
{
    menu_ = menu;
    // The menu isn't owned; if it is deleted, menu_ turns null and the handlers skip it.
    Logic.PopupMenuSet = menu != nullptr;
}

void TTrayControl::SetIconList(const std::vector<QIcon>& icons)
{
    // The current icon changes only at the next cycle step.
    icons_ = icons;
}

void TTrayControl::SetCycleInterval(int ms)
{
    cycleTimer_.setInterval(ms);
}

void TTrayControl::SetCycleIcons(bool on)
{
    if (on) {
        Logic.RestartCycle();
        cycleTimer_.start();
    } else {
        cycleTimer_.stop();
    }
}

void TTrayControl::Cycle()
{
    // A negative index from CycleTick leaves the icon unchanged.
    const int index = Logic.CycleTick(static_cast<int>(icons_.size()));
    if (index >= 0) {
        icon_ = icons_[static_cast<size_t>(index)];
        ModifyIcon();
    }
}

void TTrayControl::SetMainWindow(QWidget* window)
{
    // The filter is removed from the previous window so that window stops reporting here.
    if (mainWindow_)
        mainWindow_->removeEventFilter(this);
    mainWindow_ = window;
    if (window)
        window->installEventFilter(this);
}

QString TTrayControl::ToolTip() const
{
    return QString::fromStdString(Logic.TipText());
}

void TTrayControl::ShowIcon()
{
    visible_ = true;
    ModifyIcon();
    if (tray_)
        tray_->show();
    else if (status_) {
        // Where a tray would be: the screen's bottom right corner.
        if (!status_->isVisible())
            PlaceStatusWindow();
        status_->show();
    }
}

void TTrayControl::HideIcon()
{
    visible_ = false;
    if (tray_)
        tray_->hide();
    else if (status_)
        status_->hide();
}

void TTrayControl::ModifyIcon()
{
    if (tray_) {
        tray_->setIcon(icon_);
        tray_->setToolTip(ToolTip());
    } else if (status_) {
        // The status window reads the icon and tip back from this object.
        status_->Update();
    }
}

void TTrayControl::HideApplication()
{
    if (mainWindow_)
        mainWindow_->hide();
}

void TTrayControl::ShowApplication()
{
    if (!mainWindow_)
        return;
    // Qt shows a window's visible children with it; nothing to restore by hand.
    mainWindow_->showNormal();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

void TTrayControl::PopupAtCursor()
{
    if (!menu_)
        return;
    if (mainWindow_)
        mainWindow_->activateWindow();
    menu_->popup(QCursor::pos());
}

void TTrayControl::Loaded()
{
    // Reapplies visible_ through ShowIcon or HideIcon, so settings made earlier reach the real
    // widget.
    if (visible_)
        ShowIcon();
    else
        HideIcon();
    if (Logic.StartMinimized)
        HideApplication();
    ModifyIcon();
}

void TTrayControl::Activated(QSystemTrayIcon::ActivationReason reason)
{
    // The desktop reports whole actions; they are replayed as the button
    // presses they stand for.
    const QPoint p = QCursor::pos();
    // The position and modifiers are read when the signal is handled, not when the click happened.
    const TTrayShift s = CurrentShift();
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        Logic.Mouse(TTrayMouse::LeftDown, s, p.x(), p.y());
        Logic.Mouse(TTrayMouse::LeftUp, s, p.x(), p.y());
        break;
    case QSystemTrayIcon::DoubleClick: Logic.Mouse(TTrayMouse::LeftDoubleClick, s, p.x(), p.y()); break;
    case QSystemTrayIcon::Context:
        Logic.Mouse(TTrayMouse::RightDown, s, p.x(), p.y());
        Logic.Mouse(TTrayMouse::RightUp, s, p.x(), p.y());
        break;
    case QSystemTrayIcon::MiddleClick:
        Logic.Mouse(TTrayMouse::MiddleDown, s, p.x(), p.y());
        Logic.Mouse(TTrayMouse::MiddleUp, s, p.x(), p.y());
        break;
    default: break;
    }
}

bool TTrayControl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mainWindow_ && event->type() == QEvent::WindowStateChange && Logic.MinimizeToTray &&
        mainWindow_->isMinimized()) {
        // Deferred through the event queue, so the window is hidden after the state change has
        // been handled rather than from inside it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                HideApplication();
                ShowIcon();
            },
            Qt::QueuedConnection);
    }
    // Returns the base result, so the main window still gets the event.
    return QObject::eventFilter(watched, event);
}

TTrayStatusWindow::TTrayStatusWindow(TTrayControl& control)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint), control_(control), icon_(new QLabel), tip_(new QLabel)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 12, 6);
    icon_->setFixedSize(24, 24);
    layout->addWidget(icon_);
    layout->addWidget(tip_, 1);
    setToolTip(QStringLiteral("Double-click: default action. Right-click: menu."));
    // Filled from the control at once, so the window has its icon and tip from the first show.
    Update();
}

void TTrayStatusWindow::Update()
{
    icon_->setPixmap(control_.Icon().pixmap(24, 24));
    const QString tip = control_.ToolTip();
    // An empty tip shows the application name instead.
    tip_->setText(tip.isEmpty() ? QApplication::applicationName() : tip);
    // Named after its program, so two status windows can be told apart.
    const QString hint = QString::fromStdString(control_.Logic.Hint);
    setWindowTitle(hint.isEmpty() ? QApplication::applicationName() : hint);
    // Resizes to the new text; the position is set by PlaceStatusWindow, not here.
    adjustSize();
}

void TTrayStatusWindow::closeEvent(QCloseEvent* e)
{
    // It stands in for the tray icon: the way back to the program's window
    // and menu stays. The program hides it, or ends.
    e->ignore();
}

void TTrayStatusWindow::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // The window manager adds its frame once the window is shown: placed
    // again then, so the frame stays on the screen.
    QTimer::singleShot(200, this, [this] {
        // Skipped when the window was hidden within the 200 ms; the this context drops the call if
        // the window has been deleted.
        if (isVisible())
            control_.PlaceStatusWindow();
    });
}

void TTrayStatusWindow::mousePressEvent(QMouseEvent* e)
{
    const QPoint p = e->globalPosition().toPoint();
    TTrayShift s = CurrentShift();
    // Only left, right and middle buttons reach Logic.
    if (e->button() == Qt::LeftButton)
        control_.Logic.Mouse(TTrayMouse::LeftDown, s, p.x(), p.y());
    else if (e->button() == Qt::RightButton)
        control_.Logic.Mouse(TTrayMouse::RightDown, s, p.x(), p.y());
    else if (e->button() == Qt::MiddleButton)
        control_.Logic.Mouse(TTrayMouse::MiddleDown, s, p.x(), p.y());
}

void TTrayStatusWindow::mouseReleaseEvent(QMouseEvent* e)
{
    const QPoint p = e->globalPosition().toPoint();
    TTrayShift s = CurrentShift();
    if (e->button() == Qt::LeftButton)
        control_.Logic.Mouse(TTrayMouse::LeftUp, s, p.x(), p.y());
    else if (e->button() == Qt::RightButton)
        control_.Logic.Mouse(TTrayMouse::RightUp, s, p.x(), p.y());
    else if (e->button() == Qt::MiddleButton)
        control_.Logic.Mouse(TTrayMouse::MiddleUp, s, p.x(), p.y());
}

void TTrayStatusWindow::mouseDoubleClickEvent(QMouseEvent* e)
{
    const QPoint p = e->globalPosition().toPoint();
    if (e->button() == Qt::LeftButton)
        control_.Logic.Mouse(TTrayMouse::LeftDoubleClick, CurrentShift(), p.x(), p.y());
}

} // namespace pellom
