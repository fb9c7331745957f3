// Is a server program already running on this machine? Asks the message
// channel's local socket with the instance probe request "|||"; any reply
// (even none, the peer closing) means yes, but only from a listener of root
// or of this process's user: a socket of another user is somebody else's
// server (or an impostor), not this one.
#pragma once
#include "common/messageport.h"
#include "net/messages.h"

#include <functional>
#include <string>

namespace pellom {

class TCheckInstanceObject {
public:
    // programIni: the running program's INI (its [LVMessageClient] values).
    explicit TCheckInstanceObject(std::string programIni = ProgramIniFile());

    // Port of the message channel: it names the socket.
    int MessagePort = kDefaultMessagePort;

    // One "|||" exchange on the socket at path with a 2 s time-out. True
    // when the exchange completed with a trusted listener, false on any
    // error; an untrusted listener gives false and a line to OnUntrusted.
    bool ProbeSocket(const std::string& path);
    // Probes the socket a client of MessagePort finds (MessageSocketPath).
    // Never raises.
    bool ServerRunning();

    // Told about a listener on the message socket that is not this server's.
    std::function<void(const std::string& text)> OnUntrusted;

    TLVMessageClient& Client() { return client_; }

private:
    TLVMessageClient client_;
};

} // namespace pellom
