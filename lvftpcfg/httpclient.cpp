/*
 * Builds and sends one HTTP/1.1 GET per connection and reads back its status line, headers and
 * body. SetURL splits an address into the host handed to the socket and the path used as the
 * request target. Get runs Connect, SendRequest (built by RequestText), ReadHeaders and ReadBody
 * in that order, then closes the connection on success and on error. ReadBody depends on Headers
 * being filled first, because it picks chunked, sized or read-until-closed transfer from the
 * header values. Numbers in the reply are parsed with strict syntax, so a sign, a blank or a
 * prefix counts as malformed.
 */
#include "lvftpcfg/httpclient.h"

#include "common/fields.h"

#include <algorithm>

namespace pellom {

namespace {

// HTTP's numbers: digits alone, hex ones for chunk sizes. A sign, blanks
// or "0x" make the message malformed.
constexpr IntegerSyntax kHttpDecimal = kDigitsOnly;
// Hex digits only, so a size line such as "1a" reads as 26, while "+1a" or "0x1a" fails and
// ReceiveChunked stops with an error.
constexpr IntegerSyntax kHttpHex{.plus = false, .minus = false, .hex = true};

} // namespace

std::string Base64Encode(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each full group of three bytes becomes four characters of six bits each; the loop leaves
    // zero, one or two bytes over for the padding branches below.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v =
            (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over gives two characters and "==", two bytes left give three characters and
    // "=", so "Man" encodes as "TWFu" and "Ma" as "TWE=".
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void ReceiveChunked(TmsSocket& socket, TmsStream& stream)
{
    stream.Seek(0);
    for (;;) {
        std::string line;
        socket.ReadLine(line);
        // Anything from ';' on is a chunk extension and is dropped before the size is parsed.
        std::string size = line.substr(0, line.find(';'));
        const auto n = ParseInteger(Trim(size), kHttpHex);
        if (!n)
            throw EmsError("Error receiving the stream");
        if (*n > 0) {
            TmsMemoryStream chunk;
            // A short read also counts as a broken stream, not only a size line that is no number.
            if (socket.ReceiveStream(chunk, *n) != *n)
                throw EmsError("Error receiving the stream");
            stream.Write(chunk.Data().data(), int64_t(chunk.Data().size()));
        }
        // Reads the line end that follows the chunk data; after the size-0 chunk this is the first
        // trailer line or the blank line that ends the body.
        socket.ReadLine(line);
        if (*n == 0 || socket.Cancelled())
            break;
    }
}

TmsHTTPClient::TmsHTTPClient()
{
    DefaultPort = 80;
    SetPort(80);
    SetTimeOut(30);
}

void TmsHTTPClient::SetURL(const std::string& value)
{
    url_ = value;
    std::string rest = value;
    // The scheme is matched without regard to case and stripped; any other scheme text stays in
    // front and becomes part of the host.
    if (rest.size() >= 7 && AsciiLower(rest.substr(0, 7)) == "http://")
        rest.erase(0, 7);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        SetHost(rest);
        path_ = "/";
        return;
    }
    SetHost(rest.substr(0, slash));
    path_ = rest.substr(slash);
    // The document name changes only when the path contains a dot, so "srv:8080/a/b.html" gives
    // host "srv:8080", path "/a/b.html" and document "b.html", while "srv/a/" keeps the previous
    // document name.
    if (path_.find('.') != std::string::npos) {
        document_ = path_.substr(path_.rfind('/') + 1);
        if (document_.empty())
            document_ = "index.htm";
    }
}

namespace {

// A request target holds no blank or control byte: each goes percent-encoded,
// so a CR or LF of an address can't end the request line.
std::string EncodeTarget(const std::string& target)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : target) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool HasControl(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

} // namespace

std::string TmsHTTPClient::RequestText(const std::string& method) const
{
    std::string target = path_;
    if (!Proxy().empty()) {
        target = url_;
        if (url_.size() < 8 || url_.find('/', 7) == std::string::npos)
            target += "/";
    }
    target = EncodeTarget(target);
    // The Host line names the port unless it is HTTP's own: a server that
    // answers only to its own address and port (the web administration)
    // takes nothing else.
    // (With a proxy the host keeps its ":port".)
    std::string host = Host();
    int port = Port();
    // A port written in the host text wins over Port(): host "srv:8080" gives port 8080, and host
    // "srv:80" comes out as plain "srv".
    if (const size_t colon = host.find(':'); colon != std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    if (port > 0 && port != 80)
        host += ":" + std::to_string(port);
    // A header line can't carry a line break of its own.
    for (const std::string* value : {static_cast<const std::string*>(&host), &UserAgent, &Cookie})
        if (HasControl(*value))
            throw EmsError("Invalid request: a control character in the address or a header");
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    r += "Host: " + host + "\r\n";
    r += "Accept: */*\r\n";
    if (Authorization)
        r += "Authorization: Basic " + Base64Encode(UserName + ":" + Password) + "\r\n";
    if (ProxyAuthorization)
        r += "Proxy-Authorization: Basic " + Base64Encode(ProxyUserName + ":" + ProxyPassword) + "\r\n";
    if (!UserAgent.empty())
        r += "User-Agent: " + UserAgent + "\r\n";
    if (!Cookie.empty())
        r += "Cookie: " + Cookie + "\r\n";
    r += "Connection: close\r\n\r\n";
    return r;
}

void TmsHTTPClient::SendRequest(const std::string& method)
{
    TmsMemoryStream request(RequestText(method));
    SendStream(request);
}

int TmsHTTPClient::ReadHeaders()
{
    Headers.clear();
    for (;;) {
        std::string line;
        ReadLine(line);
        Headers.push_back(line);
        if (line.empty())
            break;
    }
    const std::string& status = Headers.front();
    const size_t a = status.find(' ');
    if (a == std::string::npos)
        return -1;
    const size_t b = status.find(' ', a + 1);
    const auto code = ParseInteger(status.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1),
                                   kHttpDecimal.In(0, 999));
    return code ? int(*code) : -1;
}

std::string TmsHTTPClient::HeaderValue(const std::string& name) const
{
    const std::string prefix = AsciiLower(name) + ":";
    // The search starts at 1 to skip the status line, and the first matching header is the only
    // one returned.
    for (size_t i = 1; i < Headers.size(); ++i) {
        if (AsciiLower(Headers[i].substr(0, prefix.size())) != prefix)
            continue;
        std::string value = Headers[i].substr(prefix.size());
        // Lines that begin with a blank or tab continue the header above them and are appended
        // after one blank.
        for (size_t j = i + 1;
             j < Headers.size() && !Headers[j].empty() && (Headers[j][0] == ' ' || Headers[j][0] == '\t'); ++j)
            value += " " + Trim(Headers[j]);
        return Trim(value);
    }
    return std::string();
}

std::optional<std::string> TmsHTTPClient::SetCookieValue(const std::string& cookieName) const
{
    const std::string prefix = "set-cookie:";
    for (size_t i = 1; i < Headers.size(); ++i) {
        if (AsciiLower(Headers[i].substr(0, prefix.size())) != prefix)
            continue;
        const std::string pair = Trim(Headers[i].substr(prefix.size()));
        // Only the name=value pair before the first ';' is read, and the name is compared with
        // case kept.
        const std::string first = pair.substr(0, pair.find(';'));
        const size_t eq = first.find('=');
        if (eq != std::string::npos && Trim(first.substr(0, eq)) == cookieName)
            return Trim(first.substr(eq + 1));
    }
    return std::nullopt;
}

void TmsHTTPClient::ReadBody()
{
    Body = TmsMemoryStream();
    // Chunked transfer is checked first, so Content-Length is ignored whenever the body is
    // chunked.
    if (AsciiLower(HeaderValue("Transfer-Encoding")) == "chunked") {
        ReceiveChunked(*this, Body);
    } else {
        const std::string lengthText = HeaderValue("Content-Length");
        const auto length = ParseInteger(lengthText, kHttpDecimal);
        if (length) {
            // "Content-Length: 0" is an empty body, not "read until closed".
            if (*length > 0)
                ReceiveStream(Body, *length);
        } else {
            // A missing or unparsable length calls ReceiveStream with 0, which is the
            // read-until-closed form named in the comment above.
            ReceiveStream(Body, 0);
        }
    }
    // Rewinds the body so BodyText and later reads start at its first byte.
    Body.Seek(0);
}

int TmsHTTPClient::Get()
{
    // Clears the state left by an earlier request before this connection opens.
    ResetState();
    try {
        Connect();
        if (OnSendingRequest)
            OnSendingRequest(this);
        SendRequest("GET");
        if (OnRequestSent)
            OnRequestSent(this);
        const int code = ReadHeaders();
        ReadBody();
        Close();
        return code;
    } catch (...) {
        // Closes the connection before the exception is rethrown unchanged to the caller.
        Close();
        throw;
    }
}

} // namespace pellom
