// A single-line edit for numbers: right-aligned, any typing accepted (the
// reader converts with a default, StrToIntDef).
#pragma once
#include <QLineEdit>

namespace pellom {

class TNumbersEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TNumbersEdit(QWidget* parent = nullptr) : QLineEdit(parent) { setAlignment(Qt::AlignRight); }
};

} // namespace pellom
