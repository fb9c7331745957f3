// TfrmBrowserHolder: the browser window as the configuration program
// embeds it. The holder itself is never shown; its panel pnlBrowserHolder
// (status bar and frame browser, top bar hidden) moves into the control
// page, which drives it through the address box, Back, Forward and the
// open-address call.
#pragma once
#include "browser/widgets/browserpanel.h"

#include <QWidget>

namespace pellom::browser {

class TfrmBrowserHolder : public QWidget {
    Q_OBJECT
public:
    explicit TfrmBrowserHolder(QWidget* parent = nullptr);
    ~TfrmBrowserHolder() override;

    BrowserPanel* pnlBrowserHolder = nullptr;
    QComboBox* URLComboBox() const { return pnlBrowserHolder->URLComboBox; }
    // Opens the address in URLComboBox after the caller returned.
    void PostOpenAddress() { pnlBrowserHolder->PostOpenAddress(); }
    void Back();
    void Forward();
    // Moves the panel into host (and keeps it working there).
    void EmbedInto(QWidget* host);
};

} // namespace pellom::browser
