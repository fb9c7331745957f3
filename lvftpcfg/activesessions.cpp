/*
 * Holds the state of the open-sessions page and keeps it current. RefreshSessions checks the
 * profile's state, then logs in to the profile's web administration on a pool thread and asks it
 * for the raw session list. On a text/plain 200 reply it hands the body to LoadSessionList, which
 * parses it and keeps the shown session selected while it is still listed. Selecting a row asks
 * the server for that session's details over the message channel, and Closesession1Click closes a
 * session through the web administration, using the admin session stored by the last refresh.
 * Changes are announced through the Changed signal, and busy_ counts the refreshes and closes
 * still under way.
 */
#include "lvftpcfg/activesessions.h"

#include "common/fields.h"
#include "common/messageport.h"
#include "common/profile_options.h"
#include "lvftpcfg/background.h"
#include "lvftpcfg/serverlink.h"
#include "lvftpcfg/servermain.h"
#include "platform/atomicfile.h"
#include "platform/paths.h"
#include "platform/textlines.h"

#include <QDir>

#include <algorithm>
#include <chrono>

namespace pellom {

namespace {

// Returns field n (1 = first) of a '|'-separated line, trimmed, or an empty string when the line
// has fewer than n fields. The last field runs to the line end, because find gives npos there and
// substr clamps the length. Example: "bob | Bob B | 10:00 | 7" with n = 4 skips three '|' and
// yields "7".
std::string FieldOf(const std::string& line, int n)
{
    size_t start = 0;
    for (int i = 1; i < n; ++i) {
        start = line.find('|', start);
        if (start == std::string::npos)
            return std::string();
        ++start;
    }
    return Trim(line.substr(start, line.find('|', start) - start));
}

// What one refresh brought back from the web administration.
struct ListResult {
    bool LoginOk = false;
    bool Raw = false;
    std::string Body, Error;
    TAdminSession Session;
};

} // namespace

std::vector<SessionRow> ParseSessionList(const std::string& text)
{
    std::vector<std::string> lines = SplitTextLines(text);
    // Lines holding only whitespace make no row.
    std::erase_if(lines, [](const std::string& l) { return Trim(l).empty(); });
    // Sorts on the whole lowercased line, so in effect by login first; stable_sort keeps lines
    // that differ only in case in the order they came.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return AsciiLower(a) < AsciiLower(b); });
    std::vector<SessionRow> rows;
    for (const std::string& l : lines)
        rows.push_back({FieldOf(l, 1), FieldOf(l, 2), FieldOf(l, 3), FieldOf(l, 4)});
    return rows;
}

TfrmActiveSessions::TfrmActiveSessions(TfrmServerMain& main, QObject* parent) : QObject(parent), main_(main)
{
    // Now is public and may be replaced; the default counts steady-clock milliseconds, which never
    // go backwards.
    OwnFolder = ProgramFolder();
    Now = [] {
        return int64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
}

void TfrmActiveSessions::SetProfile(int n)
{
    profile_ = n;
    RefreshSessions();
}

void TfrmActiveSessions::btnRefreshClick()
{
    // A refresh from the button follows the profile chosen in the main window, not the one set
    // last by SetProfile.
    profile_ = main_.ChosenProfile();
    RefreshSessions();
}

void TfrmActiveSessions::RefreshSessions()
{
    // The previous list and the shown session are dropped before asking, so a profile that is not
    // active leaves an empty page. busy_ stays raised until one of the two answers below lowers
    // it.
    lvSessions.clear();
    lvSessionsIndex = -1;
    current_.clear();
    btnRefreshInfoEnabled = false;
    StatusText.clear();
    ++busy_;
    emit Changed();
    // The profile is copied, so the answer applies to the profile that was asked about even if
    // profile_ changes meanwhile.
    const int profile = profile_;
    main_.AskProfileState(
        profile,
        [this, profile](TProfileState state) {
            if (state != TProfileState::Active) {
                --busy_;
                StatusText = state == TProfileState::NotRunning ? "FTP Server is not running."
                             : state == TProfileState::NoAnswer ? "The FTP Server did not answer."
                                                                 : "The profile is not active.";
                emit Changed();
                return;
            }
            const AdminTarget target = AdminTargetOfProfile(profile);
            RunInBackground<ListResult>(
                this,
                [target] {
                    ListResult r;
                    TWebAdminClient web(target);
                    if (!web.Login(&r.Error))
                        return r;
                    r.LoginOk = true;
                    r.Session = web.Session();
                    const AdminReply reply = web.Command("sendraw");
                    r.Body = reply.Body;
                    // Only a connected 200 reply whose content type begins with text/plain (in any
                    // case) counts as a list; rfind at position 0 is a prefix test. A connected
                    // reply with another status or type leaves Error empty, which selects the "did
                    // not send a session list" text below.
                    r.Raw = reply.Connected && reply.Status == 200 &&
                            AsciiLower(reply.ContentType).rfind("text/plain", 0) == 0;
                    if (!reply.Connected)
                        r.Error = reply.Error;
                    return r;
                },
                [this](ListResult r) {
                    --busy_;
                    // The admin session is stored even when the login failed; Closesession1Click
                    // reuses whatever was stored last.
                    session_ = r.Session;
                    if (!r.LoginOk) {
                        StatusText = "Login to the web administration failed: " + r.Error;
                    } else if (!r.Raw) {
                        StatusText = r.Error.empty() ? "The web administration did not send a session list."
                                                     : "The session list could not be read: " + r.Error;
                    } else {
                        // Kept for whoever reads it; a folder we can't write to
                        // doesn't stop the list.
                        try {
                            QDir().mkpath(QString::fromStdString(OwnFolder + "/Admin"));
                            WriteFileAtomic(OwnFolder + "/Admin/result.txt", r.Body);
                        } catch (const std::exception&) { }
                        LoadSessionList(r.Body);
                    }
                    emit Changed();
                });
        },
        this);
}

void TfrmActiveSessions::LoadSessionList(const std::string& text)
{
    lvSessions = ParseSessionList(text);
    lvSessionsIndex = -1;
    // The session whose details are shown stays selected while it is
    // listed; one that ended takes its details with it.
    const auto it = std::find_if(lvSessions.begin(), lvSessions.end(),
                                 [&](const SessionRow& r) { return !current_.empty() && r.ID == current_; });
    // An empty current_ matches no row, not even one with an empty ID. RefreshSessions clears
    // current_ before asking, so the list it loads starts with no selection.
    if (it != lvSessions.end()) {
        lvSessionsIndex = int(it - lvSessions.begin());
    } else {
        current_.clear();
        Details.clear();
    }
    // The details button stays off while a details request is in flight.
    btnRefreshInfoEnabled = lvSessionsIndex >= 0 && !detailsBusy_;
    emit Changed();
}

void TfrmActiveSessions::lvSessionsChange(int row)
{
    // A row past the end of the list counts as no selection, as does any negative row.
    if (row >= int(lvSessions.size()))
        row = -1;
    lvSessionsIndex = row;
    btnRefreshInfoEnabled = row >= 0;
    if (row < 0) {
        Details.clear();
        current_.clear();
        emit Changed();
        return;
    }
    const int64_t now = Now();
    // Details are requested only when at least 100 ms have passed since the last change that got
    // through and the row holds another session. Example: changes at 5000 and 5050 ms; the second
    // only moves the selection, and the details still show the first session. The first change
    // always passes because lastChange_ starts far in the past.
    if (std::llabs(now - lastChange_) >= 100) {
        lastChange_ = now;
        if (lvSessions[row].ID != current_) {
            current_ = lvSessions[row].ID;
            // RequestSessionStatus emits Changed itself.
            RequestSessionStatus();
            return;
        }
    }
    emit Changed();
}

void TfrmActiveSessions::RequestSessionStatus()
{
    // Only one request at a time; a second one is dropped, not queued.
    if (current_.empty() || detailsBusy_)
        return;
    detailsBusy_ = true;
    // The list is disabled until the reply arrives, so the selection stays on the session being
    // asked about.
    lvSessionsEnabled = false;
    btnRefreshInfoEnabled = false;
    Details = kRequesting;
    emit Changed();
    const std::string request = MessageRequest(kConnectionInfoQuestion, profile_, current_);
    // id is the session that was asked about; the reply can arrive after the selection has moved.
    AskServerAsync(this, main_.Target, request, [this, id = current_](std::optional<std::string> reply) {
        // No reply (nullopt) gives empty details.
        std::string text = reply.value_or(std::string());
        std::string shown;
        for (char c : text) {
            // Each 0xFA byte of the reply becomes a CR LF line break in the shown text.
            if (static_cast<unsigned char>(c) == 0xFA)
                shown += "\r\n";
            else
                shown += c;
        }
        // A session that ended or was left meanwhile shows nothing.
        Details = id == current_ ? shown : std::string();
        detailsBusy_ = false;
        lvSessionsEnabled = true;
        btnRefreshInfoEnabled = lvSessionsIndex >= 0;
        emit Changed();
    });
}

void TfrmActiveSessions::Closesession1Click()
{
    // Acts only when a valid row is selected.
    if (lvSessionsIndex < 0 || lvSessionsIndex >= int(lvSessions.size()))
        return;
    const std::string id = lvSessions[lvSessionsIndex].ID;
    // The client is set up on this thread with the session from the last refresh and then copied
    // into the worker, which runs its command on that copy (hence mutable).
    TWebAdminClient web(AdminTargetOfProfile(profile_));
    web.SetSession(session_);
    ++busy_;
    RunInBackground<bool>(
        this,
        [web, id]() mutable {
            const AdminReply r = web.Command("closeuser&" + id);
            // Refused (no login): the login page comes back instead.
            return r.Connected && r.Status == 200 && r.Body.find("Closed session") != std::string::npos;
        },
        [this, id](bool closed) {
            --busy_;
            if (!closed) {
                StatusText = "The session could not be closed.";
                emit Changed();
                return;
            }
            StatusText.clear();
            // The row is looked up by ID again because LoadSessionList may have rebuilt the list
            // while the close was running. If the session is no longer listed, nothing is removed.
            auto it =
                std::find_if(lvSessions.begin(), lvSessions.end(), [&](const SessionRow& r) { return r.ID == id; });
            if (it != lvSessions.end()) {
                lvSessions.erase(it);
                // Removing a row shifts the rows after it, so the selection is cleared whichever
                // row it was on.
                lvSessionsIndex = -1;
                btnRefreshInfoEnabled = false;
                if (current_ == id) {
                    current_.clear();
                    Details.clear();
                }
            }
            emit Changed();
        });
}

} // namespace pellom
