/*
 * A local command channel over a Unix-domain socket in a per-user folder. localChannelPath picks
 * that folder (XDG_RUNTIME_DIR/pellom, or /tmp/pellom-uid) and refuses it unless it is a 0700
 * folder owned by this user. LocalChannelServer listens there and answers one line per connection
 * through handler_, then disconnects. askLocalChannel (callback through the event loop) and
 * askLocalChannelSync (blocking, with a deadline) send one command line and read one answer line.
 * Buffered input over kMaxLine bytes with no newline ends the exchange with no answer.
 */
#include "platform/localchannel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

constexpr qint64 kMaxLine = 4096;

// Creates the folder 0700 when missing; accepts it only when it is a real
// folder of ours that nobody else can enter. An empty text when it is fine,
// else why not.
QString PrivateFolderProblem(const QString& folder)
{
    const QByteArray f = QFile::encodeName(folder);
    if (::mkdir(f.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("%1 can't be created: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st { };
    // lstat does not follow links, so a symlink at the path fails the folder test instead of
    // leading elsewhere.
    if (::lstat(f.constData(), &st) != 0)
        return QStringLiteral("%1 can't be read: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(folder);
    if (st.st_uid != ::getuid())
        return QStringLiteral("%1 belongs to another user (uid %2)").arg(folder).arg(st.st_uid);
    // The mask keeps the setuid, setgid and sticky bits, so any of them also refuses; the mode is
    // shown as four octal digits, such as 0755.
    if ((st.st_mode & 07777) != 0700)
        return QStringLiteral("%1 has mode %2 instead of 0700")
            .arg(folder)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

// Drops every trailing CR and LF, so "status\r\n" gives "status".
QString LineOf(QByteArray bytes)
{
    while (bytes.endsWith('\n') || bytes.endsWith('\r'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

} // namespace

QString localChannelPath(const QString& name, QString* why)
{
    auto refuse = [why](const QString& text) {
        if (why)
            *why = text;
        return QString();
    };
    // A slash or leading dot is refused, so "../x" or ".." can't lead the socket out of the
    // private folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return refuse(QStringLiteral("\"%1\" is no channel name").arg(name));
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QString folder;
    if (!runtime.isEmpty()) {
        if (!QFileInfo(QFile::decodeName(runtime)).isDir())
            return refuse(QStringLiteral("XDG_RUNTIME_DIR (%1) is not a folder").arg(QFile::decodeName(runtime)));
        folder = QFile::decodeName(runtime) + QStringLiteral("/pellom");
    } else {
        // Named by uid, such as /tmp/pellom-1000; ownership and mode are checked next because /tmp
        // is shared.
        folder = QStringLiteral("/tmp/pellom-%1").arg(::getuid());
    }
    const QString problem = PrivateFolderProblem(folder);
    if (!problem.isEmpty())
        return refuse(problem);
    if (why)
        why->clear();
    // A name "ctl" gives <folder>/ctl.sock.
    return folder + QLatin1Char('/') + name + QStringLiteral(".sock");
}

LocalChannelServer::LocalChannelServer(QObject* parent) : QObject(parent) { }

LocalChannelServer::~LocalChannelServer()
{
    close();
}

bool LocalChannelServer::listen(const QString& name)
{
    close();
    QString why;
    path_ = localChannelPath(name, &why);
    if (path_.isEmpty()) {
        error_ = QStringLiteral("No private folder for the local channel: ") + why;
        return false;
    }
    // A server that accepts within 500 ms is alive, so listening fails rather than taking its
    // path; a file nobody answers on is removed.
    if (QFileInfo::exists(path_)) {
        QLocalSocket probe;
        probe.connectToServer(path_);
        if (probe.waitForConnected(500)) {
            probe.abort();
            error_ = QStringLiteral("Another program answers on %1").arg(path_);
            return false;
        }
        QLocalServer::removeServer(path_); // left behind by a program that died
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &LocalChannelServer::onNewConnection);
    if (!server_->listen(path_)) {
        error_ = server_->errorString();
        // On failure server_ is null again, so isListening stays false and close does nothing.
        delete server_;
        server_ = nullptr;
        return false;
    }
    error_.clear();
    return true;
}

void LocalChannelServer::close()
{
    if (server_) {
        server_->close(); // removes the socket file
        delete server_;
        server_ = nullptr;
    }
}

bool LocalChannelServer::isListening() const
{
    return server_ && server_->isListening();
}

void LocalChannelServer::onNewConnection()
{
    // Drains every pending connection; server_ may already be null after close.
    while (QLocalSocket* s = server_ ? server_->nextPendingConnection() : nullptr) {
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QLocalSocket::readyRead, this, [this, s] { onReadyRead(s); });
        // A client that never finishes its line does not keep the socket.
        QTimer::singleShot(5000, s, [s] { s->abort(); });
        // Bytes that came before readyRead was connected raise no new signal, so a waiting line is
        // handled now.
        if (s->canReadLine())
            onReadyRead(s);
    }
}

void LocalChannelServer::onReadyRead(QLocalSocket* s)
{
    // The property makes each connection handle one command; later data is ignored.
    if (s->property("answered").toBool())
        return;
    if (!s->canReadLine()) {
        if (s->bytesAvailable() > kMaxLine)
            s->abort();
        return;
    }
    const QString command = LineOf(s->readLine(kMaxLine + 1));
    s->setProperty("answered", true);
    // With no handler the client gets an empty line.
    const QString answer = handler_ ? handler_(command) : QString();
    s->write(answer.toUtf8() + '\n');
    s->flush();
    // The disconnected signal then frees the socket through deleteLater.
    s->disconnectFromServer();
    emit commandReceived(command);
}

void askLocalChannel(const QString& name, const QString& command, int timeoutMs,
                     std::function<void(std::optional<QString>)> done)
{
    struct State {
        std::function<void(std::optional<QString>)> done;
        bool finished = false;
    };
    // Shared by every lambda, so done runs once, for whichever of answer, error, disconnect or
    // timeout comes first.
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    // The answer always arrives through the event loop, after this returns.
    auto finish = [state](std::optional<QString> answer) {
        if (state->finished)
            return;
        state->finished = true;
        QTimer::singleShot(0, [state, answer] { state->done(answer); });
    };

    const QString path = localChannelPath(name);
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        finish(std::nullopt);
        return;
    }
    auto* s = new QLocalSocket();
    // Signals are cut before abort so its own signals cannot re-enter end.
    auto end = [s, finish](std::optional<QString> answer) {
        finish(answer);
        s->disconnect();
        s->abort();
        s->deleteLater();
    };
    QObject::connect(s, &QLocalSocket::connected, s, [s, command] { s->write(command.toUtf8() + '\n'); });
    QObject::connect(s, &QLocalSocket::readyRead, s, [s, end] {
        if (s->canReadLine())
            end(LineOf(s->readLine(kMaxLine + 1)));
        else if (s->bytesAvailable() > kMaxLine)
            end(std::nullopt);
    });
    // A peer that closes right after answering may still leave a full line buffered, so it is read
    // before giving up.
    QObject::connect(s, &QLocalSocket::errorOccurred, s, [s, end](QLocalSocket::LocalSocketError) {
        if (s->canReadLine())
            end(LineOf(s->readLine(kMaxLine + 1)));
        else
            end(std::nullopt);
    });
    QObject::connect(s, &QLocalSocket::disconnected, s, [s, end] {
        if (s->canReadLine())
            end(LineOf(s->readLine(kMaxLine + 1)));
        else
            end(std::nullopt);
    });
    // Parented to s, so it can't fire once s is gone; at least 1 ms.
    QTimer::singleShot(qMax(1, timeoutMs), s, [end] { end(std::nullopt); });
    s->connectToServer(path);
}

std::optional<QString> askLocalChannelSync(const QString& name, const QString& command, int timeoutMs)
{
    const QString path = localChannelPath(name);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    // One deadline covers both connecting and reading.
    QDeadlineTimer deadline(qMax(1, timeoutMs));
    QLocalSocket s;
    s.connectToServer(path);
    if (!s.waitForConnected(int(deadline.remainingTime())))
        return std::nullopt;
    s.write(command.toUtf8() + '\n');
    s.flush();
    while (!s.canReadLine()) {
        if (deadline.hasExpired() || s.bytesAvailable() > kMaxLine)
            return std::nullopt;
        if (!s.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            // waitForReadyRead also fails when the peer closed; a full buffered line is still the
            // answer.
            if (s.state() != QLocalSocket::ConnectedState && s.canReadLine())
                break;
            return std::nullopt;
        }
    }
    return LineOf(s.readLine(kMaxLine + 1));
}

} // namespace pellom
