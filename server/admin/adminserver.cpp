/*
 * The administration web server of one profile: an embedded HTTP listener passes every request
 * through a same-origin check, then to the login post or to Dispatch. A login creates a session
 * with two random secrets: one in the path prefix "/s/<secret>/", one in an HttpOnly cookie. Both
 * are bound to the address that logged in and stay valid until the session has been idle longer
 * than kSessionLifetimeMs. Authorised GETs try the ordered kCommands table, then the Builders map,
 * then the admin folder's static files; form posts go to PostBuilders and log downloads to the log
 * folder. Failed logins feed the host's ban counters, a per-address limit and a global back-off.
 */
#include "server/admin/adminserver.h"
#include "common/fields.h"
#include "common/profile_options.h"
#include "common/scrambler.h"
#include "platform/report.h"
#include "server/admin/folderlisting.h"
#include "common/hosttime.h"
#include "common/log_kinds.h"
#include <QRandomGenerator>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace pellom {

namespace fs = std::filesystem;

// The menu links are relative, so under "/s/<secret>/" a link such as "Stopit" resolves inside the
// session's prefix; lines end with CR only.
const std::string TAdminServer::AdminMenuHtml =
    "<p><a href=\"Stopit\">Stop server</a><br>\r<a href=\"Startit\">Start server</a></p>\r<p><a href=\"ShowAll\">\r"
    "Show active sessions<br>\r</a><a href=\"CloseAll\">Close all open sessions</a></p>\r<p><a href=\"Activity\">"
    "Show Activity last 2 hours</a><br>\r<a href=\"UserList\">\rList/modify users</a><br>\r<a href=\"AddAUser\">\r"
    "Add a user</a><br>\r<a href=\"Preferences\">\rModify preferences</a><br>\r<a href=\"Restart\">\r"
    "Restart application</a><br>\r</p>";

namespace {

// Templates and the files the pages used to be written to: never sent as
// they are.
bool IsTemplateOrResultFile(const std::string& name)
{
    // StaticFile refuses these names, compared after lower-casing, so "PGADMIN.HTM" is refused as
    // well.
    static const char* const kNames[] = {
        "login.tpl",
        "pgadmin.htm",
        "pghead.htm",
        "pgresult.htm",
        "pgmain.htm",
        "pgstatistics.htm",
        "newuserproperties.html",
        "userproperties.html",
        "profileproperties.html",
        "pgconninfo.html",
        "pgconninfo.txt",
        "result.html",
        "resultadmin.html",
        "resulthead.html",
        "resultres.html",
        "resultmain.html",
        "statistics.html",
        "adduser.html",
        "edituser.html",
        "editprofile.html",
        "result.raw",
    };
    // Any name ending in ".tpl" with at least one character before it is refused, e.g. "x.TPL";
    // the bare name ".tpl" does not pass the size test.
    const std::string lower = AsciiLower(name);
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".tpl") == 0)
        return true;
    for (const char* n : kNames)
        if (lower == n)
            return true;
    return false;
}

// Unequal lengths return at once; for equal lengths every byte pair is XORed into diff, so the
// loop runs the full length wherever the first difference lies.
bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string NowText()
{
    return DateTimeToStr(QDateTime::currentDateTime());
}

// Exact compares the whole lower-cased document name, Prefix only its start, and Index accepts the
// empty name or any name containing "index.htm".
enum class Match { Exact, Prefix, Index };

struct Command {
    const char* name;
    Match match;
};

// The GET commands in the order they are tried.
const Command kCommands[] = {
    {"logs", Match::Exact},       {"restart", Match::Exact},      {"closeserver", Match::Exact},
    {"stopit", Match::Exact},     {"reinitialize", Match::Exact}, {"startit", Match::Exact},
    {"", Match::Index},           {"pghead.htm", Match::Exact},   {"pgresult.htm", Match::Exact},
    {"pgmain.htm", Match::Exact}, {"closeuser", Match::Prefix},   {"conninfo", Match::Prefix},
    {"edituser", Match::Prefix},  {"addauser", Match::Prefix},    {"preferences", Match::Prefix},
    {"closeall", Match::Prefix},  {"showall", Match::Exact},      {"statistics", Match::Exact},
    {"sendraw", Match::Exact},    {"userlist", Match::Exact},     {"activity", Match::Exact},
};

// For Prefix, rfind(name, 0) only tests position 0, so "closeuser&abc" matches "closeuser". For
// Index, "myindex.html" matches too.
bool Matches(const Command& c, const std::string& lower)
{
    switch (c.match) {
    case Match::Exact: return lower == c.name;
    case Match::Prefix: return lower.rfind(c.name, 0) == 0;
    case Match::Index: return lower.empty() || lower.find("index.htm") != std::string::npos;
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

// Request text for a log line: control characters can't start lines of
// their own.
std::string Printable(std::string s)
{
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

// With no slash lastIndexOf gives -1 and mid(0) keeps the whole path. Only the last segment is
// decoded, so "/s/x/EditUser%26a" gives "EditUser&a", and a "%2F" there becomes a slash only after
// the split.
std::string LastSegment(const QByteArray& encodedPath)
{
    const int slash = encodedPath.lastIndexOf('/');
    return QByteArray::fromPercentEncoding(encodedPath.mid(slash + 1)).toStdString();
}

// "host:port" in lower case with the scheme's port when none is given;
// empty when the text is no http URL origin or authority.
std::string Authority(std::string text, bool withScheme)
{
    text = AsciiLower(Trim(text));
    std::string scheme = "http";
    if (withScheme) {
        const size_t sep = text.find("://");
        if (sep == std::string::npos)
            return {};
        scheme = text.substr(0, sep);
        text = text.substr(sep + 3);
        // Only the authority is kept, i.e. the text before the first '/', '?' or '#'.
        text = text.substr(0, text.find_first_of("/?#"));
    }
    if (scheme != "http" || text.empty() || text.find('@') != std::string::npos)
        return {};
    // The bracket test keeps an IPv6 literal's inner colons from being taken for a port separator.
    const size_t bracket = text.rfind(']');
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        text += ":80";
    return text;
}

} // namespace

// Origin wins over Sec-Fetch-Site, which wins over Referer. A request carrying none of them, e.g.
// from a plain client, is not cross-origin. An Origin of "null" has no "://", so its authority is
// empty and never equals a non-empty own one. When the Host can't be parsed, any Origin or Referer
// is refused. Sec-Fetch-Site passes only for "same-origin" or "none", so "same-site" is refused.
bool IsCrossOrigin(const std::string& host, const std::string& origin, const std::string& fetchSite,
                   const std::string& referer)
{
    const std::string own = Authority(host, false);
    if (!Trim(origin).empty())
        return own.empty() || Authority(origin, true) != own; // "null" included
    if (!Trim(fetchSite).empty()) {
        const std::string site = AsciiLower(Trim(fetchSite));
        return site != "same-origin" && site != "none";
    }
    if (!Trim(referer).empty())
        return own.empty() || Authority(referer, true) != own;
    return false;
}

// The name depends on the listening port, so administrations of several profiles on one host keep
// their cookies apart.
std::string TAdminServer::CookieName() const
{
    return AdminSessionCookieName(http_.Port());
}

// NowMs reads the steady clock, so the session, ban-log and back-off windows are unaffected by
// changes of the wall clock. It is a member so other code can set its own clock.
TAdminServer::TAdminServer(IAdminHost& host) : host_(host)
{
    NowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Pages are never kept, framed or sniffed into another type, and never
    // tell another site where they were (the session's prefix).
    http_.CommonHeaders = {{"Cache-Control", "no-store"},
                           {"X-Frame-Options", "DENY"},
                           {"Content-Security-Policy", "frame-ancestors 'none'"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "same-origin"}};
    // A page of another host name that resolves to this address (DNS
    // rebinding) is same-origin to the browser: only the listener's own
    // names are served, before any route, and nothing of it counts.
    http_.OnlyOwnHost = true;
    // Refusals made by the HTTP layer itself are only logged, through Refused's per-peer limit.
    http_.OnRefused = [this](const THttpRefusal& r) { Refused(r); };
    // The logged-in administrator's connections (its very address, not
    // all of loopback) are never closed to make room for another peer's.
    http_.Preferred = [this](const QHostAddress& a) { return session_ && a.toString().toStdString() == session_->peer; };
    // The login post and every other route both pass SameOriginOnly first, so a cross-origin
    // request never reaches LoginPost or Dispatch.
    http_.Route(QStringLiteral("/login"), true,
                [this](const THttpRequest& r) { return SameOriginOnly(r, [&] { return LoginPost(r); }); });
    http_.SetFallback([this](const THttpRequest& r) { return SameOriginOnly(r, [&] { return Dispatch(r); }); });
}

// Returns the handler's reply for a same-origin request. Otherwise it returns a 403 page and
// writes at most one log line per peer address per minute.
THttpResponse TAdminServer::SameOriginOnly(const THttpRequest& req, const std::function<THttpResponse()>& handler)
{
    if (!IsCrossOrigin(req.Host(), req.Header("Origin").toStdString(), req.Header("Sec-Fetch-Site").toStdString(),
                       req.Header("Referer").toStdString()))
        return handler();
    // A page of another site acts with the administrator's browser: nothing
    // runs, nothing counts toward a ban. Such a page can send hundreds of
    // requests: one log line per peer and minute.
    const int64_t now = NowMs();
    // try_emplace inserts only for a new peer; first is then true and the line is logged at once,
    // while an existing entry is logged again only 60 s after its last line.
    auto [it, first] = crossOriginLogged_.try_emplace(req.PeerAddress(), now);
    if (first || now - it->second >= 60'000) {
        it->second = now;
        host_.LogActivity(ltError,
                          "Request from another site refused: " + Printable(LastSegment(req.EncodedPath())) + " (" +
                              req.PeerAddress() + ")",
                          lcAdminLogins);
    }
    // Past 1024 peers, entries whose last line is a minute old are dropped, so the map holds about
    // the peers of the last minute.
    if (crossOriginLogged_.size() > 1024)
        std::erase_if(crossOriginLogged_, [&](const auto& e) { return now - e.second >= 60'000; });
    return THttpResponse::Html("<HTML><HEAD><TITLE>Refused</TITLE></HEAD><BODY><H2>Request from another site "
                               "refused.</H2><P>Open the administration from its own address.</P></BODY></HTML>\r\n",
                               403);
}

// Same per-peer, per-minute limit as SameOriginOnly, kept in a separate map, so one kind of
// refusal does not silence the other.
void TAdminServer::Refused(const THttpRefusal& r)
{
    // Anything can send these: one line per peer and minute.
    const int64_t now = NowMs();
    auto [it, first] = refusalLogged_.try_emplace(r.Peer, now);
    // A repeated refusal within 60 s of the peer's last logged line is dropped without touching
    // its time, so the next line comes a minute after the previous one.
    if (!first && now - it->second < 60'000)
        return;
    it->second = now;
    host_.LogActivity(ltError,
                      "Administration request refused (" + std::to_string(r.Status) + "): " + r.Why + " (" + r.Peer +
                          ")",
                      lcAdminLogins);
    if (refusalLogged_.size() > 1024)
        std::erase_if(refusalLogged_, [&](const auto& e) { return now - e.second >= 60'000; });
}

TAdminServer::~TAdminServer()
{
    http_.Stop();
}

void TAdminServer::Start(const std::string& addr, const std::string& port)
{
    // A second Start while listening is a no-op, even with another address or port.
    if (http_.Listening())
        return;
    bool ok = false;
    const int p = QString::fromStdString(port).toInt(&ok);
    // A port that is no number throws before anything listens.
    if (!ok)
        throw std::runtime_error("Invalid port \"" + port + "\"");
    http_.Listen(addr, p);
    addr_ = addr;
    // The port text comes from the listener, not from the argument.
    port_ = std::to_string(http_.Port());
    // AdminServerServerStarted
    EndSession();
    if (auto o = host_.Options())
        HeaderText = o->ServerName;
    host_.LogActivity(ltHighlight, "Administrator Server \"" + addr_ + "\" started on port " + port_ + ".",
                      lcStartStop);
    host_.SetCaption((host_.Options() ? host_.Options()->ServerName : std::string()) + " - Administrator Active on " +
                     port_ + "...");
}

void TAdminServer::Stop()
{
    if (!http_.Listening())
        return;
    // Stopping the listener ends the session too, so its secrets and shown forms are discarded.
    http_.Stop();
    // AdminServerServerStopped
    EndSession();
    host_.LogActivity(ltNotice, "Administrator Server \"" + addr_ + "\" Stopped.", lcStartStop);
    host_.SetCaption((host_.Options() ? host_.Options()->ServerName : std::string()) +
                     " - Administrator Server Inactive...");
}

bool TAdminServer::Listening() const
{
    return http_.Listening();
}

std::optional<std::string> TAdminServer::ConnectionInfoText(const std::string& sessionId)
{
    // Without a ConnectionInfo callback there is no text, and callers get nullopt.
    if (ConnectionInfo)
        return ConnectionInfo(sessionId);
    return std::nullopt;
}

// ------------------------------------------------------------------ login

namespace {

// The size is rounded up to whole 32-bit words and exactly `bytes` bytes are hex-encoded: 32 gives
// 8 words and 64 hex characters; 5 gives 2 words, of which 5 bytes are used.
std::string RandomHex(int bytes)
{
    std::vector<quint32> words((bytes + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), bytes).toHex().toStdString();
}

// Drops the times older than a minute.
void KeepLastMinute(std::deque<int64_t>& times, int64_t now)
{
    while (!times.empty() && now - times.front() >= 60'000)
        times.pop_front();
}

// 303 makes the browser follow with a GET, so reloading the page after a login post does not post
// the credentials again.
THttpResponse SeeOther(const std::string& location)
{
    THttpResponse r = THttpResponse::Html("<HTML><BODY><A HREF=\"" + QByteArray::fromStdString(location) +
                                              "\">Administration</A></BODY></HTML>\r\n",
                                          303);
    r.Headers.emplace_back("Location", QByteArray::fromStdString(location));
    return r;
}

} // namespace

// "/s/abc/EditUser" gives Secret "abc" and Path "/EditUser". "/s/abc" gives Secret "abc" and an
// empty Path, which Dispatch redirects to the prefix. A path without "/s/" keeps its whole text
// and no secret, so Authorised refuses it.
TAdminPath SplitAdminPath(const QByteArray& encodedPath)
{
    TAdminPath out;
    if (!encodedPath.startsWith("/s/")) {
        out.Path = encodedPath;
        return out;
    }
    const qsizetype end = encodedPath.indexOf('/', 3);
    out.Secret = encodedPath.mid(3, end < 0 ? -1 : end - 3).toStdString();
    out.Path = end < 0 ? QByteArray() : encodedPath.mid(end);
    return out;
}

void TAdminServer::NewSession(const std::string& peer)
{
    // A new login replaces any earlier session, and its shown-form tokens are cleared so forms of
    // the old session no longer match.
    session_ = Session{RandomHex(32), RandomHex(16), peer, NowMs()};
    shownForms_.clear();
}

void TAdminServer::EndSession()
{
    session_.reset();
    shownForms_.clear();
}

std::string TAdminServer::KeepShownForm(TShownForm form)
{
    // Only the newest kShownFormsKept forms are kept: once one more is added, the oldest token
    // stops matching.
    std::string token = RandomHex(16);
    shownForms_.emplace_back(token, std::move(form));
    while (shownForms_.size() > kShownFormsKept)
        shownForms_.pop_front();
    return token;
}

std::optional<TAdminServer::TShownForm> TAdminServer::ShownForm(const std::string& token,
                                                                const std::string& kind) const
{
    // Token and kind must both match, so a token issued for one form kind is refused by a post of
    // another; tokens are compared with SameSecret.
    for (const auto& [t, form] : shownForms_)
        if (SameSecret(t, token) && form.Kind == kind)
            return form;
    return std::nullopt;
}

std::string TAdminServer::SessionPrefix() const
{
    // Empty without a session, which also gives the cookie an empty Path.
    return session_ ? "/s/" + session_->secret + "/" : std::string();
}

QByteArray TAdminServer::CookieText(const std::string& value, bool remove) const
{
    // Sent only below the session's prefix: not even with a page of
    // another port of this host that happens to be opened.
    return QByteArray::fromStdString(CookieName() + "=" + value + "; Path=" + SessionPrefix()) +
           "; HttpOnly; SameSite=Strict" + (remove ? "; Max-Age=0" : "");
}

bool TAdminServer::Authorised(const THttpRequest& req, const std::optional<std::string>& secret)
{
    // Every check fails without a session or without a path secret.
    if (!session_ || !secret)
        return false;
    const int64_t now = NowMs();
    // An idle session expires here on its next use, not on a timer.
    if (now - session_->lastUse > kSessionLifetimeMs) {
        EndSession();
        return false;
    }
    const auto cookie = req.Cookie(CookieName());
    // Both secrets, from the address that logged in.
    if (!cookie || !SameSecret(*cookie, session_->token) || !SameSecret(*secret, session_->secret) ||
        req.PeerAddress() != session_->peer)
        return false;
    session_->lastUse = now;
    return true;
}

bool TAdminServer::Banned(const std::string& peer) const
{
    // Both the peer's group and its exact address are checked against the host's ban options.
    return IsPeerBanned(PeerGroup(peer), host_.BanOptions()) || IsPeerBanned(peer, host_.BanOptions());
}

bool TAdminServer::BackingOff() const
{
    return NowMs() < backOffUntil_;
}

bool TAdminServer::LoginAllowed(const TFtpOptionsObject& options) const
{
    // Login is refused outright while the options report the admin password as open.
    return !options.AdminPasswordIsOpen();
}

// Per peer group, the window starts with the first failure and restarts a minute later. If
// kFailureLinesPerMinute were 5, failures 1–4 are logged as ltGood, the 5th as ltError with the
// silence note, and later ones not at all until the window restarts.
void TAdminServer::LogFailure(const std::string& peer, const std::string& line)
{
    const int64_t now = NowMs();
    auto [it, first] = failureLines_.try_emplace(PeerGroup(peer), now, 0);
    if (!first && now - it->second.first >= 60'000)
        it->second = {now, 0};
    const int n = ++it->second.second;
    if (n <= kFailureLinesPerMinute)
        host_.LogActivity(n == kFailureLinesPerMinute ? ltError : ltGood,
                          n == kFailureLinesPerMinute
                              ? line + " Further failed logins from this address are not logged for a minute."
                              : line,
                          lcAdminLogins);
    if (failureLines_.size() > 1024)
        std::erase_if(failureLines_, [&](const auto& e) { return now - e.second.first >= 60'000; });
}

// Form logins (countsToBan) go to the host's ban counters, GET logins only to a per-group
// one-minute list that DoLogin reads. Both kinds count toward the global back-off.
void TAdminServer::LoginFailed(const std::string& peer, bool countsToBan)
{
    const int64_t now = NowMs();
    // Every loopback address is one: any local user has them all.
    const std::string group = PeerGroup(peer);
    if (countsToBan) {
        const TBanOptions ban = host_.BanOptions();
        BanCountFailure(group, ban);
        // The ban event and log line fire only when BanPeer reports that the group was banned.
        if (BanRetriesExceeded(group, ban) && BanPeer(group, ban)) {
            host_.FireEvent(ekUserBanned, "Administrator|" + group + "|Repeated illegal Login attempts");
            host_.LogActivity(ltError, "Peer address [" + group + "] Temporarily BANNED.", lcBanKick);
        }
    } else {
        auto& times = doLoginFailures_[group];
        times.push_back(now);
        KeepLastMinute(times, now);
        if (doLoginFailures_.size() > 1024)
            std::erase_if(doLoginFailures_,
                          [&](const auto& e) { return e.second.empty() || now - e.second.back() >= 60'000; });
    }
    // From many addresses at once: every login of the profile waits a
    // moment.
    failures_.push_back(now);
    KeepLastMinute(failures_, now);
    // Once kFailuresPerMinute failures fall within 60 s, each further failure pushes backOffUntil_
    // kBackOffMs past now. The log line is written only when entering the back-off, not while it
    // lasts.
    if (static_cast<int>(failures_.size()) >= kFailuresPerMinute) {
        if (!BackingOff())
            host_.LogActivity(ltError,
                              std::to_string(failures_.size()) +
                                  " failed administrator logins within a minute: logins wait a few seconds.",
                              lcAdminLogins);
        backOffUntil_ = now + kBackOffMs;
    }
}

THttpResponse TAdminServer::LoggedInReply(const std::string& peer)
{
    NewSession(peer);
    // A successful login clears the group's ban count, so earlier failures don't add to later
    // ones.
    BanReset(PeerGroup(peer), host_.BanOptions());
    THttpResponse r = SeeOther(SessionPrefix());
    // The redirect to the new prefix carries the cookie, whose Path is that prefix.
    r.Headers.emplace_back("Set-Cookie", CookieText(session_->token, false));
    return r;
}

// The document is "dologin&<login hex>&<password text>". The login part is unscrambled from hex
// with UserKey, and the password part is compared with the admin password scrambled to hex. Every
// refusal returns the same not-found reply as an unknown page.
THttpResponse TAdminServer::DoLogin(const THttpRequest& req, const std::string& doc)
{
    const std::string peer = req.PeerAddress();
    const THttpResponse notFound = THttpResponse::NotFound(req.EncodedPath());
    const auto options = host_.Options();
    // A banned peer was told once: its further attempts count nothing. No
    // login opens with the shipped password, and trying it counts nothing.
    // Any page can fire this login: past a few failures of its address it
    // isn't even checked.
    if (Banned(peer) || (options && !LoginAllowed(*options)) || BackingOff())
        return notFound;
    // An address with kDoLoginFailuresPerMinute failed GET logins in the last minute gets
    // not-found without its login being checked.
    if (const auto it = doLoginFailures_.find(PeerGroup(peer)); it != doLoginFailures_.end()) {
        KeepLastMinute(it->second, NowMs());
        if (static_cast<int>(it->second.size()) >= kDoLoginFailuresPerMinute)
            return notFound;
    }
    const size_t a = doc.find('&');
    const size_t b = doc.find('&', a + 1);
    bool ok = false;
    // Without a second '&' or without options, ok stays false and the attempt counts as a failure.
    if (options && b != std::string::npos) {
        try {
            const std::string login = UnscrambleFromHex(doc.substr(a + 1, b - a - 1), UserKey());
            const std::string pass = doc.substr(b + 1);
            ok = SameSecret(login, options->AdminLogin) &&
                 SameSecret(pass, ScrambleToHex(options->GetAdminPassword(), UserKey()));
        } catch (const std::exception&) {
            ok = false; // not hex text: a failed login
        }
    }
    if (!ok) {
        LoginFailed(peer, false);
        host_.LogActivity(ltGood, "Client Command preparation inacceptable. (" + peer + ")", lcAdminLogins);
        return notFound;
    }
    host_.LogActivity(ltGood, "Client Command preparation Accepted at: " + NowText(), lcAdminLogins);
    return LoggedInReply(peer);
}

// Unlike DoLogin, this gives visible replies for the unset password (403) and the back-off (429).
// A banned peer and a wrong login get not-found.
THttpResponse TAdminServer::LoginPost(const THttpRequest& req)
{
    const std::string peer = req.PeerAddress();
    if (Banned(peer))
        return THttpResponse::NotFound(req.EncodedPath());
    const auto options = host_.Options();
    if (options && !LoginAllowed(*options))
        return THttpResponse::Html("<HTML><HEAD><TITLE>No password</TITLE></HEAD><BODY><H2>The administrator "
                                   "password of this profile is not set.</H2><P>Set one with \"PellomKit "
                                   "/AdminPassword /p:" +
                                       QByteArray::number(host_.Profile()) +
                                       "\" or in the configuration program, then start the server "
                                       "again.</P></BODY></HTML>\r\n",
                                   403);
    if (BackingOff()) {
        THttpResponse r = THttpResponse::Html("<HTML><HEAD><TITLE>Wait</TITLE></HEAD><BODY><H2>Too many failed "
                                              "logins: try again in a few seconds.</H2></BODY></HTML>\r\n",
                                              429);
        // Retry-After is given in whole seconds, kBackOffMs divided by 1000.
        r.Headers.emplace_back("Retry-After", QByteArray::number(kBackOffMs / 1000));
        return r;
    }
    bool ok = false;
    if (options) {
        try {
            // FormField may throw; that counts as a failed login, like wrong credentials.
            ok = SameSecret(req.FormField("edtLogin"), options->AdminLogin) &&
                 SameSecret(req.FormField("edtPassword"), options->GetAdminPassword());
        } catch (const std::exception&) {
            ok = false;
        }
    }
    if (!ok) {
        // The refusal is logged, rate-limited, before it is counted, so the 5th-style note appears
        // on the attempt that reaches the limit.
        LogFailure(peer, "Administrator login refused. (" + peer + ")");
        LoginFailed(peer, true);
        return THttpResponse::NotFound(req.EncodedPath());
    }
    host_.LogActivity(ltGood, "Administrator logged in at: " + NowText(), lcAdminLogins);
    host_.FireEvent(ekAdminLoggedIn, "");
    return LoggedInReply(peer);
}

THttpResponse TAdminServer::Logout()
{
    THttpResponse resp = LoginPage();
    // The cookie is built before EndSession, while SessionPrefix still gives the session's path;
    // afterwards the Path would be empty and the browser would not remove the cookie.
    resp.Headers.emplace_back("Set-Cookie", CookieText("", true));
    EndSession();
    host_.LogActivity(ltGood, "Administrator logged out.", lcAdminLogins);
    return resp;
}

// ------------------------------------------------------------------ pages

QByteArray TAdminServer::BuildResultPage(const std::string& lastMethod, const std::string& page,
                                         const std::string& result, const std::string& templateName)
{
    // PageTemplate is one shared member, cleared first so values of the previous page don't carry
    // over. The header and address are escaped here; result and page are inserted as HTML, so
    // callers escape what they put in.
    PageTemplate.Clear();
    PageTemplate.LoadFromFile(host_.AdminFolder() + "/" + templateName);
    PageTemplate.SetValue("header", EscapeHtml(HeaderText));
    PageTemplate.SetValue("lastmethod", lastMethod);
    PageTemplate.SetValue("active", host_.FtpListening() ? "Server is currently active" : "Server is NOT active");
    PageTemplate.SetValue("numsessions", std::to_string(host_.ClientCount()) + " open sessions.");
    PageTemplate.SetValue("uptime", "");
    PageTemplate.SetValue("result", result);
    PageTemplate.SetValue("page", page);
    PageTemplate.SetValue("ipport", EscapeHtml(host_.FtpAddressPort()));
    return QByteArray::fromStdString(PageTemplate.RenderText());
}

THttpResponse TAdminServer::ResultPage(const std::string& lastMethod, const std::string& result,
                                       const std::string& templateName)
{
    // Every result page shows the menu as its "page" value.
    return THttpResponse::Html(BuildResultPage(lastMethod, AdminMenuHtml, result, templateName));
}

// The work runs on a worker and returns a finishing step. An exception from the work becomes a
// step that rethrows, so both kinds of failure reach the same catch and give a Failure page.
THttpResponse TAdminServer::FromWorker(THttpResponse::Work work)
{
    return THttpResponse::FromWorker([this, work = std::move(work)] {
        std::function<THttpResponse()> finish;
        try {
            finish = work();
        } catch (const std::exception& e) {
            // The message is copied into a string because the exception object ends with the catch
            // block.
            finish = [what = std::string(e.what())]() -> THttpResponse { throw std::runtime_error(what); };
        }
        return std::function<THttpResponse()>([this, finish] {
            try {
                return finish();
            } catch (const std::exception& e) {
                return Failure(e);
            }
        });
    });
}

THttpResponse TAdminServer::Failure(const std::exception& e)
{
    // The message without the server's folders.
    std::string text = ReplaceAllText(e.what(), host_.AdminFolder() + "/", "");
    text = EscapeHtml(text);
    try {
        // If the result template itself can't be built, the fallback is a bare 500 page with the
        // same escaped text.
        return ResultPage("", "<b>Internal Failure:</b><br><br>" + text);
    } catch (const std::exception&) {
        return THttpResponse::Html("<HTML><BODY><b>Internal Failure:</b><br><br>" + QByteArray::fromStdString(text) +
                                       "</BODY></HTML>\r\n",
                                   500);
    }
}

THttpResponse TAdminServer::LoginPage()
{
    try {
        // login.tpl is rendered with an empty page and result, like any result page.
        return ResultPage("", "", "login.tpl");
    } catch (const std::exception& e) {
        return Failure(e);
    }
}

THttpResponse TAdminServer::LogsPage(const THttpRequest& req)
{
    const auto options = host_.Options();
    // Links use the request's Host so they work through the name the browser used; with no Host
    // they fall back to the listening address and port.
    std::string host = req.Host();
    if (host.empty())
        host = addr_ + ":" + port_;
    const std::string n = std::to_string(host_.Profile());
    TFolderListingArgs args;
    args.LinkBase = "http://" + host + SessionPrefix() + "Log/";
    args.Title = "Log/"; // the session's secret stays off the screen
    args.Folder = host_.LogFolder();
    // For profile 2 the masks are "*_2.*|*_2_ByReferer.*", the same patterns LogFile accepts.
    args.Masks = "*_" + n + ".*|*_" + n + "_ByReferer.*";
    args.NameWidth = 35;
    // The page's own texts lie beside the templates (a server's current
    // folder means nothing); the folder's own header lies in the folder.
    const std::string texts = host_.AdminFolder() + "/Empty.txt";
    args.HeaderFile = texts;
    args.FolderHeaderFile = "Empty.txt";
    args.FailureFile = texts;
    args.NoFolderFile = texts;
    std::ostringstream out;
    out << "<HTML>\r\n";
    BuildFolderListing(out, args);
    // The listing is a page of its own: a way back to the session's home.
    out << "<P><A HREF=\"./\">Back to the overview</A></P>\r\n";
    out << "</BODY></HTML>\r\n";
    return THttpResponse::Html(QByteArray::fromStdString(out.str()));
}

// ------------------------------------------------------------ dispatching

THttpResponse TAdminServer::Dispatch(const THttpRequest& req)
{
    const TAdminPath split = SplitAdminPath(req.EncodedPath());
    // The GET login comes before authorisation because it is what creates the session. The test
    // uses the last segment of the whole path, so it works with or without a session prefix.
    if (req.IsGet() && AsciiLower(LastSegment(req.EncodedPath())).rfind("dologin&", 0) == 0)
        return DoLogin(req, LastSegment(req.EncodedPath()));
    const std::string lowerPath = AsciiLower(QByteArray::fromPercentEncoding(split.Path).toStdString());
    static const char* const kPosts[] = {"/logout", "/adduser", "/edituser", "/preferences", "/statistics"};
    const bool formPost = std::any_of(std::begin(kPosts), std::end(kPosts), [&](const char* p) { return lowerPath == p; });
    // Unauthorised GETs and known form posts get the login page; other methods and posts get
    // not-found.
    if (!Authorised(req, split.Secret)) {
        // Whatever was asked for, and whichever secret came with it.
        if (req.IsGet() || formPost)
            return LoginPage();
        return THttpResponse::NotFound(req.EncodedPath());
    }
    // "/s/<secret>" without a trailing slash is redirected to the prefix, so the menu's relative
    // links resolve inside it.
    if (split.Path.isEmpty())
        return SeeOther(SessionPrefix());
    if (req.IsPost()) {
        if (lowerPath == "/logout")
            return Logout();
        // Only the listed form paths are dispatched as posts; any other POST gets not-found.
        return formPost ? FormPost(req, split.Path) : THttpResponse::NotFound(req.EncodedPath());
    }
    if (!req.IsGet())
        return THttpResponse::NotFound(req.EncodedPath());
    // The profile's logs, linked from the log page.
    if (lowerPath.rfind("/log/", 0) == 0 && lowerPath.find('/', 5) == std::string::npos)
        return LogFile(req, split.Path);
    return Get(req, split.Path);
}

THttpResponse TAdminServer::Get(const THttpRequest& req, const QByteArray& path)
{
    const std::string doc = LastSegment(path);
    const std::string lower = AsciiLower(doc);
    const auto options = host_.Options();
    const size_t amp = doc.find('&');
    // The command's argument is the trimmed text after the first '&', e.g. "EditUser& bob" gives
    // "bob"; without '&' it is empty.
    TAdminCall call{*this, host_, req, doc, amp == std::string::npos ? std::string() : Trim(doc.substr(amp + 1))};
    try {
        // The table is tried in order and the first match wins; a document matching no entry is
        // served as a static file.
        for (const Command& c : kCommands) {
            if (!Matches(c, lower))
                continue;
            // Only commands: style sheets and images are no activity.
            host_.LogActivity(ltGood, "Remote Admin: " + Printable(doc), lcAdminLogins);
            const std::string name = c.name;
            if (name == "logs")
                return LogsPage(req);
            if (name == "restart") {
                // With AdminCanChange, the program restarts after the reply has been sent and the
                // connection is closed; otherwise the server is only reinitialised and its log
                // clean-up restarted.
                if (options && options->AdminCanChange) {
                    THttpResponse r = ResultPage("", "Last method: Application restarted.");
                    r.Close = true;
                    r.AfterSent = [this] { host_.RestartProgram(); };
                    return r;
                }
                host_.ShowPage();
                host_.Reinitialize();
                host_.RestartLogCleanUp();
                return ResultPage("", "Last method: Server Reinitialized.");
            }
            if (name == "closeserver") {
                // The program serves every profile: only an administration
                // that may change settings ends it; another stops its own
                // FTP server.
                if (!options || !options->AdminCanChange) {
                    host_.ShowPage();
                    host_.StopFtpServer();
                    return ResultPage("", "<b>Last method:</b> Server Stopped.");
                }
                THttpResponse r = ResultPage("", "Last method: Pellom Closed.");
                r.Close = true;
                r.AfterSent = [this] { host_.CloseProgram(); };
                return r;
            }
            if (name == "stopit") {
                host_.ShowPage();
                host_.StopFtpServer();
                return ResultPage("", "<b>Last method:</b> Server Stopped.");
            }
            if (name == "reinitialize") {
                host_.ShowPage();
                host_.Reinitialize();
                return ResultPage("", "Last method: Server Reinitialized.");
            }
            if (name == "startit") {
                host_.ShowPage();
                std::string failure;
                try {
                    host_.StartFtpServer();
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                // A start that did not listen is not reported as a start.
                if (failure.empty() && !host_.FtpListening()) {
                    failure = host_.LastStartError();
                    if (failure.empty())
                        failure = "the server is not listening";
                }
                if (!failure.empty())
                    return ResultPage("", "Last method: Server could not be started: " + EscapeHtml(failure) + ".");
                return ResultPage("", "Last method: Server Started.");
            }
            if (c.match == Match::Index)
                return ResultPage("", "", "pgadmin.htm");
            if (name == "pghead.htm" || name == "pgresult.htm" || name == "pgmain.htm")
                return ResultPage("", "", name);
            // Commands without their own branch go to Builders by table name, e.g. "edituser&x" to
            // "edituser"; an empty builder counts as missing.
            const auto b = Builders.find(name);
            if (b == Builders.end() || !b->second)
                return THttpResponse::NotFound(req.EncodedPath());
            return b->second(call);
        }
        return StaticFile(path);
    } catch (const std::exception& e) {
        return Failure(e);
    }
}

THttpResponse TAdminServer::FormPost(const THttpRequest& req, const QByteArray& encodedPath)
{
    // Post builders are keyed by the decoded lower-case path, e.g. "/adduser"; the call gets that
    // path as its document and an empty argument.
    const std::string path = AsciiLower(QByteArray::fromPercentEncoding(encodedPath).toStdString());
    const auto b = PostBuilders.find(path);
    if (b == PostBuilders.end() || !b->second)
        return THttpResponse::NotFound(req.EncodedPath());
    TAdminCall call{*this, host_, req, path, {}};
    try {
        return b->second(call);
    } catch (const std::exception& e) {
        return Failure(e);
    }
}

THttpResponse TAdminServer::StaticFile(const QByteArray& path)
{
    const auto notFound = THttpResponse::NotFound(path);
    // Directories, empty paths and anything SafeRelativePath refuses get not-found, as do the
    // template and result names.
    const auto rel = SafeRelativePath(path);
    if (!rel || rel->empty() || rel->back() == '/')
        return notFound;
    if (IsTemplateOrResultFile(fs::path(*rel).filename().string()))
        return notFound;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(host_.AdminFolder(), ec);
    // weakly_canonical resolves symbolic links, so the containment test below sees the file's real
    // location.
    const fs::path file = fs::weakly_canonical(root / *rel, ec);
    if (ec)
        return notFound;
    // No link leads out of the folder.
    const auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (r != root.end() || !fs::is_regular_file(file, ec))
        return notFound;
    auto resp = THttpResponse::File(file.string());
    return resp ? std::move(*resp) : notFound;
}

THttpResponse TAdminServer::LogFile(const THttpRequest&, const QByteArray& encoded)
{
    const QByteArray last = encoded.mid(encoded.lastIndexOf('/') + 1);
    const std::string lowerEnc = AsciiLower(last.toStdString());
    const std::string name = QByteArray::fromPercentEncoding(last).toStdString();
    const auto notFound = THttpResponse::NotFound(encoded);
    // Encoded slashes or backslashes, a leading dot, and any slash, backslash or NUL after
    // decoding are refused, so the name stays one plain entry of the log folder.
    if (lowerEnc.find("%2f") != std::string::npos || lowerEnc.find("%5c") != std::string::npos || name.empty() ||
        name[0] == '.' || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return notFound;
    // Only this profile's own logs.
    const std::string n = std::to_string(host_.Profile());
    const std::string lower = AsciiLower(name);
    // Matched case-insensitively against the same masks LogsPage lists, so only this profile's
    // logs can be downloaded.
    if (!MatchMask(lower, "*_" + n + ".*") && !MatchMask(lower, "*_" + n + "_byreferer.*"))
        return notFound;
    const std::string path = host_.LogFolder() + "/" + name;
    struct stat st { };
    // lstat does not follow symbolic links, so a link in the log folder is not a regular file here
    // and is refused.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return notFound;
    auto resp = THttpResponse::File(path);
    if (!resp)
        return notFound;
    // The download is logged only once the file has been opened.
    host_.LogActivity(ltGood, "Remote Admin: " + Printable(name), lcAdminLogins);
    return std::move(*resp);
}

} // namespace pellom
