#include "lvftpcfg/servermain.h"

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

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <cctype>

namespace pellom {

const std::array<const char*, TfrmServerMain::pgCount> TfrmServerMain::PageCaptions = {
    "Control", "Users", "Options", "Open Sessions", "Profiles", "Log utility", "Events", "Plug-in"};
const std::array<const char*, TfrmServerMain::pgCount> TfrmServerMain::MenuCaptions = {
    "&Control board", "&User database", "Server &Options", "&Open Sessions",
    "Profiles",       "Log utility",    "System Events",   "Plug-in"};

CfgCommandLine ParseCfgCommandLine(const std::vector<std::string>& args)
{
    CfgCommandLine c;
    if (args.empty())
        return c;
    const std::string& a = args[0];
    if (a == "/delay") {
        c.Delay = true;
    } else if (a.size() >= 2 && a[0] == '/' && std::tolower(static_cast<unsigned char>(a[1])) == 'p') {
        const std::string rest = a.substr(2);
        c.Profile = 1;
        if (!rest.empty() && rest.size() <= 9 && rest.find_first_not_of("0123456789") == std::string::npos)
            c.Profile = std::stoi(rest);
        else if (rest.size() > 1 && (rest[0] == '-' || rest[0] == '+') &&
                 rest.find_first_not_of("0123456789", 1) == std::string::npos && rest.size() <= 10)
            c.Profile = std::stoi(rest);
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
    SetGroupsChangedHandler([this] {
        if (control_)
            control_->ReinitializeAll(NumServers);
    });
}

TfrmServerMain::~TfrmServerMain()
{
    SetGroupsChangedHandler({});
}

bool TfrmServerMain::Idle() const
{
    return BackgroundWorkCount() == 0 && chain_ == 0 && (!control_ || control_->PendingCommands() == 0);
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

void TfrmServerMain::IsProfileActive(int profile, std::function<void(bool)> done, QObject* context)
{
    AskServerAsync(context ? context : this, Target, "8001|" + std::to_string(profile) + "|AreYouActive?",
                   [done](std::optional<std::string> reply) { done(IsYesReply(reply)); });
}

void TfrmServerMain::IsServerRunning(std::function<void(bool)> done, QObject* context)
{
    AskServerAsync(context ? context : this, Target, "8001|1|AreYouThere?",
                   [done](std::optional<std::string> reply) { done(reply.has_value()); });
}

bool TfrmServerMain::StartServerProgram()
{
    return Launch && Launch(OwnFolder + "/LvFTPSrv", {});
}

void TfrmServerMain::LoadProfileCombo()
{
    NumServers = int(IniFile(ProfilesFileName()).ReadInteger("General", "NumServers", 1));
    if (NumServers < 1)
        NumServers = 1;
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
        IsServerRunning([this, cmd](bool running) {
            if (running || !CurrentPrompter().AskYesNo(kAskStartServer)) {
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

void TfrmServerMain::Reinit()
{
    if (control_)
        control_->btnReinitializeClick();
}

void TfrmServerMain::LeaveOptions(bool closing)
{
    std::unique_ptr<TfrmOptions> form = std::move(options_);
    try {
        form->SaveOptionsForm();
    } catch (const std::exception& e) {
        CurrentPrompter().ShowError(e.what());
        // Options that were stored still reach the server.
        if (!form->Saved)
            return;
    }
    if (!control_)
        return;
    if (form->RestartNeeded) {
        if (CurrentPrompter().AskYesNo(kAskRestart))
            control_->btnRestartClick();
    } else if (form->StopStartNeeded) {
        if (CurrentPrompter().AskYesNo(closing ? kAskStopStartOnClose : kAskStopStart)) {
            TfrmServerControl* c = control_.get();
            ++chain_;
            c->btnStopClick(
                [this, c] { QTimer::singleShot(1000, this, [this, c] { c->btnStartClick([this] { --chain_; }); }); });
        }
    } else if (form->ReinitNeeded) {
        control_->btnReinitializeClick();
    }
}

void TfrmServerMain::LeavePage(int page, bool closing)
{
    if (page < 0)
        return;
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
                Reinit();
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
                Reinit();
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
            Reinit();
        }
        break;
    case pgOptions:
        if (options_)
            LeaveOptions(closing);
        break;
    case pgSessions: sessions_.reset(); break;
    case pgProfiles: profiles_.reset(); break;
    case pgLogs: logs_ = false; break;
    }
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
    LeavePage(page_, false);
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
    ProfileIndex = index;
    emit ProfileIndexChanged();
    if (control_) {
        control_->ProfileChanged();
        control_->RefreshState();
    }
    const int n = ChosenProfile();
    try {
        if (page_ == pgOptions) {
            if (options_) {
                try {
                    options_->SaveOptionsForm();
                } catch (const std::exception& e) {
                    CurrentPrompter().ShowError(e.what());
                }
                emit PageLeaving(pgOptions);
                options_.reset();
            }
            options_ = std::make_unique<TfrmOptions>();
            options_->LoadOptionsForm(n);
            emit PageChanged(pgOptions);
        } else if (page_ == pgEvents) {
            if (events_) {
                events_->SaveEventPage();
                emit PageLeaving(pgEvents);
                events_.reset();
            }
            events_ = std::make_unique<TfrmEvents>();
            events_->InitPage(n);
            emit PageChanged(pgEvents);
        } else if (page_ == pgPlugins) {
            if (plugins_) {
                plugins_->SavePluginPage();
                emit PageLeaving(pgPlugins);
                plugins_.reset();
            }
            plugins_ = std::make_unique<TfrmPlugins>();
            plugins_->InitPage(n);
            emit PageChanged(pgPlugins);
        }
    } catch (const std::exception& e) {
        CurrentPrompter().ShowError(e.what());
    }
}

void TfrmServerMain::OpenGroupEditor()
{
    ShowGroupEditor();
}

void TfrmServerMain::FormClose()
{
    // Users: no re-initialisation; Events and Plug-in always; Options as
    // when the page is left.
    if (page_ == pgUsers && users_) {
        emit PageLeaving(pgUsers);
        users_->DoneEditor();
        users_.reset();
    } else {
        LeavePage(page_, true);
    }
    if (control_)
        control_->SetPageVisible(false);
    page_ = -1;
    QTimer::singleShot(0, this, &TfrmServerMain::CloseWhenIdle);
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
