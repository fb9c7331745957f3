/*
 * Tests the event rule files. TEvents::ParseLine turns one '|'-separated line of up to 23 fields
 * into a TEventItem, and a TEvents object loads Data/Events_lst_N.dat and Data/Events_N.dat below
 * a base folder. BuildLine, SaveList and SaveProperties write the rules back. Bad lines are
 * skipped with a note in LoadProblems that names the line and never the password. The FTP password
 * is stored as hex of the text scrambled with UserKey, and line breaks inside fields are stored as
 * the byte 0xFA.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "tests/support/tempdir.h"
#include "common/fields.h"
#include "common/scrambler.h"
#include "platform/atomicfile.h"
#include "common/eventrules.h"

using namespace pellom;

namespace {

// Joins the fields with '|'; the address check puts a separator before every field after the first
// even when earlier fields were empty, so Line({"", "a"}) gives "|a".
std::string Line(std::initializer_list<std::string> fields)
{
    std::string s;
    for (const auto& f : fields) {
        if (!s.empty() || &f != fields.begin())
            s += "|";
        s += f;
    }
    return s;
}

// Builds a line with all 23 fields set, passwordField in place 15; the name carries blanks to test
// trimming, and the recipients and message carry 0xFA.
std::string FullLine(const std::string& passwordField)
{
    return Line({"0",
                 "7",
                 " Night upload ",
                 "4",
                 "3",
                 "/srv/ftp/in",
                 "a@x.org\xFA"
                 "b@y.org;c@z.org",
                 "boss@x.org",
                 "New %%Filename%%",
                 "Hello\xFAWorld",
                 "/srv/dest",
                 "ftp.example.org",
                 "2121",
                 "uploader",
                 passwordField,
                 "/incoming",
                 "/usr/bin/logger -t pellom %%File%%",
                 "1",
                 "8080",
                 "proxy.example.org",
                 "1",
                 "1",
                 "/usr/share/sounds/ding.wav"});
}

// Writes the rule file of rule set 1 in binary mode so the CRLF line ends reach the file
// unchanged; the Data folder is created first because the stream cannot create it.
void WriteRules(const TempDir& dir, const std::string& content)
{
    std::filesystem::create_directories(dir.path + "/Data");
    std::ofstream(dir.path + "/Data/Events_lst_1.dat", std::ios::binary) << content;
}

} // namespace

TEST(EventRules, ParseTable)
{
    // ParseLine is expected to unscramble this hex field back to the plain password.
    const std::string pw = ScrambleToHex("s3cret", UserKey());
    const std::string emptyPw = ScrambleToHex("", UserKey());
    // ok tells whether ParseLine must succeed; check runs only on success and is null for the
    // failing cases.
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        std::function<void(const TEventItem&)> check;
    };
    // Besides the cases named, numbers may be hex with '$', so "$10" reads as 16 and "-$10" as
    // -16, while 2147483648, one above the largest 32-bit int, must fail.
    const Case cases[] = {
        {"full", FullLine(pw), true,
         [](const TEventItem& r) {
             EXPECT_FALSE(r.Inactive);
             EXPECT_EQ(r.Number, 7);
             EXPECT_EQ(r.Name, "Night upload"); // fields are trimmed
             EXPECT_EQ(r.Kind, 4);
             EXPECT_EQ(r.Action, 3);
             EXPECT_EQ(r.Target, "/srv/ftp/in");
             EXPECT_EQ(r.Recipients, "a@x.org\xFA"
                                     "b@y.org;c@z.org"); // 0xFA kept
             EXPECT_EQ(r.CC, "boss@x.org");
             EXPECT_EQ(r.Subject, "New %%Filename%%");
             EXPECT_EQ(r.Message, "Hello\xFAWorld");
             EXPECT_EQ(r.DestFolder, "/srv/dest");
             EXPECT_EQ(r.FtpHost, "ftp.example.org");
             EXPECT_EQ(r.FtpPort, "2121");
             EXPECT_EQ(r.FtpUser, "uploader");
             // The scrambled hex field comes back as the plain password.
             EXPECT_EQ(r.FtpPassword, "s3cret");
             EXPECT_EQ(r.FtpFolder, "/incoming");
             EXPECT_EQ(r.RunFile, "/usr/bin/logger -t pellom %%File%%");
             EXPECT_TRUE(r.Passive);
             EXPECT_EQ(r.ProxyPort, "8080");
             EXPECT_EQ(r.ProxyHost, "proxy.example.org");
             EXPECT_EQ(r.ProxyType, 1);
             EXPECT_TRUE(r.DeleteAfter);
             EXPECT_EQ(r.SoundFile, "/usr/share/sounds/ding.wav");
         }},
        {"short", "1|2|Short|9|0", true,
         [](const TEventItem& r) {
             // A five-field line loads with every later field at its default; only "1" in the
             // first field marks the rule inactive.
             EXPECT_TRUE(r.Inactive);
             EXPECT_EQ(r.Kind, 9);
             EXPECT_EQ(r.Target, "");
             EXPECT_EQ(r.FtpPassword, "");
             EXPECT_FALSE(r.Passive);
             EXPECT_FALSE(r.DeleteAfter);
             EXPECT_EQ(r.ProxyType, 0);
             EXPECT_EQ(r.SoundFile, "");
         }},
        {"empty password from the writer",
         Line({"0", "1", "n", "0", "4", "", "", "", "", "", "", "", "21", "", emptyPw}), true,
         [](const TEventItem& r) { EXPECT_EQ(r.FtpPassword, ""); }},
        {"inactive only for 1", "x|1|n|0|0", true, [](const TEventItem& r) { EXPECT_FALSE(r.Inactive); }},
        {"kind and action out of range load", "0|1|n|300|255||||||||||||||bad", true,
         [](const TEventItem& r) {
             // Kind and Action keep the numbers read, with no range check, while an unparsable
             // ProxyType falls back to 0.
             EXPECT_EQ(r.Kind, 300);
             EXPECT_EQ(r.Action, 255);
             EXPECT_EQ(r.ProxyType, 0); // "bad" is no number
         }},
        {"hex number", "0|$10|n|1|0", true, [](const TEventItem& r) { EXPECT_EQ(r.Number, 16); }},
        {"negative hex number", "0|-$10|n|1|0", true, [](const TEventItem& r) { EXPECT_EQ(r.Number, -16); }},
        {"number past 32 bits", "0|2147483648|n|1|0", false, nullptr},
        {"two signs", "0|+-5|n|1|0", false, nullptr},
        {"number missing", "0||n|1|0", false, nullptr},
        {"kind not a number", "0|1|n|one|0", false, nullptr},
        {"only two fields", "0|1", false, nullptr},
        {"password not hex", FullLine("ZZ"), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEventItem item;
        if (!c.ok) {
            // For failing cases only the thrown type is checked.
            EXPECT_THROW(TEvents::ParseLine(c.line, item), EEventRuleError);
            continue;
        }
        // ASSERT stops the case before check looks at a half-filled item.
        ASSERT_NO_THROW(TEvents::ParseLine(c.line, item));
        c.check(item);
    }
}

TEST(EventRules, BadLineAmongGoodOnesIsSkippedAndNoted)
{
    TempDir dir;
    const std::string pw = ScrambleToHex("topsecret", UserKey());
    WriteRules(dir, FullLine(pw) + "\r\n" + "   \r\n" + "0|x|Broken|1|0\r\n" + "\r\n" +
                        Line({"0", "3", "Third", "14", "0", "bob, alice"}) + "\r\n" + FullLine("NOTHEX-topsecret") +
                        "\r\n");
    TEvents ev(1, dir.path + "/");
    ASSERT_EQ(ev.Count(), 2);
    EXPECT_EQ(ev.GetItem(0).Number, 7);
    EXPECT_EQ(ev.GetItem(1).Name, "Third");
    EXPECT_EQ(ev.GetItem(1).Target, "bob, alice");
    ASSERT_EQ(ev.LoadProblems.size(), 2u);
    EXPECT_NE(ev.LoadProblems[0].find("line 3"), std::string::npos);
    EXPECT_NE(ev.LoadProblems[1].find("line 6"), std::string::npos);
    // A note must not echo the password text, even when it sits in the bad field itself.
    for (const auto& p : ev.LoadProblems)
        EXPECT_EQ(p.find("topsecret"), std::string::npos) << p;
}

TEST(EventRules, MissingFilesGiveEmptyRules)
{
    TempDir dir;
    // A base path without a trailing '/' still gives file names joined with one '/'.
    TEvents ev(3, dir.path);
    // Missing files are not an error: no rules, an empty SMTPServer and no load problems.
    EXPECT_EQ(ev.Count(), 0);
    EXPECT_EQ(ev.SMTPServer, "");
    EXPECT_EQ(ev.RuleFileName(), dir.path + "/Data/Events_lst_3.dat");
    EXPECT_EQ(ev.PropertiesFileName(), dir.path + "/Data/Events_3.dat");
    EXPECT_TRUE(ev.LoadProblems.empty());
}

TEST(EventRules, WriterRoundTripsWithReader)
{
    TempDir dir;
    {
        // The block scope destroys the writer before the file is read back.
        TEvents ev(2, dir.path + "/");
        ev.SMTPServer = "mail.example.org";
        ev.SMTPUser = "events";
        // Add returns a reference to the new item, which is filled in place.
        TEventItem& a = ev.Add();
        // The password holds a blank and ';' to show that scrambling keeps them out of the file
        // text.
        TEvents::ParseLine(FullLine(ScrambleToHex("pa ss;word", UserKey())), a);
        TEventItem& b = ev.Add();
        b.Name = "<New Event>";
        b.Kind = 255; // nothing chosen in the editor
        b.Action = 255;
        b.ProxyType = 255;
        b.Recipients = "one@x.org\r\ntwo@y.org"; // typed on two memo lines
        // Both CRLF and a lone LF inside a field are expected to become 0xFA in the file.
        b.Message = "line 1\r\nline 2\nline 3";
        b.FtpPort = "21";
        ev.SaveProperties();
        ev.SaveList();
    }
    struct stat st { };
    ASSERT_EQ(::stat((dir.path + "/Data/Events_lst_2.dat").c_str(), &st), 0);
    // The rule file must end up readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = *ReadWholeFile(dir.path + "/Data/Events_lst_2.dat");
    EXPECT_EQ(text.find("pa ss;word"), std::string::npos);
    EXPECT_NE(text.find("one@x.org\xFAtwo@y.org"), std::string::npos);
    // Two rules give exactly two '\n', so no break from the fields survives into the file, and the
    // file ends with CRLF.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    TEvents back(2, dir.path + "/");
    EXPECT_EQ(back.SMTPServer, "mail.example.org");
    EXPECT_EQ(back.SMTPUser, "events");
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.GetItem(0).FtpPassword, "pa ss;word");
    EXPECT_EQ(back.GetItem(0).FtpFolder, "/incoming");
    EXPECT_EQ(back.GetItem(1).Kind, 255);
    EXPECT_EQ(back.GetItem(1).ProxyType, 255);
    // Read back, the 0xFA bytes stay in place rather than turning into line breaks again.
    EXPECT_EQ(back.GetItem(1).Message, "line 1\xFAline 2\xFAline 3");
    // Written again, the file is the same byte for byte.
    back.SaveList();
    EXPECT_EQ(*ReadWholeFile(dir.path + "/Data/Events_lst_2.dat"), text);
    // An existing file with looser rights is tightened.
    ::chmod((dir.path + "/Data/Events_lst_2.dat").c_str(), 0644);
    // SaveList must reset the mode of a file it replaces, not only of a new one.
    back.SaveList();
    ASSERT_EQ(::stat((dir.path + "/Data/Events_lst_2.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EventRules, WriterRefusesSeparatorsAndListOperations)
{
    TEventItem r;
    r.Name = "a|b";
    // BuildLine refuses a '|' or a line break in any field with std::invalid_argument.
    EXPECT_THROW(TEvents::BuildLine(r), std::invalid_argument);
    r.Name = "ok";
    r.Subject = "two\nlines";
    EXPECT_THROW(TEvents::BuildLine(r), std::invalid_argument);
    r.Subject = "";
    // An item with only a Name still gives all 23 places.
    EXPECT_EQ(CountFields(TEvents::BuildLine(r), '|'), 23);

    TempDir dir;
    TEvents ev(1, dir.path);
    ev.Add().Name = "first";
    ev.Add().Name = "second";
    ev.Add().Name = "third";
    // Delete removes by index and later items move down, so index 1 then holds "third".
    ev.Delete(1);
    ASSERT_EQ(ev.Count(), 2);
    EXPECT_EQ(ev.GetItem(1).Name, "third");
    // An index past the end throws rather than being ignored.
    EXPECT_THROW(ev.Delete(5), std::out_of_range);
    ev.Clear();
    EXPECT_EQ(ev.Count(), 0);
}

// The fields naming files, folders, masks and programs hold no control byte:
// the editor can't store one, and a rule file holding one loses that rule.
TEST(EventRules, ControlBytesInPathFieldsAreRefused)
{
    // field is the 1-based place in the line and member points at the matching TEventItem string.
    struct Case {
        int field;
        std::string TEventItem::*member;
    } cases[] = {
        {6, &TEventItem::Target},   {11, &TEventItem::DestFolder}, {16, &TEventItem::FtpFolder},
        {17, &TEventItem::RunFile}, {23, &TEventItem::SoundFile},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The bytes cover a low control byte, tab, line feed, escape and DEL.
        for (const char byte : {'\x01', '\t', '\n', '\x1b', '\x7f'}) {
            // First, middle and last: trimming must not take one off an end
            // and leave a name that is then used.
            const std::string b(1, byte);
            for (const std::string& value : {b + "/srv/in", "/srv/in" + b + "x", "/srv/in" + b}) {
                SCOPED_TRACE(std::to_string(c.field) + " " + std::to_string(byte) + " at " +
                             std::to_string(value.find(byte)));
                TEventItem r;
                r.Name = "rule";
                r.*c.member = value;
                EXPECT_THROW(TEvents::BuildLine(r), std::invalid_argument);
                r.*c.member = "/srv/in";
                if (byte == '\n')
                    continue; // a line break ends the line in the file itself
                // The same rule as the file would hold it, the byte put back
                // in; also as the last field of a shorter line.
                const std::string good = TEvents::BuildLine(r);
                std::string bad, shorter;
                // shorter stops at the tested field but keeps at least five places, as the
                // shortest line ParseTable loads has.
                for (int i = 1; i <= 23; ++i) {
                    const std::string field = i == c.field ? value : GetField(good, i, '|');
                    bad += (i > 1 ? "|" : "") + field;
                    if (i <= std::max(c.field, 5))
                        shorter += (i > 1 ? "|" : "") + field;
                }
                WriteRules(dir, bad + "\r\n" + good + "\r\n" + shorter + "\r\n");
                TEvents ev(1, dir.path + "/");
                ASSERT_EQ(ev.Count(), 1);
                EXPECT_EQ(ev.GetItem(0).*c.member, "/srv/in");
                ASSERT_EQ(ev.LoadProblems.size(), 2u);
                EXPECT_NE(ev.LoadProblems[0].find("line 1"), std::string::npos);
                EXPECT_NE(ev.LoadProblems[1].find("line 3"), std::string::npos);
            }
        }
    }
}

TEST(EventRules, TablesAndCommandSplit)
{
    // A true second argument puts "[ FAILED ]" before the title; an unknown index such as 16 gives
    // EventName an empty text.
    EXPECT_EQ(EventResultTitle(9, false), "Issued  Event \"On Server Started\"");
    EXPECT_EQ(EventResultTitle(1, true), "[ FAILED ]  Event \"On Upload file\"");
    EXPECT_EQ(EventReasonText(12), "Login of Administrator");
    EXPECT_EQ(EventReasonText(14), "On User Logged In");
    EXPECT_EQ(EventActionName(5), "Send  the file in question via email");
    EXPECT_EQ(EventName(16), "");
    EXPECT_EQ(EventProxyLogin(0), TEventProxyLogin::OpenFirst);
    EXPECT_EQ(EventProxyLogin(1), TEventProxyLogin::UserAtHost);
    // The editor's "nothing chosen" value 255 maps to UserAtHost, as 1 does.
    EXPECT_EQ(EventProxyLogin(255), TEventProxyLogin::UserAtHost);

    TEventItem r;
    r.RunFile = "\"/opt/my tools/run\" --file %%File%% \"%%User%% here\"";
    // CommandArgs splits on blanks but keeps a double-quoted part as one argument without its
    // quotes; placeholders are left as written.
    EXPECT_EQ(r.CommandArgs(), (std::vector<std::string>{"/opt/my tools/run", "--file", "%%File%%", "%%User%% here"}));
}
