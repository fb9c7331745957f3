// The message channel: its port, its local socket and its request lines.
//
// Every program of the suite talks to the server over a Unix-domain socket,
// "msg-<port>.sock", where the kernel names the sender of each connection;
// only there does the server take the requests that change it. Its TCP port
// answers the questions alone, so no byte stream that reaches it over TCP
// (an FTP data connection of any server aimed at it included) commands a
// server.
//
// The port is 8701, unless PELLOM_MESSAGE_PORT moves it for one run (tests,
// a second server folder on one machine): each port has its own socket.
#pragma once
#include "platform/text.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace pellom {

inline constexpr int kDefaultMessagePort = 8701;

// The environment's port, when it names a valid one.
inline std::optional<int> MessagePortOverride()
{
    if (const char* p = std::getenv("PELLOM_MESSAGE_PORT")) {
        // Digits alone: "4294975997" must not become 8701 by truncation.
        if (const auto v = ParseInteger(p, kDigitsOnly.In(1, 65535)))
            return static_cast<int>(*v);
    }
    return std::nullopt;
}

inline int ConfiguredMessagePort()
{
    return MessagePortOverride().value_or(kDefaultMessagePort);
}

// Request codes: the profile state questions ("AreYouActive?",
// "AreYouThere?"), the server commands ("stopit", "startit", "restart",
// "reinitialize", "statistics", "closeserver"), the connection information
// question (a session id) and the terminate request ("PlmTerminate").
inline constexpr int kStateQuestion = 8001;
inline constexpr int kServerCommand = 9998;
inline constexpr int kConnectionInfoQuestion = 9999;
inline constexpr int kTerminateRequest = 0;
// The instance probe: an empty code, answered with an empty line.
inline constexpr const char* kInstanceProbe = "|||";

// One request line, without its CR LF: "<code>|<profile>|<text>". The text
// may hold '|'; blanks around it do not travel (the parser trims them).
inline std::string MessageRequest(int code, int profile, const std::string& text)
{
    return std::to_string(code) + "|" + std::to_string(profile) + "|" + text;
}

// A request line taken apart. Code and profile are decimal numbers (a sign
// allowed); an empty profile field means profile 1; the text is all after
// the second '|', trimmed.
struct TMessageRequestLine {
    int Code = 0;
    int Profile = 1;
    std::string Text;
    bool operator==(const TMessageRequestLine&) const = default;
};
// nullopt for a line with fewer than two '|', a code that is no number (an
// empty one, as in the instance probe, included) or a profile that is text
// or too big for a number: such a line names no request and no profile.
std::optional<TMessageRequestLine> ParseMessageRequest(const std::string& line);

// "msg-<port>.sock"
std::string MessageSocketName(int port);

// The folder the server of this user listens in, created when missing:
// /run/pellom for root, and for a user that already owns it (a service's
// runtime folder); else $XDG_RUNTIME_DIR/pellom; else the settings folder.
// Empty, with why set, when that folder is not a folder of this user that no
// other user may write, or a socket path in it would be too long.
std::string MessageServerFolder(std::string* why = nullptr);

// Where a client finds the server of port: msg-<port>.sock in the first of
// /run/pellom, $XDG_RUNTIME_DIR/pellom and the settings folder that holds
// that socket, taking only a folder no user but its owner may write and
// whose owner is root, this user, or (for /run/pellom, which only root can
// make) the service's user; empty when none does (no server runs).
std::string MessageSocketPath(int port);

// The client's check of the server it reached on the connected local socket
// fd (at socketPath), before anything is sent: "" when the kernel names
// root, this user, or the owner of /run/pellom for a socket there as the
// listener; else why not (the request must not go out).
std::string UntrustedMessagePeer(int fd, const std::string& socketPath);

// The same for a connected TCP socket fd of a web administration, before an
// administrator's login goes out: "" when the kernel's socket table names
// root, this user or the service's user (the owner of /run/pellom) as the
// owner of the listener at the other end; else why not (a remote peer, or
// a listener of another user).
std::string UntrustedAdminListener(int fd);

} // namespace pellom
