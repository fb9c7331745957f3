/*
 * Computes the print preview's geometry and paints and prints the pages that a layout recorded as
 * pictures. ComputePreviewLayout turns a zoom choice, the view's size and the paper into page and
 * container sizes and positions, with a 20-pixel margin around each page. PaintPreviewPage draws
 * one page scaled into a box, with optional decoration and grid. PagePrinter opens its painter on
 * the first page, starts a new device page before each later one and ends the job when destroyed.
 * PrintPageRange drives it over a clamped range of pages.
 */
#include "browser/previewlayout.h"

#include <QLocale>
#include <QPagedPaintDevice>
#include <QPainter>
#include <cmath>

namespace pellom::browser {

namespace {
int Round(double v)
{
    // nearbyint under the default rounding mode sends halves to the even neighbour: 2.5 gives 2
    // and 3.5 gives 4.
    return int(std::nearbyint(v));
} // halves to the even neighbour
// Zoom items from index 3 on map to these in order: item 3 is 25%, item 11 is 400%.
const double kFixedZooms[] = {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0};
} // namespace

PaperInfo PaperInfo::Default()
{
    PaperInfo p;
    p.paperWidth = 2480; // A4, 210 x 297 mm at 300 dpi
    p.paperHeight = 3508;
    p.ppiX = p.ppiY = 300;
    return p;
}

QStringList ZoomItems()
{
    return {QStringLiteral("Fit To Page"), QStringLiteral("Fit To Width"), QStringLiteral("Custom"),
            QStringLiteral("25%"),         QStringLiteral("50%"),          QStringLiteral("75%"),
            QStringLiteral("100%"),        QStringLiteral("125%"),         QStringLiteral("150%"),
            QStringLiteral("200%"),        QStringLiteral("300%"),         QStringLiteral("400%")};
}

QString ZoomLabel(double zoom)
{
    QLocale loc;
    // The group separator is switched on: in English 10 gives "1,000%".
    loc.setNumberOptions(loc.numberOptions() & ~QLocale::OmitGroupSeparator);
    return loc.toString(zoom * 100, 'f', 0) + QLatin1Char('%');
}

LayoutResult ComputePreviewLayout(const LayoutInput& in)
{
    const PaperInfo paper = in.paper.OrDefault();
    // A negative item means fit to page.
    const int item = in.zoomItem < 0 ? kFitToPage : in.zoomItem;
    const double ppi = in.screenPpi > 0 ? in.screenPpi : 96;
    LayoutResult r;
    r.fitPageDown = item == kFitToPage;
    r.fitWidthDown = item == kFitToWidth;
    // A tiny or not yet sized view must not give a zero or negative zoom.
    constexpr double kMinFitZoom = 0.05;
    if (item == kFitToPage)
        r.zoom = std::max(kMinFitZoom, (in.clientHeight - 20) / ppi / (paper.paperHeight / paper.ppiY));
    else if (item == kFitToWidth)
        r.zoom = std::max(kMinFitZoom, (in.clientWidth - 20) / ppi / (paper.paperWidth / paper.ppiX));
    else if (item == kCustom)
        r.zoom = in.zoom;
    else if (item - 3 < int(std::size(kFixedZooms)))
        r.zoom = kFixedZooms[item - 3];
    else
        r.zoom = 1.0;
    // Two pages side by side only when fitting the page.
    r.twoPage = item == kFitToPage && in.twoPage;
    r.pageHeight = Round(ppi * r.zoom * paper.paperHeight / paper.ppiY);
    r.pageWidth = Round(ppi * r.zoom * paper.paperWidth / paper.ppiX);
    int c = r.pageWidth + 20;
    if (r.twoPage)
        c += r.pageWidth + 20;
    // The container is at least the view less one pixel, so it fills the view when the pages are
    // smaller.
    r.containerHeight = std::max(r.pageHeight + 20, in.clientHeight - 1);
    r.containerWidth = std::max(c, in.clientWidth - 1);
    // Centred when there is room around the page, else a 10-pixel margin.
    r.pageTop = r.pageHeight + 20 < r.containerHeight ? r.containerHeight / 2 - r.pageHeight / 2 : 10;
    // c - 20 is the pages with the gap between them, which is what gets centred.
    r.pageLeft = c < r.containerWidth ? r.containerWidth / 2 - (c - 20) / 2 : 10;
    r.page2Left = r.pageLeft + r.pageWidth + 20;
    r.scrollBars = in.clientWidth < r.pageWidth + 20 || in.clientHeight < r.pageHeight + 20;
    r.zoomLabel = ZoomLabel(r.zoom);
    return r;
}

double ZoomClick(double zoom, bool leftButton)
{
    if (leftButton)
        return zoom < 20 ? zoom * 1.5 : zoom;
    return zoom > 0.1 ? zoom / 1.5 : zoom;
}

int CentreScroll(int newPageSize, int oldPageSize, int clicked, int viewSize)
{
    if (oldPageSize <= 0)
        return 0;
    // The clicked point keeps its fraction of the page: old size 1000, click at 250, new size 1500
    // and a 600-pixel view give 375 - 300 = 75.
    return Round(newPageSize * (double(clicked) / oldPageSize)) - viewSize / 2;
}

QString PreviewNavigation::PageText() const
{
    // current counts from zero.
    return QStringLiteral("Page %1 of %2").arg(current + 1).arg(count);
}

std::vector<int> GridLines(int paperSize, double ppi, bool centimeters)
{
    std::vector<int> out;
    if (ppi <= 0)
        return out;
    const double f = centimeters ? 2.54 : 1.0;
    // 2480 pixels at 300 ppi is 8.27 inches, so 8 lines at 300, 600, ..., 2400; in centimetres it
    // is 21 lines, 118.11 pixels apart.
    const int n = Round(paperSize / ppi * f);
    for (int i = 1; i <= n; ++i)
        out.push_back(Round(i * ppi / f));
    return out;
}

void PaintPreviewPage(QPainter& p, int boxWidth, int boxHeight, const QPicture* page, const PaperInfo& paperIn,
                      bool grid, bool centimeters, int pageNo, const PageDecoration& decorate)
{
    const PaperInfo paper = paperIn.OrDefault();
    p.save();
    p.fillRect(0, 0, boxWidth, boxHeight, Qt::white);
    p.setViewport(0, 0, boxWidth, boxHeight);
    // The window starts at minus the offset, so the picture's origin lands at the printable
    // corner.
    p.setWindow(-paper.offsetX, -paper.offsetY, paper.paperWidth, paper.paperHeight);
    if (page)
        p.drawPicture(0, 0, *page);
    if (page && decorate) {
        p.save();
        // Decoration and grid are drawn from the paper's corner, not the printable one.
        p.setWindow(0, 0, paper.paperWidth, paper.paperHeight);
        decorate(p, pageNo, QRect(0, 0, paper.paperWidth, paper.paperHeight));
        p.restore();
    }
    if (grid) {
        p.setWindow(0, 0, paper.paperWidth, paper.paperHeight);
        // A pen of width 0 draws one-pixel lines at any scale.
        p.setPen(QPen(QColor(192, 192, 192), 0));
        for (int x : GridLines(paper.paperWidth, paper.ppiX, centimeters))
            p.drawLine(x, 0, x, paper.paperHeight);
        for (int y : GridLines(paper.paperHeight, paper.ppiY, centimeters))
            p.drawLine(0, y, paper.paperWidth, y);
    }
    p.restore();
}

QString ManyPagesQuestion(int pages)
{
    return QStringLiteral("This document makes %1 pages. Make all of them, only the first %2, or none?")
        .arg(pages)
        .arg(kAskAbovePages);
}

PagePrinter::PagePrinter(QPagedPaintDevice& device, const PaperInfo& paper, PageDecoration decorate)
    : device_(device), paper_(paper.OrDefault()), decorate_(std::move(decorate))
{ }

PagePrinter::~PagePrinter()
{
    // Ending the painter finishes the device's job.
    if (painter_)
        painter_->end();
}

bool PagePrinter::Print(int pageNo, const QPicture& page)
{
    if (failed_)
        return false;
    // A painter that fails to begin marks the printer failed for good; every later Print returns
    // false.
    if (!painter_) {
        painter_ = std::make_unique<QPainter>();
        if (!painter_->begin(&device_)) {
            painter_.reset();
            failed_ = true;
            return false;
        }
    } else {
        device_.newPage();
    }
    QPainter& p = *painter_;
    const QRect rect(0, 0, device_.width(), device_.height());
    p.save();
    // The picture is in paper pixels from the printable corner; the
    // device page is the printable area.
    p.setWindow(0, 0, paper_.paperWidth - 2 * paper_.offsetX, paper_.paperHeight - 2 * paper_.offsetY);
    p.setViewport(rect);
    p.drawPicture(0, 0, page);
    p.restore();
    if (decorate_) {
        p.save();
        // Decoration here gets device coordinates, not paper ones.
        decorate_(p, pageNo, rect);
        p.restore();
    }
    ++printed_;
    return true;
}

int PrintPageRange(const PageSet& set, int first, int last, QPagedPaintDevice& device, const PageEvent& onPage,
                   const PageDecoration& decorate)
{
    const int count = int(set.pages.size());
    // The range is clamped: first 0 and last 99 over 5 pages print pages 1 to 5.
    first = std::max(first, 1);
    last = std::min(last, count);
    // onPage(0) comes before anything else; true cancels the whole job.
    if (onPage && onPage(0))
        return 0;
    if (first > last)
        return 0;
    PagePrinter printer(device, set.paper, decorate);
    for (int i = first; i <= last; ++i) {
        // True from onPage(i) stops before page i; the pages already printed are counted.
        if (onPage && onPage(i))
            break;
        if (!printer.Print(i, set.pages.at(i - 1)))
            return -1;
    }
    return printer.Printed();
}

} // namespace pellom::browser
