// The print preview without widgets: the pages as pictures with their paper
// values, the layout for a zoom choice and a client size, the zoom steps,
// page navigation, the grid, painting one page and printing a page range.
#pragma once
#include <QList>
#include <QPicture>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QPainter;
class QPagedPaintDevice;

namespace pellom::browser {

// What a paginated rendering gives: paper size and printable offsets in
// printer pixels, and the printer's pixels per inch.
struct PaperInfo {
    int paperWidth = 0, paperHeight = 0;
    double ppiX = 0, ppiY = 0;
    int offsetX = 0, offsetY = 0;
    bool Valid() const { return paperWidth > 0 && paperHeight > 0 && ppiX > 0 && ppiY > 0; }
    // Without a printer: A4 at 300 dpi.
    static PaperInfo Default();
    PaperInfo OrDefault() const { return Valid() ? *this : Default(); }
};

struct PageSet {
    QList<QPicture> pages;
    PaperInfo paper;
    bool declined = false; // the user chose to make none of its many pages
};

// More pages than this are put to the user before any is made: all of
// them, the first this many, or none.
constexpr int kAskAbovePages = 200;
QString ManyPagesQuestion(int pages);

// Items of the zoom box, in order.
QStringList ZoomItems();
enum ZoomItem { kFitToPage = 0, kFitToWidth = 1, kCustom = 2 };

struct LayoutInput {
    int zoomItem = kFitToPage; // -1: no selection (as "Fit To Page")
    double zoom = 1.0;         // kept for "Custom"
    bool twoPage = false;
    int clientWidth = 0, clientHeight = 0;
    double screenPpi = 96;
    PaperInfo paper;
};
struct LayoutResult {
    double zoom = 1.0;
    bool twoPage = false;
    bool fitPageDown = false, fitWidthDown = false;
    int pageWidth = 0, pageHeight = 0;
    int containerWidth = 0, containerHeight = 0;
    int pageTop = 0, pageLeft = 0, page2Left = 0;
    bool scrollBars = false;
    QString zoomLabel;
};
LayoutResult ComputePreviewLayout(const LayoutInput& in);
// "1,250%": the zoom in percent, no decimals, with group separators.
QString ZoomLabel(double zoom);
// A zoom tool click: left multiplies by 1.5 below 20, right divides by 1.5
// above 0.1.
double ZoomClick(double zoom, bool leftButton);
// Scroll position that brings the clicked point (x in the old page) to the
// middle of a view viewSize wide.
int CentreScroll(int newPageSize, int oldPageSize, int clicked, int viewSize);

// Page navigation of the preview (current page 0-based).
struct PreviewNavigation {
    int current = 0;
    int count = 0;
    QString PageText() const; // "Page 1 of 2"
    bool CanNext() const { return current + 1 < count; }
    bool CanPrev() const { return current > 0; }
    bool CanGoTo() const { return count > 1; }
};

// Grid line positions (paper pixels) for inches or centimetres.
std::vector<int> GridLines(int paperSize, double ppi, bool centimeters);

// Called before each page; return true to stop. Page 0 means formatting.
using PageEvent = std::function<bool(int page)>;
// Draws over each page (header and footer), page rect in device pixels.
using PageDecoration = std::function<void(QPainter&, int page, const QRect& pageRect)>;

// Paints page number pageNo (picture may be null) into a box of boxWidth x
// boxHeight, with its header and footer as printing draws them.
void PaintPreviewPage(QPainter& p, int boxWidth, int boxHeight, const QPicture* page, const PaperInfo& paper, bool grid,
                      bool centimeters, int pageNo = 0, const PageDecoration& decorate = {});

// Prints pictures of pages on device one at a time, as they are made; the
// device is opened for the first one and closed with the printer.
class PagePrinter {
public:
    PagePrinter(QPagedPaintDevice& device, const PaperInfo& paper, PageDecoration decorate = {});
    ~PagePrinter();
    PagePrinter(const PagePrinter&) = delete;
    PagePrinter& operator=(const PagePrinter&) = delete;
    // Page pageNo (1-based, for the decoration); false when the device
    // can't be opened.
    bool Print(int pageNo, const QPicture& page);
    int Printed() const { return printed_; }
    bool Failed() const { return failed_; }

private:
    QPagedPaintDevice& device_;
    PaperInfo paper_;
    PageDecoration decorate_;
    std::unique_ptr<QPainter> painter_;
    int printed_ = 0;
    bool failed_ = false;
};

// Prints pages first..last (1-based, clamped) on device; returns the number
// of pages printed (fewer when stopped), -1 when the device can't be opened.
int PrintPageRange(const PageSet& set, int first, int last, QPagedPaintDevice& device, const PageEvent& onPage = {},
                   const PageDecoration& decorate = {});

} // namespace pellom::browser
