#include "net/probe.h"

#include "platform/ini.h"
#include "platform/paths.h"

#include <vector>

namespace pellom {

TCheckInstanceObject::TCheckInstanceObject(std::string programIni, std::string profilesFile)
    : programIni_(std::move(programIni)),
      profilesFile_(profilesFile.empty() ? SettingsFile("PellomProfiles.dat") : std::move(profilesFile)),
      client_(programIni_) {
    LocalAddress = Winsock().FirstLocalAddress();
}

bool TCheckInstanceObject::ProbeAddress(const std::string& address, int port) {
    try {
        client_.Timeout = 2;
        client_.SetServer(address == "0.0.0.0" ? LocalAddress : address);
        client_.Port = port;
        std::string reply;
        client_.SendRequest("|||", reply);
        return true;
    } catch (...) {
        return false;
    }
}

bool TCheckInstanceObject::ServerRunning() {
    try {
        IniFile profiles(profilesFile_);
        const int64_t count = profiles.ReadInteger("General", "NumServers", 1);
        std::vector<std::string> addresses;
        for (int64_t n = 1; n <= count; ++n)
            addresses.push_back(profiles.ReadString("FTP_" + std::to_string(n), "AdminAddr", "127.0.0.1"));
        // A server that listens on one address answers there only.
        IniFile own(programIni_);
        const std::string listenOn = own.ReadString("LVMessageServer", "Address", "127.0.0.1");
        if (!addresses.empty() && !listenOn.empty() && listenOn != "0.0.0.0") addresses.assign(1, listenOn);

        // No pauses around the exchanges: a refused connection answers at
        // once, and a listener that stays silent costs its 2 s time-out.
        for (const auto& a : addresses)
            if (ProbeAddress(a, MessagePort)) return true;
    } catch (...) {
        // An address that fails to answer means no server there.
    }
    return false;
}

} // namespace pellom
