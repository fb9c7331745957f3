/*
 * Runs a rendering or printing job from a zero-delay timer inside the dialog's own exec loop, so
 * the dialog is up while the job works. The job calls back at every page through PageEventHandler,
 * which updates the label, processes pending events so Cancel can be clicked, and reports
 * cancellation through the shared PrintStatus. DoPrintOn checks the printer before starting and
 * turns a negative result from the job into an error message.
 */
#include "browser/widgets/prnstatusform.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace pellom::browser {

TPrnStatusForm::TPrnStatusForm(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("PrnStatusForm"));
    auto* box = new QVBoxLayout(this);
    StatusLabel = new QLabel(QStringLiteral("Status"));
    StatusLabel->setAlignment(Qt::AlignCenter);
    StatusLabel->setMinimumWidth(220);
    box->addWidget(StatusLabel);
    CancelButton = new QPushButton(QStringLiteral("Cancel"));
    box->addWidget(CancelButton, 0, Qt::AlignHCenter);
    // Escape rejects a QDialog on its own; the job must see it as Cancel.
    connect(CancelButton, &QPushButton::clicked, this, [this] { status_.Cancel(); });
}

bool TPrnStatusForm::PageEventHandler(int page)
{
    if (OnPageHook)
        OnPageHook(*this, page);
    // When status_.OnPage answers true, the job gets true at once, with no label update and no
    // event processing.
    if (status_.OnPage(page))
        return true;
    StatusLabel->setText(status_.Label());
    // repaint rather than update, because the job holds the event loop until processEvents below.
    StatusLabel->repaint();
    // Lets a click on Cancel arrive between two pages.
    QCoreApplication::processEvents();
    return status_.Cancelled();
}

bool TPrnStatusForm::Run(const std::function<void()>& work)
{
    // The timer fires once exec has started, so the job runs with the dialog shown; done then ends
    // exec, with Rejected when cancelled.
    QTimer::singleShot(0, this, [this, work] {
        work();
        done(status_.Cancelled() ? QDialog::Rejected : QDialog::Accepted);
    });
    exec();
    return !status_.Cancelled();
}

bool TPrnStatusForm::DoPreview(const Renderer& render, PageSet& out)
{
    return Run([&] { out = render([this](int page) { return PageEventHandler(page); }); });
}

bool TPrnStatusForm::DoPrint(const Printer& print)
{
    return Run([&] { print([this](int page) { return PageEventHandler(page); }); });
}

namespace {

// Why printing on printer can't start; empty when it can.
QString PrintStartProblem(const QPrinter& printer)
{
    // A PDF target needs only a file name; a printer target needs a name and a valid printer.
    if (printer.outputFormat() == QPrinter::PdfFormat)
        return printer.outputFileName().isEmpty() ? QStringLiteral("No file was chosen to print to.") : QString();
    if (printer.printerName().isEmpty())
        return QStringLiteral("No printer is installed. Choose \"Print to File (PDF)\" to print into a file.");
    if (!printer.isValid())
        return QStringLiteral("The printer \"%1\" is not available.").arg(printer.printerName());
    return {};
}

} // namespace

bool TPrnStatusForm::DoPrintOn(QPrinter& printer, const Printer& print, QString& error)
{
    error = PrintStartProblem(printer);
    if (!error.isEmpty())
        return false;
    int printed = 0;
    // printed keeps print's return value so a failed start (negative) can be told apart from a
    // cancel.
    const bool done = DoPrint([&](const PageEvent& onPage) { return printed = print(onPage); });
    if (printed < 0) {
        const QString where = printer.outputFormat() == QPrinter::PdfFormat ? printer.outputFileName()
                                                                             : printer.printerName();
        error = QStringLiteral("Printing could not start on \"%1\".").arg(where);
        return false;
    }
    return done;
}

void PreparePrintDialog(QPrintDialog& dialog, int lastPage, int toPage)
{
    // max(1, …) keeps the dialog's range valid when there are no pages.
    dialog.setMinMax(1, std::max(1, lastPage));
    dialog.setFromTo(1, std::max(1, toPage));
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, true);
    dialog.setOption(QAbstractPrintDialog::PrintToFile, true);
}

} // namespace pellom::browser
