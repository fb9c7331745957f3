// A document's bytes as text, and a title fit for a window caption.
#pragma once
#include <QByteArray>
#include <QString>

namespace pellom::html {

// The document's text. A byte-order mark decides first, then the charset
// the response named (charset, may be empty), then for HTML a <meta>
// charset near the top; UTF-16 without a mark is recognised by its zero
// bytes. Otherwise UTF-8 when the bytes are valid UTF-8, else Latin-1.
// NUL characters become U+FFFD: they would end the document.
QString DecodeDocument(const QByteArray& data, const QString& charset, bool html);

// The charset parameter of a Content-Type value ("text/html;
// charset=UTF-16" gives "UTF-16"); empty when it names none.
QString CharsetOf(const QString& contentType);

// A title as a window shows it: without bidirectional controls (which
// would turn the caption around) or other control characters, runs of
// blanks as one.
QString CleanTitle(const QString& title);

} // namespace pellom::html
