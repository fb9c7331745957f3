// Is a server program already running on this machine? Asks the message
// channel with the instance probe request "|||"; any reply (even none, the
// peer closing) means yes, but only from a listener owned by root or by this
// process's user: any other local user could bind the port first.
#pragma once
#include "common/messageport.h"
#include "net/messages.h"

#include <functional>
#include <string>

namespace pellom {

class TCheckInstanceObject {
public:
    // programIni: the running program's INI (its [LVMessageClient] values and
    // the server's [LVMessageServer] Address); profilesFile: PellomProfiles.dat
    // in the settings folder.
    explicit TCheckInstanceObject(std::string programIni = ProgramIniFile(), std::string profilesFile = std::string());

    // First local address, "127.0.0.1" without one; taken at construction.
    std::string LocalAddress;
    // Port of the message channel.
    int MessagePort = kDefaultMessagePort;

    // One "|||" exchange with a 2 s time-out; "0.0.0.0" means LocalAddress.
    // True when the exchange completed with a trusted listener, false on any
    // error; an untrusted listener gives false and a line to OnUntrusted.
    bool ProbeAddress(const std::string& address, int port);
    // Probes each profile's [FTP_<n>] AdminAddr (1 to [General] NumServers)
    // in turn, without pauses. When the message server listens
    // on one address ([LVMessageServer] Address other than 0.0.0.0), that is
    // the address asked, once. Never raises.
    bool ServerRunning();

    // Told about a listener on the message port that is not this server's.
    std::function<void(const std::string& text)> OnUntrusted;

    TLVMessageClient& Client() { return client_; }

private:
    std::string programIni_;
    std::string profilesFile_;
    TLVMessageClient client_;
};

} // namespace pellom
