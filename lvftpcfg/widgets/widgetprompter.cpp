/*
 * Shows the forms' questions, messages and dialogs with Qt widgets parented to the prompter's
 * window. Each dialog fills its widgets from the form's public fields, copies edits back into
 * those fields, and leaves decisions to the form's handlers. The Create functions build a dialog,
 * and the Run methods own it with unique_ptr, run it modally and report whether it was accepted.
 * Message texts and file filters are converted from the forms' conventions to Qt's.
 */
#include "lvftpcfg/widgets/widgetprompter.h"

#include "lvftpcfg/widgets/listpages.h"

#include "common/fields.h"
#include "lvftpcfg/groupeditor.h"
#include "lvftpcfg/options.h"
#include "lvftpcfg/pickers.h"
#include "lvftpcfg/widgets/dxfcheckbox.h"
#include "lvftpcfg/widgets/groupsview.h"
#include "lvftpcfg/widgets/viewparts.h"
#include "views/missingcomponent.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>

namespace pellom {

using namespace viewparts;

// Titles and masks alternate, read in pairs from field 1; a trailing unpaired field is dropped.
// Example: "Text (*.txt)|*.txt;*.log" gives n=2 and one pass. The title becomes "Text" (the
// bracketed part is cut) and the masks "*.txt *.log", yielding "Text (*.txt *.log)". A mask of
// "*.*" becomes "*", and entries are joined with ";;", Qt's separator.
QString QtNameFilters(const std::string& filter)
{
    QStringList out;
    const int n = CountFields(filter, '|');
    for (int i = 1; i + 1 <= n; i += 2) {
        QString title = Q(GetField(filter, i, '|'));
        QString masks = Q(GetField(filter, i + 1, '|')).replace(';', ' ');
        if (title.contains('('))
            title = title.left(title.indexOf('(')).trimmed();
        out << QString("%1 (%2)").arg(title, masks == "*.*" ? "*" : masks);
    }
    return out.join(";;");
}

namespace {
// Message texts break their lines with a lone CR.
QString BoxText(const std::string& text)
{
    // CRLF is replaced first; replacing lone CRs first would turn each CRLF into two line breaks.
    return Q(text).replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
}
} // namespace

bool WidgetPrompter::AskYesNo(const std::string& text)
{
    // No is the default button, so pressing Enter doesn't confirm a warning.
    return QMessageBox::warning(parent_, "Warning", BoxText(text), QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) == QMessageBox::Yes;
}

void WidgetPrompter::ShowError(const std::string& text)
{
    QMessageBox::critical(parent_, "Error", BoxText(text));
}

void WidgetPrompter::ShowInfo(const std::string& text)
{
    QMessageBox::information(parent_, "Information", BoxText(text));
}

std::optional<std::string> WidgetPrompter::BrowseForFolder(const std::string& title, const std::string& start)
{
    QString dir = QFileDialog::getExistingDirectory(parent_, Q(title), Q(start));
    // A cancelled dialog returns an empty string, which becomes an empty optional.
    if (dir.isEmpty())
        return {};
    return dir.toStdString();
}

std::optional<std::string> WidgetPrompter::BrowseForFile(const std::string& title, const std::string& filter,
                                                         const std::string& start)
{
    QString file = QFileDialog::getOpenFileName(parent_, Q(title), Q(start), QtNameFilters(filter));
    if (file.isEmpty())
        return {};
    return file.toStdString();
}

void WidgetPrompter::OpenUrl(const std::string& url)
{
    QDesktopServices::openUrl(QUrl(Q(url)));
}

void WidgetPrompter::ShowMissingHelp(const std::string& helpFile)
{
    // The zip path handed on lies in the help file's folder. The callback opens the help only if
    // the file exists at that time, and the error_code form of exists reports failures without
    // throwing.
    const std::string folder = std::filesystem::path(helpFile).parent_path().string();
    ShowMissingComponent("Pellom Help Document",
                         "Your Pellom HELP document is missing. You can select to download and install the help "
                         "file below or open a page with download instructions.",
                         "pelhelp.zip", folder + "/pelhelp.zip", parent_, [this, helpFile] {
                             std::error_code ec;
                             if (std::filesystem::exists(helpFile, ec))
                                 OpenUrl("file://" + helpFile);
                         });
}

QDialog* CreateAliasDialog(TfrmAliases& form, QWidget* parent)
{
    auto* d = new QDialog(parent);
    d->setWindowTitle("Aliases");
    auto* v = new QVBoxLayout(d);
    v->addWidget(Header("  Alias properties", d));
    auto* page = new QLabel("User aliases", d);
    page->setStyleSheet("QLabel { color: #2b4a7a; font-weight: bold; }");
    v->addWidget(page);

    v->addWidget(new QLabel("Linked to (folder or file):", d));
    auto* linkRow = new QHBoxLayout;
    auto* link = new QLineEdit(Q(form.edtLinkedTo), d);
    // Object names repeat the form's field and handler names.
    link->setObjectName("edtLinkedTo");
    link->setMinimumWidth(320);
    auto* folder = new QToolButton(d);
    folder->setObjectName("SpeedButton1");
    folder->setText("Folder...");
    folder->setToolTip("Browse for Folder");
    auto* file = new QToolButton(d);
    file->setObjectName("SpeedButton2");
    file->setText("File...");
    file->setToolTip("Browse for File");
    linkRow->addWidget(link, 1);
    linkRow->addWidget(folder);
    linkRow->addWidget(file);
    v->addLayout(linkRow);

    v->addWidget(new QLabel("Alias name (as users see it):", d));
    auto* alias = new QLineEdit(Q(form.edtAlias), d);
    alias->setObjectName("edtAlias");
    v->addWidget(alias);

    auto* rights = new QWidget(d);
    auto* rl = new QHBoxLayout(rights);
    rl->setContentsMargins(0, 6, 0, 6);
    auto* read = new TdxfCheckBox("Can read", rights);
    auto* write = new TdxfCheckBox("Can write", rights);
    auto* del = new TdxfCheckBox("Can delete", rights);
    read->setObjectName("cbxRead");
    write->setObjectName("cbxWrite");
    del->setObjectName("cbxDelete");
    read->SetChecked(form.cbxRead);
    write->SetChecked(form.cbxWrite);
    del->SetChecked(form.cbxDelete);
    rl->addWidget(read);
    rl->addWidget(write);
    rl->addWidget(del);
    rl->addStretch();
    v->addWidget(rights);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    v->addWidget(buttons);

    // pull copies every widget into the form, while push copies back only the two text fields.
    // Each handler below runs as pull, call, push, so it works on what is on screen and its
    // changes are shown.
    auto pull = [=, &form] {
        form.edtLinkedTo = link->text().toStdString();
        form.edtAlias = alias->text().toStdString();
        form.cbxRead = read->Checked();
        form.cbxWrite = write->Checked();
        form.cbxDelete = del->Checked();
    };
    auto push = [=, &form] {
        link->setText(Q(form.edtLinkedTo));
        alias->setText(Q(form.edtAlias));
    };
    QObject::connect(folder, &QToolButton::clicked, d, [=, &form] {
        pull();
        form.SpeedButton1Click();
        push();
    });
    QObject::connect(file, &QToolButton::clicked, d, [=, &form] {
        pull();
        form.SpeedButton2Click();
        push();
    });
    // textEdited fires only on user input, so the setText below doesn't re-enter, and the blocker
    // silences textChanged too. When edtAliasChange returns true, the form's text replaces the
    // field and the cursor moves back by the length difference. Example: with the cursor at 5 and
    // 6 characters turned into 5, it lands at 4, never below 0.
    QObject::connect(alias, &QLineEdit::textEdited, d, [=, &form](const QString& text) {
        form.edtAlias = text.toStdString();
        if (form.edtAliasChange()) {
            const int removed = static_cast<int>(text.size() - Q(form.edtAlias).size());
            const int pos = std::max(0, alias->cursorPosition() - removed);
            const QSignalBlocker block(alias);
            alias->setText(Q(form.edtAlias));
            alias->setCursorPosition(pos);
        }
    });
    // Entering the alias field proposes the link's last part.
    struct EnterFilter : QObject {
        std::function<void()> onEnter;
        bool eventFilter(QObject*, QEvent* e) override
        {
            // Returning false lets the focus event go on to the line edit.
            if (e->type() == QEvent::FocusIn && onEnter)
                onEnter();
            return false;
        }
    };
    auto* filter = new EnterFilter;
    // Parented to the edit, the filter is deleted with it.
    filter->setParent(alias);
    filter->onEnter = [=, &form] {
        if (link->text().isEmpty() || !alias->text().isEmpty())
            return; // keep a name already typed
        pull();
        form.edtAliasEnter();
        push();
    };
    alias->installEventFilter(filter);
    // OK pulls the fields and runs btnOkClick. The dialog closes only if that returns; a thrown
    // error is shown and the dialog stays open for correction.
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, [=, &form] {
        pull();
        try {
            form.btnOkClick();
            d->accept();
        } catch (const std::exception& e) {
            QMessageBox::critical(d, "Error", e.what());
        }
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return d;
}

bool WidgetPrompter::RunAliasForm(TfrmAliases& form)
{
    // The unique_ptr deletes the dialog after exec returns. parent_ is a QPointer, so a deleted
    // parent becomes a null parent rather than a dangling one.
    std::unique_ptr<QDialog> d(CreateAliasDialog(form, parent_));
    return d->exec() == QDialog::Accepted;
}

namespace {

// A dialog with a header over a list of check boxes, each kept in step
// with the checked flag of its item.
template <typename Item>
QDialog* CheckListDialog(QWidget* parent, const char* title, const char* header, const char* listName,
                         std::vector<Item>& items, std::string Item::*text, QDialogButtonBox::StandardButtons keys)
{
    // The itemChanged handler holds items by reference, so the vector must outlive the dialog and
    // keep its size while it is open. List rows match vector indices because rows are added in
    // vector order.
    auto* d = new QDialog(parent);
    d->setWindowTitle(title);
    auto* v = new QVBoxLayout(d);
    v->addWidget(Header(header, d));
    auto* list = new QListWidget(d);
    list->setObjectName(listName);
    for (const auto& item : items) {
        auto* it = new QListWidgetItem(Q(item.*text), list);
        it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
        // Check states are set before itemChanged is connected, so filling the list writes nothing
        // back.
        it->setCheckState(item.checked ? Qt::Checked : Qt::Unchecked);
    }
    v->addWidget(list);
    auto* buttons = new QDialogButtonBox(keys, d);
    v->addWidget(buttons);
    QObject::connect(list, &QListWidget::itemChanged, d, [list, &items](QListWidgetItem* it) {
        // Each toggle is stored at once, so the flags are already updated when the dialog ends,
        // accepted or not.
        items[static_cast<size_t>(list->row(it))].checked = it->checkState() == Qt::Checked;
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return d;
}

} // namespace

QDialog* CreateSelProfilesDialog(TfrmSelProfiles& form, QWidget* parent)
{
    // Only Ok is offered and RunSelProfilesForm ignores the result: checks written during the
    // dialog stand even if it is closed with Escape.
    auto* d = CheckListDialog(parent, "Profile selection", "Select active profiles", "clbProfiles", form.clbProfiles,
                              &TfrmSelProfiles::Item::text, QDialogButtonBox::Ok);
    d->resize(360, 260);
    return d;
}

void WidgetPrompter::RunSelProfilesForm(TfrmSelProfiles& form)
{
    std::unique_ptr<QDialog> d(CreateSelProfilesDialog(form, parent_));
    d->exec();
}

QDialog* CreateSelUserGroupsDialog(TfrmSelUserGroups& form, QWidget* parent)
{
    // This list has Cancel and its caller learns whether it was accepted, but the checked flags
    // are written while the dialog is open either way.
    auto* d = CheckListDialog(parent, "Select User Groups", "User groups", "clbGroups", form.clbGroups,
                              &TfrmSelUserGroups::Item::name, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    d->resize(320, 280);
    return d;
}

bool WidgetPrompter::RunSelUserGroupsForm(TfrmSelUserGroups& form)
{
    std::unique_ptr<QDialog> d(CreateSelUserGroupsDialog(form, parent_));
    return d->exec() == QDialog::Accepted;
}

QDialog* CreatePasswordDialog(TfrmInputPassword& form, QWidget* parent)
{
    auto* d = new QDialog(parent);
    d->setWindowTitle("Authorization check...");
    auto* v = new QVBoxLayout(d);
    auto* text = new QLabel("Please type the Pellom administrator password\nto see the passwords of users:", d);
    v->addWidget(text);
    auto* pass = new QLineEdit(d);
    pass->setObjectName("edtPass");
    pass->setEchoMode(QLineEdit::Password);
    v->addWidget(pass);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, d);
    v->addWidget(buttons);
    // The password reaches the form on every change rather than on OK; closing without OK makes
    // RunPasswordForm return false.
    QObject::connect(pass, &QLineEdit::textChanged, d, [&form](const QString& t) { form.edtPass = t.toStdString(); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
    d->setMinimumWidth(340);
    return d;
}

bool WidgetPrompter::RunPasswordForm(TfrmInputPassword& form)
{
    std::unique_ptr<QDialog> d(CreatePasswordDialog(form, parent_));
    return d->exec() == QDialog::Accepted;
}

QDialog* CreatePortOccupiedDialog(TfrmPortOccupied& form, QWidget* parent)
{
    auto* d = new QDialog(parent);
    d->setWindowTitle(Q(form.Caption));
    auto* v = new QVBoxLayout(d);
    v->addWidget(Header(Q(form.Header), d));
    auto* text = new QLabel(Q(form.lblMessage), d);
    text->setWordWrap(true);
    text->setMinimumWidth(420);
    v->addWidget(text);
    auto* now = new QRadioButton("Ok - it should be fixed now..", d);
    auto* later = new QRadioButton("I will fix this later...", d);
    now->setChecked(form.rbFixNow);
    later->setChecked(form.rbLater);
    v->addWidget(now);
    v->addWidget(later);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, d);
    v->addWidget(buttons);
    // The two radio buttons share a parent and so are exclusive, which means following only
    // later's toggles keeps both flags right. Turning later on sets rbLater and clears rbFixNow;
    // choosing now turns later off, which does the reverse.
    QObject::connect(later, &QRadioButton::toggled, d, [&form](bool on) {
        form.rbLater = on;
        form.rbFixNow = !on;
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
    return d;
}

void WidgetPrompter::RunPortOccupiedForm(TfrmPortOccupied& form)
{
    std::unique_ptr<QDialog> d(CreatePortOccupiedDialog(form, parent_));
    d->exec();
}

void WidgetPrompter::RunGroupsForm(TfrmGroups& form)
{
    // The groups view is built on the stack and destroyed when exec returns; its result is not
    // reported.
    TfrmGroupsView view(form, parent_);
    view.exec();
}

bool WidgetPrompter::RunProfilePropertiesForm(TfrmProfileProperties& form)
{
    std::unique_ptr<QDialog> d(CreateProfilePropertiesDialog(form, parent_));
    return d->exec() == QDialog::Accepted;
}

} // namespace pellom
