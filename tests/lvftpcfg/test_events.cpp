/*
 * Drives the Events page TfrmEvents the way its form would, by setting the control members and
 * calling the click handlers, and then checks the rule file through a separate TEvents, as the
 * server reads it. Each fixture has its own DataModelEnv server folder and a FakePrompter whose
 * yesNo list answers the removal prompts in order. Failures surface as exceptions that OkError
 * turns into their message. ServerDataChanged is a global flag: SetUp clears it and the tests
 * expect it set after rules are stored.
 */
#include "config_env.h"
#include "tests/support/temp_folder.h"

#include "lvftpcfg/events.h"
#include "lvftpcfg/mainflags.h"
#include "common/eventrules.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;

namespace {

// Page, environment and prompter live for one test; ruleFile is the list file of server 1, the
// number that InitPage(1) and TEvents(1, ...) both use.
struct EventsTest : ::testing::Test {
    DataModelEnv env;
    FakePrompter prompter;
    TfrmEvents page;
    std::string ruleFile;

    void SetUp() override
    {
        ruleFile = env.server + "/Data/Events_lst_1.dat";
        ServerDataChanged = false;
    }
    std::string Read() const { return ReadWholeFile(ruleFile).value_or("<none>"); }
    // Every rule as the server reads it.
    std::unique_ptr<TEvents> ServerView() const { return std::make_unique<TEvents>(1, env.server + "/"); }
    // An empty result means OK succeeded; otherwise it returns the exception's message.
    std::string OkError()
    {
        try {
            page.btnOkClick();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> n;
        for (const auto& r : page.lbEvents)
            n.push_back(r.name);
        return n;
    }
    // Writes R0..R(count-1), numbered from 10, with kind 9 and action 0, straight through TEvents
    // without the page.
    void Seed(int count)
    {
        TEvents e(1, env.server + "/");
        for (int i = 0; i < count; ++i) {
            TEventItem& r = e.Add();
            r.Number = 10 + i;
            r.Name = "R" + std::to_string(i);
            r.Kind = 9;
            r.Action = 0;
        }
        e.SaveList();
    }
};

} // namespace

// Round trip for every kind: each pass fills all edits, stores a new rule through OK, and then the
// server view must read every field back.
TEST_F(EventsTest, EveryKindWrittenByTheEditorReadsBackThroughTheServer)
{
    page.InitPage(1);
    for (int kind = 0; kind < kEventKindCount; ++kind) {
        page.btnNewClick();
        page.edtName = "Rule " + std::to_string(kind);
        page.cbxEventType = kind;
        page.cbxEventTypeChange();
        // The target goes in whichever edit the kind shows, or the folder edit.
        std::string& target = page.edtFilenameVisible ? page.edtFilename
                              : page.edtUserVisible   ? page.edtUser
                                                      : page.edtLocation;
        // The target is typed in quotes; the server view expects it without them.
        target = "\"/srv/in " + std::to_string(kind) + "\"";
        page.cbxAction = kind % kEventActionCount;
        page.cbxActionChange();
        page.memRecipients = "a@x.org\nb@x.org";
        page.memCCRecipient = "c@x.org";
        page.edtSubject = "Subject %%File%%";
        page.memMessage = "line 1\r\nline 2\n";
        page.edtDestDir = "\"/dest\"";
        page.edtHost = "ftp.example.org";
        page.edtPort = "2121";
        page.edtUsername = "up";
        page.edtPassword = "pa;ss word";
        page.edtExecFile = "\"/usr/bin/run\" %%File%%";
        page.cbxPassive = kind % 2 == 0;
        page.edtProxy = "proxy";
        page.edtProxyPort = "3128";
        // For kinds where kind % 3 == 0 this is -1 (no proxy type chosen), which the server reads
        // as 255.
        page.cbxProxyType = kind % 3 - 1;
        page.cbxDelete = kind % 2 == 1;
        page.edtSoundFile = "\"/snd/a.wav\"";
        page.cbxInactive = kind == 3;
        ASSERT_EQ(OkError(), "");
    }
    EXPECT_TRUE(ServerDataChanged);
    auto server = ServerView();
    EXPECT_TRUE(server->LoadProblems.empty());
    ASSERT_EQ(server->Count(), kEventKindCount);
    for (int kind = 0; kind < kEventKindCount; ++kind) {
        SCOPED_TRACE(kind);
        const TEventItem& r = server->GetItem(kind);
        // Rules created in the editor are stored with Number 0.
        EXPECT_EQ(r.Number, 0);
        EXPECT_EQ(r.Name, "Rule " + std::to_string(kind));
        EXPECT_EQ(r.Kind, kind);
        EXPECT_EQ(r.Action, kind % kEventActionCount);
        EXPECT_EQ(r.Inactive, kind == 3);
        EXPECT_EQ(r.Target, "/srv/in " + std::to_string(kind));
        // Memo lines reach the file joined by the single separator byte given here; both "\r\n"
        // and "\n" turn into one separator, and a trailing line break gives a trailing separator.
        EXPECT_EQ(r.Recipients, "a@x.org\xFA"
                                "b@x.org");
        EXPECT_EQ(r.Message, "line 1\xFAline 2\xFA");
        EXPECT_EQ(r.DestFolder, "/dest");
        EXPECT_EQ(r.FtpPassword, "pa;ss word");
        // The page has no edit for the remote folder, so a new rule stores it empty.
        EXPECT_EQ(r.FtpFolder, "");
        // The command line keeps its quotes, unlike the target, destination and sound paths.
        EXPECT_EQ(r.RunFile, "\"/usr/bin/run\" %%File%%");
        EXPECT_EQ(r.ProxyType, kind % 3 - 1 < 0 ? 255 : kind % 3 - 1);
        EXPECT_EQ(r.SoundFile, "/snd/a.wav");
        EXPECT_EQ(r.Passive, kind % 2 == 0);
        EXPECT_EQ(r.DeleteAfter, kind % 2 == 1);
    }
    // The password is not in the file in the clear.
    EXPECT_EQ(Read().find("pa;ss word"), std::string::npos);
}

// Fields the page doesn't show (Number, FtpFolder) and the stored password must survive an edit
// that only renames the rule.
TEST_F(EventsTest, EditingKeepsNumberRemoteFolderAndPasswordAndShowsMemoLines)
{
    {
        TEvents e(1, env.server + "/");
        TEventItem& r = e.Add();
        r.Number = 42;
        r.Name = "Upload";
        r.Kind = 4;
        r.Action = 3;
        r.Target = "/in";
        r.Recipients = "a@x\xFA"
                       "b@x";
        r.FtpFolder = "/remote/dir";
        r.FtpPassword = "secret";
        e.SaveList();
    }
    page.InitPage(1);
    page.lbEventsIndex = 0;
    page.lbEventsClick();
    page.btnEditClick();
    EXPECT_EQ(page.pnlActivity, "  Edit Event...");
    EXPECT_EQ(page.edtLocation, "/in");
    EXPECT_TRUE(page.edtLocationVisible);
    // Separators in the stored recipients are shown as line breaks in the memo.
    EXPECT_EQ(page.memRecipients, "a@x\nb@x");
    EXPECT_EQ(page.edtPassword, "secret");
    EXPECT_TRUE(page.btnNextVisible);
    page.btnNextClick();
    EXPECT_EQ(page.pageIndex, TfrmEvents::pgTransfer);
    page.Button1Click();
    page.edtName = "Upload mirror";
    ASSERT_EQ(OkError(), "");
    EXPECT_EQ(Names(), (std::vector<std::string>{"Upload mirror"}));
    auto server = ServerView();
    const TEventItem& r = server->GetItem(0);
    EXPECT_EQ(r.Number, 42);
    EXPECT_EQ(r.FtpFolder, "/remote/dir");
    EXPECT_EQ(r.FtpPassword, "secret");
    EXPECT_EQ(r.Recipients, "a@x\xFA"
                            "b@x");
}

// Table of which target edit each kind shows; lblItem is empty exactly when none of the three is
// visible.
TEST_F(EventsTest, KindsShowTheirTargetEditAndActionsTheirPage)
{
    page.InitPage(1);
    page.btnNewClick();
    struct KindCase {
        int kind;
        bool file, location, user;
    };
    for (const KindCase& c : {KindCase{-1, 0, 0, 0},
                              {0, 1, 0, 0},
                              {2, 1, 0, 0},
                              {3, 0, 1, 0},
                              {6, 0, 1, 0},
                              {7, 0, 0, 0},
                              {12, 0, 0, 0},
                              {13, 0, 1, 0},
                              {14, 0, 0, 1},
                              {15, 0, 0, 1}}) {
        SCOPED_TRACE(c.kind);
        page.cbxEventType = c.kind;
        page.cbxEventTypeChange();
        EXPECT_EQ(page.edtFilenameVisible, c.file);
        EXPECT_EQ(page.edtLocationVisible, c.location);
        EXPECT_EQ(page.edtUserVisible, c.user);
        EXPECT_EQ(page.lblItem.empty(), !(c.file || c.location || c.user));
    }
    // Next with no action chosen is refused with runtime_error.
    EXPECT_THROW(page.btnNextClick(), std::runtime_error); // no action
    // pages[a] is the page Next reaches from page 0 for action a; action 4 hides Next, and its
    // entry of 0 means a click leaves the page where it was.
    const int pages[] = {1, 3, 3, 2, 0, 1, 4, 5};
    for (int a = 0; a < kEventActionCount; ++a) {
        SCOPED_TRACE(a);
        page.pageIndex = 0;
        page.cbxAction = a;
        page.cbxActionChange();
        EXPECT_EQ(page.btnNextVisible, a != 4);
        page.btnNextClick();
        EXPECT_EQ(page.pageIndex, pages[a]);
    }
}

// A new rule stored without choosing a kind, action or proxy type keeps 255 for all three; a kind
// 9 rule stores the folder edit's text as its target.
TEST_F(EventsTest, RuleWithoutKindOrActionIsStoredWith255AndKind9KeepsItsFolderText)
{
    page.InitPage(1);
    page.btnNewClick();
    page.edtLocation = "/kept";
    ASSERT_EQ(OkError(), "");
    page.btnNewClick();
    page.cbxEventType = 9;
    page.cbxEventTypeChange();
    page.edtLocation = "/start";
    ASSERT_EQ(OkError(), "");
    auto server = ServerView();
    EXPECT_EQ(server->GetItem(0).Kind, 255);
    EXPECT_EQ(server->GetItem(0).Action, 255);
    EXPECT_EQ(server->GetItem(0).ProxyType, 255);
    EXPECT_EQ(server->GetItem(1).Target, "/start");
}

// Each case must make OK throw, keep the edit panel open, leave the loaded rule as "R0" and leave
// the file byte for byte as before; Cancel resets the page for the next case.
TEST_F(EventsTest, FieldsTheLineCantHoldAreRefusedAndNothingStored)
{
    Seed(1);
    page.InitPage(1);
    const std::string before = Read();
    struct Case {
        const char* what;
        std::function<void(TfrmEvents&)> edit;
    };
    const Case cases[] = {
        {"bar in name", [](TfrmEvents& p) { p.edtName = "a|b"; }},
        {"line break in name", [](TfrmEvents& p) { p.edtName = "a\nb"; }},
        {"bar in recipients", [](TfrmEvents& p) { p.memRecipients = "a@x|b@x"; }},
        {"line break in subject", [](TfrmEvents& p) { p.edtSubject = "s\r\nt"; }},
        {"bar in host", [](TfrmEvents& p) { p.edtHost = "h|"; }},
        {"line break in command", [](TfrmEvents& p) { p.edtExecFile = "/bin/a\n/bin/b"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page.lbEventsIndex = 0;
        page.lbEventsClick();
        page.btnEditClick();
        c.edit(page);
        EXPECT_NE(OkError(), "");
        EXPECT_TRUE(page.pnlEditsVisible);
        EXPECT_EQ(page.Rules()->GetItem(0).Name, "R0");
        EXPECT_EQ(Read(), before);
        page.btnCancelClick();
    }
    // No refused edit may set the flag.
    EXPECT_FALSE(ServerDataChanged);
}

// Covers a removal answered No and then Yes, moves at both ends and in the middle, and saving the
// page after every rule is gone.
TEST_F(EventsTest, RemoveMoveAndSaveThePage)
{
    Seed(3);
    page.InitPage(1);
    page.lbEventsIndex = 2;
    prompter.yesNo = {false};
    page.btnRemoveClick();
    EXPECT_EQ(prompter.asked.back(), "Are you sure you want to remove the event \"R2\" ?");
    EXPECT_TRUE(ServerDataChanged);
    EXPECT_EQ(Names().size(), 3u);

    // First up and last down change nothing and write nothing.
    const auto inode = testsupport::InodeOf(ruleFile);
    page.lbEventsIndex = 0;
    page.SpeedButton1Click();
    page.lbEventsIndex = 2;
    page.SpeedButton2Click();
    EXPECT_EQ(testsupport::InodeOf(ruleFile), inode);
    page.lbEventsIndex = 0;
    // Moving the first rule down swaps it with R1, the selection follows it to row 1, and the
    // server's first rule is now R1, numbered 10 + 1 = 11.
    page.SpeedButton2Click();
    EXPECT_EQ(Names(), (std::vector<std::string>{"R1", "R0", "R2"}));
    EXPECT_EQ(page.lbEventsIndex, 1);
    EXPECT_EQ(ServerView()->GetItem(0).Number, 11);

    page.lbEventsIndex = 2;
    prompter.yesNo = {true};
    // Removing the last row selects the new last row, index 1.
    page.btnRemoveClick();
    EXPECT_EQ(Names(), (std::vector<std::string>{"R1", "R0"}));
    EXPECT_EQ(page.lbEventsIndex, 1);

    // Gives the server a properties file before the page is saved; after both remaining rules are
    // removed, the selection becomes -1 and the saved rule file exists but is empty.
    WriteFileAtomic(env.server + "/Data/Events_1.dat", "[Properties]\r\nSMTPServer=mail.x\r\nSMTPUser=me\r\n");
    page.SaveEventPage();
    page.InitPage(1);
    prompter.yesNo = {true, true};
    page.lbEventsIndex = 0;
    page.btnRemoveClick();
    page.btnRemoveClick();
    EXPECT_EQ(page.lbEventsIndex, -1);
    page.SaveEventPage();
    EXPECT_EQ(Read(), "");
}

// A line whose second field is not a number: the page lists the problem, shows only R0, disables
// New and Remove, and SaveEventPage leaves the file exactly as it was.
TEST_F(EventsTest, RuleFileWithUnreadableLinesIsNeverWrittenOver)
{
    Seed(1);
    const std::string bad = Read() + "0|notanumber|Bad|1|0\r\n";
    WriteFileAtomic(ruleFile, bad);
    page.InitPage(1);
    EXPECT_FALSE(page.LoadProblems.empty());
    EXPECT_EQ(Names(), (std::vector<std::string>{"R0"}));
    EXPECT_FALSE(page.btnNewEnabled);
    page.lbEventsIndex = 0;
    page.lbEventsClick();
    EXPECT_FALSE(page.btnRemoveEnabled);
    page.SaveEventPage();
    EXPECT_EQ(Read(), bad);
}

// Two writers of a rule file: a second configuration program's Events page.
// Rules it stored meanwhile stay (also when this page is left); a change
// to a rule it changed or removed is refused, and the file keeps its version.
TEST_F(EventsTest, AnotherPagesRulesStayAndItsChangesAreNotWrittenOver)
{
    // Selects the last row with this name, or keeps the current index if none matches, then runs
    // the list click.
    auto select = [](TfrmEvents& p, const std::string& name) {
        for (size_t i = 0; i < p.lbEvents.size(); ++i)
            if (p.lbEvents[i].name == name)
                p.lbEventsIndex = int(i);
        p.lbEventsClick();
    };
    // Renames through Edit and OK; an exception from OK propagates to the caller.
    auto rename = [&](TfrmEvents& p, const std::string& from, const std::string& to) {
        select(p, from);
        p.btnEditClick();
        p.edtName = to;
        p.btnOkClick();
    };
    struct Case {
        const char* what;
        std::function<void(TfrmEvents&)> meanwhile;
        bool refused;
        std::vector<std::string> after; // the file's rules in order
    };
    // Four things the other page does while this page is editing R1. Traced for "moves other
    // rules": the other page moves R2 up above R1, and our rename still lands on R1, giving R0,
    // R2, Ours.
    const Case cases[] = {
        {"adds a rule",
         [](TfrmEvents& p) {
             p.btnNewClick();
             p.edtName = "Theirs";
             p.cbxEventType = 9;
             p.cbxAction = 0;
             p.btnOkClick();
         },
         false, {"R0", "Ours", "R2", "Theirs"}},
        {"moves other rules",
         [&](TfrmEvents& p) {
             select(p, "R2");
             p.SpeedButton1Click();
         },
         false, {"R0", "R2", "Ours"}},
        {"changes this rule", [&](TfrmEvents& p) { rename(p, "R1", "Changed"); }, true, {"R0", "Changed", "R2"}},
        {"removes this rule",
         [&](TfrmEvents& p) {
             select(p, "R1");
             p.btnRemoveClick();
         },
         true, {"R0", "R2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing and reseeding gives every case the same R0, R1, R2 file.
        std::filesystem::remove(ruleFile);
        Seed(3);
        page.InitPage(1);
        select(page, "R1");
        page.btnEditClick();
        page.edtName = "Ours";
        // The second page loads after this page started editing, so its change is the newer one.
        TfrmEvents other;
        other.InitPage(1);
        // Answers the removal prompt in the "removes this rule" case.
        prompter.yesNo = {true};
        c.meanwhile(other);
        const std::string theirs = Read();
        const std::string error = OkError();
        EXPECT_EQ(!error.empty(), c.refused) << error;
        if (c.refused) {
            // A refusal message starts with "The event rule was "; the file must keep the other
            // page's version.
            EXPECT_EQ(error.rfind("The event rule was ", 0), 0u) << error;
            EXPECT_EQ(Read(), theirs);
            page.btnCancelClick(); // shows the rules as they are now
        }
        // Runs after both outcomes: leaving the page must not drop or overwrite the other page's
        // rules.
        page.SaveEventPage(); // leaving the page writes nothing over
        std::vector<std::string> names;
        for (int i = 0; i < ServerView()->Count(); ++i)
            names.push_back(ServerView()->GetItem(i).Name);
        EXPECT_EQ(names, c.after);
        if (c.refused) {
            // After the refusal a reload shows exactly the file's rules.
            page.InitPage(1);
            EXPECT_EQ(Names(), c.after);
        }
    }

    // A move or removal of a rule the other page changed meanwhile writes
    // nothing over it: the page then shows the rules as they are.
    std::filesystem::remove(ruleFile);
    Seed(3);
    page.InitPage(1);
    TfrmEvents other;
    other.InitPage(1);
    rename(other, "R0", "Changed");
    select(page, "R0");
    EXPECT_THROW(page.SpeedButton2Click(), std::runtime_error);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Changed", "R1", "R2"}));
    prompter.yesNo = {true};
    select(page, "R1");
    rename(other, "R1", "Changed too");
    page.btnRemoveClick();
    EXPECT_EQ(Names(), (std::vector<std::string>{"Changed", "Changed too", "R2"}));
}
