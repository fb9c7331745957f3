// Thin views of the control page (with its statistics graph) and of the
// open-sessions page; the behaviour lives in lvftpcfg/servercontrol.h and
// lvftpcfg/activesessions.h.
#pragma once
#include "lvftpcfg/activesessions.h"
#include "lvftpcfg/servercontrol.h"

#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTreeWidget;

namespace pellom {

class TXYChartView;
namespace browser {
class TfrmBrowserHolder;
}

class TfrmServerControlView : public QWidget {
    Q_OBJECT
public:
    TfrmServerControlView(TfrmServerControl& form, QWidget* parent = nullptr);
    ~TfrmServerControlView() override;
    void Push();

    // The web administration inside the page: shown, it logs in with the
    // program's administrator session and opens the home page; hidden, the
    // browser is freed.
    void btnEmbedClick();
    void btnHomeClick();
    void btnBackClick();
    void btnForwardClick();
    bool EmbedShown() const;
    browser::TfrmBrowserHolder* BrowserHolder() const { return holder_.get(); }
    // Shows why embedding failed (an error box unless replaced).
    std::function<void(const QString&)> ShowEmbedError;

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    TfrmServerControl& form_;
    QPushButton *btnStart_, *btnStop_, *btnRestart_, *btnClose_, *btnRemoteAdmin_, *btnEmbed_;
    QWidget *header_, *pnlGraph_, *tbBrowser_, *pnlEmbed_;
    std::unique_ptr<browser::TfrmBrowserHolder> holder_;
    std::string home_;
    bool embedding_ = false; // the login before embedding is under way
    bool reembed_ = false;   // the profile changed meanwhile
    QLabel* status_;
    QRadioButton *rbDownloads_, *rbUploads_, *rbConnections_;
    QSpinBox* edtUpdate_;
    TXYChartView* chart_;
};

// The details pane: the session's information, printable.
class TfrmStatusHint : public QWidget {
    Q_OBJECT
public:
    explicit TfrmStatusHint(QWidget* parent = nullptr);
    void SetText(const QString& text);
    QPlainTextEdit* redHint;
};

class TfrmActiveSessionsView : public QWidget {
    Q_OBJECT
public:
    TfrmActiveSessionsView(TfrmActiveSessions& form, QWidget* parent = nullptr);
    void Push();

private:
    TfrmActiveSessions& form_;
    QTreeWidget* lvSessions_;
    QPushButton *btnRefresh_, *btnRefreshInfo_;
    QLabel* status_;
    TfrmStatusHint* hint_;
    bool pushing_ = false;
};

} // namespace pellom
