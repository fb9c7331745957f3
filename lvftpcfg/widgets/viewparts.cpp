/*
 * Builds the small widgets and layouts the views share. Each widget is created with the given
 * parent, which owns it, while each returned layout still has to be added by the caller.
 * ReportError passes an exception's text to the current Prompter, so errors appear however that
 * prompter shows them.
 */
#include "lvftpcfg/widgets/viewparts.h"

#include <QAbstractItemView>

#include "lvftpcfg/prompter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace pellom::viewparts {

QLabel* Header(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->setStyleSheet("QLabel { background: #2b4a7a; color: white; padding: 6px; }");
    return l;
}

QPushButton* Tool(const QString& text, const QString& tip, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setToolTip(tip);
    return b;
}

void ShowGridLines(QAbstractItemView* view)
{
    view->setStyleSheet("QTreeView::item { border-right: 1px solid #d0d0d0; border-bottom: 1px solid #d0d0d0; }"
                        "QTreeView::item:selected { background: palette(highlight); color: palette(highlighted-text); }");
}

void ReportError(const std::exception& e)
{
    CurrentPrompter().ShowError(e.what());
}

void AddToolHeader(QVBoxLayout* column, QWidget* owner, const QString& title,
                   std::initializer_list<QPushButton*> leading, std::initializer_list<QPushButton*> trailing)
{
    column->addWidget(Header(title, owner));
    auto* tools = new QHBoxLayout;
    for (auto* b : leading)
        tools->addWidget(b);
    tools->addStretch();
    for (auto* b : trailing)
        tools->addWidget(b);
    column->addLayout(tools);
}

QLabel* WarningLabel(QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setWordWrap(true);
    l->setStyleSheet("QLabel { color: #a00000; }");
    return l;
}

// The two buttons come back through the reference arguments so the caller can connect them; the
// trailing stretch keeps them at the left.
QHBoxLayout* CheckAllRow(QWidget* page, QPushButton*& all, QPushButton*& none)
{
    all = new QPushButton("Check all.", page);
    none = new QPushButton("Uncheck all.", page);
    auto* row = new QHBoxLayout;
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch();
    return row;
}

QHBoxLayout* OkCancelRow(QWidget* owner, QPushButton*& ok, QPushButton*& cancel)
{
    ok = new QPushButton("OK", owner);
    cancel = new QPushButton("Cancel", owner);
    auto* row = new QHBoxLayout;
    // The stretch comes first here, pushing OK and Cancel to the right end.
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

ListTools MakeListTools(const QString& item, QWidget* owner)
{
    return {Tool("New", "New " + item, owner), Tool("Edit", "Edit " + item, owner),
            Tool("Remove", "Remove " + item, owner), Tool("\u25B2", "Move up", owner),
            Tool("\u25BC", "Move down", owner)};
}

void EnableMoves(const ListTools& t, bool movable, int index, int count)
{
    // index is the current row, or -1 for none. With count 3: index 0 enables only Down, index 2
    // only Up, and index -1 neither. A list that isn't movable disables both.
    t.btnUp->setEnabled(movable && index > 0);
    t.btnDown->setEnabled(movable && index >= 0 && index + 1 < count);
}

} // namespace pellom::viewparts
