// The configuration program's main window: the profile combo, the page
// buttons and the page area over TfrmServerMain; it also answers the local
// channel "LvFTPCfg" (ping, show, close).
#pragma once
#include "lvftpcfg/servermain.h"

#include <QMainWindow>

#include <array>
#include <memory>

class QComboBox;
class QListWidget;
class QStackedWidget;
class QTabBar;
class QAction;

namespace pellom {

class LocalChannelServer;
class TfrmServerControlView;
class WindowManagerCloseFilter;

// The local channel's answers: "ping" -> "pong"; "show" -> "ok" (then
// show); "close" -> "ok" (then close through the normal path); else "".
// The window answers "close" with "refused: <why>" when it can't close.
QString LocalChannelAnswer(const QString& command);

class TfrmServerMainView : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmServerMainView(TfrmServerMain& form, QWidget* parent = nullptr);
    ~TfrmServerMainView() override;

    // Listens on the local channel "LvFTPCfg"; false when another instance does.
    bool ListenOnLocalChannel();
    QString LocalChannelError() const;
    void ShowFromChannel();
    // "close" from the local channel: open question boxes and dialogs are
    // closed first (as if cancelled), and the window closes once the
    // handlers that waited on them have returned; then nothing more is
    // closed, so the questions of the close itself reach the user.
    void CloseFromChannel();
    // The window manager's close while a dialog is open: as "close" from
    // the local channel; when that can't be done now, the open dialog is
    // raised.
    void CloseFromWindowManager();
    // Why "close" can't be done now (it is then refused); empty when it can.
    QString CloseRefusal() const;
    // Unwinding after a "close" under way.
    bool ClosingFromChannel() const { return closeTarget_ >= 0; }
    static constexpr const char* kClosingStatus = "Waiting for the server's answers before the program closes...";
    // The property that notes the loop level a window was shown at.
    static constexpr const char* kOpenedAtLevel = "pellomOpenedAtLevel";
    TfrmServerControlView* ControlView() const { return controlView_; }
    bool SimpleView() const { return simple_; }
    void SetSimpleView(bool on);
    // "Help": the help file, or the offer to fetch it when it is missing.
    void Onlinehelp1Click();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void PageChanged(int page);
    void PageLeaving(int page);
    void CloseWhenUnwound();
    void FillProfiles();
    void SavePlacement();
    void RestorePlacement();
    // "lvFtpCfg.ini" beside the program: window placement, simple view.
    std::string PlacementFile_() const;

    TfrmServerMain& form_;
    QComboBox* cbxProfiles_;
    QListWidget* fcOutlookBar_;
    QStackedWidget* pcPages_;
    QTabBar* tabPages_;
    std::array<QWidget*, TfrmServerMain::pgCount> hosts_{};
    std::array<QWidget*, TfrmServerMain::pgCount> views_{};
    TfrmServerControlView* controlView_ = nullptr;
    QAction* simpleAction_ = nullptr;
    QAction* exitAction_ = nullptr;
    LocalChannelServer* channel_ = nullptr;
    std::unique_ptr<WindowManagerCloseFilter> wmClose_;
    bool simple_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool closeAccepted_ = false; // "close" was answered "ok"
    int closeTarget_ = -1;       // the loop level to unwind to; -1: none
    int unwindRounds_ = 0;
    bool syncing_ = false;
};

} // namespace pellom
