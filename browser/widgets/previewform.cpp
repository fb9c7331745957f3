/*
 * Shows a rendered PageSet as white page panels inside a grey, scrollable container, with a tool
 * bar above and a status bar below. PreviewPageBox widgets read the form's navigation, page set,
 * grid, units and decoration whenever they paint, so each change to those is followed by update()
 * on both boxes. Layout feeds the zoom choice, the last zoom, the page mode, the viewport size and
 * the paper into ComputePreviewLayout, then applies the result to the container, the boxes and the
 * scroll bars. Printing and the go-to-page question go through the replaceable AskPrinter, AskPage
 * and ShowError callbacks, which the constructor sets.
 */
#include "browser/widgets/previewform.h"

#include "browser/widgets/gopageform.h"
#include "browser/widgets/prnstatusform.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusTipEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellom::browser {

// One white page panel; paints its page through PaintPreviewPage.
class PreviewPageBox : public QWidget {
public:
    // offset is added to the current page when painting: 0 for the first box, 1 for the second,
    // which therefore shows the following page.
    PreviewPageBox(TPreviewForm* form, int offset, QWidget* parent) : QWidget(parent), form_(form), offset_(offset)
    {
        const QString hint = QStringLiteral("Page View.  With Zoom Tool, left or right click to zoom in/out.  Click "
                                            "&& drag with Hand Tool to pan.");
        setToolTip(hint);
        setStatusTip(hint);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const int index = form_->nav_.current + offset_;
        // Past the last page, as for the second box on the final page or for an empty set, a null
        // page is painted; its 1-based number is still index + 1.
        const QPicture* page = index < form_->pages_.pages.size() ? &form_->pages_.pages[index] : nullptr;
        PaintPreviewPage(p, width(), height(), page, form_->pages_.paper, form_->GridBut->isChecked(),
                         form_->UnitsBox->currentIndex() == 1, index + 1, form_->decoration_);
    }

private:
    TPreviewForm* form_;
    int offset_;
};

namespace {
// Tool and Button put the same hint into the tooltip and the status tip, so the application-wide
// filter can copy it into HintLabel.
QToolButton* Tool(const QString& text, const QString& hint, bool checkable = false)
{
    auto* b = new QToolButton;
    b->setText(text);
    b->setToolTip(hint);
    b->setStatusTip(hint);
    b->setCheckable(checkable);
    return b;
}
QPushButton* Button(const QString& text, const QString& hint)
{
    auto* b = new QPushButton(text);
    b->setToolTip(hint);
    b->setStatusTip(hint);
    return b;
}
} // namespace

TPreviewForm::TPreviewForm(PageSet pages, PageDecoration decoration, QWidget* parent)
    : QDialog(parent), pages_(std::move(pages)), decoration_(std::move(decoration))
{
    setWindowTitle(QStringLiteral("Preview Form"));
    // nav_.count is taken once from the pages handed in; nothing in this file adds or removes
    // pages afterwards.
    nav_.count = int(pages_.pages.size());
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(4, 4, 4, 4);
    PrintBut = Button(QStringLiteral("&Print..."), QStringLiteral("Print the Current Document"));
    PrevPageBut = Button(QStringLiteral("Pre&v"), QStringLiteral("Move to Previous Page in Document"));
    NextPageBut = Button(QStringLiteral("&Next"), QStringLiteral("Advance to Next Page in Document"));
    ZoomBox = new QComboBox;
    ZoomBox->addItems(ZoomItems());
    FitPageBut = Tool(QStringLiteral("Fit to Page"), QStringLiteral("Fit to Page"), true);
    FitWidthBut = Tool(QStringLiteral("Fit to Width"), QStringLiteral("Fit to Width"), true);
    GridBut = Tool(QStringLiteral("Grid"), QStringLiteral("Show/Hide Grid"), true);
    UnitsBox = new QComboBox;
    UnitsBox->addItems({QStringLiteral("Inches"), QStringLiteral("Centimeters")});
    ZoomCursorBut = Tool(QStringLiteral("Zoom"), QStringLiteral("Selects the Zoom Tool to zoom in or out"), true);
    HandCursorBut = Tool(QStringLiteral("Hand"), QStringLiteral("Selects the Hand Tool to pan across the Page"), true);
    // Each group makes its buttons exclusive: the zoom and hand tools here, the one- and two-page
    // buttons below.
    auto* tools = new QButtonGroup(this);
    tools->addButton(ZoomCursorBut);
    tools->addButton(HandCursorBut);
    OnePageBut = Tool(QStringLiteral("&1"), QStringLiteral("Display One page at a time"), true);
    TwoPageBut = Tool(QStringLiteral("&2"), QStringLiteral("Display Two pages side by side"), true);
    auto* modes = new QButtonGroup(this);
    modes->addButton(OnePageBut);
    modes->addButton(TwoPageBut);
    CloseBut = Button(QStringLiteral("&Close"), QStringLiteral("Close the Print Preview window"));
    for (QWidget* w :
         std::initializer_list<QWidget*>{PrintBut, PrevPageBut, NextPageBut, ZoomBox, FitPageBut, FitWidthBut, GridBut,
                                         UnitsBox, ZoomCursorBut, HandCursorBut, OnePageBut, TwoPageBut})
        bar->addWidget(w);
    bar->addStretch(1);
    bar->addWidget(CloseBut);
    box->addLayout(bar);

    ScrollBox1 = new QScrollArea;
    // The container is sized by Layout rather than by the scroll area, so its size follows the
    // zoom.
    ScrollBox1->setWidgetResizable(false);
    container_ = new QWidget; // ContainPanel
    container_->setAutoFillBackground(true);
    QPalette pal = container_->palette();
    pal.setColor(QPalette::Window, Qt::gray);
    container_->setPalette(pal);
    // Both boxes are children of the grey container; Layout places them and hides PB2 in one-page
    // mode.
    PB1 = new PreviewPageBox(this, 0, container_);
    PB2 = new PreviewPageBox(this, 1, container_);
    // Only PB1 gets the mouse filter, so zooming and panning work on the first page box alone.
    PB1->installEventFilter(this);
    ScrollBox1->setWidget(container_);
    // A resize of the viewport triggers a deferred Layout in eventFilter.
    ScrollBox1->viewport()->installEventFilter(this);
    box->addWidget(ScrollBox1, 1);

    auto* status = new QHBoxLayout;
    status->setContentsMargins(4, 2, 4, 2);
    FirstPageSpeed = Tool(QStringLiteral("|<"), QStringLiteral("Go to First Page in Document"));
    PrevPageSpeed = Tool(QStringLiteral("<"), QStringLiteral("Move to Previous Page in Document"));
    NextPageSpeed = Tool(QStringLiteral(">"), QStringLiteral("Advance to Next Page in Document"));
    LastPageSpeed = Tool(QStringLiteral(">|"), QStringLiteral("Go to Last Page in Document"));
    PageNumSpeed = Tool(QStringLiteral("#"), QStringLiteral("Go to Page by Page Number"));
    CurPageLabel = new QLabel;
    CurPageLabel->setToolTip(QStringLiteral("Displays the Current Page of the Document"));
    ZoomLabel = new QLabel;
    ZoomLabel->setToolTip(QStringLiteral("Displays the Current Zoom Level (100% = normal)"));
    HintLabel = new QLabel;
    HintLabel->setToolTip(QStringLiteral("Displays Help for the object beneath the mouse"));
    for (QLabel* l : {CurPageLabel, ZoomLabel, HintLabel}) {
        l->setStatusTip(l->toolTip());
        l->setFrameShape(QFrame::StyledPanel);
        l->setFrameShadow(QFrame::Sunken);
        l->setMinimumWidth(90);
        l->setContentsMargins(4, 0, 4, 0);
    }
    for (QWidget* w : std::initializer_list<QWidget*>{FirstPageSpeed, PrevPageSpeed, NextPageSpeed, LastPageSpeed,
                                                      PageNumSpeed, CurPageLabel, ZoomLabel})
        status->addWidget(w);
    status->addSpacing(12);
    status->addWidget(HintLabel, 1);
    box->addLayout(status);

    // Starts fitted to the page, in inches, with the zoom tool and one page; the cross cursor
    // matches the checked zoom tool.
    ZoomBox->setCurrentIndex(kFitToPage);
    UnitsBox->setCurrentIndex(0);
    ZoomCursorBut->setChecked(true);
    OnePageBut->setChecked(true);
    PB1->setCursor(Qt::CrossCursor); // zoom tool

    connect(PrintBut, &QPushButton::clicked, this, &TPreviewForm::PrintButClick);
    connect(CloseBut, &QPushButton::clicked, this, &QDialog::accept);
    connect(PrevPageBut, &QPushButton::clicked, this, [this] { GoTo(nav_.current - 1); });
    connect(NextPageBut, &QPushButton::clicked, this, [this] { GoTo(nav_.current + 1); });
    connect(PrevPageSpeed, &QToolButton::clicked, this, [this] { GoTo(nav_.current - 1); });
    connect(NextPageSpeed, &QToolButton::clicked, this, [this] { GoTo(nav_.current + 1); });
    connect(FirstPageSpeed, &QToolButton::clicked, this, [this] { GoTo(0); });
    connect(LastPageSpeed, &QToolButton::clicked, this, [this] { GoTo(nav_.count - 1); });
    connect(PageNumSpeed, &QToolButton::clicked, this, &TPreviewForm::PageNumSpeedClick);
    connect(ZoomBox, &QComboBox::activated, this, [this] { ZoomBoxChange(); });
    connect(FitPageBut, &QToolButton::clicked, this, [this] {
        ZoomBox->setCurrentIndex(kFitToPage);
        ZoomBoxChange();
    });
    connect(FitWidthBut, &QToolButton::clicked, this, [this] {
        ZoomBox->setCurrentIndex(kFitToWidth);
        ZoomBoxChange();
    });
    connect(GridBut, &QToolButton::toggled, this, [this] {
        PB1->update();
        PB2->update();
    });
    connect(UnitsBox, &QComboBox::activated, this, [this] {
        if (GridBut->isChecked()) {
            PB1->update();
            PB2->update();
        }
    });
    // Only PB1's cursor changes, in line with it being the only box that handles the tools.
    connect(ZoomCursorBut, &QToolButton::clicked, this, [this] { PB1->setCursor(Qt::CrossCursor); });
    connect(HandCursorBut, &QToolButton::clicked, this, [this] { PB1->setCursor(Qt::OpenHandCursor); });
    // Switching the page mode goes back to fit-to-page before laying out again.
    connect(OnePageBut, &QToolButton::clicked, this, [this] {
        ZoomBox->setCurrentIndex(kFitToPage);
        Layout();
    });
    connect(TwoPageBut, &QToolButton::clicked, this, [this] {
        ZoomBox->setCurrentIndex(kFitToPage);
        Layout();
    });

    // Both limits of the dialog are the page count; without a chosen page range the whole
    // document, 1 to nav_.count, is printed.
    AskPrinter = [this](QPrinter& printer, int& from, int& to) {
        QPrintDialog dlg(&printer, this);
        PreparePrintDialog(dlg, nav_.count, nav_.count);
        if (dlg.exec() != QDialog::Accepted)
            return false;
        from = dlg.printRange() == QAbstractPrintDialog::PageRange ? dlg.fromPage() : 1;
        to = dlg.printRange() == QAbstractPrintDialog::PageRange ? dlg.toPage() : nav_.count;
        return true;
    };
    ShowError = [this](const QString& text) { QMessageBox::warning(this, windowTitle(), text); };
    // The dialog opens on the current page in 1-based form, capped at count; cancel gives 0, which
    // PageNumSpeedClick ignores.
    AskPage = [this](int current, int count) {
        TGoPageForm dlg(this);
        dlg.PageNum->setMaximum(count);
        dlg.PageNum->setValue(current + 1);
        return dlg.exec() == QDialog::Accepted ? dlg.PageNum->value() : 0;
    };
    // Filtering the whole application lets StatusTip events from any widget reach eventFilter; the
    // destructor removes the filter again.
    qApp->installEventFilter(this); // hints into HintLabel
    ShowPage(0);
    UpdatePageButtons();
}

TPreviewForm::~TPreviewForm()
{
    qApp->removeEventFilter(this);
}

// The status dialog runs render in its own modal loop; cancelled tells the caller whether a null
// result came from Cancel.
std::unique_ptr<TPreviewForm> TPreviewForm::Create(QWidget* parent,
                                                   const std::function<PageSet(const PageEvent&)>& render,
                                                   PageDecoration decoration, bool& cancelled)
{
    PageSet pages;
    TPrnStatusForm status(parent);
    cancelled = !status.DoPreview(render, pages);
    if (cancelled)
        return nullptr;
    return std::make_unique<TPreviewForm>(std::move(pages), std::move(decoration), parent);
}

void TPreviewForm::ShowPage(int n)
{
    // Example: with 5 pages, 7 becomes 4 and -1 becomes 0; with no pages the upper bound is max(0,
    // -1) = 0, so current stays 0.
    nav_.current = std::clamp(n, 0, std::max(0, nav_.count - 1));
    CurPageLabel->setText(nav_.PageText());
    PB1->update();
    PB2->update();
}

void TPreviewForm::UpdatePageButtons()
{
    // Next and Last follow CanNext, Prev and First follow CanPrev, and go-to-page follows CanGoTo.
    NextPageBut->setEnabled(nav_.CanNext());
    NextPageSpeed->setEnabled(nav_.CanNext());
    LastPageSpeed->setEnabled(nav_.CanNext());
    PrevPageBut->setEnabled(nav_.CanPrev());
    PrevPageSpeed->setEnabled(nav_.CanPrev());
    FirstPageSpeed->setEnabled(nav_.CanPrev());
    PageNumSpeed->setEnabled(nav_.CanGoTo());
}

void TPreviewForm::GoTo(int page)
{
    ShowPage(page);
    UpdatePageButtons();
}

// Collects the zoom box entry, the last zoom, the page mode, the viewport size, the screen dpi and
// the paper, and applies what ComputePreviewLayout returns.
void TPreviewForm::Layout()
{
    LayoutInput in;
    in.zoomItem = ZoomBox->currentIndex();
    in.zoom = zoom_;
    in.twoPage = TwoPageBut->isChecked();
    in.clientWidth = ScrollBox1->viewport()->width();
    in.clientHeight = ScrollBox1->viewport()->height();
    in.screenPpi = logicalDpiY();
    in.paper = pages_.paper;
    layout_ = ComputePreviewLayout(in);
    // The computed zoom is kept, so the next zoom click or layout starts from what is shown now.
    zoom_ = layout_.zoom;
    // The fit buttons are checked or cleared from the result, so they mirror the zoom in effect.
    FitPageBut->setChecked(layout_.fitPageDown);
    FitWidthBut->setChecked(layout_.fitWidthDown);
    // When the result isn't two-page, the one-page button is checked; its exclusive group clears
    // the two-page button.
    if (!layout_.twoPage)
        OnePageBut->setChecked(true);
    container_->resize(layout_.containerWidth, layout_.containerHeight);
    PB1->setGeometry(layout_.pageLeft, layout_.pageTop, layout_.pageWidth, layout_.pageHeight);
    PB2->setGeometry(layout_.page2Left, layout_.pageTop, layout_.pageWidth, layout_.pageHeight);
    PB2->setVisible(layout_.twoPage);
    // Both scroll bars are switched on or off together from one flag, which changes the viewport
    // size; hence the two passes in ZoomBoxChange.
    const auto policy = layout_.scrollBars ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    ScrollBox1->setHorizontalScrollBarPolicy(policy);
    ScrollBox1->setVerticalScrollBarPolicy(policy);
    ZoomLabel->setText(layout_.zoomLabel);
    PB1->update();
    PB2->update();
}

void TPreviewForm::ZoomBoxChange()
{
    // The second pass sees the scroll bars of the first.
    Layout();
    Layout();
}

void TPreviewForm::ZoomAt(int x, int y, bool leftButton)
{
    // The old page size is kept so the scroll position can be recomputed around the clicked point
    // once the zoom has changed.
    const int oldW = layout_.pageWidth, oldH = layout_.pageHeight;
    zoom_ = ZoomClick(zoom_, leftButton);
    // The custom entry is chosen so Layout gets kCustom together with the zoom_ that ZoomClick
    // just set.
    ZoomBox->setCurrentIndex(kCustom);
    Layout();
    ScrollBox1->horizontalScrollBar()->setValue(CentreScroll(layout_.pageWidth, oldW, x, ScrollBox1->width()));
    ScrollBox1->verticalScrollBar()->setValue(CentreScroll(layout_.pageHeight, oldH, y, ScrollBox1->height()));
}

void TPreviewForm::PageNumSpeedClick()
{
    // AskPage answers 1-based with 0 for cancel; the check skips cancel and GoTo gets the 0-based
    // page.
    const int page = AskPage(nav_.current, nav_.count);
    if (page > 0)
        GoTo(page - 1);
}

// A reason found before or at the start of printing is shown through ShowError when one is set;
// the result is false on cancel as well.
bool TPreviewForm::PrintRange(QPrinter& printer, int from, int to)
{
    TPrnStatusForm status(this);
    QString error;
    const bool ok = status.DoPrintOn(
        printer, [&](const PageEvent& onPage) { return PrintPageRange(pages_, from, to, printer, onPage, decoration_); },
        error);
    if (!error.isEmpty() && ShowError)
        ShowError(error);
    return ok;
}

void TPreviewForm::PrintButClick()
{
    QPrinter printer;
    // The default range is the whole document; AskPrinter may narrow it, and printing starts only
    // when it returns true.
    int from = 1, to = nav_.count;
    if (AskPrinter(printer, from, to))
        PrintRange(printer, from, to);
}

void TPreviewForm::resizeEvent(QResizeEvent* e)
{
    QDialog::resizeEvent(e);
    // Each resize of the dialog recomputes the layout, so fit modes follow the new size.
    Layout();
}

void TPreviewForm::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Each show starts again at the first page and lays out for the size the dialog has now.
    ShowPage(0);
    UpdatePageButtons();
    Layout();
}

bool TPreviewForm::eventFilter(QObject* o, QEvent* e)
{
    // Status tips from any widget fill HintLabel; returning false lets the event go on to its
    // usual handling.
    if (e->type() == QEvent::StatusTip) {
        HintLabel->setText(static_cast<QStatusTipEvent*>(e)->tip());
        return false;
    }
    if (o == ScrollBox1->viewport() && e->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] { Layout(); });
    if (o != PB1)
        return false;
    const QEvent::Type t = e->type();
    if (t != QEvent::MouseButtonPress && t != QEvent::MouseMove && t != QEvent::MouseButtonRelease)
        return false;
    auto* m = static_cast<QMouseEvent*>(e);
    if (e->type() == QEvent::MouseButtonPress) {
        // With the zoom tool a press zooms, passing whether it was the left button; with the hand
        // tool it starts a drag. Either way the press is consumed.
        if (ZoomCursorBut->isChecked()) {
            ZoomAt(int(m->position().x()), int(m->position().y()), m->button() == Qt::LeftButton);
        } else {
            dragStart_ = m->position().toPoint();
            dragging_ = true;
        }
        return true;
    }
    if (e->type() == QEvent::MouseMove && dragging_) {
        // dragStart_ stays fixed: scrolling by the difference moves PB1 under the cursor, so the
        // cursor's position in PB1's coordinates comes back toward dragStart_ and the page follows
        // the hand.
        const QPoint d = dragStart_ - m->position().toPoint();
        ScrollBox1->horizontalScrollBar()->setValue(ScrollBox1->horizontalScrollBar()->value() + d.x());
        ScrollBox1->verticalScrollBar()->setValue(ScrollBox1->verticalScrollBar()->value() + d.y());
        return true;
    }
    // A release ends any drag and is consumed whichever tool is chosen; a move without a drag
    // falls through to false.
    if (e->type() == QEvent::MouseButtonRelease) {
        dragging_ = false;
        return true;
    }
    return false;
}

} // namespace pellom::browser
