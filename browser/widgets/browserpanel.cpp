/*
 * Builds the browser panel, which has a top bar with navigation buttons and an editable address
 * box, an html::HtmlView frame browser, and a status bar of three labels with a progress gauge
 * inside the second. It is also the viewer's host, so the viewer's page, image, link, history and
 * processing callbacks arrive here. Those callbacks pass loads to a BrowserFetcher that owns no
 * cache or cookies of its own: it works through this panel's TDiskCache and TCookieList. Dialogs,
 * notices, process starts and desktop openings go through replaceable function members that the
 * constructor fills in. A Waiting counter tracks nested waits such as modal dialogs and
 * synchronous fetches, so that DeleteWhenIdle can put off deletion until the last wait ends; code
 * after each wait checks deletePending_.
 */
#include "browser/widgets/browserpanel.h"

#include "browser/authform.h"
#include "browser/browseraddress.h"
#include "browser/browserfiles.h"
#include "browser/cookies.h"
#include "browser/diskcache.h"
#include "browser/downloads.h"
#include "browser/fetcher.h"
#include "browser/linkpolicy.h"
#include "browser/requestorigin.h"
#include "browser/urlcon.h"
#include "browser/widgets/downloadform.h"
#include "browser/html/urlutil.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

namespace pellom::browser {

namespace url = html::url;

namespace {
// The button is created without a parent; adding it to the top layout later reparents it to
// Panel1.
QToolButton* NavButton(const QString& text, const QString& hint)
{
    auto* b = new QToolButton;
    b->setText(text);
    b->setToolTip(hint);
    b->setAutoRaise(false);
    return b;
}
// The paper of preview and printing: A4 in screen pixels, so text keeps its
// screen size at 100 %.
PaperInfo ScreenPaper()
{
    PaperInfo p;
    // A4 is 210 × 297 mm, and at 96 ppi that gives 210 / 25.4 × 96 ≈ 794 by 297 / 25.4 × 96 ≈ 1123
    // pixels.
    p.paperWidth = 794;
    p.paperHeight = 1123;
    p.ppiX = p.ppiY = 96;
    return p;
}
} // namespace

BrowserPanel::BrowserPanel(const BrowserOptions& options, QWidget* parent) : QWidget(parent), options_(options)
{
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);

    // Panel1 is the top bar. TfrmBrowserHolder hides it and drives the panel through its own calls
    // instead.
    Panel1 = new QWidget;
    auto* top = new QHBoxLayout(Panel1);
    top->setContentsMargins(4, 3, 4, 3);
    BackButton = NavButton(QStringLiteral("Back"), QStringLiteral("Back"));
    FwdButton = NavButton(QStringLiteral("Fwd"), QStringLiteral("Forward"));
    ReloadButton = NavButton(QStringLiteral("Reload"), QStringLiteral("Reload"));
    CancelButton = NavButton(QStringLiteral("Stop"), QStringLiteral("Stop"));
    SaveURL = NavButton(QStringLiteral("Save URL"), QStringLiteral("Save URL"));
    URLComboBox = new QComboBox;
    URLComboBox->setEditable(true);
    URLComboBox->setInsertPolicy(QComboBox::NoInsert);
    URLComboBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    loop = new QLabel(QStringLiteral("\u25cf loading"));
    loop->setStyleSheet(QStringLiteral("color: #b03000;"));
    loop->hide();
    for (QWidget* w : std::initializer_list<QWidget*>{BackButton, FwdButton, ReloadButton})
        top->addWidget(w);
    top->addWidget(new QLabel(QStringLiteral("URL")));
    top->addWidget(URLComboBox, 1);
    top->addWidget(CancelButton);
    top->addWidget(SaveURL);
    top->addWidget(loop);
    box->addWidget(Panel1);
    // These stay disabled until historyChanged, processing or EnterReady find something to go
    // back, forward or reload to.
    BackButton->setEnabled(false);
    FwdButton->setEnabled(false);
    ReloadButton->setEnabled(false);
    CancelButton->setEnabled(false);

    // Making the panel the viewer's host routes getPostRequest, imageRequest, hotSpotClick and the
    // other viewer callbacks below to this object.
    FrameBrowser = new html::HtmlView;
    FrameBrowser->setHost(this);
    FrameBrowser->setHistoryMaxCount(15);
    FrameBrowser->setMetaRefreshEnabled(true);
    FrameBrowser->setDefaultBackground(Qt::white);
    FrameBrowser->setDefaultFont(QStringLiteral("Times New Roman"));
    FrameBrowser->setDefaultPreFont(QStringLiteral("Courier New"));
    // What a page's frames would need never makes the window larger: the
    // page gets the room the window has.
    FrameBrowser->setMinimumSize(1, 1);
    box->addWidget(FrameBrowser, 1);

    Panel2 = new QWidget;
    auto* status = new QHBoxLayout(Panel2);
    status->setContentsMargins(2, 1, 2, 1);
    Status1 = new QLabel;
    Status2 = new QLabel;
    Status3 = new QLabel;
    for (QLabel* l : {Status1, Status2, Status3}) {
        // They show addresses and texts pages name: never as markup.
        l->setTextFormat(Qt::PlainText);
        l->setFrameShape(QFrame::StyledPanel);
        l->setFrameShadow(QFrame::Sunken);
        l->setMinimumHeight(22);
    }
    Status1->setMinimumWidth(160);
    Status2->setMinimumWidth(160);
    // The gauge sits inside the Status2 label, so the progress bar takes the second status cell.
    // It stays hidden except between EnterBusy and EnterReady.
    auto* gaugeBox = new QHBoxLayout(Status2);
    gaugeBox->setContentsMargins(5, 4, 5, 4);
    Gauge = new QProgressBar;
    Gauge->setRange(0, 100);
    Gauge->setTextVisible(false);
    Gauge->hide();
    gaugeBox->addWidget(Gauge);
    status->addWidget(Status1);
    status->addWidget(Status2);
    status->addWidget(Status3, 1);
    box->addWidget(Panel2);

    // Which entries are enabled is decided on each right click, from what lies under the pointer.
    PopupMenu = new QMenu(this);
    SaveImageAs = PopupMenu->addAction(QStringLiteral("&Save image as..."));
    PopupMenu->addSeparator();
    OpenInNewWindow = PopupMenu->addAction(QStringLiteral("&Open in new window"));
    connect(SaveImageAs, &QAction::triggered, this, [this] { SaveImage(); });
    // The link and the page chain are the ones rightClick stored. The refusal check runs again
    // when the entry is chosen.
    connect(OpenInNewWindow, &QAction::triggered, this, [this] {
        if (!RefusedFrom(linkPages_, linkURL_))
            OpenInNewBrowser(linkURL_);
    });

    // Files: cache and trace per program, cookies and addresses per user.
    cacheFolder_ = BrowserCacheFolder(options_.program);
    // The cache and cookies are made before the fetcher because the fetcher keeps raw pointers to
    // them; the destructor ends the fetcher before either one goes.
    cache_ = std::make_unique<TDiskCache>(cacheFolder_, options_.storingCache);
    cookies_ = std::make_unique<TCookieList>(BrowserCookieFolder());
    fetcher_ = std::make_unique<BrowserFetcher>(cache_.get(), cookies_.get(), &TAuthForm::Instance());
    fetcher_->OpenTrace(cache_->Folder() + QStringLiteral("Monitor.txt"));
    // The cache and cookies save themselves on destruction only when the trace file opened, and
    // the destructor applies the same test before writing the address list.
    cache_->SaveOnDestroy = cookies_->SaveOnDestroy = fetcher_->TraceOpen();
    fetcher_->CheckContentType = options_.checkContentType;
    fetcher_->SetStatus1 = [this](const QString& t) { Status1->setText(t); };
    fetcher_->SetStatus2 = [this](const QString& t) { Status2->setText(t); };
    // repaint draws the bar at once instead of waiting for the event loop to paint it.
    fetcher_->SetGauge = [this](int percent) {
        Gauge->setValue(percent);
        Gauge->repaint();
    };
    fetcher_->EnterBusy = [this] { EnterBusy(); };
    fetcher_->EnterReady = [this] { EnterReady(); };
    fetcher_->ViewerProcessing = [this] { return FrameBrowser->isProcessing(); };
    // The std::function refers to itself by reference so it can recurse through nested frames. It
    // reports a cut document when this viewer, or a frame at any depth, has a cut or unlaid part,
    // left out style sheets, or shows a notice.
    fetcher_->DocumentCut = [this] {
        std::function<bool(html::HtmlView*)> cut = [&](html::HtmlView* v) {
            const html::DocumentStats st = v->stats();
            if (st.endCut || st.arrivedCut || st.sheetsLeftOut > 0 || st.unstyled || st.notLaidOut ||
                !v->notice().isEmpty())
                return true;
            const QList<html::HtmlView*> frames = v->frames();
            return std::any_of(frames.begin(), frames.end(), cut);
        };
        return cut(FrameBrowser);
    };
    // The saved file restores both the proxy and the address list. Clearing the index and the edit
    // text leaves the box blank instead of showing the first saved address.
    const BrowserUrlList saved = LoadBrowserUrls(BrowserUrlFile());
    fetcher_->ProxyHost = saved.proxyHost;
    fetcher_->ProxyPort = saved.proxyPort;
    URLComboBox->addItems(saved.addresses);
    URLComboBox->setCurrentIndex(-1);
    URLComboBox->setEditText({});

    // Enter opens the address once: the key is taken here, before the box
    // would also report a saved address it matches as chosen.
    // The box keeps the focus and hands keys on to its line edit.
    URLComboBox->installEventFilter(this);
    // Both filters lead to eventFilter, which handles Return and Enter.
    URLComboBox->lineEdit()->installEventFilter(this);
    // activated fires when a saved address is picked from the list. An empty or blank text opens
    // nothing.
    connect(URLComboBox, &QComboBox::activated, this, [this] {
        if (!URLComboBox->currentText().trimmed().isEmpty())
            GetButtonClick();
    });
    connect(BackButton, &QToolButton::clicked, this, &BrowserPanel::BackClick);
    connect(FwdButton, &QToolButton::clicked, this, &BrowserPanel::FwdClick);
    connect(ReloadButton, &QToolButton::clicked, this, &BrowserPanel::ReloadClick);
    connect(CancelButton, &QToolButton::clicked, this, &BrowserPanel::CancelButtonClick);
    connect(SaveURL, &QToolButton::clicked, this, &BrowserPanel::SaveURLClick);
    setAcceptDrops(true);

    // These defaults are function members, so each can be replaced after construction.
    StartProcess = StartWindowProcess;
    OpenWithDesktop = [](const QUrl& u) { QDesktopServices::openUrl(u); };
    AskSaveFile = [this](const QString& folder, const QString& name) {
        return QFileDialog::getSaveFileName(this, {}, QDir(folder).filePath(name), QStringLiteral("All Files (*)"));
    };
    // Notices don't wait to be answered: a close of the window ends them
    // too, so none keeps a windowless program alive.
    const auto notice = [this](QMessageBox::Icon icon, const QString& text) {
        // Each box is a direct child of the panel, which is how Close finds and closes any that
        // are still open.
        auto* box = new QMessageBox(icon, windowTitle(), text, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->show();
    };
    ShowMessage = [notice](const QString& text) { notice(QMessageBox::Information, text); };
    ShowError = [notice](const QString& text) { notice(QMessageBox::Critical, text); };
    // exec runs a nested event loop until the form closes; DownloadTo's Waiting covers that time.
    RunDownload = [](TDownLoadForm& form) {
        form.exec();
        return form.Succeeded();
    };
    // The result is pages for "All", kAskAbovePages for "First", and 0 for Cancel or when the box
    // is closed. The question is parented to any open modal widget so that it appears above it.
    AskManyPages = [this](int pages) {
        QMessageBox box(QMessageBox::Question, windowTitle(), ManyPagesQuestion(pages), QMessageBox::NoButton,
                        QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this);
        QPushButton* all = box.addButton(QStringLiteral("All %1").arg(pages), QMessageBox::AcceptRole);
        QPushButton* first = box.addButton(QStringLiteral("First %1").arg(kAskAbovePages), QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(first);
        box.exec();
        return box.clickedButton() == all ? pages : box.clickedButton() == first ? kAskAbovePages : 0;
    };
}

BrowserPanel::~BrowserPanel()
{
    // processing() returns at once while this is set, so viewer reports made during teardown touch
    // no buttons.
    destroying_ = true;
    // The viewer goes first: it tells the fetcher about its images.
    fetcher_->Abort();
    delete FrameBrowser;
    FrameBrowser = nullptr;
    // Addresses and proxy are written only under the same condition as the cache and cookie saves
    // set up in the constructor.
    if (fetcher_->TraceOpen()) {
        BrowserUrlList list;
        list.proxyHost = fetcher_->ProxyHost;
        list.proxyPort = fetcher_->ProxyPort;
        for (int i = 0; i < URLComboBox->count(); ++i)
            list.addresses << URLComboBox->itemText(i);
        SaveBrowserUrls(BrowserUrlFile(), list);
    }
    // Resetting here ends the fetcher before the cache_ and cookies_ members it points to are
    // destroyed.
    fetcher_.reset();
}

// Waiting is a scope counter for a nested wait. Waits can nest, as PostDownload's lambda does
// around DownloadTo: the count goes 1 → 2 → 1 → 0, and only the step to 0 acts on a pending
// deletion.
BrowserPanel::Waiting::Waiting(BrowserPanel* p) : panel(p)
{
    ++panel->waiting_;
}

BrowserPanel::Waiting::~Waiting()
{
    if (--panel->waiting_ == 0 && panel->deletePending_)
        panel->deleteLater(); // runs once the caller's event has returned
}

// With no wait running, the panel is deleted at once. Otherwise the load is stopped, the panel is
// hidden and detached from its parent so the host's destruction cannot delete it, and ~Waiting
// deletes it later.
void BrowserPanel::DeleteWhenIdle()
{
    if (waiting_ == 0) {
        delete this;
        return;
    }
    deletePending_ = true;
    fetcher_->Abort();
    FrameBrowser->stop();
    hide();
    setParent(nullptr); // the host may go first
}

// closing_ silences Tell. Any notices still open are closed so none outlives the window.
void BrowserPanel::Close()
{
    closing_ = true;
    fetcher_->Abort();
    FrameBrowser->stop();
    for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly))
        box->close();
}

// Messages are dropped after deletion is scheduled, during close, or when no box function is set.
void BrowserPanel::Tell(const std::function<void(const QString&)>& box, const QString& text)
{
    if (!deletePending_ && !closing_ && box)
        box(text);
}

QString BrowserPanel::ProxyHost() const
{
    return fetcher_->ProxyHost;
}
QString BrowserPanel::ProxyPort() const
{
    return fetcher_->ProxyPort;
}
void BrowserPanel::SetProxy(const QString& host, const QString& port)
{
    fetcher_->ProxyHost = host;
    fetcher_->ProxyPort = port;
}
QString BrowserPanel::BaseURL() const
{
    return fetcher_->BaseURL;
}
bool BrowserPanel::TraceOpen() const
{
    return fetcher_->TraceOpen();
}

void BrowserPanel::EnterBusy()
{
    // The address box stays open: a new address replaces the load.
    CancelButton->setEnabled(true);
    ReloadButton->setEnabled(false);
    loop->show();
    Gauge->show();
}

// ReloadPending is cleared here, so a reload request set by ReloadClick or a bypassing link click
// does not outlast the load that ended.
void BrowserPanel::EnterReady()
{
    URLComboBox->setEnabled(true);
    CancelButton->setEnabled(false);
    ReloadButton->setEnabled(true);
    fetcher_->ReloadPending = false;
    loop->hide();
    Gauge->hide();
}

// Blank input does nothing. BaseURL is set from the typed address before the load, and
// blankWindowRequest later resolves relative addresses against it.
void BrowserPanel::GetButtonClick()
{
    const QString address = URLComboBox->currentText().trimmed();
    if (address.isEmpty())
        return;
    URLComboBox->lineEdit()->setModified(false); // taken: the box follows the page now
    fetcher_->BaseURL = url::Base(address);
    EnterBusy();
    Status1->clear();
    Status2->clear();
    FrameBrowser->loadUrl(url::Normalize(address));
    // After the load call, the reload flag is cleared, image downloads are started, and CheckDone
    // lets the fetcher judge whether anything is still pending.
    fetcher_->ReloadPending = false;
    fetcher_->StartImageDownloads();
    fetcher_->CheckDone();
    FrameBrowser->setFocus();
}

// The queued call runs from the event loop after the caller has returned, never inside it.
void BrowserPanel::PostOpenAddress()
{
    QMetaObject::invokeMethod(
        this, [this] { GetButtonClick(); }, Qt::QueuedConnection);
}

// The save dialog and download are queued so they never run inside the viewer callback that asked
// for them. deletePending_ is checked after the dialog because the panel may have been marked for
// deletion while it was open.
void BrowserPanel::PostDownload(const QString& address, const QStringList& pages)
{
    QMetaObject::invokeMethod(
        this,
        [this, address, pages] {
            const Waiting wait(this);
            const QString target = AskSaveFile(DownloadFolder(), SanitisedFileName(address, QStringLiteral("download")));
            if (!target.isEmpty() && !deletePending_)
                DownloadTo(address, target, false, pages);
        },
        Qt::QueuedConnection);
}

void BrowserPanel::PostDownloadLog(const QString& address, const QStringList& pages)
{
    // Asked first: the name and folder are the user's to see and choose.
    QMetaObject::invokeMethod(
        this,
        [this, address, pages] {
            const Waiting wait(this);
            // Only the file name of LogDownloadTarget's path is used. The dialog is offered
            // DownloadFolder as the folder.
            const QString name = QFileInfo(LogDownloadTarget(address, DownloadFolder())).fileName();
            const QString target = AskSaveFile(DownloadFolder(), name);
            if (!target.isEmpty() && !deletePending_)
                DownloadTo(address, target, true, pages);
        },
        Qt::QueuedConnection);
}

void BrowserPanel::DownloadTo(const QString& address, const QString& target, bool showLog, const QStringList& pages)
{
    // The form is modal and lives on the stack; Waiting keeps the panel from being deleted while
    // its exec runs.
    const Waiting wait(this);
    TDownLoadForm form(this);
    form.URL = address;
    form.FileName = target;
    form.Proxy = fetcher_->ProxyHost;
    form.ProxyPort = fetcher_->ProxyPort;
    // The administration's logs need the session of the pages; a link of
    // another site gets what a navigation from there would, and says whose
    // it is.
    CookieRequest request;
    request.from = pages;
    form.Cookie = cookies_->CookiesForURL(address, request);
    form.Headers = RequestHeadersFor(fetcher_->InitiatorFor(pages), {address}, false);
    // Only log downloads get a size cap.
    if (showLog)
        form.MaxBytes = MaxLogBytes;
    form.ShowError = [this](QWidget*, const QString& text) { Tell(ShowError, text); };
    const bool ok = RunDownload(form);
    if (showLog && !deletePending_) {
        LastLogDownload = target;
        // The text viewer only sees a log that arrived whole.
        if (ok)
            OpenWithDesktop(QUrl::fromLocalFile(target));
    }
}

// LastLocalFile records the viewer's address after the load call rather than the typed path, and
// OpenFolder starts from it.
void BrowserPanel::OpenLocalFile(const QString& path)
{
    URLComboBox->setEditText(LocalPathToURL(path, QDir::currentPath()));
    GetButtonClick();
    LastLocalFile = FrameBrowser->currentUrl();
}

QString BrowserPanel::OpenFolder() const
{
    // When LastLocalFile is empty or not a local address, the program's own folder is used.
    const QString path = url::LocalPath(LastLocalFile);
    return path.isEmpty() ? QCoreApplication::applicationDirPath() : QFileInfo(path).absolutePath();
}

QString BrowserPanel::NewWindowProgram() const
{
    // An empty option starts this same program again for the new window.
    return options_.newWindowProgram.isEmpty() ? QCoreApplication::applicationFilePath() : options_.newWindowProgram;
}

void BrowserPanel::OpenInNewBrowser(const QString& address)
{
    const QString program = NewWindowProgram();
    const auto args = NewWindowArguments(program, address, fetcher_->BaseURL);
    // NewWindowArguments gives nothing when the address does not fit on a command line.
    if (!args) {
        ShowMessage(QStringLiteral("The address is too long to open in a new window."));
        return;
    }
    if (!StartProcess(program, *args))
        ShowMessage(QStringLiteral("Can't start a new browser window."));
}

void BrowserPanel::BackClick()
{
    FrameBrowser->goBack();
    fetcher_->CheckDone();
}

void BrowserPanel::FwdClick()
{
    FrameBrowser->goForward();
    fetcher_->CheckDone();
}

void BrowserPanel::ReloadClick()
{
    // The button stays disabled for the length of the reload call. ReloadPending is set before the
    // reload so the fetcher sees it for that load.
    ReloadButton->setEnabled(false);
    fetcher_->ReloadPending = true;
    FrameBrowser->reload();
    ReloadButton->setEnabled(true);
    FrameBrowser->setFocus();
}

void BrowserPanel::CancelButtonClick()
{
    fetcher_->Abort();
    FrameBrowser->stop();
}

void BrowserPanel::SaveURLClick()
{
    // The address of what is shown, not what was typed before it.
    const QString shown = FrameBrowser->currentUrl();
    const QString text = shown.isEmpty() ? URLComboBox->currentText() : shown;
    // An address is added only when the list holds no exact match, so repeated saves keep one
    // entry.
    if (!text.isEmpty() && URLComboBox->findText(text, Qt::MatchExactly) < 0)
        URLComboBox->addItem(text);
}

void BrowserPanel::ClearCookies()
{
    cookies_->Clear();
    // Save can throw. The list is already cleared in memory by then, and only the error text is
    // shown.
    try {
        cookies_->Save();
    } catch (const std::exception& e) {
        Tell(ShowError, QString::fromStdString(e.what()));
    }
}

void BrowserPanel::ShowAddress()
{
    // An address the user is still typing stays until it is opened.
    QLineEdit* edit = URLComboBox->lineEdit();
    if ((edit->hasFocus() || URLComboBox->hasFocus()) && edit->isModified())
        return;
    // FrameBrowser is null once the destructor has deleted it.
    const QString shown = FrameBrowser ? FrameBrowser->currentUrl() : QString();
    if (!shown.isEmpty() && URLComboBox->currentText() != shown)
        URLComboBox->setEditText(shown);
}

bool BrowserPanel::FindNext(const QString& text, bool matchCase)
{
    // The search runs only in the active viewer, and it finds nothing when there is none.
    html::HtmlView* v = FrameBrowser->activeViewer();
    return v && v->find(text, matchCase);
}

void BrowserPanel::EraseCache()
{
    cache_->EraseAll();
}
void BrowserPanel::SetViewImages(bool on)
{
    FrameBrowser->setViewImages(on);
}
bool BrowserPanel::HasActiveViewer() const
{
    return FrameBrowser->activeViewer() != nullptr;
}

PaperInfo BrowserPanel::Paper()
{
    return ScreenPaper();
}

bool BrowserPanel::MakePages(const PageEvent& onPage, int from, int to, const PageSink& made) const
{
    // onPage(0) can stop the run before any page is made. That case, and the case with no viewer,
    // returns true: nothing made, but not declined.
    if (onPage && onPage(0))
        return true;
    html::HtmlView* v = FrameBrowser->activeViewer();
    if (!v)
        return true;
    const PaperInfo paper = ScreenPaper();
    html::PrintRequest r;
    r.pageSize = QSize(paper.paperWidth, paper.paperHeight);
    // Room for the header and the footer above and below the text.
    r.margins = QMargins(48, 72, 48, 72);
    r.first = from;
    r.last = to;
    bool declined = false;
    int stopAt = to;
    // For example, from 3 and to 9999 with 50 pages gives first = 3 and wanted = 48. At or below
    // kAskAbovePages the question is skipped; otherwise "All" makes stopAt 50, and Cancel sets
    // declined and stops the print.
    r.counted = [&](int pages) {
        const int first = std::max(from, 1);
        const int wanted = std::min(to, pages) - first + 1;
        if (wanted <= kAskAbovePages)
            return true;
        const int make = AskManyPages ? std::min(AskManyPages(wanted), wanted) : wanted;
        declined = make <= 0;
        stopAt = first + make - 1;
        return !declined;
    };
    // Drawing stops when the sink refuses a page, after page stopAt, or when onPage(n) asks to
    // stop.
    r.drawn = [&](int n, const QPicture& pic) {
        if (!made(n, pic))
            return false;
        return n < stopAt && !(onPage && onPage(n));
    };
    v->print(r);
    return !declined;
}

PageSet BrowserPanel::RenderPages(const PageEvent& onPage) const
{
    PageSet set;
    set.paper = ScreenPaper();
    // The range 1 to 9999 stands for every page. All pictures are kept, and declined carries
    // whether the user cancelled.
    set.declined = !MakePages(onPage, 1, 9999, [&](int, const QPicture& pic) {
        set.pages << pic;
        return true;
    });
    return set;
}

PageDecoration BrowserPanel::PrintDecoration() const
{
    html::HtmlView* v = FrameBrowser->activeViewer();
    // The title and address are taken when the decoration is made, not when each page is drawn.
    const QString title = v ? v->documentTitle() : QString();
    const QString address = v ? v->currentUrl() : QString();
    return [title, address](QPainter& p, int page, const QRect& r) {
        // Positions are for a 96-dpi page; the device may be finer.
        const double s = r.width() / 794.0;
        QFont f(QStringLiteral("Arial"));
        f.setPointSizeF(8);
        p.setFont(f);
        p.setPen(Qt::black);
        const int x0 = int(50 * s), x1 = int(r.width() - 50 * s);
        const int top = int(40 * s), bottom = int(r.height() - 20 * s);
        const int h = p.fontMetrics().height();
        p.drawText(QRect(x0, top, x1 - x0, h), Qt::AlignLeft, title);
        p.drawText(QRect(x0, top, x1 - x0, h), Qt::AlignRight, address);
        p.drawText(QRect(x0, bottom - h, x1 - x0, h), Qt::AlignLeft | Qt::AlignBottom,
                   QLocale().toString(QDate::currentDate(), QLocale::ShortFormat));
        p.drawText(QRect(x0, bottom - h, x1 - x0, h), Qt::AlignRight | Qt::AlignBottom,
                   QStringLiteral("Page %1").arg(page));
    };
}

bool BrowserPanel::getPostRequest(html::HtmlView* viewer, bool isGet, const QString& address, const QString& query,
                                  bool reload, QString& newUrl, html::DocKind& kind, QByteArray& data)
{
    // The fetch can block in nested waits. The result is true only when the fetcher filled newUrl,
    // kind and data and the panel is not pending deletion; each caught case returns false.
    const Waiting wait(this);
    try {
        fetcher_->GetPostRequest(viewer, isGet, address, query, reload, newUrl, kind, data);
        return !deletePending_;
    } catch (const ESupersededLoad&) {
        fetcher_->CheckDone();
    } catch (const EDownloadOffer& offer) {
        fetcher_->CheckDone();
        if (!deletePending_)
            PostDownload(offer.url, offer.documents);
    } catch (const EContentTypeError& e) {
        fetcher_->CheckDone();
        Tell(ShowError, QString::fromStdString(e.what()));
    } catch (const ESpecialException& e) {
        // The abort flag is cleared before CheckDone, and the exception's text is shown as a
        // notice, not as an error.
        fetcher_->AbortRequested = false;
        fetcher_->CheckDone();
        Tell(ShowMessage, QString::fromStdString(e.what()));
    }
    return false;
}

html::ImageAnswer BrowserPanel::imageRequest(html::HtmlView* viewer, const QString& src, QByteArray& data)
{
    return fetcher_->GetImageRequest(viewer, src, data);
}

void BrowserPanel::viewerClear(html::HtmlView* viewer)
{
    // This does nothing once the destructor has reset the fetcher.
    if (fetcher_)
        fetcher_->ViewerClear(viewer);
}

void BrowserPanel::hotSpotCovered(html::HtmlView*, const QString& address, const QString& target)
{
    // An empty address means the pointer left a link, so the status cell is cleared.
    if (address.isEmpty())
        Status3->clear();
    else if (!target.isEmpty())
        Status3->setText(QStringLiteral("Target: ") + target + QStringLiteral("  URL: ") + address);
    else
        Status3->setText(QStringLiteral("URL: ") + address);
}

void BrowserPanel::hotSpotClick(html::HtmlView* viewer, const QString& address, const QString&, bool& handled)
{
    const LinkDecision d = DecideLinkClick(address);
    const QStringList pages = viewer ? viewer->documentChain() : QStringList();
    // Mail links are handled before any refusal check, and they never load in the viewer.
    if (d.action == LinkAction::OpenMail) {
        // The desktop's mail program writes it; no attachment a page names.
        OpenWithDesktop(MailtoForDesktop(address));
        handled = true;
        return;
    }
    // Links that load pages meet the same refusal as any load; others
    // (media) would open the local file here.
    if (d.action != LinkAction::Follow && RefusedFrom(pages, address)) {
        handled = true;
        return;
    }
    linkPages_ = pages;
    // This applies only when the option allows it: the cached copy is dropped and the next load is
    // marked as a reload.
    if (d.bypassCache && options_.httpClickBypassesCache) {
        cache_->RemoveURL(url::Normalize(address));
        fetcher_->ReloadPending = true;
    }
    switch (d.action) {
    // Only a followed link is left to the viewer to load. Every other action is handled here.
    case LinkAction::Follow: handled = false; return;
    case LinkAction::DownloadToFile: PostDownload(address, pages); break;
    case LinkAction::DownloadLog: PostDownloadLog(address, pages); break;
    case LinkAction::OpenMail: break;
    case LinkAction::PlayMedia: OpenWithDesktop(QUrl::fromLocalFile(d.localPath)); break;
    case LinkAction::Refuse:
        Status3->setText(QStringLiteral("Programs are not started from links: ") + d.localPath);
        break;
    }
    handled = true;
}

void BrowserPanel::titleChanged(html::HtmlView*, const QString& title)
{
    emit documentTitleChanged(title);
}

void BrowserPanel::historyChanged(html::HtmlView*)
{
    // The buttons follow the viewer's history, and the address box is updated to match.
    BackButton->setEnabled(FrameBrowser->canGoBack());
    FwdButton->setEnabled(FrameBrowser->canGoForward());
    ShowAddress();
    emit browserHistoryChanged();
}

void BrowserPanel::blankWindowRequest(html::HtmlView* viewer, const QString& address)
{
    // The new window opens its address as the user's: it gets only what
    // the page could have opened in this window, as the address judged.
    const QStringList pages = viewer ? viewer->documentChain() : QStringList();
    // A relative address is resolved against BaseURL before the refusal check, so the check and
    // the new window see the same full address.
    const QString target = url::IsFull(address) ? address : url::Combine(fetcher_->BaseURL, address);
    if (!RefusedFrom(pages, target))
        OpenInNewBrowser(target);
}

void BrowserPanel::processing(html::HtmlView*, bool busy)
{
    // Reports made during destruction are ignored.
    if (destroying_)
        return;
    // While the viewer is busy, all navigation is disabled. When it is done, Reload returns only
    // if something is shown, and CheckDone runs.
    if (busy) {
        BackButton->setEnabled(false);
        FwdButton->setEnabled(false);
        ReloadButton->setEnabled(false);
        return;
    }
    BackButton->setEnabled(FrameBrowser->canGoBack());
    FwdButton->setEnabled(FrameBrowser->canGoForward());
    ReloadButton->setEnabled(!FrameBrowser->currentUrl().isEmpty());
    ShowAddress();
    fetcher_->CheckDone();
}

void BrowserPanel::metaRefresh(html::HtmlView* viewer, const QString&, bool&)
{
    // Nobody clicked: this load must not end one the user started.
    fetcher_->RefreshFollows(viewer);
}

bool BrowserPanel::RefusedFrom(const QStringList& pages, const QString& address)
{
    // Each check is made as a navigation from the given page chain. On refusal, Status3 says why,
    // naming local schemes apart from others, with the address cut to 300 characters.
    if (BrowserFetcher::MayLoad(html::RequestOrigin{html::RequestOrigin::Navigation, pages}, address))
        return false;
    const QString s = url::Scheme(address);
    Status3->setText((s == QLatin1String("file") || s == QLatin1String("res")
                          ? QStringLiteral("Local files are not opened from web pages: ")
                          : QStringLiteral("Only http and https addresses are opened from web pages: ")) +
                     address.left(300));
    return true;
}

void BrowserPanel::rightClick(html::HtmlView* viewer, const html::HitInfo& hit, const QPoint& globalPos)
{
    linkPages_ = viewer ? viewer->documentChain() : QStringList();
    // An image that did not load gives no address, which leaves "Save image as" disabled.
    imageURL_ = hit.imageLoaded ? hit.imageSrc : QString();
    SaveImageAs->setEnabled(!imageURL_.isEmpty());
    linkURL_ = hit.linkUrl;
    OpenInNewWindow->setEnabled(!linkURL_.isEmpty());
    // The word under the pointer is shown as a tooltip offset from the menu. exec blocks until the
    // menu closes, and then the tooltip is hidden.
    if (!hit.word.isEmpty())
        QToolTip::showText(globalPos + QPoint(20, -15), hit.word, this);
    PopupMenu->exec(globalPos);
    QToolTip::hideText();
}

void BrowserPanel::SaveImage()
{
    const Waiting wait(this);
    const QString target = AskSaveFile(DownloadFolder(), SanitisedFileName(imageURL_, QStringLiteral("image")));
    if (target.isEmpty())
        return;
    QString cached;
    html::DocKind kind = html::DocKind::Html;
    // A cached copy is copied instead of fetched again. QFile::copy does not overwrite an existing
    // file, so the target is removed first.
    if (cache_->FindURL(imageURL_, cached, kind) && QFile::exists(cached)) {
        QFile::remove(target);
        if (!QFile::copy(cached, target))
            ShowError(QStringLiteral("Can't write ") + target);
        return;
    }
    auto conn = TURLConnection::CreateForURL(imageURL_);
    // An address with an unknown protocol gets no connection, and nothing is saved.
    if (!conn)
        return;
    try {
        // Get is synchronous and throws UrlConnectionError on failure; std::exception catches it
        // because it derives from std::runtime_error.
        conn->Get(imageURL_);
        if (deletePending_)
            return;
        QFile f(target);
        if (!f.open(QIODevice::WriteOnly) || f.write(conn->DocStream) != conn->DocStream.size())
            ShowError(QStringLiteral("Can't write ") + target);
    } catch (const std::exception& e) {
        Tell(ShowError, QString::fromStdString(e.what()));
    }
}

bool BrowserPanel::eventFilter(QObject* watched, QEvent* e)
{
    // Return and Enter are consumed even when the box is blank, so the combo box never handles
    // them itself.
    if ((watched == URLComboBox || watched == URLComboBox->lineEdit()) && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (!URLComboBox->currentText().trimmed().isEmpty())
                GetButtonClick();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void BrowserPanel::dragEnterEvent(QDragEnterEvent* e)
{
    // Only drags that carry URLs are accepted.
    if (e->mimeData()->hasUrls())
        e->acceptProposedAction();
}

void BrowserPanel::dropEvent(QDropEvent* e)
{
    const QList<QUrl> urls = e->mimeData()->urls();
    // Only the first dropped item is used, and only when it is a local file; its path is cut to
    // 200 characters.
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return;
    e->acceptProposedAction();
    OpenLocalFile(urls.first().toLocalFile().left(200));
}

} // namespace pellom::browser
