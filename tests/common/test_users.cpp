/*
 * Tests the user record's line format and the users file built from it. A TUserProfile becomes a
 * '|'-separated line through SaveToLine and is stored scrambled to hex with UserKey, one
 * CRLF-terminated line per user. LoadFromLine reads that stored form back, while FindUserLine,
 * UpdateUser and AppendUser search, rewrite and extend the file that DataModelEnv sets up. Values
 * that would break the line are refused with ERecordError before the file changes, and corrupt
 * lines are logged but kept on rewrite. The migration and server-list upgrade steps are guarded by
 * flags in the INI file and leave a backup copy.
 */
#include "datamodel_env.h"

#include "common/fields.h"
#include "common/records.h"
#include "common/scrambler.h"
#include "common/users.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace pellom;

namespace {

// A minimal valid record that the tests vary: home below /srv/ftp, group "staff", read right and
// three connections.
TUserProfile MakeUser(const std::string& login, const std::string& password)
{
    TUserProfile u;
    u.Login = login;
    u.SetPassword(password);
    u.HomeDir = "/srv/ftp/" + login;
    u.UserGroup = "staff";
    u.CanRead = true;
    u.MaxConnections = 3;
    return u;
}

// The exact text a record takes in the users file, without the line break.
std::string Stored(const TUserProfile& u)
{
    return ScrambleToHex(u.SaveToLine(), UserKey());
}

} // namespace

TEST(UserRecord, EveryFieldSurvivesTheLine)
{
    TUserProfile u;
    u.Login = "Bob";
    u.SetPassword("p@ss word");
    u.Date1 = ParseRecordDateTime("2024-02-29 13:45:07");
    u.Date2 = ParseRecordDateTime("2001-01-01");
    u.HomeDir = "/srv/ftp/Bob";
    u.Text6 = "six";
    u.Fullname = "J\xC3\x9A\x61n \xDA"; // UTF-8 'Ú' and a Latin-1 0xDA byte
    u.Phone = "+1 555";
    u.Fax = "fax";
    u.Address = "Main Street 1\r\nSpringfield";
    u.ActiveProfiles = "1,3";
    u.Blocked = true;
    u.CanZip = u.CanExec = u.CanRead = u.CanRmd = true;
    u.Quota = 512;
    u.Greeting = "Hello|World\r\n\xC3\x9A";
    u.Goodbye = "Bye|";
    u.SpeedLimit = 20000;
    u.EmailAddress = "bob@example.org";
    u.UserGroup = "staff;ops";
    u.AllowMultipleLogin = true;
    u.CanReadSystemFiles = true;
    u.AddAlias("/data/pub", "Public", false, "r--");
    u.AddAlias("/data/readme.txt", "ReadMe", true, "rwd");
    u.MaxConnections = 4;

    const std::string line = u.SaveToLine();
    // A saved record always has 24 places, whatever the fields hold.
    EXPECT_EQ(CountFields(line, '|'), 24);
    EXPECT_EQ(GetField(line, 2, '|'), "p@ss word");
    EXPECT_EQ(GetField(line, 3, '|'), "2024-02-29 13:45:07");
    EXPECT_EQ(GetField(line, 4, '|'), "2001-01-01");
    // CR LF in the address becomes one 0xFA byte in the line. On load that byte reads back as a
    // lone CR (see the checks below), so the pair does not survive exactly.
    EXPECT_EQ(GetField(line, 10, '|'), "Main Street 1\xFASpringfield");
    // Ten flags, one character each, with '1' where the right is set.
    EXPECT_EQ(GetField(line, 13, '|'), "1001010001");
    // In messages, '|' and CR LF both become 0xFA, and on load every 0xFA reads as '|'. That is
    // why "Hello|World\r\n" comes back as "Hello|World|".
    EXPECT_EQ(GetField(line, 15, '|'), "Hello\xFAWorld\xFA\xC3\x9A");
    // Aliases are joined with '?'. Within an alias, the target, name, flag (0 or 1) and rights are
    // joined with '*'.
    EXPECT_EQ(GetField(line, 23, '|'), "/data/pub*Public*0*r--?/data/readme.txt*ReadMe*1*rwd");

    const std::string stored = ScrambleToHex(line, UserKey());
    TUserProfile back;
    back.LoadFromLine(stored);
    EXPECT_EQ(back.Address, "Main Street 1\rSpringfield");
    EXPECT_EQ(back.Greeting, "Hello|World|\xC3\x9A");
    EXPECT_EQ(back.Goodbye, "Bye|");
    EXPECT_EQ(back.Fullname, u.Fullname);
    EXPECT_EQ(back.GetPassword(), "p@ss word");
    // What the line can't carry (CR LF, a CR in a message) aside, all is back.
    TUserProfile expected = u;
    expected.Address = back.Address;
    expected.Greeting = back.Greeting;
    EXPECT_TRUE(back == expected);
    // A second round is exact.
    EXPECT_EQ(back.SaveToLine(), line);
}

TEST(UserRecord, ValuesThatWouldBreakTheLineAreRefused)
{
    struct Case {
        const char* what;
        std::function<void(TUserProfile&)> set;
    };
    // Each setter makes one field invalid on an otherwise valid record.
    const Case cases[] = {
        {"password with rights", [](TUserProfile& u) { u.SetPassword("x|0|0|/|||||||1111111111"); }},
        {"password with CR", [](TUserProfile& u) { u.SetPassword("a\rb"); }},
        {"full name with '|'", [](TUserProfile& u) { u.Fullname = "a|b"; }},
        {"home with LF", [](TUserProfile& u) { u.HomeDir = "/x\n"; }},
        {"address with '|'", [](TUserProfile& u) { u.Address = "a|b"; }},
        {"greeting with 0xFA", [](TUserProfile& u) { u.Greeting = "a\xFA"; }},
        {"group with '|'", [](TUserProfile& u) { u.UserGroup = "a|b"; }},
        {"login with '/'", [](TUserProfile& u) { u.Login = "a/b"; }},
        {"login with '\\'", [](TUserProfile& u) { u.Login = "a\\b"; }},
        {"login with ':'", [](TUserProfile& u) { u.Login = "c:"; }},
        {"login with NUL", [](TUserProfile& u) { u.Login = std::string("a\0b", 3); }},
        {"login '..'", [](TUserProfile& u) { u.Login = ".."; }},
        {"login '.'", [](TUserProfile& u) { u.Login = "."; }},
        {"empty login", [](TUserProfile& u) { u.Login = ""; }},
        {"alias name with '*'", [](TUserProfile& u) { u.AddAlias("/x", "a*b", false, "r--"); }},
        {"alias target with '?'", [](TUserProfile& u) { u.AddAlias("/x?", "a", false, "r--"); }},
        // The system cuts a path at NUL; no control byte belongs in a path.
        {"home with NUL", [](TUserProfile& u) { u.HomeDir = std::string("/srv/ftp/..\0/bob", 16); }},
        {"home with a tab", [](TUserProfile& u) { u.HomeDir = "/srv/ftp/a\tb"; }},
        {"home with ESC", [](TUserProfile& u) { u.HomeDir = "/srv/\x1b[2Jftp"; }},
        {"home with DEL", [](TUserProfile& u) { u.HomeDir = "/srv/ftp\x7f"; }},
        {"alias target with 0x01", [](TUserProfile& u) { u.AddAlias("/pub\x01", "a", false, "r--"); }},
        {"alias name with a tab", [](TUserProfile& u) { u.AddAlias("/pub", "a\tb", false, "r--"); }},
    };
    // A fresh environment per case, with alice already in the file, so each case can check that
    // the file text is unchanged.
    for (const Case& c : cases) {
        DataModelEnv env;
        env.WriteUsers(Stored(MakeUser("alice", "pw")) + "\r\n");
        const std::string before = env.UsersText();
        TUserProfile u = MakeUser("bob", "pw");
        c.set(u);
        // The check runs before any write: saving, appending and updating an existing user all
        // throw, and the file stays as it was.
        EXPECT_THROW(u.SaveToLine(), ERecordError) << c.what;
        EXPECT_THROW(u.AppendUser(), ERecordError) << c.what;
        EXPECT_THROW(UpdateUser("alice", &u), ERecordError) << c.what;
        EXPECT_EQ(env.UsersText(), before) << c.what;
    }
}

TEST(UserRecord, ErrorTextNeverShowsThePassword)
{
    // The '|' makes the password invalid. The error must name the Password field but not contain
    // its value.
    TUserProfile u = MakeUser("bob", "topsecret|1");
    try {
        u.SaveToLine();
        FAIL();
    } catch (const ERecordError& e) {
        EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Password"), std::string::npos);
    }
}

TEST(UserRecord, ShortAndEmptyFieldsTakeTheirDefaults)
{
    struct Case {
        std::string line;
        std::string rights;
        int64_t quota, maxConnections;
        bool multi;
        int aliases;
        std::string group;
    };
    // Login, password, home and '0' in place 12. Each case supplies places 13 onward, leaving some
    // of them short, empty or invalid.
    const std::string head = "bob|pw|||/home/bob|||||||0|";
    // Empty or blank rights take "0000011100", and a short rights string like "1" is padded with
    // '0'. A non-numeric quota gives 100, missing connections give 10, and a missing group gives
    // "_manual".
    const Case cases[] = {
        {head + "|5|||0||g|1|0|0|/a*A*0*r--|3", "0000011100", 5, 3, true, 1, "g"},
        {head + "1|7|||0||g|0|0|0||1", "1000000000", 7, 1, false, 0, "g"},
        {head + "0101010101|x|||0||", "0101010101", 100, 10, false, 0, "_manual"},
        {head + "  |||||", "0000011100", 100, 10, false, 0, "_manual"},
    };
    for (const Case& c : cases) {
        TUserProfile u;
        u.LoadFromLine(ScrambleToHex(c.line, UserKey()));
        SCOPED_TRACE(c.line);
        EXPECT_EQ(u.RightsToString(), c.rights);
        EXPECT_EQ(u.Quota, c.quota);
        EXPECT_EQ(u.MaxConnections, c.maxConnections);
        EXPECT_EQ(u.AllowMultipleLogin, c.multi);
        EXPECT_EQ(u.AliasCount(), c.aliases);
        EXPECT_EQ(u.UserGroup, c.group);
        // An empty date place loads as 0, and a loaded record is never Transient.
        EXPECT_EQ(u.Date1, 0);
        EXPECT_FALSE(u.Transient);
    }
}

TEST(UserRecord, DatesUseOneFixedFormat)
{
    // Zero formats as the epoch day alone. Values with a time part add hh:mm:ss.
    EXPECT_EQ(FormatRecordDateTime(0), "1899-12-30");
    EXPECT_EQ(FormatRecordDateTime(ParseRecordDateTime("1999-12-31 23:59:59")), "1999-12-31 23:59:59");
    // Any other layout, an out-of-range month or empty text all parse as 0.
    EXPECT_EQ(ParseRecordDateTime("31/12/1999"), 0);
    EXPECT_EQ(ParseRecordDateTime("1999-13-01"), 0);
    EXPECT_EQ(ParseRecordDateTime(""), 0);
    const TDateTime now = DateTimeNow();
    // Compared as text because the format keeps whole seconds only: format, parse and format again
    // must be stable.
    EXPECT_EQ(FormatRecordDateTime(ParseRecordDateTime(FormatRecordDateTime(now))), FormatRecordDateTime(now));
}

TEST(UserFile, LookupIsExactAndCorruptLinesBlockNoOne)
{
    DataModelEnv env;
    // Bob, a line that isn't hex, an empty line, then carol.
    env.WriteUsers(Stored(MakeUser("Bob", "a")) + "\r\n" + "NOT-HEX|line\r\n" + "\r\n" +
                   Stored(MakeUser("carol", "c")) + "\r\n");
    // Lookup is case-sensitive. The search for "bob" reads the whole file and logs the corrupt
    // line once; the empty line is not logged.
    EXPECT_EQ(FindUserLine("bob"), "");
    EXPECT_EQ(env.log.size(), 1u);
    env.log.clear();
    TUserProfile bob;
    // The search stops at the first match, so it never reaches the corrupt line.
    bob.LoadFromLine(FindUserLine("Bob"));
    EXPECT_EQ(bob.GetPassword(), "a");
    EXPECT_TRUE(env.log.empty()); // Bob comes before the corrupt line

    TUserProfile carol;
    carol.LoadFromLine(FindUserLine("carol"));
    EXPECT_EQ(carol.GetPassword(), "c");
    ASSERT_EQ(env.log.size(), 1u);
    // The log names the line number but never its content.
    EXPECT_NE(env.log[0].find("line 2"), std::string::npos);
    EXPECT_EQ(env.log[0].find("NOT-HEX"), std::string::npos);

    // A rewrite keeps the corrupt line as it was.
    carol.Fullname = "Carol C.";
    // The rewrite replaces only carol's line and copies the corrupt and empty lines unchanged.
    EXPECT_TRUE(UpdateUser("carol", &carol));
    const std::string text = env.UsersText();
    EXPECT_EQ(text, Stored(MakeUser("Bob", "a")) + "\r\n" + "NOT-HEX|line\r\n" + "\r\n" + Stored(carol) + "\r\n");
    // An empty login matches no line.
    EXPECT_EQ(FindUserLine(""), "");
}

TEST(UserFile, DamageAfterTheLoginIsCaughtToo)
{
    DataModelEnv env;
    const std::string good = Stored(MakeUser("dave", "d"));
    std::string damaged = good;
    // Alters one character near the end, past the login, so the login still reads while the line
    // as a whole no longer checks out.
    damaged[damaged.size() - 4] = 'Z';
    env.WriteUsers(damaged + "\r\n");
    EXPECT_EQ(FindUserLine("dave"), "");
    EXPECT_EQ(env.log.size(), 1u);
    env.WriteUsers(damaged + "\r\n" + good + "\r\n");
    // The damaged line is skipped and the good copy further down is found.
    EXPECT_EQ(FindUserLine("dave"), good);
    TUserProfile d = MakeUser("dave", "new");
    EXPECT_TRUE(UpdateUser("dave", &d));
    // The update replaces the line that was found; the damaged line is left in place.
    EXPECT_EQ(env.UsersText(), damaged + "\r\n" + Stored(d) + "\r\n");
}

TEST(UserFile, UpdateReplacesOnlyTheNamedLine)
{
    DataModelEnv env;
    TUserProfile a = MakeUser("alice", "1"), b = MakeUser("bob", "2");
    a.AppendUser();
    b.AppendUser();
    const std::string before = env.UsersText();
    // The inode before the failed updates; an unchanged inode afterwards shows the file was not
    // replaced.
    struct stat st1 { };
    ::stat(env.usersFile.c_str(), &st1);

    // Unknown name: the file is left exactly as it was.
    TUserProfile x = MakeUser("Alice", "9");
    // Each failure leaves the file untouched: an unknown name (lookup is case-sensitive), a null
    // record, or a Transient record.
    EXPECT_FALSE(UpdateUser("Alice", &x));
    EXPECT_FALSE(UpdateUser("alice", nullptr));
    x.Transient = true;
    EXPECT_FALSE(UpdateUser("alice", &x));
    struct stat st2 { };
    ::stat(env.usersFile.c_str(), &st2);
    EXPECT_EQ(env.UsersText(), before);
    EXPECT_EQ(st1.st_ino, st2.st_ino);

    // A rename passes the old name with the new record.
    TUserProfile renamed = b;
    renamed.Login = "robert";
    // The old name picks the line and the new record replaces it, so the old name is no longer
    // found.
    EXPECT_TRUE(UpdateUser("bob", &renamed));
    EXPECT_EQ(FindUserLine("bob"), "");
    EXPECT_EQ(FindUserLine("robert"), Stored(renamed));
    EXPECT_EQ(env.UsersText(), Stored(a) + "\r\n" + Stored(renamed) + "\r\n");
    // After a rewrite, other users can't read the file.
    EXPECT_EQ(std::filesystem::status(env.usersFile).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
}

TEST(UserFile, AppendAddsAMissingLineBreakAndSkipsTransientAccounts)
{
    DataModelEnv env;
    TUserProfile a = MakeUser("alice", "1");
    // Written without a final CRLF, so the append must add one before the new line.
    env.WriteUsers(Stored(a)); // no final line break
    TUserProfile t = MakeUser("winuser", "x");
    t.Transient = true;
    // A Transient account is never written.
    t.AppendUser();
    EXPECT_EQ(env.UsersText(), Stored(a));
    TUserProfile b = MakeUser("bob", "2");
    b.AppendUser();
    EXPECT_EQ(env.UsersText(), Stored(a) + "\r\n" + Stored(b) + "\r\n");
}

TEST(UserFile, MigrationScramblesPlainLinesOnlyOnce)
{
    DataModelEnv env;
    // With the Data folder removed and the file name cleared, migration must create both and set
    // the flag.
    std::filesystem::remove_all(env.server + "/Data");
    SetUsersFileName("");
    MigrateUsersFile(); // creates Data and an empty file below the server folder
    EXPECT_EQ(UsersFileName(), env.usersFile);
    EXPECT_EQ(env.UsersText(), "");
    EXPECT_TRUE(env.Ini().ReadBool("Global", "4.8.0.0-USR", false));
    // Nothing was converted: no copy of nothing.
    EXPECT_FALSE(std::filesystem::exists(env.server + "/Data/Users.4800.bak"));

    const TUserProfile already = MakeUser("carol", "c");
    // An unscrambled line as older files held it, followed by an empty line and an already
    // scrambled one.
    const std::string plain = "bob|pw|||/home/bob||||||0|0000011100|0|||0||g|0|0|0||10";
    const std::string old = plain + "\r\n\r\n" + Stored(already) + "\r\n";
    env.WriteUsers(old);
    env.Ini().WriteString("Global", "4.8.0.0-USR", "0");
    MigrateUsersFile();
    EXPECT_EQ(ReadWholeFile(env.server + "/Data/Users.4800.bak").value_or(""), old);
    // Only the plain line is scrambled. The empty line and the scrambled line stay, and the backup
    // holds the old text.
    EXPECT_EQ(env.UsersText(), ScrambleToHex(plain, UserKey()) + "\r\n\r\n" + Stored(already) + "\r\n");
    EXPECT_TRUE(env.Ini().ReadBool("Global", "4.8.0.0-USR", false));

    // A lost flag never scrambles twice.
    const std::string converted = env.UsersText();
    // With the flag gone migration runs again, but scrambled lines aren't taken for plain ones, so
    // nothing changes and the backup is kept.
    env.Ini().DeleteKey("Global", "4.8.0.0-USR");
    MigrateUsersFile();
    EXPECT_EQ(env.UsersText(), converted);
    // Nor does it replace the copy of the file as it was before.
    EXPECT_EQ(ReadWholeFile(env.server + "/Data/Users.4800.bak").value_or(""), old);
    TUserProfile bob;
    bob.LoadFromLine(FindUserLine("bob"));
    // The converted line loads with its original password.
    EXPECT_EQ(bob.GetPassword(), "pw");
}

TEST(UserFile, ServerListsAreFilledOnce)
{
    DataModelEnv env;
    // Three profiles, so a record with an empty list is filled with all of them.
    env.Ini().WriteInteger("General", "NumServers", 3);
    TUserProfile a = MakeUser("alice", "1"), b = MakeUser("bob", "2");
    b.ActiveProfiles = "2";
    // alice has no list and bob lists profile 2; "ZZ" is a corrupt line and an empty line follows
    // it.
    const std::string content = Stored(a) + "\r\nZZ\r\n\r\n" + Stored(b) + "\r\n";
    env.WriteUsers(content);

    // With "4700" the file is left alone; only "4800" runs the fill.
    UpgradeUserServerLists("4700");
    EXPECT_EQ(env.UsersText(), content);
    UpgradeUserServerLists("4800");
    EXPECT_EQ(ReadWholeFile(env.server + "/Data/Users.4800-Prof.bak").value_or(""), content);
    TUserProfile a2 = a;
    a2.ActiveProfiles = "1,2,3";
    // Only alice's empty list is filled. bob, the corrupt line and the empty line are copied
    // unchanged.
    EXPECT_EQ(env.UsersText(), Stored(a2) + "\r\nZZ\r\n\r\n" + Stored(b) + "\r\n");
    EXPECT_TRUE(env.Ini().ReadBool("Global", "4.8.0.0-PROF", false));
    // Every profile was loaded once (its password converted).
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(env.Ini().ReadBool("Global", "4.8.0.0_" + std::to_string(n), false));

    // The flag is now set, so writing the old content again and rerunning changes nothing.
    env.WriteUsers(content);
    UpgradeUserServerLists("4800");
    EXPECT_EQ(env.UsersText(), content);

    // A file with nothing to fill gets no copy (and an empty one none).
    for (const std::string& users : {std::string(), Stored(b) + "\r\n"}) {
        std::filesystem::remove(env.server + "/Data/Users.4800-Prof.bak");
        env.WriteUsers(users);
        env.Ini().DeleteKey("Global", "4.8.0.0-PROF");
        // Even when nothing is filled, the flag is still set.
        UpgradeUserServerLists("4800");
        EXPECT_EQ(env.UsersText(), users);
        EXPECT_FALSE(std::filesystem::exists(env.server + "/Data/Users.4800-Prof.bak")) << users;
        EXPECT_TRUE(env.Ini().ReadBool("Global", "4.8.0.0-PROF", false));
    }
}
