#include "lvftpcfg/window/servermainview.h"

#include "lvftpcfg/activesessions.h"
#include "lvftpcfg/events.h"
#include "lvftpcfg/importpellom.h"
#include "lvftpcfg/options.h"
#include "lvftpcfg/plugins.h"
#include "lvftpcfg/profiles.h"
#include "lvftpcfg/servercontrol.h"
#include "lvftpcfg/users.h"
#include "lvftpcfg/widgets/editorpages.h"
#include "lvftpcfg/widgets/listpages.h"
#include "lvftpcfg/widgets/optionsview.h"
#include "lvftpcfg/window/serverpages.h"
#include "lvftpcfg/widgets/viewparts.h"
#include "platform/ini.h"
#include "platform/localchannel.h"
#include "platform/paths.h"
#include "tools/logsight/logsight.h"
#include "views/missingcomponent.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QAbstractSpinBox>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QLineEdit>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QAbstractNativeEventFilter>
#include <QtGui/qtgui-config.h>
#if defined(PELLOM_HAVE_XCB) && QT_CONFIG(xcb)
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#define PELLOM_WM_CLOSE_FILTER 1
#endif

namespace pellom {

using viewparts::Q;

QString LocalChannelAnswer(const QString& command)
{
    if (command == QLatin1String("ping"))
        return QStringLiteral("pong");
    if (command == QLatin1String("show") || command == QLatin1String("close"))
        return QStringLiteral("ok");
    return QString();
}

#ifdef PELLOM_WM_CLOSE_FILTER
namespace {

xcb_atom_t InternAtom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return atom;
}

} // namespace

// The window manager's close of the main window: Qt drops it while a dialog
// blocks the window, which would leave the close button doing nothing.
class WindowManagerCloseFilter : public QAbstractNativeEventFilter {
public:
    explicit WindowManagerCloseFilter(TfrmServerMainView* window) : window_(window)
    {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection())
            return;
        protocols_ = InternAtom(x11->connection(), "WM_PROTOCOLS");
        deleteWindow_ = InternAtom(x11->connection(), "WM_DELETE_WINDOW");
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t" || !window_ || protocols_ == XCB_ATOM_NONE)
            return false;
        const auto* e = static_cast<const xcb_generic_event_t*>(message);
        if ((e->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
        if (m->format != 32 || m->type != protocols_ || m->data.data32[0] != deleteWindow_ ||
            !window_->isWindow() || m->window != xcb_window_t(window_->internalWinId()))
            return false;
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == window_)
            return false; // Qt delivers it
        QTimer::singleShot(0, window_, [w = window_] {
            if (w)
                w->CloseFromWindowManager();
        });
        return true;
    }

private:
    QPointer<TfrmServerMainView> window_;
    xcb_atom_t protocols_ = XCB_ATOM_NONE;
    xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
};
#else
class WindowManagerCloseFilter : public QAbstractNativeEventFilter {
public:
    explicit WindowManagerCloseFilter(TfrmServerMainView*) { }
    bool nativeEventFilter(const QByteArray&, void*, qintptr*) override { return false; }
};
#endif

TfrmServerMainView::TfrmServerMainView(TfrmServerMain& form, QWidget* parent) : QMainWindow(parent), form_(form)
{
    setWindowTitle(TfrmServerMain::kTitle);
    auto* central = new QWidget(this);
    auto* col = new QVBoxLayout(central);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Active server profile:", central));
    cbxProfiles_ = new QComboBox(central);
    cbxProfiles_->setMinimumWidth(320);
    top->addWidget(cbxProfiles_);
    top->addStretch();
    col->addLayout(top);

    auto* body = new QHBoxLayout;
    fcOutlookBar_ = new QListWidget(central);
    fcOutlookBar_->setObjectName("fcOutlookBar1");
    for (const char* caption : TfrmServerMain::PageCaptions)
        fcOutlookBar_->addItem(caption);
    fcOutlookBar_->setFixedWidth(130);
    fcOutlookBar_->setSpacing(4);
    pcPages_ = new QStackedWidget(central);
    for (int p = 0; p < TfrmServerMain::pgCount; ++p) {
        hosts_[p] = new QWidget(pcPages_);
        auto* l = new QVBoxLayout(hosts_[p]);
        l->setContentsMargins(0, 0, 0, 0);
        pcPages_->addWidget(hosts_[p]);
    }
    // Simple view switches pages through tabs instead of the button bar.
    tabPages_ = new QTabBar(central);
    tabPages_->setObjectName("pcPagesTabs");
    for (const char* caption : TfrmServerMain::PageCaptions)
        tabPages_->addTab(caption);
    tabPages_->setExpanding(false);
    auto* pagesCol = new QVBoxLayout;
    pagesCol->setSpacing(0);
    pagesCol->addWidget(tabPages_);
    pagesCol->addWidget(pcPages_, 1);
    body->addWidget(fcOutlookBar_);
    body->addLayout(pagesCol, 1);
    col->addLayout(body, 1);
    setCentralWidget(central);

    // Menus.
    QMenu* file = menuBar()->addMenu("&File");
    QMenu* importMenu = file->addMenu("Import");
    importMenu->addAction("Users from Pellom 3.x", this, [this] {
        TfrmImportPellom importForm;
        importForm.Profile = form_.ChosenProfile();
        TfrmImportPellomView dlg(importForm, this);
        dlg.exec();
    });
    exitAction_ = file->addAction("E&xit", QKeySequence("Ctrl+X"), this, [this] { close(); });
    QMenu* view = menuBar()->addMenu("&View");
    simpleAction_ = view->addAction("Simple view", this, [this] {
        SetSimpleView(!simple_);
        try {
            IniFile(PlacementFile_()).WriteInteger("General", "SimpleView", simple_ ? 1 : 0);
        } catch (const std::exception&) { }
    });
    simpleAction_->setCheckable(true);
    view->addAction("User groups", this, [this] { viewparts::ShowErrors([this] { form_.OpenGroupEditor(); }); });
    view->addSeparator();
    static const char* shortcuts[] = {"Ctrl+1", "Ctrl+5", "Ctrl+3", "Ctrl+4", "Ctrl+2", "Ctrl+6", "Ctrl+7", ""};
    for (int p = 0; p < TfrmServerMain::pgCount; ++p) {
        QAction* a =
            view->addAction(TfrmServerMain::MenuCaptions[p], this, [this, p] { fcOutlookBar_->setCurrentRow(p); });
        if (*shortcuts[p])
            a->setShortcut(QKeySequence(shortcuts[p]));
    }
    QMenu* server = menuBar()->addMenu("&Server");
    server->addAction("&Stop FTP Service", this, [this] {
        if (form_.Control())
            form_.Control()->btnStopClick();
    });
    server->addAction("S&tart FTP Service", this, [this] {
        if (form_.Control())
            form_.Control()->btnStartClick();
    });
    server->addAction("&Restart FTP Service", this, [this] {
        if (form_.Control())
            form_.Control()->btnRestartClick();
    });
    QMenu* help = menuBar()->addMenu("&Help");
    help->addAction("&About", this, [this] {
        QMessageBox::about(this, "About", "Pellom Configuration Utility\nAdministers the Pellom FTP server.");
    });
    help->addAction("Help", QKeySequence(Qt::Key_F1), this, [this] { Onlinehelp1Click(); });

    // A page that can't be left (input it can't store) stays: the bar and
    // the tabs show it again once their own click handling is done.
    auto select = [this](int page) {
        form_.SelectPage(page);
        if (form_.ActivePage() != page)
            QTimer::singleShot(0, this, [this] {
                if (form_.ActivePage() >= 0)
                    PageChanged(form_.ActivePage());
            });
    };
    connect(fcOutlookBar_, &QListWidget::currentRowChanged, this, [this, select](int row) {
        if (!syncing_ && row >= 0 && row != form_.ActivePage())
            select(row);
    });
    connect(tabPages_, &QTabBar::currentChanged, this, [this, select](int index) {
        if (!syncing_ && index >= 0 && index != form_.ActivePage())
            select(index);
    });
    connect(cbxProfiles_, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (!syncing_ && i >= 0 && i != form_.ProfileIndex)
            form_.cbxProfilesChange(i);
    });
    connect(&form_, &TfrmServerMain::ProfilesChanged, this, &TfrmServerMainView::FillProfiles);
    connect(&form_, &TfrmServerMain::ProfileIndexChanged, this, [this] {
        syncing_ = true;
        cbxProfiles_->setCurrentIndex(form_.ProfileIndex);
        syncing_ = false;
    });
    connect(&form_, &TfrmServerMain::PageChanged, this, &TfrmServerMainView::PageChanged);
    connect(&form_, &TfrmServerMain::PageLeaving, this, &TfrmServerMainView::PageLeaving);
    connect(&form_, &TfrmServerMain::Closed, this, [this] {
        // The control page goes with its form.
        delete controlView_;
        controlView_ = nullptr;
        views_[TfrmServerMain::pgControl] = nullptr;
        closed_ = true;
        close();
    });

    const IniFile ini(PlacementFile_());
    SetSimpleView(ini.ReadInteger("General", "SimpleView", 0) != 0);
    RestorePlacement();
    // Every window shown from now on notes the loop level of the handler
    // that opened it; text fields keep their own Ctrl+X.
    qApp->installEventFilter(this);
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        wmClose_ = std::make_unique<WindowManagerCloseFilter>(this);
        qApp->installNativeEventFilter(wmClose_.get());
    }
}

TfrmServerMainView::~TfrmServerMainView()
{
    if (wmClose_)
        qApp->removeNativeEventFilter(wmClose_.get());
}

void TfrmServerMainView::CloseFromWindowManager()
{
    // As the tray's "close": open dialogs end as if cancelled, then the
    // window closes the normal way.
    const QString why = CloseRefusal();
    if (why.isEmpty()) {
        CloseFromChannel();
        return;
    }
    QApplication::beep();
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

std::string TfrmServerMainView::PlacementFile_() const
{
    return form_.OwnFolder + "/lvFtpCfg.ini";
}

bool TfrmServerMainView::ListenOnLocalChannel()
{
    channel_ = new LocalChannelServer(this);
    channel_->setHandler([this](const QString& c) {
        if (c == QLatin1String("close")) {
            // Decided now, so the answer is what happens: "ok" closes the
            // program, anything else changes nothing.
            const QString why = CloseRefusal();
            if (!why.isEmpty())
                return QStringLiteral("refused: ") + why;
            closeAccepted_ = true;
        }
        return LocalChannelAnswer(c);
    });
    connect(channel_, &LocalChannelServer::commandReceived, this, [this](const QString& c) {
        if (c == QLatin1String("show"))
            ShowFromChannel();
        else if (c == QLatin1String("close") && closeAccepted_)
            QTimer::singleShot(0, this, [this] { CloseFromChannel(); });
    });
    return channel_->listen(QStringLiteral("LvFTPCfg"));
}

namespace {

// A field that takes typed text, read-only ones included: there Ctrl+X
// means "cut" (or nothing), never the menu's Exit.
bool IsTextField(QObject* o)
{
    if (qobject_cast<QLineEdit*>(o) || qobject_cast<QTextEdit*>(o) || qobject_cast<QPlainTextEdit*>(o) ||
        qobject_cast<QAbstractSpinBox*>(o))
        return true;
    auto* combo = qobject_cast<QComboBox*>(o);
    return combo && combo->isEditable();
}

} // namespace

bool TfrmServerMainView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        watched->setProperty(kOpenedAtLevel, int(QThread::currentThread()->loopLevel()));
    if (event->type() == QEvent::ShortcutOverride && exitAction_ && IsTextField(watched)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (QKeySequence(key->keyCombination()) == exitAction_->shortcut())
            key->accept(); // the field gets the key, not the shortcut
    }
    return QMainWindow::eventFilter(watched, event);
}

QString TfrmServerMainView::LocalChannelError() const
{
    return channel_ ? channel_->errorString() : QString();
}

void TfrmServerMainView::ShowFromChannel()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

namespace {

bool IsOpenModal(QWidget* w)
{
    return w->isVisible() && (w->windowType() == Qt::Popup || w->windowModality() != Qt::NonModal || w->isModal());
}

std::vector<QWidget*> OpenModalWindows()
{
    std::vector<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (IsOpenModal(w))
            out.push_back(w);
    return out;
}

// The loop level of the handler that opened w: a window shown with exec()
// runs its own loop one level above, one shown with open() or popup() none.
int OpenedAt(QWidget* w)
{
    const QVariant v = w->property(TfrmServerMainView::kOpenedAtLevel);
    // Shown before anyone noted it: as if it ran a loop of its own.
    return v.isValid() ? v.toInt() : int(QThread::currentThread()->loopLevel()) - 1;
}

// Closes every open modal window and popup of the program; returns how many
// there were. A dialog ends as if cancelled, a question box as if answered No.
int CloseModalWindows()
{
    int closed = 0;
    for (QWidget* w : OpenModalWindows()) {
        if (auto* d = qobject_cast<QDialog*>(w); d && w->windowType() != Qt::Popup)
            d->done(QDialog::Rejected);
        else
            w->close();
        ++closed;
    }
    return closed;
}

// Rounds of 10 ms the unwinding may take before it is given up.
constexpr int kUnwindRounds = 1000;

} // namespace

QString TfrmServerMainView::CloseRefusal() const
{
    if (closing_ || closeTarget_ >= 0)
        return {}; // already on its way
    const std::string input = form_.CloseRefusal();
    if (!input.empty())
        return QStringLiteral("the Options page holds input it can't store: ") + QString::fromStdString(input);
    // Each loop between the handler that opened the first open window and
    // this one must be an open window's, which closing ends; a loop that is
    // no window's (a wait) would keep its handler below the pages.
    if (WaitsRunning() > 0)
        return QStringLiteral("the program is waiting; try again in a moment");
    const int level = int(QThread::currentThread()->loopLevel());
    const std::vector<QWidget*> open = OpenModalWindows();
    int target = level;
    for (QWidget* w : open)
        target = std::min(target, OpenedAt(w));
    for (int l = target; l < level; ++l)
        if (std::none_of(open.begin(), open.end(), [&](QWidget* w) { return OpenedAt(w) == l; }))
            return QStringLiteral("the program is waiting; try again in a moment");
    return {};
}

void TfrmServerMainView::CloseFromChannel()
{
    closeAccepted_ = false;
    if (closing_ || closeTarget_ >= 0)
        return;
    // Each modal window runs its own event loop or none, and below each
    // waits the handler that opened it, often a page's: the pages may only
    // go once those loops have ended and the handlers returned.
    int target = int(QThread::currentThread()->loopLevel());
    for (QWidget* w : OpenModalWindows())
        target = std::min(target, OpenedAt(w));
    closeTarget_ = target;
    unwindRounds_ = 0;
    CloseWhenUnwound();
}

void TfrmServerMainView::CloseWhenUnwound()
{
    // A handler that went on may have opened the next question: it goes too.
    const int modals = CloseModalWindows();
    if (modals > 0 || int(QThread::currentThread()->loopLevel()) > closeTarget_) {
        if (++unwindRounds_ > kUnwindRounds) {
            // Never left running: later questions must reach the user.
            closeTarget_ = -1;
            std::fprintf(stderr, "LvFTPCfg: a close from the local channel was given up: a window kept opening.\n");
            return;
        }
        QTimer::singleShot(10, this, [this] { CloseWhenUnwound(); });
        return;
    }
    closeTarget_ = -1;
    close();
}

void TfrmServerMainView::SetSimpleView(bool on)
{
    simple_ = on;
    simpleAction_->setChecked(on);
    fcOutlookBar_->setVisible(!on);
    tabPages_->setVisible(on);
}

void TfrmServerMainView::Onlinehelp1Click()
{
    // The same document as the forms' help buttons.
    ShowHelpDocument();
}

void TfrmServerMainView::FillProfiles()
{
    syncing_ = true;
    cbxProfiles_->clear();
    for (const std::string& item : form_.ProfileItems)
        cbxProfiles_->addItem(Q(item));
    cbxProfiles_->setCurrentIndex(form_.ProfileIndex);
    syncing_ = false;
}

void TfrmServerMainView::PageLeaving(int page)
{
    QWidget* v = views_[page];
    if (!v || page == TfrmServerMain::pgControl)
        return;
    // Edits still in the widgets go into the form before it saves.
    if (auto* e = qobject_cast<TfrmEventsView*>(v))
        e->Pull();
    else if (auto* u = qobject_cast<TfrmUsersView*>(v))
        u->Pull();
    else if (auto* p = qobject_cast<TfrmPluginsView*>(v))
        p->Pull();
    views_[page] = nullptr;
    v->hide();
    v->deleteLater();
}

void TfrmServerMainView::PageChanged(int page)
{
    QWidget* host = hosts_[page];
    if (!views_[page]) {
        QWidget* v = nullptr;
        switch (page) {
        case TfrmServerMain::pgControl: v = controlView_ = new TfrmServerControlView(*form_.Control(), host); break;
        case TfrmServerMain::pgUsers:
            if (form_.Users())
                v = new TfrmUsersView(*form_.Users(), host);
            break;
        case TfrmServerMain::pgOptions:
            if (form_.Options()) {
                auto* o = new TfrmOptionsView(*form_.Options(), host);
                o->Push();
                v = o;
            }
            break;
        case TfrmServerMain::pgSessions:
            if (form_.Sessions())
                v = new TfrmActiveSessionsView(*form_.Sessions(), host);
            break;
        case TfrmServerMain::pgProfiles:
            if (form_.Profiles())
                v = new TfrmProfilesView(*form_.Profiles(), host);
            break;
        case TfrmServerMain::pgLogs: {
            auto* logs = new TfrmLogsightMain(host);
            logs->setWindowFlags(Qt::Widget);
            // Its File > Exit would close the embedded form and leave a blank
            // page: here it leaves the page instead.
            for (QAction* a : logs->menuBar()->actions())
                if (QMenu* m = a->menu())
                    for (QAction* item : m->actions())
                        if (item->text() == QLatin1String("&Exit")) {
                            item->disconnect(logs);
                            connect(item, &QAction::triggered, this, [this] {
                                QTimer::singleShot(0, this, [this] { form_.SelectPage(TfrmServerMain::pgControl); });
                            });
                        }
            v = logs;
            break;
        }
        case TfrmServerMain::pgEvents:
            if (form_.Events())
                v = new TfrmEventsView(*form_.Events(), host);
            break;
        case TfrmServerMain::pgPlugins:
            if (form_.Plugins())
                v = new TfrmPluginsView(*form_.Plugins(), host);
            break;
        }
        if (v) {
            host->layout()->addWidget(v);
            views_[page] = v;
            v->show();
        }
    }
    syncing_ = true;
    pcPages_->setCurrentIndex(page);
    fcOutlookBar_->setCurrentRow(page);
    tabPages_->setCurrentIndex(page);
    syncing_ = false;
}

void TfrmServerMainView::SavePlacement()
{
    try {
        IniFile ini(PlacementFile_());
        ini.WriteString("ConfigMainForm", "Geometry", saveGeometry().toBase64().toStdString());
    } catch (const std::exception&) { }
}

void TfrmServerMainView::RestorePlacement()
{
    const std::string g = IniFile(PlacementFile_()).ReadString("ConfigMainForm", "Geometry");
    if (g.empty() || !restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(g))))
        resize(900, 620);
}

void TfrmServerMainView::closeEvent(QCloseEvent* e)
{
    if (closed_) {
        e->accept();
        return;
    }
    e->ignore();
    if (closing_)
        return;
    closing_ = true;
    SavePlacement();
    // The page-leave rules run; Closed ends the window once the commands
    // they sent have been answered. Input the Options page can't store
    // keeps the window (the error was shown).
    if (!form_.FormClose()) {
        closing_ = false;
        return;
    }
    // What was stored is on its way to the server: an edit now would be lost.
    centralWidget()->setEnabled(false);
    menuBar()->setEnabled(false);
    statusBar()->showMessage(QString::fromUtf8(kClosingStatus));
}

} // namespace pellom
