// The web administration server of one profile: the administrator's login,
// the GET commands, the form posts, the log files and the static files of
// the Admin folder.
//
// A session is two secrets: a token in a cookie and a path prefix
// ("/s/<secret>/"), both given at login and both needed by every request
// after it. Browsers send cookies to every port of the host, so the cookie
// alone proves nothing; the prefix lives only in the administration's own
// pages (their links are relative, and no page sends a Referer elsewhere),
// so a page of another site or port can't name it.
#pragma once
#include "platform/http/httpserver.h"
#include "server/admin/templatecontrol.h"
#include "server/host/activity.h"
#include "server/session/ban_kick_counters.h"
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pellom {

class TFtpOptionsObject;
class IProfilePages;

// What the administration server needs of its profile page and of the
// program.
class IAdminHost {
public:
    virtual ~IAdminHost() = default;
    virtual int Profile() const = 0;
    virtual std::shared_ptr<const TFtpOptionsObject> Options() const = 0;
    virtual void LogActivity(int Type, const std::string& Text, int Category) = 0;
    virtual void FireEvent(int Kind, const std::string& Text) = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual TBanOptions BanOptions() const = 0;
    // The FTP side, for the pages' general tags.
    virtual bool FtpListening() const = 0;
    virtual int ClientCount() const = 0;
    virtual std::string FtpAddressPort() const = 0;
    // The commands.
    virtual void ShowPage() = 0;
    virtual void StopFtpServer() = 0;
    virtual void StartFtpServer() = 0;
    // Why the last start did not listen (empty when it did).
    virtual std::string LastStartError() const { return {}; }
    virtual void Reinitialize() = 0;
    // The daily log clean-up timer starts again (when logs are kept).
    virtual void RestartLogCleanUp() = 0;
    // A new instance of the program is started and this one ends.
    virtual void RestartProgram() = 0;
    virtual void CloseProgram() = 0;
    // The profile page itself (null in tests), for the page builders.
    virtual TfrmActivity* Page() { return nullptr; }
    // Folders: the templates and static files, the logs.
    virtual std::string AdminFolder() const = 0;
    virtual std::string LogFolder() const = 0;
};

class TAdminServer;
// Sets every page builder, form post and the connection information answer.
void AddStandardPages(TAdminServer& server);

// One administrator request as a page builder sees it.
struct TAdminCall {
    TAdminServer& Server;
    IAdminHost& Host;
    const THttpRequest& Request;
    std::string Doc;      // the command as sent (the last path segment, decoded)
    std::string Argument; // the text after its first '&', trimmed
};

// A request path split into the session prefix and the rest: "/s/abc/x"
// gives secret "abc" and path "/x"; a path without a prefix has no secret.
struct TAdminPath {
    std::optional<std::string> Secret;
    QByteArray Path; // still percent-encoded
};
TAdminPath SplitAdminPath(const QByteArray& encodedPath);
using TPageBuilder = std::function<THttpResponse(TAdminCall&)>;

// Whether a browser sent the request from a page of another origin, judged
// by the Origin header, else Sec-Fetch-Site, else Referer, against the Host
// the request was sent to. A request with none of them (a program, not a
// page) is not.
bool IsCrossOrigin(const std::string& host, const std::string& origin, const std::string& fetchSite,
                   const std::string& referer);

class TAdminServer : public IAdminServer {
public:
    static constexpr int64_t kSessionLifetimeMs = 600000;
    // Failed "dologin&" attempts (which any page can fire) count toward no
    // ban; after this many from one address within a minute the next are
    // refused without being checked.
    static constexpr int kDoLoginFailuresPerMinute = 3;
    // Failed logins of the profile from every address: this many within a
    // minute, and every login waits kBackOffMs after the last of them.
    static constexpr int kFailuresPerMinute = 10;
    static constexpr int64_t kBackOffMs = 5000;
    // Log lines of failed logins per address and minute.
    static constexpr int kFailureLinesPerMinute = 5;
    // The menu every page shows.
    static const std::string AdminMenuHtml;

    explicit TAdminServer(IAdminHost& host);
    ~TAdminServer() override;

    // Installs the factory that gives every profile page its administration
    // server; pages are the program's pages (for restart and close).
    static void Install(IProfilePages& pages);
    // Adds the page builders to every new server of a profile page.
    static std::function<void(TAdminServer&)> AddPageBuilders;

    // ---- IAdminServer ----
    void Start(const std::string& addr, const std::string& port) override;
    void Stop() override;
    bool Listening() const override;
    // The connection information text of a session (the message server's
    // request); answered by ConnectionInfo when the pages set it.
    std::optional<std::string> ConnectionInfoText(const std::string& sessionId) override;
    std::function<std::optional<std::string>(const std::string&)> ConnectionInfo;
    int Port() const { return http_.Port(); }

    // Monotonic milliseconds; tests set their own clock.
    std::function<int64_t()> NowMs;

    // Builders of the command pages and form posts, by command name in lower
    // case ("showall", "edituser", ...; posts: "/adduser", ...). A command
    // without a builder answers not found.
    std::map<std::string, TPageBuilder> Builders;
    std::map<std::string, TPageBuilder> PostBuilders;

    // A reply made on a worker (work must touch neither the server nor the
    // page); what it gives builds the reply here, failures as in the
    // commands.
    THttpResponse FromWorker(THttpResponse::Work work);
    // Set while this profile's statistics report is being made.
    std::shared_ptr<std::atomic<bool>> ReportRunning = std::make_shared<std::atomic<bool>>(false);

    // A page from a template of the Admin folder with the general tags.
    QByteArray BuildResultPage(const std::string& lastMethod, const std::string& page, const std::string& result,
                               const std::string& templateName);
    TTemplateObject PageTemplate;
    std::string HeaderText;

    IAdminHost& Host() { return host_; }

    // What a form page showed, kept for its post (a post changes only what
    // its page showed and its user changed): the page carries the token.
    // Kept for the session, the newest kShownFormsKept.
    struct TShownForm {
        std::string Kind;       // "user" or "preferences"
        std::string StoredLine; // user: the account's stored line
        std::shared_ptr<const TFtpOptionsObject> Options; // preferences
    };
    static constexpr size_t kShownFormsKept = 32;
    std::string KeepShownForm(TShownForm form);
    // The form a token names, when it is of that kind.
    std::optional<TShownForm> ShownForm(const std::string& token, const std::string& kind) const;

    // The administrator's session, for tests and the page builders.
    bool LoggedIn() const { return session_.has_value(); }
    // "/s/<secret>/" of the session; empty when nobody is logged in.
    std::string SessionPrefix() const;

private:
    // When a cross-origin refusal, or a refusal of the HTTP layer (another
    // host name, no HTTP), was last logged, by peer address.
    std::map<std::string, int64_t> crossOriginLogged_;
    std::map<std::string, int64_t> refusalLogged_;
    void Refused(const THttpRefusal& r);
    THttpResponse Dispatch(const THttpRequest& req);
    THttpResponse Get(const THttpRequest& req, const QByteArray& path);
    THttpResponse LoginPost(const THttpRequest& req);
    THttpResponse Logout();
    THttpResponse FormPost(const THttpRequest& req, const QByteArray& path);
    THttpResponse LogFile(const THttpRequest& req, const QByteArray& path);
    THttpResponse DoLogin(const THttpRequest& req, const std::string& doc);
    THttpResponse StaticFile(const QByteArray& path);
    // The reply of a good login: a new session, and the way to its pages.
    THttpResponse LoggedInReply(const std::string& peer);
    THttpResponse LogsPage(const THttpRequest& req);
    THttpResponse LoginPage();
    THttpResponse ResultPage(const std::string& lastMethod, const std::string& result,
                             const std::string& templateName = "pgresult.htm");
    THttpResponse Failure(const std::exception& e);
    // Runs a handler unless the request comes from another origin.
    THttpResponse SameOriginOnly(const THttpRequest& req, const std::function<THttpResponse()>& handler);
    std::string CookieName() const;
    // The password of the profile may log in (not empty, not the shipped one).
    bool LoginAllowed(const TFtpOptionsObject& options) const;

    bool Authorised(const THttpRequest& req, const std::optional<std::string>& secret);
    // A failed login: counted toward the peer's ban (when countsToBan) and
    // toward the profile's back-off.
    void LoginFailed(const std::string& peer, bool countsToBan);
    bool Banned(const std::string& peer) const;
    // Logins wait: too many failed ones from anywhere a moment ago.
    bool BackingOff() const;
    // One log line per failed login, a few per address and minute.
    void LogFailure(const std::string& peer, const std::string& line);
    void NewSession(const std::string& peer);
    void EndSession();
    QByteArray CookieText(const std::string& value, bool remove) const;

    // Times of failed logins (ms) within the last minute: "dologin&" ones by
    // address, all of them for the profile.
    std::map<std::string, std::deque<int64_t>> doLoginFailures_;
    std::deque<int64_t> failures_;
    int64_t backOffUntil_ = 0;
    // Log lines of failures by address: the minute's start and the count.
    std::map<std::string, std::pair<int64_t, int>> failureLines_;

    IAdminHost& host_;
    THttpServer http_;
    std::string addr_;
    std::string port_;
    struct Session {
        std::string token;  // the cookie's value
        std::string secret; // the path prefix's
        std::string peer;   // the address that logged in
        int64_t lastUse = 0;
    };
    std::optional<Session> session_;
    std::deque<std::pair<std::string, TShownForm>> shownForms_;
};

} // namespace pellom
