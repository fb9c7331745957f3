/*
 * Keeps HTTP basic-authentication pairs keyed by lower-cased scheme, host, port and realm, and
 * asks the injected AuthDialog only when the cache is not used or holds no pair. GetCredentials
 * builds the key with KeyOf, answers from m_pairs when useCached allows, and otherwise calls the
 * dialog and stores what it returns. A null dialog is replaced by one that always cancels, so
 * m_dialog is never null. WidgetAuthDialog is the modal Qt form that the process-wide instance
 * uses when a QApplication runs.
 */
#include "browser/authform.h"
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace pellom {

namespace {
// Used whenever no dialog is given: every request is cancelled, so GetCredentials returns false
// unless a cached pair answers.
class CancelDialog : public AuthDialog {
public:
    bool Ask(const QString&, const QString&, QString&, QString&) override { return false; }
};
} // namespace

TAuthForm::TAuthForm(std::unique_ptr<AuthDialog> dialog) : m_dialog(std::move(dialog))
{
    if (!m_dialog)
        m_dialog = std::make_unique<CancelDialog>();
}

TAuthForm::~TAuthForm() = default;

void TAuthForm::SetDialog(std::unique_ptr<AuthDialog> dialog)
{
    // Same null rule as the constructor, so GetCredentials can call m_dialog without a check.
    m_dialog = dialog ? std::move(dialog) : std::make_unique<CancelDialog>();
}

TAuthForm::Key TAuthForm::KeyOf(const QString& address, const QString& realm)
{
    const QUrl u(address);
    const QString scheme = u.scheme().toLower();
    const int port = u.port(scheme == QLatin1String("https") ? 443 : 80);
    return {scheme, u.host().toLower(), port, realm.toLower()};
}

bool TAuthForm::GetCredentials(bool useCached, const QString& address, const QString& realm, QString& userName,
                               QString& password)
{
    const Key key = KeyOf(address, realm);
    // With useCached false the dialog is always shown, and its answer overwrites any remembered
    // pair.
    if (useCached) {
        const auto it = m_pairs.find(key);
        if (it != m_pairs.end()) {
            userName = it->second.first;
            password = it->second.second;
            return true;
        }
    }
    const QUrl u(address);
    QString user, pass;
    const QString site = u.host() + (u.port() > 0 ? QLatin1Char(':') + QString::number(u.port()) : QString());
    // On Cancel the outputs and the cache are left untouched.
    if (!m_dialog->Ask(site, realm, user, pass))
        return false;
    userName = user;
    password = pass;
    m_pairs[key] = {user, pass};
    return true;
}

TAuthForm& TAuthForm::Instance()
{
    // Created once and never deleted. The widget dialog is chosen only when the running
    // application is a QApplication; otherwise nullptr makes the constructor fall back to the
    // cancelling dialog.
    static TAuthForm* form = new TAuthForm(qobject_cast<QApplication*>(QCoreApplication::instance())
                                               ? std::unique_ptr<AuthDialog>(std::make_unique<WidgetAuthDialog>())
                                               : nullptr);
    return *form;
}

bool WidgetAuthDialog::Ask(const QString& site, const QString& realm, QString& user, QString& password)
{
    QDialog dlg(m_parent);
    dlg.setWindowTitle(QStringLiteral("AuthForm"));
    auto* form = new QFormLayout(&dlg);
    QString where = site;
    if (!realm.isEmpty())
        where += QStringLiteral(" - ") + realm;
    // Site and realm come from the server: shown as plain text.
    auto* label = new QLabel(where);
    label->setTextFormat(Qt::PlainText);
    form->addRow(label);
    auto* name = new QLineEdit;
    name->setObjectName(QStringLiteral("AuthUsername"));
    auto* pass = new QLineEdit;
    pass->setObjectName(QStringLiteral("AuthPassword"));
    pass->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("User name"), name);
    form->addRow(QStringLiteral("Password"), pass);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    // OK accepts only when both edits hold text; otherwise a message box appears and the dialog
    // stays open, so an accepted pair is never empty.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, [&] {
        if (name->text().isEmpty() || pass->text().isEmpty()) {
            QMessageBox::information(&dlg, dlg.windowTitle(),
                                     QStringLiteral("Entry required for both Username and Password"));
            return;
        }
        dlg.accept();
    });
    name->setFocus();
    if (dlg.exec() != QDialog::Accepted)
        return false;
    user = name->text();
    password = pass->text();
    return true;
}

} // namespace pellom
