// The print-status dialog's behaviour: the label text for each page event,
// the cancelled flag that stops the job at the next page.
#pragma once
#include <QString>

namespace pellom::browser {

class PrintStatus {
public:
    // Page event: returns true (stop) once cancelled; otherwise Label()
    // becomes "Page Number <n>", or "Formating" for page 0.
    bool OnPage(int page);
    void Cancel() { cancelled_ = true; }
    bool Cancelled() const { return cancelled_; }
    QString Label() const { return label_; }

private:
    bool cancelled_ = false;
    QString label_ = QStringLiteral("Status");
};

} // namespace pellom::browser
