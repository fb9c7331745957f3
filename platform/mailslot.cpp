/*
 * Implements a mailbox as a Unix datagram socket bound at MailSlotFolder()/MailBox. Send formats
 * one message and drops it as a single datagram. Open binds the reading end and starts a polling
 * thread, and Close stops that thread before closing and unlinking the socket. The thread only
 * tests readability every CheckInterval and queues a call on ctx_, so CheckMessages reads and
 * dispatches on the owner's thread. mutex_, wake_ and stop_ let Close interrupt the thread's
 * sleep, and readPosted_ keeps at most one read request queued.
 */
#include "platform/mailslot.h"
#include "platform/textlines.h"

#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace pellom {

namespace {

// Cuts to at most 255 bytes, so a 300-byte name keeps its first 255.
std::string Limit255(std::string s)
{
    if (s.size() > 255)
        s.resize(255);
    return s;
}

std::string LocalComputerName()
{
    char buf[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and gethostname may fill one byte less than its size, so the last byte
    // stays NUL even when the name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return "localhost";
    return Limit255(buf);
}

std::string CurrentUserName()
{
    // Tries the passwd entry of the effective uid, then $USER, then the uid as decimal text, such
    // as "1000".
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return Limit255(pw->pw_name);
    if (const char* u = std::getenv("USER"))
        return Limit255(u);
    return std::to_string(::geteuid());
}

bool MakeAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path needs room for a terminating NUL, so a path as long as sun_path is refused; the
    // memset already placed the NUL after the copied bytes.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

} // namespace

std::string MailSlotFolder()
{
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR counts; an empty or relative one falls back to the settings
    // folder.
    if (run && *run == '/')
        return run;
    return SettingsFolder();
}

TALMailSlot::TALMailSlot() : computer_(LocalComputerName()), user_(CurrentUserName()) { }

TALMailSlot::~TALMailSlot()
{
    Close();
}

std::string TALMailSlot::SocketPath() const
{
    return MailSlotFolder() + "/" + mailBox_;
}

void TALMailSlot::SetMailBox(const std::string& name)
{
    if (name == mailBox_)
        return;
    if (name.size() > 8) {
        const std::string text = "MailBox property cannot be greater than 8 characters long.";
        if (OnWarning)
            OnWarning(text);
        else
            std::cerr << text << '\n';
        return;
    }
    // The box is closed before mailBox_ changes, so Close unlinks the old name's socket file; if
    // reopening fails, the box stays inactive.
    const bool wasActive = Active();
    if (wasActive)
        Close();
    mailBox_ = name;
    if (wasActive)
        Open();
}

void TALMailSlot::SetActive(bool active)
{
    if (active == Active())
        return;
    if (active)
        Open();
    else
        Close();
}

std::string TALMailSlot::FormatMessage(const std::string& userName, const std::string& computer,
                                       const std::string& text)
{
    // For body lines a and b the result is Message, user, computer, a, b, each followed by CR LF.
    std::string out = "Message\r\n" + userName + "\r\n" + computer + "\r\n";
    for (const std::string& line : SplitTextLines(text))
        out += line + "\r\n";
    return out;
}

void TALMailSlot::Send(const std::string& computer, const std::string& text)
{
    // Boxes of other computers can't be reached from here.
    if (!computer.empty() && computer != "." && computer != computer_)
        return;
    sockaddr_un addr;
    // A path too long for sun_path sends nothing, silently.
    if (!MakeAddress(SocketPath(), addr))
        return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const std::string msg = FormatMessage(user_, computer_, text);
    // One message, one write; a box that isn't there takes nothing.
    [[maybe_unused]] ssize_t n =
        ::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

void TALMailSlot::Open()
{
    const std::string path = SocketPath();
    sockaddr_un addr;
    if (!MakeAddress(path, addr))
        return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    // bind fails with EADDRINUSE when a socket file already sits at the path, live or stale.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EADDRINUSE) {
            ::close(fd);
            return;
        }
        // A name left behind by a reader that has gone refuses connections;
        // a box with a live reader stays its reader's.
        const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        // Only a refused connect marks the name stale; other failures, such as a permission error,
        // leave the file alone and the box inactive.
        const bool stale = !live && errno == ECONNREFUSED;
        if (probe >= 0)
            ::close(probe);
        if (!stale || ::unlink(path.c_str()) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return;
        }
    }
    // fd_ is set before the thread starts, so PollLoop polls this descriptor. stop_ is cleared
    // because the last Close left it true.
    fd_ = fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    thread_ = QThread::create([this] { PollLoop(); });
    thread_->start(ThreadPriority);
}

void TALMailSlot::Close()
{
    // The thread is stopped and joined before the descriptor is closed, so PollLoop never polls a
    // closed or reused fd.
    if (thread_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }
    // The file is unlinked only when this object had bound it, which Active() shows as fd_ >= 0.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(SocketPath().c_str());
    }
}

void TALMailSlot::PollLoop()
{
    using Clock = std::chrono::steady_clock;
    // A CheckInterval below 1 counts as 1 ms.
    const int interval = std::max(1, CheckInterval);
    // Starting one interval back makes the first pass look at the box at once.
    auto lastLook = Clock::now() - std::chrono::milliseconds(interval);
    // The lock is held while stop_ is read and is released only inside wait_for, where Close can
    // set stop_ and notify.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (Clock::now() - lastLook >= std::chrono::milliseconds(interval)) {
            lastLook = Clock::now();
            pollfd p{fd_, POLLIN, 0};
            // A zero timeout makes poll a readiness test. The exchange posts a read only when none
            // is pending, so a slow owner thread gets one queued call, not one per look.
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && !readPosted_.exchange(true)) {
                // Messages are read and handed on in the owner's thread.
                QMetaObject::invokeMethod(
                    &ctx_,
                    [this] {
                        // Cleared before reading, so a datagram that arrives during CheckMessages
                        // triggers a new post.
                        readPosted_ = false;
                        CheckMessages();
                    },
                    Qt::QueuedConnection);
            }
        }
        // Never more than a second asleep; short intervals sleep their own.
        wake_.wait_for(lock, std::chrono::milliseconds(std::min(interval, 1000)), [this] { return stop_; });
    }
}

// Reads until recv fails, which happens once the socket is empty (MSG_DONTWAIT) or closed.
void TALMailSlot::CheckMessages()
{
    while (fd_ >= 0) {
        // MSG_PEEK with MSG_TRUNC returns the whole datagram's length without taking it, so the
        // buffer fits exactly; a zero-length datagram is still consumed by the recv below.
        const ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0)
            return;
        std::string buf(static_cast<size_t>(size), '\0');
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return;
        buf.resize(static_cast<size_t>(n));
        std::vector<std::string> lines = SplitTextLines(buf);
        // Datagrams without the leading Message line, or arriving while no handler is set, are
        // consumed and dropped.
        if (lines.empty() || lines[0] != "Message" || !OnNewMessage)
            continue;
        // Missing header lines give empty user or computer names.
        const std::string user = lines.size() > 1 ? lines[1] : std::string();
        const std::string computer = lines.size() > 2 ? lines[2] : std::string();
        std::string text;
        // Body lines are rejoined with CR LF and no trailing one: lines Message, ann, pc1, a, b
        // give the text "a\r\nb".
        for (size_t i = 3; i < lines.size(); ++i) {
            if (i > 3)
                text += "\r\n";
            text += lines[i];
        }
        OnNewMessage(this, computer, user, text);
    }
}

} // namespace pellom
