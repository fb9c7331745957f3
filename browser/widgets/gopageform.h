// TGoPageForm: asks for a page number (1 .. maximum).
#pragma once
#include <QDialog>

class QSpinBox;

namespace pellom::browser {

class TGoPageForm : public QDialog {
    Q_OBJECT
public:
    explicit TGoPageForm(QWidget* parent = nullptr);
    QSpinBox* PageNum = nullptr;
};

} // namespace pellom::browser
