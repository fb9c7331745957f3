/*
 * Builds Qt windows for profile properties, the import of users from a Pellom 3.x file, the
 * plug-in list and the profile list, each over a form object that holds the values and the click
 * handlers. The views copy widget values into the form, call a form handler, show any exception
 * through CurrentPrompter, and copy the form's values back into the widgets with Push. Push sets
 * pushing_ so that the selection signals raised while a list is rebuilt do not call the form
 * again.
 */
#include "config/widgets/listpages.h"

#include "config/prompter.h"
#include "config/widgets/dxfcheckbox.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pellom {

namespace {

// Q and S convert between std::string and QString in either direction, as UTF-8.
QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string S(const QString& s)
{
    return s.toStdString();
}

// A bold white-on-blue label used as a panel title; the plug-in view also uses one as its activity
// line, whose text Push sets.
QLabel* Header(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->setStyleSheet("QLabel { background: #2b4a7a; color: white; padding: 6px; }");
    return l;
}

QPushButton* Tool(const QString& text, const QString& tip, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setToolTip(tip);
    return b;
}

} // namespace

// ---- Profile properties ----

QDialog* CreateProfilePropertiesDialog(TfrmProfileProperties& form, QWidget* parent)
{
    // The dialog is returned unshown for the caller to run. Its accept handler keeps a reference
    // to form, so form must outlive the dialog.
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
    for (const auto& a : form.edtIpItems)
        ip->addItem(Q(a));
    // Set after the items are added, so the form's IP appears even when it is not one of them.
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
    // The field values are copied into the form before btnOkClick, which may throw to refuse them;
    // the error is then shown, focus goes to the port field and the dialog stays open.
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
        // Reached only when btnOkClick returned without throwing.
        d->accept();
    });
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
    lvList_ = new QTreeWidget(this);
    lvList_->setObjectName("lvList");
    lvList_->setHeaderLabels({"User", "Full name", "Status"});
    lvList_->setRootIsDecorated(false);
    lvList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Right and bottom borders on every cell draw grid lines between rows and columns.
    lvList_->setStyleSheet("QTreeView::item { border-right: 1px solid #d0d0d0; border-bottom: 1px solid #d0d0d0; }");
    lvList_->setColumnWidth(0, 150);
    lvList_->setColumnWidth(1, 210);
    lvList_->setColumnWidth(2, 100);
    v->addWidget(lvList_);
    auto* buttons = new QHBoxLayout;
    btnImport_ = new QPushButton("Import", this);
    auto* close = new QPushButton("Close", this);
    buttons->addStretch();
    buttons->addWidget(btnImport_);
    buttons->addWidget(close);
    v->addLayout(buttons);
    resize(520, 380);

    connect(browse, &QPushButton::clicked, this, [this] {
        // When BrowseForFolder yields no folder, the path field keeps its text.
        if (auto f = CurrentPrompter().BrowseForFolder("Folder of Users.dat", S(edtPath_->text())))
            edtPath_->setText(Q(*f));
    });
    connect(btnImport_, &QPushButton::clicked, this, [this] {
        // Only the path is copied into the form before btnImportClick; everything else shown comes
        // from the form.
        form_.edtPath = S(edtPath_->text());
        try {
            form_.btnImportClick();
        } catch (const std::exception& e) {
            CurrentPrompter().ShowError(e.what());
        }
        // Push runs whether or not the import threw, so the list and the enabled states show what
        // the form holds afterwards.
        Push();
    });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    Push();
}

void TfrmImportPellomView::Push()
{
    btnImport_->setEnabled(form_.btnImportEnabled);
    // The path field is enabled by the same flag as the Import button.
    edtPath_->setEnabled(form_.btnImportEnabled);
    // The list is rebuilt from the form's rows each time; nothing on screen is kept between calls.
    lvList_->clear();
    for (const auto& r : form_.lvList)
        lvList_->addTopLevelItem(new QTreeWidgetItem({Q(r.login), Q(r.fullName), Q(r.status)}));
}

// ---- Plug-ins ----

TfrmPluginsView::TfrmPluginsView(TfrmPlugins& form, QWidget* parent) : QWidget(parent), form_(form)
{
    auto* h = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    left->addWidget(Header("System Plugins", this));
    auto* tools = new QHBoxLayout;
    btnNew_ = Tool("New", "New plugin", this);
    btnEdit_ = Tool("Edit", "Edit plugin", this);
    btnRemove_ = Tool("Remove", "Remove plugin", this);
    // The up and down arrows reorder the selected plug-in through SpeedButton1Click and
    // SpeedButton2Click.
    btnUp_ = Tool("\u25B2", "Move up", this);
    btnDown_ = Tool("\u25BC", "Move down", this);
    for (auto* b : {btnNew_, btnEdit_, btnRemove_})
        tools->addWidget(b);
    tools->addStretch();
    tools->addWidget(btnUp_);
    tools->addWidget(btnDown_);
    left->addLayout(tools);
    lbPlugins_ = new QListWidget(this);
    lbPlugins_->setObjectName("lbPlugins");
    left->addWidget(lbPlugins_);
    loadError_ = new QLabel(this);
    loadError_->setWordWrap(true);
    loadError_->setStyleSheet("QLabel { color: #a00000; }");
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
    // Items follow the order of PluginHookNames, so the form's cbxPluginType is an index into that
    // list.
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
    auto* okRow = new QHBoxLayout;
    btnOk_ = new QPushButton("OK", this);
    btnCancel_ = new QPushButton("Cancel", this);
    okRow->addStretch();
    okRow->addWidget(btnOk_);
    okRow->addWidget(btnCancel_);
    right->addLayout(okRow);
    h->addLayout(right, 3);

    // After a new plug-in is started, the name field is focused and selected, ready for typing.
    connect(btnNew_, &QPushButton::clicked, this, [this] {
        Run([this] { form_.btnNewClick(); });
        edName_->setFocus();
        edName_->selectAll();
    });
    // Shared by the Edit button and a double-click on the list.
    auto edit = [this] {
        Run([this] { form_.btnEditClick(); });
        edName_->setFocus();
        edName_->selectAll();
    };
    connect(btnEdit_, &QPushButton::clicked, this, edit);
    connect(lbPlugins_, &QListWidget::itemDoubleClicked, this, edit);
    connect(btnRemove_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnRemoveClick(); }); });
    connect(btnUp_, &QPushButton::clicked, this, [this] { Run([this] { form_.SpeedButton1Click(); }); });
    connect(btnDown_, &QPushButton::clicked, this, [this] { Run([this] { form_.SpeedButton2Click(); }); });
    connect(btnOk_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnOkClick(); }); });
    connect(btnCancel_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnCancelClick(); }); });
    connect(browse, &QPushButton::clicked, this, [this] { Run([this] { form_.edDLLFileBrowse(); }); });
    // clear() and setCurrentRow inside Push also raise currentRowChanged; pushing_ keeps those
    // from calling lbPluginsClick and starting another Run.
    connect(lbPlugins_, &QListWidget::currentRowChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.lbPluginsClick(); });
    });
    Push();
}

// Pull before the handler, so it sees the edits on screen; Push afterwards, even when the handler
// threw, so the widgets show the form's state again.
template <typename F> void TfrmPluginsView::Run(F handler)
{
    Pull();
    try {
        handler();
    } catch (const std::exception& e) {
        CurrentPrompter().ShowError(e.what());
    }
    Push();
}

void TfrmPluginsView::Pull()
{
    // currentRow is -1 when no row is current, and that is what the form receives.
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
    // The load error appears under the list only while the form holds one.
    loadError_->setText(form_.LoadError.empty() ? QString()
                                                : Q("The plug-in list can't be read and is left as it is: " +
                                                    form_.LoadError));
    loadError_->setVisible(!form_.LoadError.empty());
    btnNew_->setEnabled(form_.btnNewEnabled);
    btnEdit_->setEnabled(form_.btnEditEnabled);
    btnRemove_->setEnabled(form_.btnRemoveEnabled);
    // Up needs a row above the current one; Down needs a current row that is not the last. With
    // three plug-ins and index 2, Up is on and Down is off, since 3 < 3 fails.
    btnUp_->setEnabled(form_.lbPluginsEnabled && form_.lbPluginsIndex > 0);
    btnDown_->setEnabled(form_.lbPluginsEnabled && form_.lbPluginsIndex >= 0 &&
                         form_.lbPluginsIndex + 1 < static_cast<int>(form_.lbPlugins.size()));
    btnOk_->setEnabled(form_.btnOkEnabled);
    btnCancel_->setEnabled(form_.btnCancelEnabled);
    pnlActivity_->setText(Q(form_.pnlActivity));
    pnlEdits_->setVisible(form_.pnlEditsVisible);
    // The edit fields are always refilled from the form, even while pnlEdits_ is hidden.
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
    v->addWidget(Header("Server profiles", this));
    auto* tools = new QHBoxLayout;
    btnAdd_ = Tool("Add", "Add a new server profile", this);
    btnEdit_ = Tool("Edit", "Edit Server Profile", this);
    btnRemove_ = Tool("Remove", "Remove the currently selected profile", this);
    btnEditOptions_ = Tool("Options", "View profile and open the Profile-Options", this);
    for (auto* b : {btnAdd_, btnEdit_, btnRemove_, btnEditOptions_})
        tools->addWidget(b);
    tools->addStretch();
    v->addLayout(tools);
    lvProfiles_ = new QTreeWidget(this);
    lvProfiles_->setObjectName("lvProfiles");
    lvProfiles_->setHeaderLabels({"Profile", "Servername", "Port"});
    lvProfiles_->setRootIsDecorated(false);
    lvProfiles_->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvProfiles_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvProfiles_->setStyleSheet("QTreeView::item { border-right: 1px solid #d0d0d0; border-bottom: 1px solid #d0d0d0; }");
    lvProfiles_->setColumnWidth(0, 60);
    lvProfiles_->setColumnWidth(1, 200);
    lvProfiles_->setColumnWidth(2, 70);
    // The Port header and each Port cell are right-aligned, as numbers are.
    lvProfiles_->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    v->addWidget(lvProfiles_);

    connect(btnAdd_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnAddClick(); }); });
    connect(btnEdit_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnEditClick(); }); });
    // A double-click on a profile does the same as Edit.
    connect(lvProfiles_, &QTreeWidget::itemDoubleClicked, this, [this] { Run([this] { form_.btnEditClick(); }); });
    connect(btnRemove_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnRemoveClick(); }); });
    connect(btnEditOptions_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnEditOptionsClick(); }); });
    // Rebuilding the tree in Push changes the selection; pushing_ keeps that from calling
    // lvProfilesChange.
    connect(lvProfiles_, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.lvProfilesChange(); });
    });
    Push();
}

template <typename F> void TfrmProfilesView::Run(F handler)
{
    QTreeWidgetItem* cur = lvProfiles_->currentItem();
    // The index is taken only when the current item is also selected, else -1; the selection is
    // the only value this view passes to the form.
    form_.lvProfilesIndex = cur && cur->isSelected() ? lvProfiles_->indexOfTopLevelItem(cur) : -1;
    try {
        handler();
    } catch (const std::exception& e) {
        CurrentPrompter().ShowError(e.what());
    }
    Push();
}

void TfrmProfilesView::Push()
{
    pushing_ = true;
    lvProfiles_->clear();
    for (const auto& r : form_.lvProfiles) {
        auto* item = new QTreeWidgetItem({QString::number(r.number), Q(r.name), Q(r.port)});
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        lvProfiles_->addTopLevelItem(item);
    }
    // An index outside the rebuilt list leaves no current item instead of failing.
    if (form_.lvProfilesIndex >= 0 && form_.lvProfilesIndex < lvProfiles_->topLevelItemCount())
        lvProfiles_->setCurrentItem(lvProfiles_->topLevelItem(form_.lvProfilesIndex));
    btnAdd_->setEnabled(form_.btnAddEnabled);
    btnEdit_->setEnabled(form_.btnEditEnabled);
    btnRemove_->setEnabled(form_.btnRemoveEnabled);
    btnEditOptions_->setEnabled(form_.btnEditOptionsEnabled);
    pushing_ = false;
}

} // namespace pellom
