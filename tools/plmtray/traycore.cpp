#include "tools/plmtray/traycore.h"

#include "common/messageport.h"
#include "common/profile_options.h"
#include "platform/ini.h"
#include "platform/socket.h"
#include "platform/text.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace pellom {

// ---- TMessageSocketAsker ----

struct TMessageSocketAsker::Exchange {
    TcpSocket socket;
    QTimer timer;
    std::string request;
    std::string buffer;
    Done done;
};

TMessageSocketAsker::TMessageSocketAsker(int port, int timeoutMs, std::string socketPath)
    : port_(port), timeoutMs_(timeoutMs), socketPath_(std::move(socketPath))
{ }

TMessageSocketAsker::~TMessageSocketAsker()
{
    for (auto& [x, owned] : live_) {
        owned->socket.onSessionClosed = nullptr;
        owned->socket.onDataAvailable = nullptr;
    }
}

void TMessageSocketAsker::Ask(const std::string& request, Done done)
{
    auto owned = std::make_unique<Exchange>();
    Exchange* x = owned.get();
    x->request = request + "\r\n";
    x->done = std::move(done);
    live_[x] = std::move(owned);

    x->timer.setSingleShot(true);
    QObject::connect(&x->timer, &QTimer::timeout, [this, x] { Finish(x, std::nullopt); });
    x->socket.onDataAvailable = [this, x] {
        char chunk[4096];
        for (;;) {
            const int64_t got = x->socket.receive(chunk, sizeof chunk);
            if (got <= 0)
                return; // a close comes through onSessionClosed
            x->buffer.append(chunk, static_cast<size_t>(got));
            const size_t eol = x->buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = x->buffer.substr(0, eol);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                Finish(x, std::move(line));
                return;
            }
            if (x->buffer.size() > 65536) {
                Finish(x, std::nullopt);
                return;
            }
        }
    };
    x->socket.onSessionClosed = [this, x](int) {
        // A peer that closes without a line break still said something.
        if (live_.count(x))
            Finish(x, x->buffer.empty() ? std::nullopt : std::optional<std::string>(x->buffer));
    };
    x->timer.start(timeoutMs_);
    // A local socket connects at once or not at all.
    const std::string path = socketPath_.empty() ? MessageSocketPath(port_) : socketPath_;
    int fd = path.empty() ? -ENOENT : ConnectLocalStream(path);
    // Only a server of root, this user or the service's user is asked.
    if (fd >= 0 && !UntrustedMessagePeer(fd, path).empty()) {
        ::close(fd);
        fd = -EPERM;
    }
    if (fd < 0) {
        // Answered from the loop, never inside Ask. Only a socket that is
        // gone or refused says no server runs; a full queue is no answer.
        const bool gone = fd == -ENOENT || fd == -ECONNREFUSED;
        QTimer::singleShot(0, &x->timer, [this, x, gone] {
            Finish(x, gone ? TTrayReply::ServerGone() : TTrayReply());
        });
        return;
    }
    x->socket.adopt(fd);
    x->socket.send(x->request);
}

void TMessageSocketAsker::Finish(Exchange* x, TTrayReply reply)
{
    auto it = live_.find(x);
    if (it == live_.end())
        return;
    std::unique_ptr<Exchange> owned = std::move(it->second);
    live_.erase(it);
    owned->timer.stop();
    owned->socket.onSessionClosed = nullptr;
    owned->socket.onDataAvailable = nullptr;
    owned->socket.close();
    Done done = std::move(owned->done);
    // The socket may be inside its own callback: free it from the loop.
    QTimer::singleShot(0, [gone = owned.release()] { delete gone; });
    if (done)
        done(std::move(reply));
}

// ---- TPlmTrayCore ----

TPlmTrayCore::TPlmTrayCore(TAsyncMessageAsker& asker, TConfigChannel& config, QObject* parent)
    : QObject(parent), asker_(asker), config_(config)
{
    Today = [] { return QDate::currentDate(); };
    StartProgram = [](const QString&, const QStringList&) { return false; };
    timWatcher_.setInterval(PollInterval);
    connect(&timWatcher_, &QTimer::timeout, this, &TPlmTrayCore::Poll);
}

namespace {

// Which file the profile file is now: a rewrite (always a new file, renamed
// over the old) or an edit in place changes it.
std::string FileStamp(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Only a plain "answerno" is a no, and so are an empty reply (a profile the
// running server doesn't have yet) and a server that surely isn't there;
// no answer leaves the state unknown.
std::optional<bool> StateOf(const TTrayReply& reply)
{
    if (!reply.Line)
        return reply.NotRunning ? std::optional<bool>(false) : std::nullopt;
    return !reply.Line->empty() && *reply.Line != "answerno";
}

// The note on a NumServers that is no decimal number ("" for one, and for
// digits alone, however many: those are capped); it is read as the server
// reads it.
std::string CountNote(const std::string& text, int count)
{
    const std::string_view digits = TrimView(text, TrimSet::Blanks);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return "The profile file's [General] NumServers of " + ProfilesFileName() + " is no decimal number: it is read "
           "as the server reads it, " + std::to_string(count) + " server profile" + (count == 1 ? "" : "s") + ".";
}

} // namespace

QString MenuName(const std::string& text)
{
    // Control and direction characters would break or turn the menu's line.
    QString name;
    for (const QChar c : QString::fromStdString(text)) {
        const char16_t u = c.unicode();
        const bool direction = u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
                               (u >= 0x2066 && u <= 0x2069);
        if (u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029 || direction)
            continue;
        name += c;
    }
    if (name.size() > kMaxMenuNameLength) {
        qsizetype keep = kMaxMenuNameLength - 1;
        if (name.at(keep - 1).isHighSurrogate())
            --keep; // never half a character
        name = name.left(keep) + QChar(0x2026);
    }
    return name;
}

void TPlmTrayCore::LoadProfiles()
{
    // Every poll (10 s) comes here: the names are read only after a change.
    const std::string stamp = FileStamp(ProfilesFileName());
    if (!stamp.empty() && stamp == fileStamp_)
        return;
    bool capped = false;
    const int count = ConfiguredProfileCount(&capped);
    const std::string text = IniFile(ProfilesFileName()).ReadString("General", "NumServers");
    std::string note = CountNote(text, count);
    if (capped)
        note = ProfileCapText() + ": it watches profiles 1 to " + std::to_string(kMaxProfiles) + " only.";
    if (note.empty()) {
        capNoted_.clear();
    } else if (text != capNoted_) {
        capNoted_ = text;
        // After the poll that found it, not inside it.
        QTimer::singleShot(0, this, [this, note = QString::fromStdString(note)] {
            if (ShowError)
                ShowError(note);
        });
    }
    std::vector<TTrayProfile> next;
    for (int n = 1; n <= count; ++n) {
        TFtpOptionsObject o;
        o.ReadOptions(n);
        TTrayProfile p;
        p.Number = n;
        p.Name = o.ServerName;
        if (n <= static_cast<int>(profiles_.size()))
            p.Active = profiles_[static_cast<size_t>(n - 1)].Active;
        next.push_back(std::move(p));
    }
    profiles_ = std::move(next);
    fileStamp_ = stamp;
    UpdateIcon();
}

void TPlmTrayCore::Start()
{
    // The poll reads the profiles (and survives a failed read).
    timWatcher_.start();
    Poll();
}

void TPlmTrayCore::Poll()
{
    try {
        LoadProfiles();
    } catch (const std::exception&) {
        // The last names stay; the questions still go out.
    }
    for (const TTrayProfile& p : profiles_)
        Ask(p.Number);
}

void TPlmTrayCore::Ask(int n)
{
    // One question per profile at a time: a server that answers slowly (or
    // a socket held busy) can't make the questions pile up.
    Slot& slot = slots_[n];
    if (slot.asking) {
        slot.again = true;
        return;
    }
    slot.asking = true;
    const uint64_t seq = ++seq_;
    ++pending_;
    asker_.Ask(MessageRequest(kStateQuestion, n, "AreYouActive?"), [this, n, seq](TTrayReply reply) {
        --pending_;
        Slot& s = slots_[n];
        s.asking = false;
        Answer(n, seq, StateOf(reply));
        if (s.again) {
            s.again = false;
            if (n <= static_cast<int>(profiles_.size()))
                Ask(n);
        }
    });
}

void TPlmTrayCore::Answer(int n, uint64_t seq, std::optional<bool> active)
{
    // An answer older than the one held (a slow reply of an earlier round)
    // never replaces a newer state.
    Slot& slot = slots_[n];
    if (seq < slot.seq)
        return;
    slot.seq = seq;
    if (n < 1 || n > static_cast<int>(profiles_.size()))
        return;
    profiles_[static_cast<size_t>(n - 1)].Active = active;
    UpdateIcon();
    emit StateChanged();
}

void TPlmTrayCore::UpdateIcon()
{
    bool unknown = false;
    for (const TTrayProfile& p : profiles_) {
        if (p.Active && !*p.Active) {
            icon_ = TTrayIconKind::Red;
            return;
        }
        if (!p.Active)
            unknown = true;
    }
    icon_ = unknown ? TTrayIconKind::Default : TTrayIconKind::White;
}

std::vector<TTrayMenuEntry> TPlmTrayCore::MenuEntries() const
{
    std::vector<TTrayMenuEntry> out;
    for (const TTrayProfile& p : profiles_) {
        TTrayMenuEntry e;
        e.Tag = p.Number;
        // Unknown: either may be what is needed.
        e.Caption = MenuName(p.Name) + (!p.Active ? " [Unknown]" : *p.Active ? " [Active]" : " [Inactive]");
        e.StopEnabled = p.Active.value_or(true);
        e.StartEnabled = !p.Active.value_or(false);
        out.push_back(std::move(e));
    }
    return out;
}

void TPlmTrayCore::SendServerCommand(const std::string& command, int n, std::function<void(bool ok)> then)
{
    asker_.Ask(MessageRequest(kServerCommand, n, command), [then = std::move(then)](TTrayReply reply) {
        if (then)
            then(reply.Line && *reply.Line == "-OK");
    });
}

void TPlmTrayCore::Command(const std::string& command, int n, bool active)
{
    timWatcher_.start();
    SendServerCommand(command, n, [this, command, n, active](bool ok) {
        // Only the server's "-OK" changes the state shown; answers to
        // questions asked before it can't undo it.
        if (ok)
            Answer(n, ++seq_, active);
        else if (ShowError)
            ShowError(QString::fromStdString("The server did not confirm \"" + command + "\" for profile " +
                                             std::to_string(n) + "."));
        Poll();
    });
}

void TPlmTrayCore::StopServer(int n)
{
    Command("stopit", n, false);
}

void TPlmTrayCore::StartServer(int n)
{
    Command("startit", n, true);
}

QString TPlmTrayCore::BrowserProgram() const
{
    return QDir(ProgramFolder).filePath(QStringLiteral("PlmBrws"));
}

QString TPlmTrayCore::ConfigProgram() const
{
    return QDir(ProgramFolder).filePath(QStringLiteral("LvFTPCfg"));
}

void TPlmTrayCore::WithBrowser(std::function<void()> then)
{
    // A browser that can't run counts as missing.
    if (!QFileInfo(BrowserProgram()).isExecutable() && OfferMissingBrowser)
        OfferMissingBrowser(std::move(then));
    else
        then();
}

void TPlmTrayCore::Launch(const QStringList& args, const QString& failure)
{
    if (!StartProgram(BrowserProgram(), args) && ShowError)
        ShowError(failure);
}

void TPlmTrayCore::OpenRemoteAdministrator(int n)
{
    WithBrowser([this, n] {
        TFtpOptionsObject o;
        o.ReadOptions(n); // "0.0.0.0" comes back as the first local address
        const QString url = QStringLiteral("http://%1:%2").arg(QString::fromStdString(o.AdminAddr)).arg(o.AdminPort);
        Launch({url}, QStringLiteral("Unable to open Web-Browser..."));
    });
}

QString TPlmTrayCore::CurrentLogPath(int n) const
{
    const QDate today = Today();
    auto path = [&](const QDate& d) {
        return QDir(LogFolder).filePath(d.toString(QStringLiteral("yyyyMMdd")) + "_" + QString::number(n) + ".html");
    };
    const QString current = path(today);
    return QFileInfo::exists(current) ? current : path(today.addDays(-1));
}

void TPlmTrayCore::ViewCurrentLogFile()
{
    WithBrowser([this] {
        SelectProfileNumber([this](int n) {
            if (n < 0)
                return;
            Launch({CurrentLogPath(n)}, QStringLiteral("Unable to open file in Browser..."));
        });
    });
}

void TPlmTrayCore::SelectProfileNumber(std::function<void(int)> done)
{
    const int count = ConfiguredProfileCount();
    if (count <= 1 || !PickProfile) {
        done(1);
        return;
    }
    std::vector<TProfileRow> rows;
    for (int n = 1; n <= count; ++n) {
        TFtpOptionsObject o;
        o.ReadOptions(n);
        rows.push_back({MenuName(o.ServerName) + " (" + MenuName(o.Addr) + ")", n});
    }
    PickProfile(rows, std::move(done));
}

void TPlmTrayCore::ToggleVisibility()
{
    timWatcher_.start();
    config_.Ask(QStringLiteral("ping"), 2000, [this](std::optional<QString> reply) {
        if (reply && *reply == QLatin1String("pong")) {
            config_.Ask(QStringLiteral("close"), 5000, [](std::optional<QString>) {});
            return;
        }
        if (!StartProgram(ConfigProgram(), {}) && ShowError)
            ShowError(QStringLiteral("Unable to start the configuration program."));
    });
}

} // namespace pellom
