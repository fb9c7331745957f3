// Pieces the thin views share: text conversions, the page header, tool
// buttons, running a form's handler, and the button rows of the editors.
#pragma once
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QString>

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

class QAbstractItemView;

namespace pellom::viewparts {

inline QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

inline std::string S(const QString& s)
{
    return s.toStdString();
}

// The bold white-on-blue header over a page or a column.
QLabel* Header(const QString& text, QWidget* parent);
QPushButton* Tool(const QString& text, const QString& tip, QWidget* parent);
// Grid lines between the cells of a report view. A style sheet that draws
// the items draws their selected state too: without one, the selected
// row's text would not be drawn.
void ShowGridLines(QAbstractItemView* view);

// Shows the message of what a form's handler throws in an error box.
void ReportError(const std::exception& e);

template <typename F>
void ShowErrors(F&& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        ReportError(e);
    }
}

// The header of a list column with a row of tool buttons under it; the
// trailing ones stand at the right end of the row.
void AddToolHeader(QVBoxLayout* column, QWidget* owner, const QString& title,
                   std::initializer_list<QPushButton*> leading, std::initializer_list<QPushButton*> trailing = {});

// A red, wrapping label telling why a list is left as it is.
QLabel* WarningLabel(QWidget* parent);

// "Check all." and "Uncheck all." at the left of a row.
QHBoxLayout* CheckAllRow(QWidget* page, QPushButton*& all, QPushButton*& none);

// OK and Cancel at the right of a row.
QHBoxLayout* OkCancelRow(QWidget* owner, QPushButton*& ok, QPushButton*& cancel);

// The tool buttons of an ordered list editor (events, plug-ins).
struct ListTools {
    QPushButton *btnNew = nullptr, *btnEdit = nullptr, *btnRemove = nullptr, *btnUp = nullptr, *btnDown = nullptr;
};
// Tips name the item: "New <item>", "Edit <item>", "Remove <item>".
ListTools MakeListTools(const QString& item, QWidget* owner);
// Up and down are usable on a movable list with a row above or below the current one.
void EnableMoves(const ListTools& t, bool movable, int index, int count);

using Runner = std::function<void(const std::function<void()>&)>;

// Wires an ordered list editor's buttons to its form's handlers; New and
// Edit put the cursor in the name edit.
template <typename Form>
void ConnectListEditor(QWidget* view, Form& form, const Runner& run, const ListTools& t, QListWidget* list,
                       QPushButton* ok, QPushButton* cancel, QLineEdit* name)
{
    auto edit = [&form, run, name](void (Form::*handler)()) {
        return [&form, run, name, handler] {
            run([&form, handler] { (form.*handler)(); });
            name->setFocus();
            name->selectAll();
        };
    };
    auto click = [&form, run](void (Form::*handler)()) {
        return [&form, run, handler] { run([&form, handler] { (form.*handler)(); }); };
    };
    QObject::connect(t.btnNew, &QPushButton::clicked, view, edit(&Form::btnNewClick));
    QObject::connect(t.btnEdit, &QPushButton::clicked, view, edit(&Form::btnEditClick));
    QObject::connect(list, &QListWidget::itemDoubleClicked, view, edit(&Form::btnEditClick));
    QObject::connect(t.btnRemove, &QPushButton::clicked, view, click(&Form::btnRemoveClick));
    QObject::connect(t.btnUp, &QPushButton::clicked, view, click(&Form::SpeedButton1Click));
    QObject::connect(t.btnDown, &QPushButton::clicked, view, click(&Form::SpeedButton2Click));
    QObject::connect(ok, &QPushButton::clicked, view, click(&Form::btnOkClick));
    QObject::connect(cancel, &QPushButton::clicked, view, click(&Form::btnCancelClick));
}

} // namespace pellom::viewparts
