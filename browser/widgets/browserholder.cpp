#include "browser/widgets/browserholder.h"

#include <QCoreApplication>
#include <QLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellom::browser {

namespace {
BrowserOptions HolderOptions()
{
    BrowserOptions o;
    o.program = QStringLiteral("LvFTPCfg");
    o.storingCache = true;
    o.checkContentType = true;
    o.httpClickBypassesCache = false;
    o.newWindowProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/PlmBrws");
    return o;
}
} // namespace

TfrmBrowserHolder::TfrmBrowserHolder(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Pellom's Browser"));
    hide();
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    pnlBrowserHolder = new BrowserPanel(HolderOptions(), this);
    pnlBrowserHolder->Panel1->hide();
    box->addWidget(pnlBrowserHolder);
}

// The panel may live in another parent by now: it goes with the holder,
// also when the holder is removed while the panel waits for a document.
TfrmBrowserHolder::~TfrmBrowserHolder()
{
    pnlBrowserHolder->DeleteWhenIdle();
}

void TfrmBrowserHolder::Back()
{
    pnlBrowserHolder->BackButton->click();
}
void TfrmBrowserHolder::Forward()
{
    pnlBrowserHolder->FwdButton->click();
}

void TfrmBrowserHolder::EmbedInto(QWidget* host)
{
    if (!host->layout()) {
        auto* box = new QVBoxLayout(host);
        box->setContentsMargins(0, 0, 0, 0);
    }
    host->layout()->addWidget(pnlBrowserHolder);
    pnlBrowserHolder->show();
}

} // namespace pellom::browser
