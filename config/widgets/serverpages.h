// Thin views of the control page (with its statistics graph) and of the
// open-sessions page; the behaviour lives in config/servercontrol.h and
// config/activesessions.h.
#pragma once
#include "config/activesessions.h"
#include "config/servercontrol.h"

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTreeWidget;

namespace pellom {

class TXYChartView;

class TfrmServerControlView : public QWidget {
    Q_OBJECT
public:
    TfrmServerControlView(TfrmServerControl& form, QWidget* parent = nullptr);
    void Push();
    TXYChartView* Chart() const { return chart_; }

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    TfrmServerControl& form_;
    QPushButton *btnStart_, *btnStop_, *btnRestart_, *btnClose_, *btnRemoteAdmin_;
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
