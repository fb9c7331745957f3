/*
 * Tests the host's event rules: EventTargetMatches and ReplaceEventMacros directly, then whole
 * runs through RunEventJob and TEventRunner. Each test builds a TEventJob with Job and Rule,
 * points its Services at a Recorder that collects mails, uploads, program starts and sounds
 * instead of carrying them out, and checks the returned TEventResult (Failed, Problems,
 * Unreported, Notes) against what was recorded and what is on disk. File-action tests fill
 * Session.File with the stat of the transferred file, and the actions must refuse any file that no
 * longer matches it. The last tests go through TEventRunner, whose results come back later to a
 * QObject and are awaited with WaitUntil and WaitForEventActions.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fields.h"
#include "common/log_kinds.h"
#include "platform/atomicfile.h"
#include "qt_loop.h"
#include "server/host/eventactions.h"
#include "tests/support/tempdir.h"

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Fixed clock: Recorder's Now returns it and the macro tests pass it directly, so %%Time%% and the
// notice's Date/Time line come out as fixed strings.
const QDateTime kNow(QDate(2026, 3, 4), QTime(5, 6, 7));

void WriteFile(const std::string& path, const std::string& data = "data")
{
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete when WriteFile returns.
    std::ofstream(path, std::ios::binary) << data;
}

// Services that record instead of reaching out.
struct Recorder {
    // Held by the mail, upload and program recorders while they append, so runs that TEventRunner
    // finishes later do not append at the same time.
    std::mutex m;
    std::vector<TEventMail> mails;
    std::vector<TEventUpload> uploads;
    std::vector<std::vector<std::string>> runs; // program, then args
    std::vector<std::string> sounds;
    // Makes SendMail throw after recording, so mails still counts the attempt; the failed-send
    // checks rely on that count.
    bool mailFails = false;
    bool uploadFails = false;

    // The lambdas capture this, so the Recorder must outlive every job or runner handed the
    // returned table.
    std::shared_ptr<const TEventServices> Services()
    {
        auto s = std::make_shared<TEventServices>();
        s->SendMail = [this](const TEventMail& mail) {
            std::lock_guard<std::mutex> l(m);
            mails.push_back(mail);
            // Recorded first, then thrown: mails.size() counts every attempt, failed ones
            // included.
            if (mailFails)
                throw std::runtime_error("550 relay refused");
        };
        s->PutFile = [this](const TEventUpload& u) {
            std::lock_guard<std::mutex> l(m);
            uploads.push_back(u);
            if (uploadFails)
                throw std::runtime_error("553 Could not create file.");
        };
        s->StartProgram = [this](const std::string& p, const std::vector<std::string>& a) {
            std::lock_guard<std::mutex> l(m);
            std::vector<std::string> all{p};
            all.insert(all.end(), a.begin(), a.end());
            runs.push_back(all);
        };
        // Always records and then throws; the execute test uses this to show that a sound error
        // does not mark the run failed.
        s->PlaySound = [this](const std::string& f) {
            sounds.push_back(f);
            throw std::runtime_error("no device");
        };
        // Every run is stamped with kNow, which keeps the notice timestamps fixed.
        s->Now = [] { return kNow; };
        return s;
    }
};

// With withUser the session is filled and HasConnection is set. Without it, user and peer macros
// can come only from the event text, as the kick and ban cases show. The SMTP server and
// supervisor are always set, so notice mails have a server and a recipient.
TEventJob Job(int kind, const std::string& text, std::vector<TEventItem> rules, bool withUser = true)
{
    TEventJob j;
    j.Kind = kind;
    j.Text = text;
    j.HasConnection = withUser;
    if (withUser) {
        j.Session.UserName = "bob";
        j.Session.Peer = "10.0.0.2";
        j.Session.Email = "bob@example.org";
        j.Session.Quota = "100";
        j.Session.Group = "Staff";
    }
    j.Options.SmtpServer = "smtp.example.org";
    j.Options.SupervisorEmail = "admin@example.org";
    j.Options.SupervisorName = "Admin";
    j.Rules = std::move(rules);
    return j;
}

TEventItem Rule(int kind, int action, const std::string& target = {})
{
    TEventItem r;
    // The name is built from the kind and action numbers; tests that check the notice's Name line
    // set Name themselves.
    r.Name = "rule " + std::to_string(kind) + "/" + std::to_string(action);
    r.Kind = kind;
    r.Action = action;
    r.Target = target;
    return r;
}

} // namespace

// Each row asks EventTargetMatches whether a rule of that kind and target covers the event text,
// given whether a user is known and who it is.
TEST(EventMatch, TargetTable)
{
    struct Case {
        int kind;
        std::string target, text;
        bool hasUser;
        std::string user;
        bool match;
    };
    // The rows show this: kind 0 compares case by case. Kind 3 with a trailing slash matches a
    // file directly inside, while kind 4 rejects a deeper path. Kind 5 tolerates a doubled
    // trailing slash. Kind 6 ignores one trailing slash on either side but does not match 'old' to
    // 'older'. Kinds 7, 12 and 13 match here without a user. Kind 14 matches a comma list of names
    // regardless of case. Kind 15 needs a user. Kinds 16 and 255 do not match.
    const Case cases[] = {
        {0, "/ftp/A.TXT", "/ftp/A.TXT", true, "bob", true},
        {0, "/ftp/A.TXT", "/ftp/a.txt", true, "bob", false}, // file names keep their case here
        {1, "/ftp/a.txt", "/ftp/a.txt/", true, "bob", false},
        {3, "/ftp/in/", "/ftp/in/x.zip", true, "bob", true},
        {4, "/ftp/in", "/ftp/in/sub/x.zip", true, "bob", false},
        {5, "/ftp/in//", "/ftp/in/x", true, "bob", true},
        {6, "/ftp/old/", "/ftp/old", true, "bob", true},
        {6, "/ftp/old", "/ftp/old/", true, "bob", true},
        {6, "/ftp/old", "/ftp/older", true, "bob", false},
        {13, "/watch", "/watch/f;g.txt", false, "", true},
        {7, "", "eve | 1.2.3.4 | x", false, "", true},
        {12, "anything", "", false, "", true},
        {14, "bob, alice", "Alice", true, "Alice", true},
        {14, "bob, alice", "albert", true, "albert", false},
        {15, "", "carol", true, "carol", true},
        {15, "", "", false, "", false},
        {16, "", "x", true, "bob", false},
        {255, "", "x", true, "bob", false},
    };
    for (const Case& c : cases) {
        // Labels a failing row with kind, target and text, since the table gives no row index.
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.target + " ~ " + c.text);
        EXPECT_EQ(EventTargetMatches(Rule(c.kind, 0, c.target), c.text, c.hasUser, c.user), c.match);
    }
}

TEST(EventMacros, Table)
{
    TEventItem rule = Rule(4, 0, "/ftp/in");
    rule.DestFolder = "/srv/dest";
    const TEventJob withConn = Job(4, "/ftp/in/report.pdf", {});
    const TEventJob ban = Job(8, "eve | 192.0.2.9 | Too many failed logins", {}, false);
    const TEventJob start = Job(9, "", {}, false);
    struct Case {
        const TEventJob* job;
        std::string in, out;
    };
    // The rows show that macro names match regardless of case and that %%User%% is 'name (peer)'.
    // %%Location%% and %%Source%% give the rule's target, %%File%% gives the text and %%Filename%%
    // its last part. %%Reason%% is a phrase chosen by kind. A missing value, such as %%UserFax%%
    // or a ban's %%UserEmail%%, becomes empty, so %%User%% with no user yields ' ()'. Unknown
    // macros and a lone % stay as written.
    const Case cases[] = {
        {&withConn, "%%USER%%|%%username%%|%%Peer%%", "bob (10.0.0.2)|bob|10.0.0.2"},
        {&withConn, "%%Location%%|%%File%%|%%Filename%%|%%Source%%", "/ftp/in|/ftp/in/report.pdf|report.pdf|/ftp/in"},
        {&withConn, "%%Time%% %%Reason%% -> %%Destination%%",
         "2026-03-04 05:06:07 Upload to a specified Location -> /srv/dest"},
        {&withConn, "%%UserEmail%% %%UserQuota%% %%UserGroup%% [%%UserFax%%]", "bob@example.org 100 Staff []"},
        {&withConn, "%%User%%%%User%%", "bob (10.0.0.2)bob (10.0.0.2)"},
        {&ban, "%%User%% / %%Username%% / %%Peer%% / %%UserEmail%%.", "eve (192.0.2.9) / eve / 192.0.2.9 / ."},
        {&ban, "%%Reason%%", "User being Banned"},
        {&start, "[%%User%%]", "[ ()]"},
        {&start, "%%NotAMacro%% 100%", "%%NotAMacro%% 100%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceEventMacros(c.in, *c.job, rule, kNow), c.out) << c.in;
}

// Kick and ban texts are "user|peer|reason": a user name (typed by the
// client) holding '|' stays the user name and never chooses the peer.
TEST(EventMacros, KickAndBanPeerIsNeverTheClientsToChoose)
{
    // The rule only supplies context; each job's kind and text decide how %%Username%% and
    // %%Peer%% are split out.
    const TEventItem rule = Rule(ekUserBanned, eaExecute);
    struct Case {
        int kind;
        std::string text, username, peer;
    };
    const Case cases[] = {
        {ekUserBanned, "eve | 192.0.2.9 | Repeated illegal Login attempts", "eve", "192.0.2.9"},
        {ekUserBanned, "x|203.0.113.7|127.0.0.1|Repeated illegal Login attempts", "x|203.0.113.7", "127.0.0.1"},
        {ekUserBanned, "|203.0.113.7||127.0.0.1|Repeated illegal Login attempts", "|203.0.113.7|", "127.0.0.1"},
        {ekUserKicked, "a|b|c|::1|Repeated CWD abuse attempts", "a|b|c", "::1"},
        {ekUserBanned, "Administrator|10.0.0.0/8|Repeated illegal Login attempts", "Administrator", "10.0.0.0/8"},
        {ekUserBanned, "|192.0.2.1|Repeated illegal Login attempts", "", "192.0.2.1"},
        // Texts of other kinds keep their first two fields.
        {ekMonitorDirectory, "/in/a|b|c", "/in/a", "b"},
    };
    for (const Case& c : cases) {
        const TEventJob j = Job(c.kind, c.text, {}, false);
        EXPECT_EQ(ReplaceEventMacros("%%Username%%", j, rule, kNow), c.username) << c.text;
        EXPECT_EQ(ReplaceEventMacros("%%Peer%%", j, rule, kNow), c.peer) << c.text;
        // %%User%% is built from the same two parts, so the three checks together show that one
        // split feeds all three macros.
        EXPECT_EQ(ReplaceEventMacros("%%User%%", j, rule, kNow), c.username + " (" + c.peer + ")") << c.text;
    }
}

// Values from outside (file, user and account fields) that hold macro text
// go in as they are: one pass over the template, nothing rescanned.
TEST(EventMacros, ValuesAreNeverExpandedAgain)
{
    TEventItem rule = Rule(4, 0, "/ftp/in");
    rule.DestFolder = "/srv/dest";
    struct Case {
        std::string file, user, email, in, out;
    };
    // Each row puts macro text into the file path, user name or e-mail and expects it back
    // literally. In the joining rows the scan resumes after the inserted value: with file
    // '/ftp/in/%%', the template '%%Filename%%Source%%' gives '%%' followed by 'Source%%', and the
    // result is never read again as %%Source%%. In '%%Peer%%User%%', %%User%% is replaced first
    // because it comes earlier in the table, and the leftover '%%Peer' is no longer a whole macro.
    const Case cases[] = {
        {"/ftp/in/%%Source%%", "bob", "", "%%Filename%%", "%%Source%%"},
        {"/ftp/in/a%%DESTINATION%%b", "bob", "", "[%%Filename%%]", "[a%%DESTINATION%%b]"},
        {"/ftp/in/%%time%%", "bob", "", "%%File%%", "/ftp/in/%%time%%"},
        {"/ftp/in/x", "%%UserHomedir%%", "", "%%User%%", "%%UserHomedir%% (10.0.0.2)"},
        {"/ftp/in/x", "%%Peer%%", "", "%%Username%%@%%Peer%%", "%%Peer%%@10.0.0.2"},
        {"/ftp/in/x", "bob", "%%Destination%%", "%%UserEmail%%", "%%Destination%%"},
        // A value's end and the template's text never join into a macro.
        {"/ftp/in/%%", "bob", "", "%%Filename%%Source%%", "%%Source%%"},
        {"/ftp/in/x", "%%Reason", "", "%%Username%%%%", "%%Reason%%"},
        {"/ftp/in/x%", "bob", "", "%%Filename%%%Time%%", "x%%Time%%"},
        // The template alone still expands in table order, every occurrence.
        {"/ftp/in/x", "bob", "", "%%%Username%%%", "%bob%"},
        {"/ftp/in/x", "bob", "", "%%Peer%%User%%", "%%Peerbob (10.0.0.2)"},
        {"/ftp/in/x", "bob", "", "%%filename%%%%FILENAME%%", "xx"},
    };
    for (const Case& c : cases) {
        TEventJob j = Job(4, c.file, {});
        j.Session.UserName = c.user;
        j.Session.Email = c.email;
        // HomeDir is set so the %%UserHomedir%% row would show the home folder if values were
        // scanned again.
        j.Session.HomeDir = "/home/bob";
        EXPECT_EQ(ReplaceEventMacros(c.in, j, rule, kNow), c.out) << c.file << " / " << c.user << " / " << c.in;
    }
}

// A file named after a macro reaches every action under its own name.
TEST(EventActions, FileNamedAfterAMacroStaysItself)
{
    const std::string names[] = {"%%Source%%", "a%%Destination%%", "%%UserHomedir%%", "%%TIME%%.txt", "%%Filename%%"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Recorder rec;
        TempDir in, dest;
        const std::string file = in.File(name);
        WriteFile(file, "content");

        // Three actions on one job: a mail using the file macros in subject and body, a program
        // run with the name in argument positions, and a copy. Each must see the literal name.
        TEventItem mail = Rule(1, eaSendMail, file);
        mail.Recipients = "ops@example.org";
        mail.Subject = "New %%Filename%%";
        mail.Message = "%%File%% from %%Username%%";
        TEventItem run = Rule(1, eaExecute, file);
        // The command is split into arguments before substitution, so %%Filename%% fills one whole
        // argument, and '--in=%%Location%%' stays one argument with the file's folder appended.
        run.RunFile = "/usr/bin/handle %%Filename%% --in=%%Location%% %%File%%";
        TEventItem copy = Rule(1, eaCopyFile, file);
        copy.DestFolder = dest.path;
        TEventJob j = Job(1, file, {mail, run, copy});
        j.Session.HomeDir = "/home/bob";
        j.Services = rec.Services();
        TEventResult res = RunEventJob(j);
        EXPECT_FALSE(res.Failed) << (res.Problems.empty() ? "" : res.Problems[0]);

        ASSERT_EQ(rec.mails.size(), 1u);
        EXPECT_EQ(rec.mails[0].Subject, "New " + name);
        EXPECT_EQ(rec.mails[0].Body, std::vector<std::string>{file + " from bob"});
        ASSERT_EQ(rec.runs.size(), 1u);
        EXPECT_EQ(rec.runs[0], (std::vector<std::string>{"/usr/bin/handle", name, "--in=" + in.path, file}));
        EXPECT_EQ(*ReadWholeFile(dest.File(name)), "content");
        // Exactly one entry in dest: the copy did not also produce a file under an expanded name.
        EXPECT_EQ(std::distance(fs::directory_iterator(dest.path), fs::directory_iterator{}), 1);
    }
}

TEST(EventActions, MailGoesToEveryRecipientWithOneLineSubject)
{
    Recorder rec;
    // The target holds CR LF and then a header-like line. It reaches the subject through
    // %%Filename%%, and the expected subject shows each of the two break characters became a
    // space.
    TEventItem r = Rule(1, eaSendMail, "/ftp/in/a\r\nBcc: evil@x.org");
    // Recipients split on the separator byte and on ';', and empty entries are dropped, so this
    // list gives three addresses. CC is trimmed.
    r.Recipients = "one@x.org\xFAtwo@y.org; three@z.org;;";
    r.CC = " cc@x.org ";
    r.Subject = "Upload: %%Filename%%";
    r.Message = "Hello,\xFA%%User%% sent %%File%%\xFA"
                "Bye";
    TEventJob j = Job(1, r.Target, {r});
    j.Services = rec.Services();
    TEventResult res = RunEventJob(j);
    EXPECT_FALSE(res.Failed);
    ASSERT_EQ(rec.mails.size(), 1u);
    const TEventMail& m = rec.mails[0];
    EXPECT_EQ(m.Host, "smtp.example.org");
    // Job sets no port and the mail uses 25. The sender is the supervisor address.
    EXPECT_EQ(m.Port, 25);
    EXPECT_EQ(m.FromAddress, "admin@example.org");
    EXPECT_EQ(m.To, (std::vector<std::string>{"one@x.org", "two@y.org", "three@z.org"}));
    EXPECT_EQ(m.CC, std::vector<std::string>{"cc@x.org"});
    EXPECT_EQ(m.Subject.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(m.Subject, "Upload: a  Bcc: evil@x.org");
    ASSERT_GE(m.Body.size(), 3u);
    EXPECT_EQ(m.Body[0], "Hello,");
    EXPECT_EQ(m.Body[1].rfind("bob (10.0.0.2) sent /ftp/in/a", 0), 0u);
    EXPECT_EQ(m.Body.back(), "Bye");
    EXPECT_EQ(m.Body.size(), 4u); // a line break inside a value only splits body lines
    EXPECT_TRUE(m.Attachments.empty());

    // With the file attached (as it was read), and a subject cut to 255
    // characters.
    TempDir in;
    WriteFile(in.File("a.txt"), "attached");
    // With eaMailFile the file goes into AttachedFiles with its name and size (8 bytes of
    // 'attached'), not into Attachments.
    r.Action = eaMailFile;
    // A 300-character subject must arrive cut to 255.
    r.Subject = std::string(300, 's');
    j.Text = r.Target = in.File("a.txt");
    j.Rules = {r};
    EXPECT_FALSE(RunEventJob(j).Failed);
    ASSERT_EQ(rec.mails.size(), 2u);
    EXPECT_TRUE(rec.mails[1].Attachments.empty());
    ASSERT_EQ(rec.mails[1].AttachedFiles.size(), 1u);
    EXPECT_EQ(rec.mails[1].AttachedFiles[0].Name, "a.txt");
    EXPECT_EQ(rec.mails[1].AttachedFiles[0].Size, 8);
    EXPECT_EQ(rec.mails[1].Subject.size(), 255u);

    // A mail that cannot be sent is a failed run, logged; no notice mail.
    rec.mailFails = true;
    res = RunEventJob(j);
    EXPECT_TRUE(res.Failed);
    ASSERT_EQ(res.Problems.size(), 1u);
    EXPECT_NE(res.Problems[0].find("550 relay refused"), std::string::npos);
    // Three mails: the two earlier ones plus the failed attempt, which Recorder counts before
    // throwing.
    EXPECT_EQ(rec.mails.size(), 3u);
}

TEST(EventActions, MoveCopyDeleteAndTheProblemNotice)
{
    Recorder rec;
    TempDir in, dest, elsewhere;
    const std::string file = in.File("report.txt");
    WriteFile(file, "content");
    // An existing target that is a link is replaced, not written through.
    WriteFile(elsewhere.File("keep.txt"), "untouched");
    fs::create_symlink(elsewhere.File("keep.txt"), dest.File("report.txt"));

    TEventItem copy = Rule(1, eaCopyFile, file);
    // A doubled trailing slash on DestFolder is accepted, and the copy still lands as
    // dest/report.txt.
    copy.DestFolder = dest.path + "//";
    TEventJob j = Job(1, file, {copy});
    j.Services = rec.Services();
    EXPECT_FALSE(RunEventJob(j).Failed);
    EXPECT_EQ(*ReadWholeFile(dest.File("report.txt")), "content");
    EXPECT_FALSE(fs::is_symlink(dest.File("report.txt")));
    EXPECT_EQ(*ReadWholeFile(elsewhere.File("keep.txt")), "untouched");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(rec.mails.empty());

    TEventItem move = copy;
    move.Action = eaMoveFile;
    move.DestFolder = dest.path;
    j.Rules = {move};
    // Rewritten so the move carries new content that can be told apart from the earlier copy.
    WriteFile(file, "second");
    EXPECT_FALSE(RunEventJob(j).Failed);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(*ReadWholeFile(dest.File("report.txt")), "second");
    EXPECT_TRUE(rec.mails.empty());

    // The file is gone now: moving it fails with the notice.
    move.Name = "Archive";
    j.Rules = {move};
    TEventResult res = RunEventJob(j);
    EXPECT_TRUE(res.Failed);
    ASSERT_EQ(rec.mails.size(), 1u);
    const TEventMail& m = rec.mails[0];
    EXPECT_EQ(m.Subject, "FTP Server problem notification");
    EXPECT_EQ(m.To, std::vector<std::string>{"admin@example.org"});
    // Notice layout: a blank line, the time, a blank line, the event block, a blank line, user and
    // item, a blank line, then the problem header at index 11 with its details after it. The
    // delete and upload checks below rely on these indexes.
    const std::vector<std::string> want = {
        "",
        "Date/Time: 2026-03-04 05:06:07",
        "",
        "Event details: ",
        "         Name: Archive",
        "         Type: Upload of a specified File",
        "       Action: Move the file in question",
        "",
        "User: bob (10.0.0.2)",
        "Item/File: " + file,
        "",
        "Problem: Unable to MOVE FILE:",
        "         From: " + file,
        "           To: " + dest.path,
    };
    EXPECT_EQ(m.Body, want);
    ASSERT_FALSE(res.Problems.empty());
    EXPECT_NE(res.Problems[0].find("Archive"), std::string::npos);

    // Delete: a gone file fails (line 14 empty), a present one is quiet.
    rec.mails.clear();
    j.Rules = {Rule(1, eaDeleteFile, file)};
    EXPECT_TRUE(RunEventJob(j).Failed);
    ASSERT_EQ(rec.mails.size(), 1u);
    EXPECT_EQ(rec.mails[0].Body[11], "Problem: Unable to DELETE FILE:");
    EXPECT_EQ(rec.mails[0].Body.back(), "");
    EXPECT_EQ(rec.mails[0].Body.size(), 14u);
    // Once the file is recreated, the delete succeeds and sends no notice, so the mail count stays
    // at 1.
    WriteFile(file);
    EXPECT_FALSE(RunEventJob(j).Failed);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(rec.mails.size(), 1u);

    // The failure is still reported when the notice itself cannot be sent.
    rec.mailFails = true;
    res = RunEventJob(j);
    EXPECT_TRUE(res.Failed);
    // Problems[0] is the delete failure and Problems[1] says the notice was not sent.
    ASSERT_EQ(res.Problems.size(), 2u);
    EXPECT_NE(res.Problems[1].find("not sent"), std::string::npos);
}

TEST(EventActions, CopyTargetStaysInsideTheFolder)
{
    Recorder rec;
    TempDir dest;
    {
        // Moving a file into its own folder must not lose it.
        const std::string file = dest.File("same.txt");
        WriteFile(file, "keep me");
        TEventItem r = Rule(1, eaMoveFile, file);
        r.DestFolder = dest.path + "/";
        TEventJob j = Job(1, file, {r});
        j.Services = rec.Services();
        EXPECT_TRUE(RunEventJob(j).Failed);
        EXPECT_EQ(ReadWholeFile(file).value_or(""), "keep me");
        fs::remove(file);
    }
    // These texts end in '..' or a slash, so none gives a file name to copy; each must fail, and
    // dest is checked to be empty after the loop.
    for (const std::string text : {std::string("/ftp/in/.."), std::string("/ftp/in/"), std::string("..")}) {
        TEventItem r = Rule(1, eaCopyFile, text);
        r.DestFolder = dest.path;
        TEventJob j = Job(1, text, {r});
        j.Services = rec.Services();
        EXPECT_TRUE(RunEventJob(j).Failed) << text;
    }
    EXPECT_TRUE(fs::is_empty(dest.path));
}

TEST(EventActions, UploadDeletesOnlyAfterConfirmation)
{
    Recorder rec;
    TempDir in;
    const std::string file = in.File("up.bin");
    WriteFile(file);
    TEventItem r = Rule(4, eaFtpTransfer, in.path);
    r.FtpHost = "ftp.example.org";
    // A port that is not purely digits still arrives as 21, as the successful upload below shows.
    r.FtpPort = "x21";
    r.FtpUser = "u";
    r.FtpPassword = "p";
    r.FtpFolder = "/drop";
    r.ProxyHost = "p"; // shorter than 2: no proxy
    r.ProxyType = 0;
    r.DeleteAfter = true;
    TEventJob j = Job(4, file, {r});
    j.Services = rec.Services();

    // With the upload failing, the file must survive despite DeleteAfter. The notice has 13 lines,
    // ending with the service's error under an undetermined problem.
    rec.uploadFails = true;
    TEventResult res = RunEventJob(j);
    EXPECT_TRUE(res.Failed);
    EXPECT_TRUE(fs::exists(file));
    ASSERT_EQ(rec.mails.size(), 1u);
    EXPECT_EQ(rec.mails[0].Body[11], "Problem: !! Undetermined !!:");
    EXPECT_EQ(rec.mails[0].Body[12], "            Problem message: 553 Could not create file.");
    EXPECT_EQ(rec.mails[0].Body.size(), 13u);
    // No problem text may carry the password label.
    for (const auto& p : res.Problems)
        EXPECT_EQ(p.find("Password"), std::string::npos);

    rec.uploadFails = false;
    EXPECT_FALSE(RunEventJob(j).Failed);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(rec.uploads.size(), 2u);
    // Index 1 is the successful run; the failed one was recorded first.
    const TEventUpload& u = rec.uploads[1];
    EXPECT_EQ(u.Port, 21);
    EXPECT_EQ(u.ProxyHost, "");
    EXPECT_EQ(u.Folder, "/drop");
    EXPECT_EQ(u.LocalFile, file);
    // The upload gets an open descriptor along with the name and the size of the four-byte 'data'.
    EXPECT_GE(u.LocalFd, 0);
    EXPECT_EQ(u.LocalSize, 4);
    EXPECT_EQ(u.RemoteName, "up.bin");
    // ProxyType 0 and a proxy host too short to use give OpenFirst.
    EXPECT_EQ(u.ProxyLogin, TEventProxyLogin::OpenFirst);
}

// The file actions act only on the file the transfer handled, reached as
// the sessions reach files: never through a link as its last part or one
// another user can change on the way, never a file with a second name, one
// that was replaced or one whose size changed since the transfer; nothing
// of it is copied, moved, deleted, mailed or uploaded then.
TEST(EventActions, FileActionsActOnlyOnTheTransferredFile)
{
    // Only root can give a folder to another user, which the last case needs; other runs skip that
    // case.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        // Plants the fault; the file is in/report.txt ("content"), the
        // transfer's identity already taken.
        std::function<void(const TempDir& in, const TempDir& other)> plant;
        bool needsRoot = false;
        std::string text = "report.txt"; // the event's file below in (or below other when it starts so)
    } cases[] = {
        {"a link as its last part",
         [](const TempDir& in, const TempDir& other) {
             fs::rename(in.File("report.txt"), other.File("real.txt"));
             fs::create_symlink(other.File("real.txt"), in.File("report.txt"));
         }},
        {"a second name",
         [](const TempDir& in, const TempDir& other) {
             // A hard link gives the same inode a second name, which raises its link count.
             ASSERT_EQ(::link(in.File("report.txt").c_str(), other.File("held").c_str()), 0);
         }},
        {"replaced by another file since the transfer",
         [](const TempDir& in, const TempDir&) {
             // Made while the old one lives, so it can't reuse its inode.
             WriteFile(in.File("new.txt"), "content");
             fs::rename(in.File("new.txt"), in.File("report.txt"));
         }},
        {"grown since the transfer (sparse, 300 MB)",
         [](const TempDir& in, const TempDir&) {
             // 300 << 20 is 314572800 bytes. Truncating upward changes the size without writing
             // any data.
             ASSERT_EQ(::truncate(in.File("report.txt").c_str(), 300LL << 20), 0);
         }},
        {"shrunk since the transfer",
         [](const TempDir& in, const TempDir&) { ASSERT_EQ(::truncate(in.File("report.txt").c_str(), 3), 0); }},
        {"a link on the way in a folder of another user",
         [](const TempDir& in, const TempDir& other) {
             fs::create_directory(other.File("theirs"));
             ASSERT_EQ(::chown(other.File("theirs").c_str(), 1001, 1001), 0);
             fs::create_directory_symlink(in.path, other.File("theirs/via"));
         },
         true, "other:theirs/via/report.txt"},
    };
    const int actions[] = {eaCopyFile, eaMoveFile, eaDeleteFile, eaMailFile, eaFtpTransfer};
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;
        for (int action : actions) {
            SCOPED_TRACE(std::string(c.what) + " / " + EventActionName(action));
            TempDir in, other, dest;
            WriteFile(in.File("report.txt"), "content");
            struct stat st { };
            ASSERT_EQ(::stat(in.File("report.txt").c_str(), &st), 0);
            c.plant(in, other);
            // The 'other:' prefix picks a path below other instead of in:
            // 'other:theirs/via/report.txt' drops its six prefix characters and becomes
            // other/theirs/via/report.txt.
            const std::string text = c.text.rfind("other:", 0) == 0 ? other.File(c.text.substr(6)) : in.File(c.text);
            Recorder rec;
            TEventItem r = Rule(ekUpload, action, text);
            r.DestFolder = dest.path;
            r.FtpHost = "ftp.example.org";
            r.DeleteAfter = true;
            TEventJob j = Job(ekUpload, text, {r});
            // Filled from the stat taken before plant, so each planted change leaves the file at
            // text different from this identity.
            j.Session.File = {true, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size)};
            j.Services = rec.Services();
            // Every action must fail, with nothing copied, uploaded or attached. symlink_status
            // checks the name itself, so a planted link counts as present even when it dangles.
            EXPECT_TRUE(RunEventJob(j).Failed);
            EXPECT_TRUE(fs::is_empty(dest.path));
            EXPECT_TRUE(rec.uploads.empty());
            for (const TEventMail& m : rec.mails)
                EXPECT_TRUE(m.AttachedFiles.empty() && m.Attachments.empty());
            // Nothing was removed: what the event named is still there.
            EXPECT_TRUE(fs::exists(fs::symlink_status(text)));
        }
    }

    // The file as the transfer left it goes through every action.
    for (int action : actions) {
        SCOPED_TRACE(EventActionName(action));
        TempDir in, dest;
        WriteFile(in.File("report.txt"), "content");
        struct stat st { };
        ASSERT_EQ(::stat(in.File("report.txt").c_str(), &st), 0);
        Recorder rec;
        TEventItem r = Rule(ekUpload, action, in.File("report.txt"));
        r.DestFolder = dest.path;
        r.FtpHost = "ftp.example.org";
        TEventJob j = Job(ekUpload, in.File("report.txt"), {r});
        j.Session.File = {true, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size)};
        j.Services = rec.Services();
        EXPECT_FALSE(RunEventJob(j).Failed);
    }
}

// A copy lands beside its target first, through the folder that was walked
// to: a destination folder reached through a link another user can change
// gets nothing.
TEST(EventActions, CopyDestinationIsReachedByTheConfinedWalk)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give folders away";
    TempDir in, other, dest;
    WriteFile(in.File("report.txt"), "content");
    fs::create_directory(other.File("theirs"));
    ASSERT_EQ(::chown(other.File("theirs").c_str(), 1001, 1001), 0);
    // drop is a link to dest placed inside a folder owned by another user; copying through it must
    // leave dest empty.
    fs::create_directory_symlink(dest.path, other.File("theirs/drop"));
    Recorder rec;
    TEventItem r = Rule(ekUpload, eaCopyFile, in.File("report.txt"));
    r.DestFolder = other.File("theirs/drop");
    TEventJob j = Job(ekUpload, in.File("report.txt"), {r});
    j.Services = rec.Services();
    EXPECT_TRUE(RunEventJob(j).Failed);
    EXPECT_TRUE(fs::is_empty(dest.path));
    // The same rule naming dest directly succeeds, which shows the failure above came from the
    // path.
    r.DestFolder = dest.path;
    j.Rules = {r};
    EXPECT_FALSE(RunEventJob(j).Failed);
    EXPECT_EQ(ReadWholeFile(dest.File("report.txt")), "content");
}

TEST(EventActions, ExecuteSubstitutesInsideSingleArguments)
{
    Recorder rec;
    TEventItem r = Rule(8, eaExecute);
    // The quoted "peer %%Peer%%" stays one argument, and %%Reason%% for kind 8 gives 'User being
    // Banned'.
    r.RunFile = "/usr/local/bin/notify --who=%%Username%% \"peer %%Peer%%\" %%Reason%%";
    // Shell characters, quotes and a leading-dash word in the user field; after splitting they
    // must reach the program as one argument following --who=.
    const std::string hostile = "x; rm -rf / $(id) `id` 'q\" -v";
    TEventJob j = Job(8, hostile + " | 198.51.100.7 | reason", {r}, false);
    j.Services = rec.Services();
    EXPECT_FALSE(RunEventJob(j).Failed);
    ASSERT_EQ(rec.runs.size(), 1u);
    EXPECT_EQ(rec.runs[0], (std::vector<std::string>{"/usr/local/bin/notify", "--who=" + hostile, "peer 198.51.100.7",
                                                     "User being Banned"}));
    // An empty command line is a failure; inactive and other-kind rules never run.
    TEventItem empty = Rule(8, eaExecute);
    TEventItem inactive = r;
    inactive.Inactive = true;
    TEventItem sound = Rule(8, eaPlaySound);
    sound.SoundFile = "/x.wav";
    TEventItem unknown = Rule(8, 9);
    // Only the empty command line counts as a failure. The inactive copy and the kind-9 rule do
    // not run, the sound's thrown error is ignored, and the rule with action 9 records nothing.
    j.Rules = {empty, inactive, Rule(9, eaExecute), sound, unknown};
    TEventResult res = RunEventJob(j);
    EXPECT_TRUE(res.Failed); // the empty command line only: sound errors are ignored
    EXPECT_EQ(res.Problems.size(), 1u);
    EXPECT_EQ(rec.runs.size(), 1u);
    EXPECT_EQ(rec.sounds, std::vector<std::string>{"/x.wav"});
}

TEST(EventActions, ExecuteRunsTheProgramWithLiteralArguments)
{
    // The real starter against a recorder script: each value arrives as one
    // literal argument, nothing goes through a shell.
    TempDir dir;
    const std::string script = dir.File("rec.py");
    // The script writes argv[2:] as JSON to a temp name and then renames it, so the poll below
    // never reads a half-written file.
    WriteFile(script, "import sys, json\nopen(sys.argv[1] + '.tmp', 'w').write(json.dumps(sys.argv[2:]))\n"
                      "import os\nos.rename(sys.argv[1] + '.tmp', sys.argv[1])\n");
    const std::string out = dir.File("args.json");
    const std::string canary = dir.File("canary");
    const std::vector<std::string> hostile = {
        "; touch " + canary, "$(touch " + canary + ")", "`touch " + canary + "`", "it's \"quoted\"", "-rf", "a b\tc",
    };
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        fs::remove(out);
        TEventItem r = Rule(8, eaExecute);
        // Script and output paths are quoted so that spaces in TempDir paths would stay one
        // argument each.
        r.RunFile = "/usr/bin/python3 \"" + script + "\" \"" + out + "\" %%Username%% --peer=%%Peer%%";
        TEventJob j = Job(8, name + "|203.0.113.5|banned", {r}, false);
        j.Services = DefaultEventServices();
        EXPECT_FALSE(RunEventJob(j).Failed);
        // Polls up to 6000 × 10 ms, about 60 s, because the program may finish after RunEventJob
        // returns.
        for (int i = 0; i < 6000 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(out));
        const std::string got = *ReadWholeFile(out);
        // JSON of a two-element list: the name, then the peer argument.
        QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(got));
        ASSERT_TRUE(doc.isArray());
        ASSERT_EQ(doc.array().size(), 2);
        // Compared with Trim(name) because user fields are trimmed when split from the text.
        EXPECT_EQ(doc.array()[0].toString().toStdString(), Trim(name));
        EXPECT_EQ(doc.array()[1].toString().toStdString(), "--peer=203.0.113.5");
    }
    EXPECT_FALSE(fs::exists(canary));

    TEventItem missing = Rule(9, eaExecute);
    missing.RunFile = dir.File("no-such-program");
    Recorder rec;
    TEventJob j = Job(9, "", {missing}, false);
    // A copy of the real services with only SendMail recorded, so the real starter fails on the
    // missing program and its notice is captured.
    auto s = std::make_shared<TEventServices>(*DefaultEventServices());
    s->SendMail = rec.Services()->SendMail;
    j.Services = s;
    TEventResult res = RunEventJob(j);
    EXPECT_TRUE(res.Failed);
    // One mail: the problem notice for the failed start.
    EXPECT_EQ(rec.mails.size(), 1u);
}

namespace {

// Receives results for the tests below; FireEvent is given its address as the window results go
// to.
struct Page : QObject {
    std::vector<TEventResult> results;
};

} // namespace

// A watched folder's rule that keeps failing is reported at its first
// failure and when it works again, the failures between only counted: one
// line and one notice mail, not one per file dropped into the folder.
TEST(EventActions, RuleThatKeepsFailingIsReportedOnceUntilItWorks)
{
    Recorder rec;
    TempDir in, dest;
    const std::string missing = dest.File("not-yet");
    TEventItem copy = Rule(ekMonitorDirectory, eaCopyFile, in.path);
    copy.Name = "Collect";
    copy.DestFolder = missing;
    TEventItem run = Rule(ekMonitorDirectory, eaExecute, in.path);
    run.RunFile = "/usr/bin/handle %%File%%";
    // One gate shared by every step keeps each rule's failure state across runs; the final block
    // runs without one.
    auto gate = std::make_shared<TEventFailureGate>();

    struct Step {
        const char* what;
        bool makeDest;
        bool failed;
        size_t problems;
        int unreported;
        std::string note; // "" for none
        size_t mails;     // notice mails so far
    };
    // The first failure gives 2 problems and one notice. The next two are held back, each run
    // showing Unreported 1. When the destination exists again, a note counts the 2 unlogged
    // failures. A fresh failure is reported again and sends a second notice.
    const Step steps[] = {
        {"first failure", false, true, 2, 0, "", 1},
        {"second failure", false, false, 0, 1, "", 1},
        {"third failure", false, false, 0, 1, "", 1},
        {"works again", true, false, 0, 0,
         "Event \"Collect\" (Copy the file in question) works again; failures not logged meanwhile: 2", 1},
        {"works", true, false, 0, 0, "", 1},
        {"fails anew", false, true, 2, 0, "", 2},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        SCOPED_TRACE(st.what);
        std::error_code ec;
        // makeDest creates the destination and otherwise removes it; error codes are ignored
        // because the folder may already be in the wanted state.
        if (st.makeDest)
            fs::create_directory(missing, ec);
        else
            fs::remove_all(missing, ec);
        const std::string file = in.File("f" + std::to_string(i));
        WriteFile(file);
        TEventJob j = Job(ekMonitorDirectory, file, {copy, run}, false);
        j.Services = rec.Services();
        j.Gate = gate;
        const TEventResult r = RunEventJob(j);
        EXPECT_EQ(r.Failed, st.failed);
        EXPECT_EQ(r.Problems.size(), st.problems);
        EXPECT_EQ(r.Unreported, st.unreported);
        EXPECT_EQ(r.Notes, st.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{st.note});
        EXPECT_EQ(rec.mails.size(), st.mails);
        // The other rule of the folder runs every time, unaffected.
        EXPECT_EQ(rec.runs.size(), i + 1);
        // The copy lands only in the steps where the destination exists.
        EXPECT_EQ(fs::exists(missing + "/f" + std::to_string(i)), st.makeDest);
    }

    // Without a gate (the events of sessions) every failure is reported.
    TEventJob j = Job(ekMonitorDirectory, in.File("f0"), {copy}, false);
    j.Services = rec.Services();
    for (int k = 0; k < 2; ++k) {
        const TEventResult r = RunEventJob(j);
        EXPECT_TRUE(r.Failed);
        EXPECT_EQ(r.Unreported, 0);
    }
}

TEST(EventFire, ResultsReachTheLivingWindowOnly)
{
    EnsureQtApp();
    TempDir server;
    Recorder rec;
    auto events = std::make_unique<TEvents>(1, server.path);
    TEventRunner runner;
    runner.SetServices(rec.Services());
    TEventItem& r = events->Add();
    r = Rule(9, eaSendMail);
    r.Recipients = "ops@example.org";
    TEventItem& inactive = events->Add();
    inactive = Rule(10, eaSendMail);
    inactive.Inactive = true;

    auto page = std::make_unique<Page>();
    runner.OnResult = [p = page.get()](const TEventResult& res) {
        // The result must arrive on the page's thread, whichever thread ran the actions.
        EXPECT_EQ(QThread::currentThread(), p->thread());
        p->results.push_back(res);
    };
    TEventOptions opt;
    opt.SupervisorEmail = "admin@example.org";
    // An event whose only matching rule is inactive fires nothing, and FireEvent returns false.
    EXPECT_FALSE(runner.FireEvent(*events, page.get(), nullptr, opt, 10, "")); // only an inactive rule
    EXPECT_TRUE(runner.FireEvent(*events, page.get(), nullptr, opt, 9, ""));
    EXPECT_EQ(runner.ResultWindow(), page.get());
    ASSERT_TRUE(WaitUntil([&] { return page->results.size() == 1; }));
    EXPECT_EQ(page->results[0].Kind, 9);
    EXPECT_FALSE(page->results[0].Failed);
    ASSERT_EQ(rec.mails.size(), 1u);

    // A page that is gone hears nothing, and nothing breaks. A later result
    // for a living page is delivered after the gone page's would have been.
    rec.mailFails = true;
    std::vector<TEventResult> goneHeard;
    runner.OnResult = [&](const TEventResult& res) { goneHeard.push_back(res); };
    EXPECT_TRUE(runner.FireEvent(*events, page.get(), nullptr, opt, 9, ""));
    // The page is destroyed while its run, now failing, is still in flight; WaitForEventActions
    // lets that run finish before a living page fires.
    page.reset();
    ASSERT_TRUE(WaitForEventActions(5000));
    Page living;
    runner.OnResult = [&](const TEventResult& res) { living.results.push_back(res); };
    EXPECT_TRUE(runner.FireEvent(*events, &living, nullptr, opt, 9, ""));
    ASSERT_TRUE(WaitUntil([&] { return living.results.size() == 1; }));
    EXPECT_TRUE(goneHeard.empty());
}

TEST(EventFire, ReinitializeWhileActionsRun)
{
    EnsureQtApp();
    TempDir server;
    Page page;
    std::atomic<int> started{0}, done{0};
    auto slow = std::make_shared<TEventServices>();
    // A slow send keeps runs going while the events and options below are freed.
    slow->SendMail = [&](const TEventMail& m) {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The run reads its own copies: the rule's texts are intact.
        EXPECT_EQ(m.Subject, "Refreshed: Server refreshing data");
        EXPECT_EQ(m.To.size(), 2u);
        ++done;
    };
    slow->Now = [] { return kNow; };
    int delivered = 0;
    for (int round = 0; round < 5; ++round) {
        auto events = std::make_unique<TEvents>(1, server.path);
        TEventRunner runner;
        runner.SetServices(slow);
        runner.OnResult = [&](const TEventResult& r) {
            EXPECT_FALSE(r.Failed);
            ++delivered;
        };
        TEventItem& r = events->Add();
        r = Rule(11, eaSendMail);
        r.Recipients = "a@x.org\xFA"
                       "b@x.org";
        r.Subject = "Refreshed: %%Reason%%";
        auto options = std::make_unique<TEventOptions>();
        options->SmtpServer = "127.0.0.1";
        // Six fires per round over five rounds gives 30 runs in all, the counts checked at the
        // end.
        for (int i = 0; i < 6; ++i)
            runner.FireEvent(*events, &page, nullptr, *options, 11, "");
        // "reinitialize": rules and options replaced while runs go on.
        events.reset();
        options.reset();
    }
    // No more pending than the 30 fired, since each fire queues one run at most.
    EXPECT_LE(PendingEventActions(), 30);
    ASSERT_TRUE(WaitForEventActions(20000));
    // Every run finished with intact copies of its rule even though the rules and options were
    // freed.
    EXPECT_EQ(done.load(), 30);
    EXPECT_TRUE(WaitUntil([&] { return delivered == 30; }));
}
