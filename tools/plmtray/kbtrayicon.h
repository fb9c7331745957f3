// The tray monitor's two small components.
//
// TkbTrayIcon: one icon with a hint in the notification area (the server's
// tray control does the desktop side: QSystemTrayIcon, or a small status
// window where there is no tray), mouse actions turned into click, double
// click, down, up and move events, and a popup menu opened above the
// cursor by a right click. Click and double-click handlers get a default
// flag that enters as true: left true, a right click opens the menu and a
// left double click shows the application.
//
// TNoTask: hiding the task-bar button. A hidden window has no task-bar
// entry here, so all that is left is to keep the owner window a tool
// window (no entry of its own) while HideForm is set.
#pragma once
#include "views/core/traylogic.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <functional>
#include <memory>

class QWidget;

namespace pellom {

class TTrayControl;

class TkbTrayIcon : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxHint = 63;
    enum Button { Left = 0, Right = 1, Middle = 2 };

    explicit TkbTrayIcon(QObject* parent = nullptr);
    ~TkbTrayIcon() override; // takes the icon out of the notification area

    QString Hint() const { return hint_; }
    void SetHint(const QString& hint);
    QIcon Icon() const { return icon_; }
    void SetIcon(const QIcon& icon); // an empty icon shows the application's
    QMenu* PopupMenu() const { return menu_; }
    void SetPopupMenu(QMenu* menu); // forgotten when the menu is destroyed
    bool Visible() const { return visible_; }
    void SetVisible(bool visible);
    // The window that ShowApplication shows or hides.
    void SetMainWindow(QWidget* window);
    // Shared by every instance, false at start.
    static bool ShowApplication();
    void SetShowApplication(bool show);

    std::function<void(TkbTrayIcon* sender, int button, bool& defaultAction)> OnClick;
    std::function<void(TkbTrayIcon* sender, int button, bool& defaultAction)> OnDoubleClick;
    std::function<void(TkbTrayIcon* sender, int button)> OnMouseDown;
    std::function<void(TkbTrayIcon* sender, int button)> OnMouseUp;
    std::function<void(TkbTrayIcon* sender)> OnMouseMove;

    // One mouse action as the desktop reports it.
    void Mouse(TTrayMouse what);
    // Where the menu opens: its right edge at the cursor, its bottom at the
    // cursor's height, so that it stands above the cursor.
    static QPoint MenuPosition(const QPoint& cursor, const QSize& menuSize);
    // Seam for the cursor position.
    std::function<QPoint()> CursorPos;
    // Seam for opening the menu (at the position above).
    std::function<void(QMenu* menu, const QPoint& at)> OpenMenu;

    TTrayControl& Control() { return *control_; }

private:
    void Click(int button);
    void DoubleClick(int button);
    void Send(); // the icon and hint to the desktop

    std::unique_ptr<TTrayControl> control_;
    QString hint_;
    QIcon icon_;
    QPointer<QMenu> menu_;
    QPointer<QWidget> mainWindow_;
    bool visible_ = false;
};

class TNoTask : public QObject {
    Q_OBJECT
public:
    explicit TNoTask(QWidget* owner);
    bool HideForm() const { return hide_; }
    void SetHideForm(bool hide);

private:
    QPointer<QWidget> owner_;
    bool hide_ = false;
};

} // namespace pellom
