#include "lvftpcfg/servermain.h"

#include "common/messageport.h"
#include "common/profile_options.h"
#include "common/users.h"
#include "lvftpcfg/activesessions.h"
#include "lvftpcfg/background.h"
#include "lvftpcfg/events.h"
#include "lvftpcfg/groupeditor.h"
#include "lvftpcfg/mainflags.h"
#include "lvftpcfg/options.h"
#include "lvftpcfg/plugins.h"
#include "lvftpcfg/profiles.h"
#include "lvftpcfg/prompter.h"
#include "lvftpcfg/servercontrol.h"
#include "lvftpcfg/users.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <algorithm>

namespace pellom {

const std::array<const char*, TfrmServerMain::pgCount> TfrmServerMain::PageCaptions = {
    "Control", "Users", "Options", "Open Sessions", "Profiles", "Log utility", "Events", "Plug-in"};
const std::array<const char*, TfrmServerMain::pgCount> TfrmServerMain::MenuCaptions = {
    "&Control board", "&User database", "Server &Options", "&Open Sessions",
    "Profiles",       "Log utility",    "System Events",   "Plug-in"};

namespace {
// The window whose handler the group editor calls.
TfrmServerMain* g_groupsHandlerOwner = nullptr;
} // namespace

CfgCommandLine ParseCfgCommandLine(const std::vector<std::string>& args)
{
    CfgCommandLine c;
    if (args.empty())
        return c;
    const std::string& a = args[0];
    if (a == "/delay") {
        c.Delay = true;
    } else if (a.size() >= 2 && a[0] == '/' && AsciiLowerChar(a[1]) == 'p') {
        const std::string rest = a.substr(2);
        c.Profile = static_cast<int>(ParseInteger(rest, IntegerSyntax{.maxDigits = 9}).value_or(1));
    }
    return c;
}

TfrmServerMain::TfrmServerMain(QObject* parent) : QObject(parent)
{
    OwnFolder = ProgramFolder();
    Launch = [](const std::string& program, const std::vector<std::string>& args) {
        QStringList list;
        for (const std::string& a : args)
            list << QString::fromStdString(a);
        return QProcess::startDetached(QString::fromStdString(program), list);
    };
    // The group editor opens from the menu, the Options page and the Users
    // page: every profile of the running server reads the groups again.
    g_groupsHandlerOwner = this;
    SetGroupsChangedHandler([this] {
        if (control_)
            control_->ReinitializeAll(NumServers);
    });
}

TfrmServerMain::~TfrmServerMain()
{
    // Only its own: a window made after it has put its own in place.
    if (g_groupsHandlerOwner == this) {
        g_groupsHandlerOwner = nullptr;
        SetGroupsChangedHandler({});
    }
}

bool TfrmServerMain::Idle() const
{
    return BackgroundWorkCount() == 0 && *operations_ == 0 && !removing_ &&
           (!control_ || control_->PendingCommands() == 0);
}

std::shared_ptr<void> TfrmServerMain::BeginOperation()
{
    ++*operations_;
    return std::shared_ptr<void>(nullptr, [ops = operations_](void*) { --*ops; });
}

TProfileState ProfileStateOf(const TServerReply& reply)
{
    switch (reply.kind) {
    case TServerReply::NotRunning: return TProfileState::NotRunning;
    case TServerReply::NoAnswer: return TProfileState::NoAnswer;
    case TServerReply::Answered: break;
    }
    if (reply.Line.empty())
        return TProfileState::NoSuchProfile;
    // Every yes-or-no question of the suite takes any other line as yes.
    return reply.Line == "answerno" ? TProfileState::Inactive : TProfileState::Active;
}

TServerState ServerStateOf(const TServerReply& reply)
{
    switch (reply.kind) {
    case TServerReply::Answered: return TServerState::Running;
    case TServerReply::NotRunning: return TServerState::NotRunning;
    case TServerReply::NoAnswer: break;
    }
    return TServerState::NoAnswer;
}

void TfrmServerMain::FormCreate()
{
    try {
        UpgradeUserServerLists("4800");
    } catch (const std::exception&) {
        // the defaults stay
    }
    ServerDataChanged = false;
}

void TfrmServerMain::AskProfileState(int profile, std::function<void(TProfileState)> done, QObject* context)
{
    ExchangeWithServerAsync(context ? context : this, Target,
                            MessageRequest(kStateQuestion, profile, "AreYouActive?"),
                            [done](TServerReply reply) { done(ProfileStateOf(reply)); });
}

void TfrmServerMain::AskServerState(std::function<void(TServerState)> done, QObject* context)
{
    ExchangeWithServerAsync(context ? context : this, Target, MessageRequest(kStateQuestion, 1, "AreYouThere?"),
                            [done](TServerReply reply) { done(ServerStateOf(reply)); });
}

void TfrmServerMain::IsProfileActive(int profile, std::function<void(bool)> done, QObject* context)
{
    AskProfileState(profile, [done](TProfileState s) { done(s == TProfileState::Active); }, context);
}

void TfrmServerMain::IsServerRunning(std::function<void(bool)> done, QObject* context)
{
    AskServerState([done](TServerState s) { done(s == TServerState::Running); }, context);
}

bool TfrmServerMain::StartServerProgram()
{
    return Launch && Launch(OwnFolder + "/LvFTPSrv", {});
}

void TfrmServerMain::LoadProfileCombo()
{
    bool capped = false;
    NumServers = ConfiguredProfileCount(&capped);
    if (capped && !capNoted_) {
        capNoted_ = true;
        CurrentPrompter().ShowError(ProfileCapNote());
    }
    ProfileItems.clear();
    for (int n = 1; n <= NumServers; ++n) {
        TFtpOptionsObject o;
        o.LoadOptions(n);
        ProfileItems.push_back("<" + std::to_string(n) + "> " + o.ServerName + " on " + o.Addr + ":" +
                               std::to_string(o.Port));
    }
    ProfileIndex = 0;
    emit ProfilesChanged();
    if (control_)
        cbxProfilesChange(0);
}

void TfrmServerMain::FormShow(const CfgCommandLine& cmd)
{
    try {
        // 0600: the file holds the administrator passwords; a rewrite takes
        // wider bits away.
        IniFile(ProfilesFileName(), 0600).WriteString("GeneralRegistry", "ConfigLocation", OwnFolder + "/LvFTPCfg");
    } catch (const std::exception&) {
        // a read-only settings folder: nothing else depends on it here
    }
    LoadProfileCombo();
    // The control page is there from the start; nothing is entered before
    // the profiles are known.
    control_ = std::make_unique<TfrmServerControl>(*this);
    page_ = -1;
    SelectPage(pgControl);

    auto probe = [this, cmd] {
        AskServerState([this, cmd](TServerState state) {
            // Only a server that is surely not there is offered to start: one
            // that did not answer may be busy, and a second one would not
            // get its sockets.
            if (state != TServerState::NotRunning || !CurrentPrompter().AskYesNo(kAskStartServer)) {
                FinishStartup(cmd);
                return;
            }
            StartServerProgram();
            startupCmd_ = cmd;
            ProbeAfterStart(0);
        });
    };
    if (cmd.Delay)
        QTimer::singleShot(2000, this, probe);
    else
        probe();
}

void TfrmServerMain::ProbeAfterStart(int round)
{
    const CfgCommandLine cmd = startupCmd_;
    if (round >= 11) {
        FinishStartup(cmd); // nothing is said when it still does not answer
        return;
    }
    IsServerRunning([this, round, cmd](bool running) {
        if (running)
            FinishStartup(cmd);
        else
            QTimer::singleShot(ProbeIntervalMs, this, [this, round] { ProbeAfterStart(round + 1); });
    });
}

void TfrmServerMain::FinishStartup(const CfgCommandLine& cmd)
{
    auto finish = [this] {
        startupDone_ = true;
        emit StartupFinished();
    };
    if (cmd.Profile >= 1 && cmd.Profile <= NumServers && cmd.Profile - 1 != ProfileIndex) {
        cbxProfilesChange(cmd.Profile - 1);
        // The state question of the change answers before StartupFinished.
        IsProfileActive(ChosenProfile(), [finish](bool) { finish(); });
        return;
    }
    if (control_)
        control_->RefreshState(finish);
    else
        finish();
}

void TfrmServerMain::Tell(int profile, const std::string& command, std::function<void(bool ok)> done)
{
    if (!control_) {
        if (done)
            done(false);
        return;
    }
    control_->SendServerCommand(profile, command, [this, profile, command, done, op = BeginOperation()](bool ok) {
        if (!ok && control_) {
            // The buttons follow what the server says now.
            control_->StatusText = "The server did not confirm the command \"" + command + "\".";
            control_->RefreshState();
        }
        if (done) {
            done(ok);
            return;
        }
        // Nobody else tells: what was stored is not in use until the server takes it.
        if (!ok)
            CurrentPrompter().ShowError("The server did not confirm \"" + command + "\" for profile " +
                                        std::to_string(profile) +
                                        ": what was stored is kept, but the running server may not use it yet. "
                                        "Use Restart on the Control page once the server answers.");
    });
}

void TfrmServerMain::Reinit(int profile)
{
    Tell(profile, "reinitialize");
}

void TfrmServerMain::StopStart(int profile)
{
    if (!control_)
        return;
    auto op = BeginOperation();
    Tell(profile, "stopit", [this, profile, op](bool stopped) {
        QTimer::singleShot(1000, this, [this, profile, op, stopped] {
            Tell(profile, "startit", [this, profile, op, stopped](bool started) {
                if (control_)
                    control_->RefreshState();
                if (!stopped || !started)
                    CurrentPrompter().ShowError("The server did not confirm that profile " + std::to_string(profile) +
                                                " was stopped and started again: the changed options may not be in "
                                                "use yet. Look at the Control page.");
            });
        });
    });
}

bool TfrmServerMain::LeaveOptions(bool closing)
{
    // Input the save would refuse keeps the page, with the edits.
    if (const std::string why = options_->InputRefusal(); !why.empty()) {
        CurrentPrompter().ShowError(why);
        return false;
    }
    const int profile = options_->ProfileNumber();
    emit PageLeaving(pgOptions);
    std::unique_ptr<TfrmOptions> form = std::move(options_);
    try {
        form->SaveOptionsForm();
    } catch (const std::exception& e) {
        CurrentPrompter().ShowError(e.what());
        // Options that were stored still reach the server.
        if (!form->Saved)
            return true;
    }
    if (!control_)
        return true;
    if (form->RestartNeeded) {
        if (CurrentPrompter().AskYesNo(kAskRestart))
            control_->btnRestartClick([this, op = BeginOperation()] {
                if (control_ && !control_->RestartTookEffect)
                    CurrentPrompter().ShowError(kOptionsNotInUse);
            });
    } else if (form->StopStartNeeded) {
        if (CurrentPrompter().AskYesNo(closing ? kAskStopStartOnClose : kAskStopStart))
            StopStart(profile);
    } else if (form->ReinitNeeded) {
        Reinit(profile);
    }
    return true;
}

bool TfrmServerMain::LeavePage(int page, bool closing)
{
    if (page < 0)
        return true;
    if (page == pgOptions)
        return !options_ || LeaveOptions(closing);
    // What the page stored belongs to the profile it was entered for: the
    // one chosen until a profile change has left it.
    const int n = ChosenProfile();
    emit PageLeaving(page);
    switch (page) {
    case pgControl:
        if (control_)
            control_->SetPageVisible(false);
        break;
    case pgUsers:
        if (users_) {
            users_->DoneEditor();
            if (users_->GroupEditorOpened)
                ServerDataChanged = true;
            users_.reset();
            if (!closing && ServerDataChanged)
                Reinit(n);
        }
        break;
    case pgEvents:
        if (events_) {
            try {
                events_->SaveEventPage();
            } catch (const std::exception& e) {
                CurrentPrompter().ShowError(e.what());
            }
            events_.reset();
            if (closing || ServerDataChanged)
                Reinit(n);
        }
        break;
    case pgPlugins:
        if (plugins_) {
            try {
                plugins_->SavePluginPage();
            } catch (const std::exception& e) {
                CurrentPrompter().ShowError(e.what());
            }
            plugins_.reset();
            Reinit(n);
        }
        break;
    case pgSessions: sessions_.reset(); break;
    case pgProfiles: profiles_.reset(); break;
    case pgLogs: logs_ = false; break;
    }
    return true;
}

void TfrmServerMain::EnterPage(int page)
{
    const int n = ChosenProfile();
    switch (page) {
    case pgControl:
        if (control_) {
            control_->SetPageVisible(true);
            control_->RefreshState();
        }
        break;
    case pgUsers:
        users_ = std::make_unique<TfrmUsers>();
        users_->InitEditor();
        users_->LoadUserList();
        break;
    case pgOptions:
        options_ = std::make_unique<TfrmOptions>();
        options_->LoadOptionsForm(n);
        break;
    case pgSessions:
        sessions_ = std::make_unique<TfrmActiveSessions>(*this);
        sessions_->SetProfile(n);
        break;
    case pgProfiles: {
        profiles_ = std::make_unique<TfrmProfiles>();
        // These run inside the page's own handlers: queued, so the page is
        // not torn down under them.
        profiles_->AddProfileToCombo = [this](const std::string&) {
            QTimer::singleShot(0, this, [this] {
                LoadProfileCombo();
                cbxProfilesChange(int(ProfileItems.size()) - 1);
            });
        };
        profiles_->LoadProfileCombo = [this] { QTimer::singleShot(0, this, [this] { LoadProfileCombo(); }); };
        profiles_->SetProfileComboIndex = [this](int i) {
            if (i >= 0 && i < int(ProfileItems.size())) {
                ProfileIndex = i;
                emit ProfileIndexChanged();
            }
        };
        profiles_->OpenOptionsPage = [this] { QTimer::singleShot(0, this, [this] { SelectPage(pgOptions); }); };
        profiles_->OpenControlPage = [this] { QTimer::singleShot(0, this, [this] { SelectPage(pgControl); }); };
        // Its question comes after the server's answer, never inside the page's handler.
        profiles_->RemoveProfile = [this](int n) { RemoveProfile(n); };
        profiles_->InitPage();
        break;
    }
    case pgLogs: logs_ = true; break;
    case pgEvents:
        events_ = std::make_unique<TfrmEvents>();
        events_->InitPage(n);
        break;
    case pgPlugins:
        plugins_ = std::make_unique<TfrmPlugins>();
        plugins_->InitPage(n);
        break;
    }
}

void TfrmServerMain::SelectPage(int page)
{
    if (page < 0 || page >= pgCount)
        return;
    if (!LeavePage(page_, false)) {
        emit PageChanged(page_); // the page stays: the window shows it again
        return;
    }
    ServerDataChanged = false;
    page_ = page;
    try {
        EnterPage(page);
    } catch (const std::exception& e) {
        CurrentPrompter().ShowError(e.what());
    }
    emit PageChanged(page);
}

void TfrmServerMain::cbxProfilesChange(int index)
{
    if (index < 0 || index >= int(ProfileItems.size()))
        return;
    // The Options, Events and Plug-in pages follow the profile: what they
    // hold of the profile left is stored and told to the server as when
    // the page is left, before the profile changes.
    const bool follows = page_ == pgOptions || page_ == pgEvents || page_ == pgPlugins;
    if (follows && !LeavePage(page_, false)) {
        emit ProfileIndexChanged(); // the combo shows the profile kept
        return;
    }
    ServerDataChanged = false;
    ProfileIndex = index;
    emit ProfileIndexChanged();
    if (control_) {
        control_->ProfileChanged();
        control_->RefreshState();
    }
    if (!follows)
        return;
    try {
        EnterPage(page_);
    } catch (const std::exception& e) {
        CurrentPrompter().ShowError(e.what());
    }
    emit PageChanged(page_);
}

void TfrmServerMain::OpenGroupEditor()
{
    ShowGroupEditor();
}

std::string TfrmServerMain::CloseRefusal() const
{
    if (page_ == pgOptions && options_)
        return options_->InputRefusal();
    return {};
}

bool TfrmServerMain::FormClose()
{
    if (const std::string why = CloseRefusal(); !why.empty()) {
        CurrentPrompter().ShowError(why);
        return false;
    }
    // Users: no re-initialisation; Events and Plug-in always; Options as
    // when the page is left.
    if (page_ == pgUsers && users_) {
        emit PageLeaving(pgUsers);
        users_->DoneEditor();
        users_.reset();
    } else if (!LeavePage(page_, true)) {
        return false;
    }
    if (control_)
        control_->SetPageVisible(false);
    page_ = -1;
    QTimer::singleShot(0, this, &TfrmServerMain::CloseWhenIdle);
    return true;
}

void TfrmServerMain::ShowRemovalStatus(const std::string& text)
{
    if (!profiles_)
        return;
    profiles_->StatusText = text;
    if (profiles_->OnChanged)
        profiles_->OnChanged();
}

void TfrmServerMain::EndRemoval()
{
    removing_ = false;
    ShowRemovalStatus({});
}

void TfrmServerMain::RemoveProfile(int n)
{
    if (removing_) {
        CurrentPrompter().ShowError(kRemovalUnderWay);
        return;
    }
    removing_ = true;
    const std::string line = RemovalQuestionLine(n, n <= int(profiles_->lvProfiles.size())
                                                        ? profiles_->lvProfiles[size_t(n - 1)].name
                                                        : std::string());
    ShowRemovalStatus("Waiting for the server's answer before profile " + std::to_string(n) + " is removed...");
    auto op = BeginOperation();
    AskServerState([this, n, line, page = profiles_.get(), op](TServerState state) {
        // Asked for one profile on one page: once the page was left (the
        // program closing too) or another profile selected, nobody waits
        // for the question any more.
        if (!profiles_ || profiles_.get() != page || page_ != pgProfiles || profiles_->SelectedNumber() != n) {
            EndRemoval();
            return;
        }
        if (state == TServerState::NoAnswer) {
            EndRemoval();
            CurrentPrompter().ShowError(kRemovalNoAnswer);
            return;
        }
        // The renumbered files take effect only with a restart: said before.
        const bool running = state == TServerState::Running;
        const std::string question =
            std::string(kAskRemoveProfile) + "\r" + line +
            (running ? "\r\rThe running server will be restarted to take the change: all its current sessions "
                       "will be disconnected."
                     : "");
        ShowRemovalStatus({}); // the user's turn, not the server's
        if (!CurrentPrompter().AskYesNo(question)) {
            EndRemoval();
            return;
        }
        ShowRemovalStatus("Waiting for the server before profile " + std::to_string(n) + " is removed...");
        RemoveAfterQuestion(n, state, op);
    });
}

void TfrmServerMain::RemoveAfterQuestion(int n, TServerState asked, std::shared_ptr<void> op)
{
    // The question may have stood for a while: what it said must still hold.
    AskServerState([this, n, asked, op](TServerState now) {
        if (now == TServerState::NoAnswer) {
            AbandonRemoval(kRemovalNoAnswer, {}, op);
            return;
        }
        if (now != asked) {
            AbandonRemoval(now == TServerState::Running
                               ? "The server was started while the question was shown, so the profile was not "
                                 "removed. Remove it again: the running server will be stopped and restarted for it."
                               : "The server ended while the question was shown, so the profile was not removed. "
                                 "Remove it again.",
                           {}, op);
            return;
        }
        if (now == TServerState::Running)
            StopForRemoval(n, n, {}, op);
        else
            FinishRemoval(n, false, {}, op);
    });
}

void TfrmServerMain::StopForRemoval(int n, int m, std::vector<int> stopped, std::shared_ptr<void> op)
{
    // Every profile whose number changes stops serving before the user file
    // is renumbered: until the restart it would still count by the old
    // numbers (an account of old profile m+1 let in on m). The running
    // server's profiles are numbered from 1 without gaps: the first it
    // doesn't have ends the round; past the file's count, so does the first
    // that serves nothing.
    if (m > kMaxProfiles) {
        AbandonRemoval("The running server has more profiles than this program handles, so the profile was not "
                       "removed.",
                       std::move(stopped), op);
        return;
    }
    AskProfileState(m, [this, n, m, stopped, op](TProfileState state) mutable {
        const std::string number = std::to_string(m);
        switch (state) {
        case TProfileState::NoSuchProfile:
            FinishRemoval(n, true, stopped, op);
            return;
        case TProfileState::NotRunning:
        case TProfileState::NoAnswer:
            // No answer is no "no such profile": that profile may well serve.
            AbandonRemoval("The server did not answer whether profile " + number +
                               " is active, so the profile was not removed.",
                           std::move(stopped), op);
            return;
        case TProfileState::Inactive:
            // It serves nothing; left as it is, also when the removal fails.
            if (m > NumServers)
                FinishRemoval(n, true, stopped, op);
            else
                StopForRemoval(n, m + 1, std::move(stopped), op);
            return;
        case TProfileState::Active: break;
        }
        if (!control_) {
            AbandonRemoval("The profile was not removed.", std::move(stopped), op);
            return;
        }
        control_->SendServerCommandFor(m, "stopit", [this, n, m, number, stopped, op](const TServerReply& reply) mutable {
            if (reply.answered() && reply.Line == "-OK") {
                stopped.push_back(m);
                StopForRemoval(n, m + 1, std::move(stopped), op);
                return;
            }
            // A stop whose answer never came may still have happened: it is
            // started again with the others. A refused one left it serving.
            if (!reply.answered())
                stopped.push_back(m);
            AbandonRemoval(reply.answered() ? "The server refused to stop profile " + number +
                                                  ", so the profile was not removed."
                                            : "The server did not confirm that profile " + number +
                                                  " stopped, so the profile was not removed.",
                           std::move(stopped), op);
        });
    });
}

void TfrmServerMain::AbandonRemoval(const std::string& why, std::vector<int> toStart, std::shared_ptr<void> op)
{
    // Nothing was renumbered: the profiles stopped for it serve again.
    auto left = std::make_shared<size_t>(toStart.size());
    auto failed = std::make_shared<std::vector<int>>();
    auto finish = [this, why, failed, op] {
        EndRemoval();
        std::string text = why;
        if (!failed->empty()) {
            std::string list;
            for (int f : *failed)
                list += (list.empty() ? "" : ", ") + std::to_string(f);
            text += "\r\rProfile " + list + " did not confirm its start: start " +
                    (failed->size() == 1 ? "it" : "them") + " on the Control page.";
        }
        if (control_)
            control_->RefreshState();
        CurrentPrompter().ShowError(text);
    };
    if (toStart.empty()) {
        finish();
        return;
    }
    for (int s : toStart)
        Tell(s, "startit", [s, left, failed, finish](bool ok) {
            if (!ok)
                failed->push_back(s);
            if (--*left == 0) {
                std::sort(failed->begin(), failed->end());
                finish();
            }
        });
}

void TfrmServerMain::FinishRemoval(int n, bool serverRunning, const std::vector<int>& stopped,
                                   std::shared_ptr<void> op)
{
    // Another program (a second window, a script) may have added or removed
    // a profile since the list was read: the numbers here no longer hold.
    if (ConfiguredProfileCount() != NumServers) {
        AbandonRemoval("The profile file was changed by another program meanwhile, so the profile was not "
                       "removed. Look at the list again and remove it then.",
                       stopped, op);
        LoadProfileCombo();
        if (profiles_)
            profiles_->Reload();
        return;
    }
    bool usersChanged = false;
    std::string error;
    try {
        RemoveProfileFiles(n, NumServers, &usersChanged);
    } catch (const std::exception& e) {
        error = e.what();
    }
    LoadProfileCombo();
    if (profiles_)
        profiles_->Reload();
    if (!serverRunning) {
        EndRemoval();
        if (!error.empty())
            CurrentPrompter().ShowError("The server profile could not be removed: " + error);
        else
            CurrentPrompter().ShowInfo("The server profile was removed.");
        return;
    }
    if (!usersChanged) {
        // Nothing changed: the profiles serve again as they were.
        AbandonRemoval("The server profile could not be removed: " + error, stopped, op);
        return;
    }
    if (!error.empty())
        CurrentPrompter().ShowError("The server profile could not be removed completely: " + error);
    // Not a question: the running server must leave the old numbering.
    Tell(1, "restart", [this, error, op](bool ok) {
        EndRemoval();
        if (!ok)
            CurrentPrompter().ShowError("The server did not confirm the restart. Restart it now: until then the "
                                        "profiles whose numbers changed stay stopped.");
        else if (error.empty())
            CurrentPrompter().ShowInfo("The server profile was removed, and the server restarts with the new "
                                       "numbering.");
    });
}

void TfrmServerMain::CloseWhenIdle()
{
    // The commands still on their way are let finish before the end.
    if (!Idle()) {
        QTimer::singleShot(20, this, &TfrmServerMain::CloseWhenIdle);
        return;
    }
    emit Closed();
    control_.reset();
}

} // namespace pellom
