// What the server does with a message-server request line and with the
// administration commands it carries.
#pragma once
#include "common/hosttime.h"
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace pellom {

// The main window's view of its profile pages (numbered from 1) and of the
// program, as the requests need it.
class IProfilePages {
public:
    virtual ~IProfilePages() = default;
    virtual int PageCount() const = 0;
    virtual bool IsListening(int n) = 0;
    // The connection information text of a session; nullopt when no session
    // has that id.
    virtual std::optional<std::string> ConnectionInfoText(int n, const std::string& sessionId) = 0;
    virtual void LogActivity(int n, int Type, const std::string& Text, int Category) = 0;
    virtual void ShowPage(int n) = 0;
    virtual void StopFtpServer(int n) = 0;
    virtual void WriteStatistics(int n) = 0;
    virtual void Reinitialize(int n) = 0;
    virtual void StartFtpServer(int n) = 0;
    // Starts a new instance of the program (with "/delay") and ends this one.
    virtual void Restart() = 0;
    // Ends the program (the end of the message loop).
    virtual void Terminate() = 0;
    // Ends the program about 1 s from now, after the reply went out.
    virtual void TerminateSoon() = 0;
};

// Who sent the request being answered, as far as the request handler needs
// to know: whether it may change the server's state, and how to name it in
// a log line.
struct TRequestPeer {
    std::function<bool()> MayChangeState; // unset: nobody may
    std::function<std::string()> Describe;
    // Who it is for the refusal log ("uid 1000"): unset means Describe.
    std::function<std::string()> Key;
};

class TMessageRequests {
public:
    explicit TMessageRequests(IProfilePages& pages);

    NowFunc Now;
    // A refused request: the warning to log.
    std::function<void(const std::string& text)> OnRefused;
    // Passes a refusal on to OnRefused at most once a minute per peer key;
    // the next line that goes out counts those left out meanwhile.
    void NoteRefusal(const std::string& peerKey, const std::string& text);

    // The commands of code 9998.
    static bool KnownCommand(const std::string& command);

    // The reply line for one request line (without CR LF); empty when
    // nothing applies. Questions are answered for anyone; requests that
    // change state (9998 commands, the terminate request) run only when the
    // peer may change state, and get the empty reply otherwise.
    std::string MsgServerInfoRequest(const std::string& sText, const TRequestPeer& peer = {});

    // One administration command text ("<n>;<command>;<stamp>"). Returns
    // false when it was dropped (busy, same text as the last one, or aimed
    // at a profile that does not exist).
    bool msMessageNewMessage(const std::string& ComputerName, const std::string& UserName, const std::string& Text);

    const std::string& LastCommandText() const { return lastCommand_; }

private:
    IProfilePages& pages_;
    bool busy_ = false;
    std::string lastCommand_ = "<Not there yet>";
    double lastStamp_ = 0; // of the last 9998 request
    struct TRefusals {
        QDateTime logged;
        int64_t quiet = 0;
    };
    std::map<std::string, TRefusals> refusals_;
};

// FloatToStr of a date-time: the serial number with up to 15 significant
// digits.
std::string SerialStamp(const QDateTime& t);
std::string SerialStamp(double serial);

} // namespace pellom
