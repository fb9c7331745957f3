/*
 * Builds the Qt views of the Events and Users pages. Each view owns its widgets and a ViewBindings
 * set that ties them to the string, bool and int fields of its form object; the form holds all
 * state and handlers. Every handler goes through Run: Pull copies widget contents into the form,
 * ShowErrors runs the handler, and Push rewrites every widget from the form. Push sets pushing_
 * while it refills lists, combos and edits, so the change signals it raises don't call handlers
 * again.
 */
#include "lvftpcfg/widgets/editorpages.h"

#include "lvftpcfg/prompter.h"
#include "lvftpcfg/widgets/dxfcheckbox.h"
#include "lvftpcfg/widgets/numbersedit.h"
#include "lvftpcfg/widgets/viewparts.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pellom {

using namespace viewparts;

namespace {

// A label in its parent's font, made bold.
QLabel* PageTitle(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// An edit with a "..." button that fills it.
QWidget* WithBrowse(QLineEdit* edit, const std::function<std::optional<std::string>(const std::string&)>& pick)
{
    // The container takes the edit's parent, and the edit is then moved into it, so the caller
    // places only the returned widget.
    auto* w = new QWidget(edit->parentWidget());
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    edit->setParent(w);
    h->addWidget(edit);
    auto* b = new QPushButton("...", w);
    b->setMaximumWidth(32);
    h->addWidget(b);
    // The picker starts from the edit's current text; an empty optional (a cancelled dialog)
    // leaves the text as it was.
    QObject::connect(b, &QPushButton::clicked, w, [edit, pick] {
        if (auto r = pick(S(edit->text())))
            edit->setText(Q(*r));
    });
    return w;
}

auto FilePicker(const char* title, const char* filter)
{
    // The prompter is looked up when the button is clicked, not when the page is built; title and
    // filter are kept as pointers, so they must stay valid as long as the button.
    return [title, filter](const std::string& start) { return CurrentPrompter().BrowseForFile(title, filter, start); };
}

auto FolderPicker(const char* title)
{
    return [title](const std::string& start) { return CurrentPrompter().BrowseForFolder(title, start); };
}

} // namespace

// Each binding adds one pull closure and one push closure that hold a reference to the form's
// field, so the form must outlive the bindings.
void ViewBindings::Text(std::string& field, QLineEdit* e)
{
    pull.push_back([&field, e] { field = S(e->text()); });
    push.push_back([&field, e] { e->setText(Q(field)); });
}

void ViewBindings::Memo(std::string& field, QPlainTextEdit* e)
{
    pull.push_back([&field, e] { field = S(e->toPlainText()); });
    push.push_back([&field, e] { e->setPlainText(Q(field)); });
}

void ViewBindings::Box(bool& field, TdxfCheckBox* b)
{
    pull.push_back([&field, b] { field = b->Checked(); });
    push.push_back([&field, b] { b->SetChecked(field); });
}

// The field holds the combo's row index, so the item order of each combo must match the meaning of
// its field.
void ViewBindings::Combo(int& field, QComboBox* c)
{
    pull.push_back([&field, c] { field = c->currentIndex(); });
    push.push_back([&field, c] { c->setCurrentIndex(field); });
}

// Closures run in the order the bindings were added.
void ViewBindings::Pull() const
{
    for (const auto& f : pull)
        f();
}

void ViewBindings::Push() const
{
    for (const auto& f : push)
        f();
}

// ---- Events ----

TfrmEventsView::TfrmEventsView(TfrmEvents& form, QWidget* parent) : QWidget(parent), form_(form)
{
    // The list side gets stretch 2 and the editor side stretch 3.
    auto* h = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    tools_ = MakeListTools("event", this);
    AddToolHeader(left, this, "System Events", {tools_.btnNew, tools_.btnEdit, tools_.btnRemove},
                  {tools_.btnUp, tools_.btnDown});
    lbEvents_ = new QListWidget(this);
    lbEvents_->setObjectName("lbEvents");
    left->addWidget(lbEvents_);
    // Filled and shown by Push only when the form has load problems.
    problems_ = WarningLabel(this);
    left->addWidget(problems_);
    h->addLayout(left, 2);

    auto* right = new QVBoxLayout;
    pnlActivity_ = Header({}, this);
    right->addWidget(pnlActivity_);
    pnlEdits_ = new QWidget(this);
    auto* ev = new QVBoxLayout(pnlEdits_);
    ev->setContentsMargins(0, 0, 0, 0);
    pageHeader_ = PageTitle({}, pnlEdits_);
    ev->addWidget(pageHeader_);
    pcPages_ = new QStackedWidget(pnlEdits_);
    ev->addWidget(pcPages_);
    right->addWidget(pnlEdits_, 1);

    // Back row for pages 2 to 5: Back goes through Button1Click; page 1 builds its own row because
    // it also has a Variables button.
    auto backRow = [this](QWidget* page, QVBoxLayout* v) {
        v->addStretch();
        auto* row = new QHBoxLayout;
        auto* back = new QPushButton("<< Back", page);
        row->addWidget(back);
        row->addStretch();
        v->addLayout(row);
        connect(back, &QPushButton::clicked, this, [this] { Run([this] { form_.Button1Click(); }); });
    };

    // Page 0: basic properties.
    {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        auto* inactive = new TdxfCheckBox("Temporarily make this event inactive.", p);
        bind_.Box(form_.cbxInactive, inactive);
        v->addWidget(inactive);
        auto* fl = new QFormLayout;
        edtName_ = new QLineEdit(p);
        edtName_->setObjectName("edtName");
        bind_.Text(form_.edtName, edtName_);
        fl->addRow("Event name:", edtName_);
        cbxEventType_ = new QComboBox(p);
        cbxEventType_->setObjectName("cbxEventType");
        // Items follow EventKindCaptions, so the bound index picks an entry of that array.
        for (const char* k : EventKindCaptions)
            cbxEventType_->addItem(k);
        bind_.Combo(form_.cbxEventType, cbxEventType_);
        fl->addRow("Fire event upon:", cbxEventType_);
        v->addLayout(fl);
        lblItem_ = new QLabel(p);
        v->addWidget(lblItem_);
        edtFilename_ = new QLineEdit(p);
        edtLocation_ = new QLineEdit(p);
        edtUser_ = new QLineEdit(p);
        bind_.Text(form_.edtFilename, edtFilename_);
        bind_.Text(form_.edtLocation, edtLocation_);
        bind_.Text(form_.edtUser, edtUser_);
        // Push hides and shows these two through their wrapper widgets, so each "..." button
        // disappears together with its edit.
        v->addWidget(WithBrowse(edtFilename_, FilePicker("File initiating the event", "All files (*)|*")));
        v->addWidget(WithBrowse(edtLocation_, FolderPicker("Directory initiating the event")));
        v->addWidget(edtUser_);
        auto* fl2 = new QFormLayout;
        cbxAction_ = new QComboBox(p);
        cbxAction_->setObjectName("cbxAction");
        for (const char* a : EventActionCaptions)
            cbxAction_->addItem(a);
        bind_.Combo(form_.cbxAction, cbxAction_);
        fl2->addRow("Action to take upon event:", cbxAction_);
        v->addLayout(fl2);
        v->addStretch();
        auto* row = new QHBoxLayout;
        row->addStretch();
        btnNext_ = new QPushButton("Next >>", p);
        row->addWidget(btnNext_);
        v->addLayout(row);
        pcPages_->addWidget(p);
    }
    // Page 1: mail.
    {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        // The taller message memo (80) gets stretch 2, and the recipient memos (44) get stretch 1.
        auto memo = [&](const char* caption, std::string& field, int height) {
            v->addWidget(new QLabel(caption, p));
            auto* m = new QPlainTextEdit(p);
            m->setMinimumHeight(height);
            bind_.Memo(field, m);
            v->addWidget(m, height > 60 ? 2 : 1);
        };
        memo("Recipients:", form_.memRecipients, 44);
        memo("CC Recipients:", form_.memCCRecipient, 44);
        auto* fl = new QFormLayout;
        auto* subject = new QLineEdit(p);
        bind_.Text(form_.edtSubject, subject);
        fl->addRow("Subject:", subject);
        v->addLayout(fl);
        memo("Message text:", form_.memMessage, 80);
        auto* vars = new QPushButton("Variables", p);
        pnlVariables_ = new QWidget(p);
        auto* grid = new QGridLayout(pnlVariables_);
        // Variable names are laid out in two columns; for example, entry 5 goes to row 2, column
        // 1.
        for (size_t i = 0; i < EventVariableNames.size(); ++i) {
            auto* l = new QLabel(EventVariableNames[i], pnlVariables_);
            l->setTextInteractionFlags(Qt::TextSelectableByMouse);
            grid->addWidget(l, static_cast<int>(i / 2), static_cast<int>(i % 2));
        }
        v->addWidget(pnlVariables_);
        auto* row = new QHBoxLayout;
        auto* back = new QPushButton("<< Back", p);
        row->addWidget(back);
        row->addStretch();
        row->addWidget(vars);
        v->addLayout(row);
        connect(back, &QPushButton::clicked, this, [this] { Run([this] { form_.Button1Click(); }); });
        connect(vars, &QPushButton::clicked, this, [this] { Run([this] { form_.Button5Click(); }); });
        pcPages_->addWidget(p);
    }
    // Page 2: FTP transfer.
    {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        auto* del = new TdxfCheckBox("Delete file after transfer.", p);
        bind_.Box(form_.cbxDelete, del);
        v->addWidget(del);
        auto* fl = new QFormLayout;
        auto text = [&](const char* caption, std::string& field, bool password = false) {
            auto* e = new QLineEdit(p);
            if (password)
                e->setEchoMode(QLineEdit::Password);
            bind_.Text(field, e);
            fl->addRow(caption, e);
        };
        text("Destination host:", form_.edtHost);
        text("Port:", form_.edtPort);
        text("Username:", form_.edtUsername);
        text("Password:", form_.edtPassword, true);
        v->addLayout(fl);
        auto* passive = new TdxfCheckBox("Passive mode FTP transfer.", p);
        bind_.Box(form_.cbxPassive, passive);
        v->addWidget(passive);
        auto* fl2 = new QFormLayout;
        auto* proxy = new QLineEdit(p);
        bind_.Text(form_.edtProxy, proxy);
        fl2->addRow("Proxy/Firewall:", proxy);
        auto* proxyPort = new QLineEdit(p);
        bind_.Text(form_.edtProxyPort, proxyPort);
        fl2->addRow("Proxy port:", proxyPort);
        auto* proxyType = new QComboBox(p);
        proxyType->addItems({"Proxy Open", "User no logon"});
        bind_.Combo(form_.cbxProxyType, proxyType);
        fl2->addRow("Proxy type:", proxyType);
        v->addLayout(fl2);
        backRow(p, v);
        pcPages_->addWidget(p);
    }
    // Pages 3-5: one edit each.
    struct OnePage {
        const char* caption;
        std::string* field;
        std::function<std::optional<std::string>(const std::string&)> pick;
    };
    // Pages 3, 4 and 5 of the stack follow this array's order, and the form's pageIndex selects
    // pages by position.
    const OnePage ones[] = {
        {"Destination directory:", &form_.edtDestDir, FolderPicker("Destination directory")},
        {"Command line:", &form_.edtExecFile, FilePicker("Command line", TfrmEvents::ExecFilter)},
        {"Sound file:", &form_.edtSoundFile, FilePicker("Sound file", TfrmEvents::SoundFilter)},
    };
    for (const OnePage& o : ones) {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        v->addWidget(new QLabel(o.caption, p));
        auto* e = new QLineEdit(p);
        bind_.Text(*o.field, e);
        v->addWidget(WithBrowse(e, o.pick));
        backRow(p, v);
        pcPages_->addWidget(p);
    }

    right->addLayout(OkCancelRow(this, btnOk_, btnCancel_));
    h->addLayout(right, 3);

    // List tools, OK and Cancel are wired through this view's Run, so they get the same Pull and
    // Push.
    ConnectListEditor(
        this, form_, [this](const std::function<void()>& f) { Run(f); }, tools_, lbEvents_, btnOk_, btnCancel_,
        edtName_);
    connect(btnNext_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnNextClick(); }); });
    // currentIndexChanged also fires while Push refills or resets the combo; pushing_ keeps those
    // changes from calling the handler.
    connect(cbxEventType_, &QComboBox::currentIndexChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.cbxEventTypeChange(); });
    });
    connect(cbxAction_, &QComboBox::currentIndexChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.cbxActionChange(); });
    });
    connect(lbEvents_, &QListWidget::currentRowChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.lbEventsClick(); });
    });
    // Fills every widget from the form's initial state.
    Push();
}

template <typename F>
void TfrmEventsView::Run(F handler)
{
    // Pull comes first, so the handler sees the text the user typed; Push then shows whatever
    // state the handler left.
    Pull();
    ShowErrors(handler);
    Push();
}

void TfrmEventsView::Pull()
{
    // The list row and page are always pulled, but the fields only while the edit panel is
    // visible, so hidden widgets never overwrite the form.
    form_.lbEventsIndex = lbEvents_->currentRow();
    form_.pageIndex = pcPages_->currentIndex();
    if (form_.pnlEditsVisible)
        bind_.Pull();
}

void TfrmEventsView::Push()
{
    pushing_ = true;
    // The list is rebuilt from the form on each Push; setCurrentRow then restores the selection,
    // and -1 leaves no row selected.
    lbEvents_->clear();
    for (const auto& r : form_.lbEvents)
        lbEvents_->addItem(Q(r.name));
    lbEvents_->setCurrentRow(form_.lbEventsIndex);
    lbEvents_->setEnabled(form_.lbEventsEnabled);
    std::string problems;
    // One problem per line, with no leading newline.
    for (const auto& p : form_.LoadProblems)
        problems += (problems.empty() ? "" : "\n") + p;
    problems_->setText(problems.empty()
                           ? QString()
                           : Q("The rule file is left as it is, because some rules can't be read:\n" + problems));
    problems_->setVisible(!problems.empty());
    tools_.btnNew->setEnabled(form_.btnNewEnabled);
    tools_.btnEdit->setEnabled(form_.btnEditEnabled);
    tools_.btnRemove->setEnabled(form_.btnRemoveEnabled);
    // Up and Down are only possible while the list is enabled and the form is not read-only.
    EnableMoves(tools_, form_.lbEventsEnabled && !form_.ReadOnly(), form_.lbEventsIndex,
                static_cast<int>(form_.lbEvents.size()));
    btnOk_->setEnabled(form_.btnOkEnabled);
    btnCancel_->setEnabled(form_.btnCancelEnabled);
    pnlActivity_->setText(Q(form_.pnlActivity));
    pnlEdits_->setVisible(form_.pnlEditsVisible);
    // Field values are pushed before the page is switched and the per-kind visibility is set.
    bind_.Push();
    pcPages_->setCurrentIndex(form_.pageIndex);
    // pageIndex must be a valid page number here, because it indexes PageHeaders directly.
    pageHeader_->setText(TfrmEvents::PageHeaders[static_cast<size_t>(form_.pageIndex)]);
    lblItem_->setText(Q(form_.lblItem));
    lblItem_->setVisible(!form_.lblItem.empty());
    // The parent is the WithBrowse wrapper, so the edit and its button are shown or hidden
    // together.
    edtFilename_->parentWidget()->setVisible(form_.edtFilenameVisible);
    edtLocation_->parentWidget()->setVisible(form_.edtLocationVisible);
    edtUser_->setVisible(form_.edtUserVisible);
    btnNext_->setVisible(form_.btnNextVisible);
    pnlVariables_->setVisible(form_.pnlVariablesVisible);
    pushing_ = false;
}

// ---- Users ----

TfrmUsersView::TfrmUsersView(TfrmUsers& form, QWidget* parent) : QWidget(parent), form_(form)
{
    // The list side gets stretch 1 and the editor side stretch 3.
    auto* h = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    btnNew_ = Tool("New", "New user", this);
    btnEdit_ = Tool("Edit", "Edit user", this);
    btnRemove_ = Tool("Remove", "Remove user", this);
    btnDuplicate_ = Tool("Copy", "Make a copy of selected user profile...", this);
    AddToolHeader(left, this, "Users", {btnNew_, btnEdit_, btnRemove_, btnDuplicate_});
    lbUsers_ = new QListWidget(this);
    lbUsers_->setObjectName("lbUsers");
    left->addWidget(lbUsers_);
    h->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    pnlActivity_ = Header({}, this);
    right->addWidget(pnlActivity_);
    pnlEdits_ = new QWidget(this);
    auto* ev = new QVBoxLayout(pnlEdits_);
    ev->setContentsMargins(0, 0, 0, 0);
    pcPages_ = new QTabWidget(pnlEdits_);
    ev->addWidget(pcPages_);
    right->addWidget(pnlEdits_, 1);

    // Adds a check box bound to a bool field of the form.
    auto box = [this](QWidget* p, QVBoxLayout* v, const char* caption, bool& field) {
        auto* b = new TdxfCheckBox(caption, p);
        bind_.Box(field, b);
        v->addWidget(b);
    };
    // A number edit of the account, captioned as its refusals name it.
    auto number = [this](QWidget* p, QFormLayout* fl, const std::string& key) {
        // Scans the account field table for the key; a key not in the table adds no row, and a key
        // listed twice adds two.
        for (const TUserControl& c : UserEditorControls()) {
            if (c.key != key)
                continue;
            auto* e = new TNumbersEdit(p);
            e->setMaximumWidth(110);
            // std::get throws std::bad_variant_access unless the table entry's control is a string
            // member of TfrmUsers; the member pointer is then applied to form_.
            bind_.Text(form_.*std::get<std::string TfrmUsers::*>(c.control), e);
            fl->addRow(Q(std::string(c.caption) + ":"), e);
        }
    };

    // Login
    {
        auto* p = new QWidget(pcPages_);
        auto* fl = new QFormLayout(p);
        edtLogin_ = new QLineEdit(p);
        edtLogin_->setObjectName("edtLogin");
        bind_.Text(form_.edtLogin, edtLogin_);
        fl->addRow("Login:", edtLogin_);
        auto* pass = new QWidget(p);
        auto* ph = new QHBoxLayout(pass);
        ph->setContentsMargins(0, 0, 0, 0);
        edtPassword_ = new QLineEdit(pass);
        edtPassword_->setObjectName("edtPassword");
        edtPassword_->setEchoMode(QLineEdit::Password);
        bind_.Text(form_.edtPassword, edtPassword_);
        // Show toggles the form's passwordVisible through its handler, and Push turns that into
        // the echo mode.
        auto* view = Tool("Show", "Toggle password visibility", pass);
        ph->addWidget(edtPassword_);
        ph->addWidget(view);
        fl->addRow("Password:", pass);
        auto text = [&](const char* caption, std::string& field) {
            auto* e = new QLineEdit(p);
            bind_.Text(field, e);
            fl->addRow(caption, e);
        };
        text("Full name:", form_.edtFullname);
        text("Phone:", form_.edtPhone);
        text("Fax:", form_.edtFax);
        text("E-mail:", form_.edtEmail);
        auto* addr = new QPlainTextEdit(p);
        addr->setMaximumHeight(54);
        bind_.Memo(form_.edtAddress, addr);
        fl->addRow("Address:", addr);
        auto* home = new QLineEdit(p);
        bind_.Text(form_.edtHome, home);
        auto* homeRow = new QWidget(p);
        auto* hh = new QHBoxLayout(homeRow);
        hh->setContentsMargins(0, 0, 0, 0);
        home->setParent(homeRow);
        hh->addWidget(home, 1);
        auto* browse = Tool("...", "Browse", homeRow);
        browse->setMaximumWidth(32);
        auto* def = Tool("Default", "Default directory...", homeRow);
        def->setMaximumWidth(64);
        auto* vars = Tool("%%", "View allowed variables for path/location", homeRow);
        vars->setMaximumWidth(36);
        hh->addWidget(browse);
        hh->addWidget(def);
        hh->addWidget(vars);
        fl->addRow("Home directory:", homeRow);
        // Shown or hidden by Push from pnlVariablesVisible, which the "%%" button toggles.
        pnlVariables_ = new QLabel("%%BaseDir%%   %%User%%", p);
        fl->addRow("", pnlVariables_);
        // Read-only edit shaded like the window, so it changes only through its "..." handler; the
        // button is returned so the caller can connect it.
        auto pickRow = [&](const char* caption, QLineEdit*& edit, std::string& field, const char* tip) {
            auto* w = new QWidget(p);
            auto* wh = new QHBoxLayout(w);
            wh->setContentsMargins(0, 0, 0, 0);
            edit = new QLineEdit(w);
            edit->setReadOnly(true);
            edit->setStyleSheet("QLineEdit { background: palette(window); }");
            bind_.Text(field, edit);
            auto* b = Tool("...", tip, w);
            b->setMaximumWidth(32);
            wh->addWidget(edit);
            wh->addWidget(b);
            fl->addRow(caption, w);
            return b;
        };
        auto* profiles = pickRow("Server profiles:", edtProfiles_, form_.edtProfiles, "Select active Server Profiles");
        // Push shows this for a profile list that is not empty but names no profile, such as
        // kNoProfile.
        lblNoProfile_ = new QLabel("Allowed on no profile: this user can't log in until profiles are chosen.", p);
        lblNoProfile_->setWordWrap(true);
        lblNoProfile_->setObjectName("lblNoProfile");
        lblNoProfile_->setStyleSheet("QLabel { color: #a02020; }");
        fl->addRow("", lblNoProfile_);
        auto* groups = pickRow("User groups:", cbxGroups_, form_.cbxGroups, "Select User Groups");
        auto* groupEditor = Tool("Groups...", "View/Edit User Groups", p);
        fl->addRow("", groupEditor);
        // Wrapped so that the check box sits in the form's field column.
        auto* blockedBox = new QWidget(p);
        auto* bv = new QVBoxLayout(blockedBox);
        bv->setContentsMargins(0, 0, 0, 0);
        box(blockedBox, bv, "Account is blocked.", form_.cbxBlocked);
        fl->addRow("", blockedBox);
        // Tabs are added in Page enum order, because PageCaptions, tabVisible and pageIndex all
        // address tabs by position.
        pcPages_->addTab(p, TfrmUsers::PageCaptions[0]);

        connect(view, &QPushButton::clicked, this, [this] { Run([this] { form_.btnViewPassClick(); }); });
        connect(def, &QPushButton::clicked, this, [this] { Run([this] { form_.SpeedButton2Click(); }); });
        connect(vars, &QPushButton::clicked, this, [this] { Run([this] { form_.btnVariablesClick(); }); });
        // Browse bypasses Run: it only sets the edit's text, which reaches the form at the next
        // Pull.
        connect(browse, &QPushButton::clicked, this, [this, home] {
            if (auto f = CurrentPrompter().BrowseForFolder("Home directory", S(home->text())))
                home->setText(Q(*f));
        });
        connect(profiles, &QPushButton::clicked, this, [this] { Run([this] { form_.btnProfilesClick(); }); });
        connect(groups, &QPushButton::clicked, this, [this] { Run([this] { form_.btnSelectGrpsClick(); }); });
        connect(groupEditor, &QPushButton::clicked, this, [this] { Run([this] { form_.SpeedButton1Click(); }); });
        // Leaving the login edit runs edtLoginExit with the typed login already pulled.
        connect(edtLogin_, &QLineEdit::editingFinished, this, [this] { Run([this] { form_.edtLoginExit(); }); });
    }
    // Rights
    {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        box(p, v, "User can READ/DOWNLOAD files.", form_.cbxCanRead);
        box(p, v, "User can WRITE/UPLOAD files.", form_.cbxCanWrite);
        box(p, v, "User can CREATE DIRECTORIES.", form_.cbxCanMkd);
        box(p, v, "User can REMOVE DIRECTORIES.", form_.cbxCanRmd);
        box(p, v, "User can DELETE files.", form_.cbxCanDele);
        box(p, v, "Allow multiple logins.", form_.cbxMultiple);
        box(p, v, "User can see hidden files.", form_.cbxHidden);
        box(p, v, "User can see system files.", form_.cbxSystem);
        auto* fl = new QFormLayout;
        // "Quota" and the keys below must match entries of UserEditorControls, or no row appears.
        number(p, fl, "Quota");
        v->addLayout(fl);
        QPushButton *all, *none;
        v->addLayout(CheckAllRow(p, all, none));
        v->addStretch();
        pcPages_->addTab(p, TfrmUsers::PageCaptions[1]);
        connect(all, &QPushButton::clicked, this, [this] { Run([this] { form_.BitBtn3Click(); }); });
        connect(none, &QPushButton::clicked, this, [this] { Run([this] { form_.BitBtn4Click(); }); });
    }
    // Advanced
    {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        box(p, v, "Create zip files (SITE ZIP).", form_.cbxCanZip);
        box(p, v, "Unpack zip files (SITE UNZIP).", form_.cbxCanUnzip);
        box(p, v, "Copy files (SITE COPY).", form_.cbxCanCopy);
        box(p, v, "Run programs (SITE EXEC).", form_.cbxCanExec);
        box(p, v, "Change the password.", form_.cbxCanChangePAss);
        QPushButton *all, *none;
        v->addLayout(CheckAllRow(p, all, none));
        v->addStretch();
        pcPages_->addTab(p, TfrmUsers::PageCaptions[2]);
        connect(all, &QPushButton::clicked, this, [this] { Run([this] { form_.BitBtn1Click(); }); });
        connect(none, &QPushButton::clicked, this, [this] { Run([this] { form_.BitBtn2Click(); }); });
    }
    // Greetings
    {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        v->addWidget(new QLabel("Greeting message:", p));
        auto* g = new QPlainTextEdit(p);
        bind_.Memo(form_.memGreetings, g);
        v->addWidget(g);
        v->addWidget(new QLabel("Goodbye message:", p));
        auto* b = new QPlainTextEdit(p);
        bind_.Memo(form_.memGoodbye, b);
        v->addWidget(b);
        pcPages_->addTab(p, TfrmUsers::PageCaptions[3]);
    }
    // Restrictions
    {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        auto* fl = new QFormLayout;
        number(p, fl, "SpeedLimit");
        number(p, fl, "MaxConnections");
        v->addLayout(fl);
        v->addStretch();
        pcPages_->addTab(p, TfrmUsers::PageCaptions[4]);
    }
    // Aliases
    {
        auto* p = new QWidget(pcPages_);
        auto* v = new QVBoxLayout(p);
        lvAliases_ = new QTreeWidget(p);
        lvAliases_->setHeaderLabels({"Alias", "Link", "Type", "Rights"});
        lvAliases_->setRootIsDecorated(false);
        lvAliases_->setColumnWidth(0, 110);
        lvAliases_->setColumnWidth(1, 200);
        v->addWidget(lvAliases_);
        auto* row = new QHBoxLayout;
        auto* n = new QPushButton("New", p);
        auto* e = new QPushButton("Edit", p);
        auto* d = new QPushButton("Delete", p);
        row->addWidget(n);
        row->addWidget(e);
        row->addWidget(d);
        row->addStretch();
        v->addLayout(row);
        pcPages_->addTab(p, TfrmUsers::PageCaptions[5]);
        connect(n, &QPushButton::clicked, this, [this] { Run([this] { form_.btnAliasNewClick(); }); });
        connect(e, &QPushButton::clicked, this, [this] { Run([this] { form_.btnAliasEditClick(); }); });
        connect(lvAliases_, &QTreeWidget::itemDoubleClicked, this,
                [this] { Run([this] { form_.btnAliasEditClick(); }); });
        connect(d, &QPushButton::clicked, this, [this] { Run([this] { form_.btnAliasDeleteClick(); }); });
    }

    right->addLayout(OkCancelRow(this, btnOk_, btnCancel_));
    h->addLayout(right, 3);
    // Wide enough that all tab headings fit, plus 8 pixels.
    pcPages_->setMinimumWidth(pcPages_->tabBar()->sizeHint().width() + 8);

    // Runs after Run's Push, so the login edit is visible once New or Copy opens the editor.
    auto focusLogin = [this] {
        edtLogin_->setFocus();
        edtLogin_->selectAll();
    };
    connect(btnNew_, &QPushButton::clicked, this, [this, focusLogin] {
        Run([this] { form_.btnNewClick(); });
        focusLogin();
    });
    connect(btnEdit_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnEditClick(); }); });
    connect(lbUsers_, &QListWidget::itemDoubleClicked, this, [this] { Run([this] { form_.btnEditClick(); }); });
    connect(btnRemove_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnRemoveClick(); }); });
    connect(btnDuplicate_, &QPushButton::clicked, this, [this, focusLogin] {
        Run([this] { form_.btnDuplicateClick(); });
        focusLogin();
    });
    connect(btnOk_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnOkClick(); }); });
    connect(btnCancel_, &QPushButton::clicked, this, [this] { Run([this] { form_.btnCancelClick(); }); });
    // Text set by Push is ignored; only a change made outside Push calls cbxGroupsChange.
    connect(cbxGroups_, &QLineEdit::textChanged, this, [this] {
        if (!pushing_)
            Run([this] { form_.cbxGroupsChange(); });
    });
    Push();
}

template <typename F>
void TfrmUsersView::Run(F handler)
{
    Pull();
    ShowErrors(handler);
    Push();
}

void TfrmUsersView::Pull()
{
    form_.lbUsersIndex = lbUsers_->currentRow();
    form_.pageIndex = pcPages_->currentIndex();
    // Row of the current alias, or -1 when there is none.
    form_.lvAliasesIndex = lvAliases_->currentItem() ? lvAliases_->indexOfTopLevelItem(lvAliases_->currentItem()) : -1;
    // Fields are pulled only while editing, so the idle list view never writes widget text into
    // the form.
    if (form_.Editing())
        bind_.Pull();
}

void TfrmUsersView::Push()
{
    pushing_ = true;
    lbUsers_->clear();
    for (const auto& u : form_.lbUsers)
        lbUsers_->addItem(Q(u.login));
    lbUsers_->setCurrentRow(form_.lbUsersIndex);
    // Idle enables the list and its tools; editing enables OK and Cancel and shows the editor
    // panel.
    const bool idle = !form_.Editing();
    lbUsers_->setEnabled(idle);
    for (auto* b : {btnNew_, btnEdit_, btnRemove_, btnDuplicate_})
        b->setEnabled(idle);
    btnOk_->setEnabled(!idle);
    btnCancel_->setEnabled(!idle);
    pnlActivity_->setText(Q(form_.pnlActivity));
    pnlEdits_->setVisible(!idle);
    bind_.Push();
    edtPassword_->setEchoMode(form_.passwordVisible ? QLineEdit::Normal : QLineEdit::Password);
    pnlVariables_->setVisible(form_.pnlVariablesVisible);
    lblNoProfile_->setVisible(AllowedOnNoProfile(form_.edtProfiles));
    // Each tab's visibility comes from tabVisible, by Page number.
    for (int p = 0; p < TfrmUsers::pgCount; ++p)
        pcPages_->setTabVisible(p, form_.tabVisible[static_cast<size_t>(p)]);
    // The page is chosen after the visibility is set.
    pcPages_->setCurrentIndex(form_.pageIndex);
    lvAliases_->clear();
    for (const auto& a : form_.lvAliases)
        lvAliases_->addTopLevelItem(new QTreeWidgetItem({Q(a.alias), Q(a.link), Q(a.kind), Q(a.rights)}));
    // An out-of-range index, such as -1 or one past a deleted last alias, leaves no alias
    // selected.
    if (form_.lvAliasesIndex >= 0 && form_.lvAliasesIndex < lvAliases_->topLevelItemCount())
        lvAliases_->setCurrentItem(lvAliases_->topLevelItem(form_.lvAliasesIndex));
    pushing_ = false;
}

} // namespace pellom
