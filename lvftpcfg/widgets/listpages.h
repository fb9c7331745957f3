// Thin views of the profile list, the plug-in list and the import of the
// older user file; the behaviour lives in the forms of lvftpcfg/.
#pragma once
#include "lvftpcfg/importpellom.h"
#include "lvftpcfg/plugins.h"
#include "lvftpcfg/profiles.h"
#include "lvftpcfg/widgets/viewparts.h"

#include <QDialog>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;

namespace pellom {

class TdxfCheckBox;

QDialog* CreateProfilePropertiesDialog(TfrmProfileProperties& form, QWidget* parent);

// "Import Users from Pellom 3.x".
class TfrmImportPellomView : public QDialog {
    Q_OBJECT
public:
    TfrmImportPellomView(TfrmImportPellom& form, QWidget* parent = nullptr);
    void Push();

private:
    TfrmImportPellom& form_;
    QLineEdit* edtPath_;
    QTreeWidget* lvList_;
    QPushButton* btnImport_;
};

// The "Plug-in" page.
class TfrmPluginsView : public QWidget {
    Q_OBJECT
public:
    TfrmPluginsView(TfrmPlugins& form, QWidget* parent = nullptr);
    void Pull();
    void Push();

private:
    template <typename F>
    void Run(F handler);
    TfrmPlugins& form_;
    QListWidget* lbPlugins_;
    QLabel* loadError_;
    viewparts::ListTools tools_;
    QPushButton *btnOk_, *btnCancel_;
    QWidget* pnlEdits_;
    QLabel* pnlActivity_;
    TdxfCheckBox* cbxInactive_;
    QLineEdit *edName_, *edDLLFile_, *edProcName_;
    QComboBox* cbxPluginType_;
    bool pushing_ = false;
};

// The "Profiles" page.
class TfrmProfilesView : public QWidget {
    Q_OBJECT
public:
    TfrmProfilesView(TfrmProfiles& form, QWidget* parent = nullptr);
    void Push();

private:
    template <typename F>
    void Run(F handler);
    TfrmProfiles& form_;
    QLabel* status_;
    QTreeWidget* lvProfiles_;
    QPushButton *btnAdd_, *btnEdit_, *btnRemove_, *btnEditOptions_;
    bool pushing_ = false;
};

} // namespace pellom
