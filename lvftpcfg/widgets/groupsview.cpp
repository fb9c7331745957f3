/*
 * Builds the modal "User groups" dialog over a TfrmGroups object and keeps the two in step. Every
 * user action goes through Run, which pulls the widgets into the form's fields, calls one form
 * handler through viewparts::ShowErrors, then pushes the form's whole state back into the widgets.
 * Push rebuilds the group and alias lists from scratch and raises pushing_, so that change signals
 * fired by the refill don't call back into the form. The Close button, reject and the window frame
 * all go through MayClose, which asks before an unsaved edit is dropped. The window placement is
 * restored in the constructor and saved in done, in an .ini file in the Data folder beside the
 * program.
 */
#include "lvftpcfg/widgets/groupsview.h"

#include "common/formplacement.h"
#include "common/widgetplacement.h"
#include "lvftpcfg/widgets/dxfcheckbox.h"
#include "lvftpcfg/widgets/numbersedit.h"
#include "lvftpcfg/widgets/viewparts.h"
#include "lvftpcfg/widgets/widgetprompter.h"
#include "platform/paths.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pellom {

using viewparts::Q;

namespace {

// Joins ProgramFolder(), "/Data/" and the executable's name without its last suffix; an executable
// named "cfg.exe" gives ProgramFolder() + "/Data/cfg.ini".
std::string PlacementFile()
{
    return ProgramFolder() + "/Data/" +
           QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString() + ".ini";
}

} // namespace

// The object name set here is the only thing that tells the created check boxes apart by name; the
// parent widget owns the box.
TdxfCheckBox* TfrmGroupsView::Box(const char* name, const char* caption, QWidget* parent)
{
    auto* b = new TdxfCheckBox(caption, parent);
    b->setObjectName(name);
    return b;
}

// The left column holds the group list and its tools; the right column holds a header, and either
// an idle hint or the tabbed editor. The tabs are added in the order of TfrmGroups::PageCaptions 0
// to 5, and that order must match the form's page numbering, because Push and Pull exchange
// pageIndex and tabVisible by position.
TfrmGroupsView::TfrmGroupsView(TfrmGroups& form, QWidget* parent) : QDialog(parent), form_(form)
{
    setWindowTitle("User groups");
    auto* main = new QHBoxLayout(this);

    // The list and its tools.
    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel("Groups:", this));
    lbGroups_ = new QListWidget(this);
    lbGroups_->setObjectName("lbGroups");
    lbGroups_->setMinimumWidth(170);
    lbGroups_->setMaximumWidth(220);
    left->addWidget(lbGroups_, 1);
    auto* tools = new QGridLayout;
    btnNew_ = new QPushButton("New", this);
    btnEdit_ = new QPushButton("Edit", this);
    btnRemove_ = new QPushButton("Remove", this);
    btnDuplicate_ = new QPushButton("Copy", this);
    btnDuplicate_->setToolTip("Make a copy of the selected group");
    tools->addWidget(btnNew_, 0, 0);
    tools->addWidget(btnEdit_, 0, 1);
    tools->addWidget(btnRemove_, 1, 0);
    tools->addWidget(btnDuplicate_, 1, 1);
    left->addLayout(tools);
    main->addLayout(left);

    // The editor.
    auto* right = new QVBoxLayout;
    // Starts empty; Push fills it from form_.pnlActivity and hides it whenever that text is empty.
    pnlActivity_ = viewparts::Header({}, this);
    right->addWidget(pnlActivity_);
    // Shown only while no group is being edited; Push swaps it with editPanel_.
    idleHint_ = new QLabel("Choose a group and press Edit, or press New to make one.", this);
    idleHint_->setAlignment(Qt::AlignCenter);
    idleHint_->setWordWrap(true);
    right->addWidget(idleHint_, 1);
    editPanel_ = new QWidget(this);
    auto* ev = new QVBoxLayout(editPanel_);
    ev->setContentsMargins(0, 0, 0, 0);
    pcPages_ = new QTabWidget(editPanel_);
    pcPages_->setObjectName("pcPages");
    ev->addWidget(pcPages_, 1);

    // Authentication
    auto* auth = new QWidget;
    auto* af = new QFormLayout(auth);
    edtName_ = new QLineEdit(auth);
    edtName_->setObjectName("edtName");
    lblName_ = new QLabel("Group name:", auth);
    af->addRow(lblName_, edtName_);
    cbxGroups_ = new QComboBox(auth);
    cbxGroups_->setObjectName("cbxGroups");
    // The form stores only the index, so the order of these two items decides what 0 and 1 mean in
    // form_.cbxGroups.
    cbxGroups_->addItems({"Per user settings", "Settings are controlled by group"});
    af->addRow("Authentication type:", cbxGroups_);
    auto* authNote = new QLabel("A group whose settings it controls gives its members its rights, limits, "
                                "messages and aliases when they log in.",
                                auth);
    authNote->setWordWrap(true);
    af->addRow(authNote);
    pcPages_->addTab(auth, TfrmGroups::PageCaptions[0]);

    // Rights
    auto* rights = new QWidget;
    auto* rg = new QGridLayout(rights);
    // Each entry pairs a bool member of TfrmGroups with an object name and a caption. Every box
    // made from it is stored in boxes_ with its member pointer, so Pull and Push copy all of them
    // in one loop with no per-field code.
    const std::pair<bool TfrmGroups::*, std::pair<const char*, const char*>> rightBoxes[] = {
        {&TfrmGroups::cbxCanRead, {"cbxCanRead", "Download files."}},
        {&TfrmGroups::cbxCanWrite, {"cbxCanWrite", "Upload files."}},
        {&TfrmGroups::cbxCanMkd, {"cbxCanMkd", "Make folders."}},
        {&TfrmGroups::cbxCanRmd, {"cbxCanRmd", "Remove folders."}},
        {&TfrmGroups::cbxCanDele, {"cbxCanDele", "Delete files."}},
        {&TfrmGroups::cbxMultiple, {"cbxMultiple", "Several logins at a time."}},
        {&TfrmGroups::cbxHidden, {"cbxHidden", "See hidden files."}},
        {&TfrmGroups::cbxSystem, {"cbxSystem", "See system files."}},
    };
    int row = 0;
    for (const auto& [field, names] : rightBoxes) {
        auto* b = Box(names.first, names.second, rights);
        boxes_.push_back({field, b});
        // Five rows per column: the eight boxes fill rows 0 to 4 of column 0, then rows 0 to 2 of
        // column 1. For example, the sixth box (row 5) lands at grid row 0, column 1, which leaves
        // grid row 5 free for the quota.
        rg->addWidget(b, row % 5, row / 5);
        ++row;
    }
    edtQuota_ = new TNumbersEdit(rights);
    edtQuota_->setObjectName("edtQuota");
    edtQuota_->setMaximumWidth(90);
    rg->addWidget(new QLabel("Quota (MB, 0 = unlimited):", rights), 5, 0);
    rg->addWidget(edtQuota_, 5, 1, Qt::AlignLeft);
    QPushButton *rightsAll, *rightsNone;
    // CheckAllRow hands back its two buttons through rightsAll and rightsNone, which are connected
    // further down to the form's check-all and check-none handlers.
    rg->addLayout(viewparts::CheckAllRow(rights, rightsAll, rightsNone), 6, 0, 1, 2);
    // Gives the spare height to an empty row below the controls, so they stay packed at the top.
    rg->setRowStretch(7, 1);
    pcPages_->addTab(rights, TfrmGroups::PageCaptions[1]);

    // Advanced
    auto* adv = new QWidget;
    auto* avl = new QVBoxLayout(adv);
    const std::pair<bool TfrmGroups::*, std::pair<const char*, const char*>> advBoxes[] = {
        {&TfrmGroups::cbxCanZip, {"cbxCanZip", "Zip files (SITE ZIP)."}},
        {&TfrmGroups::cbxCanUnzip, {"cbxCanUnzip", "Unzip files (SITE UNZIP)."}},
        {&TfrmGroups::cbxCanCopy, {"cbxCanCopy", "Copy files (SITE COPY)."}},
        {&TfrmGroups::cbxCanExec, {"cbxCanExec", "Run programs (SITE EXEC)."}},
        {&TfrmGroups::cbxCanChangePAss, {"cbxCanChangePAss", "Change the password."}},
    };
    // These boxes go into the same boxes_ vector after the eight rights boxes, so boxes_ ends with
    // 13 entries.
    for (const auto& [field, names] : advBoxes) {
        auto* b = Box(names.first, names.second, adv);
        boxes_.push_back({field, b});
        avl->addWidget(b);
    }
    QPushButton *advAll, *advNone;
    avl->addLayout(viewparts::CheckAllRow(adv, advAll, advNone));
    avl->addStretch();
    pcPages_->addTab(adv, TfrmGroups::PageCaptions[2]);

    // Greetings
    auto* greet = new QWidget;
    auto* gl = new QVBoxLayout(greet);
    gl->addWidget(new QLabel("Greeting (empty: the profile's message):", greet));
    memGreetings_ = new QPlainTextEdit(greet);
    memGreetings_->setObjectName("memGreetings");
    gl->addWidget(memGreetings_);
    gl->addWidget(new QLabel("Goodbye (empty: the profile's message):", greet));
    memGoodbye_ = new QPlainTextEdit(greet);
    memGoodbye_->setObjectName("memGoodbye");
    gl->addWidget(memGoodbye_);
    pcPages_->addTab(greet, TfrmGroups::PageCaptions[3]);

    // Restrictions
    auto* restr = new QWidget;
    auto* rf = new QFormLayout(restr);
    edtSpeed_ = new TNumbersEdit(restr);
    edtSpeed_->setObjectName("edtSpeed");
    edtMaxClientConn_ = new TNumbersEdit(restr);
    edtMaxClientConn_->setObjectName("edtMaxClientConn");
    edtSpeed_->setMaximumWidth(110);
    edtMaxClientConn_->setMaximumWidth(110);
    rf->addRow("Speed limit (bytes per second, 0 = none):", edtSpeed_);
    rf->addRow("Logins at a time:", edtMaxClientConn_);
    pcPages_->addTab(restr, TfrmGroups::PageCaptions[4]);

    // Aliases
    auto* al = new QWidget;
    auto* alv = new QVBoxLayout(al);
    lvAliases_ = new QTreeWidget(al);
    lvAliases_->setObjectName("lvAliases");
    lvAliases_->setRootIsDecorated(false);
    lvAliases_->setHeaderLabels({"Alias", "Linked to", "Type", "Rights"});
    lvAliases_->header()->setStretchLastSection(false);
    // Only the "Linked to" column takes extra width; the other columns keep their own size because
    // the last section doesn't stretch.
    lvAliases_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    alv->addWidget(lvAliases_);
    auto* alb = new QHBoxLayout;
    auto* aliasNew = new QPushButton("New alias...", al);
    auto* aliasEdit = new QPushButton("Edit alias...", al);
    auto* aliasDelete = new QPushButton("Delete alias", al);
    alb->addWidget(aliasNew);
    alb->addWidget(aliasEdit);
    alb->addWidget(aliasDelete);
    alb->addStretch();
    alv->addLayout(alb);
    pcPages_->addTab(al, TfrmGroups::PageCaptions[5]);

    // OK and Cancel sit inside editPanel_, so they hide with it when no group is being edited.
    // Close sits outside the panel and is always shown.
    auto* ok = new QHBoxLayout;
    ok->addStretch();
    btnOk_ = new QPushButton("OK", editPanel_);
    btnCancel_ = new QPushButton("Cancel", editPanel_);
    ok->addWidget(btnOk_);
    ok->addWidget(btnCancel_);
    ev->addLayout(ok);
    right->addWidget(editPanel_, 1);
    auto* close = new QHBoxLayout;
    close->addStretch();
    btnClose_ = new QPushButton("Close", this);
    close->addWidget(btnClose_);
    right->addLayout(close);
    main->addLayout(right, 1);

    // Each button calls exactly one form handler, always through Run, so the form sees the current
    // widget values and the view shows the result.
    connect(btnNew_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnNewClick(); }); });
    connect(btnEdit_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnEditClick(); }); });
    // A double-click acts as Edit; it can't happen mid-edit because Push disables the list while
    // editing.
    connect(lbGroups_, &QListWidget::itemDoubleClicked, this, [this] { Run([this] { form_.btnEditClick(); }); });
    connect(btnRemove_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnRemoveClick(); }); });
    // The name field gets the focus after Run, when Push has already filled it with the copy's
    // name, so the user can type over that name at once.
    connect(btnDuplicate_, &QPushButton::clicked, this, [this] {
        Run([this] { form_.btnDuplicateClick(); });
        edtName_->setFocus();
        edtName_->selectAll();
    });
    connect(btnOk_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnOkClick(); }); });
    connect(btnCancel_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnCancelClick(); }); });
    // Push's setCurrentIndex also fires this signal; without the pushing_ check, a refresh would
    // run Pull on half-refreshed widgets and call into the form again.
    connect(cbxGroups_, &QComboBox::currentIndexChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.cbxGroupsChange(); });
    });
    connect(rightsAll, &QPushButton::clicked, this, [this] { Run([this] { form_.BitBtn3Click(); }); });
    connect(rightsNone, &QPushButton::clicked, this, [this] { Run([this] { form_.BitBtn4Click(); }); });
    connect(advAll, &QPushButton::clicked, this, [this] { Run([this] { form_.BitBtn1Click(); }); });
    connect(advNone, &QPushButton::clicked, this, [this] { Run([this] { form_.BitBtn2Click(); }); });
    connect(aliasNew, &QPushButton::clicked, this, [this] { Run([this] { form_.btnAliasNewClick(); }); });
    connect(aliasEdit, &QPushButton::clicked, this, [this] { Run([this] { form_.btnAliasEditClick(); }); });
    connect(lvAliases_, &QTreeWidget::itemDoubleClicked, this, [this] { Run([this] { form_.btnAliasEditClick(); }); });
    connect(aliasDelete, &QPushButton::clicked, this, [this] { Run([this] { form_.btnAliasDeleteClick(); }); });
    // Close accepts only if MayClose agrees; accept then reaches done, which saves the placement.
    connect(btnClose_, &QPushButton::clicked, this, [this] {
        if (MayClose())
            accept();
    });

    // The default size, kept when no stored placement can be restored.
    resize(800, 480);
    // Restoring the placement shows the window: modal from the start, or
    // the pages behind it could be switched (and freed) while it is open.
    setModal(true);
    try {
        WidgetPlacement placement(this);
        RestoreFormPlacement(PlacementFile(), "GroupForm", placement);
    } catch (const std::exception&) {
        // No placement yet or no Data folder: the default size.
    }
    // Fills every widget from the form's state before the dialog is first used.
    Push();
}

// The widgets are children of the dialog, so Qt deletes them with it.
TfrmGroupsView::~TfrmGroupsView() = default;

// A group being edited is only dropped when the user says so.
bool TfrmGroupsView::MayClose()
{
    // Not editing means there is nothing unsaved, so closing goes ahead without a question.
    if (!form_.Editing())
        return true;
    if (!CurrentPrompter().AskYesNo("The group being edited has not been saved.\n\nClose and discard the changes?"))
        return false;
    // Called directly rather than through Run: the widgets are not pulled, since their changes are
    // being thrown away; Push then shows the idle state.
    form_.btnCancelClick();
    Push();
    return true;
}

// Reached by Escape and by any other rejection; a "no" answer keeps the dialog open.
void TfrmGroupsView::reject()
{
    if (MayClose())
        QDialog::reject();
}

// QDialog::closeEvent calls reject(), so MayClose runs a second time. By then any edit has been
// cancelled, so the second call returns true without asking again.
void TfrmGroupsView::closeEvent(QCloseEvent* e)
{
    if (!MayClose()) {
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

// Accepting and rejecting both end here, so the placement is saved once per close, whichever way
// the dialog was closed.
void TfrmGroupsView::done(int result)
{
    try {
        WidgetPlacement placement(this);
        SaveFormPlacement(PlacementFile(), "GroupForm", placement);
    } catch (const std::exception&) {
        // No Data folder beside the program: the placement is not kept.
    }
    QDialog::done(result);
}

// Pull first, so the handler works on what is on screen. Push after, so the view shows whatever
// the handler changed.
template <typename F>
void TfrmGroupsView::Run(F handler)
{
    Pull();
    viewparts::ShowErrors(handler);
    Push();
}

void TfrmGroupsView::Pull()
{
    // currentRow() is -1 when no group is selected.
    form_.lbGroupsIndex = lbGroups_->currentRow();
    form_.pageIndex = pcPages_->currentIndex();
    form_.edtName = edtName_->text().toStdString();
    form_.cbxGroups = cbxGroups_->currentIndex();
    // Writes through each stored member pointer; for example, the "cbxCanRead" box sets
    // form_.cbxCanRead.
    for (auto& [field, box] : boxes_)
        form_.*field = box->Checked();
    form_.edtQuota = edtQuota_->text().toStdString();
    form_.edtSpeed = edtSpeed_->text().toStdString();
    form_.edtMaxClientConn = edtMaxClientConn_->text().toStdString();
    form_.memGreetings = memGreetings_->toPlainText().toStdString();
    form_.memGoodbye = memGoodbye_->toPlainText().toStdString();
    // -1 when no alias is current; Push restores the selection only for an index inside the
    // rebuilt list.
    form_.lvAliasesIndex = lvAliases_->currentIndex().isValid() ? lvAliases_->currentIndex().row() : -1;
}

void TfrmGroupsView::Push()
{
    // Set before any widget changes, so the signals fired by the refill below are ignored.
    pushing_ = true;
    lbGroups_->clear();
    for (const auto& item : form_.lbGroups)
        lbGroups_->addItem(Q(item.name));
    lbGroups_->setCurrentRow(form_.lbGroupsIndex);
    // While a group is being edited, the list and its four tools are disabled, so the selection
    // can't move away from the group being edited.
    const bool editing = form_.Editing();
    lbGroups_->setEnabled(!editing);
    btnNew_->setEnabled(!editing);
    btnEdit_->setEnabled(!editing);
    btnRemove_->setEnabled(!editing);
    btnDuplicate_->setEnabled(!editing);
    editPanel_->setVisible(editing);
    idleHint_->setVisible(!editing);
    pnlActivity_->setText(Q(form_.pnlActivity));
    pnlActivity_->setVisible(!form_.pnlActivity.empty());

    edtName_->setText(Q(form_.edtName));
    edtName_->setEnabled(form_.edtNameEnabled);
    lblName_->setEnabled(form_.edtNameEnabled);
    // Fires currentIndexChanged, which the pushing_ flag makes the connected slot ignore.
    cbxGroups_->setCurrentIndex(form_.cbxGroups);
    for (auto& [field, box] : boxes_)
        box->SetChecked(form_.*field);
    edtQuota_->setText(Q(form_.edtQuota));
    edtSpeed_->setText(Q(form_.edtSpeed));
    edtMaxClientConn_->setText(Q(form_.edtMaxClientConn));
    memGreetings_->setPlainText(Q(form_.memGreetings));
    memGoodbye_->setPlainText(Q(form_.memGoodbye));
    // The alias tree is rebuilt on every push. A stale index is skipped: an lvAliasesIndex of 3
    // with only 2 aliases leaves no current item.
    lvAliases_->clear();
    for (const auto& a : form_.lvAliases)
        new QTreeWidgetItem(lvAliases_, {Q(a.alias), Q(a.link), Q(a.kind), Q(a.rights)});
    if (form_.lvAliasesIndex >= 0 && form_.lvAliasesIndex < lvAliases_->topLevelItemCount())
        lvAliases_->setCurrentItem(lvAliases_->topLevelItem(form_.lvAliasesIndex));
    // pgCount is expected to equal the six tabs added in the constructor, since each tab is
    // matched to tabVisible by its position.
    for (int p = 0; p < TfrmGroups::pgCount; ++p)
        pcPages_->setTabVisible(p, form_.tabVisible[static_cast<size_t>(p)]);
    // The page is restored only after the tabs' visibility has been set.
    pcPages_->setCurrentIndex(form_.pageIndex);
    pushing_ = false;
}

} // namespace pellom
