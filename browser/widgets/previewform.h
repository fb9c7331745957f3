// TPreviewForm: the pages of a document at a chosen zoom, one or two side
// by side, with grid, zoom and hand tools, navigation and printing. The
// layout and drawing decisions live in browser/previewlayout.h.
#pragma once
#include "browser/previewlayout.h"

#include <QDialog>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QPrinter;
class QScrollArea;
class QToolButton;
class QPushButton;

namespace pellom::browser {

class PreviewPageBox;

class TPreviewForm : public QDialog {
    Q_OBJECT
public:
    TPreviewForm(PageSet pages, PageDecoration decoration, QWidget* parent = nullptr);
    ~TPreviewForm() override;

    // Renders through the print-status dialog; null when cancelled.
    static std::unique_ptr<TPreviewForm> Create(QWidget* parent, const std::function<PageSet(const PageEvent&)>& render,
                                                PageDecoration decoration, bool& cancelled);

    void ShowPage(int n);
    void UpdatePageButtons();
    void Layout();
    // Prints pages from..to (1-based) on printer through the status dialog;
    // false when cancelled.
    bool PrintRange(QPrinter& printer, int from, int to);
    // The print dialog; replaceable so tests print to a PDF file.
    std::function<bool(QPrinter&, int& from, int& to)> AskPrinter;
    // The go-to-page dialog's answer (1-based, 0 = cancelled); replaceable.
    std::function<int(int current, int count)> AskPage;
    // Why a print did not start (a message box; tests record it).
    std::function<void(const QString&)> ShowError;

    const PageSet& Pages() const { return pages_; }
    int CurrentPage() const { return nav_.current; }
    double Zoom() const { return zoom_; }
    const LayoutResult& CurrentLayout() const { return layout_; }
    QScrollArea* ScrollBox1 = nullptr;
    QComboBox* ZoomBox = nullptr;
    QComboBox* UnitsBox = nullptr;
    QToolButton *FitPageBut = nullptr, *FitWidthBut = nullptr, *GridBut = nullptr, *ZoomCursorBut = nullptr,
                *HandCursorBut = nullptr, *OnePageBut = nullptr, *TwoPageBut = nullptr;
    QPushButton *PrintBut = nullptr, *PrevPageBut = nullptr, *NextPageBut = nullptr, *CloseBut = nullptr;
    QToolButton *FirstPageSpeed = nullptr, *PrevPageSpeed = nullptr, *NextPageSpeed = nullptr, *LastPageSpeed = nullptr,
                *PageNumSpeed = nullptr;
    QLabel *CurPageLabel = nullptr, *ZoomLabel = nullptr, *HintLabel = nullptr;
    QWidget *PB1 = nullptr, *PB2 = nullptr; // the page boxes

    // Zoom tool click at (x, y) of the first page box.
    void ZoomAt(int x, int y, bool leftButton);
    void PrintButClick();
    void PageNumSpeedClick();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    friend class PreviewPageBox;
    void ZoomBoxChange();
    void GoTo(int page);

    PageSet pages_;
    PageDecoration decoration_;
    PreviewNavigation nav_;
    double zoom_ = 1.0;
    LayoutResult layout_;
    QWidget* container_ = nullptr;
    QPoint dragStart_;
    bool dragging_ = false;
};

} // namespace pellom::browser
