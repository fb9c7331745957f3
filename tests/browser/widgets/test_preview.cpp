// Print preview: layout for each zoom choice and view size, the zoom tool's
// bounds, navigation, and printing page ranges into a PDF file.
#include "browser_env.h"
#include "browser/previewlayout.h"
#include "browser/widgets/gopageform.h"
#include "browser/widgets/previewform.h"
#include "browser/widgets/prnstatusform.h"
#include "pdf_pages.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace pellom::browser;
using pellom::browsertest::App;

namespace {

// Builds N recorded pages on the default paper. Each page draws "Page k" (k counting from 1) and a
// large rectangle, so each printed page has distinct, non-empty content.
PageSet Pages(int n)
{
    PageSet set;
    set.paper = PaperInfo::Default();
    for (int i = 0; i < n; ++i) {
        QPicture pic;
        QPainter p(&pic);
        p.setFont(QFont(QStringLiteral("Sans"), 60));
        p.drawText(200, 400, QStringLiteral("Page %1").arg(i + 1));
        p.drawRect(100, 100, 2000, 3000);
        // The painter is ended before the picture is appended, so the recorded commands are
        // complete when the picture is copied into the set.
        p.end();
        set.pages << pic;
    }
    return set;
}

} // namespace

TEST(PreviewLayout, ZoomItemByClientSize)
{
    // Each row gives the layout inputs (zoom item, custom zoom, two-page wish, client size,
    // whether paper is set) and then every value ComputePreviewLayout must return. In every row
    // page2Left equals pageLeft + pageWidth + 20, e.g. 194 + 410 + 20 = 624. Where scroll bars
    // show, the container is the page plus 20 (794 + 20 = 814). Two pages survive only for the
    // fit-to-page items: fit-to-width and 100% turn it off. Item -1 gives the same result as
    // kFitToPage, and item 99 the same as the 100% item.
    struct Case {
        int item;
        double zoom;
        bool twoPage;
        int w, h;
        bool noPrinter;
        // expected
        int pageW, pageH, contW, contH, top, left, left2;
        bool two, bars;
        const char* label;
    } cases[] = {
        {kFitToPage, 1, false, 800, 600, false, 410, 580, 799, 600, 10, 194, 624, false, false, "52%"},
        {kFitToPage, 1, false, 800, 600, true, 410, 580, 799, 600, 10, 194, 624, false, false, "52%"},
        {kFitToPage, 1, true, 1200, 600, false, 410, 580, 1199, 600, 10, 179, 609, true, false, "52%"},
        {-1, 1, true, 1200, 600, false, 410, 580, 1199, 600, 10, 179, 609, true, false, "52%"},
        {kFitToWidth, 1, true, 1000, 700, false, 980, 1386, 1000, 1406, 10, 10, 1010, false, true, "123%"},
        {6 /* 100% */, 1, true, 800, 600, false, 794, 1123, 814, 1143, 10, 10, 824, false, true, "100%"},
        {3 /* 25% */, 1, false, 800, 600, false, 198, 281, 799, 599, 159, 300, 518, false, false, "25%"},
        {kCustom, 12.5, false, 800, 600, false, 9920, 14032, 9940, 14052, 10, 10, 9950, false, true, "1,250%"},
        {99, 3, false, 800, 600, false, 794, 1123, 814, 1143, 10, 10, 824, false, true, "100%"},
        // A view not yet sized: a small positive zoom, never zero or negative.
        {kFitToPage, 1, false, 0, 0, false, 40, 56, 60, 76, 10, 10, 70, false, true, "5%"},
    };
    for (const Case& c : cases) {
        LayoutInput in;
        in.zoomItem = c.item;
        in.zoom = c.zoom;
        in.twoPage = c.twoPage;
        in.clientWidth = c.w;
        in.clientHeight = c.h;
        // A fixed 96 ppi keeps the expected pixel sizes the same on every machine.
        in.screenPpi = 96;
        // Rows with noPrinter leave the paper unset, yet expect the same numbers as the default
        // paper.
        if (!c.noPrinter)
            in.paper = PaperInfo::Default();
        const LayoutResult r = ComputePreviewLayout(in);
        // Names the failing row by item and client size.
        const std::string at = "item " + std::to_string(c.item) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
        EXPECT_EQ(r.pageWidth, c.pageW) << at;
        EXPECT_EQ(r.pageHeight, c.pageH) << at;
        EXPECT_EQ(r.containerWidth, c.contW) << at;
        EXPECT_EQ(r.containerHeight, c.contH) << at;
        EXPECT_EQ(r.pageTop, c.top) << at;
        EXPECT_EQ(r.pageLeft, c.left) << at;
        EXPECT_EQ(r.page2Left, c.left2) << at;
        EXPECT_EQ(r.twoPage, c.two) << at;
        EXPECT_EQ(r.scrollBars, c.bars) << at;
        EXPECT_EQ(r.zoomLabel.toStdString(), c.label) << at;
        // The toolbar's fit buttons show pressed only for the fit-to-page items (kFitToPage and
        // -1) and for kFitToWidth respectively.
        EXPECT_EQ(r.fitPageDown, c.item == kFitToPage || c.item == -1) << at;
        EXPECT_EQ(r.fitWidthDown, c.item == kFitToWidth) << at;
    }
}

TEST(PreviewLayout, ZoomToolBoundsGridAndNavigation)
{
    // Forty zoom-in clicks from 1 must stop between 20 and 30, so zooming in has an upper cap.
    // Eighty zoom-out clicks must end at or below 0.1, but within one 1.5 step of it.
    double z = 1;
    for (int i = 0; i < 40; ++i)
        z = ZoomClick(z, true);
    EXPECT_GE(z, 20);
    EXPECT_LE(z, 30);
    for (int i = 0; i < 80; ++i)
        z = ZoomClick(z, false);
    EXPECT_LE(z, 0.1);
    EXPECT_GE(z, 0.1 / 1.5);
    // A zero in the second argument gives a scroll of 0.
    EXPECT_EQ(CentreScroll(1500, 1000, 500, 400), 550);
    EXPECT_EQ(CentreScroll(1500, 0, 500, 400), 0);

    // A4 at 300 dpi: 8 inch lines across (8.27 in), 21 centimetre lines.
    const auto inches = GridLines(2480, 300, false);
    // 2480 px at 300 dpi is 8.27 in, so 8 inch lines, the first at 300 px. Centimetre lines start
    // at 118, which is 300 / 2.54 cut to a whole pixel. Zero dpi yields no lines at all.
    ASSERT_EQ(inches.size(), 8u);
    EXPECT_EQ(inches.front(), 300);
    const auto cm = GridLines(2480, 300, true);
    ASSERT_EQ(cm.size(), 21u);
    EXPECT_EQ(cm[0], 118);
    EXPECT_TRUE(GridLines(2480, 0, true).empty());

    struct Nav {
        int current, count;
        bool next, prev, go;
        const char* text;
    } navs[] = {{0, 1, false, false, false, "Page 1 of 1"},
                {0, 3, true, false, true, "Page 1 of 3"},
                {2, 3, false, true, true, "Page 3 of 3"},
                {0, 0, false, false, false, "Page 1 of 0"}};
    for (const Nav& n : navs) {
        const PreviewNavigation nav{n.current, n.count};
        EXPECT_EQ(nav.CanNext(), n.next);
        EXPECT_EQ(nav.CanPrev(), n.prev);
        EXPECT_EQ(nav.CanGoTo(), n.go);
        EXPECT_EQ(nav.PageText().toStdString(), n.text);
    }
}

TEST(PreviewPrinting, PageRangesIntoPdf)
{
    App();
    QTemporaryDir dir;
    // The ranges are one-based and inclusive: 2..2 prints one page, and 0..9999 is cut down to the
    // 3 pages that exist.
    const PageSet set = Pages(3);
    struct Case {
        int from, to, pages;
    } cases[] = {{1, 3, 3}, {2, 3, 2}, {2, 2, 1}, {0, 9999, 3}};
    for (const Case& c : cases) {
        // Each range writes its own file, so one case's PDF never counts toward another.
        const QString pdf = dir.filePath(QStringLiteral("out-%1-%2.pdf").arg(c.from).arg(c.to));
        QPrinter printer;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        int decorated = 0;
        // The {} argument is an empty page event. The lambda is the decorator, called with the
        // painter, the page number and a rect, once for each printed page, which the counter
        // checks.
        EXPECT_EQ(PrintPageRange(set, c.from, c.to, printer, {},
                                 [&](QPainter& p, int page, const QRect& r) {
                                     ++decorated;
                                     p.drawText(r, Qt::AlignBottom | Qt::AlignRight,
                                                QStringLiteral("Page %1").arg(page));
                                 }),
                  c.pages);
        EXPECT_EQ(decorated, c.pages);
        // Reading the page count back from the file confirms the pages were really written, not
        // only reported.
        EXPECT_EQ(pellom::browsertest::PdfPageCount(pdf), c.pages) << c.from << ".." << c.to;
    }
}

TEST(PreviewPrinting, CancelStopsAtTheNextPage)
{
    App();
    QTemporaryDir dir;
    const PageSet set = Pages(4);
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("c.pdf")));
    TPrnStatusForm status;
    QStringList labels;
    // The hook runs with the status form. It records the status label on each call, saves a
    // screenshot at page 1, and presses Cancel at page 2.
    status.OnPageHook = [&](TPrnStatusForm& f, int page) {
        labels << f.StatusLabel->text();
        if (page == 1)
            pellom::browsertest::Shot(f, QStringLiteral("print-status"));
        if (page == 2)
            f.CancelButton->click();
    };
    int printed = -1;
    const bool finished =
        status.DoPrint([&](const PageEvent& onPage) { return printed = PrintPageRange(set, 1, 4, printer, onPage); });
    // Cancelling at page 2 stops before that page is printed: DoPrint returns false, one page is
    // counted, and the PDF holds one page.
    EXPECT_FALSE(finished);
    EXPECT_EQ(printed, 1);
    EXPECT_EQ(labels.join('|').toStdString(), "Status|Formating|Page Number 1");
    EXPECT_EQ(pellom::browsertest::PdfPageCount(dir.filePath(QStringLiteral("c.pdf"))), 1);
}

TEST(PreviewForm, ButtonsModesAndScreenshot)
{
    App();
    {
        // In its own block, so the single-page form is destroyed first. With one page every
        // navigation control must be disabled.
        TPreviewForm one(Pages(1), {});
        one.resize(900, 700);
        one.show();
        EXPECT_FALSE(one.NextPageBut->isEnabled());
        EXPECT_FALSE(one.PrevPageBut->isEnabled());
        EXPECT_FALSE(one.PageNumSpeed->isEnabled());
        EXPECT_FALSE(one.LastPageSpeed->isEnabled());
    }
    TPreviewForm form(Pages(3), {});
    form.resize(1000, 760);
    form.show();
    // Lets the show and resize events run so the layout and labels are current before they are
    // checked.
    QApplication::processEvents();
    EXPECT_EQ(form.CurPageLabel->text().toStdString(), "Page 1 of 3");
    EXPECT_TRUE(form.NextPageBut->isEnabled());
    form.NextPageSpeed->click();
    EXPECT_EQ(form.CurPageLabel->text().toStdString(), "Page 2 of 3");
    // Replaces the go-to-page dialog. It receives the zero-based current page (1 after one Next)
    // and the page count, and answers one-based 3, which CurrentPage reports as 2.
    form.AskPage = [](int current, int count) {
        EXPECT_EQ(current, 1);
        EXPECT_EQ(count, 3);
        return 3;
    };
    form.PageNumSpeedClick();
    EXPECT_EQ(form.CurrentPage(), 2);
    EXPECT_FALSE(form.NextPageBut->isEnabled());
    form.FirstPageSpeed->click();

    form.TwoPageBut->click();
    EXPECT_TRUE(form.CurrentLayout().twoPage);
    EXPECT_TRUE(form.PB2->isVisible());
    pellom::browsertest::Shot(form, QStringLiteral("preview-two-pages"));
    // QComboBox::setCurrentIndex does not emit activated, which Qt emits only on user choice, so
    // the test emits it by hand.
    form.ZoomBox->setCurrentIndex(6); // 100%
    emit form.ZoomBox->activated(6);
    // Choosing a fixed zoom leaves two-page mode and checks the one-page button. Two-page then
    // brings the zoom back to fit-to-page.
    EXPECT_FALSE(form.CurrentLayout().twoPage);
    EXPECT_TRUE(form.OnePageBut->isChecked());
    EXPECT_EQ(form.ZoomLabel->text().toStdString(), "100%");
    form.TwoPageBut->click();
    EXPECT_EQ(form.ZoomBox->currentIndex(), int(kFitToPage));
    EXPECT_TRUE(form.CurrentLayout().twoPage);

    // "1" also returns to "Fit To Page", from a fixed zoom too.
    form.ZoomBox->setCurrentIndex(9); // 200%
    emit form.ZoomBox->activated(9);
    form.OnePageBut->click();
    EXPECT_EQ(form.ZoomBox->currentIndex(), int(kFitToPage));
    EXPECT_TRUE(form.FitPageBut->isChecked());
    EXPECT_FALSE(form.CurrentLayout().twoPage);

    // The hint of the object beneath the mouse goes to HintLabel.
    for (QWidget* w : {static_cast<QWidget*>(form.CurPageLabel), form.PB1, static_cast<QWidget*>(form.GridBut)}) {
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(w, &enter);
        EXPECT_EQ(form.HintLabel->text(), w->toolTip());
    }

    // Zooming at a point switches the combo box to the "Custom" entry.
    form.ZoomAt(100, 100, true);
    EXPECT_EQ(form.ZoomBox->currentText().toStdString(), "Custom");
    form.GridBut->setChecked(true);
    QApplication::processEvents();
    pellom::browsertest::Shot(form, QStringLiteral("preview-zoomed-grid"));

    // The Print button prints the chosen range.
    QTemporaryDir dir;
    const QString pdf = dir.filePath(QStringLiteral("p.pdf"));
    // Replaces the print dialog: it directs output to a PDF, picks pages 2 to 3 and returns true
    // to go ahead, so the file must end with 2 pages.
    form.AskPrinter = [&](QPrinter& printer, int& from, int& to) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        from = 2;
        to = 3;
        return true;
    };
    form.PrintButClick();
    EXPECT_EQ(pellom::browsertest::PdfPageCount(pdf), 2);
}

TEST(GoPageForm, EnterTakesTheSelectedNumber)
{
    App();
    TGoPageForm dlg;
    dlg.PageNum->setMaximum(7);
    dlg.PageNum->setValue(3);
    int answer = 0;
    // A zero-delay timer fires only once exec() has started the dialog's modal loop, so the
    // widgets are live when the keys arrive.
    QTimer::singleShot(0, &dlg, [&] {
        auto* edit = dlg.PageNum->findChild<QLineEdit*>();
        ASSERT_TRUE(edit);
        // Entering the number selects it, so typing replaces it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return edit->selectedText() == QLatin1String("3"); }, 20000));
        pellom::browsertest::Shot(dlg, QStringLiteral("gopage"));
        QTest::keyClicks(edit, QStringLiteral("6"));
        QTest::keyClick(edit, Qt::Key_Return);
    });
    // Return accepts the dialog, so the spin box's value, 6, is read as the answer.
    if (dlg.exec() == QDialog::Accepted)
        answer = dlg.PageNum->value();
    EXPECT_EQ(answer, 6);
}
