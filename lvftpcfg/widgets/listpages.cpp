/*
 * Builds four views over behaviour objects: a profile properties dialog made by a free function,
 * the import dialog, the plug-in page and the server profiles page. Each shows the form's state
 * through Push. The plug-in page pulls all of its fields back before every handler through Run.
 * The import and profiles views copy back only what their handlers need, the path or the selected
 * row. The profiles view also gives the form an OnChanged callback, so the form can refresh the
 * page later, after the server has answered.
 */
#include "lvftpcfg/widgets/listpages.h"

#include "lvftpcfg/prompter.h"
#include "lvftpcfg/widgets/dxfcheckbox.h"
#include "lvftpcfg/widgets/viewparts.h"

#include <algorithm>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pellom {

using namespace viewparts;

// ---- Profile properties ----

QDialog* CreateProfilePropertiesDialog(TfrmProfileProperties& form, QWidget* parent)
{
    // The dialog is parented to the caller's widget and returned without being shown. Its fields
    // are filled once from the form here, and this dialog has no Push.
    auto* d = new QDialog(parent);
    d->setWindowTitle("Profile properties");
    auto* v = new QVBoxLayout(d);
    v->addWidget(Header("  Profile properties", d));
    auto* fl = new QFormLayout;
    auto* name = new QLineEdit(Q(form.edtName), d);
    name->setObjectName("edtName");
    auto* ip = new QComboBox(d);
    ip->setObjectName("edtIp");
    ip->setEditable(true);
    // The combo box is editable and lists edtIpItems; the edit text is set after the items are
    // added, so an address that isn't in the list is still shown.
    for (const auto& a : form.edtIpItems)
        ip->addItem(Q(a));
    ip->setEditText(Q(form.edtIp));
    auto* port = new QLineEdit(Q(form.edtPort), d);
    port->setObjectName("edtPort");
    port->setMaximumWidth(90);
    fl->addRow("Name of profile:", name);
    fl->addRow("IP number:", ip);
    fl->addRow("", new QLabel("( Leave at 0.0.0.0 to support ALL IP numbers. )", d));
    fl->addRow("Port:", port);
    v->addLayout(fl);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    v->addWidget(buttons);
    // Captures form by reference, so the form must outlive the dialog. The three fields are copied
    // in before btnOkClick runs. If it throws, the message is shown, the focus always goes to the
    // port field whichever field failed, and the dialog stays open. Only a handler that returns
    // normally accepts the dialog.
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, [&form, d, name, ip, port] {
        form.edtName = S(name->text());
        form.edtIp = S(ip->currentText());
        form.edtPort = S(port->text());
        try {
            form.btnOkClick();
        } catch (const std::exception& e) {
            CurrentPrompter().ShowError(e.what());
            port->setFocus();
            port->selectAll();
            return;
        }
        d->accept();
    });
    // Cancel closes the dialog without copying anything into the form.
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    d->setMinimumWidth(380);
    return d;
}

// ---- Import ----

TfrmImportPellomView::TfrmImportPellomView(TfrmImportPellom& form, QWidget* parent) : QDialog(parent), form_(form)
{
    setWindowTitle("Import Users from Pellom 3.x");
    auto* v = new QVBoxLayout(this);
    v->addWidget(new QLabel("Location of Pellom 3.x user database file (Users.dat):", this));
    auto* row = new QHBoxLayout;
    edtPath_ = new QLineEdit(Q(form.edtPath), this);
    edtPath_->setObjectName("edtPath");
    auto* browse = new QPushButton("...", this);
    browse->setMaximumWidth(32);
    row->addWidget(edtPath_);
    row->addWidget(browse);
    v->addLayout(row);
    // A Profile of 0 or below is shown as 1; for example, Profile 0 reads "profile 1".
    auto* into = new QLabel("The accounts are allowed on profile " + QString::number(std::max(1, form.Profile)) +
                                " only (the profile chosen in the main window); the user editor can change that.",
                            this);
    into->setObjectName("lblProfile");
    into->setWordWrap(true);
    v->addWidget(into);
    lvList_ = new QTreeWidget(this);
    lvList_->setObjectName("lvList");
    lvList_->setHeaderLabels({"User", "Full name", "Status"});
    lvList_->setRootIsDecorated(false);
    lvList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ShowGridLines(lvList_);
    lvList_->setColumnWidth(0, 150);
    lvList_->setColumnWidth(1, 210);
    lvList_->setColumnWidth(2, 100);
    lvList_->header()->setStretchLastSection(true);
    v->addWidget(lvList_);
    auto* buttons = new QHBoxLayout;
    btnImport_ = new QPushButton("Import", this);
    auto* close = new QPushButton("Close", this);
    buttons->addStretch();
    buttons->addWidget(btnImport_);
    buttons->addWidget(close);
    v->addLayout(buttons);
    resize(760, 420);

    // The path is replaced only when BrowseForFolder gives a folder back; otherwise the field is
    // left as it was.
    connect(browse, &QPushButton::clicked, this, [this] {
        if (auto f = CurrentPrompter().BrowseForFolder("Folder of Users.dat", S(edtPath_->text())))
            edtPath_->setText(Q(*f));
    });
    // Only the path is copied into the form before the handler runs; Push then shows the result
    // rows and the enabled state.
    connect(btnImport_, &QPushButton::clicked, this, [this] {
        form_.edtPath = S(edtPath_->text());
        ShowErrors([this] { form_.btnImportClick(); });
        Push();
    });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    Push();
}

// btnImportEnabled governs both the button and the path field, so they are enabled or disabled
// together. The result list is rebuilt on each push.
void TfrmImportPellomView::Push()
{
    btnImport_->setEnabled(form_.btnImportEnabled);
    edtPath_->setEnabled(form_.btnImportEnabled);
    lvList_->clear();
    for (const auto& r : form_.lvList) {
        auto* item = new QTreeWidgetItem({Q(r.login), Q(r.fullName), Q(r.status)});
        item->setToolTip(2, Q(r.status)); // a refusal's reason is longer than the column
        lvList_->addTopLevelItem(item);
    }
}

// ---- Plug-ins ----

TfrmPluginsView::TfrmPluginsView(TfrmPlugins& form, QWidget* parent) : QWidget(parent), form_(form)
{
    auto* h = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    // MakeListTools makes the new, edit, remove, up and down buttons that are laid out in the
    // header and wired by ConnectListEditor below.
    tools_ = MakeListTools("plugin", this);
    AddToolHeader(left, this, "System Plugins", {tools_.btnNew, tools_.btnEdit, tools_.btnRemove},
                  {tools_.btnUp, tools_.btnDown});
    lbPlugins_ = new QListWidget(this);
    lbPlugins_->setObjectName("lbPlugins");
    left->addWidget(lbPlugins_);
    loadError_ = WarningLabel(this);
    left->addWidget(loadError_);
    h->addLayout(left, 2);

    auto* right = new QVBoxLayout;
    pnlActivity_ = Header({}, this);
    right->addWidget(pnlActivity_);
    pnlEdits_ = new QWidget(this);
    auto* fl = new QFormLayout(pnlEdits_);
    fl->addRow(new QLabel("<b>Plugin basic properties...</b>", pnlEdits_));
    cbxInactive_ = new TdxfCheckBox("Temporarily make this plugin inactive.", pnlEdits_);
    fl->addRow(cbxInactive_);
    edName_ = new QLineEdit(pnlEdits_);
    fl->addRow("Plugin name:", edName_);
    cbxPluginType_ = new QComboBox(pnlEdits_);
    // The form keeps only the index, so cbxPluginType means a position in PluginHookNames.
    for (const char* n : PluginHookNames)
        cbxPluginType_->addItem(n);
    fl->addRow("Plugin type:", cbxPluginType_);
    auto* dll = new QHBoxLayout;
    edDLLFile_ = new QLineEdit(pnlEdits_);
    auto* browse = new QPushButton("...", pnlEdits_);
    browse->setMaximumWidth(32);
    dll->addWidget(edDLLFile_);
    dll->addWidget(browse);
    fl->addRow("Plugin DLL:", dll);
    edProcName_ = new QLineEdit(pnlEdits_);
    fl->addRow("DLL Procedure name:", edProcName_);
    right->addWidget(pnlEdits_);
    right->addStretch();
    right->addLayout(OkCancelRow(this, btnOk_, btnCancel_));
    h->addLayout(right, 3);

    // The Run wrapper is passed in as a std::function, so the list tools and OK/Cancel handlers
    // wired there also get the Pull, handler and Push sequence.
    ConnectListEditor(
        this, form_, [this](const std::function<void()>& f) { Run(f); }, tools_, lbPlugins_, btnOk_, btnCancel_,
        edName_);
    connect(browse, &QPushButton::clicked, this, [this] { Run([this] { form_.edDLLFileBrowse(); }); });
    // Push's clear and refill of the list fire this signal; the pushing_ check keeps a refresh
    // from re-entering the form.
    connect(lbPlugins_, &QListWidget::currentRowChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.lbPluginsClick(); });
    });
    Push();
}

template <typename F>
void TfrmPluginsView::Run(F handler)
{
    // Pull before the handler and Push after, the same sequence as the groups dialog.
    Pull();
    ShowErrors(handler);
    Push();
}

void TfrmPluginsView::Pull()
{
    form_.lbPluginsIndex = lbPlugins_->currentRow();
    form_.cbxInactive = cbxInactive_->Checked();
    form_.edName = S(edName_->text());
    form_.cbxPluginType = cbxPluginType_->currentIndex();
    form_.edDLLFile = S(edDLLFile_->text());
    form_.edProcName = S(edProcName_->text());
}

void TfrmPluginsView::Push()
{
    pushing_ = true;
    lbPlugins_->clear();
    for (const auto& r : form_.lbPlugins)
        lbPlugins_->addItem(Q(r.name));
    lbPlugins_->setCurrentRow(form_.lbPluginsIndex);
    lbPlugins_->setEnabled(form_.lbPluginsEnabled);
    // The warning label shows only when LoadError is set, and the label's text says the list is
    // left as it is.
    loadError_->setText(form_.LoadError.empty()
                            ? QString()
                            : Q("The plug-in list can't be read and is left as it is: " + form_.LoadError));
    loadError_->setVisible(!form_.LoadError.empty());
    tools_.btnNew->setEnabled(form_.btnNewEnabled);
    tools_.btnEdit->setEnabled(form_.btnEditEnabled);
    tools_.btnRemove->setEnabled(form_.btnRemoveEnabled);
    EnableMoves(tools_, form_.lbPluginsEnabled, form_.lbPluginsIndex, static_cast<int>(form_.lbPlugins.size()));
    btnOk_->setEnabled(form_.btnOkEnabled);
    btnCancel_->setEnabled(form_.btnCancelEnabled);
    pnlActivity_->setText(Q(form_.pnlActivity));
    // When pnlEditsVisible is false the edit fields are hidden, but they are still filled below,
    // so Pull later reads whatever Push last wrote.
    pnlEdits_->setVisible(form_.pnlEditsVisible);
    cbxInactive_->SetChecked(form_.cbxInactive);
    edName_->setText(Q(form_.edName));
    cbxPluginType_->setCurrentIndex(form_.cbxPluginType);
    edDLLFile_->setText(Q(form_.edDLLFile));
    edProcName_->setText(Q(form_.edProcName));
    pushing_ = false;
}

// ---- Profiles ----

TfrmProfilesView::TfrmProfilesView(TfrmProfiles& form, QWidget* parent) : QWidget(parent), form_(form)
{
    auto* v = new QVBoxLayout(this);
    btnAdd_ = Tool("Add", "Add a new server profile", this);
    btnEdit_ = Tool("Edit", "Edit Server Profile", this);
    btnRemove_ = Tool("Remove", "Remove the currently selected profile", this);
    btnEditOptions_ = Tool("Options", "View profile and open the Profile-Options", this);
    AddToolHeader(v, this, "Server profiles", {btnAdd_, btnEdit_, btnRemove_, btnEditOptions_});
    status_ = new QLabel(this);
    status_->setObjectName("lblProfilesStatus");
    status_->setWordWrap(true);
    v->addWidget(status_);
    lvProfiles_ = new QTreeWidget(this);
    lvProfiles_->setObjectName("lvProfiles");
    lvProfiles_->setHeaderLabels({"Profile", "Servername", "Port"});
    lvProfiles_->setRootIsDecorated(false);
    lvProfiles_->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvProfiles_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ShowGridLines(lvProfiles_);
    lvProfiles_->setColumnWidth(0, 60);
    lvProfiles_->setColumnWidth(1, 200);
    lvProfiles_->setColumnWidth(2, 70);
    lvProfiles_->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    v->addWidget(lvProfiles_);

    connect(btnAdd_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnAddClick(); }); });
    connect(btnEdit_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnEditClick(); }); });
    connect(lvProfiles_, &QTreeWidget::itemDoubleClicked, this, [this] { Run([this] { form_.btnEditClick(); }); });
    connect(btnRemove_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnRemoveClick(); }); });
    connect(btnEditOptions_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnEditOptionsClick(); }); });
    connect(lvProfiles_, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.lvProfilesChange(); });
    });
    // A removal finishes after the running server answered.
    // Either may go first: the view by its pointer, the form with the page.
    form_.OnChanged = [view = QPointer<TfrmProfilesView>(this)] {
        if (view)
            view->Push();
    };
    Push();
}

template <typename F>
void TfrmProfilesView::Run(F handler)
{
    // There is no Pull on this page: the only value handed over is the row. A current item that is
    // not selected counts as no selection, so lvProfilesIndex is -1.
    QTreeWidgetItem* cur = lvProfiles_->currentItem();
    form_.lvProfilesIndex = cur && cur->isSelected() ? lvProfiles_->indexOfTopLevelItem(cur) : -1;
    ShowErrors(handler);
    Push();
}

void TfrmProfilesView::Push()
{
    pushing_ = true;
    // The profile rows are rebuilt on every push; the selection is restored only when
    // lvProfilesIndex falls inside the new row count.
    lvProfiles_->clear();
    for (const auto& r : form_.lvProfiles) {
        auto* item = new QTreeWidgetItem({QString::number(r.number), Q(r.name), Q(r.port)});
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        lvProfiles_->addTopLevelItem(item);
    }
    if (form_.lvProfilesIndex >= 0 && form_.lvProfilesIndex < lvProfiles_->topLevelItemCount())
        lvProfiles_->setCurrentItem(lvProfiles_->topLevelItem(form_.lvProfilesIndex));
    btnAdd_->setEnabled(form_.btnAddEnabled);
    btnEdit_->setEnabled(form_.btnEditEnabled);
    btnRemove_->setEnabled(form_.btnRemoveEnabled);
    btnEditOptions_->setEnabled(form_.btnEditOptionsEnabled);
    // The status label is hidden whenever StatusText is empty, so it takes no space.
    status_->setText(Q(form_.StatusText));
    status_->setVisible(!form_.StatusText.empty());
    pushing_ = false;
}

} // namespace pellom
