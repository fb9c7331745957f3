// The HTTP server component of the web administration, on Qt's HTTP server
// module: its parser reads the requests, its router picks the handler. This
// layer adds what the module leaves out. It reads every byte before the
// module does and refuses, before any handler runs, what is no clean
// HTTP/1.x request: a request line or header that is not HTTP (400), an
// unknown method (501) or version (505), ambiguous framing (400: a
// Content-Length with a Transfer-Encoding, two lengths, a length that is no
// number), a chunk size that is no hex number (400) and, when asked, a Host
// other than the listener's own (missing or twice: 400; another name: 421).
// It also keeps caps on the connections (in all and per peer address), a
// deadline and a size cap for a request head (431), a cap on the size of a
// request (413), answers HEAD as GET without the body and OPTIONS, closes
// "Connection: close" and HTTP/1.0 connections after the reply, has a short
// idle time-out, makes replies on a worker, sends files from the disk as
// they are read, runs a hook once a reply has left, and reads form fields
// and cookies. Everything runs on the thread's event loop; the replies are
// written here (a reply made later can't use the module's responder, which
// refers to a request object the module reuses).
#pragma once
#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QHttpServerRequest;
class QTcpSocket;

namespace pellom {

class THttpServerImpl;

// One request, as the handlers see it.
class THttpRequest {
public:
    THttpRequest(const QHttpServerRequest& request, bool http10);

    // GET, or HEAD (answered as GET without the body).
    bool IsGet() const;
    bool IsHead() const;
    bool IsPost() const;
    // "GET", "POST", ...
    std::string Method() const;
    // The path as sent, still percent-encoded, without the query.
    QByteArray EncodedPath() const;
    // "HTTP/1.0" or "HTTP/1.1".
    std::string Version() const { return http10_ ? "HTTP/1.0" : "HTTP/1.1"; }
    // A header's value ("" when absent); the name without regard to case.
    QByteArray Header(const QByteArray& name) const;
    // The Host header as sent (port and IPv6 brackets kept).
    std::string Host() const { return Header("Host").toStdString(); }
    std::string PeerAddress() const;
    QByteArray Body() const;
    // A cookie of the Cookie header; nullopt when absent.
    std::optional<std::string> Cookie(const std::string& name) const;
    // A field of a form body (application/x-www-form-urlencoded): the name
    // without regard to case, "%XX" and "+" decoded; "" when absent.
    std::string FormField(const std::string& name) const;

private:
    const QHttpServerRequest& request_;
    bool http10_;
};

// One reply, built whole in memory or sent from an open file.
struct THttpResponse {
    int Status = 200;
    QByteArray ContentType = "text/html";
    QByteArray Body;
    // Sent instead of Body: the first BodyFileSize bytes of this file, read
    // as the peer takes them (a file that ends sooner cuts the connection).
    std::shared_ptr<QFile> BodyFile;
    qint64 BodyFileSize = 0;
    std::vector<std::pair<QByteArray, QByteArray>> Headers;
    // Close the connection once the reply is out.
    bool Close = false;
    // Runs once the reply has been written to the peer (or the peer went).
    std::function<void()> AfterSent;
    // A reply made off the event loop: Later runs on a worker thread and
    // gives what builds the reply back on the server's thread. Meanwhile the
    // connection's timers stand still and it takes no further request;
    // nothing is built when the peer has gone by then.
    using Work = std::function<std::function<THttpResponse()>()>;
    Work Later;
    static THttpResponse FromWorker(Work work);

    static THttpResponse Html(QByteArray body, int status = 200);
    // The component's not-found page for a URL path.
    static THttpResponse NotFound(const QByteArray& encodedPath);
    // A regular file (never through a link in its last part) with a content
    // type from its name, sent from the disk as it is when opened; nullopt
    // when it can't be opened.
    static std::optional<THttpResponse> File(const std::string& path);
};

// The listener a request came to, for judging its Host.
struct TOwnHost {
    QHostAddress Listen; // the address listened on (Any*: every address)
    QHostAddress Local;  // the connection's own end
    quint16 Port = 0;
};
enum class THostVerdict { Own, Foreign, Malformed };
// Whether an authority ("host[:port]" of a Host header or an absolute URL)
// names this listener: its own address with its port (no port: 80), or on a
// loopback connection "localhost"; on a listener of every address also any
// address of the machine and its host name. Names without regard to case,
// one trailing dot allowed; IPv6 in brackets; IPv4 only in its plain
// dotted form.
THostVerdict JudgeHost(std::string_view authority, const TOwnHost& own);

// The request line "METHOD SP target SP HTTP/x.y" (without its line end),
// whole or the part received so far: 0 when it is (or may still become) a
// request this server reads, else the status of its refusal (400, 501,
// 505).
int RequestLineStatus(std::string_view line, bool whole);

// A refusal of the layer itself, for the owner's log.
struct THttpRefusal {
    int Status = 0;
    std::string Peer;
    std::string Why; // what was wrong, printable
};

// The address a peer is counted as: every loopback address (127.0.0.0/8,
// ::1) as "127.0.0.1", an IPv4-mapped IPv6 address as its IPv4 text.
std::string PeerGroup(const std::string& address);
QHostAddress PeerGroup(const QHostAddress& address);

// Percent-decodes an encoded URL path and makes it a relative path below a
// root: nullopt for "..", ".", empty segments in the middle, encoded '/' or
// '\', a '\' or a NUL byte. "/a/b.gif" gives "a/b.gif"; "/" gives "".
std::optional<std::string> SafeRelativePath(const QByteArray& encodedPath);

class THttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<THttpResponse(const THttpRequest&)>;

    explicit THttpServer(QObject* parent = nullptr);
    ~THttpServer() override;

    // Largest request (head and body) taken; a larger one gets 413 and the
    // connection is closed.
    qint64 MaxRequestBytes = 1 << 20;
    // Largest request head (request line and headers); 431 beyond.
    qint64 MaxHeadBytes = 32 * 1024;
    // A connection waiting for its next request this long is closed.
    int IdleTimeoutMs = 15000;
    // A request head must be whole this long after its first byte (on a new
    // connection: after the connection), and the rest of the request this
    // long after the head; else the connection is closed.
    int HeadTimeoutMs = 10000;
    int BodyTimeoutMs = 60000;
    // Connections taken at once, in all and from one peer address (every
    // loopback address counts as one: any local user has them all). At
    // either cap a connection of the address that holds the most of them is
    // closed for the new one: one waiting for its next request first, else
    // the one whose request has been coming the longest; never one whose
    // reply is being made or sent, nor one of the Preferred address for
    // another. When none may go, the new one is closed as it comes.
    int MaxConnections = 64;
    int MaxConnectionsPerPeer = 12;
    // Headers added to every reply, refusals included.
    std::vector<std::pair<QByteArray, QByteArray>> CommonHeaders;
    // Requests must name this listener in their Host (and in an absolute
    // request target): a page of another host name that resolves to this
    // address is refused before any route.
    bool OnlyOwnHost = false;
    // Told of every request refused by this layer (400, 421, 501, 505).
    std::function<void(const THttpRefusal&)> OnRefused;
    // Connections from this address are never closed to make room for
    // others at a cap (the logged-in administrator's); may be unset.
    std::function<bool(const QHostAddress&)> Preferred;

    // Listens on addr:port ("0.0.0.0" = every address); throws
    // std::runtime_error with the system's reason. Nothing happens when it
    // already listens.
    void Listen(const std::string& addr, int port);
    // Stops listening and closes every connection.
    void Stop();
    bool Listening() const;
    int Port() const;

    // A route: the decoded path matched whole against a regular expression
    // without regard to case, for GET (post=false) or POST. Routes are tried
    // in the order added; a request that no route takes goes to the
    // fallback (not-found when there is none).
    void Route(const QString& pathPattern, bool post, Handler handler);
    void SetFallback(Handler handler);

    // While one exists (a handler that waits in a local event loop), every
    // server of the process answers new requests with 503 instead of
    // running a handler inside that wait.
    class HoldRequests {
    public:
        HoldRequests() { ++held_; }
        ~HoldRequests() { --held_; }
        HoldRequests(const HoldRequests&) = delete;
        HoldRequests& operator=(const HoldRequests&) = delete;
    };
    static bool RequestsHeld() { return held_ > 0; }
    static THttpResponse Busy();

private:
    static inline int held_ = 0;
    std::unique_ptr<THttpServerImpl> impl_;
};

} // namespace pellom
