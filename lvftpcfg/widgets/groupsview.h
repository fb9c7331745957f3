// The "User groups" dialog over TfrmGroups.
#pragma once
#include "lvftpcfg/groupeditor.h"

#include <QDialog>

// Declares the modal dialog that edits user groups through a TfrmGroups behaviour object, which it
// holds by reference, so that object must outlive the dialog. Its reject, done and closeEvent
// overrides send every way of closing through MayClose and save the window placement.
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace pellom {

class TdxfCheckBox;
class TNumbersEdit;

class TfrmGroupsView : public QDialog {
    Q_OBJECT
public:
    TfrmGroupsView(TfrmGroups& form, QWidget* parent = nullptr);
    ~TfrmGroupsView() override;

    // Controls to the behaviour object and back.
    void Pull();
    void Push();

    void reject() override;
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    template <typename F>
    void Run(F handler);
    bool MayClose();
    TdxfCheckBox* Box(const char* name, const char* caption, QWidget* parent);

    TfrmGroups& form_;
    QListWidget* lbGroups_;
    QPushButton *btnNew_, *btnEdit_, *btnRemove_, *btnDuplicate_, *btnOk_, *btnCancel_, *btnClose_;
    QWidget* editPanel_;
    QLabel* idleHint_;
    QLabel* pnlActivity_;
    QTabWidget* pcPages_;
    QLineEdit* edtName_;
    QLabel* lblName_;
    QComboBox* cbxGroups_;
    // One entry per rights or advanced check box, holding the TfrmGroups bool member it mirrors;
    // Pull and Push walk this vector.
    std::vector<std::pair<bool TfrmGroups::*, TdxfCheckBox*>> boxes_;
    TNumbersEdit *edtQuota_, *edtSpeed_, *edtMaxClientConn_;
    QPlainTextEdit *memGreetings_, *memGoodbye_;
    QTreeWidget* lvAliases_;
    // True only while Push runs, so that signals fired during a refresh don't reach the form.
    bool pushing_ = false;
};

} // namespace pellom
