/*
 * Builds the page-number dialog: one spin box and OK and Cancel buttons that accept or reject it,
 * so the caller reads PageNum after exec.
 */
#include "browser/widgets/gopageform.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>

namespace pellom::browser {

TGoPageForm::TGoPageForm(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Go to Page Number"));
    auto* form = new QFormLayout(this);
    PageNum = new QSpinBox;
    // Only the lower bound is set here; QSpinBox keeps its default upper bound of 99 unless the
    // caller changes it.
    PageNum->setMinimum(1);
    form->addRow(QStringLiteral("Page"), PageNum);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true); // Enter presses OK
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // With focus and the text selected, typed digits replace the shown number at once.
    PageNum->setFocus();
    PageNum->selectAll();
}

} // namespace pellom::browser
