/*
 * Tests TMessageRequests, which parses pipe-separated requests of the form code|profile|text into
 * replies and calls on an IProfilePages. A recording stub stands in for the pages. It answers
 * listening state and connection text from maps, and appends every action and activity line to
 * vectors that the tests compare. Most cases build a fresh Fixture, so calls and log lines never
 * carry over from one case to the next. The fixture's clock moves forward one millisecond per
 * request, and a TRequestPeer's MayChangeState callback decides whether requests that change state
 * may run.
 */
#include "server/host/msgrequests.h"
#include <gtest/gtest.h>
#include <map>
#include <vector>

using namespace pellom;

namespace {

// Records instead of acting: listening and session answers come from the maps below, and each
// action appends a short text such as "stop 1" to calls, so tests can check both which actions ran
// and in what order.
class StubPages : public IProfilePages {
public:
    int pages = 2;
    // Profile 1 listens and profile 2 does not; other numbers are turned away by TMessageRequests
    // before this map is read, as the "8001|3" case replying empty shows.
    std::map<int, bool> listening{{1, true}, {2, false}};
    std::map<std::string, std::string> sessions; // id -> info, on profile 1
    std::vector<std::string> calls;
    std::vector<std::string> logLines;

    int PageCount() const override { return pages; }
    // operator[] inserts false for a missing key, so any number that does reach here reads as not
    // listening.
    bool IsListening(int n) override { return listening[n]; }
    // Only profile 1 has sessions; any other profile, or an id not in the map, yields nullopt,
    // which the requests turn into an empty reply.
    std::optional<std::string> ConnectionInfoText(int n, const std::string& id) override
    {
        if (n != 1 || !sessions.count(id))
            return std::nullopt;
        return sessions[id];
    }
    // Packs profile, type and category ahead of the text, so ActivityLineOfACommand can check all
    // four in one string such as "2/5/11:...".
    void LogActivity(int n, int Type, const std::string& Text, int Category) override
    {
        logLines.push_back(std::to_string(n) + "/" + std::to_string(Type) + "/" + std::to_string(Category) + ":" +
                           Text);
    }
    void ShowPage(int n) override { calls.push_back("show " + std::to_string(n)); }
    void StopFtpServer(int n) override { calls.push_back("stop " + std::to_string(n)); }
    void WriteStatistics(int n) override { calls.push_back("statistics " + std::to_string(n)); }
    void Reinitialize(int n) override { calls.push_back("reinitialize " + std::to_string(n)); }
    void StartFtpServer(int n) override { calls.push_back("start " + std::to_string(n)); }
    void Restart() override { calls.push_back("restart"); }
    void Terminate() override { calls.push_back("terminate"); }
    void TerminateSoon() override { calls.push_back("terminate soon"); }
};

// Built anew per case: the stub, a TMessageRequests bound to it, a fixed start time and a peer
// allowed to change state.
struct Fixture {
    StubPages pages;
    // Declared after pages, so the stub already exists when the requests object takes a reference
    // to it.
    TMessageRequests requests{pages};
    QDateTime now{QDate(2026, 2, 3), QTime(4, 5, 6)};
    TRequestPeer admin; // a sender that may control the server
    Fixture()
    {
        admin.MayChangeState = [] { return true; };
        // Each request pulls a stamp one millisecond later than the last; the first request is 1
        // ms past the start, which the seconds-precision activity line does not show.
        requests.Now = [this] {
            now = now.addMSecs(1); // every request gets its own stamp
            return now;
        };
    }
};

} // namespace

// Case, surrounding spaces and a single leading '+' on either number are accepted; a sign pair, a
// non-number, an overflowing number, an unknown profile or an unknown question all give an empty
// reply. The question under code 8001 "AreYouThere?" answers yes whatever the profile, and the
// terminate request replies "-OK" even for profile 7.
TEST(MessageRequests, RepliesTable)
{
    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {"8001|1|AreYouActive?", "answeryes"},
        {"8001|2|AreYouActive?", "answerno"},
        {"8001|1|areyouactive?", "answeryes"},
        {"8001| 1 |  AREYOUACTIVE?  ", "answeryes"},
        {"8001|3|AreYouActive?", ""}, // no such profile
        {"8001|0|AreYouActive?", ""},
        {"8001|9|AreYouThere?", "answeryes"},
        {"8001|1|Hello", ""},
        {"8001|1", ""}, // no second '|'
        {"|||", ""},    // the instance probe
        {"", ""},
        {"no bar at all", ""},
        {"1234|1|AreYouThere?", ""},
        {"x8001|1|AreYouThere?", ""},
        {"0|1|PlmTerminate", "-OK"},
        {"0|7|plmterminate", "-OK"},
        {"0|1|Terminate", ""},
        {"+0|1|PlmTerminate", "-OK"}, // a '+' before the code or profile is let through
        {"8001|+1|AreYouActive?", "answeryes"},
        {"+-0|1|PlmTerminate", ""}, // two signs are no number
        {"--0|1|PlmTerminate", ""},
        {"9999|1|unknown-id", ""},
        {"9999|5|  46000.123456789012345", ""},
        // a profile number that is no number, or too big for one, names no profile
        {"9998|-99999999999999999999|stopit", ""},
        {"9998|1x|closeserver", ""},
        {"8001|99999999999999999999|AreYouActive?", ""},
        {"0|99999999999999999999|PlmTerminate", ""},
        {"9999|1e3|unknown-id", ""},
    };
    // A fresh Fixture per case, so a terminate recorded by one case cannot be seen by the next.
    for (const Case& c : cases) {
        Fixture f;
        EXPECT_EQ(f.requests.MsgServerInfoRequest(c.request, f.admin), c.reply) << c.request;
    }
}

TEST(MessageRequests, ConnectionInfoTravelsAsOneLine)
{
    Fixture f;
    // The stored text has CR LF breaks and a trailing high byte; the reply must replace each CR LF
    // pair with one byte and keep the other bytes, so the answer holds no line break.
    f.pages.sessions["46000.123456789012345"] = "User: bob\r\nSince: now\r\n\xDA";
    // The trailing space after the id is trimmed before the lookup.
    EXPECT_EQ(f.requests.MsgServerInfoRequest("9999|1|46000.123456789012345 ", f.admin), "User: bob\xFASince: now\xFA\xDA");
    // Profile 2 has no sessions, so the same id finds nothing there.
    EXPECT_EQ(f.requests.MsgServerInfoRequest("9999|2|46000.123456789012345", f.admin), "");
}

TEST(MessageRequests, TerminateRequestEndsSoon)
{
    Fixture f;
    // The reply comes at once; the stub records TerminateSoon rather than Terminate, so the end is
    // only scheduled.
    EXPECT_EQ(f.requests.MsgServerInfoRequest("0|1|PlmTerminate", f.admin), "-OK");
    EXPECT_EQ(f.pages.calls, std::vector<std::string>{"terminate soon"});
}

TEST(MessageRequests, AdministrationCommands)
{
    // Commands under code 9998 first show their page, log one activity line, then act. An unknown
    // or differently cased command still shows the page and logs, but gets no "-OK". restart and
    // closeserver act for any profile, but log only for a profile in 1..2, and show no page. An
    // empty profile means profile 1.
    struct Case {
        const char* request;
        const char* reply;
        std::vector<std::string> calls;
        bool logged;
    } cases[] = {
        {"9998|1|stopit", "-OK", {"show 1", "stop 1"}, true},
        {"9998|2|startit", "-OK", {"show 2", "start 2"}, true},
        {"9998|2|statistics", "-OK", {"show 2", "statistics 2"}, true},
        {"9998|1|reinitialize", "-OK", {"show 1", "reinitialize 1"}, true},
        {"9998|1|restart", "-OK", {"restart"}, true},
        {"9998|1|closeserver", "-OK", {"terminate"}, true},
        {"9998|9|closeserver", "-OK", {"terminate"}, false}, // whatever the profile
        {"9998|3|restart", "-OK", {"restart"}, false},       // a profile added since the start
        {"9998|1|StopIt", "", {"show 1"}, true},             // case-sensitive: logged only
        {"9998|1|whatever", "", {"show 1"}, true},           // unknown: no "-OK" for it
        {"9998|1|bogus", "", {"show 1"}, true},
        {"9998|3|stopit", "", {}, false}, // no such profile
        {"9998|0|startit", "", {}, false},
        {"9998|x|stopit", "", {}, false},                    // profile text not a number
        {"9998|99999999999999999999|stopit", "", {}, false}, // nor one too big for a number
        {"9998||stopit", "-OK", {"show 1", "stop 1"}, true}, // none given: profile 1
    };
    for (const Case& c : cases) {
        Fixture f;
        SCOPED_TRACE(c.request);
        EXPECT_EQ(f.requests.MsgServerInfoRequest(c.request, f.admin), c.reply);
        EXPECT_EQ(f.pages.calls, c.calls);
        // At most one activity line per command.
        EXPECT_EQ(f.pages.logLines.size(), c.logged ? 1u : 0u);
    }
}

TEST(MessageRequests, ActivityLineOfACommand)
{
    Fixture f;
    // Stamped 1 ms past the start, which the activity line prints at whole seconds.
    f.requests.MsgServerInfoRequest("9998|2|stopit", f.admin);
    ASSERT_EQ(f.pages.logLines.size(), 1u);
    // Profile 2, the type and category numbers shown, the quoted command, the default sender and
    // host names, and the request stamp.
    EXPECT_EQ(f.pages.logLines[0],
              "2/5/11:\"stopit\" posted from \"CurrentUser\" on \"Localhost\" at: 2026-02-03 04:05:06");
    // What follows "profile;command;" is the per-request stamp, so only the prefix is compared.
    EXPECT_EQ(f.requests.LastCommandText().substr(0, 9), "2;stopit;");
}

TEST(MessageRequests, StopTwiceIsHandledTwice)
{
    Fixture f;
    EXPECT_EQ(f.requests.MsgServerInfoRequest("9998|1|stopit", f.admin), "-OK");
    EXPECT_EQ(f.requests.MsgServerInfoRequest("9998|1|stopit", f.admin), "-OK");
    // Two show/stop pairs: the ticking clock gives each request its own stamp.
    EXPECT_EQ(f.pages.calls, (std::vector<std::string>{"show 1", "stop 1", "show 1", "stop 1"}));

    // Also within one tick of the clock: the second is not a duplicate.
    Fixture frozen;
    // A clock that never moves: all three identical requests still run, so equal stamps alone do
    // not make MsgServerInfoRequest drop a command.
    frozen.requests.Now = [&frozen] { return frozen.now; };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(frozen.requests.MsgServerInfoRequest("9998|1|stopit", frozen.admin), "-OK");
    // Three requests, each recording a show and a stop.
    EXPECT_EQ(frozen.pages.calls.size(), 6u);
}

TEST(MessageRequests, DuplicateAndNestedCommandsAreDropped)
{
    Fixture f;
    // msMessageNewMessage takes host, user and a "profile;command;stamp" text; the same text a
    // second time is refused and logs nothing more.
    EXPECT_TRUE(f.requests.msMessageNewMessage("Localhost", "CurrentUser", "1;stopit;46000.5"));
    EXPECT_FALSE(f.requests.msMessageNewMessage("Localhost", "CurrentUser", "1;stopit;46000.5"));
    EXPECT_EQ(f.pages.logLines.size(), 1u);

    // A command arriving while another runs (a nested call) is dropped.
    struct Nesting : StubPages {
        TMessageRequests* requests = nullptr;
        bool nestedResult = true;
        // Re-enters the requests object from inside the stop action; the inner call must return
        // false and run nothing, so calls holds only the outer show and stop.
        void StopFtpServer(int n) override
        {
            StubPages::StopFtpServer(n);
            nestedResult = requests->msMessageNewMessage("Localhost", "CurrentUser", "1;startit;1");
        }
    } pages;
    TMessageRequests requests(pages);
    // Set after construction, because the requests object must be built from the pages first.
    pages.requests = &requests;
    EXPECT_TRUE(requests.msMessageNewMessage("Localhost", "CurrentUser", "1;stopit;2"));
    EXPECT_FALSE(pages.nestedResult);
    EXPECT_EQ(pages.calls, (std::vector<std::string>{"show 1", "stop 1"}));
    // the busy flag is cleared after an error too
    struct Throwing : StubPages {
        void StopFtpServer(int) override { throw std::runtime_error("boom"); }
    } throwing;
    TMessageRequests r2(throwing);
    // The exception passes through msMessageNewMessage to the caller.
    EXPECT_THROW(r2.msMessageNewMessage("L", "U", "1;stopit;1"), std::runtime_error);
    // The next command is still accepted, so the busy state is released on the error path as well.
    EXPECT_TRUE(r2.msMessageNewMessage("L", "U", "1;startit;2"));
}

// Questions stay open to every local peer; what changes the server runs
// only for a peer that may change it, and a refusal is logged.
TEST(MessageRequests, PeerPermissionTable)
{
    // allowed is what the peer's MayChangeState returns; questions reply the same either way,
    // while 9998 and 0 requests run only when it is true.
    struct Case {
        const char* request;
        bool allowed;
        const char* reply;
        std::vector<std::string> calls;
    } cases[] = {
        {"8001|1|AreYouActive?", false, "answeryes", {}},
        {"8001|1|AreYouThere?", false, "answeryes", {}},
        {"9999|1|unknown-id", false, "", {}},
        {"|||", false, "", {}},
        {"9998|1|stopit", false, "", {}},
        {"9998|1|startit", false, "", {}},
        {"9998|1|restart", false, "", {}},
        {"9998|1|reinitialize", false, "", {}},
        {"9998|1|statistics", false, "", {}},
        {"9998|1|closeserver", false, "", {}},
        {"9998|1|bogus", false, "", {}},
        {"0|1|PlmTerminate", false, "", {}},
        {"0|1|plmterminate", false, "", {}},
        {"9998|1|stopit", true, "-OK", {"show 1", "stop 1"}},
        {"0|1|PlmTerminate", true, "-OK", {"terminate soon"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        SCOPED_TRACE(std::string(c.request) + (c.allowed ? " (allowed)" : " (stranger)"));
        std::vector<std::string> refusals;
        // Collects refusals reported through OnRefused.
        f.requests.OnRefused = [&](const std::string& text) { refusals.push_back(text); };
        int asked = 0;
        TRequestPeer peer;
        // Counts the asks, so the test can check that questions never consult the peer and each
        // state change asks exactly once.
        peer.MayChangeState = [&] {
            ++asked;
            return c.allowed;
        };
        peer.Describe = [] { return std::string("uid 1234 at 127.0.0.1:40000"); };
        EXPECT_EQ(f.requests.MsgServerInfoRequest(c.request, peer), c.reply);
        EXPECT_EQ(f.pages.calls, c.calls);
        // State changes are the requests starting with "9998" or "0|".
        const bool changes = std::string(c.request).rfind("9998", 0) == 0 || std::string(c.request).rfind("0|", 0) == 0;
        EXPECT_EQ(asked, changes ? 1 : 0);
        if (changes && !c.allowed) {
            ASSERT_EQ(refusals.size(), 1u);
            // The refusal quotes the request and the peer's Describe text; a refused command also
            // writes no activity line.
            EXPECT_EQ(refusals[0], "Message request \"" + std::string(c.request) +
                                       "\" refused: uid 1234 at 127.0.0.1:40000 may not control the server");
            EXPECT_TRUE(f.pages.logLines.empty());
        } else {
            EXPECT_TRUE(refusals.empty());
        }
    }
}

TEST(MessageRequests, RefusalsLoggedOncePerPeerAndMinute)
{
    Fixture f;
    std::vector<std::string> logged;
    f.requests.OnRefused = [&](const std::string& text) { logged.push_back(text); };
    const QDateTime start = f.now;
    // For each peer separately, NoteRefusal reports the first refusal, then holds back more until
    // over a minute has passed since the last reported line, which then counts those held back.
    // uid 7: reported at 0 s, held at 10 s and 59 s, reported at 61 s with "2 more", held again at
    // 62 s. uid 8: reported at 20 s, held at 62 s, reported at 200 s with "1 more".
    struct Case {
        int second;
        const char* peer;
        const char* line; // nullptr: left out
    } cases[] = {
        {0, "uid 7", "uid 7 refused"},
        {10, "uid 7", nullptr},
        {20, "uid 8", "uid 8 refused"},
        {59, "uid 7", nullptr},
        {61, "uid 7", "uid 7 refused (2 more from this peer since the last such line)"},
        {62, "uid 7", nullptr},
        {62, "uid 8", nullptr},
        {200, "uid 8", "uid 8 refused (1 more from this peer since the last such line)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.second) + " " + c.peer);
        // Pins the clock to start plus this case's second, replacing the Fixture's ticking clock.
        f.requests.Now = [&] { return start.addSecs(c.second); };
        logged.clear();
        f.requests.NoteRefusal(c.peer, std::string(c.peer) + " refused");
        EXPECT_EQ(logged, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
}

TEST(MessageRequests, ASenderNobodyVouchedForChangesNothing)
{
    // A caller that never says who sent the request gets answers to
    // questions only: the check must not let everything through.
    for (const char* request : {"9998|1|stopit", "9998|1|restart", "0|1|PlmTerminate"}) {
        Fixture f;
        std::vector<std::string> refusals;
        f.requests.OnRefused = [&](const std::string& text) { refusals.push_back(text); };
        // Called with no peer at all: each of these requests is refused and reported once, and no
        // page action runs.
        EXPECT_EQ(f.requests.MsgServerInfoRequest(request), "") << request;
        EXPECT_TRUE(f.pages.calls.empty()) << request;
        EXPECT_EQ(refusals.size(), 1u) << request;
    }
    Fixture f;
    // A question without a peer is still answered.
    EXPECT_EQ(f.requests.MsgServerInfoRequest("8001|1|AreYouThere?"), "answeryes");
}
