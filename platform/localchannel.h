// A per-user local channel between the suite's desktop programs: one line
// asked, one line answered, over a Unix socket that only its owner can reach.
// The tray monitor finds, shows and closes the configuration program through
// it (window lookups by class or title do not exist on every desktop).
#pragma once
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace pellom {

// "$XDG_RUNTIME_DIR/pellom/<name>.sock", or "/tmp/pellom-<uid>/<name>.sock"
// when XDG_RUNTIME_DIR is unset. The folder is created with mode 0700; an
// empty text when it cannot be created, is not a folder, belongs to another
// user or is open to others (somebody could listen in our place). why, when
// given, then says which.
QString localChannelPath(const QString& name, QString* why = nullptr);

class LocalChannelServer : public QObject {
    Q_OBJECT
public:
    // Answers one command line; the returned text is the reply line.
    using Handler = std::function<QString(const QString& command)>;

    explicit LocalChannelServer(QObject* parent = nullptr);
    ~LocalChannelServer() override;

    // Listens on localChannelPath(name). A socket file left behind by a dead
    // program is removed; one that somebody still answers on is kept and
    // listen() fails (another instance runs).
    bool listen(const QString& name);
    void close();
    bool isListening() const;
    QString path() const { return path_; }
    QString errorString() const { return error_; }

    // When set, its result is the answer; without one the answer is empty.
    void setHandler(Handler h) { handler_ = std::move(h); }

signals:
    // Every received command, after the answer was computed.
    void commandReceived(const QString& command);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* s);

    QLocalServer* server_ = nullptr;
    Handler handler_;
    QString path_;
    QString error_;
};

// Asks the program listening on name with one line and calls done with the
// answer line (without its line end) on this thread's event loop; nullopt
// when nobody listens, the peer closes without an answer or timeoutMs pass.
// done is called exactly once, never before askLocalChannel returns.
void askLocalChannel(const QString& name, const QString& command, int timeoutMs,
                     std::function<void(std::optional<QString>)> done);

// The same, waiting for the answer (for programs about to exit, tests).
std::optional<QString> askLocalChannelSync(const QString& name, const QString& command, int timeoutMs);

} // namespace pellom
