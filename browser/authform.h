// The credentials dialog's behaviour: asks for an HTTP basic-authentication
// pair and remembers one pair per (scheme, host, port, realm) for the life
// of the process. The dialog itself is injected (AuthDialog), so the
// behaviour runs without a screen; WidgetAuthDialog is the real one.
#pragma once
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

class QWidget;

namespace pellom {

class AuthDialog {
public:
    virtual ~AuthDialog() = default;
    // Shows the dialog (both edits empty); false for Cancel. The dialog
    // accepts OK only with both fields filled.
    virtual bool Ask(const QString& site, const QString& realm, QString& user, QString& password) = 0;
};

class TAuthForm {
public:
    explicit TAuthForm(std::unique_ptr<AuthDialog> dialog);
    ~TAuthForm();
    // useCached with a remembered pair for (url's scheme/host/port, realm):
    // that pair, no dialog. Otherwise the dialog; OK replaces the pair.
    bool GetCredentials(bool useCached, const QString& url, const QString& realm, QString& userName, QString& password);
    void SetDialog(std::unique_ptr<AuthDialog> dialog);

    // The process's instance (created on first use with the widget dialog
    // when a QApplication runs, else a dialog that cancels).
    static TAuthForm& Instance();

private:
    using Key = std::tuple<QString, QString, int, QString>;
    std::unique_ptr<AuthDialog> m_dialog;
    std::map<Key, std::pair<QString, QString>> m_pairs;
    static Key KeyOf(const QString& url, const QString& realm);
};

// The modal dialog: caption "AuthForm", "User name" and "Password" (shown
// as "*"), OK refused with "Entry required for both Username and Password"
// until both hold text.
class WidgetAuthDialog : public AuthDialog {
public:
    explicit WidgetAuthDialog(QWidget* parent = nullptr) : m_parent(parent) { }
    bool Ask(const QString& site, const QString& realm, QString& user, QString& password) override;

private:
    QWidget* m_parent;
};

} // namespace pellom
