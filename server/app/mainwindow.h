// The server's main window: a view on TServerMainSrv. One activity list per
// profile page, the page selector, the tool buttons and the tray icon. Its
// close box hides it to the tray; Exit asks first.
#pragma once
#include "server/host/servermain.h"
#include "views/traycontrol.h"
#include <QMainWindow>
#include <QPointer>

class QListWidget;
class QSpinBox;
class QStackedWidget;
class QLabel;

namespace pellom {

class TfrmServerMainSrv : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmServerMainSrv(TServerMainSrv& core, QWidget* parent = nullptr);

    void ToggleView();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void AddPage(int profile);
    void ShowPage(int profile);
    void OpenConfigurationTool();
    void OpenRemoteAdmin();
    void OpenRemoteAdminNow();
    void OpenHelp();
    void Exit();

    TServerMainSrv& core_;
    QStackedWidget* pages_ = nullptr;
    QSpinBox* udServer_ = nullptr;
    TTrayControl* tray_ = nullptr;
    bool shown_ = false;
};

} // namespace pellom
