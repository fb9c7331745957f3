/*
 * Turns each print page event into the status label, or stops the job once cancelled.
 */
#include "browser/printstatus.h"

namespace pellom::browser {

bool PrintStatus::OnPage(int page)
{
    if (cancelled_)
        return true;
    label_ = page == 0 ? QStringLiteral("Formating") : QStringLiteral("Page Number %1").arg(page);
    return false;
}

} // namespace pellom::browser
