/*
 * Drives the server's "Control" page: the state buttons, the commands sent to the running server,
 * closing its sessions, opening its web administration, and the hourly statistics graph. Every
 * command goes through SendServerCommandFor, which counts it in pending_ until its answer comes
 * back. The state-changing buttons first ask the profile's or server's state through the main
 * window and only then send their command, and they end by calling the caller's done.
 * stateQuestion_ makes sure only the newest state answer sets the buttons. The graph timer runs
 * while the page is shown; each tick asks the server to write its statistics files, then re-reads
 * them one second later.
 */
#include "lvftpcfg/servercontrol.h"

#include "lvftpcfg/background.h"
#include "lvftpcfg/prompter.h"
#include "lvftpcfg/serverlink.h"
#include "platform/text.h"
#include "lvftpcfg/servermain.h"
#include "platform/paths.h"
#include "common/statisticsnames.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pellom {

// ------------------------------------------------------------ pure parts

void ComputeYRange(const std::vector<TDataPoint>& points, double& MinY, double& MaxY)
{
    // Fewer than 23 points gives the fixed range 0..10, and so does an empty graph.
    if (points.size() < 23) {
        MaxY = 10;
        MinY = 0;
        return;
    }
    // hi starts at 0, so MaxY is never negative; lo starts high so the first point always lowers
    // it.
    double hi = 0, lo = double(INT32_MAX);
    // Only the first 24 points, one per hour, count towards the range.
    for (size_t i = 0; i < points.size() && i < 24; ++i) {
        hi = std::max(hi, points[i].Y);
        lo = std::min(lo, points[i].Y);
    }
    MaxY = hi;
    MinY = lo;
    // With all points zero, lo and hi are both 0, so this branch gives 0..10 rather than an empty
    // range.
    if (MinY == -MaxY) {
        MaxY = 10;
    } else if (MaxY > 100) {
        // First digit plus one, then zeros for the further digits.
        const std::string digits = std::to_string((long long)std::ceil(MaxY));
        // Worked example: MaxY 4567 gives digits "4567", so top is 4+1 = 5, then times ten three
        // times = 5000; MaxY 101 gives 2, then 200.
        double top = (digits[0] - '0') + 1;
        for (size_t k = 1; k < digits.size(); ++k)
            top *= 10;
        MaxY = top;
    }
}

std::string ValueAxisLabel(double maxY, double v)
{
    struct Unit {
        double size;
        const char* name;
    };
    // Checked largest first, so the first unit whose tenfold is below maxY wins. For example, maxY
    // 5e7 is above 1e7 but not above 1e10, so v 2.5e7 reads "25.00 MB".
    static const Unit units[] = {{1e9, " GB"}, {1e6, " MB"}, {1e3, " KB"}};
    char buf[64];
    for (const Unit& u : units) {
        if (maxY > 10 * u.size) {
            std::snprintf(buf, sizeof buf, "%.2f%s", v / u.size, u.name);
            return buf;
        }
    }
    // Whole numbers; but under a small maximum the gridlines fall between
    // them and keep up to two decimals, so two lines never read the same.
    if (v == std::floor(v) || maxY >= 100) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string text = buf;
    // Strips the trailing zeros of the two-decimal form, for example 2.50 becomes "2.5". A whole
    // value never gets here, because the branch above catches it.
    while (text.back() == '0')
        text.pop_back();
    return text;
}

std::vector<long long> ReadStatisticsValues(const std::string& path)
{
    std::vector<long long> out;
    // A file that can't be opened makes the first getline fail, so the result is empty and the
    // graph has no bars.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (out.size() < 24 && std::getline(in, line)) {
        // The number is whatever ParseInteger finds at the start of the line with kLeadingInteger,
        // so text after it on the same line is ignored.
        const auto v = ParseInteger(line, kLeadingInteger);
        if (!v)
            break; // not a number: the points read so far stay
        out.push_back(*v);
    }
    return out;
}

bool AdminBrowserPresent()
{
    // Looks for PlmBrws as an executable file in the program's folder.
    return QFileInfo(QString::fromStdString(ProgramFolder() + "/PlmBrws")).isExecutable();
}

bool LaunchAdminBrowser(const std::string& url, std::string& error)
{
    const QString program = QString::fromStdString(ProgramFolder() + "/PlmBrws");
    // The address is passed as a single argument, and the browser process is detached, so it
    // outlives this page.
    if (!QProcess::startDetached(program, {QString::fromStdString(url)})) {
        error = "Unable to open Web-Browser...";
        return false;
    }
    return true;
}

// ------------------------------------------------------------ the page

TfrmServerControl::TfrmServerControl(TfrmServerMain& main, QObject* parent) : QObject(parent), main_(main)
{
    StatisticsFolder = ProgramFolder();
    // The default opener can be replaced, for example by an embedded browser; btnRemoteAdminClick
    // calls only this member.
    OpenAdminBrowser = LaunchAdminBrowser;
    grGraph.ChartType = TChartType::ctBar;
    grGraph.Grid = TGridType::gtHorz;
    // X is fixed at 0..23 so that all 24 hourly bars keep their place even when fewer values were
    // read.
    grGraph.OnScaling = [this](double& MinX, double& MaxX, double& MinY, double& MaxY) {
        MinX = 0.0;
        MaxX = 23.0;
        ComputeYRange(grGraph.Points(), MinY, MaxY);
    };
    // Only axis 1 gets the unit-aware labels, scaled against the graph's current MaxY.
    grGraph.OnDrawScales = [this](int axis, double data, std::string& text) {
        if (axis == 1)
            text = ValueAxisLabel(grGraph.MaxY, data);
    };
    // The graph names what it shows from the start, not after the first load.
    SetGraphTexts();
    // The interval is set here, but the timer starts only in SetPageVisible, while the page is
    // shown.
    timGraphUpdate.setInterval(UpdateSeconds * 1000);
    connect(&timGraphUpdate, &QTimer::timeout, this, &TfrmServerControl::timGraphUpdateTimer);
}

void TfrmServerControl::Report(const std::string& text)
{
    StatusText = text;
    emit Changed();
}

// Changed is emitted before done runs, so done already sees the updated buttons and status.
void TfrmServerControl::Finish(std::function<void()>& done)
{
    emit Changed();
    if (done)
        done();
}

void TfrmServerControl::SendServerCommand(const std::string& command, std::function<void(bool ok)> done)
{
    SendServerCommand(main_.ChosenProfile(), command, std::move(done));
}

void TfrmServerControl::SendServerCommand(int profile, const std::string& command, std::function<void(bool ok)> done)
{
    SendServerCommandFor(profile, command, [done](const TServerReply& reply) {
        // A reply that came but is not exactly "-OK" counts as a failure, just like a missing
        // reply.
        done(reply.answered() && reply.Line == "-OK");
    });
}

void TfrmServerControl::SendServerCommandFor(int profile, const std::string& command,
                                             std::function<void(const TServerReply&)> done)
{
    // The count goes up before the exchange starts and down before done runs, so PendingCommands
    // includes every exchange still in flight.
    ++pending_;
    ExchangeWithServerAsync(this, main_.Target, MessageRequest(kServerCommand, profile, command),
                            [this, done](TServerReply reply) {
                                --pending_;
                                done(reply);
                            });
}

void TfrmServerControl::ShowState(TProfileState state)
{
    // Setting the buttons directly makes any RefreshState answer still on its way stale, so it
    // can't undo this.
    ++stateQuestion_; // an older state answer no longer applies
    switch (state) {
    case TProfileState::Active:
        btnStartEnabled = false;
        btnStopEnabled = true;
        break;
    case TProfileState::Inactive:
    case TProfileState::NoSuchProfile:
    case TProfileState::NotRunning:
        btnStartEnabled = true;
        btnStopEnabled = false;
        break;
    case TProfileState::NoAnswer:
        // Unknown: either may be what is needed, and each asks again.
        btnStartEnabled = btnStopEnabled = true;
        StatusText = kNoAnswer;
        break;
    }
}

void TfrmServerControl::RefreshState(std::function<void()> done)
{
    // The number of this question is kept; an answer is applied only if no later question or
    // ShowState happened in the meantime. done runs in every case.
    const unsigned question = ++stateQuestion_;
    main_.AskProfileState(
        main_.ChosenProfile(),
        [this, done, question](TProfileState state) mutable {
            if (question == stateQuestion_)
                ShowState(state);
            Finish(done);
        },
        this);
}

void TfrmServerControl::CommandAnswered(const std::string& command, bool ok, std::function<void()> done)
{
    // On success the status stays as the caller set it. On failure it is replaced, and
    // RefreshState runs done once its answer comes.
    if (ok) {
        Finish(done);
        return;
    }
    // No "-OK": the buttons follow what the server says now.
    StatusText = "The server did not confirm the command \"" + command + "\".";
    RefreshState(done);
}

void TfrmServerControl::NoServer(TProfileState state, std::function<void()>& done)
{
    // The buttons are set and done runs before the error box is shown.
    ShowState(state);
    Finish(done);
    CurrentPrompter().ShowError(state == TProfileState::NotRunning ? kNotRunning : kNoAnswer);
}

void TfrmServerControl::btnStartClick(std::function<void()> done)
{
    StatusText.clear();
    main_.AskProfileState(
        main_.ChosenProfile(),
        [this, done, op = main_.BeginOperation()](TProfileState state) mutable {
            switch (state) {
            case TProfileState::Active:
                ShowState(state);
                Finish(done);
                CurrentPrompter().ShowError("FTP Server is already active.");
                return;
            case TProfileState::NotRunning:
            case TProfileState::NoAnswer: NoServer(state, done); return;
            // Only an idle or unknown profile gets "startit"; active, not running and no answer
            // each end here without a command.
            case TProfileState::Inactive:
            case TProfileState::NoSuchProfile: break;
            }
            SendServerCommand("startit", [this, done, op](bool ok) {
                if (ok) {
                    // The buttons are set from the "-OK" itself, without asking the state again.
                    ShowState(TProfileState::Active);
                    StatusText = "The profile was started.";
                }
                CommandAnswered("startit", ok, done);
            });
        },
        this);
}

void TfrmServerControl::btnStopClick(std::function<void()> done)
{
    StatusText.clear();
    main_.AskProfileState(
        main_.ChosenProfile(),
        [this, done, op = main_.BeginOperation()](TProfileState state) mutable {
            // Only an active profile gets "stopit"; every other state ends without a command.
            switch (state) {
            case TProfileState::Inactive:
            case TProfileState::NoSuchProfile:
                ShowState(state);
                Finish(done);
                CurrentPrompter().ShowError("FTP Server is already idle.");
                return;
            case TProfileState::NotRunning:
            case TProfileState::NoAnswer: NoServer(state, done); return;
            case TProfileState::Active: break;
            }
            SendServerCommand("stopit", [this, done, op](bool ok) {
                if (ok) {
                    ShowState(TProfileState::Inactive);
                    StatusText = "The profile was stopped.";
                }
                CommandAnswered("stopit", ok, done);
            });
        },
        this);
}

void TfrmServerControl::btnRestartClick(std::function<void()> done)
{
    StatusText.clear();
    // Cleared first, so a restart that is declined, unanswered or refused leaves it false.
    RestartTookEffect = false;
    main_.AskServerState(
        [this, done, op = main_.BeginOperation()](TServerState state) mutable {
            // Any state other than NoAnswer or Running is treated as a server that is not running.
            if (state == TServerState::NoAnswer) {
                // Busy, not gone: a second server would not get its sockets.
                NoServer(TProfileState::NoAnswer, done);
                return;
            }
            if (state == TServerState::Running) {
                if (!CurrentPrompter().AskYesNo(kAreYouSure)) {
                    Finish(done);
                    return;
                }
                SendServerCommand("restart", [this, done, op](bool ok) {
                    RestartTookEffect = ok;
                    if (ok) {
                        ShowState(TProfileState::Active);
                        StatusText = "The server restarts.";
                    }
                    CommandAnswered("restart", ok, done);
                });
                return;
            }
            ShowState(TProfileState::NotRunning);
            // No server was running, so nothing old is still loaded; this counts as taken even if
            // the user declines to start one.
            RestartTookEffect = true;
            if (CurrentPrompter().AskYesNo("The FTP Server is not running.\r\rDo you want to start the server now ?")) {
                // If the program starts, the buttons show Active without asking the server.
                if (main_.StartServerProgram()) {
                    ShowState(TProfileState::Active);
                } else {
                    StatusText = "The server program could not be started.";
                }
            }
            Finish(done);
        },
        this);
}

void TfrmServerControl::btnReinitializeClick(std::function<void()> done)
{
    // Sent without a state check first; only a missing or non-"-OK" reply makes the page ask the
    // state again.
    SendServerCommand("reinitialize", [this, done](bool ok) { CommandAnswered("reinitialize", ok, done); });
}

void TfrmServerControl::ReinitializeAll(int count)
{
    // A profile the server doesn't have answers with an empty line: nothing
    // to read again there. A missing answer is told, once.
    auto left = std::make_shared<int>(count);
    auto silent = std::make_shared<std::vector<int>>();
    // With count 0 no command is sent and nothing is reported.
    for (int n = 1; n <= count; ++n)
        SendServerCommandFor(n, "reinitialize", [this, n, left, silent, op = main_.BeginOperation()](const TServerReply& r) {
            if (!r.answered())
                silent->push_back(n);
            // A reply that came but is not "-OK" is not listed; only a missing answer counts as
            // silent.
            if (--*left > 0 || silent->empty())
                return;
            // Answers can arrive in any order, so the list is sorted. For example, if profiles 3
            // and 1 are silent, the list reads "1, 3".
            std::sort(silent->begin(), silent->end());
            std::string list;
            for (int s : *silent)
                list += (list.empty() ? "" : ", ") + std::to_string(s);
            StatusText = "The server did not confirm \"reinitialize\".";
            emit Changed();
            CurrentPrompter().ShowError("The server did not confirm that it read the user groups again (profile " +
                                        list + "). Use Restart on the Control page once the server answers.");
        });
}

void TfrmServerControl::btnCloseClick()
{
    StatusText.clear();
    main_.AskServerState(
        [this, op = main_.BeginOperation()](TServerState state) {
            // With no done of its own, an empty function is passed, which Finish skips.
            if (state != TServerState::Running) {
                std::function<void()> none;
                NoServer(state == TServerState::NotRunning ? TProfileState::NotRunning : TProfileState::NoAnswer,
                         none);
                return;
            }
            // Declining ends the operation without a status or a Changed signal.
            if (!CurrentPrompter().AskYesNo(kAreYouSure))
                return;
            const AdminTarget target = AdminTargetOfProfile(main_.ChosenProfile());
            // Counted by hand, because this exchange goes over HTTP and not through
            // SendServerCommandFor.
            ++pending_;
            RunInBackground<std::string>(
                this,
                [target]() -> std::string {
                    TWebAdminClient web(target);
                    std::string error;
                    if (!web.Login(&error))
                        return error;
                    const AdminReply r = web.Command("closeall");
                    if (!r.Connected)
                        return r.Error;
                    // Success needs both status 200 and the confirming text in the body.
                    if (r.Status != 200 || r.Body.find("All sessions closed.") == std::string::npos)
                        return "The server did not close the sessions.";
                    return std::string();
                },
                [this](std::string error) {
                    --pending_;
                    if (error.empty()) {
                        Report("All connections were reset!");
                        CurrentPrompter().ShowInfo("All connections were reset!");
                    } else {
                        Report("The connections were not reset: " + error);
                        CurrentPrompter().ShowError("The connections were not reset: " + error);
                    }
                });
        },
        this);
}

void TfrmServerControl::btnRemoteAdminClick()
{
    // The hook is only a warning: the browser is opened either way.
    if (!AdminBrowserPresent() && OnMissingBrowser)
        OnMissingBrowser();
    const AdminTarget target = AdminTargetOfProfile(main_.ChosenProfile());
    // No login of ours first: a session is the browser's own (its cookie and
    // its address prefix), and a login here would end the one it has.
    std::string error;
    // On failure the error comes from the opener; Changed is emitted in both cases.
    if (!OpenAdminBrowser("http://" + target.Host + ":" + std::to_string(target.Port), error))
        CurrentPrompter().ShowError(error);
    emit Changed();
}

void TfrmServerControl::WebAdminLogin(std::function<void(const std::string&, const std::string&)> done)
{
    const AdminTarget target = AdminTargetOfProfile(main_.ChosenProfile());
    const std::string site = "http://" + target.Host + ":" + std::to_string(target.Port);
    ++pending_;
    RunInBackground<TAdminSession>(
        this,
        [target] {
            TWebAdminClient web(target);
            // The result of Login is not checked; on failure the session stays empty, and done
            // gets an empty cookie and the site's "/".
            web.Login();
            return web.Session();
        },
        [this, site, done](TAdminSession session) {
            --pending_;
            if (done)
                done(session.Cookie, site + (session.Valid() ? session.Prefix : std::string("/")));
        });
}

// ------------------------------------------------------------ graph

void TfrmServerControl::ProfileChanged()
{
    emit ProfileSwitched();
    // The graph is redrawn at once from the files already on disk for the new profile.
    LoadGraph();
    if (visible_)
        timGraphUpdateTimer(); // busy: the load under way reads the new profile
}

void TfrmServerControl::SetPageVisible(bool visible)
{
    visible_ = visible;
    // While a load is busy the timer is not started here; the load's own completion starts it
    // again if the page is still shown.
    if (visible && !graphBusy_) {
        timGraphUpdate.setInterval(UpdateSeconds * 1000);
        timGraphUpdate.start();
    } else if (!visible) {
        timGraphUpdate.stop();
    }
}

void TfrmServerControl::edtUpdateChange(int seconds)
{
    // The value is clamped: 5 becomes 10 and 900 becomes 600. The step of 5 is not enforced here.
    UpdateSeconds = std::clamp(seconds, 10, 600);
    timGraphUpdate.stop();
    timGraphUpdate.setInterval(UpdateSeconds * 1000);
    if (visible_ && !graphBusy_)
        timGraphUpdate.start();
}

void TfrmServerControl::SetSeries(Series s)
{
    series = s;
    // If a load is already busy this returns at once, but that load reads series when it runs, so
    // it draws the new series.
    timGraphUpdateTimer();
}

void TfrmServerControl::timGraphUpdateTimer()
{
    if (graphBusy_)
        return;
    graphBusy_ = true;
    // The timer is stopped while the request and its one-second wait run, so the next interval
    // counts from the end of the load.
    timGraphUpdate.stop();
    // Whether the server answered is ignored; the graph is re-read from the files either way.
    SendServerCommand("statistics", [this](bool) {
        // The server rewrites its files when asked; give it a second.
        QTimer::singleShot(1000, this, [this] {
            graphBusy_ = false;
            LoadGraph();
            if (visible_) {
                timGraphUpdate.setInterval(UpdateSeconds * 1000);
                timGraphUpdate.start();
            }
        });
    });
}

std::string TfrmServerControl::StatisticsFile() const
{
    const int n = main_.ChosenProfile();
    TFtpOptionsObject options;
    options.LoadOptions(n);
    // Indexed by series, so the order must match the Series enum.
    static const char* names[] = {"Downloads", "Uploads", "Connections"};
    const std::string folder = StatisticsFolder + "/Log/";
    const std::string own = folder + StatisticsBaseName(names[series], options.Addr, n);
    std::error_code ec;
    // A per-profile file, named by StatisticsBaseName from the series, the profile's address and
    // its number, is used whenever it exists.
    if (std::filesystem::exists(own, ec))
        return own;
    // A file of an older server, named by the address alone, is read only
    // while no other profile has that address: else it may be another's.
    for (int m = 1; m <= main_.NumServers; ++m) {
        if (m == n)
            continue;
        TFtpOptionsObject other;
        other.ReadOptions(m);
        // If another profile shares the address, the per-profile name is returned even though that
        // file is missing, and the graph stays empty. For example, with profiles 1 and 2 on one
        // address, neither falls back to the shared file.
        if (other.Addr == options.Addr)
            return own;
    }
    return folder + names[series] + "_" + options.Addr + ".sta";
}

void TfrmServerControl::SetGraphTexts()
{
    // Indexed by series, in the order of the Series enum.
    static const char* titles[] = {"Downloads last 24 hours", "Uploads last 24 hours", "Connections last 24 hours"};
    grGraph.SetXLabel("Hours of the day");
    grGraph.SetYLabel(series == rbConnections ? "Connections" : "Data Transfer");
    grGraph.SetTitle(titles[series]);
}

void TfrmServerControl::LoadGraph()
{
    grGraph.ClearData();
    SetGraphTexts();
    // An exception while reading leaves the points already added on the graph, and the scale is
    // still computed.
    try {
        const std::vector<long long> values = ReadStatisticsValues(StatisticsFile());
        for (size_t i = 0; i < values.size(); ++i)
            grGraph.AddPoint(double(i), double(values[i]));
    } catch (const std::exception&) {
        // the points read so far stay
    }
    grGraph.CalcScale();
    // Counts every load, so a caller can tell that a redraw happened.
    ++graphLoads_;
    emit Changed();
}

} // namespace pellom
