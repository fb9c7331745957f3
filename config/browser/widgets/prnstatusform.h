// TPrnStatusForm: runs the building of a preview or a print job inside its
// own modal loop, shows the page being formatted and lets the user cancel.
#pragma once
#include "config/browser/previewlayout.h"
#include "config/browser/printstatus.h"

#include <QDialog>
#include <functional>

class QLabel;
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

} // namespace pellom::browser
