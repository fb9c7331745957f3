/*
 * Builds the Qt views for the server control page and the active sessions page, plus a read-only
 * text panel for session details. Each view holds a reference to its form object, forwards clicks
 * and choices to the form's methods, and redraws from the form's public fields in Push, which runs
 * once at construction and again whenever the form emits Changed. The control view can swap its
 * statistics graph for an embedded browser: it first asks the form for an administrator web login,
 * then stores the returned session as a cookie in a new browser holder and opens the home address.
 * The sessions view stores each row's index into the form's list on its item, so a selection maps
 * back to a form row even after the user re-sorts the table.
 */
#include "lvftpcfg/window/serverpages.h"
#include "common/profile_options.h"

#include "browser/cookies.h"
#include "browser/widgets/browserholder.h"
#include "lvftpcfg/widgets/viewparts.h"
#include "lvftpcfg/widgets/xychartview.h"

#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace pellom {

using viewparts::Q;

// ------------------------------------------------------------ control page

TfrmServerControlView::TfrmServerControlView(TfrmServerControl& form, QWidget* parent) : QWidget(parent), form_(form)
{
    auto* col = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    // Each button is parented to the view and added to the top bar in call order, so the bar reads
    // left to right as the calls below.
    auto tool = [&](const QString& text, const QString& tip) {
        auto* b = new QPushButton(text, this);
        b->setToolTip(tip);
        bar->addWidget(b);
        return b;
    };
    btnStart_ = tool("Start", "START servicing the selected Profile");
    btnStop_ = tool("Stop", "STOP servicing the selected Profile");
    btnRestart_ = tool("Restart", "Close the FTP Server application and restart it.");
    btnClose_ = tool("Close all", "Close all currently active sessions in the selected profile.");
    btnRemoteAdmin_ = tool("Remote Admin", "Open the Remote Administrator in your default browser.");
    btnEmbed_ = tool("Embed", "Open the Remote Administrator inside this form.");
    // Embed is checkable so that its pressed state shows whether the browser replaces the graph;
    // btnEmbedClick sets the state explicitly on every path.
    btnEmbed_->setCheckable(true);
    bar->addStretch();
    col->addLayout(bar);

    // Browse bar and the panel that receives the embedded browser.
    tbBrowser_ = new QWidget(this);
    auto* browse = new QHBoxLayout(tbBrowser_);
    browse->setContentsMargins(0, 0, 0, 0);
    auto browseTool = [&](const QString& text, const QString& tip) {
        auto* b = new QPushButton(text, tbBrowser_);
        b->setToolTip(tip);
        browse->addWidget(b);
        return b;
    };
    QPushButton* btnBack = browseTool("Back", "Go back.");
    QPushButton* btnForward = browseTool("Forward", "Go forward.");
    QPushButton* btnHome = browseTool("Home", "Go to default page.");
    browse->addStretch();
    // The browse bar and the embed panel start hidden; btnHomeClick shows them once a browser
    // holder exists.
    tbBrowser_->hide();
    col->addWidget(tbBrowser_);
    pnlEmbed_ = new QWidget(this);
    auto* embedBox = new QVBoxLayout(pnlEmbed_);
    embedBox->setContentsMargins(0, 0, 0, 0);
    pnlEmbed_->hide();
    col->addWidget(pnlEmbed_, 1);
    connect(btnEmbed_, &QPushButton::clicked, this, [this] { btnEmbedClick(); });
    connect(btnBack, &QPushButton::clicked, this, [this] { btnBackClick(); });
    connect(btnForward, &QPushButton::clicked, this, [this] { btnForwardClick(); });
    connect(btnHome, &QPushButton::clicked, this, [this] { btnHomeClick(); });
    // ShowEmbedError is a replaceable callable; by default it shows a critical box titled with the
    // window title.
    ShowEmbedError = [this](const QString& text) { QMessageBox::critical(this, windowTitle(), text); };

    auto* header = new QLabel("This screen controls the FTP Server. For a more complete set of controls open or "
                              "embed the Remote Administrator.",
                              this);
    header_ = header;
    header->setWordWrap(true);
    header->setFrameShape(QFrame::StyledPanel);
    header->setMargin(6);
    col->addWidget(header);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    col->addWidget(status_);

    pnlGraph_ = new QWidget(this);
    auto* graphCol = new QVBoxLayout(pnlGraph_);
    graphCol->setContentsMargins(0, 0, 0, 0);
    auto* graphBar = new QHBoxLayout;
    rbDownloads_ = new QRadioButton("Downloads", this);
    rbUploads_ = new QRadioButton("Uploads", this);
    rbConnections_ = new QRadioButton("Sessions", this);
    auto* group = new QButtonGroup(this);
    // The button group makes the three series buttons mutually exclusive.
    for (QRadioButton* r : {rbDownloads_, rbUploads_, rbConnections_}) {
        group->addButton(r);
        graphBar->addWidget(r);
    }
    auto* btnRefresh = new QPushButton("Refresh", this);
    graphBar->addWidget(btnRefresh);
    graphBar->addStretch();
    graphBar->addWidget(new QLabel("Update on", this));
    edtUpdate_ = new QSpinBox(this);
    // Values typed outside 10 to 600 seconds are clamped by the spin box before the form sees
    // them.
    edtUpdate_->setRange(10, 600);
    edtUpdate_->setSingleStep(5);
    // With keyboard tracking off, valueChanged fires only on Enter, focus loss or the arrows, so
    // typing 120 does not send 1 and 12 to the form first.
    edtUpdate_->setKeyboardTracking(false);
    graphBar->addWidget(edtUpdate_);
    graphBar->addWidget(new QLabel("seconds interval.", this));
    graphCol->addLayout(graphBar);
    // The chart draws from the form's grGraph; Push only asks it to repaint.
    chart_ = new TXYChartView(form_.grGraph, this);
    graphCol->addWidget(chart_, 1);
    col->addWidget(pnlGraph_, 1);

    connect(btnStart_, &QPushButton::clicked, this, [this] { form_.btnStartClick(); });
    connect(btnStop_, &QPushButton::clicked, this, [this] { form_.btnStopClick(); });
    connect(btnRestart_, &QPushButton::clicked, this, [this] { form_.btnRestartClick(); });
    connect(btnClose_, &QPushButton::clicked, this, [this] { form_.btnCloseClick(); });
    connect(btnRemoteAdmin_, &QPushButton::clicked, this, [this] { form_.btnRemoteAdminClick(); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { form_.timGraphUpdateTimer(); });
    connect(rbDownloads_, &QRadioButton::clicked, this, [this] { form_.SetSeries(TfrmServerControl::rbDownloads); });
    connect(rbUploads_, &QRadioButton::clicked, this, [this] { form_.SetSeries(TfrmServerControl::rbUploads); });
    connect(rbConnections_, &QRadioButton::clicked, this,
            [this] { form_.SetSeries(TfrmServerControl::rbConnections); });
    connect(edtUpdate_, &QSpinBox::valueChanged, this, [this](int v) { form_.edtUpdateChange(v); });
    connect(&form_, &TfrmServerControl::Changed, this, &TfrmServerControlView::Push);
    // Another profile: the embedded browser is closed and opened again for it.
    connect(&form_, &TfrmServerControl::ProfileSwitched, this, [this] {
        // While a login is still pending, reembed_ marks the profile switch and the login callback
        // starts over. With a browser shown, the first click below drops it and the second starts
        // a login for the new profile.
        if (embedding_) {
            reembed_ = true;
        } else if (holder_) {
            btnEmbedClick();
            btnEmbedClick();
        }
    });
    // The first Push makes the widgets match the form before any Changed arrives.
    Push();
}

void TfrmServerControlView::Push()
{
    btnStart_->setEnabled(form_.btnStartEnabled);
    btnStop_->setEnabled(form_.btnStopEnabled);
    status_->setText(Q(form_.StatusText));
    status_->setVisible(!form_.StatusText.empty());
    QRadioButton* r[] = {rbDownloads_, rbUploads_, rbConnections_};
    // form_.series indexes this array, so its order must stay Downloads, Uploads, Sessions to
    // match the form's constants.
    r[form_.series]->setChecked(true);
    // The value is written only when it differs, and with signals blocked, so a Push never calls
    // edtUpdateChange back.
    if (edtUpdate_->value() != form_.UpdateSeconds) {
        QSignalBlocker block(edtUpdate_);
        edtUpdate_->setValue(form_.UpdateSeconds);
    }
    chart_->update();
}

TfrmServerControlView::~TfrmServerControlView() = default;

bool TfrmServerControlView::EmbedShown() const
{
    return holder_ != nullptr;
}

void TfrmServerControlView::btnEmbedClick()
{
    // A present holder means the browser is shown, so this click is the hide path.
    if (holder_) {
        // Hidden: the graph comes back, the browser goes.
        holder_.reset();
        pnlEmbed_->hide();
        tbBrowser_->hide();
        header_->show();
        pnlGraph_->show();
        btnEmbed_->setChecked(false);
        btnEmbed_->setToolTip("Embed Remote Administrator");
        return;
    }
    // A login is already pending; its callback will finish the embedding.
    if (embedding_)
        return;
    embedding_ = true;
    reembed_ = false;
    btnEmbed_->setChecked(true);
    // The button stays disabled until the login callback runs.
    btnEmbed_->setEnabled(false);
    // The program's administrator session first; the browser then carries it.
    QPointer<TfrmServerControlView> self(this);
    form_.WebAdminLogin([self](const std::string& session, const std::string& home) {
        if (!self)
            return;
        self->embedding_ = false;
        self->btnEmbed_->setEnabled(true);
        if (self->reembed_) {
            // This login was for the profile chosen before: start again.
            self->reembed_ = false;
            self->btnEmbed_->setChecked(false);
            self->btnEmbedClick();
            return;
        }
        try {
            auto holder = std::make_unique<browser::TfrmBrowserHolder>();
            // As the server sets it: only below the session's prefix.
            const QUrl homeUrl(QString::fromStdString(home));
            if (!session.empty())
                holder->pnlBrowserHolder->Cookies().StoreCookie(
                    QString::fromStdString(home),
                    QString::fromStdString(AdminSessionCookieName(homeUrl.port(80)) + "=" + session) +
                        QStringLiteral("; Path=") + homeUrl.path() + QStringLiteral("; HttpOnly; SameSite=Strict"));
            // If building or embedding the holder throws, holder_ stays null, so the view remains
            // in graph mode with the button unchecked.
            holder->EmbedInto(self->pnlEmbed_);
            self->holder_ = std::move(holder);
        } catch (const std::exception&) {
            self->ShowEmbedError("Unable to embed Browser!");
            self->btnEmbed_->setChecked(false);
            return;
        }
        self->home_ = home;
        self->header_->hide();
        self->pnlGraph_->hide();
        self->btnEmbed_->setToolTip("View statistic graph");
        // This shows the browse bar and panel and loads the home address.
        self->btnHomeClick();
    });
}

void TfrmServerControlView::btnHomeClick()
{
    // Without a browser there is nothing to open.
    if (!holder_)
        return;
    pnlEmbed_->show();
    tbBrowser_->show();
    // The home address is placed in the holder's address box before PostOpenAddress is called.
    holder_->URLComboBox()->setEditText(QString::fromStdString(home_));
    holder_->PostOpenAddress();
}

void TfrmServerControlView::btnBackClick()
{
    if (holder_)
        holder_->Back();
}

void TfrmServerControlView::btnForwardClick()
{
    if (holder_)
        holder_->Forward();
}

void TfrmServerControlView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // The form is told when its page becomes visible or hidden.
    form_.SetPageVisible(true);
}

void TfrmServerControlView::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    form_.SetPageVisible(false);
}

// ------------------------------------------------------------ sessions page

TfrmStatusHint::TfrmStatusHint(QWidget* parent) : QWidget(parent)
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    redHint = new QPlainTextEdit(this);
    redHint->setReadOnly(true);
    redHint->setLineWrapMode(QPlainTextEdit::NoWrap);
    col->addWidget(redHint);
}

void TfrmStatusHint::SetText(const QString& text)
{
    QString t = text;
    // CRLF is turned into LF so no stray carriage returns show; Push compares against the same
    // normalized text.
    t.replace("\r\n", "\n");
    redHint->setPlainText(t);
    // The cursor returns to the start so the first line is in view after each new text.
    redHint->moveCursor(QTextCursor::Start);
}

TfrmActiveSessionsView::TfrmActiveSessionsView(TfrmActiveSessions& form, QWidget* parent) : QWidget(parent), form_(form)
{
    auto* col = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    btnRefresh_ = new QPushButton("Refresh", this);
    btnRefresh_->setToolTip("Refresh");
    btnRefreshInfo_ = new QPushButton("Refresh details", this);
    btnRefreshInfo_->setToolTip("Refresh");
    bar->addWidget(btnRefresh_);
    bar->addWidget(btnRefreshInfo_);
    bar->addStretch();
    col->addLayout(bar);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    col->addWidget(status_);

    auto* split = new QSplitter(Qt::Vertical, this);
    lvSessions_ = new QTreeWidget(split);
    lvSessions_->setRootIsDecorated(false);
    lvSessions_->setHeaderLabels({"User", "Full name", "Online since", "ID"});
    lvSessions_->headerItem()->setTextAlignment(2, Qt::AlignCenter);
    lvSessions_->setSortingEnabled(true);
    // The ID column is filled with the form's ID, which Push later uses to tell whether rows
    // changed.
    lvSessions_->sortByColumn(0, Qt::AscendingOrder); // by login first, as the list comes
    lvSessions_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The context menu is built by hand below, only over a row.
    lvSessions_->setContextMenuPolicy(Qt::CustomContextMenu);
    hint_ = new TfrmStatusHint(split);
    // The list gets two thirds of the height and the details get one third.
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 1);
    col->addWidget(split, 1);

    connect(btnRefresh_, &QPushButton::clicked, this, [this] { form_.btnRefreshClick(); });
    connect(btnRefreshInfo_, &QPushButton::clicked, this, [this] { form_.btnRefreshInfoClick(); });
    connect(lvSessions_, &QTreeWidget::itemSelectionChanged, this, [this] {
        // The pushing_ flag ignores selection changes caused by Push itself, such as clear(), so
        // the form is not told -1 by a redraw.
        if (pushing_)
            return;
        QTreeWidgetItem* item = lvSessions_->currentItem();
        // The current item can be unselected, for example after a Ctrl-click; that is reported as
        // -1.
        const bool selected = item && item->isSelected();
        // UserRole holds the row's index in form_.lvSessions, not its visible position, which
        // sorting can change.
        form_.lvSessionsChange(selected ? item->data(0, Qt::UserRole).toInt() : -1);
    });
    connect(lvSessions_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (!lvSessions_->itemAt(at))
            return;
        QMenu menu(this);
        QAction* close = menu.addAction("Close session");
        // exec blocks until the menu closes and returns the chosen action, or null.
        if (menu.exec(lvSessions_->viewport()->mapToGlobal(at)) == close)
            form_.Closesession1Click();
    });
    connect(&form_, &TfrmActiveSessions::Changed, this, &TfrmActiveSessionsView::Push);
    Push();
}

void TfrmActiveSessionsView::Push()
{
    pushing_ = true;
    // Rebuilt only when the rows changed, so a selection survives.
    bool same = lvSessions_->topLevelItemCount() == int(form_.lvSessions.size());
    for (int i = 0; same && i < lvSessions_->topLevelItemCount(); ++i) {
        const int row = lvSessions_->topLevelItem(i)->data(0, Qt::UserRole).toInt();
        same =
            row < int(form_.lvSessions.size()) && lvSessions_->topLevelItem(i)->text(3) == Q(form_.lvSessions[row].ID);
    }
    if (!same) {
        lvSessions_->clear();
        for (size_t i = 0; i < form_.lvSessions.size(); ++i) {
            const SessionRow& r = form_.lvSessions[i];
            auto* item = new QTreeWidgetItem(lvSessions_, {Q(r.User), Q(r.FullName), Q(r.OnlineSince), Q(r.ID)});
            item->setTextAlignment(2, Qt::AlignCenter);
            item->setData(0, Qt::UserRole, int(i));
        }
        // Columns are fitted only after a rebuild, so a user's resizing survives plain refreshes.
        for (int c = 0; c < 4; ++c)
            lvSessions_->resizeColumnToContents(c);
    }
    lvSessions_->setEnabled(form_.lvSessionsEnabled);
    btnRefreshInfo_->setEnabled(form_.btnRefreshInfoEnabled);
    status_->setText(Q(form_.StatusText));
    status_->setVisible(!form_.StatusText.empty());
    // Details are rewritten only when the normalized text differs, so scroll position and cursor
    // survive unrelated pushes.
    if (hint_->redHint->toPlainText() != Q(form_.Details).replace("\r\n", "\n"))
        hint_->SetText(Q(form_.Details));
    pushing_ = false;
}

} // namespace pellom
