#include "platform/http/httpserver.h"
#include <QAbstractHttpServer>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerRouter>
#include <QHttpServerRouterRule>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <sys/socket.h>

namespace pellom {

namespace {

QByteArray LowerAscii(QByteArray s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

QByteArray EscapeText(const QByteArray& s)
{
    QByteArray out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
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
    }
    qint64 received = 0; // bytes since the last complete request
    bool atRequestStart = true;
    bool http10 = false;
    bool refused = false; // answered 413; the rest is drained
    QTimer idle;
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
    return request_.method() == QHttpServerRequest::Method::Get;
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
    default: return "OTHER";
    }
}

QByteArray THttpRequest::EncodedPath() const
{
    return request_.url().path(QUrl::FullyEncoded).toUtf8();
}

QByteArray THttpRequest::Header(const QByteArray& name) const
{
    const QByteArray want = LowerAscii(name);
    for (const auto& [key, value] : request_.headers())
        if (LowerAscii(key) == want)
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
        if (LowerAscii(key) != "cookie")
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
    const QByteArray want = LowerAscii(QByteArray::fromStdString(name));
    for (QByteArray pair : request_.body().split('&')) {
        pair.replace('+', ' ');
        const int eq = pair.indexOf('=');
        const QByteArray key = QByteArray::fromPercentEncoding(eq < 0 ? pair : pair.left(eq));
        if (LowerAscii(key) == want)
            return eq < 0 ? std::string() : QByteArray::fromPercentEncoding(pair.mid(eq + 1)).toStdString();
    }
    return {};
}

// --------------------------------------------------------------- response

THttpResponse THttpResponse::Html(QByteArray body, int status)
{
    THttpResponse r;
    r.Status = status;
    r.Body = std::move(body);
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

std::optional<std::string> SafeRelativePath(const QByteArray& encodedPath)
{
    if (!encodedPath.startsWith('/'))
        return std::nullopt;
    const QList<QByteArray> parts = encodedPath.mid(1).split('/');
    std::string out;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray lower = LowerAscii(parts[i]);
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

class TListener : public QTcpServer {
public:
    std::function<void(QTcpSocket*)> OnAccepted;
    QTcpSocket* nextPendingConnection() override
    {
        QTcpSocket* s = QTcpServer::nextPendingConnection();
        // Our reader is connected before the module's, so it sees every
        // chunk first.
        if (s && OnAccepted)
            OnAccepted(s);
        return s;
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

    void Accepted(QTcpSocket* socket)
    {
        auto* st = new TConnState(socket);
        sockets.erase(std::remove_if(sockets.begin(), sockets.end(), [](const auto& p) { return p.isNull(); }),
                      sockets.end());
        sockets.emplace_back(socket);
        st->idle.setInterval(owner_.IdleTimeoutMs);
        QObject::connect(&st->idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        st->idle.start();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, st] { Incoming(socket, st); });
    }

    void Incoming(QTcpSocket* socket, TConnState* st)
    {
        st->idle.start();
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
        }
        st->received += avail;
        if (st->received > owner_.MaxRequestBytes)
            Refuse(socket, st);
    }

    // 413: the module stops reading this connection; the reply goes out,
    // our side closes for writing and the rest of the request is read and
    // dropped for a few seconds, so the client sees the reply, not a reset.
    void Refuse(QTcpSocket* socket, TConnState* st)
    {
        st->refused = true;
        QObject::disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        if (socket->isTransactionStarted())
            socket->commitTransaction();
        socket->readAll();
        const QByteArray body = "<HTML><BODY><H1>413 Payload Too Large</H1></BODY></HTML>\r\n";
        socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        AfterWritten(socket, [socket] {
            if (socket->state() == QAbstractSocket::ConnectedState)
                ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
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

    void Send(const QHttpServerRequest& request, QTcpSocket* socket, const THttpRequest& req, THttpResponse resp)
    {
        const QByteArray connection = LowerAscii(req.Header("Connection"));
        const bool http10 = req.Version() == "HTTP/1.0";
        const bool close = resp.Close || connection.contains("close") || (http10 && !connection.contains("keep-alive"));
        QHttpServerResponder responder = makeResponder(request, socket);
        responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(resp.Status));
        responder.writeHeader("Content-Type", resp.ContentType);
        responder.writeHeader("Content-Length", QByteArray::number(resp.Body.size()));
        for (const auto& [k, v] : resp.Headers)
            responder.writeHeader(k, v);
        for (const auto& [k, v] : owner_.CommonHeaders)
            responder.writeHeader(k, v);
        if (close)
            responder.writeHeader("Connection", "close");
        else if (http10)
            responder.writeHeader("Connection", "keep-alive");
        responder.writeBody(resp.Body);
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

    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        TConnState* st = StateOf(socket);
        const bool http10 = st && st->http10;
        if (st) {
            st->received = 0;
            st->atRequestStart = true;
            st->idle.start();
        }
        if (router.handleRequest(request, socket))
            return true;
        THttpRequest req(request, http10);
        if (THttpServer::RequestsHeld()) {
            Send(request, socket, req, THttpServer::Busy());
            return true;
        }
        Send(request, socket, req, fallback ? fallback(req) : THttpResponse::NotFound(req.EncodedPath()));
        return true;
    }

    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        TConnState* st = StateOf(socket);
        THttpRequest req(request, st && st->http10);
        Send(request, socket, req, THttpResponse::NotFound(req.EncodedPath()));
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
    auto* listener = new TListener;
    listener->OnAccepted = [this](QTcpSocket* s) { impl_->Accepted(s); };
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
    auto rule = std::make_unique<QHttpServerRouterRule>(
        QStringLiteral("(?i)") + pathPattern, post ? QHttpServerRequest::Method::Post : QHttpServerRequest::Method::Get,
        [this, handler = std::move(handler)](const QRegularExpressionMatch&, const QHttpServerRequest& request,
                                             QTcpSocket* socket) {
            TConnState* st = StateOf(socket);
            THttpRequest req(request, st && st->http10);
            // A handler may run a local event loop (a long report): the
            // peer can be gone when it returns.
            if (RequestsHeld()) {
                impl_->Send(request, socket, req, Busy());
                return;
            }
            QPointer<QTcpSocket> alive(socket);
            THttpResponse resp = handler(req);
            if (!alive || alive->state() != QAbstractSocket::ConnectedState)
                return;
            impl_->Send(request, socket, req, std::move(resp));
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
