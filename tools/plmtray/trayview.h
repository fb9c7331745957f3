// PlmTray's windows: the never-shown main form that owns the tray icon and
// its menu, and the profile picker. Both only show what TPlmTrayCore holds
// and forward the user's choices to it.
#pragma once
#include "tools/plmtray/kbtrayicon.h"
#include "tools/plmtray/traycore.h"

#include <QDialog>
#include <QIcon>
#include <QWidget>

class QAction;
class QListWidget;
class QMenu;

namespace pellom {

class TfrmSelectProfile : public QDialog {
    Q_OBJECT
public:
    TfrmSelectProfile(const std::vector<TProfileRow>& rows, QWidget* parent = nullptr);
    QListWidget* lbProfiles;
    // The chosen row's number, -1 when none.
    int Chosen() const;
};

class TfrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMain(TPlmTrayCore& core);
    ~TfrmMain() override;

    TkbTrayIcon* tcTray;
    TNoTask* HideApp;
    QMenu* pupTray;
    QAction* Togglevisibility1;
    QMenu* OpenRemoteAdministrator1;
    QAction* Viewcurrentlogfile1;
    QMenu* StopServer1;
    QMenu* StartServer1;
    QAction* MenuItem2; // Exit
    QIcon imgRed, imgWhite;

    bool ClosingAllowed = false;
    void RebuildProfileMenus();
    // Hint, icon shown, form hidden (once the loop runs).
    void Setup();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateIcon();
    TPlmTrayCore& core_;
};

// The tray pictures: red, white, and grey while the state is not known.
QIcon TrayPicture(TTrayIconKind kind);

} // namespace pellom
