// The notification-area icon on QSystemTrayIcon; where the desktop has no
// tray, a small status window stands in for it (icon, tip, the menu) until
// a tray appears. The status window can't be closed, only hidden with the
// icon; several programs' status windows stack up from the bottom right
// corner by their StatusSlot.
#pragma once
#include "views/core/traylogic.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>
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
    // Where the status window sits: 0 in the bottom right corner of the
    // screen's free area, 1 just above slot 0, and so on.
    void SetStatusSlot(int slot);
    int StatusSlot() const { return statusSlot_; }
    // Puts the status window in its slot (its frame included).
    void PlaceStatusWindow();
    // Whether the desktop offers a tray now (a seam for tests); while the
    // status window stands in, it is asked every TrayPollMs.
    std::function<bool()> TrayAvailable;
    static constexpr int TrayPollMs = 5000;
    // Moves the icon into the tray when one has appeared; true when it did.
    bool AdoptTrayIfAvailable();
    TTrayStatusWindow* StatusWindow() const { return status_; }
    QString ToolTip() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Activated(QSystemTrayIcon::ActivationReason reason);
    void Cycle();
    void CreateTray();

    QSystemTrayIcon* tray_ = nullptr;
    QPointer<TTrayStatusWindow> status_;
    QPointer<QMenu> menu_;
    QPointer<QWidget> mainWindow_;
    QIcon icon_;
    std::vector<QIcon> icons_;
    QTimer cycleTimer_;
    QTimer trayPoll_;
    int statusSlot_ = 0;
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
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    TTrayControl& control_;
    QLabel* icon_;
    QLabel* tip_;
};

} // namespace pellom
