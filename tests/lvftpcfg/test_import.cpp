/*
 * Runs TfrmImportPellom over an old Users.dat in a temporary folder, then checks each listed row
 * and each account stored in the new user database. The fixture points the form's path at that
 * folder, and WriteOld joins the given lines with CRLF. Stored reloads an account by login and
 * records a failure when it is absent. OldLine and OldStored build lines and stored passwords in
 * the older form, so every test also checks that passwords come back in plain. The legacy password
 * alphabets are tested on their own, both the shipped set and one loaded from a defaults file.
 */
#include "config_env.h"

#include "common/scrambler.h"
#include "legacy_lines.h"
#include "lvftpcfg/importpellom.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;

namespace {

struct ImportTest : ::testing::Test {
    DataModelEnv env;
    FakePrompter prompter;
    TfrmImportPellom form;
    std::string oldDir;

    void SetUp() override
    {
        // The old folder must exist before any import; WriteOld places Users.dat in it.
        oldDir = env.dir.path + "/old";
        std::filesystem::create_directories(oldDir);
        form.edtPath = oldDir;
    }
    void WriteOld(const std::vector<std::string>& lines)
    {
        std::string s;
        for (const auto& l : lines)
            s += l + "\r\n";
        WriteFileAtomic(oldDir + "/Users.dat", s);
    }
    // When the login is missing, this returns a default profile after the failure is recorded, so
    // the later field checks simply fail.
    TUserProfile Stored(const std::string& login)
    {
        TUserProfile u;
        const std::string line = FindUserLine(login);
        EXPECT_FALSE(line.empty()) << login;
        if (!line.empty())
            u.LoadFromLine(line);
        return u;
    }
};

} // namespace

// The three groups hold 90, 8 and 2 characters. Storing all 100 the old way and restoring them
// must give the same text, and the inequality shows that the stored form really differs.
TEST(LegacyPasswords, ShippedAlphabetsAreGroupsOf90_8_2AndInvertTheOldScrambling)
{
    const LegacyPasswordAlphabets& a = LegacyAlphabets();
    EXPECT_EQ(a.plain[0].size(), 90u);
    EXPECT_EQ(a.plain[1].size(), 8u);
    EXPECT_EQ(a.plain[2].size(), 2u);
    std::string all = a.plain[0] + a.plain[1] + a.plain[2];
    EXPECT_EQ(TfrmImportPellom::RestoreOldPassword(OldStored(all)), all);
    EXPECT_NE(OldStored(all), all);
    // A character of no group stays as it is.
    EXPECT_EQ(TfrmImportPellom::RestoreOldPassword("\x01"), "\x01");
}

// The good file gives every group in hex, both plain and stored. A third stored group that repeats
// a byte pair, is one byte short, is not hex or is missing makes LoadLegacyAlphabets throw
// runtime_error.
TEST(LegacyPasswords, DefaultsFileWithBrokenAlphabetIsRefused)
{
    TempDir t;
    const std::string f = t.File("d.ini");
    const std::string good = "[BuiltIn]\nLegacyPasswordPlain1=" + TextToHex(std::string(LegacyAlphabets().plain[0])) +
                             "\nLegacyPasswordStored1=" + TextToHex(LegacyAlphabets().stored[0]) +
                             "\nLegacyPasswordPlain2=4142434445464748\nLegacyPasswordStored2=4847464544434241"
                             "\nLegacyPasswordPlain3=3132\n";
    WriteFileAtomic(f, good + "LegacyPasswordStored3=3231\n");
    EXPECT_EQ(LoadLegacyAlphabets(f).stored[2], "21");
    for (const char* bad :
         {"LegacyPasswordStored3=3131\n", "LegacyPasswordStored3=32\n", "LegacyPasswordStored3=zz\n", "\n"}) {
        SCOPED_TRACE(bad);
        WriteFileAtomic(f, good + bad);
        EXPECT_THROW(LoadLegacyAlphabets(f), std::runtime_error);
    }
}

// The quota comes from the eleventh field, the "unused" and "x" fields are ignored, and these
// permission and flag strings turn on all ten rights. After btnImportClick, the button stays
// disabled.
TEST_F(ImportTest, FieldsRightsAndAddressBytesBecomeTheNewAccount)
{
    WriteOld({OldLine({"ann", OldStored("s3cret!"), "unused", "Ann Smith", "555-1", "1 Road\xFB\xFCTown\xFDX",
                       "/home/ann", "-w----rw--d-", "01110000011", "x", "250"})});
    form.btnImportClick();
    EXPECT_FALSE(form.btnImportEnabled);
    ASSERT_EQ(form.lvList.size(), 1u);
    EXPECT_EQ(form.lvList[0].status, "[Imported]");
    EXPECT_EQ(form.lvList[0].fullName, "Ann Smith");
    TUserProfile u = Stored("ann");
    EXPECT_EQ(u.GetPassword(), "s3cret!");
    EXPECT_EQ(u.Fullname, "Ann Smith");
    EXPECT_EQ(u.Phone, "555-1");
    EXPECT_EQ(u.Address, "1 Road\rTown\xC3\x9EX"); // one break; 0xDE is the older code page's letter
    EXPECT_EQ(u.HomeDir, "/home/ann");
    EXPECT_EQ(u.Quota, 250);
    EXPECT_TRUE(u.CanMkd && u.CanRead && u.CanWrite && u.CanDele && u.CanRmd);
    EXPECT_TRUE(u.CanCopy && u.CanZip && u.CanUnzip && u.CanExec && u.CanChangePass);
}

TEST_F(ImportTest, SingleByteTextsBecomeUtf8)
{
    // The older version wrote the Windows code page; a file already in
    // UTF-8 is left as it is.
    // 0xFB-0xFD are the address field's markers: its text has none.
    const std::string address = "Hauptstra\xDF"
                                "e 1, K\xF6ln";
    const std::string addressWant = "Hauptstra\xC3\x9F"
                                    "e 1, K\xC3\xB6ln";
    struct Case {
        const char* login;
        const char* text; // full name, phone, home folder and password alike
        const char* want;
    } cases[] = {
        {"j\xFCrgen", "J\xFCrgen M\xFCller", "J\xC3\xBCrgen M\xC3\xBCller"},
        {"euro", "\x80 and \x9C", "\xE2\x82\xAC and \xC5\x93"},
        {"utf8", "J\xC3\xBCrgen", "J\xC3\xBCrgen"},
        {"ascii", "plain", "plain"},
    };
    // One text fills the password, full name, phone and home folder, so one expected value checks
    // that every field is converted alike.
    std::vector<std::string> lines;
    for (const Case& c : cases)
        lines.push_back(
            OldLine({c.login, OldStored(c.text), "", c.text, c.text, address, std::string("/home/") + c.text}));
    WriteOld(lines);
    form.ImportUsers();
    ASSERT_EQ(form.lvList.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.login);
        EXPECT_EQ(form.lvList[i].status, "[Imported]");
        // Only the first login holds a single-byte letter, so only it is stored and listed under
        // its converted form.
        const std::string login = i == 0 ? "j\xC3\xBCrgen" : c.login;
        EXPECT_EQ(form.lvList[i].login, login);
        EXPECT_EQ(form.lvList[i].fullName, c.want);
        TUserProfile u = Stored(login);
        EXPECT_EQ(u.Fullname, c.want);
        EXPECT_EQ(u.Phone, c.want);
        EXPECT_EQ(u.Address, addressWant);
        EXPECT_EQ(u.HomeDir, std::string("/home/") + c.want);
        EXPECT_EQ(u.GetPassword(), c.want);
    }
}

// Each right is read from one fixed position. In row 5, rwrwrwrwrwrw gives Mkd from the 'w' at 2,
// Read from the 'r' at 7 and Write from the 'w' at 8. Position 11 holds 'r', so Dele and Rmd stay
// off, and flag 2 gives Copy. Flags 3, 4, 10 and 11 give Zip, Unzip, Exec and ChangePass, and a
// 'd' at 11 gives Dele and Rmd. The last row shows that no other flag adds a right.
TEST_F(ImportTest, RightsComeFromTheirPositionsOnly)
{
    struct Case {
        const char* perms;
        const char* flags;
        // Mkd Read Write Dele Rmd Copy Zip Unzip Exec ChangePass
        const char* rights;
    };
    const Case cases[] = {
        {"-w", "1", "1000000000"}, // padded: only position 2 of the permissions counts
        {"------r-----", "", "0100000000"},
        {"-------w----", "0000000001", "0010000010"}, // padded after position 10
        {"----------d-", "00000000001", "0001100001"},
        {"rwrwrwrwrwrw", "01000000000", "1110010000"}, // 2 'w', 7 'r', 8 'w'; 11 is no 'd'
        {"", "0010", "0000001000"},
        {"", "0001000001", "0000000110"},
        {"xxxxxxxxxxdx", "111111111111", "0001111111"},
    };
    std::vector<std::string> lines;
    for (size_t i = 0; i < std::size(cases); ++i)
        lines.push_back(
            OldLine({"u" + std::to_string(i), OldStored("pw"), "", "", "", "", "/h", cases[i].perms, cases[i].flags}));
    WriteOld(lines);
    form.ImportUsers();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        TUserProfile u = Stored("u" + std::to_string(i));
        // The order matches the rights strings, turned into one 0/1 string for a single
        // comparison.
        const bool got[] = {u.CanMkd,  u.CanRead, u.CanWrite, u.CanDele, u.CanRmd,
                            u.CanCopy, u.CanZip,  u.CanUnzip, u.CanExec, u.CanChangePass};
        std::string s;
        for (bool b : got)
            s += b ? '1' : '0';
        EXPECT_EQ(s, cases[i].rights);
    }
}

// bob already exists, and the second boss repeats a login from this same file, so both are
// skipped. The stored bob line stays byte for byte. The empty and all-blank lines make no row, so
// six lines give four rows.
TEST_F(ImportTest, ExistingAndRepeatedLoginsAreSkippedAndNothingCarriesOver)
{
    TUserProfile existing;
    existing.Login = "bob";
    existing.Fullname = "Original Bob";
    existing.HomeDir = "/srv/bob";
    existing.AppendUser();
    const std::string bobLine = FindUserLine("bob");

    const std::string pw = OldStored("pw");
    WriteOld({OldLine({"boss", pw, "", "Boss", "", "", "/b", "-w----rw--d-", "01110000011", "", "99"}),
              OldLine({"plain", pw, "", "Plain", "", "", "/p"}), // a privileged line followed by a plain one
              "", "   ", OldLine({"bob", pw, "", "New Bob", "", "", "/b"}),
              OldLine({"boss", pw, "", "Boss again", "", "", "/b"})});
    // Imported accounts get this number as their ActiveProfiles.
    form.Profile = 2;
    form.ImportUsers();

    std::vector<std::string> rows;
    for (const auto& r : form.lvList)
        rows.push_back(r.login + "/" + r.fullName + "/" + r.status);
    EXPECT_EQ(rows, (std::vector<std::string>{"boss/Boss/[Imported]", "plain/Plain/[Imported]", "bob/New Bob/[Skipped]",
                                              "boss/Boss again/[Skipped]"}));
    EXPECT_EQ(FindUserLine("bob"), bobLine);
    EXPECT_EQ(Stored("boss").Quota, 99);
    TUserProfile p = Stored("plain");
    TUserProfile fresh;
    fresh.Login = "plain";
    fresh.Fullname = "Plain";
    fresh.HomeDir = "/p";
    fresh.ActiveProfiles = "2"; // the profile imported into
    fresh.SetPassword("pw");
    // Passing the fresh profile through SaveToLine and LoadFromPlainLine gives the form a stored
    // account takes. The equality then checks every field and shows that none of boss's rights or
    // quota reached the plain line.
    TUserProfile expected;
    expected.LoadFromPlainLine(fresh.SaveToLine());
    EXPECT_EQ(p, expected);
    // Blank lines made no account: bob, boss, plain.
    int lines = 0;
    for (char c : env.UsersText())
        lines += c == '\n';
    EXPECT_EQ(lines, 3);
}

// Every line the account editor would refuse is refused with its line
// number and the editor's reason, nothing of it is written, and the lines
// around it are imported, into the chosen profile only.
TEST_F(ImportTest, HostileLinesAreRefusedWithTheirLineNamed)
{
    const std::string pw = OldStored("pw");
    // Builds a line with only the login, password, full name, home folder and quota set, so each
    // row varies one of them.
    auto line = [&](const std::string& login, const std::string& password, const std::string& home,
                    const std::string& quota = "", const std::string& name = "Name") {
        return OldLine({login, password, "", name, "", "", home, "", "", "", quota});
    };
    // The older version's stored form of a password of blanks is not
    // blank itself: it comes back as blanks from its alphabets.
    const std::string blanks = OldStored("   ");
    struct Row {
        std::string line;
        const char* status; // its start; null: imported
    } rows[] = {
        {line("first", pw, "/h/first"), nullptr},
        {line("blank", blanks, "/h/blank"), "[Refused] line 2: Please enter a password for this user."},
        {line("nopw", "", "/h/nopw"), "[Refused] line 3: Please enter a password for this user."},
        {line("c\x01tl", pw, "/h/ctl"), "[Refused] line 4: The user can't be stored: Login may not contain control"},
        {line("del\x7F", pw, "/h/del"), "[Refused] line 5: The user can't be stored: Login may not contain control"},
        // 0x85 of the older code page is an ellipsis, 0x81 a C1 control.
        {line("c\x81one", pw, "/h/c1"), "[Refused] line 6: The user can't be stored: Login may not contain control"},
        {line(std::string(10000, 'L'), pw, "/h/long"),
         "[Refused] line 7: The user can't be stored: Login may be at most 255 bytes long."},
        {line("neg", pw, "/h/neg", "-5"),
         "[Refused] line 8: Quota (MB, 0 = unlimited): please type a whole number from 0 to"},
        {line("word", pw, "/h/word", "lots"), "[Refused] line 9: Quota (MB, 0 = unlimited): "},
        {line("huge", pw, "/h/huge", "99999999999999999999"), "[Refused] line 10: Quota (MB, 0 = unlimited): "},
        {line("nohome", pw, ""), "[Refused] line 11: The user can't be stored: Home folder may not be empty"},
        {line("tabname", pw, "/h/t", "", "A\tB"),
         "[Refused] line 12: The user can't be stored: Full name may not contain control"},
        {line("pipe|x", pw, "/h/p"), "[Refused] line 13: A login can't hold"},
        {line("quota", pw, "/h/quota", "250"), nullptr},
        {line("plus", pw, "/h/plus", "+5"), "[Refused] line 15: Quota (MB, 0 = unlimited): "},
        {line("lead", pw, "/h/lead", " 5"), "[Refused] line 16: Quota (MB, 0 = unlimited): "},
        {line("trail", pw, "/h/trail", "5 "), "[Refused] line 17: Quota (MB, 0 = unlimited): "},
        {line("hex", pw, "/h/hex", "0x10"), "[Refused] line 18: Quota (MB, 0 = unlimited): "},
        {line("bidi\xE2\x80\xAE"
              "gpj",
              pw, "/h/bidi"),
         "[Refused] line 19: The user can't be stored: Login may not contain invisible"},
        {line("nbsp\xC2\xA0", pw, "/h/nbsp"),
         "[Refused] line 20: The user can't be stored: Login may not begin or end"},
        {line("zero", pw, "/h/zero", "0"), nullptr},
    };
    std::vector<std::string> lines;
    for (const Row& r : rows)
        lines.push_back(r.line);
    WriteOld(lines);
    form.Profile = 3;
    form.ImportUsers();
    // Twenty-one lines give twenty-one rows, with line numbers counted from 1. A refused row's
    // status must begin with the editor's message, and only first, quota and zero are stored.
    ASSERT_EQ(form.lvList.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i + 1);
        const std::string& status = form.lvList[i].status;
        if (!rows[i].status) {
            EXPECT_EQ(status, "[Imported]");
            continue;
        }
        EXPECT_EQ(status.rfind(rows[i].status, 0), 0u) << status;
        // Shown without its control bytes, and short.
        EXPECT_LE(form.lvList[i].login.size(), 67u);
        EXPECT_EQ(form.lvList[i].login.find_first_of(std::string("\x01\x7F", 2)), std::string::npos);
    }
    // One newline per stored account, so three imported rows give three.
    int stored = 0;
    for (char c : env.UsersText())
        stored += c == '\n';
    EXPECT_EQ(stored, 3);
    // The chosen profile and the quota both reach storage.
    EXPECT_EQ(Stored("first").ActiveProfiles, "3");
    EXPECT_EQ(Stored("quota").Quota, 250);
}

// A login holding '|' and an empty login are each refused with their line number, and the next
// line is still imported. Nothing is stored under a|b.
TEST_F(ImportTest, LoginTheRecordCantHoldIsListedAndTheRestGoOn)
{
    const std::string pw = OldStored("pw");
    WriteOld({OldLine({"a|b", pw, "", "Bar", "", "", "/h"}), OldLine({"", pw, "", "No login", "", "", "/h"}),
              OldLine({"ok", pw, "", "Ok", "", "", "/h"})});
    form.ImportUsers();
    ASSERT_EQ(form.lvList.size(), 3u);
    EXPECT_EQ(form.lvList[0].status.rfind("[Refused] line 1: A login can't hold", 0), 0u);
    EXPECT_EQ(form.lvList[1].status, "[Refused] line 2: Please enter a login name.");
    EXPECT_EQ(form.lvList[2].status, "[Imported]");
    EXPECT_TRUE(FindUserLine("a|b").empty());
}

// The folder does not exist, so btnImportClick throws this runtime_error before anything is listed
// or written.
TEST_F(ImportTest, MissingFileImportsNothingAndKeepsTheButtonDisabled)
{
    form.edtPath = oldDir + "/nowhere/";
    try {
        form.btnImportClick();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The User database is not found on the provided location.");
    }
    EXPECT_FALSE(form.btnImportEnabled);
    EXPECT_TRUE(form.lvList.empty());
    EXPECT_EQ(env.UsersText(), "");
}
