/*
 * Wraps QPlainTextEdit with line-and-column access to the caret and to the first visible line,
 * scroll signals, and coloured appends. TLVRichEditor adds a highlighter that asks KeywordSpan,
 * using the editor's Statements, where each line's keyword lies, and it also emits a paste signal.
 */
#include "views/richedit.h"

#include "views/core/richeditlogic.h"

#include <QScrollBar>
#include <QTextBlock>

namespace pellom {

LVRichEdit::LVRichEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { emit OnHScroll(); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { emit OnVScroll(); });
}

int LVRichEdit::CurrentLine() const
{
    // Lines are text blocks, so both values are zero-based; the column counts characters within
    // the line.
    return textCursor().blockNumber();
}

int LVRichEdit::CurrentPosition() const
{
    return textCursor().positionInBlock();
}

int LVRichEdit::TopLine() const
{
    // A plain-text edit scrolls by whole lines: the bar's value is the first visible line.
    return verticalScrollBar()->value();
}

int LVRichEdit::LineCount() const
{
    return document()->blockCount();
}

void LVRichEdit::SetCurrentLine(int line)
{
    const QTextBlock block = document()->findBlockByNumber(ClampLine(line, LineCount()));
    QTextCursor c(block);
    // The caret lands at the line's start, which drops the column, so set the column after this.
    setTextCursor(c);
}

void LVRichEdit::SetCurrentPosition(int column)
{
    QTextCursor c = textCursor();
    const QTextBlock block = c.block();
    // A block's length counts its line separator, hence the minus one: for "abc" (length 4) the
    // column reaches 3, just after the c.
    c.setPosition(block.position() + ClampColumn(column, block.length() - 1));
    setTextCursor(c);
}

void LVRichEdit::SetTopLine(int line)
{
    verticalScrollBar()->setValue(ClampLine(line, LineCount()));
}

void LVRichEdit::AppendColoredLine(const QString& text, const QColor& color)
{
    QTextCharFormat format;
    format.setForeground(color);
    QTextCursor c(document());
    c.movePosition(QTextCursor::End);
    // A new block follows only existing text, so the first line leaves no empty line above it; the
    // separate cursor leaves the user's caret alone.
    if (!document()->isEmpty())
        c.insertBlock();
    c.insertText(text, format);
}

TKeywordHighlighter::TKeywordHighlighter(TLVRichEditor* editor, QTextDocument* document)
    : QSyntaxHighlighter(document), editor_(editor)
{ }

void TKeywordHighlighter::highlightBlock(const QString& text)
{
    const std::string line = text.toStdString();
    const auto span = KeywordSpan(line, editor_->Statements);
    if (!span)
        return;
    // Byte offsets of the UTF-8 line back to characters.
    const int start = QString::fromStdString(line.substr(0, static_cast<size_t>(span->start))).size();
    const int length =
        QString::fromStdString(line.substr(static_cast<size_t>(span->start), static_cast<size_t>(span->length))).size();
    QTextCharFormat format;
    format.setForeground(Qt::blue);
    format.setFontWeight(QFont::Bold);
    setFormat(start, length, format);
}

TLVRichEditor::TLVRichEditor(QWidget* parent)
    : LVRichEdit(parent), highlighter_(new TKeywordHighlighter(this, document()))
{ }

void TLVRichEditor::HighlightAll()
{
    ContentChanged = true;
    highlighter_->rehighlight();
}

void TLVRichEditor::Refresh()
{
    ContentChanged = true;
    // The line is set before the column because SetCurrentLine resets the column, and the top line
    // goes last because moving the caret can scroll the view.
    const int line = CurrentLine(), column = CurrentPosition(), top = TopLine();
    HighlightAll();
    SetCurrentLine(line);
    SetCurrentPosition(column);
    SetTopLine(top);
}

void TLVRichEditor::insertFromMimeData(const QMimeData* source)
{
    LVRichEdit::insertFromMimeData(source);
    // Emitted after the base class has inserted the text, so handlers see the pasted content.
    emit OnPaste();
}

} // namespace pellom
