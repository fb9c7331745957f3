/*
 * Builds an Internet mail message with MIME parts from a message model (sender, recipients,
 * subject, extra headers, body lines, attachments) and writes it to a QIODevice or a TmsStream.
 * SaveToStream rewinds the target and runs a TmsMessageEncoder, whose Execute asks GetContentType
 * for the top-level type, writes the headers, then either a single text part or a multipart body
 * with base64, quoted-printable or 7-bit attachments. Init computes the joined body text and two
 * flags (non-ASCII, a line of 256 bytes or more), which decide both the charset and the transfer
 * encoding wherever the body is written. All output passes through Put into a buffer flushed at 64
 * KiB and once more at the end of Execute.
 */
#include "net/mimemessage.h"
#include "common/fields.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimeZone>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace pellom {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    // A prefix longer than the string never matches; the comparison ignores case through SameText.
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool IsControl(unsigned char c)
{
    // Only C0 controls and DEL count; bytes of 128 and above are not controls, so UTF-8 text
    // passes through untouched.
    return c < 32 || c == 127;
}

bool IsAscii(std::string_view s)
{
    // The cast matters: bytes of 128 and above are negative as plain char and would otherwise pass
    // as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

// Cut at 255 bytes without splitting a UTF-8 sequence (the model's texts are
// at most 255 characters long).
std::string Cut255(std::string_view s)
{
    if (s.size() <= 255)
        return std::string(s);
    size_t n = 255;
    // Steps back while the byte at the cut is a continuation byte (10xxxxxx), so the cut lands
    // before a lead byte; with a 3-byte character at 254..256, s[255] is a continuation, n becomes
    // 254 and 254 bytes are kept.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return std::string(s.substr(0, n));
}

// Control characters (CR and LF above all) never reach a header.
std::string ReplaceControls(std::string_view s, char with, bool keepEsc = false)
{
    std::string r(s);
    for (char& c : r) {
        unsigned char u = static_cast<unsigned char>(c);
        // keepEsc is used only by the ISO-2022-JP header branches, whose text carries ESC
        // sequences that must survive.
        if (IsControl(u) && !(keepEsc && u == 27))
            c = with;
    }
    return r;
}

// Address text inside "<...>": control characters removed.
std::string CleanAddress(std::string_view s)
{
    std::string r;
    // The cut comes first, so the result can be shorter than 255 bytes once controls are dropped.
    for (char c : Cut255(s))
        if (!IsControl(static_cast<unsigned char>(c)))
            r += c;
    return r;
}

std::string BaseName(const std::string& path)
{
    // Only '/' counts as a separator; a name without one is returned whole.
    auto p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// Splits text into chunks of at most maxBytes without splitting UTF-8
// sequences.
std::vector<std::string_view> Utf8Chunks(std::string_view s, size_t maxBytes)
{
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t n = std::min(maxBytes, s.size() - pos);
        // The last chunk is never adjusted; earlier chunks step back to a lead byte. With maxBytes
        // 45 and a 2-byte character at 44..45, s[45] is a continuation byte, so the chunk ends at
        // 44 bytes.
        if (pos + n < s.size()) {
            size_t m = n;
            while (m > 0 && (static_cast<unsigned char>(s[pos + m]) & 0xC0) == 0x80)
                --m;
            // If stepping back reaches 0 (a run of continuation bytes as long as the chunk), the
            // full maxBytes chunk is taken so the loop still advances.
            if (m > 0)
                n = m;
        }
        out.push_back(s.substr(pos, n));
        pos += n;
    }
    return out;
}

// RFC 2047 "B" encoded words, each at most 75 characters.
std::vector<std::string> EncodedWords(std::string_view text)
{
    std::vector<std::string> words;
    // 45 bytes give 60 Base64 characters, plus the 12 of "=?utf-8?B?" and "?=", 72 in all, inside
    // the 75-character limit.
    for (auto chunk : Utf8Chunks(text, 45))
        words.push_back("=?utf-8?B?" + mime::Base64(chunk) + "?=");
    return words;
}

std::string JoinFolded(const std::vector<std::string>& words)
{
    std::string r;
    for (size_t i = 0; i < words.size(); ++i) {
        // Each word after the first starts a folded continuation line (CR LF then a space).
        if (i)
            r += "\r\n ";
        r += words[i];
    }
    return r;
}

// Splits text into lines at CR LF, LF or a lone CR; n breaks give n+1 lines.
class LineSplitter {
public:
    // pendingCR_ survives between Feed calls, so a CR ending one block and an LF starting the next
    // still make a single break.
    explicit LineSplitter(std::function<void(std::string_view)> toLine) : emit_(std::move(toLine)) { }
    void Feed(const char* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            char c = data[i];
            // The previous byte was CR: the line ends here, and an LF right after it is the second
            // half of the same break.
            if (pendingCR_) {
                pendingCR_ = false;
                EndLine();
                if (c == '\n')
                    continue;
            }
            if (c == '\r')
                pendingCR_ = true;
            else if (c == '\n')
                EndLine();
            else
                line_ += c;
        }
    }
    void Finish()
    {
        if (pendingCR_) {
            pendingCR_ = false;
            EndLine();
        }
        // The last line is always emitted, even empty: "a\r\n" gives "a" and "", and empty input
        // gives one empty line.
        EndLine();
    }

private:
    void EndLine()
    {
        emit_(line_);
        line_.clear();
    }
    std::function<void(std::string_view)> emit_;
    std::string line_;
    bool pendingCR_ = false;
};

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::string RandomHex(int digits)
{
    static const char hex[] = "0123456789abcdef";
    std::string r;
    for (int i = 0; i < digits; ++i)
        r += hex[QRandomGenerator::system()->bounded(16)];
    return r;
}

std::string HostForId()
{
    std::string h = QSysInfo::machineHostName().toStdString();
    std::string r;
    for (char c : h)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
            r += c;
    // Only letters, digits, '-' and '.' of the host name are kept; a name with none of them falls
    // back to "localhost".
    return r.empty() ? "localhost" : r;
}

// Where an attachment's bytes come from, opened when it is written.
std::unique_ptr<QIODevice> OpenSource(const TmsAttItem& item)
{
    // A source path takes precedence over in-memory Data; the file is opened again here, at
    // writing time.
    if (!item.SourcePath.empty()) {
        auto f = std::make_unique<QFile>(QString::fromStdString(item.SourcePath));
        if (!f->open(QIODevice::ReadOnly))
            throw EFileError("Cannot open file \"" + item.SourcePath + "\". " + f->errorString().toStdString());
        return f;
    }
    auto b = std::make_unique<QBuffer>();
    b->setData(item.Data);
    b->open(QIODevice::ReadOnly);
    return b;
}

// Reads the whole device in blocks; a read error is a failure, never a
// shortened attachment.
template <typename F>
void ReadAll(QIODevice& dev, const TmsAttItem& item, F&& sink)
{
    std::vector<char> buf(65472); // a multiple of 57
    // A negative SourceLimit reads to the end; otherwise at most that many bytes. With a limit of
    // 100: the first read asks for 100, left drops to 0, the next want is 0 so n is 0 and the loop
    // ends without touching the device.
    for (int64_t left = item.SourceLimit;;) {
        const qint64 want = left < 0 ? static_cast<qint64>(buf.size()) : std::min<qint64>(buf.size(), left);
        qint64 n = want == 0 ? 0 : dev.read(buf.data(), want);
        if (n < 0)
            throw EFileError("Cannot read file \"" + item.SourcePath + "\". " + dev.errorString().toStdString());
        if (n == 0)
            break;
        if (left > 0)
            left -= n;
        sink(buf.data(), static_cast<size_t>(n));
    }
}

} // namespace

// ---------------------------------------------------------------- building blocks

namespace mime {

std::string Base64(std::string_view data)
{
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every 3 input bytes, or a started group of them, yield 4 characters: 4 bytes reserve 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
    // Each full group of 3 bytes forms 24 bits, split into four 6-bit table indices.
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and "=".
    if (data.size() - i == 1) {
        uint32_t v = byte(i) << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (data.size() - i == 2) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void QuotedPrintableEncoder::Append(std::string_view token)
{
    // Lines are limited to 76 characters, so content stops at 75 to leave room for the soft-break
    // '='; a 3-character "=XX" token is never split across lines.
    if (line_.size() + token.size() > 75) { // room for the soft-break '='
        line_ += '=';
        emit_(line_);
        line_.clear();
    }
    line_ += token;
}

void QuotedPrintableEncoder::HardBreak()
{
    // Whitespace right before a hard break is encoded as =20 or =09 so it is not lost as trailing
    // whitespace; if that token would overflow 76 characters, a soft break goes first.
    if (!line_.empty() && (line_.back() == ' ' || line_.back() == '\t')) {
        const char* tok = line_.back() == ' ' ? "=20" : "=09";
        line_.pop_back();
        if (line_.size() + 3 > 76) {
            line_ += '=';
            emit_(line_);
            line_.clear();
        }
        line_ += tok;
    }
    emit_(line_);
    line_.clear();
}

void QuotedPrintableEncoder::Feed(const char* data, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // As in LineSplitter, CR LF, a lone CR and a lone LF each become exactly one hard break,
        // even across Feed calls.
        if (pendingCR_) {
            pendingCR_ = false;
            HardBreak();
            if (c == '\n')
                continue;
        }
        if (c == '\r') {
            pendingCR_ = true;
            continue;
        }
        if (c == '\n') {
            HardBreak();
            continue;
        }
        // Space, tab and printable ASCII other than '=' pass as they are; '=', controls and bytes
        // of 128 and above become "=XX" in uppercase hex.
        if (c == ' ' || c == '\t' || (c >= 33 && c <= 126 && c != '=')) {
            char t = static_cast<char>(c);
            Append(std::string_view(&t, 1));
        } else {
            char t[3] = {'=', hex[c >> 4], hex[c & 15]};
            Append(std::string_view(t, 3));
        }
    }
}

void QuotedPrintableEncoder::Finish()
{
    if (pendingCR_) {
        pendingCR_ = false;
        HardBreak();
    }
    // Always ends with a hard break, so the last line (empty for empty input) is emitted.
    HardBreak();
}

std::vector<std::string> QuotedPrintable(std::string_view text)
{
    std::vector<std::string> lines;
    QuotedPrintableEncoder enc([&](std::string_view l) { lines.emplace_back(l); });
    enc.Feed(text.data(), text.size());
    enc.Finish();
    return lines;
}

std::vector<std::string> HeaderLines(const std::string& label, std::string_view text)
{
    // ASCII text stays one line after the label; otherwise each encoded word after the first goes
    // on its own line starting with a space.
    std::string clean = ReplaceControls(Cut255(text), ' ');
    if (IsAscii(clean))
        return {label + clean};
    auto words = EncodedWords(clean);
    std::vector<std::string> lines;
    for (size_t i = 0; i < words.size(); ++i)
        lines.push_back(i == 0 ? label + words[i] : " " + words[i]);
    return lines;
}

std::string DisplayName(std::string_view name)
{
    std::string clean = ReplaceControls(Cut255(name), ' ');
    // Non-ASCII names are returned already folded, so the string itself holds CR LF plus a space
    // between words.
    if (!IsAscii(clean))
        return JoinFolded(EncodedWords(clean));
    // '.' is among the specials, so "J. Smith" is quoted and "Jane" is not.
    static const char specials[] = "()<>[]:;@\\,.\"";
    if (clean.find_first_of(specials) == std::string::npos)
        return clean;
    // Quoted-string form: backslash and double quote are escaped with a backslash.
    std::string r = "\"";
    for (char c : clean) {
        if (c == '"' || c == '\\')
            r += '\\';
        r += c;
    }
    return r + "\"";
}

std::vector<std::string> Parameter(const std::string& attribute, std::string_view value)
{
    // Controls become '_' here rather than a space, since the value is a file name.
    std::string clean = ReplaceControls(Cut255(value), '_');
    if (IsAscii(clean)) {
        std::string r = attribute + "=\"";
        for (char c : clean) {
            if (c == '"' || c == '\\')
                r += '\\';
            r += c;
        }
        return {r + "\""};
    }
    // RFC 2231: charset'language'percent-encoded, continued in pieces that
    // keep every header line short.
    static const char hex[] = "0123456789ABCDEF";
    static const char keep[] = "!#$&+-.^_`|~";
    // Pieces are capped at 60 characters and a 3-character "%XX" token is never split. One piece
    // gives name*=utf-8''...; several give name*0*=utf-8''..., name*1*=..., with the charset only
    // on the first.
    std::vector<std::string> pieces{""};
    for (char ch : clean) {
        unsigned char c = static_cast<unsigned char>(ch);
        std::string tok;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            (c < 128 && std::strchr(keep, c)))
            tok = std::string(1, static_cast<char>(c));
        else
            tok = {'%', hex[c >> 4], hex[c & 15]};
        if (pieces.back().size() + tok.size() > 60)
            pieces.emplace_back();
        pieces.back() += tok;
    }
    std::vector<std::string> out;
    if (pieces.size() == 1)
        return {attribute + "*=utf-8''" + pieces[0]};
    for (size_t i = 0; i < pieces.size(); ++i)
        out.push_back(attribute + "*" + std::to_string(i) + "*=" + (i == 0 ? "utf-8''" : "") + pieces[i]);
    return out;
}

std::string RfcDate(const QDateTime& t)
{
    QDate d = t.date();
    QTime tm = t.time();
    // The UTC offset in minutes becomes ±hhmm: 330 gives "+0530", -90 gives "-0130".
    int off = t.offsetFromUtc() / 60;
    char sign = off < 0 ? '-' : '+';
    off = std::abs(off);
    char buf[64];
    // dayOfWeek runs from 1 for Monday to 7, hence the index minus one into kDays.
    std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[d.dayOfWeek() - 1], d.day(),
                  kMonths[d.month() - 1], d.year(), tm.hour(), tm.minute(), tm.second(), sign, off / 60, off % 60);
    return buf;
}

} // namespace mime

// ---------------------------------------------------------------- model

void TmsAddressList::Add(const std::string& address, const std::string& name)
{
    // Both name and address are cut to 255 bytes on the way in.
    items_.push_back(TmsMailAddress{Cut255(name), Cut255(address)});
}

void TmsAttItem::SetFileName(const std::string& name)
{
    FileName = Cut255(name);
    if (FileName.empty())
        return;
    const QMimeDatabase db; // a handle to the shared, locked database: safe on any thread
    // Matched by the extension of the base name only; an unknown extension gives
    // application/octet-stream.
    QMimeType t = db.mimeTypeForFile(QString::fromStdString(BaseName(FileName)), QMimeDatabase::MatchExtension);
    ContentType = t.isValid() && !t.name().isEmpty() ? t.name().toStdString() : "application/octet-stream";
    std::string lc = AsciiLower(ContentType);
    // A name matches either the lower-cased canonical type or, ignoring case, any alias of the
    // detected type.
    auto isAny = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) {
            if (lc == n)
                return true;
            for (const QString& a : t.aliases())
                if (a.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
                    return true;
        }
        return false;
    };
    // Text types are sent quoted-printable, message/rfc822 as 7-bit, everything else as Base64.
    if (isAny({"text/plain", "text/rtf", "text/html"}))
        Encoding = TmsAttEncoding::QuotedPrintable;
    else if (lc == "message/rfc822")
        Encoding = TmsAttEncoding::SevenBit;
    else
        Encoding = TmsAttEncoding::Base64;
}

void TmsAttList::AddFile(const std::string& path)
{
    // The file is opened only to fail early when it is unreadable; its bytes are read again when
    // the message is written.
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        throw EFileError("Cannot open file \"" + path + "\". " + f.errorString().toStdString());
    TmsAttItem item;
    item.SourcePath = path;
    item.SetFileName(path);
    items_.push_back(std::move(item));
}

void TmsAttList::AddData(const std::string& fileName, const QByteArray& data)
{
    TmsAttItem item;
    item.Data = data;
    item.SetFileName(fileName);
    items_.push_back(std::move(item));
}

namespace {
std::string NewTempFile()
{
    std::string tmpl = QDir::tempPath().toStdString() + "/msXXXXXX";
    // mkostemp fills in the XXXXXX with O_CLOEXEC; the descriptor is closed and the path handed to
    // TmsFileStream, which opens it again read-write.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        throw EFileError("Cannot create a temporary file in " + QDir::tempPath().toStdString() + ": " +
                         std::strerror(errno));
    ::close(fd);
    return tmpl;
}
} // namespace

TmsTempFileStream::TmsTempFileStream() : TmsFileStream(NewTempFile(), OpenReadWrite) { }

// The temporary file is unlinked when the stream is destroyed.
TmsTempFileStream::~TmsTempFileStream()
{
    ::unlink(path_.c_str());
}

std::string TmsCustomMessage::GetContentType()
{
    auto lowerName = [&](int i) { return AsciiLower(BaseName(Attachments.Items(i).FileName)); };
    const int n = Attachments.Count();
    std::string r;
    // The cases are tried in order. When every attachment's base name starts with "_alt.", the
    // result is multipart/alternative; a lone _rtfbody.rtf or _htmbody.htm without body makes the
    // message that type.
    if (Encoding == meUU) {
        r = "";
    } else if (n > 0 && [&] {
                   for (int i = 0; i < n; ++i)
                       if (lowerName(i).rfind("_alt.", 0) != 0)
                           return false;
                   return true;
               }()) {
        r = "multipart/alternative";
    } else if (n == 1 && Body.empty() && lowerName(0) == "_rtfbody.rtf") {
        r = "text/rtf";
    } else if (n == 1 && Body.empty() && lowerName(0) == "_htmbody.htm") {
        r = "text/html";
    } else if (!Body.empty()) {
        // A body without attachments keeps whatever type contentType_ already holds from an
        // earlier call or assignment, else text/plain.
        r = n > 0 ? "multipart/mixed" : (contentType_.empty() ? "text/plain" : contentType_);
    } else {
        r = n == 0 ? "text/plain" : n == 1 ? Attachments.Items(0).ContentType : "multipart/mixed";
    }
    // The result is stored, so the next call sees it as the body-only type.
    contentType_ = r;
    return r;
}

void TmsCustomMessage::Clear()
{
    Body.clear();
    Attachments.Clear();
    Sender.Clear();
    Headers.clear();
    Subject.clear();
    // Back to MIME and US-ASCII, and the stored type is dropped, so the next GetContentType starts
    // from nothing.
    Encoding = meMIME;
    CharSet = csUSASCII;
    contentType_.clear();
}

void TmsCustomMessage::Assign(const TmsCustomMessage& other)
{
    Sender = other.Sender;
    Subject = other.Subject;
    Encoding = other.Encoding;
    CharSet = other.CharSet;
    Headers = other.Headers;
    Body = other.Body;
    Attachments.Assign(other.Attachments);
    contentType_ = other.contentType_;
}

void TmsMessage::Clear()
{
    TmsCustomMessage::Clear();
    Recipients.Clear();
    CC.Clear();
    BCC.Clear();
}

void TmsMessage::Assign(const TmsCustomMessage& other)
{
    TmsCustomMessage::Assign(other);
    // Recipients, priority and receipt are taken only from another TmsMessage; from a plain
    // TmsCustomMessage they stay as they were.
    if (auto* m = dynamic_cast<const TmsMessage*>(&other)) {
        Recipients.Assign(m->Recipients);
        CC.Assign(m->CC);
        BCC.Assign(m->BCC);
        Priority = m->Priority;
        ReturnReceipt = m->ReturnReceipt;
    }
}

void TmsMessage::SaveToStream(QIODevice& stream)
{
    if (!stream.seek(0))
        throw std::runtime_error("Cannot write the message");
    TmsMessageEncoder enc(*this, stream);
    enc.Execute();
}

void TmsMessage::SaveToStream(TmsStream& stream)
{
    stream.Seek(0);
    TmsMessageEncoder enc(*this, stream);
    enc.Execute();
}

// ---------------------------------------------------------------- writer

TmsMessageEncoder::TmsMessageEncoder(TmsMessage& message, QIODevice& out) : msg_(message), dev_(&out)
{
    Init();
}

TmsMessageEncoder::TmsMessageEncoder(TmsMessage& message, TmsStream& out) : msg_(message), stream_(&out)
{
    Init();
}

void TmsMessageEncoder::Init()
{
    // MakeBoundary, Now and MakeMessageId are hooks that can be replaced after construction and
    // before Execute; the default boundary is "=_" plus 24 hex digits.
    MakeBoundary = [] { return "=_" + RandomHex(24); };
    Now = [] { return QDateTime::currentDateTime(); };
    MakeMessageId = [] {
        return "<" + RandomHex(16) + "." + std::to_string(QDateTime::currentMSecsSinceEpoch()) + "@" + HostForId() +
               ">";
    };
    // The body as one text; each item is a line or a block of lines.
    for (size_t i = 0; i < msg_.Body.size(); ++i) {
        if (i)
            bodyText_ += "\r\n";
        bodyText_ += msg_.Body[i];
    }
    LineSplitter split([this](std::string_view l) {
        // A line of 256 bytes or more sets longLines_, which forces quoted-printable for the body.
        if (l.size() >= 256)
            longLines_ = true;
    });
    split.Feed(bodyText_.data(), bodyText_.size());
    split.Finish();
    eightBit_ = !IsAscii(bodyText_);
}

void TmsMessageEncoder::Put(const char* data, size_t size)
{
    buf_.append(data, size);
    // Output collects in buf_ and is written in blocks of at least 64 KiB; the rest goes at the
    // final Flush in Execute.
    if (buf_.size() >= 65536)
        Flush();
}

void TmsMessageEncoder::Flush()
{
    const char* data = buf_.data();
    const size_t size = buf_.size();
    if (size == 0)
        return;
    if (stream_) {
        stream_->Write(data, static_cast<int64_t>(size));
    } else if (dev_->write(data, static_cast<qint64>(size)) != static_cast<qint64>(size)) {
        throw std::runtime_error("Cannot write the message: " + dev_->errorString().toStdString());
    }
    buf_.clear();
}

void TmsMessageEncoder::WriteLine(std::string_view line)
{
    std::string l(line);
    l += "\r\n";
    Put(l.data(), l.size());
}

void TmsMessageEncoder::WriteAddressField(const char* label, const TmsAddressList& list)
{
    if (list.Count() == 0)
        return;
    std::string head = std::string(label) + ":";
    // The label is padded to 10 characters ("To:" plus 7 spaces) and later addresses are indented
    // by 10 spaces; each address but the last ends with a comma.
    head.resize(10, ' ');
    for (int i = 0; i < list.Count(); ++i) {
        const auto& a = list.Items(i);
        std::string name;
        // A name that starts with ESC under ISO-2022-JP and MIME goes out as one B word in that
        // charset with ESC kept; other names use DisplayName.
        if (msg_.CharSet == csISO2022jp && msg_.Encoding == meMIME && !a.Name.empty() && a.Name[0] == '\x1b')
            name = "=?ISO-2022-JP?B?" + mime::Base64(ReplaceControls(Cut255(a.Name), ' ', true)) + "?=";
        else
            name = mime::DisplayName(a.Name);
        std::string line = (i == 0 ? head : std::string(10, ' ')) + name + " <" + CleanAddress(a.Address) + ">";
        if (i + 1 < list.Count())
            line += ",";
        WriteLine(line);
    }
}

void TmsMessageEncoder::WriteHeaders()
{
    {
        TmsAddressList from;
        // The From line is written even when Sender's name and address are empty.
        from.Add(msg_.Sender.Address, msg_.Sender.Name);
        WriteAddressField("From", from);
    }
    WriteAddressField("To", msg_.Recipients);
    WriteAddressField("CC", msg_.CC);
    if (msg_.ReturnReceipt)
        WriteLine("Return-Receipt-To: <" + CleanAddress(msg_.Sender.Address) + ">");
    if (msg_.Priority == ptLow)
        WriteLine("X-Priority: 5");
    if (msg_.Priority == ptHigh)
        WriteLine("X-Priority: 1");

    // Extra headers, without any line that would repeat one written here.
    static const char* const standard[] = {
        "From",    "To",           "CC",           "BCC",        "Return-Receipt-To",        "X-Priority",
        "Subject", "Mime-Version", "Content-Type", "X-Encoding", "Content-Transfer-Encoding"};
    // A header whose name matches a standard one is dropped together with its continuation lines
    // (those starting with space or tab); extra Date or Message-ID headers replace the generated
    // ones.
    bool skipping = false, haveDate = false, haveId = false;
    for (const std::string& raw : msg_.Headers) {
        if (skipping && !raw.empty() && (raw[0] == ' ' || raw[0] == '\t'))
            continue;
        skipping = false;
        for (const char* s : standard)
            if (StartsWithNoCase(raw, std::string(s) + ":"))
                skipping = true;
        if (skipping)
            continue;
        if (StartsWithNoCase(raw, "Date:"))
            haveDate = true;
        if (StartsWithNoCase(raw, "Message-ID:"))
            haveId = true;
        std::string line = raw;
        // Controls other than tab become spaces, so an extra header can never break into further
        // lines.
        for (char& c : line)
            if (IsControl(static_cast<unsigned char>(c)) && c != '\t')
                c = ' ';
        WriteLine(line);
    }
    if (!msg_.Subject.empty()) {
        if (msg_.CharSet == csISO2022jp && msg_.Encoding == meMIME && msg_.Subject[0] == '\x1b')
            WriteLine("Subject: =?ISO-2022-JP?B?" + mime::Base64(ReplaceControls(Cut255(msg_.Subject), ' ', true)) +
                      "?=");
        else
            for (const auto& l : mime::HeaderLines("Subject: ", msg_.Subject))
                WriteLine(l);
    }
    if (!haveDate)
        WriteLine("Date: " + mime::RfcDate(Now()));
    if (!haveId)
        WriteLine("Message-ID: " + MakeMessageId());
    // Mime-Version is written only for MIME encoding.
    if (msg_.Encoding == meMIME)
        WriteLine("Mime-Version: 1.0");
}

void TmsMessageEncoder::WritePlainContentHeaders()
{
    std::string type = msg_.GetContentType();
    // A non-text top-level type such as multipart falls back to text/plain for the body part.
    if (type.rfind("text/", 0) != 0)
        type = "text/plain";
    // Non-ASCII body text is always declared UTF-8, whatever CharSet says.
    const char* charset = eightBit_                     ? "utf-8"
                          : msg_.CharSet == csISO2022jp ? "iso-2022-jp"
                          : msg_.CharSet == csISO8859   ? "iso-8859-1"
                                                        : "us-ascii";
    WriteLine("Content-Type: " + type + "; charset=\"" + charset + "\"");
    // The same test as in WriteBodyLines; the two must agree or the header would not describe the
    // body.
    bool qp = eightBit_ || longLines_ || msg_.CharSet == csISO8859;
    WriteLine(qp ? "Content-Transfer-Encoding: quoted-printable" : "Content-Transfer-Encoding: 7bit");
}

void TmsMessageEncoder::WriteBodyLines()
{
    bool qp = eightBit_ || longLines_ || msg_.CharSet == csISO8859;
    auto toLine = [this](std::string_view l) { WriteLine(l); };
    if (qp) {
        mime::QuotedPrintableEncoder enc(toLine);
        enc.Feed(bodyText_.data(), bodyText_.size());
        enc.Finish();
    } else {
        LineSplitter split(toLine);
        split.Feed(bodyText_.data(), bodyText_.size());
        split.Finish();
    }
}

void TmsMessageEncoder::WritePlain()
{
    WritePlainContentHeaders();
    // The empty line ends the headers.
    WriteLine("");
    WriteBodyLines();
}

std::string TmsMessageEncoder::NewBoundary()
{
    // Base64 and quoted-printable output never hold "=_"; the 7-bit body is
    // checked, and the random part cannot be guessed by whoever wrote the
    // attachments.
    for (int tries = 0; tries < 50; ++tries) {
        std::string b = MakeBoundary();
        if (b.empty() || bodyText_.find(b) != std::string::npos)
            continue;
        if (std::find(usedBoundaries_.begin(), usedBoundaries_.end(), b) != usedBoundaries_.end())
            continue;
        usedBoundaries_.push_back(b);
        return b;
    }
    throw std::runtime_error("Cannot make a boundary that the message does not contain");
}

void TmsMessageEncoder::WriteAttachmentData(const TmsAttItem& item)
{
    auto src = OpenSource(item);
    auto toLine = [this](std::string_view l) { WriteLine(l); };
    switch (item.Encoding) {
    case TmsAttEncoding::Base64: {
        // 57 bytes per 76-character line; the last line is shorter (empty
        // when the size is a multiple of 57).
        std::string carry;
        ReadAll(*src, item, [&](const char* p, size_t n) {
            // carry keeps the bytes short of a full 57 across reads: 100 bytes read give one
            // 57-byte line and 43 carried, which end as a final 60-character line.
            carry.append(p, n);
            size_t off = 0;
            for (; carry.size() - off >= 57; off += 57)
                WriteLine(mime::Base64(std::string_view(carry).substr(off, 57)));
            carry.erase(0, off);
        });
        // The last line, empty when the size is a multiple of 57.
        WriteLine(mime::Base64(carry));
        break;
    }
    case TmsAttEncoding::QuotedPrintable: {
        mime::QuotedPrintableEncoder enc(toLine);
        ReadAll(*src, item, [&](const char* p, size_t n) { enc.Feed(p, n); });
        enc.Finish();
        break;
    }
    case TmsAttEncoding::SevenBit: {
        LineSplitter split(toLine);
        ReadAll(*src, item, [&](const char* p, size_t n) { split.Feed(p, n); });
        split.Finish();
        break;
    }
    }
}

void TmsMessageEncoder::WriteMultipart(const std::string& contentType)
{
    const std::string outer = NewBoundary();
    std::string current = outer;
    std::string inner;
    bool nested = false;
    const bool mixed = contentType == "multipart/mixed";
    auto lowerName = [&](int i) { return AsciiLower(BaseName(msg_.Attachments.Items(i).FileName)); };

    // The outer boundary is announced in the header, then a preamble, then its first delimiter.
    WriteLine("Content-Type: " + contentType + "; boundary=\"" + outer + "\"");
    WriteLine("");
    WriteLine("This is a multipart message in MIME format");
    WriteLine("");
    WriteLine("--" + outer);

    const int n = msg_.Attachments.Count();
    // A mixed message whose first attachment is an "_alt." file opens a nested
    // multipart/alternative part holding the body and the leading "_alt." attachments.
    if (mixed && n > 0 && lowerName(0).rfind("_alt.", 0) == 0) {
        inner = NewBoundary();
        WriteLine("Content-Type:  multipart/alternative; boundary=\"" + inner + "\"");
        WriteLine("Content-Transfer-Encoding: 7bit");
        WriteLine("");
        WriteLine("--" + inner);
        current = inner;
        nested = true;
    }
    if (!msg_.Body.empty()) {
        WritePlainContentHeaders();
        WriteLine("");
        WriteBodyLines();
        WriteLine("");
        WriteLine("--" + current);
    }
    // Base64 parts keep an empty line around their data, as decoders skip
    // it; quoted-printable and 7-bit data end right at the next delimiter so
    // that the decoded file gets no extra line break.
    bool gap = false;
    for (int i = 0; i < n; ++i) {
        const TmsAttItem& a = msg_.Attachments.Items(i);
        if (i > 0) {
            if (gap)
                WriteLine("");
            WriteLine("--" + current);
        }
        const std::string name = BaseName(a.FileName);
        // File names are written only in mixed messages and never inside the nested alternative
        // part.
        const bool named = mixed && !nested && !name.empty();
        const char* enc = a.Encoding == TmsAttEncoding::Base64            ? "Base64"
                          : a.Encoding == TmsAttEncoding::QuotedPrintable ? "Quoted-Printable"
                                                                          : "7bit";
        // One segment is appended to the header line; several put each segment on its own folded
        // line: "Content-Type: x;", " name*0*=utf-8''...;", " name*1*=...".
        auto writeWithParam = [&](std::string head, const char* attr) {
            auto segs = mime::Parameter(attr, name);
            if (segs.size() == 1) {
                WriteLine(head + "; " + segs[0]);
                return;
            }
            head += ";";
            for (size_t k = 0; k < segs.size(); ++k) {
                WriteLine(head);
                head = " " + segs[k] + (k + 1 < segs.size() ? ";" : "");
            }
            WriteLine(head);
        };
        std::string type = a.ContentType.empty() ? "application/octet-stream" : a.ContentType;
        if (named)
            writeWithParam("Content-Type: " + type, "name");
        else
            WriteLine("Content-Type: " + type);
        WriteLine(std::string("Content-Transfer-Encoding: ") + enc);
        if (named)
            writeWithParam("Content-Disposition: attachment", "filename");
        WriteLine("");
        WriteAttachmentData(a);
        // Only Base64 data is followed by an empty line, and that sets gap for the next delimiter.
        gap = a.Encoding == TmsAttEncoding::Base64;
        if (gap)
            WriteLine("");
        // The nested part closes after the last attachment or before the first one not named
        // "_alt."; later parts go back to the outer boundary.
        if (nested && (i + 1 >= n || lowerName(i + 1).rfind("_alt.", 0) != 0)) {
            WriteLine("--" + inner + "--");
            current = outer;
            nested = false;
            gap = true;
        }
    }
    // Closes the outer boundary, since any nested part has already been closed inside the loop.
    WriteLine("--" + current + "--");
}

void TmsMessageEncoder::Execute()
{
    // Uuencoding is refused before anything is written.
    if (msg_.Encoding == meUU)
        throw std::runtime_error("Uuencoded messages are not supported");
    const std::string type = msg_.GetContentType();
    WriteHeaders();
    // Every message with attachments is written as multipart, including a lone attachment or a
    // text/rtf or text/html type.
    if (type == "multipart/mixed" || type == "multipart/alternative")
        WriteMultipart(type);
    else if (msg_.Attachments.Count() == 0)
        WritePlain();
    else
        WriteMultipart("multipart/mixed"); // a lone attachment is still sent as an attachment
    // Writes whatever remains in the buffer.
    Flush();
}

} // namespace pellom
