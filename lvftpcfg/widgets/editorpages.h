// Thin views of the "Events" and "Users" pages; the behaviour lives in
// TfrmEvents and TfrmUsers.
#pragma once
#include "lvftpcfg/events.h"
#include "lvftpcfg/users.h"
#include "lvftpcfg/widgets/viewparts.h"

#include <QWidget>

#include <functional>
#include <vector>

// Declares the Qt views of the Events and Users pages and a ViewBindings helper that pairs form
// fields with their widgets through the closures kept in pull and push. Each view holds its
// TfrmEvents or TfrmUsers by reference, so that object must outlive the view. Pull and Push move
// values between the widgets and the form's fields in one direction each. A pushing_ flag, false
// at start, is kept per view.
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTreeWidget;

namespace pellom {

class TdxfCheckBox;

// Two-way bindings between a form's fields and its widgets.
struct ViewBindings {
    // Text, Memo, Box and Combo take the field by reference, so a bound field must stay alive for
    // as long as these closures can run.
    std::vector<std::function<void()>> pull, push;
    void Text(std::string& field, QLineEdit* e);
    void Memo(std::string& field, QPlainTextEdit* e);
    void Box(bool& field, TdxfCheckBox* b);
    void Combo(int& field, QComboBox* c);
    void Pull() const;
    void Push() const;
};

class TfrmEventsView : public QWidget {
    Q_OBJECT
public:
    TfrmEventsView(TfrmEvents& form, QWidget* parent = nullptr);
    void Pull();
    void Push();

private:
    template <typename F>
    void Run(F handler);
    TfrmEvents& form_;
    ViewBindings bind_;
    QListWidget* lbEvents_;
    QLabel *problems_, *pnlActivity_, *pageHeader_, *lblItem_;
    viewparts::ListTools tools_;
    QPushButton *btnOk_, *btnCancel_, *btnNext_;
    QWidget *pnlEdits_, *pnlVariables_;
    QStackedWidget* pcPages_;
    QLineEdit *edtName_, *edtFilename_, *edtLocation_, *edtUser_;
    QComboBox *cbxEventType_, *cbxAction_;
    bool pushing_ = false;
};

class TfrmUsersView : public QWidget {
    Q_OBJECT
public:
    TfrmUsersView(TfrmUsers& form, QWidget* parent = nullptr);
    void Pull();
    void Push();

private:
    template <typename F>
    void Run(F handler);
    TfrmUsers& form_;
    ViewBindings bind_;
    QListWidget* lbUsers_;
    QLabel* pnlActivity_;
    QPushButton *btnNew_, *btnEdit_, *btnRemove_, *btnDuplicate_, *btnOk_, *btnCancel_;
    QWidget *pnlEdits_, *pnlVariables_;
    QLabel* lblNoProfile_ = nullptr;
    QTabWidget* pcPages_;
    QLineEdit *edtLogin_, *edtPassword_, *edtProfiles_, *cbxGroups_;
    QTreeWidget* lvAliases_;
    bool pushing_ = false;
};

} // namespace pellom
