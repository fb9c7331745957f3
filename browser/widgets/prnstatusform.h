// TPrnStatusForm: runs the building of a preview or a print job inside its
// own modal loop, shows the page being formatted and lets the user cancel.
#pragma once
#include "browser/previewlayout.h"
#include "browser/printstatus.h"

#include <QDialog>
#include <functional>

class QLabel;
class QPrintDialog;
class QPrinter;
class QPushButton;

namespace pellom::browser {

class TPrnStatusForm : public QDialog {
    Q_OBJECT
public:
    explicit TPrnStatusForm(QWidget* parent = nullptr);

    using Renderer = std::function<PageSet(const PageEvent&)>;
    using Printer = std::function<int(const PageEvent&)>;
    // Builds the preview pages; returns false when cancelled.
    bool DoPreview(const Renderer& render, PageSet& out);
    // Prints through print (which calls the page event); false when cancelled.
    bool DoPrint(const Printer& print);
    // The same on printer; false when cancelled or when printing could not
    // start, with error saying why (print returns -1 when it couldn't).
    bool DoPrintOn(QPrinter& printer, const Printer& print, QString& error);

    QLabel* StatusLabel = nullptr;
    QPushButton* CancelButton = nullptr;
    // Tests press Cancel from here (called at every page event).
    std::function<void(TPrnStatusForm&, int page)> OnPageHook;

protected:
    // Escape and the close box count as Cancel; the job ends the dialog.
    void reject() override { status_.Cancel(); }

private:
    bool Run(const std::function<void()>& work);
    bool PageEventHandler(int page);
    PrintStatus status_;
};

// A print dialog for pages 1..lastPage with a page range of its own and
// Qt's other choices kept (printing to a PDF file among them).
void PreparePrintDialog(QPrintDialog& dialog, int lastPage, int toPage);

} // namespace pellom::browser
