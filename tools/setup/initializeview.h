// LvInit's windows: the main window over TfrmInitialize and the dialogs of
// its steps (options form in wizard mode, new administrator password,
// closing note with the start offer).
#pragma once
#include "tools/setup/initialize.h"

#include <QDialog>

class QLabel;
class QPushButton;

namespace pellom {

class TfrmInitializeView : public QDialog {
    Q_OBJECT
public:
    // Wires the form's window seams to the dialogs below.
    explicit TfrmInitializeView(TfrmInitialize& form, QWidget* parent = nullptr);

    QLabel* lblIntro;
    QLabel* lblEventLog;
    QLabel* lblProblem;
    QPushButton* btnNext;

private:
    TfrmInitialize& form_;
};

// The dialogs, for the seams and for looking at them. cancelled is set when
// Cancel (offered after a failed save) closed the options dialog.
QDialog* CreateWizardOptionsDialog(TfrmOptions& form, bool& cancelled, QWidget* parent);
// password gets the accepted text: not empty, typed twice alike, not the
// shipped one.
QDialog* CreateNewPasswordDialog(const std::string& why, std::string& password, QWidget* parent);
QDialog* CreateClosingDialog(const TfrmNetShareNote& note, const std::string& question, QWidget* parent);

} // namespace pellom
