/*
 * Holds the model behind the server options pages. A static table gives each control its page,
 * caption, kind, change flag, visibility and option key, and the form keeps its state in maps
 * keyed by control name. LoadOptionsForm fills those maps from a profile and snapshots what it
 * showed (shown_, loadedTexts_). Edit, Click, SetPosition and the named handlers then change the
 * maps and set the restart, stop-start or reinit flags. SaveOptionsFormAsync checks the typed
 * numbers and, in wizard mode, first probes the chosen ports through PortProbe. SaveSteps then
 * builds an options object, stores only the keys that differ from the snapshot, and updates the
 * start-up desktop entry.
 */
#include "lvftpcfg/options.h"
#include "platform/atomicfile.h"

#include "common/fields.h"
#include "common/messageport.h"
#include "common/serverutils.h"
#include "lvftpcfg/checkbox.h"
#include "lvftpcfg/formutil.h"
#include "lvftpcfg/groupeditor.h"
#include "lvftpcfg/prompter.h"
#include "lvftpcfg/serverlink.h"
#include "platform/localaddresses.h"
#include "platform/paths.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace pellom {

const char* const kSelectSubcategory = "  Please select a subcategory...";
const char* const kMakerWebAddress = "https://pellom.example.org/";
// StartupEntryPath cuts the last four characters off this name and adds ".desktop".
const char* const kStartupLinkName = "Pellom FTP Server v.5.lnk";

namespace {

using K = OptionControlKind;
using F = ChangeFlag;

// Entry i pairs with kLogNames[i] and with SystemLogs[i] of the options, so both arrays keep the
// same order and length.
const char* const kLogCaptions[kSystemLogCount] = {"System Errors",
                                                   "System Answers to Client Commands",
                                                   "Log Clients Connect/Disconnect",
                                                   "Server Start/Stop",
                                                   "Client Banning/Kicking",
                                                   "Client Denial of Access",
                                                   "Client Browsing (CWD)",
                                                   "Client Successful Downloads",
                                                   "Client Unsuccessful Downloads",
                                                   "System Informational logs",
                                                   "Client Informational logs",
                                                   "Administrator Logins",
                                                   "Administrator Tasks"};

const char* const kLogNames[kSystemLogCount] = {"cbxLog0",  "cbxLog1",  "cbxLog2", "cbxLog3", "cbxLog4",
                                                "cbxLog5",  "cbxLog6",  "cbxLog7", "cbxLog8", "cbxLog9",
                                                "cbxLog10", "cbxLog11", "cbxLog12"};

// The NT page's controls that follow cbxNTLogon.
const char* const kNTControls[] = {"edtDomain", "edtHome",   "cbxGroups", "btnGroups",     "cbxDownload",
                                   "cbxUpload", "cbxCreate", "cbxRmd",    "cbxDelete",     "cbxZip",
                                   "cbxUnzip",  "cbxCopy",   "cbxExec",   "cbxChangePass", "edtQuota"};

// Each row gives the control name, its page index into OptionPages, caption, kind and change flag.
// Then come a visibility switch (rows marked false start hidden) and the option key whose range
// Clamp and InputRefusal use; rows without a key are never range-checked.
std::vector<OptionControl> MakeControls()
{
    std::vector<OptionControl> c = {
        {"edtFTPPort", 0, "FTP port:", K::NumberEdit, F::Restart, true, "Port"},
        {"edtFTPIP", 0, "FTP server address:", K::AddressEdit, F::Restart},
        {"edtIdleTimeout", 0, "Idle time-out (seconds):", K::NumberEdit, F::Reinit, true, "IdleTimeout"},
        {"edtUsersMainBranch", 0, "Users' main folder:", K::FolderEdit, F::Reinit},
        {"cbxAllowAnonymous", 0, "Allow anonymous logins.", K::Check, F::Reinit},
        {"cbxAnonGroups", 0, "Group of anonymous users:", K::GroupEdit, F::None},
        {"edtAnonymDir", 0, "Anonymous users' folder:", K::FolderEdit, F::Reinit},
        {"cbxStartOnBoot", 0, "Start the FTP server when I log in.", K::Check, F::None},
        {"memAnonymWriteDirs", 0, "Folders anonymous users may write to:", K::Memo, F::Reinit, false},
        {"memAllowedIPs", 2, "Addresses allowed to connect (one per line, * matches any part):", K::Memo, F::Reinit},
        {"memDisAllowedIPs", 3, "Addresses refused (one per line, * matches any part):", K::Memo, F::Reinit},
        {"cbxAdminRestrict", 4, "Restrict access with Administrators password.", K::Check, F::Reinit},
        {"cbxMultiConn", 4, "Allow several logins of one user at a time.", K::Check, F::Reinit},
        {"edtMaxClientConn", 4, "Logins of one user at a time:", K::ReadOnly, F::Reinit, true, "NumClientLogins"},
        {"cbxPassive", 4, "Allow passive mode transfers (PASV).", K::Check, F::Reinit},
        {"edtSpeed", 4, "Anonymous speed limit (bytes/s, 0 = none):", K::NumberEdit, F::Reinit, true, "SpeedLimit"},
        {"edtMaxConn", 4, "Maximum client connections:", K::UpDown, F::Reinit, false, "MaxConnections"},
        {"cbxAutoBann", 5, "Ban clients after failed logins.", K::Check, F::Reinit},
        {"edtBanRetries", 5, "Failed logins before a ban:", K::Slider, F::Reinit, true, "BanRetries"},
        {"edtBanHours", 5, "Length of a ban (hours):", K::Slider, F::Reinit, true, "BanHours"},
        {"cbxAutoKick", 5, "Ban clients that are kicked often.", K::Check, F::Reinit},
        {"edtKickRetries", 5, "Kicks before a ban:", K::Slider, F::Reinit, true, "KickRetries"},
        {"cbxRemoteAdmin", 6, "Enable remote administration.", K::Check, F::StopStart},
        {"edtAdminPort", 6, "Administration port:", K::NumberEdit, F::Restart, true, "AdminPort"},
        {"edtAdminIP", 6, "Administration address:", K::AddressEdit, F::Restart},
        {"edtAdminLogin", 6, "Administrator login:", K::Edit, F::Reinit},
        {"edtAdminPassword", 6, "Administrator password:", K::Password, F::Reinit},
        {"cbxAdminChange", 6, "The administrator may change settings remotely.", K::Check, F::StopStart},
        {"edtSOEmail", 6, "Supervisor's e-mail address:", K::Edit, F::Reinit},
        {"edtSOName", 6, "Supervisor's name:", K::Edit, F::Reinit},
        {"edtSmtpServer", 6, "SMTP server:", K::Edit, F::Reinit},
        {"memAnonym", 8, "Message to anonymous users:", K::Memo, F::Reinit},
        {"memAuthenticated", 9, "Message to authenticated users (%%name%% is the login):", K::Memo, F::Reinit},
        {"memGoodbye", 10, "Goodbye message:", K::Memo, F::Reinit},
        {"cbxNTLogon", 11, "Enable NT authentication.", K::Check, F::Reinit},
        {"edtDomain", 11, "Domain:", K::Edit, F::Reinit},
        {"edtHome", 11, "Home folder:", K::FolderEdit, F::Reinit},
        {"cbxGroups", 11, "User group:", K::GroupEdit, F::None},
        {"cbxDownload", 11, "Download files.", K::Check, F::Reinit},
        {"cbxUpload", 11, "Upload files.", K::Check, F::Reinit},
        {"cbxCreate", 11, "Make folders.", K::Check, F::Reinit},
        {"cbxRmd", 11, "Remove folders.", K::Check, F::Reinit},
        {"cbxDelete", 11, "Delete files.", K::Check, F::Reinit},
        {"cbxZip", 11, "Zip files.", K::Check, F::Reinit},
        {"cbxUnzip", 11, "Unzip files.", K::Check, F::Reinit},
        {"cbxCopy", 11, "Copy files.", K::Check, F::Reinit},
        {"cbxExec", 11, "Execute programs.", K::Check, F::Reinit},
        {"cbxChangePass", 11, "Change the password.", K::Check, F::Reinit},
        {"edtQuota", 11, "Quota (MB, 0 = unlimited):", K::NumberEdit, F::Reinit, true, "NTQuota"},
    };
    // The log check boxes go on page 12 in kLogNames order, after the fixed rows.
    for (int i = 0; i < kSystemLogCount; ++i)
        c.push_back({kLogNames[i], 12, kLogCaptions[i], K::Check, F::Reinit});
    c.push_back({"edtKeepLogs", 12, "Remove \"Daily logs\" after", K::UpDown, F::Reinit, true, "KeepLogsDays"});
    c.push_back(
        {"edtKeepMonthLogs", 12, "Remove \"Monthly logs\" after", K::UpDown, F::Reinit, true, "KeepMonthLogsDays"});
    return c;
}

// A slider's or up-down's value within its option's range.
int Clamp(const OptionControl& c, long long v)
{
    // Only controls whose option has a range may be passed, as the optional is read unchecked.
    // With a range of 1..10, a value of 25 gives 10 and -3 gives 1, so the cast to int can't
    // overflow.
    const TOptionRange r = *OptionRange(c.option);
    return static_cast<int>(std::max<long long>(r.Low, std::min<long long>(r.High, v)));
}

bool IsFolder(const std::string& path)
{
    // The error_code overload makes an unreadable path count as no folder instead of throwing.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

} // namespace

const std::vector<OptionControl>& OptionControls()
{
    // The table is built once, on the first call, so pointers returned by FindOptionControl stay
    // valid for the whole run.
    static const std::vector<OptionControl> controls = MakeControls();
    return controls;
}

const OptionControl* FindOptionControl(const std::string& name)
{
    for (const OptionControl& c : OptionControls())
        if (name == c.name)
            return &c;
    // An unknown name gives nullptr; callers that dereference it rely on a name taken from the
    // table.
    return nullptr;
}

const std::vector<OptionPage>& OptionPages()
{
    // These are the page indices the control table's second column refers to. The second value is
    // -1 or another page's index: 1 for the security sub-pages and 7 for the message ones.
    static const std::vector<OptionPage> pages = {
        {"Preferences", -1},    {"Security", -1},       {"Allowed IPs", 1}, {"Disallowed IPs", 1}, {"Restrictions", 1},
        {"Banning/Kicking", 1}, {"Administration", -1}, {"Messages", -1},   {"Anonymous", 7},      {"Authorized", 7},
        {"Goodbye", 7},         {"NT Specific", -1},    {"Logs", -1},
    };
    return pages;
}

std::vector<std::string> MachineLocalAddresses()
{
    std::vector<std::string> up, loopback;
    for (const TLocalAddress& a : LocalIPv4Addresses().value_or(std::vector<TLocalAddress>{})) {
        if (!a.Up)
            continue;
        (a.Address.rfind("127.", 0) == 0 ? loopback : up).push_back(a.Address);
    }
    up.insert(up.end(), loopback.begin(), loopback.end());
    return up;
}

// ---- PortProbe ------------------------------------------------------------

PortProbe::PortProbe(QObject* parent) : QObject(parent) { }

void PortProbe::Start(const std::vector<std::string>& addresses, long long port, int timeoutMs)
{
    // Every callback captures gen and does nothing once a newer Start has bumped generation_, so a
    // restarted probe never hears from the old one.
    const unsigned gen = ++generation_;
    occupied_.assign(addresses.size(), false);
    pending_ = static_cast<int>(addresses.size());
    // An empty list still reports Finished, but from the event loop, like a list that holds
    // addresses.
    if (pending_ == 0) {
        QTimer::singleShot(0, this, [this] { emit Finished(occupied_); });
        return;
    }
    // Shared by the connected, error and timeout callbacks of one address, so only the first of
    // them counts; the shared_ptr keeps it alive for the timers.
    auto done = std::make_shared<std::vector<bool>>(addresses.size(), false);
    for (size_t i = 0; i < addresses.size(); ++i) {
        // An empty address or a port outside 1..65535 is reported free without opening a socket.
        if (addresses[i].empty() || port <= 0 || port > 65535) {
            QTimer::singleShot(0, this, [this, i, gen, done] {
                if (gen == generation_ && !(*done)[i]) {
                    (*done)[i] = true;
                    Done(i, false);
                }
            });
            continue;
        }
        auto* socket = new QTcpSocket(this);
        auto finish = [this, socket, i, gen, done](bool occupied) {
            if (gen != generation_ || (*done)[i])
                return;
            (*done)[i] = true;
            socket->abort();
            socket->deleteLater();
            Done(i, occupied);
        };
        // A connection that is accepted means something listens there, so it counts as occupied;
        // an error or the time-out counts as free.
        connect(socket, &QTcpSocket::connected, this, [finish] { finish(true); });
        connect(socket, &QTcpSocket::errorOccurred, this, [finish] { finish(false); });
        QTimer::singleShot(timeoutMs, this, [finish] { finish(false); });
        socket->connectToHost(QString::fromStdString(addresses[i]), static_cast<quint16>(port));
    }
}

void PortProbe::Done(size_t index, bool occupied)
{
    // pending_ counts the addresses not yet answered; Finished goes out after the last one.
    occupied_[index] = occupied;
    // Reported from the event loop, not from inside a socket's signal:
    // the listener may open a modal question.
    if (--pending_ == 0)
        QTimer::singleShot(0, this, [this, gen = generation_] {
            // A newer Start issued before this queued call runs drops the report.
            if (gen == generation_)
                emit Finished(occupied_);
        });
}

// ---- TfrmOptions ------------------------------------------------------------

TfrmOptions::TfrmOptions(QObject* parent) : QObject(parent), LocalAddresses(MachineLocalAddresses)
{
    WizardMode = false;
    // The start-up link begins in the program folder; UpdateStartupShortcut later sets its name
    // and target.
    slStartup.SetFileName(ProgramFolder() + "/");
    slStartup.SetShellFolder(TShellFolder::sfStartup);
    slStartup.SetLangType(TLangType::ltEnglish);
    // Rows marked invisible in the table start hidden; everything else is visible until
    // LoadOptionsForm decides otherwise.
    for (const OptionControl& c : OptionControls())
        if (!c.visible)
            hidden_[c.name] = true;
    LoadGroups();
}

TfrmOptions::~TfrmOptions() = default;

void TfrmOptions::LoadGroups()
{
    // Reread from the default group file, so GroupItems lists the group names in file order.
    groups_ = TUserGroups(TUserGroups::DefaultFileName());
    GroupItems.clear();
    for (int i = 0; i < groups_.Count(); ++i)
        GroupItems.push_back(groups_.GetGroup(i).Name);
}

std::string TfrmOptions::Text(const std::string& control) const
{
    // A control never filled reads as empty text, Checked as false and Position as 0, while
    // Visible and Enabled read as true until marked.
    auto it = texts_.find(control);
    return it == texts_.end() ? std::string() : it->second;
}

bool TfrmOptions::Checked(const std::string& control) const
{
    auto it = checks_.find(control);
    return it != checks_.end() && it->second;
}

int TfrmOptions::Position(const std::string& control) const
{
    auto it = positions_.find(control);
    return it == positions_.end() ? 0 : it->second;
}

bool TfrmOptions::Visible(const std::string& control) const
{
    auto it = hidden_.find(control);
    return it == hidden_.end() || !it->second;
}

bool TfrmOptions::Enabled(const std::string& control) const
{
    auto it = disabled_.find(control);
    return it == disabled_.end() || !it->second;
}

// The three needs are set only here or directly by a handler, cleared on load, and narrowed by
// SaveSteps to what actually changed.
void TfrmOptions::SetFlag(ChangeFlag f)
{
    switch (f) {
    case ChangeFlag::Restart: RestartNeeded = true; break;
    case ChangeFlag::StopStart: StopStartNeeded = true; break;
    case ChangeFlag::Reinit: ReinitNeeded = true; break;
    case ChangeFlag::None: break;
    }
}

// Throws for a name not in the table. For a slider or up-down, the position follows the text: a
// non-number keeps the old position, and a number is clamped. With a range of 1..10, typing "50"
// sets position 10 while the text stays "50".
void TfrmOptions::Edit(const std::string& control, const std::string& text)
{
    const OptionControl* c = FindOptionControl(control);
    if (!c)
        throw std::invalid_argument("no control " + control);
    texts_[control] = text;
    if (c->kind == K::Slider || c->kind == K::UpDown)
        positions_[control] = Clamp(*c, StrToIntDef(text, Position(control)));
    SetFlag(c->flag);
    // Any group field, the anonymous one included, re-evaluates the NT options panel.
    if (c->kind == K::GroupEdit)
        cbxGroupsChange();
}

void TfrmOptions::Click(const std::string& control)
{
    const OptionControl* c = FindOptionControl(control);
    if (!c || c->kind != K::Check)
        throw std::invalid_argument("no check box " + control);
    // The first click on a box never set checks it, since an absent entry reads as unchecked.
    checks_[control] = !Checked(control);
    SetFlag(c->flag);
    if (control == "cbxNTLogon")
        UpdateNTLogonControls();
}

void TfrmOptions::SetPosition(const std::string& control, int v)
{
    const OptionControl* c = FindOptionControl(control);
    if (!c || (c->kind != K::Slider && c->kind != K::UpDown))
        throw std::invalid_argument("no position control " + control);
    positions_[control] = Clamp(*c, v);
    // The text is rewritten to the clamped number, so Text and Position agree.
    texts_[control] = std::to_string(positions_[control]);
    SetFlag(c->flag);
}

void TfrmOptions::PutPosition(const std::string& control, int64_t v)
{
    // Clamped like a user's move, so a stored value outside the range shows at the nearer end.
    positions_[control] = Clamp(*FindOptionControl(control), v);
    Put(control, std::to_string(positions_[control]));
}

void TfrmOptions::LoadOptionsForm(int n)
{
    // The address choices are the wildcard first, then the machine's own addresses.
    const std::vector<std::string> local = LocalAddresses ? LocalAddresses() : std::vector<std::string>();
    AddressItems = local;
    AddressItems.insert(AddressItems.begin(), "0.0.0.0");

    profile_ = n;
    // A fresh object, so nothing from a previously loaded profile carries over.
    options_ = TFtpOptionsObject();
    // The wizard stores nothing before its save: not even the scrambled
    // form of a password that is still the shipped one.
    if (WizardMode)
        options_.ReadOptions(n);
    else
        options_.LoadOptions(n);
    const TFtpOptionsObject& o = options_;

    Put("edtFTPPort", std::to_string(o.Port));
    Put("edtFTPIP", o.Addr);
    Put("edtIdleTimeout", std::to_string(o.IdleTimeout));
    Put("edtUsersMainBranch", o.DefaultDirectory);
    PutChecked("cbxAllowAnonymous", o.Anonymous);
    Put("cbxAnonGroups", o.AnonymousGroup);
    Put("edtAnonymDir", o.AnonymousDirectory);
    PutChecked("cbxStartOnBoot", o.StartOnBoot);
    Put("memAnonymWriteDirs", BarsToLines(o.AnonymWriteDirs));
    Put("memAllowedIPs", BarsToLines(o.AllowedIps));
    Put("memDisAllowedIPs", BarsToLines(o.DisAllowedIps));
    PutChecked("cbxMultiConn", o.AllowMultipleLogins);
    Put("edtMaxClientConn", std::to_string(o.NumClientLogins));
    PutChecked("cbxPassive", o.AllowPASV);
    Put("edtSpeed", std::to_string(o.SpeedLimit));
    PutPosition("edtMaxConn", o.MaxConnections);
    PutChecked("cbxRemoteAdmin", o.RemoteAdmin);
    Put("edtAdminPort", std::to_string(o.AdminPort));
    Put("edtAdminIP", o.AdminAddr);
    Put("edtAdminLogin", o.AdminLogin);
    // Left empty when the stored password can't be read; FormOptions then keeps the stored text
    // unless something is typed.
    std::string password;
    try {
        password = o.GetAdminPassword();
    } catch (const std::exception&) {
        // Not hex: the stored value stays as it is unless a new one is typed.
    }
    Put("edtAdminPassword", password);
    PutChecked("cbxAdminChange", o.AdminCanChange);
    Put("edtSOEmail", o.SupervisorEmail);
    Put("edtSOName", o.SupervisorName);
    Put("edtSmtpServer", o.SmtpServer);
    Put("memAnonym", BarsToLines(o.MsgAnonym));
    Put("memAuthenticated", BarsToLines(o.MsgAuth));
    Put("memGoodbye", BarsToLines(o.Goodbye));
    PutChecked("cbxNTLogon", o.NTAllowLogon);
    Put("edtDomain", o.NTDomain);
    Put("edtHome", o.NTUserLocation);
    PutChecked("cbxDownload", o.NTCanRead);
    PutChecked("cbxUpload", o.NTCanWrite);
    PutChecked("cbxCreate", o.NTCanMkd);
    PutChecked("cbxRmd", o.NTCanRmd);
    PutChecked("cbxDelete", o.NTCanDele);
    PutChecked("cbxZip", o.NTCanZip);
    PutChecked("cbxUnzip", o.NTCanUnZip);
    PutChecked("cbxCopy", o.NTCanCopy);
    PutChecked("cbxExec", o.NTCanExec);
    PutChecked("cbxChangePass", o.NTCanChangePass);
    Put("edtQuota", std::to_string(o.NTQuota));

    SelectedNode = 0;
    // Under the service, the start-on-boot box is hidden and unchecked, and only then are the NT
    // logon box and group shown.
    const bool ntService = ReadGeneralRegistryBool("NTService");
    if (ntService) {
        PutChecked("cbxStartOnBoot", false);
        hidden_["cbxStartOnBoot"] = true;
    } else {
        hidden_["cbxStartOnBoot"] = false;
    }

    // Set after the groups are loaded, so cbxGroupsChange can look the name up.
    Put("cbxGroups", o.NTUserGroup);
    cbxGroupsChange();
    hidden_["LMDLabelFill1"] = true;
    UpdateNTLogonControls();

    hidden_["cbxNTLogon"] = !ntService;
    hidden_["gbxNTLogon"] = !ntService;
    if (!ntService) {
        lblNTNote = "ONLY the NT/2000 version of Pellom supports NT connectivity with the NT Domain user database.\n\n"
                    "This version may be downloaded from Pellom's page at:";
        hidden_["LMDLabelFill1"] = false;
    } else {
        lblNTNote = "Users of the domain are checked against the domain and get the rights set here. "
                    "They may not also exist in the user file.";
    }

    PutPosition("edtKeepLogs", o.KeepLogsDays);
    PutPosition("edtKeepMonthLogs", o.KeepMonthLogsDays);
    for (int i = 0; i < kSystemLogCount; ++i)
        PutChecked(kLogNames[i], o.SystemLogs[static_cast<size_t>(i)]);
    PutChecked("cbxAutoBann", o.BanningOn);
    PutChecked("cbxAutoKick", o.KickingOn);
    PutPosition("edtBanRetries", o.BanRetries);
    PutPosition("edtBanHours", o.BanHours);
    PutPosition("edtKickRetries", o.KickRetries);

    // What the form shows, as it would be stored: a save writes only the
    // keys that differ from it. The start-up switch counts against the file,
    // since the service hides it unchecked.
    shown_ = FormOptions();
    shown_.StartOnBoot = o.StartOnBoot;
    // InputRefusal skips any field whose text still equals the one kept here.
    loadedTexts_ = texts_;
    Saved = false;

    // Cleared last, so a freshly loaded form asks nothing of the server.
    RestartNeeded = StopStartNeeded = ReinitNeeded = false;
}

void TfrmOptions::cbxGroupsChange()
{
    // The panel is hidden only when the text matches a known group name, ignoring case, and that
    // group's Mode is non-zero; an unknown name leaves it visible.
    const std::string text = Text("cbxGroups");
    OptionsPanelVisible = true;
    for (const std::string& item : GroupItems)
        if (SameText(item, text)) {
            const TGroupItem* g = groups_.FindGroup(item);
            OptionsPanelVisible = !(g && g->Mode != 0);
            break;
        }
}

void TfrmOptions::UpdateNTLogonControls()
{
    const bool on = Checked("cbxNTLogon");
    // All the NT controls follow cbxNTLogon together: enabled when it is checked, disabled
    // otherwise.
    for (const char* name : kNTControls)
        disabled_[name] = !on;
}

void TfrmOptions::tvCategoriesChange(int node)
{
    // A node outside the page list leaves the selection as it was.
    if (node >= 0 && node < static_cast<int>(OptionPages().size()))
        SelectedNode = node;
}

void TfrmOptions::edtFTPIPEnter()
{
    ftpIPAtEntry_ = Text("edtFTPIP");
}

void TfrmOptions::edtFTPIPExit()
{
    // Nothing is asked for the wildcard or when the field left the way it entered.
    const std::string text = Text("edtFTPIP");
    if (text == "0.0.0.0" || text == ftpIPAtEntry_)
        return;
    const std::vector<std::string> local = LocalAddresses ? LocalAddresses() : std::vector<std::string>();
    if (std::find(local.begin(), local.end(), text) == local.end()) {
        if (!CurrentPrompter().AskYesNo("This IP Address is unknown on this computer...\n\n"
                                        "Do you still want to keep this address?"))
            Put("edtFTPIP", ftpIPAtEntry_); // the change event of the restore
    }
    // Also reached after the old address has been restored; when both addresses already agree, no
    // question is asked.
    if (Text("edtAdminIP") != Text("edtFTPIP")) {
        if (CurrentPrompter().AskYesNo("You have changed the IP of the FTP Server...\n\n"
                                       "Would you like to set the IP of the Remote Administrator to be the same ?"))
            Edit("edtAdminIP", Text("edtFTPIP"));
    }
}

void TfrmOptions::btnGroupsClick()
{
    // The editor may add, rename or remove groups, so the list and the panel are refreshed from
    // the file afterwards.
    ShowGroupEditor();
    LoadGroups();
    cbxGroupsChange();
}

void TfrmOptions::btnVariablesClick()
{
    VariablesShown = !VariablesShown;
}

void TfrmOptions::SpeedButton2Click()
{
    // Goes through Edit, so the reinit flag is set like a typed change.
    Edit("edtHome", "%%BaseDir%%/%%User%%");
}

std::string HelpDocumentPath()
{
    return HelpDocumentFile();
}

void ShowHelpDocument()
{
    const std::string local = HelpDocumentPath();
    std::error_code ec;
    if (std::filesystem::exists(local, ec))
        CurrentPrompter().OpenUrl("file://" + local);
    else
        CurrentPrompter().ShowMissingHelp(local);
}

void TfrmOptions::SpeedButton1Click()
{
    ShowHelpDocument();
}

void TfrmOptions::Label30Click()
{
    ReinitNeeded = true;
    // Toggled through PutChecked, not Click, so the table's StopStart flag is not set here; only
    // ReinitNeeded is.
    PutChecked("cbxAdminChange", !Checked("cbxAdminChange"));
}

void TfrmOptions::LMDLabelFill1Click()
{
    CurrentPrompter().OpenUrl(kMakerWebAddress);
}

std::vector<std::string> TfrmOptions::ProbeAddresses() const
{
    std::string list = Text("edtFTPIP");
    // The wildcard stands for every machine address, joined with ';' so they are split like a
    // typed list.
    if (list == "0.0.0.0") {
        list.clear();
        for (const std::string& a : LocalAddresses ? LocalAddresses() : std::vector<std::string>()) {
            if (!list.empty())
                list += ';';
            list += a;
        }
    }
    std::vector<std::string> out;
    const int n = std::max(1, CountFields(list, ';'));
    for (int i = 1; i <= n; ++i)
        out.push_back(GetField(list, i, ';'));
    return out;
}

void TfrmOptions::SaveOptionsFormAsync(std::function<void(const std::string& error)> done)
{
    auto save = [this, done] {
        // Error text is empty on success; saving_ is cleared before done runs, so done may start
        // another save.
        std::string error;
        try {
            SaveOptionsForm();
        } catch (const std::exception& e) {
            error = e.what();
        }
        saving_ = false;
        if (done)
            done(error);
    };
    // A second call while a save is pending returns without calling its done.
    if (saving_)
        return; // a save is already on its way
    if (const std::string why = InputRefusal(); !why.empty()) {
        if (done)
            done(why); // before any probe: nothing is stored
        return;
    }
    saving_ = true;
    // Outside the wizard, the ports are not probed and the save runs at once.
    if (!WizardMode) {
        save();
        return;
    }
    const std::vector<std::string> addresses = ProbeAddresses();
    const std::string portText = Text("edtFTPPort");
    // Port text that is no number probes the profile's default port.
    const long long port = StrToIntDef(portText, DefaultOptions(profile_).Port);
    if (!probe_)
        probe_ = new PortProbe(this);
    // Drops the previous save's connection, so one Finished never runs two handlers.
    probe_->disconnect(this);
    // Each occupied address is shown in turn. Unless "later" is chosen, the save ends with "ERR"
    // and nothing is stored.
    connect(probe_, &PortProbe::Finished, this, [this, addresses, portText, done, save](std::vector<bool> occupied) {
        probe_->disconnect(this);
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (!occupied[i])
                continue;
            TfrmPortOccupied form;
            form.lblMessage = "There is already an FTP Service running on " + addresses[i] + " port " + portText +
                              ".\n\nPlease shut down the running FTP service before continuing or select the "
                              "option to do this later...\n\nAs an alternative, you might want to consider "
                              "using either another IP address or another Port number.";
            CurrentPrompter().RunPortOccupiedForm(form);
            if (!form.rbLater) {
                saving_ = false;
                if (done)
                    done("ERR");
                return;
            }
        }
        save();
    });
    // All addresses are probed at once, each with its own ProbeTimeoutMs limit.
    probe_->Start(addresses, port, ProbeTimeoutMs);
}

void TfrmOptions::SaveOptionsForm()
{
    // The synchronous path checks the same way, but throws EInvalidInput instead of passing the
    // text on.
    if (const std::string why = InputRefusal(); !why.empty())
        throw EInvalidInput(why);
    SaveSteps();
}

std::string TfrmOptions::InputRefusal() const
{
    // The typed number fields; the sliders and up-downs can't leave their
    // ranges.
    for (const OptionControl& c : OptionControls()) {
        // Controls without an option have no range, and sliders and up-downs are already clamped.
        if (!c.option || c.kind == K::Slider || c.kind == K::UpDown)
            continue;
        const std::string text = Text(c.name);
        // Only what was typed here: a value another program stored stays.
        if (auto it = loadedTexts_.find(c.name); it != loadedTexts_.end() && it->second == text)
            continue;
        const std::optional<TOptionRange> range = OptionRange(c.option);
        if (!range)
            continue;
        // The caption names the field in the message, without its colon: "FTP port:" becomes "FTP
        // port".
        std::string field = c.caption;
        if (!field.empty() && field.back() == ':')
            field.pop_back();
        try {
            NumberInput(field, text, range->Low, range->High);
        } catch (const EInvalidInput& e) {
            return e.what();
        }
    }
    return {};
}

TFtpOptionsObject TfrmOptions::FormOptions() const
{
    // Text that is no number (typing refused before a save) reads as the default.
    const TFtpOptionsObject defaults = DefaultOptions(profile_);
    // Starts from the loaded object, so options with no control keep their loaded values.
    TFtpOptionsObject o = options_;

    o.Port = StrToIntDef(Text("edtFTPPort"), defaults.Port);
    o.Addr = Text("edtFTPIP");
    o.IdleTimeout = StrToIntDef(Text("edtIdleTimeout"), defaults.IdleTimeout);
    o.Anonymous = Checked("cbxAllowAnonymous");
    o.StartOnBoot = Checked("cbxStartOnBoot");

    o.AllowedIps = LinesToBars(Text("memAllowedIPs"));
    o.DisAllowedIps = LinesToBars(Text("memDisAllowedIPs"));
    o.AllowMultipleLogins = Checked("cbxMultiConn");
    o.AllowPASV = Checked("cbxPassive");
    o.NumClientLogins = StrToIntDef(Text("edtMaxClientConn"), defaults.NumClientLogins);
    o.RemoteAdmin = Checked("cbxRemoteAdmin");
    o.AdminPort = StrToIntDef(Text("edtAdminPort"), defaults.AdminPort);
    o.AdminLogin = Text("edtAdminLogin");
    o.AdminAddr = Text("edtAdminIP");
    // Scrambled again only when it changed, so an untouched form writes
    // back the very text it read.
    std::string oldPassword;
    bool readable = true;
    try {
        oldPassword = options_.GetAdminPassword();
    } catch (const std::exception&) {
        readable = false;
    }
    const std::string password = Text("edtAdminPassword");
    // An unreadable stored password shows as empty: an empty field keeps the stored text, and
    // anything typed replaces it.
    if (password != oldPassword || (!readable && !password.empty()))
        o.SetAdminPassword(password);
    o.SupervisorEmail = Text("edtSOEmail");
    o.SupervisorName = Text("edtSOName");
    o.SmtpServer = Text("edtSmtpServer");
    o.AdminCanChange = Checked("cbxAdminChange");

    o.AnonymWriteDirs = LinesToBars(Text("memAnonymWriteDirs"));
    o.MsgAnonym = LinesToBars(Text("memAnonym"));
    o.MsgAuth = LinesToBars(Text("memAuthenticated"));
    o.Goodbye = LinesToBars(Text("memGoodbye"));

    // Sliders and up-downs are stored from their clamped positions, not their text.
    o.MaxConnections = Position("edtMaxConn");
    o.SpeedLimit = StrToIntDef(Text("edtSpeed"), defaults.SpeedLimit);
    o.AnonymousDirectory = StripQuotes(Text("edtAnonymDir"));
    o.DefaultDirectory = StripQuotes(Text("edtUsersMainBranch"));

    o.NTDomain = Text("edtDomain");
    o.NTCanRead = Checked("cbxDownload");
    o.NTCanWrite = Checked("cbxUpload");
    o.NTCanMkd = Checked("cbxCreate");
    o.NTCanRmd = Checked("cbxRmd");
    o.NTCanDele = Checked("cbxDelete");
    o.NTCanZip = Checked("cbxZip");
    o.NTCanUnZip = Checked("cbxUnzip");
    o.NTCanCopy = Checked("cbxCopy");
    o.NTCanExec = Checked("cbxExec");
    o.NTCanChangePass = Checked("cbxChangePass");
    o.NTUserLocation = StripQuotes(Text("edtHome"));
    o.NTQuota = StrToIntDef(Text("edtQuota"), defaults.NTQuota);
    o.NTAllowLogon = Checked("cbxNTLogon");
    o.NTUserGroup = Text("cbxGroups");
    o.AnonymousGroup = Text("cbxAnonGroups");

    o.BanningOn = Checked("cbxAutoBann");
    o.KeepLogsDays = Position("edtKeepLogs");
    o.KeepMonthLogsDays = Position("edtKeepMonthLogs");
    for (int i = 0; i < kSystemLogCount; ++i)
        o.SystemLogs[static_cast<size_t>(i)] = Checked(kLogNames[i]);
    o.BanRetries = Position("edtBanRetries");
    o.BanHours = Position("edtBanHours");
    o.KickingOn = Checked("cbxAutoKick");
    o.KickRetries = Position("edtKickRetries");
    return o;
}

void TfrmOptions::SaveSteps()
{
    const int n = profile_;
    const TFtpOptionsObject o = FormOptions();

    const std::string writeDirs = o.AnonymWriteDirs;
    // The write folders are stored bar-separated; each missing one given as a full path is created
    // together with its parents.
    for (int i = 1, lines = CountFields(writeDirs, '|'); i <= lines; ++i) {
        const std::string dir = GetField(writeDirs, i, '|');
        // Only full paths: a relative one would land wherever this program runs.
        if (!dir.empty() && dir[0] == '/' && !IsFolder(dir))
            ForceDirectoriesEx(dir, true);
    }
    for (const std::string& dir : {o.AnonymousDirectory, o.DefaultDirectory})
        if (!dir.empty() && !IsFolder(dir)) {
            CreateFolders(dir, false); // one level; a failure is no reason not to save
        }

    // What the running server must do follows what changed, not what was
    // typed: a port typed over with the same number, or a switch clicked
    // and clicked back, asks for no restart.
    const bool addressChanged = o.Port != shown_.Port || o.AdminPort != shown_.AdminPort || o.Addr != shown_.Addr ||
                                o.AdminAddr != shown_.AdminAddr;
    const bool switchesChanged = o.RemoteAdmin != shown_.RemoteAdmin || o.AdminCanChange != shown_.AdminCanChange;
    // A port typed from 21 to 2121 and back to 21 set RestartNeeded through Edit, but
    // addressChanged is false, so it is cleared. Any address change asks for a stop and start even
    // when no stop-start control was touched.
    RestartNeeded = RestartNeeded && addressChanged;
    StopStartNeeded = addressChanged || (StopStartNeeded && switchesChanged);

    // Only what was edited here is written: a key that another program
    // (the web administration, a script) set since the page was loaded
    // keeps its value; one edited here too is refused, nothing stored.
    o.SaveChangedOptions(n, shown_, [&] {
        // Throwing here leaves SaveSteps before Saved, options_ and shown_ are updated, so the
        // form still compares against the load.
        if (const std::string key = o.ConflictingKey(n, shown_); !key.empty())
            throw std::runtime_error("The option " + key +
                                     " was changed by another program while this page was open, and here too: "
                                     "nothing was stored. Open the page again to see the newer values.");
        if (std::string taken = PortTakenBy(n, shown_, o); !taken.empty())
            throw std::runtime_error(taken);
    });
    Saved = true;
    options_ = o;

    // The options are stored first: a start-up entry that can't be written
    // is reported without losing the edits.
    bool startOnBoot = o.StartOnBoot;
    // When the box was not changed, the entry follows the value now in the file, and is removed
    // when the box is hidden, as under the service.
    if (o.StartOnBoot == shown_.StartOnBoot) {
        TFtpOptionsObject now;
        now.ReadOptions(n);
        startOnBoot = now.StartOnBoot && Visible("cbxStartOnBoot");
    }
    // A later save of the same form (the wizard's) starts from what this
    // one stored, not from the load: its own write is nobody else's change.
    shown_ = o;
    try {
        // Any failure is reported as a start-up entry error, since the options are already stored
        // at this point.
        UpdateStartupShortcut(startOnBoot);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("The options were saved, but the start-up entry of the server "
                                             "could not be updated: ") +
                                 e.what());
    }
}

std::string TfrmOptions::StartupEntryPath() const
{
    // A copy, so the member link's file name is left alone. A name ending in ".lnk" comes back
    // ending in ".desktop".
    TPBShellLink link = slStartup;
    link.SetFileName(kStartupLinkName);
    std::string path = link.FileName();
    return path.substr(0, path.size() - 4) + ".desktop";
}

void TfrmOptions::UpdateStartupShortcut(bool startOnBoot)
{
    // Target and description are reset on each call, so the entry always points at the current
    // server program.
    slStartup.Arguments.clear();
    slStartup.Target = ServerProgramLocation();
    slStartup.SetFileName(kStartupLinkName);
    slStartup.Description = "Pellom FTP Server v.5";
    const std::string entry = StartupEntryPath();
    std::error_code ec;
    if (startOnBoot) {
        std::filesystem::create_directories(std::filesystem::path(entry).parent_path(), ec);
        // A settings folder and a message port chosen through the
        // environment go with the entry: the session that starts it doesn't
        // have those variables.
        std::vector<std::string> env;
        // The entry carries the settings folder actually in use, not the raw variable, and only
        // when that variable was set and not empty.
        if (const char* windir = std::getenv("PELLOM_WINDIR"); windir && *windir)
            env.push_back("PELLOM_WINDIR=" + SettingsFolder());
        if (const std::optional<int> port = MessagePortOverride())
            env.push_back("PELLOM_MESSAGE_PORT=" + std::to_string(*port));
        if (!env.empty()) {
            // With variables to pass, the entry runs env with those assignments and then the
            // server program as its last argument.
            env.push_back(slStartup.Target);
            WriteDesktopEntry(entry, slStartup.Description, slStartup.Description, "env", env);
        } else {
            WriteDesktopEntry(entry, slStartup.Description, slStartup.Description, slStartup.Target, {});
        }
    } else {
        // Removing an entry that does not exist sets no error, so turning the switch off twice
        // does not throw.
        std::filesystem::remove(entry, ec);
        if (ec)
            throw std::runtime_error("Unable to remove " + entry + ": " + ec.message());
    }
}

} // namespace pellom
