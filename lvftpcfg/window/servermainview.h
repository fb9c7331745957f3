// The configuration program's main window: the profile combo, the page
// buttons and the page area over TfrmServerMain; it also answers the local
// channel "LvFTPCfg" (ping, show, close).
#pragma once
#include "lvftpcfg/servermain.h"

#include <QMainWindow>

#include <array>

class QComboBox;
class QListWidget;
class QStackedWidget;
class QTabBar;
class QAction;

namespace pellom {

class LocalChannelServer;
class TfrmServerControlView;

// The local channel's answers: "ping" -> "pong"; "show" -> "ok" (then
// show); "close" -> "ok" (then close through the normal path); else "".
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
    // handlers that waited on them have returned.
    void CloseFromChannel();
    QWidget* PageWidget(int page) const;
    TfrmServerControlView* ControlView() const { return controlView_; }
    bool SimpleView() const { return simple_; }
    void SetSimpleView(bool on);
    // "Help": the help file, or the offer to fetch it when it is missing.
    void Onlinehelp1Click();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void PageChanged(int page);
    void PageLeaving(int page);
    void CloseWhenUnwound(int level);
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
    LocalChannelServer* channel_ = nullptr;
    bool simple_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool syncing_ = false;
};

} // namespace pellom
