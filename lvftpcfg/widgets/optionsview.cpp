/*
 * Qt view of the options form: it builds a category tree and one stacked page for each OptionPages
 * entry, and creates each page's widgets from the OptionControls descriptions. User edits go to
 * form_ through Edit, Click or SetPosition, then Push re-reads every control's text, check state,
 * position, enablement and visibility from the form. The pushing_ flag and QSignalBlocker keep
 * Push's own writes from coming back as user edits. controls_ maps a control name to the widget
 * holding its value, rows_ to the widget that is shown or hidden, and labels_ to its caption.
 */
#include "lvftpcfg/widgets/optionsview.h"

#include "lvftpcfg/prompter.h"
#include "lvftpcfg/widgets/dxfcheckbox.h"
#include "lvftpcfg/widgets/numbersedit.h"
#include "lvftpcfg/widgets/viewparts.h"

#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pellom {

using viewparts::Q;

namespace {

// Calls back on focus in and out, and on clicks of a label.
class EventHook : public QObject {
public:
    // Any of the callbacks may be left empty; each is called only when set, and only one fires per
    // event.
    std::function<void()> onEnter, onExit, onClick;
    explicit EventHook(QObject* parent) : QObject(parent) { }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::FocusIn && onEnter)
            onEnter();
        else if (e->type() == QEvent::FocusOut && onExit)
            onExit();
        else if (e->type() == QEvent::MouseButtonRelease && onClick)
            onClick();
        // Returning false lets the event go on to the watched object, so the hook only observes.
        return false;
    }
};

// Entering and leaving an input field: focus moves within the window only.
class FieldFocusHook : public QObject {
public:
    // Both callbacks are called without a check, so they must be set before any focus event
    // reaches the hook.
    std::function<void()> onEnter, onExit;
    explicit FieldFocusHook(QObject* parent) : QObject(parent) { }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() != QEvent::FocusIn && e->type() != QEvent::FocusOut)
            return false;
        // The cast is valid because only FocusIn and FocusOut pass the test above.
        const Qt::FocusReason why = static_cast<QFocusEvent*>(e)->reason();
        // Focus moving to the widget's own popup list or to another window is ignored, so opening
        // the drop-down or switching windows does not count as leaving the field.
        if (why == Qt::PopupFocusReason || why == Qt::ActiveWindowFocusReason)
            return false;
        // inside_ makes enter and exit strictly alternate: a repeated FocusIn with no exit between
        // does nothing, and neither does a repeated FocusOut.
        if (e->type() == QEvent::FocusIn && !inside_) {
            inside_ = true;
            onEnter();
        } else if (e->type() == QEvent::FocusOut && inside_) {
            inside_ = false;
            onExit();
        }
        return false;
    }

private:
    bool inside_ = false;
};

// The order sets each rights check box's grid cell in BuildPage: index i goes to row i % 5, column
// i / 5, giving two columns of five. For example, "cbxZip" has index 5 and lands at row 0, column
// 1.
const char* const kNTRights[] = {"cbxDownload", "cbxUpload", "cbxCreate", "cbxRmd",  "cbxDelete",
                                 "cbxZip",      "cbxUnzip",  "cbxCopy",   "cbxExec", "cbxChangePass"};

} // namespace

TfrmOptionsView::TfrmOptionsView(TfrmOptions& form, QWidget* parent) : QWidget(parent), form_(form)
{
    auto* main = new QHBoxLayout(this);
    tvCategories_ = new QTreeWidget(this);
    tvCategories_->setObjectName("tvCategories");
    tvCategories_->setHeaderHidden(true);
    tvCategories_->setFixedWidth(170);
    // Indexed by position in OptionPages, so a page's parent must come earlier in the list,
    // because items[p.parent] must already exist. UserRole stores that index.
    std::vector<QTreeWidgetItem*> items;
    for (const OptionPage& p : OptionPages()) {
        QTreeWidgetItem* it = p.parent < 0 ? new QTreeWidgetItem(tvCategories_)
                                           : new QTreeWidgetItem(items[static_cast<size_t>(p.parent)]);
        it->setText(0, p.text);
        it->setData(0, Qt::UserRole, static_cast<int>(items.size()));
        items.push_back(it);
    }
    tvCategories_->expandAll();
    main->addWidget(tvCategories_);

    auto* right = new QVBoxLayout;
    pnlActivity_ = viewparts::Header({}, this);
    right->addWidget(pnlActivity_);
    pcPages_ = new QStackedWidget(this);
    pcPages_->setObjectName("pcPages");
    // Pages are added in OptionPages order, so stack index i, option page i and tree UserRole i
    // all refer to the same page.
    for (int i = 0; i < static_cast<int>(OptionPages().size()); ++i)
        pcPages_->addWidget(BuildPage(i));
    right->addWidget(pcPages_, 1);
    pnlButton_ = new QWidget(this);
    pnlButton_->setObjectName("pnlButton");
    auto* panel = new QVBoxLayout(pnlButton_);
    panel->setContentsMargins(0, 0, 0, 0);
    auto* buttons = new QHBoxLayout;
    auto* help = new QPushButton("Help", pnlButton_);
    help->setObjectName("SpeedButton1");
    auto* close = new QPushButton("Close", pnlButton_);
    close->setDefault(true);
    lblFailure_ = new QLabel(pnlButton_);
    lblFailure_->setObjectName("lblFailure");
    lblFailure_->setWordWrap(true);
    lblFailure_->setStyleSheet("color: #b00000;");
    auto* cancel = new QPushButton("Cancel", pnlButton_);
    cancel->setObjectName("btnCancel");
    btnCancel_ = cancel;
    buttons->addWidget(help);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(close);
    panel->addWidget(lblFailure_);
    panel->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &TfrmOptionsView::cancelRequested);
    connect(help, &QPushButton::clicked, this, [this] { form_.SpeedButton1Click(); });
    connect(close, &QPushButton::clicked, this, &TfrmOptionsView::closeRequested);
    // The panel stays hidden until ShowButtonPanel is called.
    pnlButton_->hide();
    right->addWidget(pnlButton_);
    main->addLayout(right, 1);

    // Selections made while Push runs are ignored. A user selection tells the form the new node,
    // and Push then shows its page and header.
    connect(tvCategories_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* it) {
        if (!it || pushing_)
            return;
        form_.tvCategoriesChange(it->data(0, Qt::UserRole).toInt());
        Push();
    });
    resize(660, 440);
}

// Returns nullptr for a name with no registered value widget; Push skips such names.
QWidget* TfrmOptionsView::Control(const std::string& name) const
{
    auto it = controls_.find(name);
    return it == controls_.end() ? nullptr : it->second;
}

// Creates the widget for one control kind, connects user changes to form_, and registers the value
// widget in controls_. For FolderEdit, Slider and UpDown it returns a container, while controls_
// holds the inner edit or spin box that Push reads and writes.
QWidget* TfrmOptionsView::MakeControl(const OptionControl& c, QWidget* parent)
{
    // Copied so the lambdas below capture their own string, independent of c.
    const std::string name = c.name;
    QWidget* w = nullptr;
    switch (c.kind) {
    case OptionControlKind::Edit:
    case OptionControlKind::Password:
    case OptionControlKind::NumberEdit:
    case OptionControlKind::ReadOnly: {
        // Read-only fields also use TNumbersEdit, so they are right-aligned like number fields.
        QLineEdit* e = c.kind == OptionControlKind::NumberEdit || c.kind == OptionControlKind::ReadOnly
                           ? new TNumbersEdit(parent)
                           : new QLineEdit(parent);
        if (c.kind == OptionControlKind::Password)
            e->setEchoMode(QLineEdit::Password);
        if (c.kind == OptionControlKind::ReadOnly) {
            e->setReadOnly(true);
            e->setStyleSheet("QLineEdit { background: palette(window); }");
        }
        if (c.kind == OptionControlKind::NumberEdit || c.kind == OptionControlKind::ReadOnly)
            e->setMaximumWidth(110);
        // textEdited fires only for user typing, not for setText, so this handler needs no
        // pushing_ check.
        connect(e, &QLineEdit::textEdited, this, [this, name](const QString& t) {
            form_.Edit(name, t.toStdString());
            AfterUserChange();
        });
        w = e;
        break;
    }
    case OptionControlKind::AddressEdit:
    case OptionControlKind::GroupEdit: {
        auto* b = new QComboBox(parent);
        b->setEditable(true);
        b->setInsertPolicy(QComboBox::NoInsert);
        b->setMinimumWidth(180);
        // editTextChanged also fires on programmatic changes such as setEditText or clear, hence
        // the pushing_ check.
        connect(b, &QComboBox::editTextChanged, this, [this, name](const QString& t) {
            if (pushing_)
                return;
            form_.Edit(name, t.toStdString());
            AfterUserChange();
        });
        w = b;
        break;
    }
    case OptionControlKind::FolderEdit: {
        auto* box = new QWidget(parent);
        auto* h = new QHBoxLayout(box);
        h->setContentsMargins(0, 0, 0, 0);
        auto* e = new QLineEdit(box);
        e->setObjectName(Q(name));
        auto* browse = new QToolButton(box);
        browse->setText("...");
        browse->setToolTip("Browse for a folder");
        h->addWidget(e, 1);
        h->addWidget(browse);
        connect(e, &QLineEdit::textEdited, this, [this, name](const QString& t) {
            form_.Edit(name, t.toStdString());
            AfterUserChange();
        });
        // c is captured by copy for its caption. If BrowseForFolder returns an empty result, the
        // text stays unchanged.
        connect(browse, &QToolButton::clicked, this, [this, name, c] {
            if (auto dir = CurrentPrompter().BrowseForFolder(c.caption, form_.Text(name))) {
                form_.Edit(name, *dir);
                AfterUserChange();
            }
        });
        controls_[name] = e;
        return box;
    }
    case OptionControlKind::Check: {
        // cbxAdminChange gets no text of its own; BuildPage puts its caption in a separate
        // clickable label.
        auto* b = new TdxfCheckBox(name == "cbxAdminChange" ? QString() : Q(c.caption), parent);
        connect(b, &TdxfCheckBox::clicked, this, [this, name] {
            form_.Click(name);
            AfterUserChange();
        });
        w = b;
        break;
    }
    case OptionControlKind::Memo: {
        auto* m = new QPlainTextEdit(parent);
        // textChanged also fires on setPlainText, hence the pushing_ guard.
        connect(m, &QPlainTextEdit::textChanged, this, [this, m, name] {
            if (pushing_)
                return;
            form_.Edit(name, m->toPlainText().toStdString());
            AfterUserChange();
        });
        w = m;
        break;
    }
    case OptionControlKind::Slider:
    case OptionControlKind::UpDown: {
        const bool slider = c.kind == OptionControlKind::Slider;
        auto* box = new QWidget(parent);
        auto* h = new QHBoxLayout(box);
        h->setContentsMargins(0, 0, 0, 0);
        auto* spin = new QSpinBox(box);
        spin->setObjectName(Q(name));
        // The range is dereferenced unchecked, so every Slider or UpDown control's option must
        // have one.
        const TOptionRange range = *OptionRange(c.option);
        spin->setRange(int(range.Low), int(range.High));
        spin->setAlignment(Qt::AlignRight);
        spin->setMinimumWidth(80);
        h->addWidget(spin);
        if (slider) {
            auto* s = new QSlider(Qt::Horizontal, box);
            s->setRange(int(range.Low), int(range.High));
            s->setObjectName(Q(name + "Slider"));
            h->addWidget(s, 1);
            // Slider and spin box are linked both ways; setValue emits only when the value
            // changes, so the echo stops after one round.
            connect(s, &QSlider::valueChanged, spin, &QSpinBox::setValue);
            connect(spin, &QSpinBox::valueChanged, s, &QSlider::setValue);
        } else {
            h->addStretch();
        }
        // Only the spin box reports to the form; slider moves reach it through the spin box.
        connect(spin, &QSpinBox::valueChanged, this, [this, name](int v) {
            if (pushing_)
                return;
            form_.SetPosition(name, v);
            AfterUserChange();
        });
        controls_[name] = spin;
        return box;
    }
    }
    // For the remaining kinds, the created widget is both the one placed on the page and the one
    // registered.
    w->setObjectName(Q(name));
    controls_[name] = w;
    return w;
}

QWidget* TfrmOptionsView::BuildPage(int page)
{
    auto* w = new QWidget;
    auto* v = new QVBoxLayout(w);
    // A page that is the parent of other pages shows only a prompt to choose a subcategory and
    // holds no controls.
    const int children = static_cast<int>(std::count_if(OptionPages().begin(), OptionPages().end(),
                                                        [page](const OptionPage& p) { return p.parent == page; }));
    if (children > 0) {
        v->addWidget(new QLabel(kSelectSubcategory, w));
        v->addStretch();
        return w;
    }

    // Where a control goes: most pages are one grid of caption and control;
    // the NT page puts its domain controls in a group box; the log page has
    // two tabs.
    QWidget* host = w;
    QGridLayout* grid = nullptr;
    QTabWidget* logTabs = nullptr;
    QGridLayout* logGrid = nullptr;
    QGridLayout* keepGrid = nullptr;
    QGridLayout* rightsGrid = nullptr;

    // Page 11 gets a note and a link label above its grid. The label does not open the link;
    // activation is handed to the form.
    if (page == 11) {
        lblNTNote_ = new QLabel(w);
        lblNTNote_->setWordWrap(true);
        lblNTNote_->setObjectName("lblNTNote");
        v->addWidget(lblNTNote_);
        lnkMaker_ = new QLabel(QString("<a href=\"%1\">%1</a>").arg(kMakerWebAddress), w);
        lnkMaker_->setObjectName("LMDLabelFill1");
        lnkMaker_->setTextInteractionFlags(Qt::TextBrowserInteraction);
        connect(lnkMaker_, &QLabel::linkActivated, this, [this] { form_.LMDLabelFill1Click(); });
        v->addWidget(lnkMaker_);
    }
    // Page 12 uses two tabs instead of the grid: check boxes go in the first tab, other controls
    // in the second.
    if (page == 12) {
        logTabs = new QTabWidget(w);
        auto* active = new QWidget;
        logGrid = new QGridLayout(active);
        auto* keep = new QWidget;
        keepGrid = new QGridLayout(keep);
        // Stretching column 3 and row 10 keeps the three-column rows packed at the top left.
        keepGrid->setColumnStretch(3, 1);
        keepGrid->setRowStretch(10, 1);
        logTabs->addTab(active, "Active Logs");
        logTabs->addTab(keep, "Log Maintenance");
        v->addWidget(logTabs);
    } else {
        grid = new QGridLayout;
        grid->setColumnStretch(1, 1);
        v->addLayout(grid);
    }

    for (const OptionControl& c : OptionControls()) {
        if (c.page != page)
            continue;
        const std::string name = c.name;
        // From edtDomain on, page 11's controls are parented to the group box and placed in its
        // grid.
        if (page == 11 && name == "edtDomain") {
            gbxNTLogon_ = new QGroupBox("Domain logons", w);
            gbxNTLogon_->setObjectName("gbxNTLogon");
            grid = new QGridLayout(gbxNTLogon_);
            grid->setColumnStretch(1, 1);
            v->addWidget(gbxNTLogon_);
            host = gbxNTLogon_;
        }
        // cbxDownload opens the rights panel, spanning three columns at the next row of the
        // current grid; later check boxes and edtQuota on the page go into rightsGrid.
        if (page == 11 && name == "cbxDownload") {
            pnlOptions_ = new QWidget(host);
            pnlOptions_->setObjectName("pnlOptions");
            rightsGrid = new QGridLayout(pnlOptions_);
            rightsGrid->setContentsMargins(0, 0, 0, 0);
            grid->addWidget(pnlOptions_, grid->rowCount(), 0, 1, 3);
        }

        if (page == 12) {
            QWidget* ctl = MakeControl(c, w);
            if (c.kind == OptionControlKind::Check) {
                // i is the number of items already in logGrid, so check boxes fill columns of
                // seven: the eighth (i = 7) goes to row 0, column 1.
                const int i = logGrid->count();
                logGrid->addWidget(ctl, i % 7, i / 7);
            } else {
                // edtKeepLogs takes row 0 and every other non-check control takes row 1, so only
                // two such rows are laid out apart.
                const int r = name == "edtKeepLogs" ? 0 : 1;
                auto* cap = new QLabel(c.caption, w);
                keepGrid->addWidget(cap, r, 0);
                keepGrid->addWidget(ctl, r, 1);
                keepGrid->addWidget(new QLabel("days. ( ZERO to deactivate )", w), r, 2);
                labels_[name] = cap;
                rows_[name] = ctl;
            }
            continue;
        }

        QWidget* ctl = MakeControl(c, host);
        // Once the rights panel exists, every check box on page 11 goes into it, not only the ten
        // listed names; edtQuota sits in row 5, below the five rows of rights.
        if (rightsGrid && c.page == 11 && (c.kind == OptionControlKind::Check || name == "edtQuota")) {
            if (name == "edtQuota") {
                auto* cap = new QLabel(c.caption, pnlOptions_);
                rightsGrid->addWidget(cap, 5, 0);
                rightsGrid->addWidget(ctl, 5, 1, Qt::AlignLeft);
                labels_[name] = cap;
            } else {
                // Index of the name in kNTRights; a name not in the list gets 10 and lands at row
                // 0, column 2.
                const int i = static_cast<int>(
                    std::find_if(std::begin(kNTRights), std::end(kNTRights), [&](const char* n) { return name == n; }) -
                    std::begin(kNTRights));
                rightsGrid->addWidget(ctl, i % 5, i / 5);
            }
            rows_[name] = ctl;
            continue;
        }
        // The grid's current row count is the next free row; memos take two rows, the caption
        // first.
        const int r = grid->rowCount();
        if (c.kind == OptionControlKind::Check) {
            // The caption is a separate label. Clicking it calls Label30Click and then Push. The
            // hook is parented to the label, so it is deleted with it.
            if (name == "cbxAdminChange") {
                auto* row = new QWidget(host);
                auto* h = new QHBoxLayout(row);
                h->setContentsMargins(0, 0, 0, 0);
                h->addWidget(ctl);
                auto* label30 = new QLabel(c.caption, row);
                label30->setObjectName("Label30");
                label30->setCursor(Qt::PointingHandCursor);
                auto* hook = new EventHook(label30);
                hook->onClick = [this] {
                    form_.Label30Click();
                    Push();
                };
                label30->installEventFilter(hook);
                h->addWidget(label30);
                h->addStretch();
                grid->addWidget(row, r, 0, 1, 3);
                rows_[name] = row;
            } else {
                grid->addWidget(ctl, r, 0, 1, 3);
                rows_[name] = ctl;
            }
        } else if (c.kind == OptionControlKind::Memo) {
            auto* cap = new QLabel(c.caption, host);
            grid->addWidget(cap, r, 0, 1, 3);
            grid->addWidget(ctl, r + 1, 0, 1, 3);
            labels_[name] = cap;
            rows_[name] = ctl;
        } else {
            auto* cap = new QLabel(c.caption, host);
            grid->addWidget(cap, r, 0);
            // Number and read-only fields keep their 110-pixel maximum width and sit at the left
            // instead of filling the column.
            grid->addWidget(ctl, r, 1,
                            (c.kind == OptionControlKind::NumberEdit || c.kind == OptionControlKind::ReadOnly)
                                ? Qt::AlignLeft
                                : Qt::Alignment());
            labels_[name] = cap;
            rows_[name] = ctl;
            // Each group combo gets a Groups button in column 2. Only the one beside cbxGroups is
            // registered as btnGroups, so Push can enable it.
            if (c.kind == OptionControlKind::GroupEdit) {
                auto* groups = new QToolButton(host);
                groups->setText("Groups...");
                groups->setToolTip("View/Edit User Groups");
                groups->setObjectName(name == "cbxGroups" ? "btnGroups" : "SpeedButton3");
                connect(groups, &QToolButton::clicked, this, [this] {
                    form_.btnGroupsClick();
                    Push();
                });
                grid->addWidget(groups, r, 2);
                if (name == "cbxGroups")
                    controls_["btnGroups"] = groups;
            }
            // edtHome gets two buttons in the next row and a variables hint two rows down. These
            // rows raise the row count, so the following control goes below them. Push shows the
            // hint according to VariablesShown.
            if (name == "edtHome") {
                auto* tools = new QHBoxLayout;
                auto* def = new QPushButton("Default directory...", host);
                def->setObjectName("SpeedButton2");
                auto* vars = new QPushButton("Variables", host);
                vars->setObjectName("btnVariables");
                vars->setToolTip("View allowed variables for path/location");
                tools->addWidget(def);
                tools->addWidget(vars);
                tools->addStretch();
                grid->addLayout(tools, r + 1, 1);
                pnlVariables_ = new QLabel("%%BaseDir%%  the users' main folder\n%%User%%  the login name", host);
                pnlVariables_->setObjectName("pnlVariables");
                pnlVariables_->setStyleSheet(
                    "QLabel { background: #fff8dc; border: 1px solid #c8b88a; padding: 4px; }");
                grid->addWidget(pnlVariables_, r + 2, 1);
                connect(def, &QPushButton::clicked, this, [this] {
                    form_.SpeedButton2Click();
                    Push();
                });
                connect(vars, &QPushButton::clicked, this, [this] {
                    form_.btnVariablesClick();
                    Push();
                });
            }
        }
        // The static_cast requires edtFTPIP to be an AddressEdit or GroupEdit control, which makes
        // it a combo box.
        if (name == "edtFTPIP") {
            // The combo takes the focus for its line edit. Its own list
            // popping up, or another window, does not leave the field.
            auto* combo = static_cast<QComboBox*>(ctl);
            auto* hook = new FieldFocusHook(combo);
            hook->onEnter = [this] { form_.edtFTPIPEnter(); };
            hook->onExit = [this] {
                form_.edtFTPIPExit();
                Push();
            };
            combo->installEventFilter(hook);
        }
    }
    // A page with a visible memo lets it take the height; others keep to the top.
    const bool memoPage = std::any_of(OptionControls().begin(), OptionControls().end(), [page](const OptionControl& c) {
        return c.page == page && c.kind == OptionControlKind::Memo && c.visible;
    });
    if (memoPage && grid)
        v->setStretchFactor(grid, 1);
    else
        v->addStretch();
    return w;
}

// Push runs after every user change, so each control reflects the form's state afterwards.
void TfrmOptionsView::AfterUserChange()
{
    // Handlers may change other controls (states, a restored text).
    Push();
}

// The pages are hidden while the form loads. If loading throws, they are shown again and the
// exception is rethrown without a Push. On success, Push fills the controls before the pages
// reappear.
void TfrmOptionsView::LoadOptionsForm(int n)
{
    pcPages_->hide();
    try {
        form_.LoadOptionsForm(n);
    } catch (...) {
        pcPages_->show();
        throw;
    }
    Push();
    pcPages_->show();
}

// The failure text and Cancel appear only in wizard mode with a non-empty WizardFailure; otherwise
// the panel shows only Help and Close.
void TfrmOptionsView::ShowButtonPanel(bool show)
{
    pnlButton_->setVisible(show);
    const bool failed = form_.WizardMode && !form_.WizardFailure.empty();
    lblFailure_->setText(failed ? Q(form_.WizardFailure) : QString());
    lblFailure_->setVisible(failed);
    btnCancel_->setVisible(failed);
}

// Has the same effect as the user selecting the node in the tree.
void TfrmOptionsView::SelectNode(int node)
{
    form_.tvCategoriesChange(node);
    Push();
}

// pushing_ stays set for the whole pass. Texts are written only when they differ, so an unchanged
// edit keeps its cursor position.
void TfrmOptionsView::Push()
{
    pushing_ = true;
    for (const OptionControl& c : OptionControls()) {
        QWidget* w = Control(c.name);
        if (!w)
            continue;
        const std::string name = c.name;
        const QSignalBlocker block(w);
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            if (e->text() != Q(form_.Text(name)))
                e->setText(Q(form_.Text(name)));
        } else if (auto* b = qobject_cast<QComboBox*>(w)) {
            // The item list is rebuilt only when it differs. clear also empties the edit text, so
            // that text is restored afterwards.
            const auto& items = c.kind == OptionControlKind::AddressEdit ? form_.AddressItems : form_.GroupItems;
            QStringList list;
            for (const auto& i : items)
                list << Q(i);
            QStringList have;
            for (int i = 0; i < b->count(); ++i)
                have << b->itemText(i);
            if (have != list) {
                b->clear();
                b->addItems(list);
            }
            if (b->currentText() != Q(form_.Text(name)))
                b->setEditText(Q(form_.Text(name)));
        } else if (auto* x = qobject_cast<TdxfCheckBox*>(w)) {
            x->SetChecked(form_.Checked(name));
        } else if (auto* m = qobject_cast<QPlainTextEdit*>(w)) {
            if (m->toPlainText() != Q(form_.Text(name)))
                m->setPlainText(Q(form_.Text(name)));
        } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
            s->setValue(form_.Position(name));
        }
        const bool enabled = form_.Enabled(name);
        w->setEnabled(enabled);
        if (auto it = labels_.find(name); it != labels_.end())
            it->second->setEnabled(enabled);
        // rows_ holds the outer widget to hide, such as a folder box, a label row or a slider box;
        // without an entry, the value widget itself is hidden.
        QWidget* row = rows_.count(name) ? rows_[name] : w;
        row->setVisible(form_.Visible(name));
        if (auto it = labels_.find(name); it != labels_.end())
            it->second->setVisible(form_.Visible(name));
    }
    // btnGroups is not among the OptionControls, so its enablement is set separately.
    if (QWidget* b = Control("btnGroups"))
        b->setEnabled(form_.Enabled("btnGroups"));
    if (pnlVariables_)
        pnlVariables_->setVisible(form_.VariablesShown);
    if (pnlOptions_)
        pnlOptions_->setVisible(form_.OptionsPanelVisible);
    if (gbxNTLogon_)
        gbxNTLogon_->setVisible(form_.Visible("gbxNTLogon"));
    if (lblNTNote_)
        lblNTNote_->setText(Q(form_.lblNTNote));
    if (lnkMaker_)
        lnkMaker_->setVisible(form_.Visible("LMDLabelFill1"));

    // SelectedNode indexes both the stack and OptionPages, so it must be within range.
    pcPages_->setCurrentIndex(form_.SelectedNode);
    pnlActivity_->setText(QString("  ") + OptionPages()[static_cast<size_t>(form_.SelectedNode)].text);
    // The tree item is set with signals blocked, so currentItemChanged does not call back into the
    // form.
    for (QTreeWidgetItemIterator it(tvCategories_); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toInt() == form_.SelectedNode && tvCategories_->currentItem() != *it) {
            const QSignalBlocker block(tvCategories_);
            tvCategories_->setCurrentItem(*it);
        }
    pushing_ = false;
}

} // namespace pellom
