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
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace pellom {

namespace {

QByteArray EscapeText(const QByteArray& s)
{
    return QByteArray::fromStdString(EscapeHtml(std::string_view(s.constData(), size_t(s.size()))));
}

qint64 MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What this layer keeps per connection; a child of the socket, so it goes
// with it.
class TConnState : public QObject {
public:
    static constexpr const char* kName = "pellom-http-connection";
    explicit TConnState(QTcpSocket* socket) : QObject(socket)
    {
        setObjectName(QLatin1String(kName));
        idle.setSingleShot(true);
        deadline.setSingleShot(true);
    }
    // The request being received.
    qint64 received = 0; // bytes since the last complete request
    bool atRequestStart = true;
    bool headDone = false;
    qint64 headBytes = 0;
    QByteArray tail; // the last bytes of the head seen so far
    bool http10 = false;
    bool refused = false; // answered with an error; the rest is drained
    // Waiting for the next request (or the first), since when: such a
    // connection may be closed for a new one at a cap.
    bool waiting = true;
    qint64 waitingSince = MonotonicMs();
    // A reply is being made on a worker; a request that comes meanwhile is
    // not taken and the connection closes after that reply.
    bool pending = false;
    bool closeAfterPending = false;
    QTimer idle;     // between requests
    QTimer deadline; // for the request being received
};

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

QByteArray THttpRequest::EncodedPath() const
{
    return request_.url().path(QUrl::FullyEncoded).toUtf8();
}

QByteArray THttpRequest::Header(const QByteArray& name) const
{
    const QByteArray want = name.toLower();
    for (const auto& [key, value] : request_.headers())
        if (QByteArray(key).toLower() == want)
            return value;
    return {};
}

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

std::optional<THttpResponse> THttpResponse::File(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    THttpResponse r;
    r.Body = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    static const QMimeDatabase db;
    r.ContentType = db.mimeTypeForFile(f.fileName(), QMimeDatabase::MatchExtension).name().toUtf8();
    return r;
}

QHostAddress PeerGroup(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    const QHostAddress a = v4 ? QHostAddress(ip) : address;
    return a.isLoopback() ? QHostAddress(QHostAddress::LocalHost) : a;
}

std::string PeerGroup(const std::string& address)
{
    QHostAddress a;
    if (!a.setAddress(QString::fromStdString(address)))
        return address;
    return PeerGroup(a).toString().toStdString();
}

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
    if (encodedPath.size() > 1 && encodedPath.endsWith('/'))
        out += '/';
    return out;
}

// ------------------------------------------------------------------ server

namespace {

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
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

// Where a request head ends in text (after its empty line); -1 when it
// doesn't yet.
qsizetype HeadEnd(const QByteArray& text)
{
    const qsizetype crlf = text.indexOf("\r\n\r\n");
    const qsizetype lf = text.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf + 4 <= lf + 2))
        return crlf + 4;
    return lf >= 0 ? lf + 2 : -1;
}

// A body whose length two parties could read differently: a Content-Length
// beside a Transfer-Encoding, or two different Content-Length values.
bool AmbiguousFraming(const QHttpServerRequest& request)
{
    bool transferEncoding = false;
    std::optional<QByteArray> length;
    for (const auto& [key, value] : request.headers()) {
        const QByteArray k = QByteArray(key).toLower();
        if (k == "transfer-encoding") {
            transferEncoding = true;
        } else if (k == "content-length") {
            if (length && *length != value.trimmed())
                return true;
            length = value.trimmed();
        }
    }
    return transferEncoding && length;
}

} // namespace

class TListener : public QTcpServer {
public:
    // Takes a new connection, or refuses it (it is closed then).
    std::function<bool(QTcpSocket*)> OnAccepted;
    QTcpSocket* nextPendingConnection() override
    {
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

class THttpServerImpl : public QAbstractHttpServer {
public:
    explicit THttpServerImpl(THttpServer& owner) : owner_(owner) { }

    THttpServer& owner_;
    QHttpServerRouter router;
    THttpServer::Handler fallback;
    QPointer<TListener> listener;
    std::vector<QPointer<QTcpSocket>> sockets;
    TAcceptShortage shortage;

    bool Accepted(QTcpSocket* socket)
    {
        if (!AdmitConnection())
            return false;
        if (shortage.End())
            qWarning("HTTP port %d: connections taken again", owner_.Port());
        Prune();
        const QHostAddress group = PeerGroup(socket->peerAddress());
        const auto ofGroup = [&group](QTcpSocket* s) { return PeerGroup(s->peerAddress()) == group; };
        if (std::count_if(sockets.begin(), sockets.end(), [&](const auto& p) { return ofGroup(p); }) >=
                owner_.MaxConnectionsPerPeer &&
            !CloseLongestWaiting(ofGroup))
            return false;
        if (static_cast<int>(sockets.size()) >= owner_.MaxConnections &&
            !CloseLongestWaiting([](QTcpSocket*) { return true; }))
            return false;
        auto* st = new TConnState(socket);
        sockets.emplace_back(socket);
        st->idle.setInterval(owner_.IdleTimeoutMs);
        QObject::connect(&st->idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        QObject::connect(&st->deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
        st->deadline.start(owner_.HeadTimeoutMs);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, st] { Incoming(socket, st); });
        return true;
    }

    void Prune()
    {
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
        return s->bytesAvailable() > 0 ||
               (::ioctl(static_cast<int>(s->socketDescriptor()), FIONREAD, &queued) == 0 && queued > 0);
    }

    // Closes the connection of those chosen that has waited the longest
    // for a request; false when none of them waits.
    template <typename Choose>
    bool CloseLongestWaiting(const Choose& chosen)
    {
        QTcpSocket* oldest = nullptr;
        qint64 since = 0;
        for (const auto& p : sockets) {
            const TConnState* st = StateOf(p);
            if (!st || !st->waiting || st->pending || st->refused || !chosen(p) || HasUnreadBytes(p))
                continue;
            if (!oldest || st->waitingSince < since) {
                oldest = p;
                since = st->waitingSince;
            }
        }
        if (!oldest)
            return false;
        oldest->abort();
        Prune();
        return true;
    }

    // Out of descriptors (or another accept failure): the module's listener
    // pauses; the waiting connections are shed and accepting resumes shortly.
    void AcceptFailed(TListener* l, QAbstractSocket::SocketError error)
    {
        if (error == QAbstractSocket::SocketResourceError)
            ShedWaitingConnections(static_cast<int>(l->socketDescriptor()));
        if (shortage.Begin())
            qWarning("HTTP port %d: %s; new connections are closed until it passes", l->serverPort(),
                     qPrintable(l->errorString()));
        QPointer<TListener> guard(l);
        QTimer::singleShot(100, l, [guard] {
            if (guard)
                guard->resumeAccepting();
        });
    }

    void Incoming(QTcpSocket* socket, TConnState* st)
    {
        if (st->refused) {
            socket->readAll();
            return;
        }
        const qint64 avail = socket->bytesAvailable();
        if (avail <= 0)
            return;
        if (st->atRequestStart) {
            // The module doesn't say which HTTP version a request spoke;
            // the end of its request line does.
            const QByteArray head = socket->peek(8192);
            const int eol = head.indexOf('\n');
            const QByteArray line = (eol < 0 ? head : head.left(eol)).trimmed();
            st->http10 = line.endsWith("HTTP/1.0");
            st->atRequestStart = false;
            st->waiting = false;
            st->idle.stop();
            if (!st->pending && !st->deadline.isActive())
                st->deadline.start(owner_.HeadTimeoutMs);
        }
        st->received += avail;
        if (!st->headDone) {
            // The module takes what it has parsed: each chunk is new.
            const QByteArray seen = st->tail + socket->peek(avail);
            const qsizetype end = HeadEnd(seen);
            if (end >= 0) {
                st->headDone = true;
                st->headBytes += end - st->tail.size();
                st->tail.clear();
                if (!st->pending)
                    st->deadline.start(owner_.BodyTimeoutMs);
            } else {
                st->headBytes += avail;
                st->tail = seen.right(3);
            }
            if (st->headBytes > owner_.MaxHeadBytes) {
                Refuse(socket, st, 431);
                return;
            }
        }
        if (st->received > owner_.MaxRequestBytes)
            Refuse(socket, st, 413);
    }

    // An error reply that ends the connection: the module stops reading it;
    // the reply goes out, our side closes for writing and the rest of the
    // request is read and dropped for a few seconds, so the client sees the
    // reply, not a reset.
    void Refuse(QTcpSocket* socket, TConnState* st, int status)
    {
        st->refused = true;
        st->waiting = false;
        st->deadline.stop();
        QObject::disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        if (socket->isTransactionStarted())
            socket->commitTransaction();
        socket->readAll();
        const QByteArray title = QByteArray::number(status) + " " + ReasonPhrase(status);
        const QByteArray body = "<HTML><BODY><H1>" + title + "</H1></BODY></HTML>\r\n";
        QByteArray out = "HTTP/1.1 " + title + "\r\nContent-Type: text/html\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\n";
        for (const auto& [k, v] : owner_.CommonHeaders)
            out += k + ": " + v + "\r\n";
        socket->write(out + "Connection: close\r\n\r\n" + body);
        // The peer may reset meanwhile: then this runs while the socket is
        // being destroyed, and must not touch it.
        QPointer<QTcpSocket> guard(socket);
        AfterWritten(socket, [guard] {
            if (guard && guard->state() == QAbstractSocket::ConnectedState)
                ::shutdown(static_cast<int>(guard->socketDescriptor()), SHUT_WR);
        });
        st->idle.setInterval(5000);
        st->idle.start();
    }

    // Runs done once everything queued on the socket has been written, or
    // once the socket has gone.
    static void AfterWritten(QTcpSocket* socket, std::function<void()> done)
    {
        auto fired = std::make_shared<bool>(false);
        auto fire = [fired, done] {
            if (*fired)
                return;
            *fired = true;
            if (done)
                done();
        };
        if (socket->bytesToWrite() == 0) {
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
        QObject::connect(socket, &QObject::destroyed, [fire] { fire(); });
    }

    struct ReplyShape {
        bool close = false;
        bool http10 = false;
        bool head = false;
    };

    void Send(QTcpSocket* socket, const THttpRequest& req, THttpResponse resp)
    {
        const QByteArray connection = req.Header("Connection").toLower();
        ReplyShape shape;
        shape.http10 = req.Version() == "HTTP/1.0";
        shape.close = connection.contains("close") || (shape.http10 && !connection.contains("keep-alive"));
        shape.head = req.IsHead();
        TConnState* st = StateOf(socket);
        if (resp.Later && st)
            Defer(socket, st, shape, std::move(resp.Later));
        else
            Write(socket, st, std::move(resp), shape);
    }

    void Write(QTcpSocket* socket, TConnState* st, THttpResponse resp, const ReplyShape& shape)
    {
        const bool close = shape.close || resp.Close || (st && st->closeAfterPending);
        QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.Status) + " " + ReasonPhrase(resp.Status) + "\r\n";
        if (!resp.ContentType.isEmpty())
            out += "Content-Type: " + resp.ContentType + "\r\n";
        out += "Content-Length: " + QByteArray::number(resp.Body.size()) + "\r\n";
        for (const auto& [k, v] : resp.Headers)
            out += k + ": " + v + "\r\n";
        for (const auto& [k, v] : owner_.CommonHeaders)
            out += k + ": " + v + "\r\n";
        if (close)
            out += "Connection: close\r\n";
        else if (shape.http10)
            out += "Connection: keep-alive\r\n";
        out += "\r\n";
        if (!shape.head)
            out += resp.Body;
        socket->write(out);
        if (st && !close && st->atRequestStart) {
            st->idle.start(); // waiting for the next request
            st->waiting = true;
            st->waitingSince = MonotonicMs();
        }
        if (close || resp.AfterSent) {
            QPointer<QTcpSocket> guard(socket);
            AfterWritten(socket, [guard, close, after = std::move(resp.AfterSent)] {
                if (close && guard)
                    guard->disconnectFromHost();
                if (after)
                    after();
            });
        }
    }

    // The reply is made on a worker; it is written when it is done, unless
    // the connection has gone (the continuation goes with its state).
    void Defer(QTcpSocket* socket, TConnState* st, const ReplyShape& shape, THttpResponse::Work work)
    {
        using Finish = std::function<THttpResponse()>;
        st->pending = true;
        st->idle.stop();
        st->deadline.stop();
        auto promise = std::make_shared<QPromise<Finish>>();
        QFuture<Finish> future = promise->future();
        promise->start();
        future.then(st, [this, socket, st, shape](const Finish& finish) {
            st->pending = false;
            THttpResponse resp;
            try {
                resp = finish();
            } catch (const std::exception& e) {
                resp = THttpResponse::Html("<HTML><BODY><b>Internal Failure:</b><br><br>" + EscapeText(e.what()) +
                                               "</BODY></HTML>\r\n",
                                           500);
            }
            if (socket->state() == QAbstractSocket::ConnectedState)
                Write(socket, st, std::move(resp), shape);
        });
        QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
            Finish finish;
            try {
                finish = work();
            } catch (const std::exception& e) {
                const std::string what = e.what();
                finish = [what]() -> THttpResponse { throw std::runtime_error(what); };
            }
            promise->addResult(std::move(finish));
            promise->finish();
        });
    }

    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        TConnState* st = StateOf(socket);
        const bool http10 = st && st->http10;
        if (st) {
            st->received = 0;
            st->atRequestStart = true;
            st->headDone = false;
            st->headBytes = 0;
            st->tail.clear();
            st->deadline.stop();
            if (st->refused)
                return true;
            if (st->pending) {
                // One reply at a time: this request isn't taken, and the
                // connection closes after the reply being made.
                st->closeAfterPending = true;
                return true;
            }
            if (AmbiguousFraming(request)) {
                Refuse(socket, st, 400);
                return true;
            }
        }
        THttpRequest req(request, http10);
        if (request.method() == QHttpServerRequest::Method::Options) {
            THttpResponse r;
            r.ContentType.clear();
            r.Headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
            Send(socket, req, std::move(r));
            return true;
        }
        if (!req.IsGet() && !req.IsPost()) {
            THttpResponse r = THttpResponse::Html("<HTML><BODY><H1>405 Method Not Allowed</H1></BODY></HTML>\r\n", 405);
            r.Headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
            Send(socket, req, std::move(r));
            return true;
        }
        if (router.handleRequest(request, socket))
            return true;
        if (THttpServer::RequestsHeld()) {
            Send(socket, req, THttpServer::Busy());
            return true;
        }
        Send(socket, req, fallback ? fallback(req) : THttpResponse::NotFound(req.EncodedPath()));
        return true;
    }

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
    Stop();
}

void THttpServer::Listen(const std::string& addr, int port)
{
    if (Listening())
        return;
    QHostAddress host;
    if (addr.empty() || addr == "0.0.0.0")
        host = QHostAddress(QHostAddress::AnyIPv4);
    else if (!host.setAddress(QString::fromStdString(addr)))
        throw std::runtime_error("Invalid address \"" + addr + "\"");
    if (port < 0 || port > 65535)
        throw std::runtime_error("Invalid port " + std::to_string(port));
    ReserveSpareDescriptors();
    auto* listener = new TListener;
    listener->OnAccepted = [this](QTcpSocket* s) { return impl_->Accepted(s); };
    QObject::connect(listener, &QTcpServer::acceptError, impl_.get(),
                     [this, listener](QAbstractSocket::SocketError e) { impl_->AcceptFailed(listener, e); });
    if (!listener->listen(host, static_cast<quint16>(port))) {
        const std::string why = listener->errorString().toStdString();
        delete listener;
        throw std::runtime_error(why);
    }
    impl_->bind(listener);
    impl_->listener = listener;
}

void THttpServer::Stop()
{
    // Stop may be called from a handler of one of the connections: they go
    // when control is back in the loop.
    if (impl_->listener) {
        impl_->listener->close();
        impl_->listener->deleteLater();
        impl_->listener.clear();
    }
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
    const QHttpServerRequest::Methods methods =
        post ? QHttpServerRequest::Methods(QHttpServerRequest::Method::Post)
             : (QHttpServerRequest::Method::Get | QHttpServerRequest::Method::Head);
    auto rule = std::make_unique<QHttpServerRouterRule>(
        QStringLiteral("(?i)") + pathPattern, methods,
        [this, handler = std::move(handler)](const QRegularExpressionMatch&, const QHttpServerRequest& request,
                                             QTcpSocket* socket) {
            TConnState* st = StateOf(socket);
            THttpRequest req(request, st && st->http10);
            // A handler may run a local event loop (a long report): the
            // peer can be gone when it returns.
            if (RequestsHeld()) {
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
    resp.Headers.emplace_back("Retry-After", "5");
    return resp;
}

void THttpServer::SetFallback(Handler handler)
{
    impl_->fallback = std::move(handler);
}

} // namespace pellom
