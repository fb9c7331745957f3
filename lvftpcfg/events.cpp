/*
 * Drives the Events page: InitPage loads the profile's options and reads the rules through
 * TEvents, and the list buttons and editor panel are enabled or shown from the selection and
 * ReadOnly. The wizard moves from the basic page by ActionPages. Each stored change (OK, remove,
 * move up or down) goes through Commit as before and after rule lines applied to the rule file as
 * it is now, and the rules are read again afterwards, so the list shows the file's current
 * contents. edited_ points into events_, so it holds only until ReadRules replaces events_;
 * CloseEdits and SaveEventPage clear it.
 */
#include "lvftpcfg/events.h"

#include "common/serverutils.h"
#include "lvftpcfg/formutil.h"
#include "lvftpcfg/listfile.h"
#include "lvftpcfg/mainflags.h"
#include "lvftpcfg/prompter.h"
#include "common/log_kinds.h"

namespace pellom {

const std::array<const char*, 17> EventVariableNames = {
    "%%User%%",   "%%UserEmail%%",      "%%Username%%", "%%UserPhone%%",   "%%Peer%%",        "%%UserFax%%",
    "%%Time%%",   "%%UserAddress%%",    "%%File%%",     "%%UserHomedir%%", "%%Filename%%",    "%%UserQuota%%",
    "%%Reason%%", "%%UserSpeedLimit%%", "%%Source%%",   "%%UserGroup%%",   "%%Destination%%",
};

const std::array<const char*, TfrmEvents::pgCount> TfrmEvents::PageHeaders = {
    "Event basic properties...",    "Email message parameters...", "File transfer parameters...",
    "File copy/move parameters...", "File execute properties...",  "Sound file properties...",
};

// Indexed by action number; an entry of -1 leaves the wizard on the basic page.
const std::array<int, kEventActionCount> TfrmEvents::ActionPages = {pgMail, pgCopy, pgCopy,    pgTransfer,
                                                                    -1,     pgMail, pgExecute, pgSound};

namespace {

bool FileKind(int k)
{
    // File kinds are the range ekDownload to ekDelete; their target is edited in edtFilename.
    return k >= ekDownload && k <= ekDelete;
}
bool UserKind(int k)
{
    // Login and logout rules keep their target, a list of users, in edtUser.
    return k == ekUserLoggedIn || k == ekUserLoggedOut;
}

// Stored memo fields keep line breaks as the 0xFA byte; the memo shows lines.
std::string FieldToMemo(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c == kFieldLineBreak)
            out += '\n';
        else
            out += c;
    return out;
}

int IndexOrNone(int v, int count)
{
    // A stored number outside 0 to count - 1, such as the 255 TakeInto writes for no selection,
    // shows as -1, nothing selected.
    return v >= 0 && v < count ? v : -1;
}

} // namespace

void TfrmEvents::InitPage(int profile, const std::string& serverPath)
{
    profile_ = profile;
    // An empty serverPath falls back to the global ServerPath.
    serverPath_ = serverPath.empty() ? ServerPath : serverPath;
    // The options are replaced by a fresh object first, so nothing of a profile loaded before can
    // remain.
    options_ = TFtpOptionsObject();
    options_.LoadOptions(profile);
    pageIndex = pgBasic;
    // CloseEdits runs before ReadRules so edited_ does not outlive the TEvents that ReadRules
    // replaces.
    CloseEdits();
    ReadRules();
}

void TfrmEvents::ReadRules()
{
    events_ = std::make_unique<TEvents>(profile_, serverPath_);
    // A non-empty LoadProblems makes ReadOnly true, which keeps New, Edit, Remove and the moves
    // off and makes Commit throw.
    LoadProblems = events_->LoadProblems;
    LoadRuleList();
}

void TfrmEvents::LoadRuleList()
{
    lbEvents.clear();
    // Every reload drops the selection; callers that keep a rule selected set lbEventsIndex
    // afterwards.
    lbEventsIndex = -1;
    if (events_)
        for (int i = 0; i < events_->Count(); ++i)
            lbEvents.push_back({events_->GetItem(i).Name, i});
    UnlockList();
}

void TfrmEvents::SaveEventPage()
{
    // Every change of a rule was written when it was made: the list is not
    // written over again (another program may have changed it since).
    if (events_)
        events_->SaveProperties();
    events_.reset();
    edited_ = nullptr;
    options_ = TFtpOptionsObject();
}

void TfrmEvents::LockList()
{
    btnNewEnabled = btnEditEnabled = btnRemoveEnabled = false;
    lbEventsEnabled = false;
}

void TfrmEvents::UnlockList()
{
    lbEventsEnabled = true;
    // New needs a loaded list that is not read-only.
    btnNewEnabled = events_ && !ReadOnly();
    // Edit and Remove follow the current selection again.
    lbEventsClick();
}

void TfrmEvents::lbEventsClick()
{
    // A locked list counts as no selection, so Edit and Remove stay off while a rule is being
    // edited.
    const bool sel = events_ && !ReadOnly() && lbEventsEnabled && lbEventsIndex >= 0 &&
                     lbEventsIndex < static_cast<int>(lbEvents.size());
    btnEditEnabled = btnRemoveEnabled = sel;
}

void TfrmEvents::CloseEdits()
{
    pnlActivity.clear();
    pageIndex = pgBasic;
    pnlEditsVisible = false;
    btnNextVisible = false;
    btnOkEnabled = btnCancelEnabled = false;
    edited_ = nullptr;
}

void TfrmEvents::cbxEventTypeChange()
{
    edtFilenameVisible = FileKind(cbxEventType);
    edtUserVisible = UserKind(cbxEventType);
    // Location kinds are ekDownloadFromLocation to ekDeleteFolder plus ekMonitorDirectory; the
    // label below prefers the filename, then the location, then the users.
    edtLocationVisible = (cbxEventType >= ekDownloadFromLocation && cbxEventType <= ekDeleteFolder) ||
                         cbxEventType == ekMonitorDirectory;
    if (edtFilenameVisible)
        lblItem = "Name of the file initiating the event:";
    else if (edtLocationVisible)
        lblItem = "Directory initiating the event:";
    else if (edtUserVisible)
        lblItem = "Comma delimited list of users: [Leave empty for ALL]";
    else
        lblItem.clear();
}

void TfrmEvents::cbxActionChange()
{
    // Next shows for every action but eaDeleteFile, also for -1; btnNextClick then refuses -1.
    btnNextVisible = cbxAction != eaDeleteFile;
}

void TfrmEvents::btnNextClick()
{
    // The range check comes before indexing ActionPages, so a bad selection throws instead of
    // reading past the table.
    if (cbxAction < 0 || cbxAction >= kEventActionCount)
        throw std::runtime_error("Please select the action to be taken upon the event.");
    const int page = ActionPages[static_cast<size_t>(cbxAction)];
    if (page >= 0)
        pageIndex = page;
}

void TfrmEvents::btnNewClick()
{
    if (!events_ || ReadOnly())
        return;
    LockList();
    pnlActivity = "  New Event...";
    edited_ = nullptr;
    cbxInactive = false;
    edtName = "<New Event>";
    // -1 leaves each combo with nothing selected.
    cbxEventType = cbxAction = cbxProxyType = -1;
    edtFilename.clear();
    edtLocation.clear();
    edtUser.clear();
    memRecipients.clear();
    memCCRecipient.clear();
    memMessage.clear();
    edtSubject.clear();
    edtHost.clear();
    edtUsername.clear();
    edtPassword.clear();
    edtProxy.clear();
    edtDestDir.clear();
    edtExecFile.clear();
    edtSoundFile.clear();
    edtPort = edtProxyPort = "21";
    cbxPassive = cbxDelete = false;
    // With no event type every target edit is hidden and the label is cleared.
    cbxEventTypeChange();
    pageIndex = pgBasic;
    pnlEditsVisible = true;
    btnNextVisible = false;
    btnOkEnabled = btnCancelEnabled = true;
}

void TfrmEvents::btnEditClick()
{
    if (!events_ || ReadOnly() || lbEventsIndex < 0 || lbEventsIndex >= static_cast<int>(lbEvents.size()))
        return;
    LockList();
    pnlActivity = "  Edit Event...";
    // Row.index maps the list row to its rule in events_; edited_ points at that rule.
    edited_ = &events_->GetItem(lbEvents[static_cast<size_t>(lbEventsIndex)].index);
    const TEventItem& r = *edited_;
    cbxInactive = r.Inactive;
    edtName = r.Name;
    cbxEventType = IndexOrNone(r.Kind, kEventKindCount);
    cbxAction = IndexOrNone(r.Action, kEventActionCount);
    edtFilename.clear();
    edtLocation.clear();
    edtUser.clear();
    // The single Target field goes to one of three edits by kind; any kind that is neither a file
    // nor a user kind, unknown ones included, goes to edtLocation.
    if (FileKind(r.Kind))
        edtFilename = r.Target;
    else if (UserKind(r.Kind))
        edtUser = r.Target;
    else
        edtLocation = r.Target;
    memRecipients = FieldToMemo(r.Recipients);
    memCCRecipient = FieldToMemo(r.CC);
    edtSubject = r.Subject;
    memMessage = FieldToMemo(r.Message);
    edtDestDir = r.DestFolder;
    edtHost = r.FtpHost;
    edtPort = r.FtpPort;
    edtUsername = r.FtpUser;
    edtPassword = r.FtpPassword;
    edtExecFile = r.RunFile;
    cbxPassive = r.Passive;
    edtProxyPort = r.ProxyPort;
    edtProxy = r.ProxyHost;
    cbxProxyType = IndexOrNone(r.ProxyType, 2);
    cbxDelete = r.DeleteAfter;
    edtSoundFile = r.SoundFile;
    pageIndex = pgBasic;
    pnlEditsVisible = true;
    btnOkEnabled = btnCancelEnabled = true;
    // Visibility and Next are worked out last, from the values just filled in.
    cbxEventTypeChange();
    cbxActionChange();
}

void TfrmEvents::TakeInto(TEventItem& r) const
{
    r.Inactive = cbxInactive;
    r.Name = edtName;
    // No selection is stored as 255, which IndexOrNone reads back as -1.
    r.Kind = cbxEventType >= 0 ? cbxEventType : 255;
    r.Action = cbxAction >= 0 ? cbxAction : 255;
    // Only the edit for the current kind is taken; the text in the other two is dropped.
    const std::string& target = FileKind(cbxEventType) ? edtFilename : UserKind(cbxEventType) ? edtUser : edtLocation;
    r.Target = StripQuotes(target);
    r.Recipients = memRecipients;
    r.CC = memCCRecipient;
    r.Subject = edtSubject;
    r.Message = memMessage;
    r.DestFolder = StripQuotes(edtDestDir);
    r.FtpHost = edtHost;
    r.FtpPort = edtPort;
    r.FtpUser = edtUsername;
    r.FtpPassword = edtPassword;
    r.RunFile = edtExecFile;
    r.Passive = cbxPassive;
    r.ProxyPort = edtProxyPort;
    r.ProxyHost = edtProxy;
    r.ProxyType = cbxProxyType >= 0 ? cbxProxyType : 255;
    r.DeleteAfter = cbxDelete;
    r.SoundFile = StripQuotes(edtSoundFile);
}

void TfrmEvents::btnOkClick()
{
    if (!events_ || !pnlEditsVisible)
        return;
    TEventItem rule;
    if (edited_)
        rule.Assign(*edited_); // keeps the number and the remote folder
    TakeInto(rule);
    try {
        // This first BuildLine only checks the rule: an invalid_argument means a field the line
        // can't hold, and becomes the message shown before anything is written.
        TEvents::BuildLine(rule);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("An event field can't hold the character '|', file, folder and program names "
                                 "can't hold control characters, and only the recipients and the message can hold "
                                 "line breaks. Please correct the event.");
    }
    TListChange change;
    // A new rule has no before line.
    if (edited_)
        change.before = TEvents::BuildLine(*edited_);
    change.after = TEvents::BuildLine(rule);
    Commit({change});
    // Set only once Commit has stored the change.
    ServerDataChanged = true;
    // CloseEdits clears edited_ and SaveProperties runs on the old list before ReadRules replaces
    // it.
    CloseEdits();
    events_->SaveProperties();
    ReadRules();
    // The rule just stored stays selected.
    for (size_t i = lbEvents.size(); i-- > 0;)
        if (TEvents::BuildLine(events_->GetItem(lbEvents[i].index)) == *change.after) {
            lbEventsIndex = static_cast<int>(i);
            break;
        }
    lbEventsClick();
}

void TfrmEvents::Commit(const std::vector<TListChange>& changes)
{
    // Read-only is checked here too, so no handler can write over a file that has unreadable
    // lines.
    if (!events_ || ReadOnly())
        throw std::runtime_error("The rule file has lines this program can't read: it is not written over.");
    TListFormat format;
    // Lines are parsed and built again to compare them in the form BuildLine writes; a line that
    // does not parse gives nullopt.
    format.normalize = [](const std::string& line) -> std::optional<std::string> {
        try {
            TEventItem item;
            TEvents::ParseLine(line, item);
            return TEvents::BuildLine(item);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    format.mode = 0600; // it holds the reversible FTP password
    format.forceMode = true;
    try {
        ApplyListChanges(events_->RuleFileName(), changes, format);
    } catch (const EListConflict& e) {
        throw std::runtime_error(std::string("The event rule was ") + e.what() +
                                 " since the list was read here. Nothing was stored: press Cancel to see the rules "
                                 "as they are now.");
    }
}

void TfrmEvents::btnCancelClick()
{
    // CloseEdits comes first so edited_ is gone before ReadRules replaces events_.
    CloseEdits();
    // What other programs stored meanwhile shows now.
    if (events_)
        ReadRules();
    else
        UnlockList();
}

void TfrmEvents::btnRemoveClick()
{
    if (!events_ || ReadOnly() || lbEventsIndex < 0 || lbEventsIndex >= static_cast<int>(lbEvents.size()))
        return;
    ServerDataChanged = true;
    // The row is copied because ReadRules rebuilds lbEvents.
    const Row row = lbEvents[static_cast<size_t>(lbEventsIndex)];
    if (!CurrentPrompter().AskYesNo("Are you sure you want to remove the event \"" + row.name + "\" ?"))
        return;
    const int old = lbEventsIndex;
    const std::string before = TEvents::BuildLine(events_->GetItem(row.index));
    try {
        Commit({{before, std::nullopt}});
    } catch (...) {
        ReadRules();
        throw;
    }
    events_->SaveProperties();
    ReadRules();
    // The position is kept, or moved up to the new last row: removing row 4 of 5 leaves 4 rows, 4
    // is not below 4, so row 3 is selected.
    if (!lbEvents.empty())
        lbEventsIndex = old < static_cast<int>(lbEvents.size()) ? old : static_cast<int>(lbEvents.size()) - 1;
    lbEventsClick();
}

void TfrmEvents::Swap(int a, int b)
{
    // Both lines go in one Commit, each replaced by the other, so the two rules trade places in
    // the file.
    const std::string la = TEvents::BuildLine(events_->GetItem(lbEvents[static_cast<size_t>(a)].index));
    const std::string lb = TEvents::BuildLine(events_->GetItem(lbEvents[static_cast<size_t>(b)].index));
    try {
        Commit({{la, lb}, {lb, la}});
    } catch (...) {
        ReadRules();
        throw;
    }
    ReadRules();
    // The selection follows the moved rule to row b.
    if (b < static_cast<int>(lbEvents.size()))
        lbEventsIndex = b;
    lbEventsClick();
}

void TfrmEvents::SpeedButton1Click()
{
    // Up needs a row above, so row 0 can't move up.
    if (events_ && !ReadOnly() && lbEventsEnabled && lbEventsIndex > 0 &&
        lbEventsIndex < static_cast<int>(lbEvents.size()))
        Swap(lbEventsIndex, lbEventsIndex - 1);
}

void TfrmEvents::SpeedButton2Click()
{
    // Down needs a row below, so the last row can't move down.
    if (events_ && !ReadOnly() && lbEventsEnabled && lbEventsIndex >= 0 &&
        lbEventsIndex + 1 < static_cast<int>(lbEvents.size()))
        Swap(lbEventsIndex, lbEventsIndex + 1);
}

} // namespace pellom
