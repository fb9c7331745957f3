/*
 * Turns a document's bytes into text. DecodeDocument tries each source of an encoding in turn: a
 * byte-order mark, the given charset, zero-byte sniffing for unmarked UTF-16, a <meta> charset for
 * HTML, and finally UTF-8 with windows-1252 and Latin-1 behind it. A step runs only while no
 * earlier one has produced non-null text, and DecodeWith reports a charset it cannot use by
 * returning a null string. CharsetOf reads a Content-Type value on its own, and CleanTitle cleans
 * text already decoded.
 */
#include "browser/html/pagetext.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace pellom::html {

namespace {

enum class Utf16 { No, LE, BE };

// UTF-16 without a byte-order mark: text of a page in it starts with ASCII
// markup, every other byte zero.
Utf16 SniffUtf16(const QByteArray& data)
{
    // n is even and at most 64, so zeros are counted over whole byte pairs. With 64 bytes, pairs
    // is 32 and 32 * 9 = 288, so LE needs at least 29 zero odd bytes and no zero even byte.
    const qsizetype n = std::min<qsizetype>(data.size() & ~qsizetype(1), 64);
    if (n < 4)
        return Utf16::No;
    int zeroEven = 0, zeroOdd = 0;
    for (qsizetype i = 0; i < n; ++i)
        if (data[i] == 0)
            ++(i % 2 ? zeroOdd : zeroEven);
    const int pairs = int(n / 2);
    if (zeroOdd * 10 >= pairs * 9 && zeroEven == 0)
        return Utf16::LE;
    if (zeroEven * 10 >= pairs * 9 && zeroOdd == 0)
        return Utf16::BE;
    return Utf16::No;
}

QString MetaCharset(const QByteArray& data)
{
    static const QRegularExpression meta(QStringLiteral("<meta[^>]*charset\\s*=\\s*[\"']?\\s*([A-Za-z0-9._:-]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    // fromLatin1 maps each byte to one character, so the pattern reads the first 1024 bytes
    // whatever their real encoding.
    return meta.match(QString::fromLatin1(data.left(1024))).captured(1);
}

bool IsUtf16Label(const QString& charset)
{
    return charset.startsWith(QLatin1String("utf-16"), Qt::CaseInsensitive) ||
           charset.compare(QLatin1String("utf16"), Qt::CaseInsensitive) == 0 ||
           charset.compare(QLatin1String("ucs-2"), Qt::CaseInsensitive) == 0 ||
           charset.compare(QLatin1String("unicode"), Qt::CaseInsensitive) == 0;
}

QString DecodeWith(const QByteArray& data, const QString& charset, Utf16 order)
{
    // A sniffed byte order wins over the label, even a label naming another charset. An unmarked
    // UTF-16 label gives LE unless it ends in "be".
    if (IsUtf16Label(charset) || order != Utf16::No) {
        if (order == Utf16::No)
            order = charset.endsWith(QLatin1String("be"), Qt::CaseInsensitive) ? Utf16::BE : Utf16::LE;
        QStringDecoder dec(order == Utf16::BE ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
        return dec.decode(data);
    }
    // Pages labelled Latin-1 or ASCII are Windows-1252 in practice.
    QString name = charset.trimmed().toLower();
    if (name == QLatin1String("iso-8859-1") || name == QLatin1String("latin1") || name == QLatin1String("us-ascii") ||
        name == QLatin1String("ascii") || name == QLatin1String("iso8859-1"))
        name = QStringLiteral("windows-1252");
    // An unknown name gives an invalid decoder and a null result, which DecodeDocument treats as
    // undecided.
    QStringDecoder dec(name.toLatin1().constData());
    if (!dec.isValid())
        return {};
    return dec.decode(data);
}

} // namespace

QString DecodeDocument(const QByteArray& data, const QString& charset, bool html)
{
    QString text;
    // The mark is cut off before decoding so it does not reach the text.
    if (data.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(data.mid(3));
    } else if (data.startsWith("\xFF\xFE")) {
        text = DecodeWith(data.mid(2), {}, Utf16::LE);
    } else if (data.startsWith("\xFE\xFF")) {
        text = DecodeWith(data.mid(2), {}, Utf16::BE);
    } else {
        bool decided = false;
        const Utf16 sniffed = SniffUtf16(data);
        if (!charset.trimmed().isEmpty()) {
            text = DecodeWith(data, charset, sniffed);
            // Empty input counts as decided even when its text is null, so it does not fall
            // through to the later guesses.
            decided = !text.isNull() || data.isEmpty();
        }
        if (!decided && sniffed != Utf16::No) {
            text = DecodeWith(data, {}, sniffed);
            decided = true;
        }
        if (!decided && html) {
            const QString meta = MetaCharset(data);
            // A <meta> that can be read this way isn't UTF-16 itself.
            if (!meta.isEmpty() && !IsUtf16Label(meta) &&
                meta.compare(QLatin1String("utf-8"), Qt::CaseInsensitive) != 0) {
                text = DecodeWith(data, meta, Utf16::No);
                decided = !text.isNull();
            }
        }
        if (!decided) {
            QStringDecoder utf8(QStringDecoder::Utf8);
            text = utf8.decode(data);
            // Invalid UTF-8 is read as windows-1252. If that decoder is unavailable the text is
            // null and Latin-1 is used, which maps every byte.
            if (utf8.hasError())
                text = DecodeWith(data, QStringLiteral("windows-1252"), Utf16::No);
            if (text.isNull())
                text = QString::fromLatin1(data);
        }
    }
    text.replace(QChar(0), QChar(QChar::ReplacementCharacter));
    return text;
}

QString CharsetOf(const QString& contentType)
{
    const QStringList parts = contentType.split(QLatin1Char(';'));
    // parts[0] is the media type, so parameters start at 1, and the first charset parameter wins.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString part = parts[i].trimmed();
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        if (eq < 0 || part.left(eq).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive) != 0)
            continue;
        QString value = part.mid(eq + 1).trimmed();
        // Quotes are removed only when they match at both ends: "'UTF-8" keeps its quote.
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2).trimmed();
        return value;
    }
    return {};
}

QString CleanTitle(const QString& title)
{
    QString out;
    out.reserve(title.size());
    for (const QChar c : title) {
        const char16_t u = c.unicode();
        const bool bidi = u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
                          (u >= 0x2066 && u <= 0x2069);
        if (bidi || u == 0xFEFF || u == 0x7F || (u >= 0x80 && u <= 0x9F))
            continue;
        if (u < 0x20 || u == 0x2028 || u == 0x2029)
            out += QLatin1Char(' ');
        else
            out += c;
    }
    return out.simplified();
}

} // namespace pellom::html
