// Behaviour of the "Control" page: start, stop, restart and re-initialise
// the running server for the chosen profile, close all its sessions, open
// its web administration, and the 24-hour statistics graph.
//
// Every exchange runs in the background; a command counts only when the
// server answered "-OK" (else the page says so and asks the state again).
#pragma once
#include "lvftpcfg/chart.h"
#include "lvftpcfg/servermain.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace pellom {

// The Y range of a 24-hour graph: 0..10 with fewer than 23 points or all
// zeros, else up to the largest value, rounded up above 100 to its first
// digit plus one followed by zeros (4567 -> 5000, 101 -> 200).
void ComputeYRange(const std::vector<TDataPoint>& points, double& MinY, double& MaxY);
// Text of a value-axis label for an axis whose maximum is maxY: GB, MB or KB
// with two decimals above ten of the unit, else a whole number.
std::string ValueAxisLabel(double maxY, double value);
// Up to 24 values of a statistics file: the whole number at the start of
// each line (reading stops at the first line without one).
std::vector<long long> ReadStatisticsValues(const std::string& path);

class TfrmServerControl : public QObject {
    Q_OBJECT
public:
    enum Series { rbDownloads, rbUploads, rbConnections };
    static constexpr const char* kNotRunning = "FTP Server is not running.";
    static constexpr const char* kNoAnswer =
        "The FTP Server did not answer, so nothing was changed. It may be busy: try again in a moment.";
    static constexpr const char* kAreYouSure =
        "Are you sure ?\r\rPlease note that all current sessions will be\rdisconnected...";

    explicit TfrmServerControl(TfrmServerMain& main, QObject* parent = nullptr);

    // ---- Controls ----
    bool btnStartEnabled = true;
    bool btnStopEnabled = false;
    std::string StatusText; // what the page says about the last operation
    Series series = rbDownloads;
    int UpdateSeconds = 60; // edtUpdate: 10..600, step 5
    TXYChart grGraph;

    // Where the statistics files are: "Log/" below it (the program's folder).
    std::string StatisticsFolder;
    // Opens the web administration at url; false when it could not. By
    // default starts PlmBrws beside the program (LaunchAdminBrowser).
    std::function<bool(const std::string& url, std::string& error)> OpenAdminBrowser;
    // Called when PlmBrws is missing, before the browser is opened anyway.
    std::function<void()> OnMissingBrowser;

    // ---- Commands (done, when given, runs after the exchange) ----
    void btnStartClick(std::function<void()> done = {});
    void btnStopClick(std::function<void()> done = {});
    void btnRestartClick(std::function<void()> done = {});
    // Whether the last restart took: the server confirmed it, or none ran
    // (what is stored is read at its start).
    bool RestartTookEffect = false;
    void btnReinitializeClick(std::function<void()> done = {});
    // "reinitialize" for each of profiles 1..count: what every profile
    // shares (the user groups) changed.
    void ReinitializeAll(int count);
    void btnCloseClick(); // close all sessions
    void btnRemoteAdminClick();
    // The embedded browser's login: the administrator's login of the
    // chosen profile; done gets the session cookie's value ("" when
    // refused) and the address of the administration's home page (the
    // session's, below its prefix, when one was given).
    void WebAdminLogin(std::function<void(const std::string& session, const std::string& home)> done);
    // "9998|<profile>|<command>"; ok only for the reply "-OK".
    void SendServerCommand(const std::string& command, std::function<void(bool ok)> done);
    void SendServerCommand(int profile, const std::string& command, std::function<void(bool ok)> done);
    // The same with the reply as it came (a refusal is not a missing answer).
    void SendServerCommandFor(int profile, const std::string& command,
                              std::function<void(const TServerReply&)> done);
    // Sets Start and Stop from the profile's state.
    void RefreshState(std::function<void()> done = {});
    int PendingCommands() const { return pending_; }
    // The main window chose another profile: an embedded web administration
    // is closed and opened again for it, and the graph shows that profile's
    // statistics at once (then fresh ones, while the page is shown).
    void ProfileChanged();

    // ---- Graph ----
    // The graph timer runs only while the page is shown.
    void SetPageVisible(bool visible);
    bool GraphTimerActive() const { return timGraphUpdate.isActive(); }
    void edtUpdateChange(int seconds);
    void SetSeries(Series s); // a radio button: redraw now
    // Asks the server to write its statistics, waits a second, redraws.
    void timGraphUpdateTimer();
    void LoadGraph();
    std::string StatisticsFile() const;
    int GraphLoads() const { return graphLoads_; }

signals:
    void Changed();
    void ProfileSwitched();

private:
    void SetGraphTexts();
    void CommandAnswered(const std::string& command, bool ok, std::function<void()> done);
    void Report(const std::string& text);
    void Finish(std::function<void()>& done);

    TfrmServerMain& main_;
    QTimer timGraphUpdate;
    bool visible_ = false;
    bool graphBusy_ = false;
    int pending_ = 0;
    // Only the newest state question may set the buttons: answers can
    // arrive out of order, and the profile may have changed meanwhile.
    unsigned stateQuestion_ = 0;
    void ShowState(TProfileState state);
    // "Not running" or "no answer": the buttons say so, and an error box.
    void NoServer(TProfileState state, std::function<void()>& done);
    int graphLoads_ = 0;
};

// Starts PlmBrws beside the program with the address (argument list, no
// shell). The embedded browser takes this place later.
bool LaunchAdminBrowser(const std::string& url, std::string& error);
bool AdminBrowserPresent();

} // namespace pellom
