#include "net/probe.h"

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/peercred.h"

#include <optional>
#include <unistd.h>

#include <vector>

namespace pellom {

TCheckInstanceObject::TCheckInstanceObject(std::string programIni, std::string profilesFile)
    : programIni_(std::move(programIni)),
      profilesFile_(profilesFile.empty() ? SettingsFile("PellomProfiles.dat") : std::move(profilesFile)),
      client_(programIni_)
{
    LocalAddress = Winsock().FirstLocalAddress();
}

bool TCheckInstanceObject::ProbeAddress(const std::string& address, int port)
{
    const std::string where = address == "0.0.0.0" ? LocalAddress : address;
    std::optional<uid_t> owner;
    bool connected = false;
    client_.OnConnected = [&](int fd) {
        connected = true;
        owner = PeerListenerOwner(fd);
    };
    bool answered = false;
    try {
        client_.Timeout = 2;
        client_.SetServer(where);
        client_.Port = port;
        std::string reply;
        client_.SendRequest("|||", reply);
        answered = true;
    } catch (...) { }
    client_.OnConnected = nullptr;
    if (!answered)
        return false;
    if (connected && owner && (*owner == 0 || *owner == ::geteuid()))
        return true;
    if (OnUntrusted)
        OnUntrusted("The message port " + where + ":" + std::to_string(port) + " is held by " +
                    (owner ? "user " + std::to_string(*owner) : std::string("an unknown process")) +
                    ", not by this server's user; starting anyway.");
    return false;
}

bool TCheckInstanceObject::ServerRunning()
{
    try {
        IniFile profiles(profilesFile_);
        const int64_t count = profiles.ReadInteger("General", "NumServers", 1);
        std::vector<std::string> addresses;
        for (int64_t n = 1; n <= count; ++n)
            addresses.push_back(profiles.ReadString("FTP_" + std::to_string(n), "AdminAddr", "127.0.0.1"));
        // A server that listens on one address answers there only.
        IniFile own(programIni_);
        const std::string listenOn = own.ReadString("LVMessageServer", "Address", "127.0.0.1");
        if (!addresses.empty() && !listenOn.empty() && listenOn != "0.0.0.0")
            addresses.assign(1, listenOn);

        // No pauses around the exchanges: a refused connection answers at
        // once, and a listener that stays silent costs its 2 s time-out.
        for (const auto& a : addresses)
            if (ProbeAddress(a, MessagePort))
                return true;
    } catch (...) {
        // An address that fails to answer means no server there.
    }
    return false;
}

} // namespace pellom
