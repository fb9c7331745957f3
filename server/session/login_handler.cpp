// Admission of new connections, the login and the clean-up at disconnect.
#include "platform/report.h"
#include "server/session/handlers.h"
#include "platform/pathparts.h"

#include "common/serverfolders.h"
#include "common/fields.h"
#include "common/groups.h"
#include "common/ipmatch.h"
#include "common/listing.h"
#include "common/login.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "platform/datetime.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"

#include "platform/confinedfs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace pellom {

namespace {

// Bytes per MiB. Quotas are shown in MB, while QuotaStatus is divided by this to get MB.
constexpr int64_t kMiB = 1 << 20;
// A login's welcome lines together, as sent; each line adds "230-" and
// CR LF to its text.
constexpr size_t kMaxWelcomeBytes = 8192;
// The 4 bytes of "230-" plus the 2 bytes of CR LF.
constexpr size_t kWelcomeLineFrame = 6;

// Always returns at least one piece, keeping empty ones. Example: "" gives {""}, and "a||b|" gives
// {"a", "", "b", ""}.
std::vector<std::string> SplitBar(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t bar = text.find('|', start);
        out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return out;
}

// Some non-empty entry of the '|'-separated list matches the peer.
bool ListMatches(const std::string& list, const std::string& peer)
{
    // An empty list, or one holding only blank entries, matches no peer.
    for (const std::string& raw : SplitBar(list)) {
        const std::string entry = Trim(raw);
        if (entry.empty())
            continue;
        try {
            if (MatchIPEntry(entry, peer))
                return true;
        } catch (const std::exception&) {
            // An entry whose test fails is skipped.
        }
    }
    return false;
}

// The home folder of an account, macros expanded. A path that is not
// absolute refuses the login.
std::string HomePath(const std::string& pattern, const std::string& baseDir, const std::string& login)
{
    // Any exception thrown here reaches the catch in FtpServerAuthenticate, and the login fails
    // with the reason logged.
    const std::string home = StripTrailingSlashes(ExpandPathMacros(pattern, baseDir, login));
    // The login can be part of the path: a control byte in it never is.
    if (home.empty() || home[0] != '/' || HasControlBytes(home))
        throw std::runtime_error("Home folder is not usable");
    return home;
}

// Returns the reason TConfinedFs recorded for this exact root, or a generic one when that root is
// not in its list.
std::string WhyLeftOut(const TConfinedFs& files, const std::string& root)
{
    for (const auto& [given, why] : files.LeftOut())
        if (given == root)
            return why;
    return "it can't be opened";
}

} // namespace

// The ration decides per peer. When earlier lines were dropped, their count is logged first, and
// this line's own write is left to the caller by the return value.
bool TActivityHandlers::PreLoginLine(const std::string& Peer, int Category)
{
    const TPreLoginLogRation::TVerdict v = PreLoginLogs.Take(Peer);
    if (v.LeftOut > 0)
        LogActivity(ltPlain, nullptr,
                    "[" + Peer + "] | " + std::to_string(v.LeftOut) + " log lines left out (too many before a login)",
                    Category);
    return v.Write;
}

// Without options the switches keep TBanOptions' defaults. Retry and hour counts are narrowed to
// int.
TBanOptions TActivityHandlers::BanOptions() const
{
    TBanOptions b;
    if (Options) {
        b.BanningOn = Options->BanningOn;
        b.BanRetries = static_cast<int>(Options->BanRetries);
        b.BanHours = static_cast<int>(Options->BanHours);
        b.KickingOn = Options->KickingOn;
        b.KickRetries = static_cast<int>(Options->KickRetries);
    }
    return b;
}

// Order of refusal: Disallowed IPs, then Allowed IPs, then a ban. The first one that hits closes
// the socket and returns.
void TActivityHandlers::FtpServerClientConnect(TFtpServer* Sender, TFtpCtrlSocket* Client, int Error)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    const std::string peer = Client->PeerAddress;
    // The server's own start address and the local addresses skip every check, and also the
    // connect log line.
    if ((Sender && peer == Sender->StartedAddr()) || peer == "127.0.0.1" || peer == DefaultLocalIP)
        return;
    // One reference for the whole check, so every test sees the same options even if the main
    // thread replaces them meanwhile.
    const auto options = Options.load();
    const TFtpOptionsObject* opt = options.get();
    // Whatever an address does before a login reaches the logs rationed.
    if (opt && ListMatches(opt->DisAllowedIps, peer)) {
        if (PreLoginLine(peer, lcDenials))
            LogActivity(ltPlain, nullptr, "[" + peer + "] | Refused access - Found in \"Disallowed IPs", lcDenials);
        Client->close();
        return;
    }
    // Without options, neither address list is applied.
    if (opt && !ListMatches(opt->AllowedIps, peer)) {
        if (PreLoginLine(peer, lcDenials))
            LogActivity(ltPlain, nullptr, "[" + peer + "] | Refused access - Not in \"Allowed IPs", lcDenials);
        Client->close();
        return;
    }
    if (IsPeerBanned(peer, BanOptions())) {
        // Told once per ban, as the web administration does.
        if (PreLoginLogs.FirstRefusalOfBan(peer))
            LogActivity(ltError, nullptr, "Peer address [" + peer + "] Denied access - Temporarily BANNED.",
                        lcDenials);
        Client->close();
        return;
    }
    PreLoginLogs.NotBanned(peer);
    LogActivity(ltPlain, conn, " | Connects. Error code = " + std::to_string(Error), lcClientInfo);
    // conn is null for a socket that is not a TMyFtpConnection. Such a socket is logged but has no
    // stream to drop.
    if (conn)
        conn->DropDataStream();
}

// The limits come from the account when one is set, otherwise from the options. With neither,
// multiple logins are on and unlimited. Without a server or a connection, the limit is never
// reached.
bool TActivityHandlers::SessionLimitReached(TMyFtpConnection* Connection, const std::string& UserName, double,
                                            const std::string& Peer)
{
    if (!FtpServer || !Connection)
        return false;
    bool multiple;
    int64_t maxConn;
    if (Connection->UserObject) {
        multiple = Connection->UserObject->AllowMultipleLogin;
        maxConn = Connection->UserObject->MaxConnections;
    } else {
        const auto options = Options.load();
        multiple = options ? options->AllowMultipleLogins : true;
        maxConn = options ? options->NumClientLogins : 0;
    }
    // Counted and reserved in one step: logins on other threads may run now.
    return !ReserveLogin(Connection, UserName, Peer, [&](int count) {
        if (count == 0)
            return true;
        if (!multiple)
            return false;
        return !(maxConn > 0 && count >= maxConn);
    });
}

std::string TActivityHandlers::ExpandGreeting(TMyFtpConnection* Connection, const std::string& Line,
                                              const TUserProfile* Profile, size_t Limit) const
{
    std::vector<std::pair<std::string_view, std::string>> macros;
    // Macros apply only for a profile that has a login. Quota macros apply only when the session
    // has a quota. Example: Quota 100 and QuotaStatus 30 MiB give status 30 and remaining 70.
    if (Profile && !Profile->Login.empty()) {
        macros = {{"%%user%%", Profile->Login}, {"%%name%%", Profile->Fullname}};
        if (Connection && Connection->Quota != 0) {
            const int64_t used = Connection->QuotaStatus / kMiB;
            macros.push_back({"%%quotaremaining%%", std::to_string(Connection->Quota - used)});
            macros.push_back({"%%quota%%", std::to_string(Connection->Quota)});
            macros.push_back({"%%quotastatus%%", std::to_string(used)});
        }
    }
    // One pass, stopped one byte past the limit: each macro's value may be
    // far longer than its name, and a value is never expanded again.
    std::string r;
    // The loop ends once r passes Limit. Text after that point is never scanned.
    for (size_t i = 0; i < Line.size() && r.size() <= Limit;) {
        const auto macro = std::find_if(macros.begin(), macros.end(),
                                        [&](const auto& m) { return Line.compare(i, m.first.size(), m.first) == 0; });
        if (macro == macros.end()) {
            r += Line[i++];
            continue;
        }
        // Since r.size() <= Limit at the top of the loop, at least one byte of the value is
        // appended. Example: Limit 10 with r at 8 appends at most 3 bytes.
        r.append(macro->second, 0, Limit + 1 - r.size());
        i += macro->first.size();
    }
    // Cut at the start of a character, never inside one.
    if (r.size() > Limit) {
        size_t n = Limit;
        // Steps back over UTF-8 continuation bytes (10xxxxxx). Example: if r[Limit] is the second
        // byte of a two-byte character, n becomes Limit-1 and the whole character is dropped.
        while (n > 0 && (static_cast<unsigned char>(r[n]) & 0xC0) == 0x80)
            --n;
        r.resize(n);
    }
    return r;
}

void TActivityHandlers::FtpServerAuthenticate(TFtpServer*, TFtpCtrlSocket* Client, const std::string& UserName,
                                              const std::string& Password, bool& Authenticated)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    Authenticated = false;
    if (!conn)
        return;
    // A login attempt starts without an account; only success leaves one.
    conn->ClearAccount();
    const std::string peer = conn->PeerAddress;
    const TBanOptions ban = BanOptions();
    std::string name = UserName;
    try {
        if (IsPeerBanned(peer, ban)) {
            // Written past the address's ration, as its session would.
            if (PreLoginLogs.FirstRefusalOfBan(peer))
                LogActivity(ltError, nullptr,
                            "[" + peer + "] [" + conn->UserName + "] [" + conn->SessionIdText() +
                                "]  Denied access - Temporarily BANNED.",
                            lcDenials);
            conn->close();
            return;
        }
        PreLoginLogs.NotBanned(peer);
        const std::string trimmed = Trim(name);
        // A blank name or "(none)" is treated as the anonymous login.
        if (trimmed.empty() || trimmed == "(none)")
            name = "anonymous";
        if (conn->UserName != name)
            conn->UserName = name;

        std::unique_ptr<TUserProfile> profile;
        static const TUserGroups kNoGroups;
        const auto groups = Groups.load();
        // profile is filled only when an account of that name exists. Authenticated says whether
        // the password matched.
        Authenticated = AuthenticateUser(profile, groups ? *groups : kNoGroups, name, Password, ProfileNumber, false);
        conn->Anonymous = (name == "anonymous");

        std::vector<std::string> welcome;
        // The welcome as sent, "230-" and line ends included, stays within
        // kMaxWelcomeBytes: clients refuse longer lines.
        size_t room = kMaxWelcomeBytes - kWelcomeLineFrame; // and the closing "230-"
        auto addWelcome = [&](const std::string& text, const TUserProfile* macrosOf) {
            for (const std::string& line : text.empty() ? std::vector<std::string>() : SplitBar(text)) {
                if (room <= kWelcomeLineFrame)
                    break;
                // The limit leaves this line's own frame inside room, so the subtraction below
                // never wraps. Example: room 8186 and a 100-byte line leave 8080.
                const std::string shown = ExpandGreeting(conn, line, macrosOf, room - kWelcomeLineFrame);
                room -= shown.size() + kWelcomeLineFrame;
                welcome.push_back("230-" + shown);
            }
        };
        if (profile) {
            // A blocked account is refused without counting a failure, a log line or a ban.
            if (profile->Blocked) {
                Authenticated = false;
                return;
            }
            // UserObject must be set before SessionLimitReached, which reads the account's limits
            // from it.
            conn->UserObject = std::move(profile);
            if (SessionLimitReached(conn, name, conn->SessionID, peer)) {
                LogActivity(ltError, conn, " Denied access - Already connected.", lcDenials);
                SendClientLine(conn, "421 Peer has too many simultanious connections. Closing...");
                conn->ClearAccount();
                conn->close();
                Authenticated = false;
                return;
            }
            // HomePath or OpenSessionRoots may throw. The catch below then refuses the login.
            const std::string home =
                HomePath(conn->UserObject->HomeDir, Options ? Options->DefaultDirectory : "", name);
            OpenSessionRoots(conn, home);
            conn->HomeDirectory = home + "/";
            conn->Quota = conn->UserObject->Quota;
            if (conn->Quota != 0) {
                conn->QuotaStatus.Share(conn->UserObject->Login, home);
                LogActivity(ltPlain, conn, " | Checking status of Quota...( " + home + ")", lcSystemInfo);
                StartQuotaScan(conn, home);
                LogActivity(ltPlain, conn,
                            " | Quotastatus: " + std::to_string(conn->QuotaStatus / kMiB) + " of " +
                                std::to_string(conn->Quota) + " MB",
                            lcClientInfo);
            }
            // nullptr disables macros, so the anonymous welcome shows no account data.
            if (conn->UserObject->BuiltInAnonymous) {
                // The profile's anonymous welcome, as written: it names no account.
                addWelcome(Options ? Options->MsgAnonym : std::string(), nullptr);
            } else {
                // A blank personal greeting falls back to the profile's MsgAuth.
                const std::string greeting = Trim(conn->UserObject->Greeting).empty()
                                                 ? (Options ? Options->MsgAuth : std::string())
                                                 : conn->UserObject->Greeting;
                addWelcome(greeting, conn->UserObject.get());
            }
        } else {
            // With no such account, only "anonymous" with a non-empty password gets in, and only
            // when the options allow anonymous logins.
            if (conn->Anonymous && !Password.empty())
                Authenticated = Options && Options->Anonymous;
            if (!Authenticated) {
                // A failure caused by a descriptor shortage counts nothing against the peer.
                if (PutOffForShortage(conn))
                    return;
                BanCountFailure(peer, ban, name);
                if (PreLoginLine(peer, lcDenials))
                    LogActivity(ltPlain, nullptr, "User [" + name + "] denied access.", lcDenials);
                // The ban event and its log line come only when both BanRetriesExceeded and
                // BanPeer return true.
                if (BanRetriesExceeded(peer, ban) && BanPeer(peer, ban)) {
                    FireEvent(ekUserBanned, nullptr, conn->UserName + "|" + peer + "|Repeated illegal Login attempts");
                    LogActivity(ltError, nullptr, "Peer address [" + peer + "] Temporarily BANNED.", lcBanKick);
                }
                return;
            }
            // The anonymous account is built per login from the options. It can read, has no
            // quota, and takes its speed and session limits from the profile.
            auto anon = std::make_unique<TUserProfile>();
            anon->Login = name;
            anon->SetPassword(Password);
            const std::string home =
                HomePath(Options ? Options->AnonymousDirectory : "", Options ? Options->DefaultDirectory : "", name);
            anon->HomeDir = home;
            anon->Fullname = "Anonymous user";
            anon->CanRead = true;
            anon->Quota = 0;
            anon->SpeedLimit = Options ? Options->SpeedLimit : 0;
            anon->AllowMultipleLogin = Options ? Options->AllowMultipleLogins : true;
            anon->MaxConnections = Options ? Options->NumClientLogins : 0;
            conn->UserObject = std::move(anon);
            OpenSessionRoots(conn, home);
            conn->HomeDirectory = home + "/";
            addWelcome(Options ? Options->MsgAnonym : std::string(), nullptr);
        }
        // All welcome lines are sent before the final 230 reply. The bare "230-" closes them.
        if (!welcome.empty()) {
            for (const std::string& line : welcome)
                SendClientLine(conn, ShownName(line)); // a hand-edited user file may hold controls
            SendClientLine(conn, "230-");
        }
        LogActivity(ltPlain, nullptr, "User [" + name + "] logged in.", lcConnects);
        // Only successful logins reset the failure and kick counts.
        BanReset(peer, ban, name); // that account's failures only
        KickReset(peer, ban);
        // The base class flag is what the engine reads. The session starts at "/", mapped to the
        // home folder.
        conn->TFtpCtrlSocket::LoggedIn = true;
        conn->CurrentPath = "/";
        conn->PhysicalDirectory = conn->HomeDirectory;
        FireEvent(ekUserLoggedIn, conn, conn->UserName);
        CountHourLogin();
    } catch (const std::exception& e) {
        Authenticated = false;
        if (!PutOffForShortage(conn))
            LogActivity(ltError, conn, std::string(" Error access - ") + e.what(), lcDenials);
    }
    // Reached only from the catch or on success. The early returns above have already left the
    // account cleared, or never set.
    if (!Authenticated)
        conn->ClearAccount();
}

// DescriptorShortage gives 0 when descriptors are available, otherwise an errno value that
// strerror turns into the reason sent and logged.
bool TActivityHandlers::PutOffForShortage(TMyFtpConnection* Connection)
{
    const int err = DescriptorShortage();
    if (!err)
        return false;
    const std::string reason = std::strerror(err);
    LogActivity(ltError, Connection, " Login put off - " + reason, lcDenials);
    SendClientLine(Connection, "421 Service not available: " + reason + ". Try again later.");
    Connection->close();
    return true;
}

void TActivityHandlers::OpenSessionRoots(TMyFtpConnection* Connection, const std::string& Home)
{
    TUserProfile& user = *Connection->UserObject;
    // Whatever wrote the account (a console, an editor, a link made later),
    // no session is served the server's own files.
    const std::vector<TProtectedFolder> own = ServerFolders();
    // The home folder is checked against the server's own folders before anything is opened. A hit
    // throws and refuses the login.
    if (std::string why = ProtectedFolderRefusal(Home, own); !why.empty())
        throw std::runtime_error("Home folder " + Home + " not served: it " + why);
    // Walking backwards lets DeleteAlias(i) remove entries without shifting the aliases still to
    // be visited.
    for (int i = user.AliasCount() - 1; i >= 0; --i) {
        const TAliasObject& alias = user.GetAlias(i);
        if (alias.Link.empty())
            continue;
        if (std::string why = ProtectedFolderRefusal(alias.Link, own); !why.empty()) {
            LogActivity(ltError, Connection,
                        " | Alias " + alias.Alias + " (" + alias.Link + ") not served this session: it " + why,
                        lcDenials);
            user.DeleteAlias(i);
        }
    }
    // The home folder is always the first root, followed by each alias target that is not empty.
    std::vector<std::string> roots{Home};
    for (int i = 0; i < user.AliasCount(); ++i)
        if (!user.GetAlias(i).Link.empty())
            roots.push_back(user.GetAlias(i).Link);
    // Resolved here once: nothing later in the session looks for them again.
    auto files = std::make_shared<const TConfinedFs>(roots, true);
    // A home folder the confined file system could not take in refuses the login, with
    // TConfinedFs's own reason.
    if (!files->Holds(Home))
        throw std::runtime_error("Home folder " + Home + " not served: " + WhyLeftOut(*files, Home));
    for (int i = user.AliasCount() - 1; i >= 0; --i) {
        const TAliasObject& alias = user.GetAlias(i);
        if (!alias.Link.empty() && files->Holds(alias.Link))
            continue;
        // Aliases with an empty target, skipped in the first pass, are removed here along with any
        // target that failed to open.
        const std::string why = alias.Link.empty() ? std::string("it names no target") : WhyLeftOut(*files, alias.Link);
        LogActivity(ltError, Connection,
                    " | Alias " + alias.Alias + " (" + alias.Link + ") not served this session: " + why, lcDenials);
        user.DeleteAlias(i);
    }
    // The session uses only these roots from now on. Aliases removed above stay gone for the rest
    // of the session.
    Connection->SetFs(std::move(files));
}

void TActivityHandlers::FtpServerClientDisconnect(TFtpServer* Sender, TFtpCtrlSocket* Client, int Error)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    if (!conn)
        return;
    // Connections from the server's own start address that never gave a user name leave no trace.
    if (Sender && conn->PeerAddress == Sender->StartedAddr() && conn->UserName.empty())
        return;
    try {
        LogActivity(ltPlain, conn, " | Disconnected. Error = " + std::to_string(Error), lcConnects);
        FireEvent(ekUserLoggedOut, conn, conn->UserName);
        // Open files are dropped only when this connection owns the transfer stream.
        if (conn->OwnsTransferStream && conn->DataStream) {
            LogActivity(ltPlain, conn, " | Client had open files - Clean up.", lcClientInfo);
            conn->DropDataStream();
            LogActivity(ltPlain, conn, " | Cleanup finished.", lcClientInfo);
        }
        if (conn->UserObject) {
            conn->UserObject.reset();
            LogActivity(ltPlain, conn, " | Client Object destroyed.", lcClientInfo);
        }
    } catch (const std::exception&) {
        ReportCaught("disconnect clean-up");
    }
}

} // namespace pellom
