#include "net/probe.h"

#include "platform/peercred.h"

#include <optional>
#include <unistd.h>

namespace pellom {

TCheckInstanceObject::TCheckInstanceObject(std::string programIni) : client_(std::move(programIni)) { }

bool TCheckInstanceObject::ProbeSocket(const std::string& path)
{
    std::optional<uid_t> owner;
    client_.OnConnected = [&](int fd) { owner = LocalSocketPeerUid(fd); };
    bool answered = false;
    try {
        client_.Timeout = 2;
        client_.SocketPath = path;
        std::string reply;
        client_.SendRequest(kInstanceProbe, reply);
        answered = true;
    } catch (...) { }
    client_.OnConnected = nullptr;
    client_.SocketPath.clear();
    // A listener of another user is told about even when the client did
    // not ask it (it asks only root, its own user and the service's user).
    const bool trusted = owner && (*owner == 0 || *owner == ::geteuid());
    if (trusted || (!answered && !owner))
        return answered && trusted;
    if (OnUntrusted)
        OnUntrusted("The message socket " + path + " is held by " +
                    (owner ? "user " + std::to_string(*owner) : std::string("an unknown process")) +
                    ", not by this server's user; starting anyway.");
    return false;
}

bool TCheckInstanceObject::ServerRunning()
{
    try {
        const std::string path = MessageSocketPath(MessagePort);
        return !path.empty() && ProbeSocket(path);
    } catch (...) {
        // A socket that fails to answer means no server there.
    }
    return false;
}

} // namespace pellom
