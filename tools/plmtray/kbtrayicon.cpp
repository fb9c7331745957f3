/*
 * Connects a TTrayControl's mouse callbacks to the tray icon's own events and default actions.
 * Every desktop mouse action goes through Mouse, which raises move and down events. An up runs
 * Click first, where a right click opens the menu above the cursor, and a left double click runs
 * DoubleClick, which shows the application. The icon and hint reach the control only through Send,
 * and only while the icon is visible. TNoTask switches its owner window's tool flag on and off.
 */
#include "tools/plmtray/kbtrayicon.h"

#include "views/traycontrol.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QWidget>

namespace pellom {

namespace {
// One file-level flag that every TkbTrayIcon reads and writes, so SetShowApplication on one icon
// changes what ShowApplication returns for all of them.
bool g_showApplication = false;
} // namespace

TkbTrayIcon::TkbTrayIcon(QObject* parent) : QObject(parent), control_(std::make_unique<TTrayControl>())
{
    CursorPos = [] { return QCursor::pos(); };
    OpenMenu = [](QMenu* menu, const QPoint& at) { menu->popup(at); };
    // The control reports the desktop's mouse actions; the events and the
    // default actions are this component's own.
    TTrayLogic& logic = control_->Logic;
    logic.PopupMenuSet = false;
    logic.ShowHint = true;
    logic.OnMouseMove = [this](TTrayShift, int, int) { Mouse(TTrayMouse::Move); };
    // Any button other than left or right is reported as middle.
    logic.OnMouseDown = [this](TTrayButton b, TTrayShift, int, int) {
        Mouse(b == TTrayButton::Left    ? TTrayMouse::LeftDown
              : b == TTrayButton::Right ? TTrayMouse::RightDown
                                        : TTrayMouse::MiddleDown);
    };
    logic.OnMouseUp = [this](TTrayButton b, TTrayShift, int, int) {
        Mouse(b == TTrayButton::Left    ? TTrayMouse::LeftUp
              : b == TTrayButton::Right ? TTrayMouse::RightUp
                                        : TTrayMouse::MiddleUp);
    };
    logic.OnDblClick = [this] { Mouse(TTrayMouse::LeftDoubleClick); };
    // Starts hidden, matching visible_ (false) until SetVisible(true).
    control_->HideIcon();
}

TkbTrayIcon::~TkbTrayIcon()
{
    // Going through SetVisible hides a visible icon, and the early return leaves an already hidden
    // one alone.
    SetVisible(false);
}

void TkbTrayIcon::Send()
{
    // Only the first 63 characters reach the desktop, and that is what the
    // hint holds afterwards.
    hint_ = hint_.left(MaxHint);
    control_->Logic.Hint = hint_.toStdString();
    control_->SetIcon(icon_.isNull() ? QApplication::windowIcon() : icon_);
}

void TkbTrayIcon::SetHint(const QString& hint)
{
    // An unchanged hint skips the resend. A hidden icon only stores the text, and Send delivers it
    // when the icon becomes visible.
    if (hint == hint_)
        return;
    hint_ = hint;
    if (visible_)
        Send();
}

void TkbTrayIcon::SetIcon(const QIcon& icon)
{
    icon_ = icon;
    if (visible_)
        Send();
}

void TkbTrayIcon::SetPopupMenu(QMenu* menu)
{
    menu_ = menu;
}

void TkbTrayIcon::SetVisible(bool visible)
{
    if (visible == visible_)
        return;
    visible_ = visible;
    // Send runs before ShowIcon so the control holds the current icon and hint when it is shown.
    if (visible) {
        Send();
        control_->ShowIcon();
    } else {
        control_->HideIcon();
    }
}

void TkbTrayIcon::SetMainWindow(QWidget* window)
{
    mainWindow_ = window;
    control_->SetMainWindow(window);
}

bool TkbTrayIcon::ShowApplication()
{
    return g_showApplication;
}

void TkbTrayIcon::SetShowApplication(bool show)
{
    g_showApplication = show;
    // The shared flag is stored even without a main window; only the show or hide call is skipped.
    if (!mainWindow_)
        return;
    if (show)
        control_->ShowApplication();
    else
        control_->HideApplication();
}

void TkbTrayIcon::Mouse(TTrayMouse what)
{
    switch (what) {
    case TTrayMouse::Move:
        if (OnMouseMove)
            OnMouseMove(this);
        break;
    case TTrayMouse::LeftDown:
    case TTrayMouse::RightDown:
    case TTrayMouse::MiddleDown:
        if (OnMouseDown)
            OnMouseDown(this, what == TTrayMouse::LeftDown ? Left : what == TTrayMouse::RightDown ? Right : Middle);
        break;
    case TTrayMouse::LeftUp:
    case TTrayMouse::RightUp:
    case TTrayMouse::MiddleUp: {
        const int b = what == TTrayMouse::LeftUp ? Left : what == TTrayMouse::RightUp ? Right : Middle;
        // Click may run handlers or a menu that destroy this icon. The QPointer is then null, so
        // OnMouseUp is not called on a deleted object.
        QPointer<TkbTrayIcon> alive(this);
        Click(b);
        if (alive && OnMouseUp)
            OnMouseUp(this, b);
        break;
    }
    // Double clicks are only ever reported for the left button.
    case TTrayMouse::LeftDoubleClick: DoubleClick(Left); break;
    }
}

void TkbTrayIcon::Click(int button)
{
    // A handler can clear the flag to suppress the menu, which otherwise opens only on a right
    // click with a menu set.
    bool defaultAction = true;
    if (OnClick)
        OnClick(this, button, defaultAction);
    if (button == Right && defaultAction && menu_) {
        // For example, a cursor at (500,400) and a 120x200 menu give the position (380,200).
        const QPoint at = MenuPosition(CursorPos(), menu_->sizeHint());
        OpenMenu(menu_, at);
    }
}

void TkbTrayIcon::DoubleClick(int button)
{
    bool defaultAction = true;
    if (OnDoubleClick)
        OnDoubleClick(this, button, defaultAction);
    // Clearing defaultAction in OnDoubleClick keeps the application hidden.
    if (button == Left && defaultAction)
        SetShowApplication(true);
}

QPoint TkbTrayIcon::MenuPosition(const QPoint& cursor, const QSize& menuSize)
{
    return {cursor.x() - menuSize.width(), cursor.y() - menuSize.height()};
}

TNoTask::TNoTask(QWidget* owner) : QObject(owner), owner_(owner) { }

void TNoTask::SetHideForm(bool hide)
{
    // The flag is kept even after the owner is gone, so HideForm still reports it.
    hide_ = hide;
    if (!owner_)
        return;
    // This is read before the change, so a window that was hidden beforehand stays hidden.
    const bool shown = owner_->isVisible();
    owner_->setWindowFlag(Qt::Tool, hide);
    if (shown)
        owner_->show(); // changing the flags hides a window
}

} // namespace pellom
