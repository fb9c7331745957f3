// The notification-area icon on QSystemTrayIcon; where the desktop has no
// tray, a small status window stands in for it (icon, tip, the menu).
#pragma once
#include "server/viewcore/traylogic.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <vector>

class QLabel;

namespace pellom {

class TTrayStatusWindow;

class TTrayControl : public QObject {
    Q_OBJECT
public:
    explicit TTrayControl(QObject* parent = nullptr);
    ~TTrayControl() override;

    TTrayLogic Logic; // Enabled, Hint, ShowHint, LeftPopup, StartMinimized, MinimizeToTray, events

    void SetIcon(const QIcon& icon); // updates a shown icon in place
    QIcon Icon() const { return icon_; }
    void SetHint(const QString& hint);
    void SetShowHint(bool show);
    void SetPopupMenu(QMenu* menu); // its default action runs on a double click
    QMenu* PopupMenu() const { return menu_; }
    void SetIconList(const std::vector<QIcon>& icons);
    void SetCycleInterval(int ms);
    void SetCycleIcons(bool on); // turning it on restarts at the first icon
    // The window that HideApplication and ShowApplication act on.
    void SetMainWindow(QWidget* window);

    bool IconVisible() const { return visible_; }
    void ShowIcon();
    void HideIcon();
    void ModifyIcon();
    void HideApplication();
    void ShowApplication();
    void PopupAtCursor();
    // Applies IconVisible and StartMinimized, as once the owner is set up.
    void Loaded();

    // True when the status window stands in for a missing tray.
    bool UsesStatusWindow() const { return !tray_; }
    TTrayStatusWindow* StatusWindow() const { return status_; }
    QString ToolTip() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Activated(QSystemTrayIcon::ActivationReason reason);
    void Cycle();

    QSystemTrayIcon* tray_ = nullptr;
    QPointer<TTrayStatusWindow> status_;
    QPointer<QMenu> menu_;
    QPointer<QWidget> mainWindow_;
    QIcon icon_;
    std::vector<QIcon> icons_;
    QTimer cycleTimer_;
    bool visible_ = true;
};

// A small always-available window: the icon, the tip, and the menu on a
// right click; a double click acts as on the tray icon.
class TTrayStatusWindow : public QWidget {
    Q_OBJECT
public:
    explicit TTrayStatusWindow(TTrayControl& control);
    void Update();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    TTrayControl& control_;
    QLabel* icon_;
    QLabel* tip_;
};

} // namespace pellom
