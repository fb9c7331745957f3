// Rich-edit log views on a plain-text edit: LVRichEdit reports scrolling and
// places the caret by line and column; TLVRichEditor highlights the keyword
// that a line starts with and reports pastes.
#pragma once
#include <QPlainTextEdit>
#include <QSyntaxHighlighter>
#include <set>
#include <string>

namespace pellom {

class LVRichEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LVRichEdit(QWidget* parent = nullptr);

    int CurrentLine() const;
    int CurrentPosition() const;
    int TopLine() const;
    int LineCount() const;
    void SetCurrentLine(int line);
    void SetCurrentPosition(int column);
    void SetTopLine(int line);

    // Adds one line in a colour (the referer view).
    void AppendColoredLine(const QString& text, const QColor& color);

signals:
    void OnHScroll();
    void OnVScroll();
};

class TLVRichEditor;

class TKeywordHighlighter : public QSyntaxHighlighter {
public:
    TKeywordHighlighter(TLVRichEditor* editor, QTextDocument* document);

protected:
    void highlightBlock(const QString& text) override;

private:
    TLVRichEditor* editor_;
};

class TLVRichEditor : public LVRichEdit {
    Q_OBJECT
public:
    explicit TLVRichEditor(QWidget* parent = nullptr);

    bool ContentChanged = false;
    // Keywords in lower case.
    std::set<std::string> Statements;

    void HighlightAll();
    // ContentChanged := true; highlights everything and keeps the caret and
    // the first visible line.
    void Refresh();

signals:
    void OnPaste();

protected:
    void insertFromMimeData(const QMimeData* source) override;

private:
    TKeywordHighlighter* highlighter_;
};

} // namespace pellom
