// The administration pages of a real profile page: the command builders and
// form posts on top of the pure page functions, reading the page's FTP
// sessions, options, groups and logs.
#include "common/fields.h"
#include "common/groups.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "platform/datetime.h"
#include "platform/formfields.h"
#include "platform/ini.h"
#include "server/admin/adminpages.h"
#include "server/admin/adminserver.h"
#include "server/admin/folderlisting.h"
#include "server/engine/ftpserver.h"
#include "server/session/connection.h"
#include "common/log_kinds.h"

#include <algorithm>
#include <functional>
#include <malloc.h>
#include <optional>

namespace pellom {

namespace {

// Runs Fn for every session of the page, on the session's own thread.
void ForEachSession(IAdminHost& host, const std::function<void(TMyFtpConnection&)>& Fn)
{
    TfrmActivity* page = host.Page();
    if (!page || !page->Server)
        return;
    page->Server->ForEachClient([&](TFtpCtrlSocket* c) {
        if (auto* s = dynamic_cast<TMyFtpConnection*>(c))
            Fn(*s);
    });
}

TSessionInfo Info(const TMyFtpConnection& c)
{
    TSessionInfo s;
    s.UserName = c.UserName;
    s.Anonymous = c.Anonymous;
    s.HasUser = c.UserObject != nullptr;
    if (c.UserObject) {
        s.FullName = c.UserObject->Fullname;
        s.Email = c.UserObject->EmailAddress;
        s.Phone = c.UserObject->Phone;
        s.Fax = c.UserObject->Fax;
        s.Address = c.UserObject->Address;
        // The anonymous account of the login check carries no name of its own.
        if (c.Anonymous && s.FullName.empty())
            s.FullName = "Anonymous user";
    }
    s.IdText = SessionIdToStr(c.SessionID);
    s.ConnectedAt = DateTimeToFixedText(c.ConnectedAt);
    s.LoggedIn = DateTimeToFixedText(c.LoggedIn);
    s.Peer = c.PeerAddress;
    s.Log.assign(c.Log.begin(), c.Log.end());
    s.Downloading = c.Downloading;
    s.TransferActive = c.OwnsTransferStream;
    s.CurrFile = c.CurrFile;
    s.DownloadBytes = static_cast<uint64_t>(std::max<int64_t>(0, c.DownloadBytes));
    s.DownloadMillis = static_cast<uint64_t>(std::max<int64_t>(0, c.DownloadMillis));
    s.DownloadHistory = c.DownloadHistory;
    s.UploadBytes = static_cast<uint64_t>(std::max<int64_t>(0, c.UploadBytes));
    s.UploadMillis = static_cast<uint64_t>(std::max<int64_t>(0, c.UploadMillis));
    s.UploadHistory = c.UploadHistory;
    return s;
}

std::vector<TSessionInfo> SessionInfos(IAdminHost& host)
{
    std::vector<TSessionInfo> out;
    ForEachSession(host, [&](TMyFtpConnection& c) {
        try {
            out.push_back(Info(c));
        } catch (const std::exception&) {
            // a session that can't be read is left out
        }
    });
    return out;
}

// What the last session with that trimmed id shows.
std::optional<TSessionInfo> FindSession(IAdminHost& host, const std::string& id)
{
    std::optional<TSessionInfo> found;
    ForEachSession(host, [&](TMyFtpConnection& c) {
        if (Trim(SessionIdToStr(c.SessionID)) == Trim(id))
            found = Info(c);
    });
    return found;
}

std::string NowText()
{
    return DateTimeToFixedText(NowDateTime());
}

// Posted text in a log line: control characters can't start lines of their own.
std::string Printable(std::string s)
{
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

THttpResponse Result(TAdminCall& call, const std::string& lastMethod, const std::string& result,
                     const std::string& tpl = "pgresult.htm")
{
    return THttpResponse::Html(call.Server.BuildResultPage(lastMethod, TAdminServer::AdminMenuHtml, result, tpl));
}

// A form page: the general tags and the form's own.
THttpResponse FormPage(TAdminCall& call, const std::string& tpl, const TTagValues& tags)
{
    call.Server.BuildResultPage("", TAdminServer::AdminMenuHtml, "", tpl);
    ApplyTags(call.Server.PageTemplate, tags);
    return THttpResponse::Html(QByteArray::fromStdString(call.Server.PageTemplate.RenderText()));
}

std::shared_ptr<TUserGroups> ProfileGroups(IAdminHost& host)
{
    TfrmActivity* page = host.Page();
    std::shared_ptr<TUserGroups> groups = page ? page->Groups.load() : nullptr;
    if (!groups) // the FTP server is stopped: the group file as it stands
        groups = std::make_shared<TUserGroups>(TUserGroups::DefaultFileName());
    return groups;
}

std::vector<std::string> GroupNames(IAdminHost& host)
{
    std::vector<std::string> names;
    const std::shared_ptr<TUserGroups> groups = ProfileGroups(host);
    for (int i = 0; i < groups->Count(); ++i)
        names.push_back(groups->GetGroup(i).Name);
    return names;
}

std::string SessionsResult(IAdminHost& host, const char* head)
{
    return head + BuildSessionsTable(SessionInfos(host));
}

THttpResponse ShowAll(TAdminCall& call)
{
    const auto sessions = SessionInfos(call.Host);
    return Result(call, "Last method: Open Sessions (result below)",
                  "<b>Active Sessions:</b><br><br>" +
                      (sessions.empty() ? std::string("No open session.") : BuildSessionsTable(sessions)));
}

THttpResponse UserPage(TAdminServer& server, const TUserProfile* user, const std::string& token)
{
    TTagValues tags = UserFormTags(user, GroupNames(server.Host()));
    tags.emplace_back("formtoken", token);
    // A new account of this administration belongs to this profile.
    if (!user)
        tags.emplace_back("acceptips", std::to_string(server.Host().Profile()));
    server.BuildResultPage("", TAdminServer::AdminMenuHtml, "", user ? "UserProperties.html" : "NewUserProperties.html");
    ApplyTags(server.PageTemplate, tags);
    return THttpResponse::Html(QByteArray::fromStdString(server.PageTemplate.RenderText()));
}

// A post's fields, read in one pass over its body.
TFormFields PostedFields(const TAdminCall& call)
{
    const QByteArray body = call.Request.Body();
    return TFormFields(std::string_view(body.constData(), static_cast<size_t>(body.size())));
}

// Profiles of a settings file: more than this is no real file.
constexpr int kMaxProfiles = 100;

THttpResponse PostUser(TAdminCall& call, bool add)
{
    const TFormFields posted = PostedFields(call);
    const auto options = call.Host.Options();
    TUserPostContext ctx;
    ctx.Profile = call.Host.Profile();
    ctx.DefaultDirectory = options ? options->DefaultDirectory : std::string();
    ctx.AdminCanChange = options && options->AdminCanChange;
    ctx.Protected = ServerFolders();
    {
        const std::shared_ptr<TUserGroups> groups = ProfileGroups(call.Host);
        for (int i = 0; i < groups->Count(); ++i) {
            const TGroupItem& g = groups->GetGroup(i);
            ctx.Groups.push_back(g.Name);
            auto& links = ctx.GroupAliases[AsciiLower(g.Name)];
            for (int k = 0; k < g.AliasCount(); ++k)
                links.push_back(g.GetAlias(k).Link);
        }
    }
    ctx.Peer = call.Request.PeerAddress();
    ctx.AuditFile = ServerPath + "CgiFrm1.txt";
    ctx.Now = QDateTime::currentDateTime();
    if (!add)
        if (const auto shown = call.Server.ShownForm(posted.Get("edtFormToken"), "user"))
            ctx.ShownLine = shown->StoredLine;
    call.Host.LogActivity(ltGood,
                          "Posted data for : " + Printable(posted.Get("edtFullname")) + " [" +
                              Printable(posted.Get("edtLogin")) + "]",
                          lcAdminTasks);
    // The files are read and written on a worker: a user file held by
    // another writer's lock, or a large one, doesn't hold the loop.
    TAdminServer& server = call.Server;
    const std::string anonymous = options ? options->AnonymousDirectory : std::string();
    const std::string system = options ? options->NTUserLocation : std::string();
    return server.FromWorker([&server, posted, ctx, add, anonymous, system]() mutable {
        ctx.NumServers = static_cast<int>(
            std::clamp<int64_t>(IniFile(ProfilesFileName()).ReadInteger("General", "NumServers", 1), 1, kMaxProfiles));
        // Every profile's rules as the settings file holds them; this
        // profile's as it runs.
        for (int m = 1; m <= ctx.NumServers; ++m) {
            if (m == ctx.Profile) {
                ctx.Rules.push_back({m, ctx.DefaultDirectory, ctx.AdminCanChange, anonymous, system});
                continue;
            }
            TFtpOptionsObject o;
            o.ReadOptions(m);
            ctx.Rules.push_back({m, o.DefaultDirectory, o.AdminCanChange, o.AnonymousDirectory, o.NTUserLocation});
        }
        const TUserPostResult r = PostUserForm([&posted](const std::string& n) { return posted.Get(n); }, add, ctx);
        std::string text = UserPostResultText(r, ctx.Profile);
        return std::function<THttpResponse()>([&server, text = std::move(text)] {
            return THttpResponse::Html(
                server.BuildResultPage("Last method: Userbase changed", TAdminServer::AdminMenuHtml, text, "pgresult.htm"));
        });
    });
}

THttpResponse PreferencesRefused(TAdminCall& call, const std::string& why)
{
    return Result(call, "Last method: Preferences not changed",
                  "<b>Unable to fulfill command: <i>" + EscapeHtml(why) + "</i></b>");
}

THttpResponse PostPreferences(TAdminCall& call)
{
    // The post is compared with what its page showed: keys it did not
    // change keep what the file holds now, and a key it changed that was
    // changed in the file meanwhile refuses the post.
    const int profile = call.Host.Profile();
    const TFormFields posted = PostedFields(call);
    const auto shown = call.Server.ShownForm(posted.Get("edtFormToken"), "preferences");
    if (!shown || !shown->Options)
        return PreferencesRefused(call, "This form was not shown by this session (or the server has restarted "
                                        "since): open the preferences again.");
    TFtpOptionsObject o = *shown->Options;
    const std::string refused = ApplyPreferences([&posted](const std::string& n) { return posted.Get(n); }, o);
    if (!refused.empty())
        return PreferencesRefused(call, refused);
    TAdminServer& server = call.Server;
    return server.FromWorker([&server, profile, before = shown->Options, o] {
        std::string why = SavePreferences(profile, *before, o);
        return std::function<THttpResponse()>([&server, why = std::move(why)] {
            if (!why.empty())
                return THttpResponse::Html(server.BuildResultPage(
                    "Last method: Preferences not changed", TAdminServer::AdminMenuHtml,
                    "<b>Unable to fulfill command: <i>" + EscapeHtml(why) + "</i></b>", "pgresult.htm"));
            server.Host().Reinitialize();
            server.Host().LogActivity(ltGood, "Admin Posted Options Changes at: " + NowText(), lcAdminTasks);
            return THttpResponse::Html(server.BuildResultPage("", TAdminServer::AdminMenuHtml, "", "pgadmin.htm"));
        });
    });
}

// A report's page passes through several buffers of some MiB, on a worker
// and on the loop: the allocator keeps their pages unless asked.
void ReturnFreeMemory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

THttpResponse PostStatistics(TAdminCall& call)
{
    TStatisticsRequest req;
    try {
        const TFormFields posted = PostedFields(call);
        req = ParseStatisticsPost([&posted](const std::string& n) { return posted.Get(n); });
    } catch (const std::exception& e) {
        // Told as the range cap below is: the form's input, not the page, is wrong.
        THttpResponse r = Result(call, "", "<b>" + EscapeHtml(e.what()) + "</b>", "pgResult.htm");
        r.Status = 400;
        return r;
    }
    // Capped before any work: one file name per month is all that is made.
    if (!StatisticsMonths(req.Start, req.End)) {
        THttpResponse r = Result(call, "",
                                 "<b>A report covers at most " + std::to_string(kStatisticsMaxMonths) +
                                     " months: choose a shorter range.</b>",
                                 "pgResult.htm");
        r.Status = 400;
        return r;
    }
    // One report of this profile at a time; the other pages answer meanwhile.
    if (call.Server.ReportRunning->exchange(true)) {
        THttpResponse r = Result(call, "", "<b>A report is still being made; try again when it is done.</b>",
                                 "pgResult.htm");
        r.Status = 503;
        r.Headers.emplace_back("Retry-After", "5");
        return r;
    }
    std::vector<std::string> files;
    try {
        files = StatisticsLogFiles(call.Host.LogFolder(), call.Host.Profile(), req.Start, req.End);
    } catch (const std::exception&) {
        call.Server.ReportRunning->store(false);
        return THttpResponse::NotFound(call.Request.EncodedPath());
    }
    TAdminServer& server = call.Server;
    const QByteArray path = call.Request.EncodedPath();
    return server.FromWorker([&server, req, files = std::move(files), running = server.ReportRunning, path] {
        std::optional<std::string> text;
        try {
            text = BuildStatisticsText(req, files);
        } catch (const std::exception&) {
            text.reset();
        }
        running->store(false);
        return std::function<THttpResponse()>([&server, text = std::move(text), path] {
            if (!text)
                return THttpResponse::NotFound(path);
            server.Host().LogActivity(ltGood, "Administrator Retrieved Statistics at: " + NowText(), lcAdminTasks);
            THttpResponse r =
                THttpResponse::Html(server.BuildResultPage("", TAdminServer::AdminMenuHtml, *text, "pgResult.htm"));
            r.AfterSent = ReturnFreeMemory;
            return r;
        });
    });
}

std::optional<std::string> ConnectionInfoText(TAdminServer& server, const std::string& id)
{
    const std::optional<TSessionInfo> s = FindSession(server.Host(), id);
    if (!s)
        return std::string();
    try {
        TTemplateObject tpl;
        tpl.LoadFromFile(server.Host().AdminFolder() + "/pgConnInfo.txt");
        return BuildConnInfo(tpl, *s, NowText(), false);
    } catch (const std::exception&) {
        return std::string();
    }
}

} // namespace

void AddStandardPages(TAdminServer& server)
{
    auto& b = server.Builders;
    b["showall"] = ShowAll;
    b["closeuser"] = [](TAdminCall& call) {
        bool closed = false;
        ForEachSession(call.Host, [&](TMyFtpConnection& s) {
            if (!closed && Trim(SessionIdToStr(s.SessionID)) == call.Argument) {
                s.close();
                closed = true;
            }
        });
        // Only this profile's sessions are looked at: an id of none closes nothing.
        const std::string what = closed ? "Last method: Closed session \"" + EscapeHtml(call.Argument) + "\""
                                        : "Last method: No session \"" + EscapeHtml(call.Argument) +
                                              "\" of this profile; nothing was closed";
        return Result(call, what, SessionsResult(call.Host, "Active Sessions: <br><br>"));
    };
    b["conninfo"] = [](TAdminCall& call) {
        const std::optional<TSessionInfo> s = FindSession(call.Host, call.Argument);
        if (!s)
            return ShowAll(call);
        TTemplateObject& tpl = call.Server.PageTemplate;
        tpl.Clear();
        tpl.LoadFromFile(call.Host.AdminFolder() + "/pgConnInfo.html");
        const TTagValues general = {
            {"header", EscapeHtml(call.Server.HeaderText)},
            {"active", call.Host.FtpListening() ? "Server is currently active" : "Server is NOT active"},
            {"numsessions", std::to_string(call.Host.ClientCount()) + " open sessions."},
            {"page", TAdminServer::AdminMenuHtml},
            {"ipport", EscapeHtml(call.Host.FtpAddressPort())},
            {"lastmethod", ""},
            {"uptime", ""},
            {"result", ""}};
        return THttpResponse::Html(
            QByteArray::fromStdString(BuildConnInfo(tpl, *s, NowText(), true, general) + "\r\n"));
    };
    b["edituser"] = [](TAdminCall& call) {
        const auto options = call.Host.Options();
        const std::string base = options ? options->DefaultDirectory : "";
        // The user file is read and the home made on a worker: a user file
        // held by another writer's lock doesn't hold the loop.
        TAdminServer& server = call.Server;
        return server.FromWorker([&server, login = call.Argument, profile = call.Host.Profile(), base] {
            // Only an account of this profile is shown; another profile's is
            // as unknown here as one that does not exist.
            const std::string line = FindUserLine(login);
            TUserProfile u;
            if (!line.empty())
                u.LoadFromLine(line);
            const bool shown = !line.empty() && AccountInProfile(u, profile);
            if (shown) {
                if (Trim(u.HomeDir).empty())
                    u.HomeDir = kDefaultHome;
                // The home is made as a login would make it, unless a post
                // of it would be refused.
                try {
                    CheckHome(u.HomeDir, u.Login, {{profile, base, true, {}}}, ServerFolders());
                    ForceDirectoriesEx(StripTrailingSlashes(ExpandPathMacros(u.HomeDir, base, u.Login)), true);
                } catch (const std::exception&) {
                }
            }
            return std::function<THttpResponse()>([&server, login, line, u, shown] {
                if (!shown)
                    return THttpResponse::Html(server.BuildResultPage(
                        "Last method: Edit - User unknown \"" + EscapeHtml(login) + "\"", TAdminServer::AdminMenuHtml,
                        "", "pgresult.htm"));
                return UserPage(server, &u, server.KeepShownForm({"user", line, nullptr}));
            });
        });
    };
    b["addauser"] = [](TAdminCall& call) { return UserPage(call.Server, nullptr, ""); };
    b["preferences"] = [](TAdminCall& call) {
        // What the file holds; the post is compared with what was shown.
        auto options = std::make_shared<TFtpOptionsObject>();
        options->ReadOptions(call.Host.Profile());
        TTagValues tags = ProfileFormTags(*options);
        tags.emplace_back("formtoken", call.Server.KeepShownForm({"preferences", "", options}));
        return FormPage(call, "ProfileProperties.html", tags);
    };
    b["closeall"] = [](TAdminCall& call) {
        const size_t k = call.Host.Page() && call.Host.Page()->Server
                             ? static_cast<size_t>(call.Host.Page()->Server->SessionCount())
                             : 0;
        if (TfrmActivity* page = call.Host.Page())
            page->CloseAllSessions();
        return Result(call, "Last method: Closed " + std::to_string(k) + " sessions.", "All sessions closed.");
    };
    b["statistics"] = [](TAdminCall& call) {
        return FormPage(call, "pgStatistics.htm", StatisticsFormTags(QDate::currentDate()));
    };
    b["sendraw"] = [](TAdminCall& call) {
        THttpResponse r = THttpResponse::Html(QByteArray::fromStdString(SessionListRaw(SessionInfos(call.Host))));
        r.ContentType = "text/plain; charset=utf-8";
        return r;
    };
    b["userlist"] = [](TAdminCall& call) {
        // The user file is read on a worker: a large one doesn't hold the loop.
        TAdminServer& server = call.Server;
        return server.FromWorker([&server, profile = call.Host.Profile()] {
            std::string table = BuildUserListTable(profile);
            return std::function<THttpResponse()>([&server, table = std::move(table)] {
                return THttpResponse::Html(server.BuildResultPage(
                    "Last method: Show List of Users", TAdminServer::AdminMenuHtml,
                    "<b><font size=\"4\" color=\"#008080\"><span style=\"background-color: #FFFFEC\">&nbsp;Defined "
                    "users&nbsp;</span></font></b><br><br>" +
                        table,
                    "pgresult.htm"));
            });
        });
    };
    b["activity"] = [](TAdminCall& call) {
        // The log is read on a worker: a long one doesn't hold the loop.
        TAdminServer& server = call.Server;
        return server.FromWorker([&server, folder = call.Host.LogFolder(), profile = call.Host.Profile()] {
            std::string text = GetRecentActivity(folder, profile, QDateTime::currentDateTime());
            return std::function<THttpResponse()>([&server, text = std::move(text)] {
                return THttpResponse::Html(server.BuildResultPage(
                    "Last method: Activity logs", TAdminServer::AdminMenuHtml,
                    std::string("<b><font size=\"4\" color=\"#008080\"><span style=\"background-color: #FFFFEC\">"
                                "&nbsp;Activity last 2 hours:&nbsp;</span></font></b><br><br>")
                        // The log's own colours are chosen for a dark ground.
                        + "<div class=\"activity\">" + text + "</div>",
                    "pgresult.htm"));
            });
        });
    };
    auto& p = server.PostBuilders;
    p["/adduser"] = [](TAdminCall& call) { return PostUser(call, true); };
    p["/edituser"] = [](TAdminCall& call) { return PostUser(call, false); };
    p["/preferences"] = PostPreferences;
    p["/statistics"] = PostStatistics;
    server.ConnectionInfo = [&server](const std::string& id) { return ConnectionInfoText(server, id); };
}

} // namespace pellom
