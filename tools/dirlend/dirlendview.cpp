/*
 * Qt widgets that mirror a TDirlend object and hold no state of their own. Each widget edit is
 * written into the logic's public fields, then the matching handler is called, then every widget
 * is rebuilt from the logic. TDirlendWindow sends each handler through Run, which catches
 * exceptions, refreshes, and reports the logic's skipped and unreachable lists before clearing
 * them. TSelectUsersView works on the same TDirlend's SelectUsers rows. Rebuilding is shielded by
 * signal blockers or a flag, so filling the widgets does not call the handlers again.
 */
#include "tools/dirlend/dirlendview.h"

#include "lvftpcfg/widgets/dxfcheckbox.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace pellom {

namespace {

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

TSelectUsersView::TSelectUsersView(TDirlend& logic, QWidget* parent)
    : QDialog(parent), cbxGroup(new QComboBox), lbUsers(new QListWidget), logic_(logic)
{
    setWindowTitle(QStringLiteral("Select Users"));
    cbxGroup->setObjectName("cbxGroup");
    lbUsers->setObjectName("lbUsers");
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Display User-Group:")));
    top->addWidget(cbxGroup, 1);
    auto* all = new QPushButton(QStringLiteral("Select ALL"));
    auto* none = new QPushButton(QStringLiteral("Select none"));
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(all);
    buttons->addWidget(none);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(lbUsers, 1);
    layout->addLayout(buttons);
    resize(360, 320);

    // An index equal to the stored one is ignored, so an echo of the stored value does nothing. A
    // new group goes through btnSpecifyClick, which rebuilds the rows for that group and the
    // chosen profile. Those rows come back unticked, so switching groups drops the ticks shown
    // before.
    connect(cbxGroup, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0 || index == logic_.SelectUsers.cbxGroupIndex)
            return;
        logic_.SelectUsers.cbxGroupIndex = index;
        logic_.btnSpecifyClick();
        Refresh();
    });
    // Fires for each tick the user toggles. Store then copies every row's state, not only the
    // changed one.
    connect(lbUsers, &QListWidget::itemChanged, this, [this] { Store(); });
    connect(all, &QPushButton::clicked, this, [this] {
        logic_.SelectUsers.SelectAll();
        Refresh();
    });
    connect(none, &QPushButton::clicked, this, [this] {
        logic_.SelectUsers.SelectNone();
        Refresh();
    });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void TSelectUsersView::Refresh()
{
    // Without these blockers, clear and addItem would emit currentIndexChanged, which writes an
    // index and reloads rows. They would also emit itemChanged, which would Store from a
    // half-filled list. The blockers last until the function returns.
    const QSignalBlocker b1(cbxGroup), b2(lbUsers);
    cbxGroup->clear();
    for (const std::string& g : logic_.SelectUsers.cbxGroupItems)
        cbxGroup->addItem(Q(g));
    cbxGroup->setCurrentIndex(logic_.SelectUsers.cbxGroupIndex);
    lbUsers->clear();
    for (const TfrmSelectUsers::Row& r : logic_.SelectUsers.lbUsers) {
        auto* item = new QListWidgetItem(Q(r.text), lbUsers);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(r.checked ? Qt::Checked : Qt::Unchecked);
    }
}

void TSelectUsersView::Store()
{
    auto& rows = logic_.SelectUsers.lbUsers;
    // Row i of the widget is rows[i] because Refresh fills the widget in lbUsers order. The loop
    // stops at the shorter of the two counts.
    for (int i = 0; i < lbUsers->count() && i < static_cast<int>(rows.size()); ++i)
        rows[static_cast<size_t>(i)].checked = lbUsers->item(i)->checkState() == Qt::Checked;
}

TDirlendWindow::TDirlendWindow(TDirlend& logic, QWidget* parent)
    : QDialog(parent), edtFolder(new QLineEdit), edtShareAs(new QLineEdit), edtFTPProfile(new QComboBox),
      cbxAnonymous(new TdxfCheckBox(QStringLiteral("Accessible by anonymous users."))),
      cbxAuthenticated(new TdxfCheckBox(QStringLiteral("Accessible by authenticated users."))),
      cbxSpecified(new TdxfCheckBox(QStringLiteral("Accessible by specified users."))),
      btnSpecify(new QPushButton(QStringLiteral("&Specify users"))), btnOK(new QPushButton(QStringLiteral("OK"))),
      btnCancel(new QPushButton(QStringLiteral("Cancel"))), btnApply(new QPushButton(QStringLiteral("&Apply"))),
      SelectUsers(new TSelectUsersView(logic, this)), logic_(logic)
{
    setWindowTitle(QStringLiteral("Pellom Folder Sharing"));
    edtFolder->setObjectName("edtFolder");
    edtShareAs->setObjectName("edtShareAs");
    edtFTPProfile->setObjectName("edtFTPProfile");
    cbxAnonymous->setObjectName("cbxAnonymous");
    cbxAuthenticated->setObjectName("cbxAuthenticated");
    cbxSpecified->setObjectName("cbxSpecified");
    btnSpecify->setObjectName("btnSpecify");
    btnApply->setObjectName("btnApply");
    btnOK->setObjectName("btnOK");
    edtFolder->setReadOnly(true);
    edtFTPProfile->setPlaceholderText(QStringLiteral("(choose a profile)"));
    btnOK->setDefault(true);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Physical folder:"), edtFolder);
    form->addRow(QStringLiteral("Share as:"), edtShareAs);
    form->addRow(QStringLiteral("FTP Profile:"), edtFTPProfile);
    auto* specified = new QHBoxLayout;
    specified->addWidget(cbxSpecified);
    specified->addStretch(1);
    specified->addWidget(btnSpecify);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnApply);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addSpacing(6);
    layout->addWidget(cbxAnonymous);
    layout->addWidget(cbxAuthenticated);
    layout->addLayout(specified);
    layout->addSpacing(6);
    layout->addLayout(buttons);
    resize(460, sizeHint().height());

    // Every message from Run goes through this member. Assigned here, it shows a modal error box
    // titled "FTP Sharing".
    ShowError = [this](const QString& text) { QMessageBox::critical(this, QStringLiteral("FTP Sharing"), text); };

    // textEdited fires only on the user's typing, not on Refresh's setText, so refreshing cannot
    // loop back into the handler.
    connect(edtShareAs, &QLineEdit::textEdited, this, [this](const QString& text) {
        Run([&] {
            logic_.edtShareAs = text.toStdString();
            logic_.edtShareAsChange();
        });
    });
    // Refresh's clear, addItem and setCurrentIndex emit this signal. Without the guard they would
    // write the index back and could trigger a user load mid-refresh.
    connect(edtFTPProfile, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (refreshing_)
            return;
        Run([&] {
            logic_.edtFTPProfileIndex = index;
            logic_.edtFTPProfileChange();
        });
    });
    // All three boxes are copied before each click handler. cbxAuthenticatedClick and
    // cbxSpecifiedClick each untick the other flag, and the Refresh in Run then shows that.
    connect(cbxAnonymous, &TdxfCheckBox::clicked, this, [this] {
        Run([&] {
            StoreBoxes();
            logic_.cbxAnonymousClick();
        });
    });
    connect(cbxAuthenticated, &TdxfCheckBox::clicked, this, [this] {
        Run([&] {
            StoreBoxes();
            logic_.cbxAuthenticatedClick();
        });
    });
    connect(cbxSpecified, &TdxfCheckBox::clicked, this, [this] {
        Run([&] {
            StoreBoxes();
            logic_.cbxSpecifiedClick();
        });
    });
    // The picker is rebuilt and opened only when btnSpecifyClick did not throw. open() shows it
    // window-modal and returns at once.
    connect(btnSpecify, &QPushButton::clicked, this, [this] {
        if (!Run([&] { logic_.btnSpecifyClick(); }))
            return;
        SelectUsers->Refresh();
        SelectUsers->open();
    });
    connect(btnApply, &QPushButton::clicked, this, [this] { Run([&] { logic_.btnApplyClick(); }); });
    connect(btnOK, &QPushButton::clicked, this, [this] {
        // If Run caught an exception, ok stays false and the window stays open.
        bool ok = false;
        Run([&] { ok = logic_.btnOKClick(); });
        if (ok)
            accept();
    });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    Refresh();
}

void TDirlendWindow::StoreBoxes()
{
    logic_.cbxAnonymous = cbxAnonymous->Checked();
    logic_.cbxAuthenticated = cbxAuthenticated->Checked();
    logic_.cbxSpecified = cbxSpecified->Checked();
}

bool TDirlendWindow::Run(const std::function<void()>& handler)
{
    // Refresh runs on both paths, so the widgets show whatever state a handler left, including a
    // half-done Apply whose earlier links stay.
    try {
        handler();
    } catch (const std::exception& e) {
        Refresh();
        ShowError(QString::fromStdString(e.what()));
        return false;
    }
    Refresh();
    // Both lists are cleared once shown, so the next handler does not report the same entries
    // again.
    if (!logic_.Skipped().empty()) {
        QString text = QStringLiteral("These files are not links to this folder and were left alone:");
        for (const std::string& p : logic_.Skipped())
            text += "\n" + Q(p);
        ShowError(text);
        logic_.ClearSkipped();
    }
    if (!logic_.Unreachable().empty()) {
        QString text = QStringLiteral("The folder lies outside everything these users can reach through the server "
                                      "(their home folder and aliases), so no link was made for them:");
        for (const std::string& who : logic_.Unreachable())
            text += "\n" + Q(who);
        text += QStringLiteral("\n\nShare a folder inside their home folder, or give them an alias that holds it.");
        ShowError(text);
        logic_.ClearUnreachable();
    }
    return true;
}

void TDirlendWindow::Refresh()
{
    refreshing_ = true;
    edtFolder->setText(Q(logic_.edtFolder));
    // Refresh runs after every keystroke. Setting an equal text would still replace the text and
    // move the cursor, so it is set only when it differs.
    if (edtShareAs->text() != Q(logic_.edtShareAs))
        edtShareAs->setText(Q(logic_.edtShareAs));
    // The items are rebuilt only when their count differs from the logic's list. An unchanged
    // count keeps the existing entries and the current selection.
    if (edtFTPProfile->count() != static_cast<int>(logic_.edtFTPProfileItems.size())) {
        edtFTPProfile->clear();
        for (const std::string& item : logic_.edtFTPProfileItems)
            edtFTPProfile->addItem(Q(item));
    }
    // An index of -1, meaning no profile chosen, leaves the box empty, and its placeholder is
    // shown.
    edtFTPProfile->setCurrentIndex(logic_.edtFTPProfileIndex);
    cbxAnonymous->SetChecked(logic_.cbxAnonymous);
    cbxAuthenticated->SetChecked(logic_.cbxAuthenticated);
    cbxSpecified->SetChecked(logic_.cbxSpecified);
    // The three boxes share one flag, boxesEnabled, which UpdateEnabled sets only when a profile
    // is chosen and the share name is not empty.
    for (QWidget* w : {static_cast<QWidget*>(cbxAnonymous), static_cast<QWidget*>(cbxAuthenticated),
                       static_cast<QWidget*>(cbxSpecified)})
        w->setEnabled(logic_.boxesEnabled);
    btnSpecify->setEnabled(logic_.btnSpecifyEnabled);
    btnApply->setEnabled(logic_.btnApplyEnabled);
    refreshing_ = false;
}

} // namespace pellom
