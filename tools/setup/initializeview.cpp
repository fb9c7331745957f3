/*
 * Provides the Qt windows for the wizard. TfrmInitializeView is the intro dialog and fills the
 * wizard's seams with modal dialogs, and three factory functions build the options, new-password
 * and closing dialogs. The view holds only a reference to the TfrmInitialize, so that object must
 * outlive it. The view closes itself with Accepted or Rejected when the wizard emits Finished.
 * Each factory returns a dialog parented to the given widget, which the seams wrap in a unique_ptr
 * and run with exec.
 */
#include "tools/setup/initializeview.h"

#include "lvftpcfg/widgets/optionsview.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <memory>

namespace pellom {

namespace {

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

QLabel* Wrapped(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

} // namespace

// CanGoOn, Intro, EventLogNote and FolderProblem are read once here, so FormCreate must have run
// before the view is built.
TfrmInitializeView::TfrmInitializeView(TfrmInitialize& form, QWidget* parent) : QDialog(parent), form_(form)
{
    setWindowTitle(TfrmInitialize::Caption);
    // A fixed dialog without the window's own buttons: Next is the way on.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto* v = new QVBoxLayout(this);
    lblIntro = Wrapped(form.Intro(), this);
    QFont big = lblIntro->font();
    big.setPointSizeF(big.pointSizeF() * 1.15);
    lblIntro->setFont(big);
    v->addWidget(lblIntro);
    lblEventLog = Wrapped(Q(form.EventLogNote), this);
    lblEventLog->setObjectName("lblEventLog");
    lblEventLog->setStyleSheet("color: #404040;");
    v->addWidget(lblEventLog);
    lblProblem = Wrapped(Q(form.FolderProblem), this);
    lblProblem->setObjectName("lblProblem");
    lblProblem->setStyleSheet("color: #b00000; font-weight: bold;");
    lblProblem->setVisible(!form.CanGoOn());
    v->addWidget(lblProblem);
    v->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    btnNext = new QPushButton("Next >>", this);
    btnNext->setDefault(true);
    btnNext->setEnabled(form.CanGoOn());
    btnNext->setVisible(form.CanGoOn());
    row->addWidget(btnNext);
    // When the wizard is blocked, Next is hidden and Close, which rejects, is the only way out.
    // The dialog is also made taller to fit the problem text.
    if (!form.CanGoOn()) {
        auto* close = new QPushButton("Close", this);
        close->setDefault(true);
        connect(close, &QPushButton::clicked, this, &QDialog::reject);
        row->addWidget(close);
    }
    v->addLayout(row);
    setFixedSize(520, form.CanGoOn() ? 230 : 300);

    // cancelled is set through the reference held by the dialog's Cancel handler. It stays false
    // when the form was closed for saving.
    form.RunOptionsForm = [this](TfrmOptions& f) {
        bool cancelled = false;
        std::unique_ptr<QDialog> d(CreateWizardOptionsDialog(f, cancelled, this));
        d->exec();
        return !cancelled;
    };
    form.AskNewPassword = [this](const std::string& why) -> std::optional<std::string> {
        std::string password;
        // The dialog fills password while it runs; the value counts only if the dialog was
        // accepted.
        std::unique_ptr<QDialog> d(CreateNewPasswordDialog(why, password, this));
        if (d->exec() != QDialog::Accepted)
            return std::nullopt;
        return password;
    };
    form.RunClosingStep = [this](const TfrmNetShareNote& note, const std::string& question) {
        std::unique_ptr<QDialog> d(CreateClosingDialog(note, question, this));
        return d->exec() == QDialog::Accepted;
    };
    form.ShowError = [this](const std::string& text) { QMessageBox::warning(this, windowTitle(), Q(text)); };

    // Next is disabled at once, so another click cannot restart the options step while the modal
    // dialogs run.
    connect(btnNext, &QPushButton::clicked, this, [this] {
        btnNext->setEnabled(false);
        form_.btnNextClick();
    });
    // Finished(true) closes the view with Accepted, and Finished(false) with Rejected.
    connect(&form, &TfrmInitialize::Finished, this, [this](bool completed) { done(completed ? Accepted : Rejected); });
    // Centres the fixed-size dialog on the primary screen's available area.
    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());
}

// The cancelled reference must outlive the dialog, because its Cancel handler writes to it.
QDialog* CreateWizardOptionsDialog(TfrmOptions& form, bool& cancelled, QWidget* parent)
{
    auto* d = new QDialog(parent);
    d->setWindowTitle("Options of server profile 1");
    auto* v = new QVBoxLayout(d);
    v->setContentsMargins(0, 0, 0, 0);
    auto* view = new TfrmOptionsView(form, d);
    view->Push();
    view->ShowButtonPanel(true);
    v->addWidget(view);
    // Close and the window's own button both lead to the save; only Cancel
    // (after a failed save) leaves without one.
    QObject::connect(view, &TfrmOptionsView::closeRequested, d, &QDialog::accept);
    QObject::connect(view, &TfrmOptionsView::cancelRequested, d, [d, &cancelled] {
        cancelled = true;
        d->reject();
    });
    d->resize(720, 500);
    return d;
}

QDialog* CreateNewPasswordDialog(const std::string& why, std::string& password, QWidget* parent)
{
    auto* d = new QDialog(parent);
    d->setWindowTitle("Administrator password");
    auto* v = new QVBoxLayout(d);
    v->addWidget(Wrapped(Q(why), d));
    auto* first = new QLineEdit(d);
    first->setObjectName("edtPassword");
    first->setEchoMode(QLineEdit::Password);
    first->setPlaceholderText("New password");
    auto* second = new QLineEdit(d);
    second->setObjectName("edtRepeat");
    second->setEchoMode(QLineEdit::Password);
    second->setPlaceholderText("The same again");
    auto* hint = Wrapped({}, d);
    hint->setStyleSheet("color: #b00000;");
    v->addWidget(first);
    v->addWidget(second);
    v->addWidget(hint);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    v->addWidget(buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    // The lambda captures the widgets by value and password by reference. password is updated only
    // while both entries match and the text is not the shipped password. For example, "abc" then
    // "abd" shows that the entries differ and keeps OK off. An empty first entry shows no hint,
    // but is still unsafe, so OK stays off.
    auto check = [=, &password] {
        const std::string a = first->text().toStdString();
        const bool same = first->text() == second->text();
        const bool unsafe = TfrmInitialize::IsUnsafeAdminPassword(a);
        // The hint checks, in order: empty first entry, shipped password, then differing entries,
        // the last only once the second field has text.
        hint->setText(a.empty()                            ? QString()
                      : unsafe                             ? QStringLiteral("That is the shipped password.")
                      : !same && !second->text().isEmpty() ? QStringLiteral("The two entries differ.")
                                                           : QString());
        ok->setEnabled(same && !unsafe);
        if (same && !unsafe)
            password = a;
    };
    QObject::connect(first, &QLineEdit::textChanged, d, check);
    QObject::connect(second, &QLineEdit::textChanged, d, check);
    QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    d->setMinimumWidth(400);
    return d;
}

QDialog* CreateClosingDialog(const TfrmNetShareNote& note, const std::string& question, QWidget* parent)
{
    auto* d = new QDialog(parent);
    d->setWindowTitle(Q(note.Caption));
    auto* v = new QVBoxLayout(d);
    auto* title = new QLabel(Q(note.Title), d);
    title->setStyleSheet("background: #20305a; color: white; font-weight: bold; padding: 6px;");
    v->addWidget(title);
    // The first line is styled as the heading, as TfrmNetShareNote::Lines says.
    for (size_t i = 0; i < note.Lines.size(); ++i) {
        auto* l = Wrapped(Q(note.Lines[i]), d);
        if (i == 0)
            l->setStyleSheet("color: #c00000; font-size: 16pt; font-weight: bold;");
        v->addWidget(l);
    }
    v->addSpacing(8);
    auto* ask = Wrapped(Q(question), d);
    ask->setStyleSheet("font-weight: bold;");
    v->addWidget(ask);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, d);
    v->addWidget(buttons);
    // Yes accepts and No rejects; RunClosingStep reads Accepted as Yes, so closing the dialog any
    // other way counts as No.
    QObject::connect(buttons->button(QDialogButtonBox::Yes), &QPushButton::clicked, d, &QDialog::accept);
    QObject::connect(buttons->button(QDialogButtonBox::No), &QPushButton::clicked, d, &QDialog::reject);
    d->setMinimumWidth(520);
    return d;
}

} // namespace pellom
