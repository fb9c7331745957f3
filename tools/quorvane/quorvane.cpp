/*
 * Finds a system service by unit name or description and starts, stops, restarts or checks it
 * through systemctl. Run checks the arguments, resolves the unit with FindService, reads the
 * running state once, and then calls Stop and/or Start. Those send a non-blocking request and poll
 * IsRunning through WaitFor. Every systemctl call, pause and output line goes through the
 * Systemctl, Sleep and WriteLine members set in the constructor. Failures thrown anywhere below
 * Run become an "Error:" line and exit code 1.
 */
#include "tools/quorvane/quorvane.h"

#include "common/fields.h"

#include <QProcess>
#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pellom {

namespace {

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Drops a trailing carriage return, so CRLF output splits the same way as LF output.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// First word and the rest after n further words ("unit load active sub description").
std::vector<std::string> Words(const std::string& line, size_t count, std::string* rest)
{
    // Collects at most count blank- or tab-separated words. For "a.service loaded active running
    // Foo Bar" with count 4, the words are a.service, loaded, active and running, and rest is "Foo
    // Bar" after Trim.
    std::vector<std::string> words;
    size_t i = 0;
    while (words.size() < count) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        words.push_back(line.substr(i, j - i));
        i = j;
    }
    if (rest)
        *rest = Trim(i < line.size() ? line.substr(i) : std::string());
    return words;
}

std::string Reason(const TSystemctlResult& r)
{
    // The first non-blank stderr line is used as the reason; "Unknown Error" is returned when
    // stderr is blank.
    const auto lines = SplitLines(r.err);
    for (const auto& l : lines) {
        std::string t = Trim(l);
        if (!t.empty())
            return t;
    }
    return "Unknown Error";
}

} // namespace

TQuorvane::TQuorvane()
{
    Systemctl = [](const QStringList& args) {
        TSystemctlResult r;
        QProcess p;
        p.start(QStringLiteral("systemctl"), args);
        // If systemctl fails to start within 10 s, the default result is returned: exit code -1
        // and no output.
        if (!p.waitForStarted(10000))
            return r;
        p.waitForFinished(120000);
        // A crash is reported as -1, the same code as a failed start.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput().toStdString();
        r.err = p.readAllStandardError().toStdString();
        // When the process ended abnormally and wrote nothing to stderr, the error text comes from
        // QProcess instead.
        if (r.exitCode < 0 && r.err.empty())
            r.err = p.errorString().toStdString();
        return r;
    };
    Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    WriteLine = [](const std::string& line) { std::cout << line << '\n' << std::flush; };
}

void TQuorvane::Syntax()
{
    for (const char* line :
         {"Syntax:", "", "   Quorvane <ServiceName> <Action>", "",
          "   <ServiceName> -- Name or Description of the system service.",
          "        <Action> -- One of the following actions:", "                        Start   = Start the service.",
          "                        Stop    = Stop the service.",
          "                        ReStart = Stop and Restart the service.",
          "                        Check   = Check the service status.", "",
          "Example:", "   Quorvane \"My Service\" Start", ""})
        WriteLine(line);
}

std::string TQuorvane::FindService(const std::string& name)
{
    // Comparisons are case-insensitive: the name and every candidate go through AsciiLower.
    const std::string wanted = AsciiLower(name);
    struct Unit {
        std::string id;
        std::string description;
    };
    std::vector<Unit> units;
    const auto loaded =
        Systemctl({QStringLiteral("list-units"), QStringLiteral("--type=service"), QStringLiteral("--all"),
                   QStringLiteral("--no-legend"), QStringLiteral("--plain"), QStringLiteral("--full")});
    // Without the service list no answer is possible: "not found" would mislead.
    if (loaded.exitCode != 0)
        throw std::runtime_error("Unable to list the services: " + Reason(loaded));
    for (const auto& line : SplitLines(loaded.out)) {
        std::string description;
        auto w = Words(line, 4, &description);
        // Lines with fewer than four words carry no description and are skipped.
        if (w.size() == 4)
            units.push_back({w[0], description});
    }
    // Installed units that are not loaded have no description listed.
    const auto files = Systemctl({QStringLiteral("list-unit-files"), QStringLiteral("--type=service"),
                                  QStringLiteral("--no-legend"), QStringLiteral("--plain"), QStringLiteral("--full")});
    // A failure here is not checked; whatever output there is gets parsed, and a unit listed by
    // both commands appears twice.
    for (const auto& line : SplitLines(files.out)) {
        auto w = Words(line, 1, nullptr);
        if (w.size() == 1)
            units.push_back({w[0], {}});
    }
    auto bare = [](const std::string& id) {
        const std::string suffix = ".service";
        // Strips ".service" in any case, and only when something comes before it: "Cron.Service"
        // becomes "Cron", which matches "cron".
        return id.size() > suffix.size() && AsciiLower(id.substr(id.size() - suffix.size())) == suffix
                   ? id.substr(0, id.size() - suffix.size())
                   : id;
    };
    // Every unit is checked by name before any description is tried, so a name match wins even
    // when it is listed later.
    for (const auto& u : units)
        if (AsciiLower(u.id) == wanted || AsciiLower(bare(u.id)) == wanted)
            return u.id;
    for (const auto& u : units)
        if (!u.description.empty() && AsciiLower(u.description) == wanted)
            return u.id;
    return {};
}

bool TQuorvane::IsRunning(const std::string& unit)
{
    // Any non-zero exit code, including a failed launch, counts as not running.
    return Systemctl({QStringLiteral("is-active"), QStringLiteral("--quiet"), QString::fromStdString(unit)}).exitCode ==
           0;
}

void TQuorvane::WaitFor(const std::string& unit, bool running, const char* action)
{
    // Sleeps before each check, so with 20 rounds a request fails after about 20 seconds plus the
    // time the checks take.
    for (int round = 0; round < WaitRounds; ++round) {
        Sleep(1000);
        if (IsRunning(unit) == running)
            return;
    }
    throw std::runtime_error(std::string("The service did not respond to the ") + action +
                             " request in a timely fashion.");
}

void TQuorvane::Stop(const std::string& unit, const std::string& quoted)
{
    // --no-block returns once the job is queued; WaitFor does the waiting.
    const auto r = Systemctl({QStringLiteral("stop"), QStringLiteral("--no-block"), QString::fromStdString(unit)});
    if (r.exitCode != 0)
        throw std::runtime_error("Unable to STOP the service: " + Reason(r));
    WaitFor(unit, false, "stop");
    WriteLine("Service " + quoted + " is in STOP state.");
}

void TQuorvane::Start(const std::string& unit, const std::string& quoted)
{
    const auto r = Systemctl({QStringLiteral("start"), QStringLiteral("--no-block"), QString::fromStdString(unit)});
    if (r.exitCode != 0)
        throw std::runtime_error("Unable to START the service: " + Reason(r));
    WaitFor(unit, true, "start");
    WriteLine("Service " + quoted + " is in RUNNING state.");
}

int TQuorvane::Run(const std::vector<std::string>& args)
{
    // Fewer than two arguments prints the syntax and returns 2.
    if (args.size() < 2) {
        Syntax();
        return 2;
    }
    const std::string quoted = "\"" + args[0] + "\"";
    try {
        // The service is looked up before the action is checked, so an unknown service reports
        // "not found" even when the action is also bad.
        const std::string unit = FindService(args[0]);
        if (unit.empty()) {
            WriteLine("Service " + quoted + " not found.");
            return 1;
        }
        const std::string action = AsciiLower(args[1]);
        if (action != "stop" && action != "start" && action != "restart" && action != "check") {
            WriteLine("Action parameter unknown.");
            Syntax();
            return 2;
        }
        if (args.size() > 2 && AsciiLower(args[2]) == "wait")
            for (int i = 0; i < 10; ++i)
                Sleep(10);
        WriteLine("");
        // The state is read once, and every branch below decides on this one value.
        const bool running = IsRunning(unit);
        if (action == "stop") {
            if (!running) {
                WriteLine("Error: Service " + quoted + " is already in STOP state.");
                return 1;
            }
            Stop(unit, quoted);
        } else if (action == "start") {
            if (running) {
                WriteLine("Error: Service " + quoted + " is already in RUNNING state.");
                return 1;
            }
            Start(unit, quoted);
        } else if (action == "restart") {
            // Restart is refused for a stopped service instead of just starting it.
            if (!running) {
                WriteLine("Error: Service " + quoted + " is in STOP state.");
                return 1;
            }
            Stop(unit, quoted);
            // Pauses between the confirmed stop and the new start request.
            Sleep(RestartPauseMs);
            Start(unit, quoted);
            WriteLine("Service " + quoted + " has been \"restarted\" and is in RUNNING state.");
        } else {
            // Check returns 0 whether the service is running or stopped.
            WriteLine("Service " + quoted + (running ? " is in RUNNING state." : " is in STOP state."));
        }
        return 0;
    } catch (const std::exception& e) {
        WriteLine(std::string("Error: ") + e.what());
        return 1;
    }
}

} // namespace pellom
