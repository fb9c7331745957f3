/*
 * Runs a preview or print job inside the dialog's own modal loop. Run queues the job to start once
 * exec() is running, the job calls PageEventHandler at each page, and that handler updates the
 * label, lets pending events through so Cancel can be pressed, and tells the job whether to stop.
 */
#include "config/browser/widgets/prnstatusform.h"

#include <QCoreApplication>
#include <QLabel>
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

// A true result from status_.OnPage returns true at once, skipping the label and event pump;
// otherwise the result is whether the job was cancelled.
bool TPrnStatusForm::PageEventHandler(int page)
{
    if (OnPageHook)
        OnPageHook(*this, page);
    if (status_.OnPage(page))
        return true;
    StatusLabel->setText(status_.Label());
    StatusLabel->repaint();
    // Lets a click on Cancel arrive between two pages.
    QCoreApplication::processEvents();
    return status_.Cancelled();
}

bool TPrnStatusForm::Run(const std::function<void()>& work)
{
    // The zero-delay timer starts work inside exec()'s event loop, and its done() call is what
    // ends that loop.
    QTimer::singleShot(0, this, [this, work] {
        work();
        done(status_.Cancelled() ? QDialog::Rejected : QDialog::Accepted);
    });
    exec();
    return !status_.Cancelled();
}

bool TPrnStatusForm::DoPreview(const Renderer& render, PageSet& out)
{
    // The references captured here stay valid because Run returns only after exec() has ended.
    return Run([&] { out = render([this](int page) { return PageEventHandler(page); }); });
}

bool TPrnStatusForm::DoPrint(const Printer& print)
{
    return Run([&] { print([this](int page) { return PageEventHandler(page); }); });
}

} // namespace pellom::browser
