// A loopback HTTP server for the download tests: each path answers with a
// fixed reply; paths that begin with "/stall" send their reply (headers and
// part of a body), then wait; paths in hold wait until Release(). It keeps
// the head of the last request for each path (cookies sent), and can listen
// on another loopback address (a second site).
#pragma once
#include <QHash>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

namespace pellom::browsertest {

class HttpFixture : public QTcpServer {
public:
    explicit HttpFixture(const QHostAddress& address = QHostAddress::LocalHost)
    {
        listen(address, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    buffer_[s] += s->readAll();
                    const QByteArray& req = buffer_[s];
                    if (!req.contains("\r\n\r\n"))
                        return;
                    const QByteArray path = req.split(' ').value(1);
                    heads[path] = req.left(req.indexOf("\r\n\r\n"));
                    // A later socket may get this one's address.
                    buffer_.remove(s);
                    ++requests;
                    if (hold.contains(path)) {
                        waiting.append({s, path});
                        return;
                    }
                    auto it = replies.find(path);
                    if (it == replies.end()) {
                        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
                        s->disconnectFromHost();
                        return;
                    }
                    s->write(it.value());
                    if (!path.startsWith("/stall"))
                        s->disconnectFromHost();
                });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    buffer_.remove(s);
                    s->deleteLater();
                });
            }
        });
    }
    // Answers the held requests for path with its reply.
    void Release(const QByteArray& path)
    {
        hold.remove(path);
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second != path) {
                ++it;
                continue;
            }
            if (it->first) {
                it->first->write(replies.value(path));
                it->first->disconnectFromHost();
            }
            it = waiting.erase(it);
        }
    }
    bool Waiting(const QByteArray& path) const
    {
        for (const auto& w : waiting)
            if (w.second == path && w.first && w.first->state() == QAbstractSocket::ConnectedState)
                return true;
        return false;
    }
    QString Url(const QString& path) const
    {
        return QStringLiteral("http://%1:%2%3").arg(serverAddress().toString()).arg(serverPort()).arg(path);
    }
    // The Cookie header of the last request for path; null when none came.
    QByteArray CookieSent(const QByteArray& path) const
    {
        if (!heads.contains(path))
            return {};
        for (const QByteArray& line : heads[path].split('\n'))
            if (line.toLower().startsWith("cookie:"))
                return line.mid(7).trimmed();
        return QByteArray(""); // came, without cookies
    }
    // The value of header name in the last request for path; empty when
    // none came.
    QByteArray HeaderSent(const QByteArray& path, const QByteArray& name) const
    {
        for (const QByteArray& line : heads.value(path).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    static QByteArray Ok(const QByteArray& body, bool withLength = true, const QByteArray& type = "text/plain")
    {
        QByteArray r = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n";
        if (withLength)
            r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }
    QHash<QByteArray, QByteArray> replies;
    QHash<QByteArray, QByteArray> heads; // path -> head of its last request
    QSet<QByteArray> hold;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> waiting;
    int requests = 0;

private:
    QHash<QTcpSocket*, QByteArray> buffer_;
};

} // namespace pellom::browsertest
