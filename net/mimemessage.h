// Mail messages and the MIME writer that turns them into Internet mail text
// (RFC 5322 headers, MIME 1.0, Base64 and quoted-printable, multipart
// bodies). Texts are UTF-8 bytes. Attachments are read from their files while
// the message is written, never held whole in memory.
#pragma once
#include "net/socket.h"

#include <QByteArray>
#include <QDateTime>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QIODevice;

namespace pellom {

// A local file that cannot be opened or read ("the run time's file error").
class EFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TmsMailAddress {
    std::string Name;
    std::string Address;
    void Assign(const TmsMailAddress& other) { *this = other; }
    void Clear()
    {
        Name.clear();
        Address.clear();
    }
};

class TmsAddressList {
public:
    // Appends a new address; both texts are cut at 255 bytes.
    void Add(const std::string& address, const std::string& name);
    int Count() const { return static_cast<int>(items_.size()); }
    const TmsMailAddress& Items(int i) const { return items_.at(static_cast<size_t>(i)); }
    TmsMailAddress& Items(int i) { return items_.at(static_cast<size_t>(i)); }
    void Clear() { items_.clear(); }
    void Assign(const TmsAddressList& other) { items_ = other.items_; }

private:
    std::vector<TmsMailAddress> items_;
};

// Transfer encoding of an attachment.
enum class TmsAttEncoding : uint8_t { SevenBit = 0, Base64 = 1, QuotedPrintable = 2 };

class TmsAttItem {
public:
    // Where the data comes from: a file read while the message is written
    // (SourcePath), or, when SourcePath is empty, the bytes in Data.
    std::string SourcePath;
    // Bytes read from SourcePath at most (-1: to its end): a file judged at
    // one size is never sent past it.
    int64_t SourceLimit = -1;
    QByteArray Data;
    std::string FileName;
    std::string ContentType;
    TmsAttEncoding Encoding = TmsAttEncoding::Base64;

    // Stores the name; a non-empty name also sets the content type (from the
    // system's MIME database by extension, "application/octet-stream" when
    // unknown) and the encoding that goes with it.
    void SetFileName(const std::string& name);
    void Assign(const TmsAttItem& other) { *this = other; }
};

class TmsAttList {
public:
    // Adds a file by path. Throws EFileError (and adds nothing) when the file
    // cannot be opened for reading.
    void AddFile(const std::string& path);
    // Adds in-memory data under a file name (type and encoding from the name).
    void AddData(const std::string& fileName, const QByteArray& data);
    int Count() const { return static_cast<int>(items_.size()); }
    const TmsAttItem& Items(int i) const { return items_.at(static_cast<size_t>(i)); }
    TmsAttItem& Items(int i) { return items_.at(static_cast<size_t>(i)); }
    void Clear() { items_.clear(); }
    void Assign(const TmsAttList& other) { items_ = other.items_; }

private:
    std::vector<TmsAttItem> items_;
};

// Extra header lines "Name: value", written as they stand.
using TmsHeaders = std::vector<std::string>;

enum TmsMsgEncoding { meMIME, meUU };
enum TCharSet { csUSASCII, csISO8859, csISO2022jp };
enum TmsPriority { ptLow, ptNormal, ptHigh };

// Temporary file in the system temp folder, name prefix "ms", created new
// (mode 0600) and open read/write; removed when the object is destroyed (a
// failure to remove is ignored).
class TmsTempFileStream : public TmsFileStream {
public:
    TmsTempFileStream(); // throws EFileError when the file cannot be made
    ~TmsTempFileStream() override;
};

class TmsCustomMessage {
public:
    TmsCustomMessage() = default;
    virtual ~TmsCustomMessage() = default;

    TmsMailAddress Sender;
    std::string Subject;
    TmsMsgEncoding Encoding = meMIME;
    TCharSet CharSet = csUSASCII;
    TmsHeaders Headers;
    std::vector<std::string> Body;
    TmsAttList Attachments;
    static constexpr const char* Version = "2.02";

    // The message's content type, chosen from its body and attachments.
    std::string GetContentType();

    virtual void SaveToStream(TmsStream& stream) = 0;
    virtual void Clear();
    virtual void Assign(const TmsCustomMessage& other);

protected:
    std::string contentType_ = "text/plain";
};

class TmsMessage : public TmsCustomMessage {
public:
    TmsAddressList Recipients;
    TmsAddressList CC;
    TmsAddressList BCC;
    TmsPriority Priority = ptNormal;
    bool ReturnReceipt = false;

    // Writes the MIME mail message into the stream from its start. Throws
    // EFileError when an attachment's file cannot be read, std::runtime_error
    // when the stream cannot be written.
    void SaveToStream(TmsStream& stream) override;
    void SaveToStream(QIODevice& stream);
    void Clear() override;
    void Assign(const TmsCustomMessage& other) override;
};

// The MIME writer. The seams (boundaries, clock, message id) exist so that
// tests can pin the output; by default they are random and the real clock.
class TmsMessageEncoder {
public:
    TmsMessageEncoder(TmsMessage& message, QIODevice& out);
    TmsMessageEncoder(TmsMessage& message, TmsStream& out);

    std::function<std::string()> MakeBoundary;  // default: "=_" + 24 random hex digits
    std::function<QDateTime()> Now;             // default: current local time
    std::function<std::string()> MakeMessageId; // default: "<random.time@host>"

    void Execute();

private:
    void Init();
    void Put(const char* data, size_t size);
    void Flush();
    void WriteLine(std::string_view line);
    void WriteHeaders();
    void WriteAddressField(const char* label, const TmsAddressList& list);
    void WritePlainContentHeaders();
    void WriteBodyLines();
    void WritePlain();
    void WriteMultipart(const std::string& contentType);
    void WriteAttachmentData(const TmsAttItem& item);
    std::string NewBoundary();

    TmsMessage& msg_;
    QIODevice* dev_ = nullptr;
    TmsStream* stream_ = nullptr;
    std::string buf_;
    std::string bodyText_;
    bool longLines_ = false;
    bool eightBit_ = false;
    std::vector<std::string> usedBoundaries_;
};

// Building blocks, public for the tests and for other writers.
namespace mime {

// Incremental quoted-printable encoder (RFC 2045): hard line breaks are CR LF,
// LF or CR alone; output lines hold at most 76 characters including the
// soft-break '='; blanks before a hard break or at the end are encoded.
class QuotedPrintableEncoder {
public:
    explicit QuotedPrintableEncoder(std::function<void(std::string_view)> emitLine) : emit_(std::move(emitLine)) { }
    void Feed(const char* data, size_t size);
    // Emits the last line (possibly empty): n hard breaks give n+1 lines.
    void Finish();

private:
    void HardBreak();
    void Append(std::string_view token);
    std::function<void(std::string_view)> emit_;
    std::string line_;
    bool pendingCR_ = false;
};

// Whole-text helper: the encoded lines.
std::vector<std::string> QuotedPrintable(std::string_view text);

std::string Base64(std::string_view data);

// Header text: control characters become blanks; the result is one or more
// header lines (continuation lines start with a blank). Non-ASCII text is
// written as RFC 2047 encoded words.
std::vector<std::string> HeaderLines(const std::string& label, std::string_view text);

// A display name as a phrase: bare atoms, a quoted string (with '"' and '\'
// escaped) when it holds specials, or RFC 2047 encoded words for non-ASCII.
std::string DisplayName(std::string_view name);

// A MIME parameter (name=..., filename=...) as one or more segments: a quoted
// string for ASCII values, RFC 2231 (utf-8, continued when long) otherwise.
// Control characters in the value become '_'.
std::vector<std::string> Parameter(const std::string& attribute, std::string_view value);

// RFC 5322 date-time ("Mon, 14 Dec 2026 09:03:28 +0000"), locale-free.
std::string RfcDate(const QDateTime& t);

} // namespace mime

} // namespace pellom
