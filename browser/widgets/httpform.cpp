/*
 * Builds the administration browser's main window around one BrowserPanel. Its menu actions call
 * the panel; it restores the window placement at start and saves it on close, and it opens
 * addresses given on the command line or handed over through the address box. The File and Edit
 * menus refresh their enabled items through UpdateMenus each time they open. The History menu has
 * a fixed pool of fifteen hidden actions, which HistoryChange fills from the frame browser's
 * history whenever the panel signals a change. Preview gets all pages at once and printing gets
 * them page by page, both from the panel's page-making methods.
 */
#include "browser/widgets/httpform.h"

#include "common/formplacement.h"
#include "common/widgetplacement.h"
#include "browser/browseraddress.h"
#include "browser/fetcher.h"
#include "browser/widgets/previewform.h"
#include "browser/widgets/prnstatusform.h"
#include "browser/windowstate.h"
#include "browser/html/urlutil.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPicture>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>

namespace pellom::browser {

THTTPForm::THTTPForm(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Pellom's Browser"));
    // Default options: the cache folder is named PlmBrws, no cache is stored, content types are
    // not checked, link clicks bypass the cache and new windows start this program.
    Panel = new BrowserPanel(BrowserOptions{}, this);
    setCentralWidget(Panel);

    FileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    OpenFileItem = FileMenu->addAction(QStringLiteral("&Open local file"));
    OpenFileItem->setShortcut(Qt::Key_F3);
    PreviewItem = FileMenu->addAction(QStringLiteral("Print Pre&view"));
    PrintItem = FileMenu->addAction(QStringLiteral("&Print"));
    FileMenu->addSeparator();
    QAction* exitItem = FileMenu->addAction(QStringLiteral("E&xit"));
    EditMenu = menuBar()->addMenu(QStringLiteral("&Edit"));
    FindItem = EditMenu->addAction(QStringLiteral("&Find"));
    FindItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    CopyItem = EditMenu->addAction(QStringLiteral("&Copy"));
    CopyItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    SelectAllItem = EditMenu->addAction(QStringLiteral("&Select all"));
    HistoryMenuItem = menuBar()->addMenu(QStringLiteral("&History"));
    // The fifteen actions are made once and later only shown or hidden, so history entries past
    // the fifteenth get no item. Each action captures its own index, so its click goes to that
    // history position.
    for (int i = 0; i < 15; ++i) {
        QAction* a = HistoryMenuItem->addAction(QString());
        a->setCheckable(true);
        a->setVisible(false);
        connect(a, &QAction::triggered, this, [this, i] { HistoryItemClick(i); });
        HistoryItems << a;
    }
    // The whole menu stays hidden until HistoryChange sees a history that is not empty.
    HistoryMenuItem->menuAction()->setVisible(false);
    OptionsMenu = menuBar()->addMenu(QStringLiteral("&Options"));
    ProxyItem = OptionsMenu->addAction(QStringLiteral("&Proxy..."));
    DeleteCacheItem = OptionsMenu->addAction(QStringLiteral("&Delete Cache"));
    ClearCookiesItem = OptionsMenu->addAction(QStringLiteral("Clear &Cookies"));
    ShowImagesItem = OptionsMenu->addAction(QStringLiteral("&Show images"));
    ShowImagesItem->setCheckable(true);
    // Images are shown at start. toggled, not triggered, is connected below, so the panel receives
    // the new checked state.
    ShowImagesItem->setChecked(true);
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    QAction* about = help->addAction(QStringLiteral("About"));

    // Both menus are refreshed just before they open, so their items follow the current viewer and
    // selection.
    connect(FileMenu, &QMenu::aboutToShow, this, &THTTPForm::UpdateMenus);
    connect(EditMenu, &QMenu::aboutToShow, this, &THTTPForm::UpdateMenus);
    connect(OpenFileItem, &QAction::triggered, this, [this] {
        // The dialog starts in the folder of the last local file, else in the program's folder. A
        // cancelled dialog gives an empty name, and then nothing is opened.
        const QString file = QFileDialog::getOpenFileName(
            this, {}, Panel->OpenFolder(),
            QStringLiteral("html files (*.htm *.html);;image files (*.bmp *.gif *.jpg *.jpeg *.png);;text files "
                           "(*.txt);;all files (*)"));
        if (!file.isEmpty())
            Panel->OpenLocalFile(file);
    });
    connect(PreviewItem, &QAction::triggered, this, [this] {
        // BuildPreview gives null when no viewer is active or the user cancelled or declined, and
        // then no preview is shown.
        if (auto preview = BuildPreview()) {
            // Opened maximised; with no window manager to do it, screen-sized.
            if (QScreen* s = screen())
                preview->setGeometry(s->availableGeometry());
            preview->setWindowState(Qt::WindowMaximized);
            preview->exec();
        }
    });
    connect(PrintItem, &QAction::triggered, this, [this] {
        QPrinter printer;
        QPrintDialog dlg(&printer, this);
        PreparePrintDialog(dlg, 9999, 1);
        if (dlg.exec() != QDialog::Accepted)
            return;
        // Only an explicit page range narrows the pages. Every other choice in the dialog prints
        // from 1 to 9999, the same bounds the dialog was given.
        const bool range = dlg.printRange() == QAbstractPrintDialog::PageRange;
        PrintDocument(printer, range ? dlg.fromPage() : 1, range ? dlg.toPage() : 9999);
    });
    connect(exitItem, &QAction::triggered, this, &QWidget::close);
    connect(FindItem, &QAction::triggered, this, &THTTPForm::Find);
    connect(CopyItem, &QAction::triggered, this, [this] {
        // Copy and Select all act on the active frame viewer and do nothing when there is none.
        if (auto* v = Panel->FrameBrowser->activeViewer())
            v->copy();
    });
    connect(SelectAllItem, &QAction::triggered, this, [this] {
        if (auto* v = Panel->FrameBrowser->activeViewer())
            v->selectAll();
    });
    connect(ProxyItem, &QAction::triggered, this, &THTTPForm::Proxy);
    connect(DeleteCacheItem, &QAction::triggered, this, [this] { Panel->EraseCache(); });
    connect(ClearCookiesItem, &QAction::triggered, this, [this] { Panel->ClearCookies(); });
    connect(ShowImagesItem, &QAction::toggled, this, [this](bool on) { Panel->SetViewImages(on); });
    connect(about, &QAction::triggered, this, [this] {
        QMessageBox::about(this, QStringLiteral("About"),
                           QStringLiteral("<h3>Pellom-Browser</h3><p>Pellom's Browser facilities</p>"));
    });
    // Each history change rebuilds the History menu and the window title.
    connect(Panel, &BrowserPanel::browserHistoryChanged, this, &THTTPForm::HistoryChange);
    // An empty document title falls back to the program's name.
    connect(Panel, &BrowserPanel::documentTitleChanged, this,
            [this](const QString& t) { setWindowTitle(t.isEmpty() ? QStringLiteral("Pellom's Browser") : t); });

    // Start geometry, then what the last run left in Registry.ini.
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                          : QRect(0, 0, 1024, 768);
    // The start rectangle of 700 by 500 at 100,100 goes to InitialWindowGeometry with the screen
    // size, which is 1024 by 768 when there is no primary screen. The placement saved by the last
    // run then replaces it.
    setGeometry(InitialWindowGeometry(QRect(100, 100, 700, 500), screen.width(), screen.height()));
    WidgetPlacement placement(this);
    RestoreFormPlacement(kWindowStateFile, kWindowStateSection, placement);
    // A restored placement may not fit the present screen, so it is clamped here.
    FitToScreen();
}

void THTTPForm::FitToScreen()
{
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    // A maximised or minimised window is left as it is.
    if (!s || isMaximized() || isMinimized())
        return;
    // resize and move run only for what actually changed, so a window that already fits is not
    // touched.
    const QRect r = ClampToScreen(QRect(pos(), size()), s->availableGeometry());
    if (r.size() != size())
        resize(r.size());
    if (r.topLeft() != pos())
        move(r.topLeft());
}

THTTPForm::~THTTPForm() = default;

void THTTPForm::closeEvent(QCloseEvent* e)
{
    // Whatever is still loading or being laid out ends without a word.
    Panel->Close();
    // Clamping comes before saving, so the stored placement fits the screen the window closed on.
    FitToScreen();
    try {
        SaveFormPlacement(kWindowStateFile, kWindowStateSection, WidgetPlacement(this));
    } catch (const std::exception&) {
        // A read-only settings folder only costs the window position.
    }
    QMainWindow::closeEvent(e);
}

void THTTPForm::ProcessCommandLine(const QStringList& args)
{
    // An empty address means nothing to open, and the window stays as it is.
    const QString address = AddressFromCommandLine(args, QDir::currentPath());
    if (address.isEmpty())
        return;
    // The address goes through the address box, as if typed and entered, so typed and passed
    // addresses take the same opening path.
    Panel->URLComboBox->setEditText(address);
    Panel->GetButtonClick();
}

void THTTPForm::OpenHandedAddress(const QString& address)
{
    // An address that HandedAddressToOpen refuses is only reported in the status bar, cut to its
    // first 300 characters.
    const QString open = HandedAddressToOpen(address);
    if (open.isEmpty()) {
        Panel->Status3->setText(QStringLiteral("This address is not opened: ") + address.left(300));
        return;
    }
    Panel->URLComboBox->setEditText(open);
    Panel->GetButtonClick();
}

void THTTPForm::UpdateMenus()
{
    // Preview and Print need an active viewer. Copy also needs a selection. Find and Select all
    // need a viewer whose current URL is not empty.
    const bool viewer = Panel->HasActiveViewer();
    html::HtmlView* v = Panel->FrameBrowser->activeViewer();
    PreviewItem->setEnabled(viewer);
    PrintItem->setEnabled(viewer);
    CopyItem->setEnabled(v && v->selectionLength() > 0);
    const bool doc = v && !v->currentUrl().isEmpty();
    SelectAllItem->setEnabled(doc);
    FindItem->setEnabled(doc);
}

void THTTPForm::HistoryChange()
{
    const QList<html::HistoryEntry> history = Panel->FrameBrowser->history();
    HistoryMenuItem->menuAction()->setVisible(!history.isEmpty());
    const int current = Panel->FrameBrowser->historyIndex();
    for (int i = 0; i < HistoryItems.size(); ++i) {
        QAction* a = HistoryItems[i];
        // Items past the end of the history are hidden, so a shorter history leaves no old entries
        // behind.
        if (i >= history.size()) {
            a->setVisible(false);
            continue;
        }
        // Example: a 100-character URL with the title Home is cut to 80 characters, "--Home" is
        // added and the result is cut back to 80, so the title disappears. The address always
        // comes first.
        const QString address = history[i].url.left(80);
        QString caption =
            history[i].title.isEmpty() ? address : (address + QStringLiteral("--") + history[i].title).left(80);
        // A menu reads "&" as a shortcut mark.
        a->setText(caption.replace(QLatin1Char('&'), QStringLiteral("&&")));
        // Only the item at the frame browser's current history index is checked.
        a->setChecked(i == current);
        a->setVisible(true);
    }
    // The title is refreshed here too, because moving through history changes the document shown.
    const QString title = Panel->FrameBrowser->documentTitle();
    setWindowTitle(title.isEmpty() ? QStringLiteral("Pellom's Browser") : title);
}

void THTTPForm::HistoryItemClick(int index)
{
    const QList<html::HistoryEntry> history = Panel->FrameBrowser->history();
    // The fetcher's base URL is set from the chosen entry before the index moves, so the base
    // follows the page being shown again. An index past the history only moves the index.
    if (index < history.size())
        Panel->Fetcher().BaseURL = html::url::Base(history[index].url);
    Panel->FrameBrowser->setHistoryIndex(index);
}

std::unique_ptr<TPreviewForm> THTTPForm::BuildPreview()
{
    if (!Panel->HasActiveViewer())
        return nullptr;
    bool cancelled = false;
    // The preview gets its pages through RenderPages, which asks about many pages first. cancelled
    // reports a cancel during creation.
    auto preview = TPreviewForm::Create(
        this, [this](const PageEvent& onPage) { return Panel->RenderPages(onPage); }, Panel->PrintDecoration(),
        cancelled);
    // A cancel, or pages the user declined to make, gives no preview.
    return cancelled || (preview && preview->Pages().declined) ? nullptr : std::move(preview);
}

bool THTTPForm::PrintDocument(QPrinter& printer, int from, int to)
{
    if (!Panel->HasActiveViewer())
        return false;
    // DoPrintOn runs the lambda below and fills error. The lambda returns the number of pages
    // printed, or -1 when the printer failed.
    TPrnStatusForm status(this);
    QString error;
    bool declined = false;
    // Each page goes to the printer as it is made: counted first, asked
    // about when there are many, cancelled between two pages.
    const bool ok = status.DoPrintOn(
        printer,
        [&](const PageEvent& onPage) {
            PagePrinter out(printer, BrowserPanel::Paper(), Panel->PrintDecoration());
            // MakePages is false when the user chose to make no pages. The print then counts as
            // failed even if the printer reported no error.
            declined = !Panel->MakePages(onPage, from, to,
                                         [&](int n, const QPicture& page) { return out.Print(n, page); });
            return out.Failed() ? -1 : out.Printed();
        },
        error);
    // The error is shown only when the panel has an error box set.
    if (!error.isEmpty() && Panel->ShowError)
        Panel->ShowError(error);
    return ok && !declined;
}

void THTTPForm::Find()
{
    // The dialog lives on the stack for one exec. The widgets made with new belong to it through
    // the layout and are freed with it.
    QDialog dlg(this);
    dlg.setWindowTitle(QStringLiteral("Find"));
    auto* form = new QFormLayout(&dlg);
    auto* text = new QLineEdit;
    auto* matchCase = new QCheckBox(QStringLiteral("Match case"));
    form->addRow(QStringLiteral("Find what:"), text);
    form->addRow(matchCase);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    QPushButton* next = buttons->addButton(QStringLiteral("Find Next"), QDialogButtonBox::ActionRole);
    form->addRow(buttons);
    // Enter finds the next match; only Cancel (or Escape) closes.
    buttons->button(QDialogButtonBox::Cancel)->setAutoDefault(false);
    next->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    // Each click calls FindNext with the current text and case setting. A miss is reported, and
    // the dialog stays open for another search.
    connect(next, &QPushButton::clicked, &dlg, [&] {
        if (!Panel->FindNext(text->text(), matchCase->isChecked()))
            QMessageBox::information(&dlg, QStringLiteral("Find"),
                                     QStringLiteral("No further occurances of \"") + text->text() + QLatin1Char('"'));
    });
    dlg.exec();
}

void THTTPForm::Proxy()
{
    QDialog dlg(this);
    dlg.setWindowTitle(QStringLiteral("Proxy"));
    auto* form = new QFormLayout(&dlg);
    // The fields start with the panel's current proxy. Only OK applies them; Cancel keeps the old
    // values.
    auto* host = new QLineEdit(Panel->ProxyHost());
    auto* port = new QLineEdit(Panel->ProxyPort());
    form->addRow(QStringLiteral("Proxy"), host);
    form->addRow(QStringLiteral("Port"), port);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    if (dlg.exec() == QDialog::Accepted)
        Panel->SetProxy(host->text(), port->text());
}

} // namespace pellom::browser
