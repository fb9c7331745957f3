// Behaviour of the configuration program's main window: the profile combo,
// the eight pages and the rules that run when a page is left (save, then
// tell the running server), the command line, the start-up probe with the
// offer to start the server, and the state questions the pages ask.
#pragma once
#include "lvftpcfg/serverlink.h"

#include <QObject>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

class TfrmServerControl;
class TfrmUsers;
class TfrmOptions;
class TfrmActiveSessions;
class TfrmProfiles;
class TfrmEvents;
class TfrmPlugins;

// What the running server says of one profile. Only a definite answer of
// the system makes NotRunning (see TServerReply); NoSuchProfile is the
// server's empty answer for a profile it doesn't have (added since it
// started).
enum class TProfileState { Active, Inactive, NoSuchProfile, NotRunning, NoAnswer };
// Whether a server runs: any reply line says it does.
enum class TServerState { Running, NotRunning, NoAnswer };
TProfileState ProfileStateOf(const TServerReply& reply);
TServerState ServerStateOf(const TServerReply& reply);

// The one switch of a start: only the first argument counts.
struct CfgCommandLine {
    bool Delay = false; // "/delay": wait 2 s before the server probe
    int Profile = 0;    // "/p<n>" in any case: profile n (1 when n is no number); 0: none
};
CfgCommandLine ParseCfgCommandLine(const std::vector<std::string>& args);

class TfrmServerMain : public QObject {
    Q_OBJECT
public:
    enum Page { pgControl, pgUsers, pgOptions, pgSessions, pgProfiles, pgLogs, pgEvents, pgPlugins, pgCount };
    static const std::array<const char*, pgCount> PageCaptions;
    static const std::array<const char*, pgCount> MenuCaptions;
    static constexpr const char* kTitle = "FTP Service Configuration Utility";
    static constexpr const char* kAskStartServer =
        "Pellom FTP Service does not seem to be running...\r\rWould you like to start pellom ?";
    static constexpr const char* kAskRestart =
        "The server must be rebooted to activate\ryour changes.\r\rWould you like to do this now, automatically ?";
    static constexpr const char* kAskStopStart = "The server must be stopped and restarted to\ractivate your "
                                                 "changes.\r\rWould you like me to do this now, automatically ?";
    static constexpr const char* kAskStopStartOnClose = "The server must be stopped and restarted to\ractivate "
                                                        "your changes.\r\rWould you like to do this now, "
                                                        "automatically ?";

    static constexpr const char* kOptionsNotInUse =
        "The options are stored, but the server did not confirm the restart: they are not in use yet. Restart "
        "the server on the Control page once it answers.";

    explicit TfrmServerMain(QObject* parent = nullptr);
    ~TfrmServerMain() override;

    // ---- Seams ----
    MessageTarget Target = DefaultMessageTarget();
    // The program's folder (LvFTPSrv and PlmBrws are looked for there).
    std::string OwnFolder;
    // Starts a program with an argument list; false when it could not.
    std::function<bool(const std::string& program, const std::vector<std::string>& args)> Launch;
    // Milliseconds between the server start and the probes (1000 by default).
    int ProbeIntervalMs = 1000;

    // ---- State ----
    int NumServers = 1;
    std::vector<std::string> ProfileItems; // "<n> Name on addr:port"
    int ProfileIndex = 0;                  // cbxProfiles.ItemIndex
    int ChosenProfile() const { return ProfileIndex + 1; }
    int ActivePage() const { return page_; }
    bool StartupDone() const { return startupDone_; }
    // No exchange, command or stop-and-start pause under way.
    bool Idle() const;

    TfrmServerControl* Control() const { return control_.get(); }
    TfrmUsers* Users() const { return users_.get(); }
    TfrmOptions* Options() const { return options_.get(); }
    TfrmActiveSessions* Sessions() const { return sessions_.get(); }
    TfrmProfiles* Profiles() const { return profiles_.get(); }
    bool LogsShown() const { return logs_; }
    TfrmEvents* Events() const { return events_.get(); }
    TfrmPlugins* Plugins() const { return plugins_.get(); }

    // ---- Operations ----
    void FormCreate();
    // The start-up sequence: ConfigLocation, profiles, the probe (after the
    // "/delay" wait) with the offer to start the server, then the control
    // page entered for the chosen profile ("/p<n>" runs the full profile
    // change). Emits StartupFinished at the end.
    void FormShow(const CfgCommandLine& cmd);
    void LoadProfileCombo();
    // Switches pages: the page left follows its leave rules, the new one
    // is entered (pcPagesChange).
    void SelectPage(int page);
    // A new profile chosen in the combo.
    void cbxProfilesChange(int index);
    // The leave rules of every open page, then the control page goes. False
    // (the error shown, nothing closed) when the Options page holds input it
    // can't store.
    bool FormClose();
    // Why the program can't close now; empty when it can.
    std::string CloseRefusal() const;
    void OpenGroupEditor();

    // Asynchronous state questions: "8001|<n>|AreYouActive?" and
    // "8001|1|AreYouThere?". The answer goes to done only while context
    // (this window when null) still exists.
    void AskProfileState(int profile, std::function<void(TProfileState)> done, QObject* context = nullptr);
    void AskServerState(std::function<void(TServerState)> done, QObject* context = nullptr);
    // The same as yes or no: active only for an answer other than
    // "answerno"; running only when the server answered.
    void IsProfileActive(int profile, std::function<void(bool)> done, QObject* context = nullptr);
    void IsServerRunning(std::function<void(bool)> done, QObject* context = nullptr);
    // Starts LvFTPSrv beside the program.
    bool StartServerProgram();
    // A token that every step of an operation holds (a copy in each
    // callback): the program closes only once none is left, so no callback
    // and no question of it outlives the pages it works on.
    std::shared_ptr<void> BeginOperation();

signals:
    void PageChanged(int page); // a page was entered (its form exists)
    void PageLeaving(int page); // before a page's form goes
    void ProfilesChanged();     // the combo was filled again
    void ProfileIndexChanged(); // the chosen profile changed
    void StartupFinished();
    void Closed();

private:
    // False when the page stays (its input can't be stored).
    bool LeavePage(int page, bool closing);
    void EnterPage(int page);
    bool LeaveOptions(bool closing);
    // What the running server must read again after a page of profile n
    // stored something; addressed to n, whatever profile is chosen by the
    // time the commands go out.
    void Reinit(int profile);
    void StopStart(int profile);
    // A server command for profile n; without done, a missing "-OK" is
    // reported here.
    void Tell(int profile, const std::string& command, std::function<void(bool ok)> done = {});
    // Profile removal: the question, the server asked again, the running
    // server's profiles from n on stopped (round by round from m), the
    // files, the restart. Any missing answer ends it with nothing renumbered
    // and the profiles that were stopped started again.
    void RemoveProfile(int n);
    // The removal's text on the Profiles page (empty: none), and its end.
    void ShowRemovalStatus(const std::string& text);
    void EndRemoval();
    void RemoveAfterQuestion(int n, TServerState asked, std::shared_ptr<void> op);
    void StopForRemoval(int n, int m, std::vector<int> stopped, std::shared_ptr<void> op);
    void AbandonRemoval(const std::string& why, std::vector<int> toStart, std::shared_ptr<void> op);
    void FinishRemoval(int n, bool serverRunning, const std::vector<int>& stopped, std::shared_ptr<void> op);

    void ProbeAfterStart(int round);
    void FinishStartup(const CfgCommandLine& cmd);
    void CloseWhenIdle();

    int page_ = -1;
    bool startupDone_ = false;
    std::shared_ptr<int> operations_ = std::make_shared<int>(0); // tokens alive
    bool removing_ = false; // a profile removal under way
    bool capNoted_ = false; // the note on too many profiles was shown
    CfgCommandLine startupCmd_;
    std::unique_ptr<TfrmServerControl> control_;
    std::unique_ptr<TfrmUsers> users_;
    std::unique_ptr<TfrmOptions> options_;
    std::unique_ptr<TfrmActiveSessions> sessions_;
    std::unique_ptr<TfrmProfiles> profiles_;
    bool logs_ = false;
    std::unique_ptr<TfrmEvents> events_;
    std::unique_ptr<TfrmPlugins> plugins_;
};

} // namespace pellom
