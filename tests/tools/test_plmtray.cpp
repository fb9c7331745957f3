// The tray monitor: its state against the real server and against a
// message server that answers late, the launches it makes, the tray icon
// component, and the menu as the user sees it.
#include "tests/support/widget_shot.h"
#include "tools_env.h"

#include "common/profile_options.h"
#include "platform/localchannel.h"
#include "views/traycontrol.h"
#include "tools/plmtray/configchannel.h"
#include "tools/plmtray/kbtrayicon.h"
#include "tools/plmtray/traycore.h"
#include "tools/plmtray/trayview.h"

#include <QApplication>
#include <QListWidget>
#include <QPointer>
#include <QTimer>
#include <QMenu>
#include <QLocalServer>
#include <QLocalSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Records the channel's questions and answers from a script.
struct FakeChannel : TConfigChannel {
    // Each command lands here in the order it was asked, so tests can compare the whole sequence,
    // for example {"ping", "close"}.
    std::vector<QString> asked;
    // The answer given to "ping". When unset, "ping" gets no answer, and the toggle tests then
    // expect the tray to start the configuration program rather than send "close".
    std::optional<QString> pingReply;
    // Answers synchronously, before Ask returns, and ignores the timeout argument. Every command
    // other than "ping" gets "ok".
    void Ask(const QString& command, int, Done done) override
    {
        asked.push_back(command);
        done(command == "ping" ? pingReply : std::optional<QString>("ok"));
    }
};

// Holds every question until the test answers it.
struct FakeAsker : TAsyncMessageAsker {
    // Each request is kept with its callback. Tests call the callbacks later, in any order, and
    // may answer an old question after a newer one.
    std::vector<std::pair<std::string, Done>> asked;
    // Never calls done itself, so a question stays pending until the test answers it.
    void Ask(const std::string& request, Done done) override { asked.emplace_back(request, std::move(done)); }
};

// Wraps the real asker and records which reply came to which request.
struct RecordingAsker : TAsyncMessageAsker {
    // Held by reference: the wrapped asker must outlive this one.
    TAsyncMessageAsker& inner;
    // Filled in the order replies arrive, which can differ from the order the questions were
    // asked.
    std::vector<std::pair<std::string, std::optional<std::string>>> answered;
    explicit RecordingAsker(TAsyncMessageAsker& i) : inner(i) { }
    void Ask(const std::string& request, Done done) override
    {
        // The request is captured by value so the callback still knows it after Ask returns. The
        // reply is recorded before it is passed on, so the record and the core's reaction happen
        // in the same callback.
        inner.Ask(request, [this, request, done](TTrayReply reply) {
            answered.emplace_back(request, reply.Line);
            done(reply);
        });
    }
};

// Writes a profile file with one FTP_n section per profile, each on its own free ports and all on
// the loopback address. Profile 1 is named Alpha and every later one Beta.
struct TrayEnv {
    DataModelEnv env;
    TrayEnv(int profiles = 2)
    {
        // Gets the shared application first, before any profile file is written or any widget or
        // socket is built.
        toolstest::App();
        pellom::IniFile ini = env.Ini();
        // NumServers follows the profile count here; several tests overwrite it afterwards to
        // check how the tray reads it.
        ini.WriteStrings({{"GeneralRegistry", "EventToFile", "1"},
                          {"General", "NumServers", std::to_string(profiles)},
                          {"Global", "4.8.0.0-USR", "1"},
                          {"Global", "4.8.0.0-PROF", "1"}});
        for (int n = 1; n <= profiles; ++n) {
            const std::string sec = "FTP_" + std::to_string(n);
            // FreePort is called separately for the client and admin ports of each section, so no
            // two profiles share a port. The user and anonymous folders are named but not created;
            // BrowserCommandLines checks they are still absent afterwards.
            ini.WriteStrings({{sec, "Port", std::to_string(toolstest::FreePort())},
                              {sec, "Addr", "127.0.0.1"},
                              {sec, "AdminAddr", "127.0.0.1"},
                              {sec, "AdminPort", std::to_string(toolstest::FreePort())},
                              {sec, "RemoteAdmin", "0"},
                              {sec, "Servername", n == 1 ? "Alpha" : "Beta"},
                              {sec, "DefaultDirectory", env.dir.path + "/users"},
                              {sec, "AnonymousDirectory", env.dir.path + "/anon"}});
        }
    }
};

// Flattens the menu into (caption, stop enabled, start enabled) triples, so a whole menu can be
// compared in one EXPECT_EQ.
std::vector<std::tuple<std::string, bool, bool>> Entries(const TPlmTrayCore& core)
{
    std::vector<std::tuple<std::string, bool, bool>> out;
    for (const TTrayMenuEntry& e : core.MenuEntries())
        out.emplace_back(e.Caption.toStdString(), e.StopEnabled, e.StartEnabled);
    return out;
}

using pellom::testsupport::Shot;

// Against a real server: both profiles active gives a white icon; stopping profile 2 turns it red;
// ending the server leaves every profile inactive rather than unknown.
TEST(PlmTrayLive, TwoProfilesTheSecondStoppedThenNoServer)
{
    TrayEnv t;
    // Kept in a unique_ptr so server.reset() can end the server partway through the test.
    auto server = std::make_unique<toolstest::LiveServer>(t.env);
    ASSERT_TRUE(server->WaitReady()) << server->Output();
    TMessageSocketAsker asker(server->msgPort, 5000);
    FakeChannel channel;
    TPlmTrayCore core(asker, channel);
    core.Start();
    // White here goes with both profiles shown active, as the next check confirms.
    ASSERT_TRUE(toolstest::WaitUntil([&] { return core.IconKind() == TTrayIconKind::White; }, 30000));
    using E = std::vector<std::tuple<std::string, bool, bool>>;
    EXPECT_EQ(Entries(core), (E{{"Alpha [Active]", true, false}, {"Beta [Active]", true, false}}));

    // Stops profile 2. Profile 1 keeps running, so the menus below show one entry of each state.
    core.StopServer(2);
    // Red once the server confirmed the stop.
    ASSERT_TRUE(toolstest::WaitUntil([&] { return core.IconKind() == TTrayIconKind::Red; }, 30000));
    // Asks the server directly, without the core. The request shows the message format: a code,
    // the profile number and the question.
    ASSERT_TRUE(toolstest::WaitUntil([&] { return server->Ask("8001|2|AreYouActive?") == "answerno"; }, 30000));
    // A fresh poll after the stop, so the checked state comes from a new status answer and not
    // only from the stop's confirmation. Pending() reaching zero means every question of that
    // round was answered.
    core.Poll();
    ASSERT_TRUE(toolstest::WaitUntil([&] { return core.Pending() == 0; }, 30000));
    EXPECT_EQ(core.IconKind(), TTrayIconKind::Red);
    // Stop is enabled only for an active profile and Start only for an inactive one.
    EXPECT_EQ(Entries(core), (E{{"Alpha [Active]", true, false}, {"Beta [Inactive]", false, true}}));

    // The menu as the user sees it.
    TfrmMain form(core);
    form.Setup();
    // The menus are rebuilt from the core's entries before their actions are read.
    form.RebuildProfileMenus();
    const QList<QAction*> start = form.StartServer1->actions();
    ASSERT_EQ(start.size(), 2);
    EXPECT_EQ(start[0]->text(), "Alpha [Active]");
    EXPECT_FALSE(start[0]->isEnabled());
    EXPECT_EQ(start[1]->text(), "Beta [Inactive]");
    EXPECT_TRUE(start[1]->isEnabled());
    EXPECT_TRUE(form.StopServer1->actions()[0]->isEnabled());
    EXPECT_FALSE(form.StopServer1->actions()[1]->isEnabled());
    // Each popup is followed by processEvents so the menu is drawn before its picture is taken.
    form.pupTray->popup(QPoint(300, 300));
    toolstest::App().processEvents();
    Shot(*form.pupTray, "plmtray-menu");
    form.StartServer1->popup(QPoint(300, 300));
    toolstest::App().processEvents();
    Shot(*form.StartServer1, "plmtray-menu-start");
    // Both menus are hidden again so they don't cover the status window in its picture.
    form.StartServer1->hide();
    form.pupTray->hide();
    // StatusWindow can be null; a later test says it stands in for the tray when the platform has
    // none, so its picture is taken only when it exists.
    if (TTrayStatusWindow* status = form.tcTray->Control().StatusWindow())
        Shot(*status, "plmtray-status-window");

    // Start from the menu: the second profile runs again and the icon turns white.
    start[1]->trigger();
    ASSERT_TRUE(toolstest::WaitUntil([&] { return core.IconKind() == TTrayIconKind::White; }, 30000));
    EXPECT_EQ(server->Ask("8001|2|AreYouActive?"), "answeryes");

    // Ending the server and polling again: with nobody answering, both profiles read as inactive
    // and the icon is red.
    server.reset();
    core.Poll();
    ASSERT_TRUE(toolstest::WaitUntil([&] { return core.Pending() == 0; }, 30000));
    EXPECT_EQ(core.IconKind(), TTrayIconKind::Red);
    EXPECT_EQ(Entries(core), (E{{"Alpha [Inactive]", false, true}, {"Beta [Inactive]", false, true}}));
}

// A message server whose first answer for profile 1 comes only after a
// later question for it has been answered.
struct SlowServer {
    // Temporary folder holding the socket file that Path() names.
    pellom::testsupport::TempFolder dir;
    QLocalServer server;
    // A QPointer, so it becomes null if the held socket is destroyed.
    QPointer<QLocalSocket> held;
    // Counts questions for profile 1 only: the startsWith test comes first, so the increment runs
    // only for profile-1 lines.
    int questions = 0;
    SlowServer()
    {
        // Listens on a socket inside its own temporary folder, so tests never share a socket.
        server.listen(QString::fromStdString(Path()));
        QObject::connect(&server, &QLocalServer::newConnection, [this] {
            // Loops because one newConnection signal can stand for several waiting connections.
            while (QLocalSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
                    // Waits for a whole line; a partial line is left for the next readyRead.
                    if (!s->canReadLine())
                        return;
                    const QByteArray line = s->readLine().trimmed();
                    // The first profile-1 question is held unanswered. Every later profile-1
                    // question gets "answeryes" straight away.
                    if (line.startsWith("8001|1|") && ++questions == 1) {
                        held = s;
                        return;
                    }
                    // Profile 2 is always "answerno"; each connection carries one answer and is
                    // then closed.
                    s->write(line.startsWith("8001|2|") ? "answerno\r\n" : "answeryes\r\n");
                    s->disconnectFromServer();
                });
            }
        });
    }
    // Sends the held question's late "answerno", the stale answer the poll test checks.
    void Release()
    {
        held->write("answerno\r\n");
        held->disconnectFromServer();
    }
    std::string Path() const { return dir.path + "/msg.sock"; }
};

// Polls while a question is still out must not stack a second question for that profile, and the
// late answer must not overwrite a newer one.
TEST(PlmTrayPoll, APollWhileAQuestionWaitsAsksThatProfileAgainOnlyOnceAnswered)
{
    TrayEnv t;
    SlowServer slow;
    // The real message asker, connected to the slow server through its socket path.
    TMessageSocketAsker real(0, 60000, slow.Path());
    RecordingAsker asker(real);
    FakeChannel channel;
    TPlmTrayCore core(asker, channel);
    // Loads profiles without Start, so a poll happens only when the test calls Poll.
    core.LoadProfiles();
    core.Poll();
    core.Poll(); // both questions of the first round are still out
    core.Poll();
    // Three polls still leave only two questions out, one per profile.
    EXPECT_EQ(core.Pending(), 2);
    // Profile 2 is answered, then asked once more for the later rounds.
    ASSERT_TRUE(toolstest::WaitUntil([&] { return asker.answered.size() == 2; }, 30000));
    EXPECT_EQ(core.Pending(), 1);
    EXPECT_EQ(slow.questions, 1);
    // Profiles() is zero-based, so index 1 is profile 2.
    EXPECT_EQ(core.Profiles()[1].Active, std::optional<bool>(false));

    // Releases the held answer. The core then asks profile 1 once more, and that question is
    // answered "yes", giving four answers in all.
    slow.Release();
    ASSERT_TRUE(toolstest::WaitUntil([&] { return core.Pending() == 0 && asker.answered.size() == 4; }, 30000));
    // The late "no" went to the question that was asked first; the question
    // asked after it was answered "yes", and that newer answer stands.
    using A = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(asker.answered[2], (A{"8001|1|AreYouActive?", "answerno"}));
    EXPECT_EQ(asker.answered[3], (A{"8001|1|AreYouActive?", "answeryes"}));
    EXPECT_EQ(slow.questions, 2);
    // The newer "yes" stands even though the older "no" arrived later.
    EXPECT_EQ(core.Profiles()[0].Active, std::optional<bool>(true));
    // A single inactive profile is enough for red, as in the live test.
    EXPECT_EQ(core.IconKind(), TTrayIconKind::Red); // profile 2 is out
}

// A profile file naming a million profiles: the tray watches the first
// kMaxProfiles, says so once, asks each at most once at a time however many
// polls come, and its menus and window are drawn.
TEST(PlmTrayPoll, AHugeProfileCountIsCappedAndThePollStaysBounded)
{
    TrayEnv t;
    // A million profiles and a 100000-character name for profile 2, to check the cap and the name
    // cut.
    t.env.Ini().WriteString("General", "NumServers", "1000000");
    t.env.Ini().WriteString("FTP_2", "Servername", std::string(100000, 'B'));
    // This asker never answers on its own, so any extra question would show in asker.asked.
    FakeAsker asker;
    FakeChannel channel;
    TPlmTrayCore core(asker, channel);
    std::vector<QString> notes;
    core.ShowError = [&](const QString& text) { notes.push_back(text); };
    core.Start();
    // Only the first kMaxProfiles sections are loaded; the note below gives that cap as 100.
    ASSERT_EQ(core.Profiles().size(), size_t(kMaxProfiles));
    EXPECT_EQ(core.Profiles()[0].Name, "Alpha");
    for (int i = 0; i < 50; ++i)
        core.Poll();
    // One question per profile, still waiting: nothing piles up.
    EXPECT_EQ(asker.asked.size(), size_t(kMaxProfiles));
    EXPECT_EQ(core.Pending(), kMaxProfiles);
    toolstest::App().processEvents();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].startsWith("The profile file names 1000000 server profiles")) << notes[0].toStdString();
    EXPECT_TRUE(notes[0].endsWith("This program handles at most 100: it watches profiles 1 to 100 only."))
        << notes[0].toStdString();
    // Answering lets the next round ask again, once.
    for (auto& [request, done] : std::vector<std::pair<std::string, TAsyncMessageAsker::Done>>(asker.asked))
        done("answeryes");
    EXPECT_EQ(asker.asked.size(), size_t(2 * kMaxProfiles)); // the rounds that came meanwhile
    // Every profile answered "yes", so the icon is white.
    EXPECT_EQ(core.IconKind(), TTrayIconKind::White);
    // All 100 follow-up questions are still out, so this poll asks nothing new.
    core.Poll();
    EXPECT_EQ(asker.asked.size(), size_t(2 * kMaxProfiles));
    toolstest::App().processEvents();
    EXPECT_EQ(notes.size(), 1u); // told once

    // Names are read again when the file changes; a long one is cut.
    t.env.Ini().WriteString("FTP_1", "Servername", "Gamma");
    core.Poll();
    EXPECT_EQ(core.Profiles()[0].Name, "Gamma");
    const std::vector<TTrayMenuEntry> entries = core.MenuEntries();
    ASSERT_EQ(entries.size(), size_t(kMaxProfiles));
    // A name longer than the limit keeps kMaxMenuNameLength - 1 characters, followed by an
    // ellipsis (U+2026) and the state in brackets.
    EXPECT_EQ(entries[1].Caption, QString(kMaxMenuNameLength - 1, 'B') + QChar(0x2026) + " [Active]");

    TfrmMain form(core);
    form.Setup();
    form.RebuildProfileMenus();
    // Each of the three menus has one action per watched profile, no more.
    EXPECT_EQ(form.StartServer1->actions().size(), kMaxProfiles);
    EXPECT_EQ(form.StopServer1->actions().size(), kMaxProfiles);
    EXPECT_EQ(form.OpenRemoteAdministrator1->actions().size(), kMaxProfiles);
    form.StopServer1->popup(QPoint(300, 100));
    toolstest::App().processEvents();
    // Shot returns an image; a non-null one means the capped menu was actually drawn.
    EXPECT_FALSE(Shot(*form.StopServer1, "plmtray-menu-capped").isNull());
    form.StopServer1->hide();
    if (TTrayStatusWindow* status = form.tcTray->Control().StatusWindow()) {
        EXPECT_TRUE(status->isVisible());
        EXPECT_FALSE(Shot(*status, "plmtray-status-capped").isNull());
    }
    // The picker offers the same profiles.
    std::vector<TProfileRow> rows;
    // Records the rows offered and cancels by choosing -1.
    core.PickProfile = [&](const std::vector<TProfileRow>& r, std::function<void(int)> chosen) {
        rows = r;
        chosen(-1);
    };
    // The result is ignored; only the rows handed to the picker are checked.
    core.SelectProfileNumber([](int) {});
    EXPECT_EQ(rows.size(), size_t(kMaxProfiles));
}

// One profile, answered in turn with each kind of reply the other clients of the suite read.
TEST(PlmTrayPoll, AnswersCountAsTheOtherClientsOfTheSuiteReadThem)
{
    TrayEnv t(1);
    FakeAsker asker;
    FakeChannel channel;
    TPlmTrayCore core(asker, channel);
    core.LoadProfiles();
    // Before any answer the icon is the Default kind.
    EXPECT_EQ(core.IconKind(), TTrayIconKind::Default);
    using E = std::vector<std::tuple<std::string, bool, bool>>;
    // The cases run in order on one core, so each starts from the state the previous one left. "no
    // answer" follows a "no" and "no answer after yes" follows a "yes": silence gives Unknown
    // either way. TTrayReply is built from a string, from nullopt, or from ServerGone().
    struct Case {
        const char* name;
        TTrayReply reply;
        TTrayIconKind icon;
        E entries;
    } cases[] = {
        {"yes", "answeryes", TTrayIconKind::White, {{"Alpha [Active]", true, false}}},
        {"no", "answerno", TTrayIconKind::Red, {{"Alpha [Inactive]", false, true}}},
        // A profile the server doesn't have yet.
        {"empty", "", TTrayIconKind::Red, {{"Alpha [Inactive]", false, true}}},
        // Silence after a "no": unknown, never a "no", both actions offered.
        {"no answer", std::nullopt, TTrayIconKind::Default, {{"Alpha [Unknown]", true, true}}},
        {"server gone", TTrayReply::ServerGone(), TTrayIconKind::Red, {{"Alpha [Inactive]", false, true}}},
        {"yes again", "answeryes", TTrayIconKind::White, {{"Alpha [Active]", true, false}}},
        {"no answer after yes", std::nullopt, TTrayIconKind::Default, {{"Alpha [Unknown]", true, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round must bring a fresh question, because the previous one was answered.
        core.Poll();
        ASSERT_EQ(asker.asked.back().first, "8001|1|AreYouActive?");
        // Answers the newest question with this case's reply.
        asker.asked.back().second(c.reply);
        EXPECT_EQ(core.IconKind(), c.icon);
        EXPECT_EQ(Entries(core), c.entries);
    }
}

// A stop or start changes the state shown only on the server's "-OK"; an
// answer to a question asked before it can't undo it; anything else is said
// and the profile asked again.
TEST(PlmTrayPoll, OnlyAConfirmedCommandChangesTheState)
{
    TrayEnv t(1);
    const struct Row {
        const char* name;
        bool stop;
        TTrayReply reply;
        TTrayIconKind icon; // afterwards, the older question answered the other way
        const char* note;   // null: none
    } rows[] = {
        {"stop confirmed", true, "-OK", TTrayIconKind::Red, nullptr},
        {"start confirmed", false, "-OK", TTrayIconKind::White, nullptr},
        {"stop refused", true, "", TTrayIconKind::White, "The server did not confirm \"stopit\" for profile 1."},
        {"stop unanswered", true, std::nullopt, TTrayIconKind::White,
         "The server did not confirm \"stopit\" for profile 1."},
        {"start unanswered", false, std::nullopt, TTrayIconKind::Red,
         "The server did not confirm \"startit\" for profile 1."},
    };
    // A fresh asker, channel and core for each row, so notes and state don't carry over.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeAsker asker;
        FakeChannel channel;
        TPlmTrayCore core(asker, channel);
        std::vector<QString> notes;
        core.ShowError = [&](const QString& text) { notes.push_back(text); };
        core.LoadProfiles();
        // The status question of this poll is kept as older. It is answered after the command's
        // reply, with the opposite of the command's effect, to show it can't undo a confirmed
        // command.
        core.Poll();
        auto older = asker.asked.back().second;
        if (row.stop)
            core.StopServer(1);
        else
            core.StartServer(1);
        // Commands use code 9998 and the same profile-number field as the status questions.
        ASSERT_EQ(asker.asked.back().first, row.stop ? "9998|1|stopit" : "9998|1|startit");
        EXPECT_EQ(core.IconKind(), TTrayIconKind::Default); // nothing is known before the answer
        asker.asked.back().second(row.reply);
        // For a stop the stale answer is "yes", for a start "no". After a confirmed command the
        // icon keeps the command's state; after an unconfirmed one the stale answer sets it.
        older(row.stop ? "answeryes" : "answerno");
        EXPECT_EQ(core.IconKind(), row.icon);
        // A refused or unanswered command gives exactly one note, naming the command and the
        // profile.
        if (row.note) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].toStdString(), row.note);
        } else {
            EXPECT_TRUE(notes.empty()) << notes.front().toStdString();
        }
        // The profile is asked again after the command.
        EXPECT_EQ(asker.asked.back().first, "8001|1|AreYouActive?");
    }
}

// NumServers as the tray reads it: at most kMaxProfiles, digits too many for
// 64 bits as the cap, anything but decimal digits as the server reads it;
// each with a note, given once.
TEST(PlmTrayPoll, ProfileCountIsReadAsTheServerReadsItWithinTheCap)
{
    // Read from the rows: "101" and values too large for 64 bits give the cap of 100 and quote the
    // digits as written; "0x3" and "$4" still give 3 and 4 but with a note; negative and
    // non-numeric text give one profile with a note; an empty value gives one profile silently.
    const struct Row {
        const char* text;
        size_t profiles;
        const char* noteStart; // null: no note
    } rows[] = {
        {"2", 2, nullptr},
        {" 2 ", 2, nullptr},
        {"100", 100, nullptr},
        {"101", 100, "The profile file names 101 server profiles"},
        {"9223372036854775807", 100, "The profile file names 9223372036854775807 server profiles"},
        {"18446744073709551616", 100, "The profile file names 18446744073709551616 server profiles"},
        {"99999999999999999999999999", 100, "The profile file names 99999999999999999999999999 server profiles"},
        {"0x3", 3, "The profile file's [General] NumServers of "},
        {"$4", 4, "The profile file's [General] NumServers of "},
        {"+2", 2, "The profile file's [General] NumServers of "},
        {"-5", 1, "The profile file's [General] NumServers of "},
        {"two", 1, "The profile file's [General] NumServers of "},
        {"-99999999999999999999", 1, "The profile file's [General] NumServers of "},
        {"", 1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("NumServers=") + row.text);
        // A new profile file per row, so each row reads only its own NumServers.
        TrayEnv t;
        t.env.Ini().WriteString("General", "NumServers", row.text);
        FakeAsker asker;
        FakeChannel channel;
        TPlmTrayCore core(asker, channel);
        std::vector<QString> notes;
        core.ShowError = [&](const QString& text) { notes.push_back(text); };
        // Two polls: the question count below shows the second poll adds no question per profile,
        // and the note count shows it gives no second note.
        core.Poll();
        core.Poll();
        EXPECT_EQ(core.Profiles().size(), row.profiles);
        EXPECT_EQ(asker.asked.size(), row.profiles); // one question per profile
        toolstest::App().processEvents();
        if (!row.noteStart) {
            EXPECT_TRUE(notes.empty()) << notes.front().toStdString();
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_TRUE(notes[0].startsWith(row.noteStart)) << notes[0].toStdString();
    }
}

// MenuName drops control characters (C0, DEL, tab, C1), direction overrides, isolates and line
// separators, so "ahplA" stays in the order it was stored. Eighty characters fit and 81 become 79
// plus an ellipsis.
TEST(PlmTrayMenu, NamesAreShownOnOneLineInTheirOwnDirectionAndCut)
{
    const std::string e = "\xf0\x9f\x98\x80"; // one character, two UTF-16 units
    struct Case {
        std::string name;
        QString shown;
    };
    const Case cases[] = {
        {"Alpha", "Alpha"},
        {"A\x01l\x1fp\x7fha\t", "Alpha"},
        {"\xe2\x80\xae" "ahplA", "ahplA"},            // U+202E: right-to-left override
        {"Al\xe2\x81\xa7pha\xe2\x80\xa8", "Alpha"}, // U+2067 isolate, U+2028 line separator
        {"Al\xc2\x85pha", "Alpha"},                    // U+0085, a C1 control
        {std::string(80, 'x'), QString(80, 'x')},
        {std::string(81, 'x'), QString(79, 'x') + QChar(0x2026)},
        {std::string(78, 'x') + e + "yy", QString(78, 'x') + QChar(0x2026)},
    };
    // In the last case the name is 82 UTF-16 units. Keeping 79 would split the emoji's surrogate
    // pair, so only the 78 x's are kept before the ellipsis.
    for (const Case& c : cases)
        EXPECT_EQ(MenuName(c.name), c.shown) << c.name;
}

// Gives the core a program folder holding an empty, owner-executable PlmBrws and an empty log
// folder. It replaces the core's date, launch, error, offer and picker hooks with recorders.
struct LaunchTest : ::testing::Test {
    TrayEnv t;
    FakeAsker asker;
    FakeChannel channel;
    TPlmTrayCore core{asker, channel};
    std::string programs, logs;
    std::vector<QStringList> started;
    std::vector<QString> errors;
    int offers = 0, picks = 0;
    // The profile number the picker hands back; -1 cancels.
    int pick = 2;
    // What the recorded StartProgram reports: false acts as a failed launch.
    bool startOk = true;
    LaunchTest()
    {
        programs = t.env.dir.path + "/bin";
        logs = t.env.dir.path + "/logs";
        fs::create_directories(programs);
        fs::create_directories(logs);
        // An empty file with owner permissions counts as a runnable browser; the permission loop
        // in BrowserCommandLines changes that.
        std::ofstream(programs + "/PlmBrws") << "";
        fs::permissions(programs + "/PlmBrws", fs::perms::owner_all);
        core.ProgramFolder = QString::fromStdString(programs);
        core.LogFolder = QString::fromStdString(logs);
        // A fixed date makes the expected log file names predictable.
        core.Today = [] { return QDate(2026, 3, 1); };
        core.StartProgram = [this](const QString& program, const QStringList& args) {
            started.push_back(QStringList{program} + args);
            return startOk;
        };
        core.ShowError = [this](const QString& text) { errors.push_back(text); };
        // Calls then() straight away, so the launch continues after the offer;
        // MissingOrFailingBrowser relies on that.
        core.OfferMissingBrowser = [this](std::function<void()> then) {
            ++offers;
            then();
        };
        // Every picker call in this fixture expects both profiles, captioned with name and
        // address.
        core.PickProfile = [this](const std::vector<TProfileRow>& rows, std::function<void(int)> chosen) {
            ++picks;
            EXPECT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0].Caption, "Alpha (127.0.0.1)");
            chosen(pick);
        };
    }
    QString Browser() const { return QString::fromStdString(programs + "/PlmBrws"); }
    // Builds the path logs/<day>_<n>.html.
    QString Log(const char* day, int n) const
    {
        return QString::fromStdString(logs + "/" + day + "_" + std::to_string(n) + ".html");
    }
};

TEST_F(LaunchTest, BrowserCommandLines)
{
    struct Case {
        const char* what;
        std::vector<const char*> logFiles; // present in the log folder
        int profiles;
        int pick;
        QDate today;
        std::optional<QStringList> expected;
        int picks;
    } cases[] = {
        {"log", {"20260301_2.html", "20260228_2.html"}, 2, 2, QDate(2026, 3, 1), QStringList{"20260301_2"}, 1},
        {"log", {"20260228_2.html"}, 2, 2, QDate(2026, 3, 1), QStringList{"20260228_2"}, 1},
        {"log", {}, 2, 2, QDate(2026, 3, 1), QStringList{"20260228_2"}, 1}, // not checked again
        {"log", {"20260101_1.html"}, 2, 1, QDate(2026, 1, 1), QStringList{"20260101_1"}, 1},
        {"log", {}, 2, 1, QDate(2026, 1, 1), QStringList{"20251231_1"}, 1},
        {"log", {"20260301_1.html"}, 1, 2, QDate(2026, 3, 1), QStringList{"20260301_1"}, 0}, // one profile: no picker
        {"log", {"20260301_2.html"}, 2, -1, QDate(2026, 3, 1), std::nullopt, 1},             // cancelled
        {"admin1", {}, 2, 0, QDate(2026, 3, 1), QStringList{"http://127.0.0.1:<port1>"}, 0},
        {"admin2", {}, 2, 0, QDate(2026, 3, 1), QStringList{"http://192.168.1.5:8880"}, 0},
    };
    // Profile 1's admin port was chosen by FreePort, so it is read back to fill the <port1>
    // placeholder.
    const std::string port1 = t.env.Ini().ReadString("FTP_1", "AdminPort", "");
    t.env.Ini().WriteStrings({{"FTP_2", "AdminAddr", "0.0.0.0"}, {"FTP_2", "AdminPort", "8880"}});
    // DefaultLocalIP is global; it is cleared after the loop so later tests don't see it.
    DefaultLocalIP = "192.168.1.5";
    for (const Case& c : cases) {
        // The log folder is emptied for each case, so only that case's files are present.
        fs::remove_all(logs);
        fs::create_directories(logs);
        for (const char* f : c.logFiles)
            std::ofstream(logs + "/" + f) << "<html></html>";
        // The profile count is rewritten per case; the one-profile case depends on the core
        // reading it again.
        t.env.Ini().WriteString("General", "NumServers", std::to_string(c.profiles));
        const QDate today = c.today;
        core.Today = [today] { return today; };
        pick = c.pick;
        started.clear();
        picks = 0;
        const std::string what = c.what;
        if (what == "log")
            core.ViewCurrentLogFile();
        else
            core.OpenRemoteAdministrator(what == "admin1" ? 1 : 2);
        SCOPED_TRACE(what + " " + c.today.toString().toStdString());
        EXPECT_EQ(picks, c.picks);
        if (!c.expected) {
            EXPECT_TRUE(started.empty());
            continue;
        }
        ASSERT_EQ(started.size(), 1u);
        // For log cases the expected text is "YYYYMMDD_n", turned into a full path: left(8) gives
        // the day and mid(9) the profile number, so "20260301_2" becomes logs/20260301_2.html.
        QString arg = c.expected->first();
        if (what == "log")
            arg = Log(arg.left(8).toLatin1().constData(), arg.mid(9).toInt());
        arg.replace("<port1>", QString::fromStdString(port1));
        EXPECT_EQ(started[0], (QStringList{Browser(), arg}));
    }
    DefaultLocalIP.clear();
    EXPECT_EQ(offers, 0);
    EXPECT_TRUE(errors.empty());
    // Reading a profile's addresses made none of its folders and wrote nothing.
    EXPECT_FALSE(fs::exists(t.env.dir.path + "/users") || fs::exists(t.env.dir.path + "/anon"));
    EXPECT_EQ(t.env.Ini().ReadString("FTP_1", "AdminPassword", "<none>"), "<none>");

    // A browser file that can't run is offered for download like a missing one.
    for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write, fs::perms::none}) {
        fs::permissions(programs + "/PlmBrws", mode);
        offers = 0;
        core.OpenRemoteAdministrator(1);
        EXPECT_EQ(offers, 1);
    }
    // With the file gone, the same offer is made.
    fs::remove(programs + "/PlmBrws");
    offers = 0;
    core.OpenRemoteAdministrator(1);
    EXPECT_EQ(offers, 1);
}

// Chosen gives the profile number stored with the current row, not the row index: row 1 gives 2.
TEST_F(LaunchTest, ProfilePickerGivesTheChosenRowsNumber)
{
    TfrmSelectProfile picker({{"Alpha (127.0.0.1)", 1}, {"Beta (127.0.0.1)", 2}});
    EXPECT_EQ(picker.windowTitle(), "Select Profile");
    picker.show();
    EXPECT_EQ(picker.Chosen(), -1); // OK without a selection picks nothing
    picker.lbProfiles->setCurrentRow(1);
    EXPECT_EQ(picker.Chosen(), 2);
    Shot(picker, "plmtray-select-profile");
}

// Each action makes the offer, still tries the launch, and reports the failure with its own
// message.
TEST_F(LaunchTest, MissingOrFailingBrowser)
{
    fs::remove(programs + "/PlmBrws");
    startOk = false;
    core.OpenRemoteAdministrator(1);
    pick = 1;
    core.ViewCurrentLogFile();
    // The offer comes first, the start is tried anyway, and its failure is told.
    EXPECT_EQ(offers, 2);
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(errors, (std::vector<QString>{"Unable to open Web-Browser...", "Unable to open file in Browser..."}));
}

// A "pong" to ping means the configuration program runs, so "close" is sent and nothing starts.
// With no answer it is started from ProgramFolder with no arguments.
TEST_F(LaunchTest, ToggleClosesARunningConfigurationProgramElseStartsIt)
{
    channel.pingReply = "pong";
    core.ToggleVisibility();
    EXPECT_EQ(channel.asked, (std::vector<QString>{"ping", "close"}));
    EXPECT_TRUE(started.empty());

    channel.asked.clear();
    channel.pingReply.reset();
    core.ToggleVisibility();
    EXPECT_EQ(channel.asked, (std::vector<QString>{"ping"}));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (QStringList{QString::fromStdString(programs + "/LvFTPCfg")}));
}

// Sets an environment variable for the life of the object.
struct ScopedVar {
    const char* name;
    std::optional<std::string> old;
    ScopedVar(const char* n, const std::string& value) : name(n)
    {
        // getenv's result points into the environment, so it is copied into a string before setenv
        // can change it.
        if (const char* v = std::getenv(n))
            old = v;
        ::setenv(n, value.c_str(), 1);
    }
    ~ScopedVar()
    {
        if (old)
            ::setenv(name, old->c_str(), 1);
        else
            ::unsetenv(name);
    }
};

// The same toggle over the real local channel, with XDG_RUNTIME_DIR pointing at the test folder
// for both the channel and the server below.
TEST_F(LaunchTest, ToggleOverTheLocalChannel)
{
    ScopedVar runtime("XDG_RUNTIME_DIR", t.env.dir.path);
    TLocalConfigChannel local;
    TPlmTrayCore tray(asker, local);
    tray.ProgramFolder = core.ProgramFolder;
    tray.StartProgram = core.StartProgram;
    tray.ToggleVisibility();
    // With nothing listening, the start comes asynchronously, so the test waits for it.
    ASSERT_TRUE(toolstest::WaitUntil([&] { return !started.empty(); }, 30000));
    EXPECT_EQ(started[0], (QStringList{QString::fromStdString(programs + "/LvFTPCfg")}));

    LocalChannelServer config;
    std::vector<QString> commands;
    config.setHandler([&](const QString& c) {
        commands.push_back(c);
        return c == "ping" ? QStringLiteral("pong") : QStringLiteral("ok");
    });
    ASSERT_TRUE(config.listen("LvFTPCfg")) << config.errorString().toStdString();
    tray.ToggleVisibility();
    ASSERT_TRUE(toolstest::WaitUntil([&] { return commands.size() == 2; }, 30000));
    EXPECT_EQ(commands, (std::vector<QString>{"ping", "close"}));
    // Once the server answers, the toggle sends "close" and starts nothing more.
    EXPECT_EQ(started.size(), 1u);
}

// Starts the real configuration program through the tray's toggle, then closes it with a second
// toggle.
TEST(PlmTrayLive, ToggleStartsTheConfigurationProgramThenClosesIt)
{
    TrayEnv t(1);
    toolstest::LiveServer server(t.env);
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    // The program started inherits these.
    ScopedVar runtime("XDG_RUNTIME_DIR", t.env.dir.path);
    // Set before the launch so the detached program inherits both variables.
    ScopedVar port("PELLOM_MESSAGE_PORT", std::to_string(server.msgPort));
    TMessageSocketAsker asker(server.msgPort, 5000);
    TLocalConfigChannel local;
    TPlmTrayCore core(asker, local);
    core.ProgramFolder = QString::fromStdString(toolstest::Bin());
    std::vector<qint64> pids;
    core.StartProgram = [&](const QString& program, const QStringList& args) {
        qint64 pid = 0;
        // The pid is kept so the test can tell whether the program has ended.
        const bool ok = QProcess::startDetached(program, args, QString(), &pid);
        if (ok)
            pids.push_back(pid);
        return ok;
    };
    auto pong = [] { return askLocalChannelSync("LvFTPCfg", "ping", 2000) == std::optional<QString>("pong"); };
    // Nothing may answer before the first toggle, or the test would prove nothing.
    ASSERT_FALSE(pong());

    core.ToggleVisibility();
    ASSERT_TRUE(toolstest::WaitUntil(pong, 60000));
    ASSERT_EQ(pids.size(), 1u);
    core.ToggleVisibility();
    // kill with signal 0 fails once the process is gone. If it is still there after 60 seconds, it
    // is killed so no program is left running.
    const bool ended = toolstest::WaitUntil([&] { return ::kill(static_cast<pid_t>(pids[0]), 0) != 0; }, 60000);
    if (!ended)
        ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(pong());
    EXPECT_EQ(pids.size(), 1u);
}

// Runs the real PlmTray with the defaults file pointing at a missing none.ini on the offscreen
// platform. It must name the missing file on stderr and not crash.
TEST(PlmTrayLive, MissingBuiltInDefaultsAreReportedNotACrash)
{
    TrayEnv t(1);
    QProcess tray;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("PELLOM_WINDIR", QString::fromStdString(t.env.settings));
    e.insert("PELLOM_DEFAULTS", QString::fromStdString(t.env.dir.path + "/none.ini"));
    e.insert("PELLOM_MESSAGE_PORT", QString::number(toolstest::FreePort()));
    e.insert("XDG_RUNTIME_DIR", QString::fromStdString(t.env.dir.path));
    e.insert("QT_QPA_PLATFORM", "offscreen");
    tray.setProcessEnvironment(e);
    tray.start(QString::fromStdString(toolstest::Bin() + "/PlmTray"), {});
    ASSERT_TRUE(tray.waitForStarted(30000));
    QByteArray err;
    // It tells what is missing (and then waits in its message box).
    ASSERT_TRUE(toolstest::WaitUntil(
        [&] {
            err += tray.readAllStandardError();
            // Stops waiting when stderr names the file or the process has exited.
            return err.contains("none.ini") || tray.state() == QProcess::NotRunning;
        },
        60000))
        << err.toStdString();
    err += tray.readAllStandardError();
    // Only an exit flagged as CrashExit counts; a process still waiting in its message box is not
    // a crash.
    const bool crashed = tray.state() == QProcess::NotRunning && tray.exitStatus() == QProcess::CrashExit;
    // Killed here because, by the comment above, it would otherwise keep waiting in its message
    // box.
    tray.kill();
    tray.waitForFinished(15000);
    EXPECT_FALSE(crashed) << err.toStdString();
    // "terminate called" is what the C++ runtime prints for an uncaught exception.
    EXPECT_FALSE(err.contains("terminate called")) << err.toStdString();
    EXPECT_TRUE(err.contains("PlmTray: Built-in defaults file")) << err.toStdString();
}

// A hint of 0 stays empty and one of 64 or more keeps 63 characters; the control's tooltip shows
// the same length.
TEST(TkbTrayIcon, HintIsCutTo63Characters)
{
    toolstest::App();
    struct Case {
        int length;
        int shown;
    } cases[] = {{0, 0}, {63, 63}, {64, 63}, {70, 63}};
    for (const Case& c : cases) {
        TkbTrayIcon icon;
        icon.SetVisible(true);
        icon.SetHint(QString(c.length, 'h'));
        EXPECT_EQ(icon.Hint().size(), c.shown) << c.length;
        EXPECT_EQ(icon.Control().ToolTip().size(), c.shown) << c.length;
    }
}

TEST(TkbTrayIcon, ClicksAndDoubleClicksWithTheirDefaultActions)
{
    toolstest::App();
    QWidget main;
    QMenu menu;
    menu.addAction("One");
    menu.addAction("Two");
    TkbTrayIcon icon;
    icon.SetPopupMenu(&menu);
    icon.SetMainWindow(&main);
    // A fixed cursor position and a recording OpenMenu, so no real menu is shown.
    icon.CursorPos = [] { return QPoint(500, 400); };
    std::vector<QPoint> opened;
    icon.OpenMenu = [&](QMenu*, const QPoint& at) { opened.push_back(at); };
    std::vector<std::string> events;
    bool keepDefault = true;
    // The handler sees the default action still on when called, then sets it from keepDefault.
    icon.OnClick = [&](TkbTrayIcon*, int b, bool& def) {
        events.push_back("click" + std::to_string(b));
        EXPECT_TRUE(def);
        def = keepDefault;
    };
    icon.OnDoubleClick = [&](TkbTrayIcon*, int b, bool& def) {
        events.push_back("double" + std::to_string(b));
        def = keepDefault;
    };
    icon.OnMouseDown = [&](TkbTrayIcon*, int b) { events.push_back("down" + std::to_string(b)); };
    icon.OnMouseUp = [&](TkbTrayIcon*, int b) { events.push_back("up" + std::to_string(b)); };

    // The right button is reported as 1. The menu opens once, placed so its lower right corner
    // sits at the cursor.
    icon.Mouse(TTrayMouse::RightDown);
    icon.Mouse(TTrayMouse::RightUp);
    EXPECT_EQ(events, (std::vector<std::string>{"down1", "click1", "up1"}));
    ASSERT_EQ(opened.size(), 1u);
    const QSize size = menu.sizeHint();
    EXPECT_EQ(opened[0], QPoint(500 - size.width(), 400 - size.height())); // above the cursor
    // MenuPosition subtracts the menu size from the point: (100 - 40, 200 - 60) gives (60, 140).
    EXPECT_EQ(TkbTrayIcon::MenuPosition({100, 200}, {40, 60}), QPoint(60, 140));

    // With the default turned off, neither a right click nor a left double click opens the menu or
    // shows the main window.
    keepDefault = false;
    icon.Mouse(TTrayMouse::RightUp);
    icon.Mouse(TTrayMouse::LeftDoubleClick);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_FALSE(main.isVisible());

    keepDefault = true;
    // With the default kept, a left double click shows the main window, and
    // SetShowApplication(false) hides it again.
    icon.Mouse(TTrayMouse::LeftUp); // a left click opens nothing
    EXPECT_EQ(opened.size(), 1u);
    icon.Mouse(TTrayMouse::LeftDoubleClick);
    EXPECT_TRUE(main.isVisible());
    EXPECT_TRUE(TkbTrayIcon::ShowApplication());
    icon.SetShowApplication(false);
    EXPECT_FALSE(main.isVisible());

    // The same through the desktop side: the control's reports become these events.
    events.clear();
    // Reports fed through the control's logic give the same event order, and the menu opens a
    // second time.
    icon.Control().Logic.Mouse(TTrayMouse::RightDown, {}, 500, 400);
    icon.Control().Logic.Mouse(TTrayMouse::RightUp, {}, 500, 400);
    EXPECT_EQ(events, (std::vector<std::string>{"down1", "click1", "up1"}));
    EXPECT_EQ(opened.size(), 2u);

    // The menu going away is noticed.
    {
        // The menu is deleted after being set; the next right click then opens nothing, so the
        // icon notices the menu has gone.
        auto* gone = new QMenu;
        icon.SetPopupMenu(gone);
        delete gone;
    }
    icon.Mouse(TTrayMouse::RightUp);
    EXPECT_EQ(opened.size(), 2u);
}

TEST(TkbTrayIcon, DestroyingItTakesTheIconAway)
{
    toolstest::App();
    // Held in a unique_ptr so the icon can be destroyed while the QPointer to its status window is
    // still watched.
    auto icon = std::make_unique<TkbTrayIcon>();
    icon->SetVisible(true);
    EXPECT_TRUE(icon->Control().IconVisible());
    QPointer<TTrayStatusWindow> status = icon->Control().StatusWindow();
    if (status) {
        EXPECT_TRUE(status->isVisible());
    }
    icon.reset();
    // The status window is destroyed along with the icon.
    EXPECT_TRUE(status.isNull());
}

TEST(TNoTask, AShownOwnerStaysOffTheTaskBar)
{
    toolstest::App();
    QWidget owner;
    // Qt hides a widget when its window flags change; the test checks the owner stays visible both
    // when Qt::Tool is added and when it is removed.
    TNoTask hide(&owner);
    hide.SetHideForm(true);
    owner.show();
    EXPECT_TRUE(owner.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(owner.isVisible());
    hide.SetHideForm(false);
    EXPECT_FALSE(owner.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(owner.isVisible());
}

// Closing the form or its status window is refused until ClosingAllowed is set.
TEST(PlmTrayForm, OnlyExitClosesIt)
{
    TrayEnv t(1);
    FakeAsker asker;
    FakeChannel channel;
    TPlmTrayCore core(asker, channel);
    TfrmMain form(core);
    form.Setup();
    EXPECT_EQ(form.tcTray->Hint(), "Pellom Desktop Control");
    // Before any answer the icon has a picture of its own.
    EXPECT_FALSE(form.tcTray->Icon().isNull());
    if (TTrayStatusWindow* status = form.tcTray->Control().StatusWindow())
        Shot(*status, "plmtray-status-start");
    EXPECT_FALSE(form.isVisible());
    form.show();
    EXPECT_FALSE(form.close());
    if (TTrayStatusWindow* status = form.tcTray->Control().StatusWindow()) {
        EXPECT_FALSE(status->close());
        EXPECT_TRUE(status->isVisible());
    }
    // A double click toggles the configuration program and shows no window of ours.
    form.hide();
    // A left double click toggles the configuration program: the channel is pinged and the form
    // stays hidden.
    form.tcTray->Mouse(TTrayMouse::LeftDoubleClick);
    EXPECT_EQ(channel.asked, (std::vector<QString>{"ping"}));
    EXPECT_FALSE(form.isVisible());
    form.ClosingAllowed = true;
    EXPECT_TRUE(form.close());
}

TEST(PlmTrayForm, ExitEndsTheProgramWhileTheStatusWindowStandsInForTheTray)
{
    TrayEnv t(1);
    FakeAsker asker;
    FakeChannel channel;
    TPlmTrayCore core(asker, channel);
    TfrmMain form(core);
    form.Setup();
    QPointer<TTrayStatusWindow> status = form.tcTray->Control().StatusWindow();
    ASSERT_TRUE(status) << "the offscreen platform has no tray: the status window stands in";
    ASSERT_TRUE(status->isVisible());
    // The program's own loop, as main() runs it: Exit must end it; the guard
    // ends it with another code when Exit does not.
    QTimer::singleShot(0, &form, [&] { form.MenuItem2->trigger(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(60000);
    EXPECT_EQ(QApplication::exec(), 0);
    // After exit the status window is gone or hidden.
    EXPECT_FALSE(status && status->isVisible());
}

} // namespace
