// The options form's window over TfrmOptions: the category tree, one page
// per node built from the control table, and the NT page's extras.
#pragma once
#include "lvftpcfg/options.h"

#include <QWidget>

#include <map>

class QLabel;
class QStackedWidget;
class QTreeWidget;
class QGroupBox;

namespace pellom {

class TfrmOptionsView : public QWidget {
    Q_OBJECT
public:
    explicit TfrmOptionsView(TfrmOptions& form, QWidget* parent = nullptr);

    // Loads the profile into the form and shows it.
    void LoadOptionsForm(int n);
    // Shows every control from the behaviour object.
    void Push();
    void SelectNode(int node);
    // The control widget of a documented control name, or null.
    QWidget* Control(const std::string& name) const;
    // The bottom panel with Help and Close, hidden unless a host (the
    // wizard) shows it.
    void ShowButtonPanel(bool show);

signals:
    void closeRequested();
    // Cancel, offered in wizard mode after a failed save.
    void cancelRequested();

private:
    QWidget* BuildPage(int page);
    QWidget* MakeControl(const OptionControl& c, QWidget* parent);
    void AfterUserChange();

    TfrmOptions& form_;
    QTreeWidget* tvCategories_;
    QStackedWidget* pcPages_;
    QLabel* pnlActivity_;
    QLabel* lblNTNote_ = nullptr;
    QLabel* lnkMaker_ = nullptr;
    QLabel* pnlVariables_ = nullptr;
    QGroupBox* gbxNTLogon_ = nullptr;
    QWidget* pnlOptions_ = nullptr;
    QWidget* pnlButton_ = nullptr;
    QLabel* lblFailure_ = nullptr;
    QWidget* btnCancel_ = nullptr;
    std::map<std::string, QWidget*> controls_;
    std::map<std::string, QWidget*> rows_;   // what hides with a control (its row)
    std::map<std::string, QWidget*> labels_; // what disables with it
    bool pushing_ = false;
};

} // namespace pellom
