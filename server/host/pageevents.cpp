/*
 * Connects a profile page to its event rules. It loads the rules and wires the rule runner's
 * results and the folder monitors' callbacks to the page's log and event firing. It also turns
 * connection events into session events. Load must come before any event fires; until then
 * FireEvent and FireSessionEvent do nothing. Install registers the class as the page's factory for
 * event rules.
 */
#include "server/host/pageevents.h"

#include "common/profile_options.h"
#include "server/session/connection.h"
#include "common/log_kinds.h"

namespace pellom {

TPageEventRules::TPageEventRules(TfrmActivity& page) : page_(page) { }

TPageEventRules::~TPageEventRules()
{
    // Every monitor is stopped while the rest of this object still exists.
    monitors_.FreeFolderMonitors();
}

void TPageEventRules::Load(int profile)
{
    // The old monitors are freed before the rules they were built from are replaced.
    monitors_.FreeFolderMonitors();
    events_ = std::make_unique<TEvents>(profile);
    for (const std::string& problem : events_->LoadProblems)
        page_.LogActivity(ltError, nullptr, problem, lcSystemInfo);
    TfrmActivity* page = &page_;
    // Runs only while the page lives (the page is the result window).
    runner_.ResetFailures();
    runner_.OnResult = [page](const TEventResult& r) {
        if (r.Unreported > 0 && !r.Failed && r.Notes.empty())
            return; // a rule that keeps failing, reported already
        // The page records the result for its kind; its problems and notes follow as indented
        // lines.
        page->EventResult(r.Kind, r.Failed);
        for (const std::string& problem : r.Problems)
            page->LogActivity(ltError, nullptr, "  >> " + problem, lcSystemInfo);
        for (const std::string& note : r.Notes)
            page->LogActivity(ltHighlight, nullptr, "  >> " + note, lcSystemInfo);
    };
    monitors_.OnNewFile = [page](const std::string& path) { page->FireEvent(ekMonitorDirectory, nullptr, path); };
    monitors_.OnLog = [page](const std::string& text) { page->LogActivity(ltError, nullptr, text, lcSystemInfo); };
    monitors_.OnNote = [page](const std::string& text) { page->LogActivity(ltHighlight, nullptr, text, lcSystemInfo); };
    // The monitors are started last, after every callback is set.
    monitors_.StartFolderMonitors(*events_);
}

void TPageEventRules::FireEvent(int Kind, TMyFtpConnection* Connection, const std::string& Text)
{
    if (!events_)
        return;
    TEventSession session;
    if (Connection)
        session = EventSessionOf(*Connection);
    // Fired as the transfer's stream closed: that file is what it is about.
    if (Connection && Connection->TransferEnded.Known &&
        (Kind == ekUpload || Kind == ekUploadFromLocation || Kind == ekDownload || Kind == ekDownloadFromLocation))
        session.File = {true, Connection->TransferEnded.Device, Connection->TransferEnded.Inode,
                        Connection->TransferEnded.Size};
    // Without a connection the rules get no session at all, not an empty one; for uploads and
    // downloads the session names the ended transfer's file by device, inode and size.
    FireSessionEvent(Kind, Connection ? &session : nullptr, Text);
}

void TPageEventRules::FireSessionEvent(int Kind, const TEventSession* Session, const std::string& Text)
{
    if (!events_)
        return;
    const auto pageOptions = page_.Options.load();
    // A page without options still runs the rules, with default event options.
    const TEventOptions options = pageOptions ? EventOptionsOf(*pageOptions) : TEventOptions();
    runner_.FireEvent(*events_, &page_, Session, options, Kind, Text);
}

void TPageEventRules::Install()
{
    TfrmActivity::EventRulesFactory = [](TfrmActivity& page) -> std::unique_ptr<IEventRules> {
        return std::make_unique<TPageEventRules>(page);
    };
}

} // namespace pellom
