/*
 * Serves HTTP/1.x on top of Qt's QAbstractHttpServer, checking each request itself before the
 * module parses it. TListener hands every new socket to THttpServerImpl::Accepted, which applies
 * per-peer and overall caps (MakeRoom closes another connection to make room), attaches a
 * TConnState with its idle and deadline timers, and hooks readyRead. Incoming then peeks each
 * chunk and follows the request's framing through TakeHead and TakeBodyLine. JudgeHead, JudgeHost
 * and RequestLineStatus decide refusals, and Refuse answers and drains the connection. Parsed
 * requests reach handleRequest, which answers OPTIONS and other methods itself and passes the rest
 * to Route's rules or the fallback. Send writes a reply at once, streams a file in blocks, or
 * builds it through Defer on a worker; the pending flag keeps each connection to one reply at a
 * time.
 */
#include "platform/http/httpserver.h"
#include "platform/fdreserve.h"
#include "platform/formfields.h"
#include "platform/htmlescape.h"
#include <QAbstractHttpServer>
#include <QFile>
#include <QHttpServerRequest>
#include <QFuture>
#include <QPromise>
#include <QHttpServerRouter>
#include <QHttpServerRouterRule>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <tuple>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace pellom {

namespace {

// Bridges QByteArray to EscapeHtml. The 404 and 500 pages use it for the path and the exception
// text they echo.
QByteArray EscapeText(const QByteArray& s)
{
    return QByteArray::fromStdString(EscapeHtml(std::string_view(s.constData(), size_t(s.size()))));
}

// Steady-clock milliseconds, so waitingSince comparisons hold across wall-clock changes.
qint64 MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What this layer keeps per connection; a child of the socket, so it goes
// with it.
class TConnState : public QObject {
public:
    // StateOf finds the state by this object name among the socket's direct children.
    static constexpr const char* kName = "pellom-http-connection";
    // Parented to the socket, so the state and its timers are destroyed with it and their timeouts
    // can't outlive the connection.
    explicit TConnState(QTcpSocket* socket) : QObject(socket)
    {
        setObjectName(QLatin1String(kName));
        // Single-shot: each start gives one timeout. Accepted, Incoming, Written, Stream and
        // Refuse start them again.
        idle.setSingleShot(true);
        deadline.setSingleShot(true);
    }
    // Where the reader is in the request being received.
    enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer };
    Phase phase = Phase::Head;
    QByteArray head;      // the request line and headers so far
    QByteArray line;      // a chunk-size, chunk-end or trailer line so far
    // Set from Content-Length or a chunk-size line, then counted down as body bytes are peeked.
    qint64 remaining = 0; // body bytes (Length) or chunk bytes (ChunkData) to come
    // Compared with MaxRequestBytes after each step of Incoming. It is reset at each request's
    // first byte, so the cap is per request, not per connection.
    qint64 received = 0;  // bytes of the request so far
    // Stays true until a request's first byte is seen. Written starts the idle timer only while it
    // is still true, so a request already pipelined behind the reply keeps its deadline instead.
    bool atRequestStart = true;
    // Set by TakeHead from the request line; handleRequest and the route rules pass it to
    // THttpRequest.
    bool http10 = false;
    bool refused = false; // answered with an error; the rest is drained
    // Waiting for the next request (or the first), since when: such a
    // connection may be closed for a new one at a cap.
    bool waiting = true;
    // Set at construction and whenever a reply is written. MakeRoom ranks an earlier value higher.
    qint64 waitingSince = MonotonicMs();
    // A reply is being made on a worker (or a file is being sent); a request
    // that comes meanwhile is not taken and the connection closes after that
    // reply.
    bool pending = false;
    // Set by handleRequest when a request comes while a reply is pending. Write and Stream then
    // close the connection after that reply.
    bool closeAfterPending = false;
    QTimer idle;     // between requests
    QTimer deadline; // for the request being received (or a file being sent)
};

// nullptr for a null socket or one without a state child, and every caller checks for it. The cast
// relies on kName being used only by TConnState.
TConnState* StateOf(QTcpSocket* socket)
{
    // A plain QObject subclass (no meta-object of its own): found by name.
    return socket ? static_cast<TConnState*>(
                        socket->findChild<QObject*>(QLatin1String(TConnState::kName), Qt::FindDirectChildrenOnly))
                  : nullptr;
}

} // namespace

// ---------------------------------------------------------------- request

THttpRequest::THttpRequest(const QHttpServerRequest& request, bool http10) : request_(request), http10_(http10) { }

// Also true for HEAD, so GET routes answer HEAD as well. Write then sends the headers without the
// body.
bool THttpRequest::IsGet() const
{
    return request_.method() == QHttpServerRequest::Method::Get || IsHead();
}

bool THttpRequest::IsHead() const
{
    return request_.method() == QHttpServerRequest::Method::Head;
}

bool THttpRequest::IsPost() const
{
    return request_.method() == QHttpServerRequest::Method::Post;
}

// Any method other than the six named comes back as "OTHER".
std::string THttpRequest::Method() const
{
    switch (request_.method()) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    default: return "OTHER";
    }
}

// Kept percent-encoded so SafeRelativePath can tell "%2F" from a real '/'.
QByteArray THttpRequest::EncodedPath() const
{
    return request_.url().path(QUrl::FullyEncoded).toUtf8();
}

// The name matches case-insensitively and the first matching header wins. A missing header and an
// empty one both give an empty array.
QByteArray THttpRequest::Header(const QByteArray& name) const
{
    const QByteArray want = name.toLower();
    for (const auto& [key, value] : request_.headers())
        if (QByteArray(key).toLower() == want)
            return value;
    return {};
}

// An IPv4-mapped IPv6 peer is given in its dotted IPv4 form.
std::string THttpRequest::PeerAddress() const
{
    QHostAddress a = request_.remoteAddress();
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    if (ok)
        a = QHostAddress(v4);
    return a.toString().toStdString();
}

QByteArray THttpRequest::Body() const
{
    return request_.body();
}

// Looks through every Cookie header, split at ';'. The name must match exactly (case counts) and
// the first match wins. Items without '=' or with an empty name are skipped. The value comes back
// trimmed, but neither unquoted nor decoded.
std::optional<std::string> THttpRequest::Cookie(const std::string& name) const
{
    for (const auto& [key, value] : request_.headers()) {
        if (QByteArray(key).toLower() != "cookie")
            continue;
        for (const QByteArray& part : value.split(';')) {
            const QByteArray item = part.trimmed();
            const int eq = item.indexOf('=');
            if (eq > 0 && item.left(eq).trimmed().toStdString() == name)
                return item.mid(eq + 1).trimmed().toStdString();
        }
    }
    return std::nullopt;
}

// Parses the whole body on each call, so reading several fields parses it once per field.
std::string THttpRequest::FormField(const std::string& name) const
{
    const QByteArray body = request_.body();
    return TFormFields(std::string_view(body.constData(), static_cast<size_t>(body.size()))).Get(name);
}

// --------------------------------------------------------------- response

THttpResponse THttpResponse::Html(QByteArray body, int status)
{
    THttpResponse r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
}

// Only Later is set. Send sees it and hands the work to Defer.
THttpResponse THttpResponse::FromWorker(Work work)
{
    THttpResponse r;
    r.Later = std::move(work);
    return r;
}

THttpResponse THttpResponse::NotFound(const QByteArray& encodedPath)
{
    return Html("<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\r\n<BODY><H1>404 Not Found</H1>The requested URL " +
                    EscapeText(encodedPath) + " was not found on this server.<P>\r\n</BODY></HTML>\r\n",
                404);
}

// nullopt when the file can't be opened, isn't a regular file, or its last path part is a symbolic
// link, since O_NOFOLLOW makes open fail then.
std::optional<THttpResponse> THttpResponse::File(const std::string& path)
{
    // O_NONBLOCK: a FIFO named like the file never holds the loop; only a
    // regular file is sent, never through a link in its last part.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st { };
    auto file = std::make_shared<QFile>();
    // The || chain calls file->open only after fstat and the regular-file check pass. On any
    // failure the QFile does not hold the descriptor, so it is closed here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    THttpResponse r;
    r.BodyFile = std::move(file);
    // The size at open time. Write announces it as Content-Length, and Stream aborts if the file
    // delivers fewer bytes.
    r.BodyFileSize = st.st_size;
    static const QMimeDatabase db;
    // By file-name extension only, never by content. The database is built once and shared by all
    // calls.
    r.ContentType = db.mimeTypeForFile(QString::fromStdString(path), QMimeDatabase::MatchExtension).name().toUtf8();
    return r;
}

// The key for the per-peer cap. An IPv4-mapped address counts as its IPv4 form, and every loopback
// address (any 127.x.x.x or ::1) counts as the single group 127.0.0.1. Scope ids are kept.
QHostAddress PeerGroup(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    const QHostAddress a = v4 ? QHostAddress(ip) : address;
    return a.isLoopback() ? QHostAddress(QHostAddress::LocalHost) : a;
}

// A string that doesn't parse as an address comes back unchanged.
std::string PeerGroup(const std::string& address)
{
    QHostAddress a;
    if (!a.setAddress(QString::fromStdString(address)))
        return address;
    return PeerGroup(a).toString().toStdString();
}

// Maps an encoded URL path to a relative path with '/' separators, or nullopt. "/a/b%20c/" gives
// "a/b c/" and "/" gives "". "/a//b", "/../x", "/a/%2e%2e", "/a%2Fb" and any segment holding '\'
// or NUL are refused.
std::optional<std::string> SafeRelativePath(const QByteArray& encodedPath)
{
    if (!encodedPath.startsWith('/'))
        return std::nullopt;
    const QList<QByteArray> parts = encodedPath.mid(1).split('/');
    std::string out;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray lower = parts[i].toLower();
        if (lower.contains("%2f") || lower.contains("%5c"))
            return std::nullopt;
        const QByteArray seg = QByteArray::fromPercentEncoding(parts[i]);
        if (seg.isEmpty()) {
            if (i + 1 != parts.size())
                return std::nullopt; // "a//b"
            continue;                // trailing '/'
        }
        if (seg == "." || seg == ".." || seg.contains('\\') || seg.contains('/') || seg.contains('\0'))
            return std::nullopt;
        if (!out.empty())
            out += '/';
        out += seg.toStdString();
    }
    // A trailing '/' is kept so a folder request stays recognisable. "/" alone gets none.
    if (encodedPath.size() > 1 && encodedPath.endsWith('/'))
        out += '/';
    return out;
}

// ------------------------------------------------------------------ server

namespace {

// Statuses not listed give an empty phrase, so the status line ends with the code and a space.
const char* ReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

// A text from a request for a log line: control bytes and bytes beyond
// ASCII as '?', at most 200 characters.
std::string Printable(std::string_view text)
{
    // Cut at 200 bytes before mapping, so a multi-byte UTF-8 character shows as one '?' per byte.
    std::string out;
    for (const char c : text.substr(0, 200))
        out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) ? '?' : c;
    return out;
}

bool IsTchar(unsigned char c)
{
    // HTTP token characters. The c != 0 test is needed because strchr also finds the string's
    // terminating NUL.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsVchar(unsigned char c)
{
    // Visible ASCII only. Space, DEL, control bytes and bytes from 0x80 are excluded, so a request
    // target has to arrive percent-encoded.
    return c > 0x20 && c < 0x7f;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips only spaces and tabs, the optional whitespace around header values.
std::string_view TrimOws(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// False for an empty string, so an empty Content-Length value is refused.
bool AllDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasControlBytes(std::string_view s)
{
    // Tab passes because it may occur inside header values. Bytes from 0x80 up pass as well.
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// An IPv4-mapped IPv6 address as its IPv4 form, without a scope.
QHostAddress Plain(QHostAddress a)
{
    // The scope is dropped too, so a link-local address with a zone compares equal to the same
    // address without one.
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ip);
    a.setScopeId(QString());
    return a;
}

bool IsWildcard(const QHostAddress& a)
{
    // A null address also counts as every address, e.g. the Listen value OwnHostOf gives once the
    // listener has gone.
    return a.isNull() || a == QHostAddress(QHostAddress::Any) || a == QHostAddress(QHostAddress::AnyIPv4) ||
           a == QHostAddress(QHostAddress::AnyIPv6);
}

// What the head of a request says about its body, or why it is refused.
struct THeadVerdict {
    // Any non-zero value is the status of the refusal reply, and why becomes its log text.
    int status = 0; // 0: taken
    std::string why;
    enum class Body { None, Length, Chunked } body = Body::None;
    qint64 length = 0;
};

THeadVerdict Refusal(int status, std::string why)
{
    THeadVerdict v;
    v.status = status;
    v.why = std::move(why);
    return v;
}

// The whole head (request line, headers, the empty line): its framing and,
// when own is given, whether it is addressed to this listener.
THeadVerdict JudgeHead(std::string_view head, const TOwnHost* own, qint64 maxRequest)
{
    // Splits at LF and drops one CR before it, so bare-LF and CRLF heads read alike.
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < head.size();) {
        size_t nl = head.find('\n', start);
        if (nl == std::string_view::npos)
            nl = head.size();
        std::string_view l = head.substr(start, nl - start);
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        lines.push_back(l);
        start = nl + 1;
    }
    // Drops the empty line or lines that end the head.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.empty())
        return Refusal(400, "empty request");
    const std::string_view requestLine = lines[0];
    if (const int status = RequestLineStatus(requestLine, true))
        return Refusal(status, "request line \"" + Printable(requestLine) + "\"");
    THeadVerdict v;
    // RequestLineStatus returned 0 only for a line ending in an 8-character version, so the substr
    // is in range.
    const bool http10 = requestLine.substr(requestLine.size() - 8) == "HTTP/1.0";
    std::vector<std::string_view> hosts, lengths, codings;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view l = lines[i];
        // A line starting with space or tab would continue the previous header (obsolete folding).
        // It is refused, not joined.
        if (l.empty() || l[0] == ' ' || l[0] == '\t')
            return Refusal(400, "folded or empty header line");
        const size_t colon = l.find(':');
        // The name must be a non-empty token directly before the colon, so "Host :" with a space
        // is refused.
        if (colon == std::string_view::npos || colon == 0 ||
            !std::all_of(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(colon),
                         [](char c) { return IsTchar(static_cast<unsigned char>(c)); }))
            return Refusal(400, "header line \"" + Printable(l) + "\"");
        const std::string_view value = TrimOws(l.substr(colon + 1));
        if (HasControlBytes(value))
            return Refusal(400, "control byte in the header " + Printable(l.substr(0, colon)));
        const std::string name = Lower(l.substr(0, colon));
        if (name == "host")
            hosts.push_back(value);
        else if (name == "content-length")
            lengths.push_back(value);
        else if (name == "transfer-encoding")
            codings.push_back(value);
    }
    // Framing is decided once here and then followed by Incoming. A head that could be framed two
    // ways is refused.
    if (!codings.empty()) {
        if (!lengths.empty())
            return Refusal(400, "a Content-Length beside a Transfer-Encoding");
        // Only a single "chunked" coding is taken, and none in HTTP/1.0.
        if (codings.size() > 1 || Lower(codings[0]) != "chunked" || http10)
            return Refusal(400, "Transfer-Encoding \"" + Printable(codings[0]) + "\"");
        v.body = THeadVerdict::Body::Chunked;
    } else if (!lengths.empty()) {
        // Repeated Content-Length values must be identical. At most 18 digits keeps stoll within
        // int64, since every 18-digit value is below 10^18.
        for (const std::string_view l : lengths)
            if (!AllDigits(l) || l.size() > 18 || l != lengths[0])
                return Refusal(400, "Content-Length \"" + Printable(l) + "\"");
        v.body = THeadVerdict::Body::Length;
        v.length = std::stoll(std::string(lengths[0]));
        // A body announced larger than the cap is refused before any of it is read.
        if (v.length > maxRequest)
            return Refusal(413, "Content-Length " + std::string(lengths[0]));
    }
    if (hosts.size() > 1)
        return Refusal(400, "Host given " + std::to_string(hosts.size()) + " times");
    // Host may be missing only in HTTP/1.0 with host checking off.
    if (hosts.empty() && (own || !http10))
        return Refusal(400, "no Host");
    if (!hosts.empty() && own) {
        const THostVerdict h = JudgeHost(hosts[0], *own);
        if (h != THostVerdict::Own)
            return Refusal(h == THostVerdict::Malformed ? 400 : 421, "Host \"" + Printable(hosts[0]) + "\"");
    }
    // An absolute request target names the host the request is for.
    const size_t sp = requestLine.find(' ');
    // The target lies between the first and last space. The checked request line has exactly two
    // spaces, because neither the method, the target nor the version may hold one.
    const std::string_view target = requestLine.substr(sp + 1, requestLine.rfind(' ') - sp - 1);
    if (target.size() > 7 && Lower(target.substr(0, 7)) == "http://") {
        std::string_view authority = target.substr(7);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (authority.find('@') != std::string_view::npos)
            return Refusal(400, "request target \"" + Printable(target) + "\"");
        if (own) {
            const THostVerdict h = JudgeHost(authority, *own);
            if (h != THostVerdict::Own)
                return Refusal(h == THostVerdict::Malformed ? 400 : 421,
                               "request target \"" + Printable(target) + "\"");
        }
    }
    return v;
}

// A chunk-size line (without its line end): the size, or -1 when it is no
// hex number (extensions after ';' are allowed and ignored).
qint64 ChunkSize(std::string_view line)
{
    // Up to 15 hex digits (60 bits) fit in qint64 without overflow. A 16th digit gives -1.
    size_t i = 0;
    qint64 size = 0;
    while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
        if (i == 15)
            return -1; // far beyond any cap
        const char c = line[i];
        // (c | 0x20) lower-cases A–F: "1A" gives 26.
        size = size * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        ++i;
    }
    if (i == 0)
        return -1;
    const std::string_view rest = TrimOws(line.substr(i));
    // Only an extension may follow the size: "1a;x=y" gives 26, while "1a x" gives -1.
    if ((!rest.empty() && rest[0] != ';') || HasControlBytes(rest))
        return -1;
    return size;
}

} // namespace

// Malformed for text that can't be an authority, Foreign for one naming another host or port. Own
// needs the connection's local port (80 when none is given) and a host that is one of: this
// listener's or machine's literal address, "localhost" on a loopback connection, or the machine's
// host name on a wildcard listener.
THostVerdict JudgeHost(std::string_view authority, const TOwnHost& own)
{
    const std::string a = Lower(TrimOws(authority));
    if (a.empty())
        return THostVerdict::Malformed;
    std::string host;
    std::string_view port;
    bool hasPort = false, bracketed = false;
    // The bracketed form is an IPv6 literal, optionally followed by ":port". Anything else after
    // ']' is malformed.
    if (a[0] == '[') {
        const size_t close = a.find(']');
        if (close == std::string::npos)
            return THostVerdict::Malformed;
        host = a.substr(1, close - 1);
        const std::string_view rest = std::string_view(a).substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return THostVerdict::Malformed;
        hasPort = !rest.empty();
        if (hasPort)
            port = rest.substr(1);
        bracketed = true;
    } else {
        const size_t colon = a.find(':');
        // Without brackets, a second colon (as in an unbracketed IPv6 literal) is malformed.
        if (colon != std::string::npos && a.find(':', colon + 1) != std::string::npos)
            return THostVerdict::Malformed;
        host = a.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort)
            port = std::string_view(a).substr(colon + 1);
    }
    int portNumber = 80;
    if (hasPort) {
        // 1–5 digits, no leading zero, at most 65535: ":080", ":70000" and a bare ":" are
        // malformed.
        if (!AllDigits(port) || port.size() > 5 || port[0] == '0')
            return THostVerdict::Malformed;
        portNumber = std::stoi(std::string(port));
        if (portNumber > 65535)
            return THostVerdict::Malformed;
    }
    QHostAddress literal;
    if (bracketed) {
        // Zone identifiers ('%') and non-IPv6 literals inside brackets are refused.
        if (host.find('%') != std::string::npos || !literal.setAddress(QString::fromStdString(host)) ||
            literal.protocol() != QAbstractSocket::IPv6Protocol)
            return THostVerdict::Malformed;
    } else {
        // One trailing dot of a fully qualified name is dropped before comparing.
        if (!host.empty() && host.back() == '.')
            host.pop_back();
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
            }))
            return THostVerdict::Malformed;
        // Dotted IPv4 in its one plain spelling; other spellings that a
        // resolver might read as an address are names here.
        static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
        const QString q = QString::fromStdString(host);
        if (dotted.match(q).hasMatch() && (!literal.setAddress(q) || literal.toString() != q))
            return THostVerdict::Foreign;
    }
    // A Host without a port must match port 80. For a listener on 8080, "Host: name" is Foreign
    // and gets 421.
    if (portNumber != own.Port)
        return THostVerdict::Foreign;
    const QHostAddress local = Plain(own.Local);
    const bool everyAddress = IsWildcard(own.Listen);
    if (!literal.isNull()) {
        literal = Plain(literal);
        // On a specific listen address that address counts as well. On a wildcard listener every
        // interface address is tried below.
        if (literal == local || (!everyAddress && literal == Plain(own.Listen)))
            return THostVerdict::Own;
        if (everyAddress)
            for (const QHostAddress& mine : QNetworkInterface::allAddresses())
                if (Plain(mine) == literal)
                    return THostVerdict::Own;
        return THostVerdict::Foreign;
    }
    // "localhost" counts only for a connection that arrived on a loopback address.
    if (host == "localhost" && local.isLoopback())
        return THostVerdict::Own;
    if (everyAddress) {
        // The host name is compared lower-cased and without a trailing dot, and only on a wildcard
        // listener.
        std::string name = Lower(QHostInfo::localHostName().toStdString());
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        if (!name.empty() && host == name)
            return THostVerdict::Own;
    }
    return THostVerdict::Foreign;
}

// 0 when the line is, or with whole false may still become, an HTTP/1.x request line with a known
// method. Otherwise 400 when malformed, 501 for an unknown method, 505 for another version.
// Examples: partial "GE" gives 0, "BREW / HTTP/1.1" gives 501, "GET / HTTP/2.0" gives 505 and "GET
// / HTTP/1.1x" gives 400.
int RequestLineStatus(std::string_view line, bool whole)
{
    static const char* const kMethods[] = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                           "OPTIONS", "PATCH", "TRACE", "CONNECT"};
    const size_t sp1 = line.find(' ');
    const std::string_view method = line.substr(0, sp1);
    // The method is at most 16 token characters. An empty method, a leading space, is refused
    // below.
    if (method.size() > 16 ||
        !std::all_of(method.begin(), method.end(), [](char c) { return IsTchar(static_cast<unsigned char>(c)); }))
        return 400;
    // Known, or (while it is still coming) the start of one that is known:
    // the module drops a request with any other method without a word.
    const bool known =
        std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return method == m; });
    const bool mayBecome = known || (sp1 == std::string_view::npos && !whole &&
                                     std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) {
                                         return std::string_view(m).substr(0, method.size()) == method;
                                     }));
    // No space yet: a complete line is refused. A partial one passes while it is a prefix of a
    // known method, e.g. "PO" of "POST".
    if (sp1 == std::string_view::npos)
        return whole ? 400 : mayBecome ? 0 : 501;
    if (sp1 == 0)
        return 400;
    const std::string_view rest = line.substr(sp1 + 1);
    const size_t sp2 = rest.find(' ');
    const std::string_view target = rest.substr(0, sp2);
    if (!std::all_of(target.begin(), target.end(), [](char c) { return IsVchar(static_cast<unsigned char>(c)); }))
        return 400;
    // The target is still arriving: it goes on only for a known method.
    if (sp2 == std::string_view::npos)
        return whole ? 400 : known ? 0 : 501;
    if (target.empty() ||
        (target[0] != '/' && !(target == "*" && method == "OPTIONS") &&
         !(target.size() > 7 && Lower(target.substr(0, 7)) == "http://")))
        return 400;
    const std::string_view version = rest.substr(sp2 + 1);
    static constexpr std::string_view kShape = "HTTP/1.1";
    if (version.size() > kShape.size())
        return 400;
    // The version is matched against the shape "HTTP/d.d" as far as it has come, so a partial
    // "HTTP/1" passes but "HTTX" is refused at once.
    for (size_t k = 0; k < version.size(); ++k) {
        const bool digit = version[k] >= '0' && version[k] <= '9';
        if ((k == 5 || k == 7) ? !digit : version[k] != kShape[k])
            return 400;
    }
    if (!whole)
        return known ? 0 : 501;
    if (version.size() != kShape.size())
        return 400;
    if (!known)
        return 501;
    // Well-formed versions other than 1.0 and 1.1, e.g. "HTTP/0.9", get 505.
    return version == "HTTP/1.0" || version == "HTTP/1.1" ? 0 : 505;
}

// A QTcpServer whose nextPendingConnection lets OnAccepted refuse each new socket before the
// module receives it.
class TListener : public QTcpServer {
public:
    // Takes a new connection, or refuses it (it is closed then).
    std::function<bool(QTcpSocket*)> OnAccepted;
    QTcpSocket* nextPendingConnection() override
    {
        // Loops so a refused socket doesn't end the module's pull while others wait. nullptr is
        // returned only when none are left.
        while (QTcpSocket* s = QTcpServer::nextPendingConnection()) {
            // Our reader is connected before the module's, so it sees every
            // chunk first.
            if (!OnAccepted || OnAccepted(s))
                return s;
            s->abort();
            s->deleteLater();
        }
        return nullptr;
    }
};

// The QAbstractHttpServer the module drives. It holds the connection list, the caps and the
// framing checks, and sends each parsed request to the router or the fallback.
class THttpServerImpl : public QAbstractHttpServer {
public:
    explicit THttpServerImpl(THttpServer& owner) : owner_(owner) { }

    // The public THttpServer that owns this object through impl_.
    THttpServer& owner_;
    QHttpServerRouter router;
    THttpServer::Handler fallback;
    // Becomes null once the listener is deleted, e.g. after Stop.
    QPointer<TListener> listener;
    // Every admitted connection. Entries may be null or closed until Prune runs.
    std::vector<QPointer<QTcpSocket>> sockets;
    TAcceptShortage shortage;

    bool Accepted(QTcpSocket* socket)
    {
        // While short of descriptors, AdmitConnection first refills the reserve and refuses this
        // connection. TListener then aborts it, freeing its descriptor.
        if (!AdmitConnection())
            return false;
        // Logged once per shortage, on the first connection admitted after it.
        if (shortage.End())
            qWarning("HTTP port %d: connections taken again", owner_.Port());
        Prune();
        const QHostAddress group = PeerGroup(socket->peerAddress());
        const bool preferred = IsPreferred(socket);
        const auto ofGroup = [&group](QTcpSocket* s) { return PeerGroup(s->peerAddress()) == group; };
        // The per-peer cap comes first. With MaxConnectionsPerPeer 4, a fifth connection from one
        // group closes one of that group's four, or is refused when none may go.
        if (std::count_if(sockets.begin(), sockets.end(), [&](const auto& p) { return ofGroup(p); }) >=
                owner_.MaxConnectionsPerPeer &&
            !MakeRoom(ofGroup, preferred))
            return false;
        // Then the overall cap, choosing among all connections.
        if (static_cast<int>(sockets.size()) >= owner_.MaxConnections &&
            !MakeRoom([](QTcpSocket*) { return true; }, preferred))
            return false;
        auto* st = new TConnState(socket);
        sockets.emplace_back(socket);
        st->idle.setInterval(owner_.IdleTimeoutMs);
        // Both timers abort without a reply. The socket as context disconnects them when it goes.
        QObject::connect(&st->idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        QObject::connect(&st->deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
        // The first request's head must arrive within HeadTimeoutMs of the accept.
        st->deadline.start(owner_.HeadTimeoutMs);
        // Made inside nextPendingConnection, before the module gets the socket, so Incoming sees
        // each chunk first.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, st] { Incoming(socket, st); });
        return true;
    }

    bool IsPreferred(QTcpSocket* s) const
    {
        // With no predicate set, no peer is preferred.
        return owner_.Preferred && owner_.Preferred(Plain(s->peerAddress()));
    }

    void Prune()
    {
        // Drops deleted and closed sockets so the caps count only live connections.
        sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                                     [](const auto& p) {
                                         return p.isNull() || p->state() == QAbstractSocket::UnconnectedState;
                                     }),
                      sockets.end());
    }

    // Bytes of a next request have come (perhaps not yet read): it no
    // longer waits.
    static bool HasUnreadBytes(QTcpSocket* s)
    {
        int queued = 0;
        // Counts bytes in Qt's buffer or still in the kernel's. A connection whose next request
        // has begun to arrive is thus not taken as idle.
        return s->bytesAvailable() > 0 ||
               (::ioctl(static_cast<int>(s->socketDescriptor()), FIONREAD, &queued) == 0 && queued > 0);
    }

    // Closes one of the chosen connections for a new one: of the address
    // that holds the most of them, one already refused, else one waiting
    // for its next request, else the one whose request has been coming the
    // longest; never one whose reply is being made or sent, nor one of the
    // preferred address unless the new one is of it too. False when none
    // may go. A peer holding half-sent requests thus can't keep others out:
    // its own connections make the room.
    template <typename Choose>
    bool MakeRoom(const Choose& chosen, bool forPreferred)
    {
        // Connections per plain address among the chosen ones, for the second rank key.
        std::map<QString, int> perAddress;
        for (const auto& p : sockets)
            if (p && chosen(p))
                ++perAddress[Plain(p->peerAddress()).toString()];
        QTcpSocket* victim = nullptr;
        // Ranks compare key by key: refused, then the address's count, then idle, then the
        // earliest waitingSince (negated so earlier ranks higher). Example: address A holds three
        // chosen connections and B one, none refused: one of A's goes, an idle one before a busy
        // one, and among equals the one waiting longest.
        std::tuple<bool, int, bool, qint64> best{};
        for (const auto& p : sockets) {
            const TConnState* st = StateOf(p);
            // Skipped: connections without state, those with a reply being made or sent, those not
            // chosen, and preferred ones unless the newcomer is preferred too.
            if (!st || st->pending || !chosen(p) || (!forPreferred && IsPreferred(p)))
                continue;
            const bool idle = st->waiting && !HasUnreadBytes(p);
            const std::tuple<bool, int, bool, qint64> rank{st->refused, perAddress[Plain(p->peerAddress()).toString()],
                                                           idle, -st->waitingSince};
            if (!victim || rank > best) {
                victim = p;
                best = rank;
            }
        }
        if (!victim)
            return false;
        // abort closes at once, and Prune removes the entry, so the caller's count drops by one.
        victim->abort();
        Prune();
        return true;
    }

    // Out of descriptors (or another accept failure): the module's listener
    // pauses; the waiting connections are shed and accepting resumes shortly.
    void AcceptFailed(TListener* l, QAbstractSocket::SocketError error)
    {
        // Only a resource error sheds the backlog, after the spares are freed.
        if (error == QAbstractSocket::SocketResourceError)
            ShedWaitingConnections(static_cast<int>(l->socketDescriptor()));
        // Logged once per shortage; shortage.End in Accepted logs its end.
        if (shortage.Begin())
            qWarning("HTTP port %d: %s; new connections are closed until it passes", l->serverPort(),
                     qPrintable(l->errorString()));
        QPointer<TListener> guard(l);
        // Accepting resumes after 100 ms. The QPointer skips this if the listener has gone by
        // then.
        QTimer::singleShot(100, l, [guard] {
            if (guard)
                guard->resumeAccepting();
        });
    }

    // The listener a connection came to.
    TOwnHost OwnHostOf(QTcpSocket* socket) const
    {
        TOwnHost own;
        // Null Listen once the listener is gone, which IsWildcard treats as every address.
        own.Listen = listener ? listener->serverAddress() : QHostAddress();
        own.Local = socket->localAddress();
        // The connection's local port, which a Host port must equal.
        own.Port = socket->localPort();
        return own;
    }

    // Every byte passes here before the module parses it (the module reads
    // each chunk once, so what is available now is new): the request's
    // framing is followed, and a request that is no clean HTTP/1.x, or that
    // is not addressed to this listener, is refused before the module sees
    // its end.
    void Incoming(QTcpSocket* socket, TConnState* st)
    {
        // After a refusal everything arriving is read and dropped here, so the module never parses
        // it.
        if (st->refused) {
            socket->readAll();
            return;
        }
        const qint64 avail = socket->bytesAvailable();
        if (avail <= 0)
            return;
        // peek leaves the bytes in place for the module to read.
        const QByteArray data = socket->peek(avail);
        qsizetype i = 0;
        using Phase = TConnState::Phase;
        // One chunk can hold the end of one request and the start of the next. The loop goes
        // through the phases until the chunk is used up or the request refused.
        while (i < data.size() && !st->refused) {
            if (st->atRequestStart) {
                st->atRequestStart = false;
                st->received = 0;
                st->waiting = false;
                st->idle.stop();
                // Not while a reply is pending, since Stream or Defer own the deadline then. Also
                // not when it is already running, e.g. the first request's deadline started by
                // Accepted.
                if (!st->pending && !st->deadline.isActive())
                    st->deadline.start(owner_.HeadTimeoutMs);
            }
            const qsizetype before = i;
            switch (st->phase) {
            case Phase::Head: i = TakeHead(socket, st, data, i); break;
            case Phase::Length:
            case Phase::ChunkData: {
                // Body bytes are only counted, never kept.
                const qint64 take = std::min<qint64>(st->remaining, data.size() - i);
                st->remaining -= take;
                i += take;
                if (st->remaining == 0 && st->phase == Phase::Length) {
                    RequestEnd(st);
                } else if (st->remaining == 0) {
                    // A chunk's data must be followed by its line end.
                    st->phase = Phase::ChunkEnd;
                    st->line.clear();
                }
                break;
            }
            case Phase::ChunkSize:
            case Phase::ChunkEnd:
            case Phase::Trailer: i = TakeBodyLine(socket, st, data, i); break;
            }
            if (st->refused)
                return;
            st->received += i - before;
            // Head plus body, per request. With MaxRequestBytes 1000000, a 200-byte head and a
            // Content-Length of 999900 pass JudgeHead, yet get 413 once more than 999800 body
            // bytes have come.
            if (st->received > owner_.MaxRequestBytes) {
                Refuse(socket, st, 413, "request of more than " + std::to_string(owner_.MaxRequestBytes) + " bytes");
                return;
            }
        }
    }

    // The request has been read whole: the next byte starts another.
    void RequestEnd(TConnState* st)
    {
        // The deadline stops here. The idle timer starts only in Written, once the reply is out.
        st->phase = TConnState::Phase::Head;
        st->head.clear();
        st->line.clear();
        st->atRequestStart = true;
        st->deadline.stop();
    }

    // Head bytes from data[i]: returns where the head's part ends.
    qsizetype TakeHead(QTcpSocket* socket, TConnState* st, const QByteArray& data, qsizetype i)
    {
        // Empty lines before a request line are skipped.
        if (st->head.isEmpty())
            while (i < data.size() && (data[i] == '\r' || data[i] == '\n'))
                ++i;
        // A chunk holding only line ends is used up here.
        if (i == data.size())
            return i;
        const qsizetype old = st->head.size();
        // The rest of the chunk is appended. Bytes beyond the head's end are cut off below and
        // handled by later steps of the loop.
        st->head.append(data.constData() + i, data.size() - i);
        qsizetype end = -1;
        // Starts two bytes back so an end split across chunks is found, and accepts LF LF and LF
        // CR LF. Example: the head "GET / HTTP/1.1\r\nHost: a\r\n" (25 bytes) is followed by the
        // chunk "\r\nabc". The scan from 23 finds end 27, so used is 2 and the loop goes on at
        // "abc".
        for (qsizetype k = std::max<qsizetype>(0, old - 2); k < st->head.size() && end < 0; ++k) {
            if (st->head[k] != '\n')
                continue;
            if (k + 1 < st->head.size() && st->head[k + 1] == '\n')
                end = k + 2;
            else if (k + 2 < st->head.size() && st->head[k + 1] == '\r' && st->head[k + 2] == '\n')
                end = k + 3;
        }
        if (end < 0) {
            // 431 once an unfinished head exceeds MaxHeadBytes.
            if (st->head.size() > owner_.MaxHeadBytes) {
                Refuse(socket, st, 431, "request head of more than " + std::to_string(owner_.MaxHeadBytes) + " bytes");
                return data.size();
            }
            // A request line that can't become HTTP is refused at once: the
            // module would drop it without a word.
            const qsizetype nl = st->head.indexOf('\n');
            // Only the first line is checked early. whole is true once its LF has come.
            QByteArray line = nl < 0 ? st->head : st->head.left(nl);
            // Its CR (perhaps not yet followed by its LF); a CR anywhere else
            // is no HTTP.
            if (line.endsWith('\r'))
                line.chop(1);
            if (const int status = RequestLineStatus(std::string_view(line.constData(), size_t(line.size())), nl >= 0))
                Refuse(socket, st, status, "request line \"" + Printable(std::string_view(line.constData(), size_t(line.size()))) + "\"");
            return data.size();
        }
        // A complete head over the cap is refused as well.
        if (end > owner_.MaxHeadBytes) {
            Refuse(socket, st, 431, "request head of more than " + std::to_string(owner_.MaxHeadBytes) + " bytes");
            return data.size();
        }
        // The bytes of this chunk that belong to the head. i already counts any skipped line ends.
        const qsizetype used = end - old;
        st->head.truncate(end);
        TOwnHost own;
        if (owner_.OnlyOwnHost)
            own = OwnHostOf(socket);
        // With OnlyOwnHost off, own is null and JudgeHead checks framing only.
        const THeadVerdict v = JudgeHead(std::string_view(st->head.constData(), size_t(st->head.size())),
                                         owner_.OnlyOwnHost ? &own : nullptr, owner_.MaxRequestBytes);
        if (v.status) {
            Refuse(socket, st, v.status, v.why);
            return data.size();
        }
        const QByteArray firstLine = st->head.left(st->head.indexOf('\n')).trimmed();
        st->http10 = firstLine.endsWith("HTTP/1.0");
        st->head.clear();
        // The body must come within BodyTimeoutMs, unless a reply is pending.
        if (!st->pending)
            st->deadline.start(owner_.BodyTimeoutMs);
        switch (v.body) {
        case THeadVerdict::Body::None: RequestEnd(st); break;
        case THeadVerdict::Body::Length:
            st->phase = TConnState::Phase::Length;
            st->remaining = v.length;
            // Content-Length 0 ends the request at once.
            if (v.length == 0)
                RequestEnd(st);
            break;
        case THeadVerdict::Body::Chunked:
            st->phase = TConnState::Phase::ChunkSize;
            st->line.clear();
            break;
        }
        return i + used;
    }

    // A line of a chunked body from data[i] (chunk size, the line end after
    // a chunk's data, or a trailer): returns where its part ends.
    qsizetype TakeBodyLine(QTcpSocket* socket, TConnState* st, const QByteArray& data, qsizetype i)
    {
        using Phase = TConnState::Phase;
        const qsizetype nl = data.indexOf('\n', i);
        // Takes up to and including the LF, or the whole rest of the chunk when none has come yet.
        const qsizetype stop = nl < 0 ? data.size() : nl + 1;
        st->line.append(data.constData() + i, stop - i);
        // The 4096-byte cap counts the line end too, and bounds how far a line can grow.
        if (st->line.size() > 4096) {
            Refuse(socket, st, 400, "chunk line of more than 4096 bytes");
            return data.size();
        }
        if (nl < 0)
            return stop;
        QByteArray line = st->line;
        // Drops the LF and at most one CR.
        line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        st->line.clear();
        const std::string_view text(line.constData(), size_t(line.size()));
        switch (st->phase) {
        case Phase::ChunkSize: {
            const qint64 size = ChunkSize(text);
            if (size < 0) {
                Refuse(socket, st, 400, "chunk size \"" + Printable(text) + "\"");
                return data.size();
            }
            // Each chunk is capped like a Content-Length. Their sum is capped through received.
            if (size > owner_.MaxRequestBytes) {
                Refuse(socket, st, 413, "chunk of " + std::to_string(size) + " bytes");
                return data.size();
            }
            // Size 0 marks the last chunk. Trailer lines follow until an empty one.
            st->phase = size == 0 ? Phase::Trailer : Phase::ChunkData;
            st->remaining = size;
            break;
        }
        case Phase::ChunkEnd:
            // The data must be followed by an empty line, i.e. its CRLF alone.
            if (!line.isEmpty()) {
                Refuse(socket, st, 400, "chunk longer than its size");
                return data.size();
            }
            st->phase = Phase::ChunkSize;
            break;
        case Phase::Trailer:
            if (line.isEmpty()) {
                RequestEnd(st);
                return stop;
            }
            // A trailer line needs only a colon and no control bytes; it is not otherwise checked.
            if (HasControlBytes(text) || text.find(':') == std::string_view::npos) {
                Refuse(socket, st, 400, "trailer line \"" + Printable(text) + "\"");
                return data.size();
            }
            break;
        default: break;
        }
        return stop;
    }

    // An error reply that ends the connection: the module stops reading it;
    // the reply goes out, our side closes for writing and the rest of the
    // request is read and dropped for a few seconds, so the client sees the
    // reply, not a reset.
    void Refuse(QTcpSocket* socket, TConnState* st, int status, const std::string& why = {})
    {
        // refused stops the framing in Incoming and makes this connection the first choice in
        // MakeRoom.
        st->refused = true;
        st->waiting = false;
        st->deadline.stop();
        QObject::disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        // A transaction the module has started is committed so that readAll below empties the
        // buffer.
        if (socket->isTransactionStarted())
            socket->commitTransaction();
        socket->readAll();
        const QByteArray title = QByteArray::number(status) + " " + ReasonPhrase(status);
        const QByteArray body = "<HTML><BODY><H1>" + title + "</H1></BODY></HTML>\r\n";
        // A fixed page with the owner's common headers. "Connection: close" because no further
        // request is taken.
        QByteArray out = "HTTP/1.1 " + title + "\r\nContent-Type: text/html\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\n";
        for (const auto& [k, v] : owner_.CommonHeaders)
            out += k + ": " + v + "\r\n";
        socket->write(out + "Connection: close\r\n\r\n" + body);
        // The peer may reset meanwhile: then this runs while the socket is
        // being destroyed, and must not touch it.
        QPointer<QTcpSocket> guard(socket);
        // Half-closes once the reply has left: the peer sees the reply end while its own data is
        // still drained.
        AfterWritten(socket, [guard] {
            if (guard && guard->state() == QAbstractSocket::ConnectedState)
                ::shutdown(static_cast<int>(guard->socketDescriptor()), SHUT_WR);
        });
        // The idle timer now bounds the drain: the socket is aborted 5 seconds later.
        st->idle.setInterval(5000);
        st->idle.start();
        if (owner_.OnRefused)
            owner_.OnRefused(THttpRefusal{status, Plain(socket->peerAddress()).toString().toStdString(), why});
    }

    // Runs done once everything queued on the socket has been written, or
    // once the socket has gone.
    static void AfterWritten(QTcpSocket* socket, std::function<void()> done)
    {
        // fired lets done run at most once, since bytesWritten and destroyed may both reach fire.
        auto fired = std::make_shared<bool>(false);
        auto fire = [fired, done] {
            if (*fired)
                return;
            *fired = true;
            if (done)
                done();
        };
        if (socket->bytesToWrite() == 0) {
            // Nothing is queued, so done runs on the next turn of the event loop rather than
            // inside the caller.
            QTimer::singleShot(0, socket, fire);
            return;
        }
        auto conn = std::make_shared<QMetaObject::Connection>();
        *conn = QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket, fire, conn] {
            if (socket->bytesToWrite() == 0) {
                QObject::disconnect(*conn);
                fire();
            }
        });
        // Has no context object, so this runs during the socket's destruction; the callers'
        // lambdas therefore check a QPointer.
        QObject::connect(socket, &QObject::destroyed, [fire] { fire(); });
    }

    struct ReplyShape {
        bool close = false;
        bool http10 = false;
        bool head = false;
    };

    void Send(QTcpSocket* socket, const THttpRequest& req, THttpResponse resp)
    {
        // Connection tokens are matched as substrings of the lower-cased value.
        const QByteArray connection = req.Header("Connection").toLower();
        ReplyShape shape;
        shape.http10 = req.Version() == "HTTP/1.0";
        // HTTP/1.0 closes unless keep-alive is asked for. HTTP/1.1 stays open unless close is
        // asked for.
        shape.close = connection.contains("close") || (shape.http10 && !connection.contains("keep-alive"));
        shape.head = req.IsHead();
        TConnState* st = StateOf(socket);
        // Defer needs the connection's state. Without it, the response is written at once.
        if (resp.Later && st)
            Defer(socket, st, shape, std::move(resp.Later));
        else
            Write(socket, st, std::move(resp), shape);
    }

    void Write(QTcpSocket* socket, TConnState* st, THttpResponse resp, const ReplyShape& shape)
    {
        // Closes when the request or the response asks for it, or when a request came in while
        // this reply was pending.
        const bool close = shape.close || resp.Close || (st && st->closeAfterPending);
        // Content-Length is the full body's, even for HEAD, where no body follows.
        const qint64 length = resp.BodyFile ? resp.BodyFileSize : resp.Body.size();
        QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.Status) + " " + ReasonPhrase(resp.Status) + "\r\n";
        if (!resp.ContentType.isEmpty())
            out += "Content-Type: " + resp.ContentType + "\r\n";
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
        for (const auto& [k, v] : resp.Headers)
            out += k + ": " + v + "\r\n";
        for (const auto& [k, v] : owner_.CommonHeaders)
            out += k + ": " + v + "\r\n";
        if (close)
            out += "Connection: close\r\n";
        else if (shape.http10)
            out += "Connection: keep-alive\r\n";
        out += "\r\n";
        // An in-memory body goes out in the same write as the headers. A file body is streamed
        // after them.
        if (!shape.head && !resp.BodyFile)
            out += resp.Body;
        socket->write(out);
        // For HEAD or an empty file the QFile is never read, and it is released with the response.
        if (resp.BodyFile && !shape.head && length > 0)
            Stream(socket, st, std::move(resp.BodyFile), length, close, std::move(resp.AfterSent));
        else
            Written(socket, st, close, std::move(resp.AfterSent));
    }

    // The reply is out (or queued whole): the connection waits for its next
    // request, or closes once it has left.
    void Written(QTcpSocket* socket, TConnState* st, bool close, std::function<void()> after)
    {
        // Only when no next request has begun. The connection then counts as waiting for MakeRoom.
        if (st && !close && st->atRequestStart) {
            st->idle.start(); // waiting for the next request
            st->waiting = true;
            st->waitingSince = MonotonicMs();
        }
        // Closing and the after callback both wait until every queued byte is written, so
        // disconnectFromHost can't cut the reply short.
        if (close || after) {
            QPointer<QTcpSocket> guard(socket);
            AfterWritten(socket, [guard, close, after = std::move(after)] {
                if (close && guard)
                    guard->disconnectFromHost();
                if (after)
                    after();
            });
        }
    }

    // A file body, read as the peer takes it: a few blocks queued at a time.
    // Meanwhile the connection takes no other request; a peer that takes
    // nothing for a body time-out is cut off, as is one whose file ends
    // before its announced length.
    void Stream(QTcpSocket* socket, TConnState* st, std::shared_ptr<QFile> file, qint64 length, bool close,
                std::function<void()> after)
    {
        // Reads 64 KiB at a time and keeps up to about 256 KiB queued. With the headers already
        // queued, the first pump queues four blocks, and each bytesWritten tops the queue up.
        static constexpr qint64 kBlock = 64 * 1024, kQueued = 256 * 1024;
        if (st) {
            // While pending is set, a pipelined request only sets closeAfterPending, and MakeRoom
            // leaves this connection alone.
            st->pending = true;
            st->idle.stop();
            st->deadline.start(owner_.BodyTimeoutMs);
        }
        auto sent = std::make_shared<qint64>(0);
        auto conn = std::make_shared<QMetaObject::Connection>();
        QPointer<QTcpSocket> guard(socket);
        auto pump = [this, guard, st, file, length, sent, conn, close, after]() {
            // A late bytesWritten after the last block, or one for a socket that has gone, does
            // nothing.
            if (!guard || *sent == length)
                return;
            QTcpSocket* s = guard;
            while (*sent < length && s->bytesToWrite() < kQueued) {
                const QByteArray block = file->read(std::min(kBlock, length - *sent));
                // The file ended early or failed to read. The announced Content-Length can't be
                // met, so the connection is aborted.
                if (block.isEmpty()) {
                    QObject::disconnect(*conn);
                    s->abort();
                    return;
                }
                *sent += block.size();
                s->write(block);
            }
            // Restarted after each round, so the deadline limits a stall, not the whole transfer.
            if (st)
                st->deadline.start(owner_.BodyTimeoutMs);
            if (*sent < length)
                return;
            QObject::disconnect(*conn);
            file->close();
            bool closing = close;
            if (st) {
                st->pending = false;
                st->deadline.stop();
                closing = closing || st->closeAfterPending;
            }
            Written(s, st, closing, after);
        };
        *conn = QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        pump();
    }

    // The reply is made on a worker; it is written when it is done, unless
    // the connection has gone (the continuation goes with its state).
    void Defer(QTcpSocket* socket, TConnState* st, const ReplyShape& shape, THttpResponse::Work work)
    {
        using Finish = std::function<THttpResponse()>;
        // pending keeps the connection from taking another request and from being chosen by
        // MakeRoom. Both timers stop so a slow worker doesn't cut the connection off.
        st->pending = true;
        st->idle.stop();
        st->deadline.stop();
        auto promise = std::make_shared<QPromise<Finish>>();
        // The future carries a Finish made on a worker. Finish itself runs in st's thread, where
        // it builds the response.
        QFuture<Finish> future = promise->future();
        promise->start();
        // st as context: if the socket and its state are destroyed first, the continuation does
        // not run.
        future.then(st, [this, socket, st, shape](const Finish& finish) {
            st->pending = false;
            THttpResponse resp;
            try {
                // An exception thrown by Finish, including one carried over from the worker,
                // becomes a 500 page with the escaped message.
                resp = finish();
            } catch (const std::exception& e) {
                resp = THttpResponse::Html("<HTML><BODY><b>Internal Failure:</b><br><br>" + EscapeText(e.what()) +
                                               "</BODY></HTML>\r\n",
                                           500);
            }
            // If the peer has gone meanwhile, the reply is dropped.
            if (socket->state() == QAbstractSocket::ConnectedState)
                Write(socket, st, std::move(resp), shape);
        });
        // work runs on Qt's global thread pool and returns the Finish for the loop thread.
        QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
            Finish finish;
            try {
                finish = work();
            } catch (const std::exception& e) {
                const std::string what = e.what();
                // The worker's message is wrapped in a Finish that throws it again on the loop
                // thread, so the single catch above handles both cases.
                finish = [what]() -> THttpResponse { throw std::runtime_error(what); };
            }
            promise->addResult(std::move(finish));
            // addResult then finish delivers the single result to the continuation.
            promise->finish();
        });
    }

    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        TConnState* st = StateOf(socket);
        const bool http10 = st && st->http10;
        if (st) {
            // A request on a refused connection is swallowed: returning true marks it handled, so
            // the module sends nothing.
            if (st->refused)
                return true;
            if (st->pending) {
                // One reply at a time: this request isn't taken, and the
                // connection closes after the reply being made.
                st->closeAfterPending = true;
                return true;
            }
        }
        THttpRequest req(request, http10);
        // OPTIONS is answered here for any target, "*" included, with an empty body and no
        // Content-Type.
        if (request.method() == QHttpServerRequest::Method::Options) {
            THttpResponse r;
            r.ContentType.clear();
            r.Headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
            Send(socket, req, std::move(r));
            return true;
        }
        // Methods other than GET, HEAD, POST and OPTIONS get 405 with the same Allow list.
        if (!req.IsGet() && !req.IsPost()) {
            THttpResponse r = THttpResponse::Html("<HTML><BODY><H1>405 Method Not Allowed</H1></BODY></HTML>\r\n", 405);
            r.Headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
            Send(socket, req, std::move(r));
            return true;
        }
        // Routes added by Route come first, and they check RequestsHeld themselves.
        if (router.handleRequest(request, socket))
            return true;
        // While requests are held, the fallback doesn't run and the peer is told to retry.
        if (THttpServer::RequestsHeld()) {
            Send(socket, req, THttpServer::Busy());
            return true;
        }
        Send(socket, req, fallback ? fallback(req) : THttpResponse::NotFound(req.EncodedPath()));
        // Always true, so the module never answers by itself.
        return true;
    }

    // Answers with the same 404 page as the default fallback.
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        TConnState* st = StateOf(socket);
        THttpRequest req(request, st && st->http10);
        Send(socket, req, THttpResponse::NotFound(req.EncodedPath()));
    }
};

THttpServer::THttpServer(QObject* parent) : QObject(parent), impl_(std::make_unique<THttpServerImpl>(*this)) { }

THttpServer::~THttpServer()
{
    // Closes the listener and every connection before impl_ is destroyed.
    Stop();
}

void THttpServer::Listen(const std::string& addr, int port)
{
    // A second call while listening does nothing, even with another address or port.
    if (Listening())
        return;
    QHostAddress host;
    if (addr.empty() || addr == "0.0.0.0")
        host = QHostAddress(QHostAddress::AnyIPv4);
    else if (!host.setAddress(QString::fromStdString(addr)))
        throw std::runtime_error("Invalid address \"" + addr + "\"");
    // Port 0 lets the system choose; Port() reports the one chosen.
    if (port < 0 || port > 65535)
        throw std::runtime_error("Invalid port " + std::to_string(port));
    // The spare descriptors are opened before the first listener, so a shortage can be met.
    ReserveSpareDescriptors();
    auto* listener = new TListener;
    listener->OnAccepted = [this](QTcpSocket* s) { return impl_->Accepted(s); };
    QObject::connect(listener, &QTcpServer::acceptError, impl_.get(),
                     [this, listener](QAbstractSocket::SocketError e) { impl_->AcceptFailed(listener, e); });
    // On failure the listener is deleted and Qt's error text is thrown.
    if (!listener->listen(host, static_cast<quint16>(port))) {
        const std::string why = listener->errorString().toStdString();
        delete listener;
        throw std::runtime_error(why);
    }
    // bind hands the listener to the module. listener is kept for Port, Listening, Stop and
    // OwnHostOf.
    impl_->bind(listener);
    impl_->listener = listener;
}

void THttpServer::Stop()
{
    // Stop may be called from a handler of one of the connections: they go
    // when control is back in the loop.
    if (impl_->listener) {
        // close stops accepting at once; deleteLater waits for the event loop.
        impl_->listener->close();
        impl_->listener->deleteLater();
        impl_->listener.clear();
    }
    // Every connection is aborted without a reply, and the list is emptied.
    for (auto& s : impl_->sockets)
        if (s)
            s->abort();
    impl_->sockets.clear();
}

bool THttpServer::Listening() const
{
    return impl_->listener && impl_->listener->isListening();
}

int THttpServer::Port() const
{
    return impl_->listener ? impl_->listener->serverPort() : 0;
}

void THttpServer::Route(const QString& pathPattern, bool post, Handler handler)
{
    // A GET route also matches HEAD; a POST route matches POST only.
    const QHttpServerRequest::Methods methods =
        post ? QHttpServerRequest::Methods(QHttpServerRequest::Method::Post)
             : (QHttpServerRequest::Method::Get | QHttpServerRequest::Method::Head);
    // "(?i)" makes the pattern case-insensitive, so "/Status" and "/status" match alike.
    auto rule = std::make_unique<QHttpServerRouterRule>(
        QStringLiteral("(?i)") + pathPattern, methods,
        [this, handler = std::move(handler)](const QRegularExpressionMatch&, const QHttpServerRequest& request,
                                             QTcpSocket* socket) {
            TConnState* st = StateOf(socket);
            THttpRequest req(request, st && st->http10);
            // A handler may run a local event loop (a long report): the
            // peer can be gone when it returns.
            if (RequestsHeld()) {
                // Held requests get 503 Busy before the handler runs.
                impl_->Send(socket, req, Busy());
                return;
            }
            QPointer<QTcpSocket> alive(socket);
            THttpResponse resp = handler(req);
            if (!alive || alive->state() != QAbstractSocket::ConnectedState)
                return;
            impl_->Send(socket, req, std::move(resp));
        });
    impl_->router.addRule<void (*)()>(std::move(rule));
}

THttpResponse THttpServer::Busy()
{
    THttpResponse resp = THttpResponse::Html("<HTML><HEAD><TITLE>Busy</TITLE></HEAD><BODY><H2>The server is busy with "
                                             "a report; try again in a moment.</H2></BODY></HTML>",
                                             503);
    // Tells the client to retry after 5 seconds.
    resp.Headers.emplace_back("Retry-After", "5");
    return resp;
}

void THttpServer::SetFallback(Handler handler)
{
    // Replaces any earlier fallback. An empty handler makes unrouted requests get the 404 page.
    impl_->fallback = std::move(handler);
}

} // namespace pellom
