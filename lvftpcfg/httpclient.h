// The small blocking HTTP/1.1 client with which the configuration program
// talks to a profile's web administration: GET only, one request per
// connection ("Connection: close").
//
// Blocking like every socket of net/: call it from a worker thread (see
// lvftpcfg/background.h) so the window keeps running.
#pragma once
#include "net/socket.h"

#include <optional>
#include <string>
#include <vector>

namespace pellom {

// Reads a chunked body into stream (from position 0): each chunk's size line
// (hexadecimal; a ";extension" after it is ignored), its bytes and the line
// end after them, until the chunk of size 0. The trailer is not read.
// Raises EmsError "Error receiving the stream" for a size line that is no
// number; the chunks read so far stay in stream.
void ReceiveChunked(TmsSocket& socket, TmsStream& stream);

class TmsHTTPClient : public TmsClientSocket {
public:
    TmsHTTPClient();

    // Address of the next request: "host[:port][/path]", "http://" optional.
    void SetURL(const std::string& url);
    const std::string& URL() const { return url_; }
    const std::string& Path() const { return path_; }
    const std::string& DocumentName() const { return document_; }

    std::string UserAgent;
    bool Authorization = false;
    std::string UserName, Password;
    bool ProxyAuthorization = false;
    std::string ProxyUserName, ProxyPassword;
    // Sent as "Cookie: " when not empty (the web administration's session).
    std::string Cookie;

    std::function<void(TmsHTTPClient*)> OnSendingRequest, OnRequestSent;

    // Status line and header lines of the last response (the empty line
    // that ended them included).
    std::vector<std::string> Headers;
    // Body of the last response.
    TmsMemoryStream Body;
    std::string BodyText() const { return Body.Data(); }

    // One GET of URL; returns the status code (-1 when the status line holds
    // none). The connection is closed in every case; socket errors and
    // time-outs pass through.
    int Get();

    // The request as SendRequest writes it (also for tests).
    std::string RequestText(const std::string& method) const;
    void SendRequest(const std::string& method);
    int ReadHeaders();
    void ReadBody();

    // Value of a response header (first line "Name:", without regard to
    // case, continuation lines joined by blanks, trimmed); "" when absent.
    std::string HeaderValue(const std::string& name) const;
    // Value of a cookie that the response set (Set-Cookie), nullopt when none.
    std::optional<std::string> SetCookieValue(const std::string& cookieName) const;

private:
    std::string url_;
    std::string path_ = "/";
    std::string document_ = "index.htm";
};

std::string Base64Encode(const std::string& bytes);

} // namespace pellom
