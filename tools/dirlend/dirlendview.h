// The "Pellom Folder Sharing" window and its "Select Users" dialog: thin
// views over TDirlend and TfrmSelectUsers.
#pragma once
#include "tools/dirlend/dirlend.h"

#include <QDialog>
#include <functional>

class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace pellom {

class TdxfCheckBox;

class TSelectUsersView : public QDialog {
    Q_OBJECT
public:
    TSelectUsersView(TDirlend& logic, QWidget* parent = nullptr);
    // Rows from the logic (the ticks as the logic holds them).
    void Refresh();

    QComboBox* cbxGroup;
    QListWidget* lbUsers;

private:
    void Store(); // ticks into the logic
    TDirlend& logic_;
};

class TDirlendWindow : public QDialog {
    Q_OBJECT
public:
    TDirlendWindow(TDirlend& logic, QWidget* parent = nullptr);
    void Refresh();

    QLineEdit* edtFolder;
    QLineEdit* edtShareAs;
    QComboBox* edtFTPProfile;
    TdxfCheckBox* cbxAnonymous;
    TdxfCheckBox* cbxAuthenticated;
    TdxfCheckBox* cbxSpecified;
    QPushButton* btnSpecify;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QPushButton* btnApply;
    TSelectUsersView* SelectUsers;

    // How errors are shown (a message box unless replaced).
    std::function<void(const QString&)> ShowError;

private:
    // Runs a handler, shows what it raised, then refreshes the controls;
    // false when it raised.
    bool Run(const std::function<void()>& handler);
    void StoreBoxes();
    TDirlend& logic_;
    bool refreshing_ = false;
};

} // namespace pellom
