/*
 * Tests TQuorvane's service lookup and its check, start, stop and restart actions against an
 * in-memory fake of systemctl. FakeManager::Attach swaps the tool's sleep, output and systemctl
 * hooks for closures over its own fields, so a test can read back the printed lines, the commands
 * issued and the total time slept. The fake answers list-units from its unit map and always lists
 * one installed but unloaded unit. It flips a unit's state on start or stop unless the unit is
 * stuck or set to refuse. Each case builds a fresh manager and tool, so no state carries over
 * between cases.
 */
#include "tools/quorvane/quorvane.h"

#include <gtest/gtest.h>
#include <map>

using namespace pellom;

namespace {

// The service manager as tests see it: units with a description and a state.
struct FakeManager {
    // One unit's fake state; a default Unit is inactive, not stuck and accepts requests.
    struct Unit {
        std::string description;
        bool active = false;
        bool stuck = false;      // never changes state
        std::string refuse = {}; // start and stop fail with this text
    };
    std::map<std::string, Unit> units;
    bool managerDown = false; // systemctl can't list anything
    // Each systemctl invocation, with its arguments joined by spaces.
    std::vector<std::string> calls;
    // Total milliseconds the tool asked to sleep; nothing really sleeps, so timeouts run
    // instantly.
    int slept = 0;
    // Lines the tool printed, without their line ends.
    std::vector<std::string> out;

    void Attach(TQuorvane& q)
    {
        q.Sleep = [this](int ms) { slept += ms; };
        q.WriteLine = [this](const std::string& l) { out.push_back(l); };
        // The first argument is taken as the verb and the last as the unit. The call is recorded
        // before managerDown is checked, so failing calls also appear in calls.
        q.Systemctl = [this](const QStringList& a) {
            calls.push_back(a.join(' ').toStdString());
            TSystemctlResult r{0, {}, {}};
            const std::string verb = a[0].toStdString();
            const std::string unit = a.last().toStdString();
            // A down manager fails every verb with exit code 1 and the text systemd prints when it
            // is not the init system.
            if (managerDown)
                return TSystemctlResult{1, {}, "System has not been booted with systemd as init system (PID 1).\n"};
            if (verb == "list-units") {
                // Each row is id, load state, active and sub state, then the description, which
                // may itself contain spaces.
                for (auto& [id, u] : units)
                    r.out += id + " loaded " + (u.active ? "active running " : "inactive dead ") + u.description + "\n";
            } else if (verb == "list-unit-files") {
                // Returned for any arguments, so a lookup that falls through to unit files finds
                // unloaded.service.
                r.out = "unloaded.service disabled enabled\n";
            } else if (verb == "is-active") {
                // count() comes first so that operator[] doesn't insert an unknown unit; a nonzero
                // code (3) means not active.
                r.exitCode = units.count(unit) && units[unit].active ? 0 : 3;
            } else if (verb == "start" || verb == "stop") {
                // operator[] creates an unknown unit, inactive by default, when it is started or
                // stopped.
                Unit& u = units[unit];
                if (!u.refuse.empty())
                    return TSystemctlResult{1, {}, u.refuse + "\n"};
                // A stuck unit accepts the request with exit 0 but never changes state, which
                // drives the tool's wait to its timeout.
                if (!u.stuck)
                    u.active = verb == "start";
            }
            return r;
        };
    }
};

// Rebuilds the printed text by ending each line with a newline, so it can be compared against
// whole expected output.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

} // namespace

TEST(Quorvane, FindsAServiceByNameThenDescriptionWithoutRegardToCase)
{
    FakeManager m;
    m.units["pellom.service"] = {"Pellom - FTP Service"};
    m.units["other.service"] = {"pellom"}; // a description equal to another unit's name
    TQuorvane q;
    m.Attach(q);
    struct Case {
        const char* name;
        const char* unit;
    } cases[] = {
        {"pellom", "pellom.service"}, // the name wins over other's description
        {"PELLOM.Service", "pellom.service"},
        {"pellom - ftp service", "pellom.service"},
        {"Other", "other.service"},
        {"unloaded", "unloaded.service"}, // installed but not loaded
        {"Pellom - FTP", ""},
        {"", ""},
    };
    // An expected "" means not found: a partial description and an empty name both match nothing.
    for (const auto& c : cases)
        EXPECT_EQ(q.FindService(c.name), c.unit) << c.name;
}

TEST(Quorvane, ActionsPrintTheirTextsAndDriveSystemctl)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool active;
        int exitCode;
        std::string output;
        bool activeAfter;
    };
    // The service name as the tool quotes it in every message.
    const std::string q = "\"Pellom - FTP Service\"";
    const Case cases[] = {
        {"check running",
         {"Pellom - FTP Service", "CHECK"},
         true,
         0,
         "\nService " + q + " is in RUNNING state.\n",
         true},
        {"check stopped",
         {"Pellom - FTP Service", "check"},
         false,
         0,
         "\nService " + q + " is in STOP state.\n",
         false},
        {"start", {"Pellom - FTP Service", "Start"}, false, 0, "\nService " + q + " is in RUNNING state.\n", true},
        {"start running",
         {"Pellom - FTP Service", "start"},
         true,
         1,
         "\nError: Service " + q + " is already in RUNNING state.\n",
         true},
        {"stop", {"Pellom - FTP Service", "sToP"}, true, 0, "\nService " + q + " is in STOP state.\n", false},
        {"stop stopped",
         {"Pellom - FTP Service", "stop"},
         false,
         1,
         "\nError: Service " + q + " is already in STOP state.\n",
         false},
        {"restart",
         {"Pellom - FTP Service", "ReStart", "wait"},
         true,
         0,
         "\nService " + q + " is in STOP state.\nService " + q + " is in RUNNING state.\nService " + q +
             " has been \"restarted\" and is in RUNNING state.\n",
         true},
        // A stopped service is not started by restart.
        {"restart stopped",
         {"Pellom - FTP Service", "restart"},
         false,
         1,
         "\nError: Service " + q + " is in STOP state.\n",
         false},
        {"not found", {"nothing", "start"}, false, 1, "Service \"nothing\" not found.\n", false},
    };
    for (const Case& c : cases) {
        FakeManager m;
        // Only the active flag varies here; the unit is never stuck or refusing.
        m.units["pellom.service"] = {"Pellom - FTP Service", c.active};
        TQuorvane tool;
        m.Attach(tool);
        EXPECT_EQ(tool.Run(c.args), c.exitCode) << c.what;
        EXPECT_EQ(Joined(m.out), c.output) << c.what;
        // Checks the fake's state after the run, so a message claiming RUNNING must be backed by a
        // real start.
        EXPECT_EQ(m.units["pellom.service"].active, c.activeAfter) << c.what;
    }
}

TEST(Quorvane, SyntaxForTooFewArgumentsAndUnknownActions)
{
    FakeManager m;
    m.units["pellom.service"] = {"Pellom - FTP Service", true};
    TQuorvane tool;
    m.Attach(tool);
    // A single argument is too few: exit 2, the 14-line syntax text, and no systemctl call at all.
    EXPECT_EQ(tool.Run({"pellom"}), 2);
    ASSERT_EQ(m.out.size(), 14u);
    EXPECT_EQ(m.out[0], "Syntax:");
    EXPECT_EQ(m.out[12], "   Quorvane \"My Service\" Start");
    EXPECT_TRUE(m.calls.empty());
    m.out.clear();
    // An unknown action prints its own line ahead of the same syntax text, and the running service
    // is left alone.
    EXPECT_EQ(tool.Run({"pellom", "reload"}), 2);
    EXPECT_EQ(m.out[0], "Action parameter unknown.");
    EXPECT_EQ(m.out[1], "Syntax:");
    EXPECT_TRUE(m.units["pellom.service"].active);
}

TEST(Quorvane, WaitingPollsOnceASecondAndTheTimeOutNamesTheAction)
{
    for (const char* action : {"start", "stop"}) {
        FakeManager m;
        // The third initializer makes the unit stuck in the opposite state from the one the action
        // wants, so the tool waits until it gives up.
        m.units["pellom.service"] = {"Pellom - FTP Service", std::string(action) == "stop", true};
        TQuorvane tool;
        m.Attach(tool);
        EXPECT_EQ(tool.Run({"pellom", action}), 1);
        EXPECT_EQ(m.out.back(),
                  std::string("Error: The service did not respond to the ") + action + " request in a timely fashion.");
        // The slept total is checked exactly: the tool's waiting must add up to 20000 ms before it
        // reports the timeout.
        EXPECT_EQ(m.slept, 20 * 1000) << action;
    }
}

TEST(Quorvane, FailuresCarrySystemctlsReason)
{
    struct Case {
        const char* action;
        bool active;
        std::string refuse;
        std::string last;
    } cases[] = {
        {"start", false, "Unit pellom.service is masked.",
         "Error: Unable to START the service: Unit pellom.service is masked."},
        {"stop", true, "Access denied", "Error: Unable to STOP the service: Access denied"},
        {"stop", true, "   ", "Error: Unable to STOP the service: Unknown Error"},
    };
    // The fake appends a newline to each refusal that the message lacks. A refusal of spaces alone
    // comes out as Unknown Error.
    for (const Case& c : cases) {
        FakeManager m;
        m.units["pellom.service"] = {"Pellom - FTP Service", c.active, false, c.refuse};
        TQuorvane tool;
        m.Attach(tool);
        EXPECT_EQ(tool.Run({"pellom", c.action}), 1);
        EXPECT_EQ(m.out.back(), c.last);
    }
    // A machine without a running systemd: said so, not "not found".
    FakeManager m;
    // With the manager down even list-units fails, and the tool reports that failure rather than
    // going on to search.
    m.managerDown = true;
    TQuorvane tool;
    m.Attach(tool);
    EXPECT_EQ(tool.Run({"pellom", "check"}), 1);
    EXPECT_EQ(m.out.back(),
              "Error: Unable to list the services: System has not been booted with systemd as init system (PID 1).");
}
