// Mailslots: a named box on the local computer into which any process drops
// short text messages and which one process reads. Here a box is a Unix
// datagram socket "<MailSlotFolder()>/<MailBox>".
//
// A message is text lines, each ended by CR LF: "Message", the sender's user
// name, the sender's computer name, then the body's lines.
#pragma once
#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace pellom {

// $XDG_RUNTIME_DIR when set, else the settings folder.
std::string MailSlotFolder();

class TALMailSlot {
public:
    using NewMessageEvent = std::function<void(TALMailSlot* sender, const std::string& computer,
                                               const std::string& userName, const std::string& text)>;

    TALMailSlot();
    ~TALMailSlot(); // closes an active box first
    TALMailSlot(const TALMailSlot&) = delete;
    TALMailSlot& operator=(const TALMailSlot&) = delete;

    const std::string& MailBox() const { return mailBox_; }
    // At most 8 characters: a longer name is refused with a warning and the
    // old one stays. An active box is reopened under the new name.
    void SetMailBox(const std::string& name);

    bool Active() const { return fd_ >= 0; }
    // Opens or closes the reading end. Opening falls back to inactive when
    // the box can't be created (another reader holds it, no folder).
    void SetActive(bool active);

    int CheckInterval = 1000; // ms between looks at the box
    QThread::Priority ThreadPriority = QThread::NormalPriority;
    NewMessageEvent OnNewMessage;
    // Where warnings go (a desktop program shows a box); stderr when empty.
    std::function<void(const std::string&)> OnWarning;

    const std::string& ComputerName() const { return computer_; }
    const std::string& UserName() const { return user_; }
    std::string SocketPath() const;

    // Sends Text as one message to the box MailBox on Computer. Only the
    // local computer (its name, "." or empty) is reachable here. When the
    // box can't be reached nothing is sent and nothing reported.
    void Send(const std::string& computer, const std::string& text);

    // Reads every waiting message and hands it on (on the thread that owns
    // the box; the polling thread asks for this).
    void CheckMessages();

    // The message text that Send writes (tests, other senders).
    static std::string FormatMessage(const std::string& userName, const std::string& computer, const std::string& text);

private:
    void Open();
    void Close();
    void PollLoop();

    std::string mailBox_ = "MailBox";
    std::string computer_;
    std::string user_;
    int fd_ = -1;
    QObject ctx_; // lives on the owner's thread: posted reads run there
    QThread* thread_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> readPosted_{false};
};

} // namespace pellom
