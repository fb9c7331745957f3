// The maintenance console: its command line, its report and exit codes,
// and the user exchange file against a private user file.
#include "tests/support/tempdir.h"
#include "tests/support/user_field_samples.h"

#include "common/builtin.h"
#include "common/profile_options.h"
#include "common/records.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"
#include "tools/kit/adminpassword.h"
#include "tools/kit/kit.h"
#include "tools/kit/userexchange.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace pellom;

namespace {

// A private settings folder, user file and current folder for one test.
struct KitFixture : ::testing::Test {
    // Root of every path a test uses: settings/ becomes PELLOM_WINDIR, work/ becomes the current
    // folder, and kit/Data/Users.dat is the user file.
    TempDir dir;
    std::string usersFile;
    std::string oldCwd;
    // Holds the PELLOM_WINDIR value seen before SetUp. It is left empty when the variable was
    // unset, so TearDown knows whether to restore the old value or unset the variable.
    std::optional<std::string> oldWinDir;
    // Read each time SendRequest is called, so setting it before Run picks the answer. The table
    // uses std::nullopt for the case where no server answers and "" for a server that does not
    // accept the request.
    std::optional<std::string> reply = "-OK"; // what the message server answers
    // Every text the kit passed to SendRequest, in call order. Run appends without clearing, so a
    // test that checks it per run clears it first.
    std::vector<std::string> requests;
    // Each (profile index, command) pair the kit passed to SendMailslotCommand, appended in order
    // like requests.
    std::vector<std::pair<int, std::string>> mailslot;
    // The whole text the last Run wrote. Each Run replaces it, and Report and ErrorLine parse it.
    std::string output;

    void SetUp() override
    {
        // The old value is saved before setenv below overwrites it.
        if (const char* v = std::getenv("PELLOM_WINDIR"))
            oldWinDir = v;
        // Both folders must exist before the environment variable and the current folder point at
        // them.
        std::filesystem::create_directories(dir.path + "/settings");
        std::filesystem::create_directories(dir.path + "/work");
        ::setenv("PELLOM_WINDIR", (dir.path + "/settings").c_str(), 1);
        // The kit/Data folder is not created here; the tests that write users rely on the
        // user-file code for that.
        usersFile = dir.path + "/kit/Data/Users.dat";
        // The name is set before MigrateUsersFile so that the migration acts on this test's file
        // and not on another one.
        SetUsersFileName(usersFile);
        // A log callback that drops every message keeps the user-file code quiet during tests.
        SetUserFileLog([](const std::string&) {});
        MigrateUsersFile();
        // The old current folder is saved so TearDown can go back to it before the temporary
        // folder is gone.
        oldCwd = std::filesystem::current_path().string();
        // From here on, a bare /f: name such as "bob.ini" resolves inside work/.
        std::filesystem::current_path(dir.path + "/work");
    }
    void TearDown() override
    {
        // The current folder is restored first so the process no longer sits inside the temporary
        // folder.
        std::filesystem::current_path(oldCwd);
        // Clearing the file name and the log means a later test cannot reach this test's file or
        // callback by accident.
        SetUsersFileName("");
        SetUserFileLog(nullptr);
        if (oldWinDir)
            ::setenv("PELLOM_WINDIR", oldWinDir->c_str(), 1);
        else
            ::unsetenv("PELLOM_WINDIR");
    }

    // Runs the kit once with an environment whose output goes to a string stream and whose two
    // server calls are recorded fakes. It stores the text in output and returns the kit's exit
    // code unchanged.
    int Run(const std::vector<std::string>& params)
    {
        std::ostringstream out;
        KitEnvironment env;
        env.out = &out;
        // The fake records the request and returns the current reply, which decides whether the
        // kit sees an answer, a refusal or silence.
        env.SendRequest = [this](const std::string& r) {
            requests.push_back(r);
            return reply;
        };
        // Mailslot commands only get recorded; they produce no answer the kit could read.
        env.SendMailslotCommand = [this](int p, const std::string& c) { mailslot.emplace_back(p, c); };
        // The exit code is returned as the kit gave it. The table expects 13 for no request, 1 for
        // a refused request and 0 for success.
        const int code = RunPellomKit(params, env);
        output = out.str();
        return code;
    }

    // Output lines after the banner, without the ten-blank indent.
    std::vector<std::string> Report() const
    {
        // Lines are split on '\n', so an empty line in the output comes back as an empty entry.
        std::vector<std::string> lines;
        std::istringstream in(output);
        std::string line;
        // The first ten lines are the banner that BannerLayout checks. Counting them by position
        // only works because every run prints the banner first.
        int n = 0;
        while (std::getline(in, line)) {
            if (++n <= 10)
                continue;
            // rfind with position 0 is a prefix test. A line without the ten-blank indent, such as
            // the usage text, is kept as it is.
            if (line.rfind(std::string(10, ' '), 0) == 0)
                line.erase(0, 10);
            lines.push_back(line);
        }
        return lines;
    }
    // Returns the first report line that starts with "Error:", or an empty string when there is
    // none. The tests compare it whole or search it for the field name.
    std::string ErrorLine() const
    {
        for (const std::string& l : Report())
            if (l.rfind("Error:", 0) == 0)
                return l;
        return {};
    }

    // value_or("") makes a missing user file and an empty one compare the same, which the table's
    // last check depends on.
    std::string Users() const { return ReadWholeFile(usersFile).value_or(""); }

    // Fills many fields with values that are not defaults so that round trips notice a field that
    // gets lost. The folder argument becomes the target of the folder alias and the parent of the
    // file alias.
    static TUserProfile SampleUser(const std::string& folder)
    {
        TUserProfile u;
        u.Login = "bob";
        // This plain password is what the export test expects back under Password, and what the
        // link test makes sure never reaches a refused file.
        u.SetPassword("s3cret pass");
        u.HomeDir = "/srv/ftp/bob";
        u.Fullname = "Bob Builder";
        u.Phone = "555";
        u.Fax = "556";
        // Address lines are joined with '\r'. The export test reads the third line, "Town", as
        // Address3 and expects Address4 to be empty.
        u.Address = "1 Main St\rFlat 2\rTown";
        u.CanRead = u.CanWrite = u.CanMkd = u.CanZip = true;
        u.Quota = 250;
        // The '|' in the greeting goes with the export test's check that the exchange file carries
        // no Greeting key.
        u.Greeting = "Hello|there";
        u.SpeedLimit = 4096;
        u.EmailAddress = "bob@example.org";
        u.UserGroup = "Staff;Web";
        // The comma list "1,3" is accepted, whereas the editor test expects "1;2" to be refused.
        u.ActiveProfiles = "1,3";
        u.AllowMultipleLogin = false;
        u.CanReadHiddenFiles = true;
        u.MaxConnections = 4;
        // These two aliases make the export write NumAliases=2, and the second alias's rights
        // "rw-" come back under Alias_2.
        u.AddAlias(folder, "pub", false, "r-d");
        u.AddAlias(folder + "/report.txt", "report", true, "rw-");
        return u;
    }
};

// FindSwitch ignores letter case: "/ListUsers" finds "/LISTUSERS" at index 1. With the count 3,
// only the first three characters are compared and the leading sign must match, so "/f:" finds
// nothing while "-f:" finds "-F:x.ini" at index 2. SwitchValue accepts either sign and trims
// blanks, so "-u:Bob " gives "Bob", and it returns nullopt when the switch is absent.
TEST(KitCommandLine, SwitchesValuesAndPrecedence)
{
    const std::vector<std::string> p = {"-u:Bob ", "/LISTUSERS", "-F:x.ini", "/adduser"};
    EXPECT_EQ(FindSwitch(p, "/ListUsers"), 1);
    EXPECT_EQ(FindSwitch(p, "/f:", 3), -1);
    EXPECT_EQ(FindSwitch(p, "-f:", 3), 2);
    EXPECT_EQ(SwitchValue(p, 'u'), "Bob");
    EXPECT_EQ(SwitchValue(p, 'f'), "x.ini");
    EXPECT_EQ(SwitchValue(p, 'p'), std::nullopt);
    // The table's order wins over the order on the command line.
    EXPECT_EQ(ParseRequest(p), KitRequest::AddUser);
    // A value switch on its own names no request.
    EXPECT_EQ(ParseRequest({"/p:1"}), KitRequest::None);
    // Only a whole switch counts: "/AddUsers" does not match /AddUser.
    EXPECT_EQ(ParseRequest({"/AddUsers"}), KitRequest::None);
}

TEST_F(KitFixture, ArgvTable)
{
    // One row per command line. Empty strings in error, request and slot mean that nothing of that
    // kind is expected.
    struct Case {
        std::vector<std::string> params;
        std::optional<std::string> reply;
        int exitCode;
        std::string firstLine; // after the banner
        std::string error;     // the bracketed error text, or empty
        std::string request;   // sent to the message server, or empty
        // Expected mailslot pair. An empty command text means no mailslot command may be sent.
        std::pair<int, std::string> slot;
    };
    // Continuation of a two-line error text. The 32 blanks are the ten-blank indent plus the 22
    // columns of the "Error:" label, so the second line starts under the opening bracket.
    const std::string brk = "\n" + std::string(32, ' ');
    // Values are trimmed: "/f:  " reports File "" and "-P: 3 " sends profile 3. The same blank
    // "/f: " gets a different message for /GetUser. RestartServer without /p uses profile 1, and
    // CloseServer sends profile 1 even when given "/p:4". Requests take the form
    // "9998|profile|command". The mailslot command goes out even when the message server stays
    // silent or refuses, yet the exit code is still 1.
    const std::vector<Case> cases = {
        {{}, "-OK", 13, "Error: Invalid parameters.", "", "", {}},
        {{"/p:1"}, "-OK", 13, "Error: Invalid parameters.", "", "", {}},
        {{"/ListUsers", "/AddUser", "/f:x.ini"},
         "-OK",
         1,
         "Request type:         [Add User]",
         "File \"x.ini\" not found.",
         "",
         {}},
        {{"/AddUser"},
         "-OK",
         1,
         "Request type:         [Add User]",
         "File with data not provided." + brk + "Needed /f:<Inifile> parameter.",
         "",
         {}},
        {{"/ChangeUser", "/f:  "}, "-OK", 1, "Request type:         [Change User]", "File \"\" not found.", "", {}},
        {{"-getuser", "-u:bob", "-f:out.ini"},
         "-OK",
         1,
         "Request type:         [Get User Data]",
         "User \"bob\" does not exists.",
         "",
         {}},
        {{"/GetUser", "/u:bob"},
         "-OK",
         1,
         "Request type:         [Get User Data]",
         "File for resulting data not provided." + brk + "Needed /f:<Inifile> parameter.",
         "",
         {}},
        {{"/GetUser", "/f: "},
         "-OK",
         1,
         "Request type:         [Get User Data]",
         "File name is needed with the /f: parameter.",
         "",
         {}},
        {{"/GetUser", "/f:o.ini"},
         "-OK",
         1,
         "Request type:         [Get User Data]",
         "User ID not provided." + brk + "Needed /u:<UserId> parameter.",
         "",
         {}},
        {{"/ListUsers"},
         "-OK",
         1,
         "Request type:         [List Users]",
         "File for resulting data not provided." + brk + "Needed /f:<Datafile> parameter.",
         "",
         {}},
        {{"/StopServer"},
         "-OK",
         1,
         "Request type:         [Stop Server]",
         "Profile index not provided." + brk + "Needed /p:<Index> parameter.",
         "",
         {}},
        {{"/StopServer", "/p:-1"},
         "-OK",
         1,
         "Request type:         [Stop Server]",
         "Invalid Profile index provided.",
         "",
         {}},
        {{"/StartServer", "/p:two"},
         "-OK",
         1,
         "Request type:         [Start Server]",
         "Invalid Profile index provided.",
         "",
         {}},
        {{"/StopServer", "/p:2"}, "-OK", 0, "Request type:         [Stop Server]", "", "9998|2|stopit", {2, "stopit"}},
        {{"-STARTSERVER", "-P: 3 "},
         std::nullopt,
         1,
         "Request type:         [Start Server]",
         "No server answered on the message port.",
         "9998|3|startit",
         {3, "startit"}},
        {{"/RestartServer"}, "-OK", 0, "Request type:         [Restart Server]", "", "9998|1|restart", {1, "restart"}},
        {{"/CloseServer", "/p:4"},
         "",
         1,
         "Request type:         [Close Server]",
         "The server did not accept the request.",
         "9998|1|closeserver",
         {1, "closeserver"}},
        {{"/ListSessions"},
         "-OK",
         1,
         "Request type:         [List Sessions]",
         "Listing sessions is not supported by this version.",
         "",
         {}},
        {{"?"}, "-OK", 0, "Request type:         [Command Help]", "", "", {}},
        {{"-Help"}, "-OK", 0, "Request type:         [Command Help]", "", "", {}},
    };
    // Each row starts with empty recordings and its own reply, so counts stay per row.
    for (const Case& c : cases) {
        std::string name;
        // The trace name is the row's parameters joined with blanks, which tells the failing row
        // apart.
        for (const std::string& p : c.params)
            name += p + " ";
        SCOPED_TRACE(name);
        requests.clear();
        mailslot.clear();
        reply = c.reply;
        EXPECT_EQ(Run(c.params), c.exitCode);
        // An ASSERT inside the loop ends the whole test at the first row that prints nothing after
        // the banner.
        ASSERT_FALSE(Report().empty());
        EXPECT_EQ(Report().front(), c.firstLine);
        if (c.error.empty()) {
            // With no error expected, ErrorLine is usually empty and rfind gives npos. Any line
            // starting "Error:" followed by two blanks fails the row.
            EXPECT_EQ(ErrorLine().rfind("Error:  ", 0), std::string::npos) << output;
        } else {
            // The error text must sit inside the brackets of the padded Error label, so two-line
            // texts are matched with the brk continuation.
            EXPECT_NE(output.find("Error:                [" + c.error + "]"), std::string::npos) << output;
            // A refused request also prints a ten-blank-indented rule of 59 dashes.
            EXPECT_NE(output.find(std::string(10, ' ') + std::string(59, '-') + "\n"), std::string::npos);
            EXPECT_EQ(Report().back(), "Result:               [Error]");
        }
        // Only successful rows that sent a server request are checked for the Success result line.
        if (c.exitCode == 0 && c.request.size())
            EXPECT_EQ(Report().back(), "Result:               [Success]");
        // A row either sends exactly its one expected request or sends none at all.
        EXPECT_EQ(requests, c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request});
        if (c.slot.second.empty())
            EXPECT_TRUE(mailslot.empty());
        else
            EXPECT_EQ(mailslot, (std::vector<std::pair<int, std::string>>{c.slot}));
        // The usage text goes out with help and with no request, unindented.
        const bool usage = c.exitCode == 13 || c.firstLine.find("Command Help") != std::string::npos;
        // The usage text is detected by its first function entry, indented four blanks instead of
        // the report's ten.
        EXPECT_EQ(output.find("\nValid functions:\n\n    /ListUsers         : Create a list") != std::string::npos,
                  usage);
        // The usage output ends with three empty lines after its last text line.
        if (usage)
            EXPECT_TRUE(output.size() > 4 && output.compare(output.size() - 4, 4, "\n\n\n\n") == 0);
    }
    EXPECT_EQ(Users(), "") << "no request of the table may touch the user file";
}

TEST_F(KitFixture, BannerLayout)
{
    // Any request prints the banner; help is used because it succeeds without a user file or a
    // server.
    Run({"/help"});
    std::istringstream in(output);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // More than 12 lines ensures that the ten banner lines and some report lines are present
    // before they are indexed.
    ASSERT_GT(lines.size(), 12u);
    const std::string ind(10, ' ');
    EXPECT_EQ(lines[0], ind);
    EXPECT_EQ(lines[1], ind + std::string(44, '*'));
    EXPECT_EQ(lines[3], ind + "*         Pellom maintenance utility       *");
    EXPECT_EQ(lines[5], ind + "*             Version: 1.0.0.0             *");
    EXPECT_EQ(lines[7], ind + std::string(44, '*'));
    EXPECT_EQ(lines[8], ind);
    EXPECT_EQ(lines[9], ind);
}

TEST_F(KitFixture, GetUserThenChangeUserLeavesTheRecordUnchanged)
{
    // The alias target must exist for the sample's folder alias.
    std::filesystem::create_directories(dir.path + "/pub");
    SampleUser(dir.path + "/pub").AppendUser();
    TUserProfile other;
    other.Login = "zoe";
    // A second account after bob makes the change rewrite one record among others; the byte
    // comparison later shows that zoe's record survives too.
    other.AppendUser();
    // The user file's bytes before the round trip; the change must reproduce them exactly.
    const std::string before = Users();

    ASSERT_EQ(Run({"/GetUser", "/u:bob", "/f:bob.ini"}), 0) << output;
    EXPECT_EQ(Report().back(), "Result:               [Success]");
    // A bare name is the file of the current folder.
    const std::string exported = dir.path + "/work/bob.ini";
    struct stat st { };
    ASSERT_EQ(::stat(exported.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the plain password";
    // Reading the export back as an INI file shows which keys and values it got.
    IniFile ini(exported);
    EXPECT_EQ(ini.ReadString("UserData", "UserExists"), "1");
    // The password is exported in plain text, which is why the mode check above matters.
    EXPECT_EQ(ini.ReadString("UserData", "Password"), "s3cret pass");
    EXPECT_EQ(ini.ReadString("UserData", "Address3"), "Town");
    EXPECT_EQ(ini.ReadString("UserData", "Address4"), "");
    EXPECT_EQ(ini.ReadString("Alias_2", "Rights"), "rw-");
    EXPECT_FALSE(ini.ValueExists("UserData", "Greeting"));

    // The export is fed straight back, so every exported value has to import to the same stored
    // form for the bytes to match.
    ASSERT_EQ(Run({"/ChangeUser", "/f:bob.ini"}), 0) << output;
    EXPECT_EQ(Users(), before);
}

// Each field the exchange file carries goes out under its key, comes back
// in by /ChangeUser and is named in the help; the file carries no other key.
TEST_F(KitFixture, EveryExchangeFieldTravelsBothWaysAndIsInTheHelp)
{
    // Aliases are cleared, so only the Aliases field's own sample value brings any aliases in.
    TUserProfile base = SampleUser(dir.path);
    base.ClearAliases();
    // The help text is kept for the checks below, since the later runs replace output.
    ASSERT_EQ(Run({"/Help"}), 0);
    const std::string help = output;
    // UserExists is a key the export writes that no field supplies, so it is added by hand.
    std::set<std::string> keys = {"UserExists"};
    for (const TUserField* f : UserExchangeFields()) {
        SCOPED_TRACE(f->key);
        std::vector<std::string> fileKeys = {f->key};
        // An address spans kAddressLines keys, named after the field key with the numbers 1 to
        // kAddressLines appended.
        if (f->kind == TUserFieldKind::Address) {
            fileKeys.clear();
            for (int i = 1; i <= kAddressLines; ++i)
                fileKeys.push_back(f->key + std::to_string(i));
        } else if (f->kind == TUserFieldKind::Aliases) {
            fileKeys = {kNumAliases};
        }
        for (const std::string& k : fileKeys) {
            keys.insert(k);
            // Each key must appear in the help as a line indented four blanks and followed by '='.
            EXPECT_NE(help.find("\n    " + k + "="), std::string::npos) << k;
        }
        // The round trip below exports and looks up the account as bob, so the login field is only
        // checked in the help.
        if (f->kind == TUserFieldKind::Login)
            continue;
        TUserProfile changed = base;
        SetSampleField(changed, *f);
        // The user file is rebuilt so that it holds only the changed account.
        std::filesystem::remove(usersFile);
        changed.AppendUser();
        // A fresh export file keeps keys from the previous field's export from leaking into this
        // one.
        std::filesystem::remove(dir.path + "/work/x.ini");
        ASSERT_EQ(Run({"/GetUser", "/u:bob", "/f:x.ini"}), 0) << output;
        const IniFile ini(dir.path + "/work/x.ini");
        // Single-key fields are compared as text here; the address and aliases are checked only
        // after the import.
        if (fileKeys.size() == 1 && f->kind != TUserFieldKind::Aliases) {
            EXPECT_EQ(ini.ReadString("UserData", f->key), UserFieldText(changed, *f));
        }
        // The stored account goes back to the base; the file brings the field.
        std::filesystem::remove(usersFile);
        // The stored account goes back to base before the import, so only the exchange file can
        // bring the changed value.
        base.AppendUser();
        ASSERT_EQ(Run({"/ChangeUser", "/f:x.ini"}), 0) << output;
        TUserProfile back;
        back.LoadFromLine(FindUserLine("bob"));
        EXPECT_EQ(UserFieldText(back, *f), UserFieldText(changed, *f));
        // Comparing whole profiles shows that the import altered no field besides the one under
        // test.
        EXPECT_TRUE(back == changed);
    }
    // Every key of the file is a table's key.
    std::set<std::string> written;
    // Only the last field's export is read. Since every export writes all the keys, its key set
    // must equal the set collected from every field.
    for (const auto& [k, v] : IniFile(dir.path + "/work/x.ini").ReadSectionValues("UserData"))
        written.insert(k);
    EXPECT_EQ(written, keys);
}

TEST_F(KitFixture, AddUserOfAnExistingLoginLeavesTheFileAlone)
{
    SampleUser(dir.path).AppendUser();
    const std::string before = Users();
    // The file names the existing login bob, so the addition must be refused before anything is
    // written.
    IniFile(dir.path + "/work/new.ini").WriteStrings({{"UserData", "User", "bob"}, {"UserData", "Password", "x"}});
    EXPECT_EQ(Run({"/AddUser", "/f:new.ini"}), 1);
    EXPECT_EQ(ErrorLine(), "Error:                [User \"bob\" already exists.]");
    EXPECT_EQ(Users(), before);

    // A change of an unknown login fails the same way.
    IniFile(dir.path + "/work/new.ini").WriteString("UserData", "User", "carl");
    EXPECT_EQ(Run({"/ChangeUser", "/f:new.ini"}), 1);
    EXPECT_EQ(ErrorLine(), "Error:                [User \"carl\" does not exists.]");
    EXPECT_EQ(Users(), before);

    // A value that would break the record line is refused before any write.
    IniFile(dir.path + "/work/new.ini").WriteString("UserData", "Fullname", "a|b");
    EXPECT_EQ(Run({"/AddUser", "/f:new.ini"}), 1);
    EXPECT_EQ(Users(), before);
}

// A control byte anywhere in a value the account takes (the login above
// all, first, middle or last) is refused as every other account writer
// refuses it: nothing is stored, and the report shows no such byte.
TEST_F(KitFixture, ControlBytesInAnyValueAreRefused)
{
    SampleUser(dir.path).AppendUser();
    const std::string before = Users();
    struct Case {
        // Each row puts one control byte at the start, middle or end of a value, or makes the
        // value a control byte alone.
        std::string section, key, value;
    } cases[] = {
        {"UserData", "User", "carl\x01"},
        {"UserData", "User", "\x1b[2Jcarl"},
        {"UserData", "User", "ca\x7frl"},
        {"UserData", "User", "carl\x1f"},
        {"UserData", "Fullname", "Carl\x1b]0;x\x07"},
        {"UserData", "HomeDir", "/srv/ftp/carl\x01"},
        {"UserData", "Address2", "\x0b"},
        {"UserData", "Password", "pw\x02"},
        {"Alias_1", "Link", dir.path + "\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string file = dir.path + "/work/new.ini";
        std::filesystem::remove(file);
        // One IniFile object serves both requests, so a later WriteString to User edits the same
        // file.
        IniFile ini(file);
        ini.WriteStrings({{"UserData", "User", "carl"},
                          {"UserData", "Password", "pw"},
                          {"UserData", "NumAliases", "1"},
                          {"Alias_1", "Link", dir.path},
                          {"Alias_1", "Alias", "pub"},
                          {c.section, c.key, c.value}});
        // Both requests are tried with the same file. For an addition, User is carl, who does not
        // exist; for a change, it is bob, who does.
        for (const std::string request : {"/AddUser", "/ChangeUser"}) {
            // A change of the stored account, an addition of a new one.
            if (c.key != "User")
                ini.WriteString("UserData", "User", request == "/AddUser" ? "carl" : "bob");
            EXPECT_EQ(Run({request, "/f:new.ini"}), 1) << request;
            // The error names the exchange key, such as "Link" for the alias target, and not the
            // account field.
            EXPECT_EQ(ErrorLine(), "Error:                [" + c.key +
                                       ": control characters (bytes below 32, and 127) can't be stored.]");
            EXPECT_EQ(Users(), before);
            // Apart from line ends, the report shows no byte below 32 and no 127, so the bad value
            // is not echoed raw.
            for (const char ch : output)
                EXPECT_FALSE((static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\r') || ch == 0x7f);
        }
    }
    // The record itself refuses such a login, whoever writes it.
    TUserProfile u = SampleUser(dir.path);
    u.Login = "carl\x01";
    // Both saving the record as a line and appending it throw ERecordError, and the user file
    // stays unchanged.
    EXPECT_THROW(u.SaveToLine(), ERecordError);
    EXPECT_THROW(u.AppendUser(), ERecordError);
    EXPECT_EQ(Users(), before);
}

TEST_F(KitFixture, AChangeTakesOnlyTheKeysTheFileGives)
{
    std::filesystem::create_directories(dir.path + "/pub");
    TUserProfile sample = SampleUser(dir.path + "/pub");
    sample.AppendUser();
    const std::string before = Users();
    const std::string file = dir.path + "/work/u.ini";
    using Edit = std::function<void(TUserProfile&)>;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> keys; // besides User=bob
        Edit expected;                                         // applied to the stored account; null: refused
    } cases[] = {
        {"the password alone", {{"Password", "new"}}, [](TUserProfile& u) { u.SetPassword("new"); }},
        {"nothing but the login", {}, [](TUserProfile&) {}},
        {"an empty text clears it",
         {{"Fullname", ""}, {"EmailAddress", ""}},
         [](TUserProfile& u) { u.Fullname = u.EmailAddress = ""; }},
        {"switches and numbers",
         {{"CanRead", "0"}, {"CanDele", "1"}, {"Quota", ""}, {"SpeedLimit", "100"}},
         [](TUserProfile& u) {
             u.CanRead = false;
             u.CanDele = true;
             u.Quota = 0;
             u.SpeedLimit = 100;
         }},
        {"one address line", {{"Address2", "Flat 9"}}, [](TUserProfile& u) { u.Address = "1 Main St\rFlat 9\rTown"; }},
        {"home and groups",
         {{"HomeDir", "/srv/new"}, {"UserGroup", ""}, {"AllowMultipleLogin", "1"}},
         [](TUserProfile& u) {
             u.HomeDir = "/srv/new";
             u.UserGroup = "";
             u.AllowMultipleLogin = true;
         }},
        {"no aliases", {{"NumAliases", "0"}}, [](TUserProfile& u) { u.ClearAliases(); }},
        {"a number that isn't one", {{"Quota", "lots"}, {"Fullname", "Changed"}}, nullptr},
        {"a switch that isn't one", {{"CanRead", "yes"}}, nullptr},
        // Digits alone, as every other writer takes them.
        {"a number with blanks around", {{"SpeedLimit", " 100 "}}, nullptr},
        {"a number with a leading zero", {{"Quota", "05"}}, nullptr},
        {"a switch with a leading zero", {{"CanRead", "01"}}, nullptr},
        {"an alias count with a blank", {{"NumAliases", " 0"}}, nullptr},
        {"an empty password", {{"Password", ""}}, nullptr},
        {"a tab in the home folder", {{"HomeDir", "/srv/a\tb"}}, nullptr},
        {"a control byte in the home folder", {{"HomeDir", "/srv/a\x01/b"}}, nullptr},
        {"a control byte in an alias target",
         {{"NumAliases", "1"}, {"[Alias_1]Alias", "pub"}, {"[Alias_1]Link", "/srv/pub\x1b"}},
         nullptr},
        {"an empty home folder", {{"HomeDir", " "}}, nullptr},
        {"plain digits kept",
         {{"Quota", "0"}, {"SpeedLimit", "2147483647"}},
         [](TUserProfile& u) {
             // 2147483647 is accepted, while the next test refuses 2147483648 for SpeedLimit.
             u.Quota = 0;
             u.SpeedLimit = 2147483647;
         }},
    };
    for (const Case& c : cases) {
        // Every case starts from the same user file bytes, whatever the previous case stored.
        WriteFileAtomic(usersFile, before);
        std::filesystem::remove(file);
        // User=bob comes first, so every change targets the stored sample account.
        std::vector<IniWrite> w{{"UserData", "User", "bob"}};
        for (const auto& [k, v] : c.keys) {
            // "[Section]Key" writes a key of another section.
            const size_t close = k[0] == '[' ? k.find(']') : std::string::npos;
            if (close == std::string::npos)
                w.push_back({"UserData", k, v});
            else
                w.push_back({k.substr(1, close - 1), k.substr(close + 1), v});
        }
        IniFile(file).WriteStrings(w);
        // An absolute /f: path works here, unlike the bare names used elsewhere.
        const int code = Run({"/ChangeUser", "/f:" + file});
        // A refused case must exit with 1 and leave the bytes unchanged. In "a number that isn't
        // one", the valid Fullname is dropped along with the bad Quota, so one bad key stops the
        // whole change.
        if (!c.expected) {
            EXPECT_EQ(code, 1) << c.what;
            EXPECT_EQ(Users(), before) << c.what;
            continue;
        }
        ASSERT_EQ(code, 0) << c.what << output;
        TUserProfile want = sample;
        c.expected(want);
        // Both as the user file gives them back.
        TUserProfile stored, got;
        // want goes through SaveToLine and is loaded back, so it is compared in the form the user
        // file gives rather than as built in memory.
        stored.LoadFromPlainLine(want.SaveToLine());
        got.LoadFromLine(FindUserLine("bob"));
        // The saved lines are compared rather than the profiles, which checks every field the
        // record holds.
        EXPECT_EQ(got.SaveToLine(), stored.SaveToLine()) << c.what;
    }
}

// What the account editor refuses, and numbers that are not plain digits
// in the field's range, are refused naming the key or field, for an
// addition and a change alike, and the user file stays as it was.
TEST_F(KitFixture, ValuesTheEditorRefusesAreRefusedWithNothingWritten)
{
    std::filesystem::create_directories(dir.path + "/pub");
    SampleUser(dir.path + "/pub").AppendUser();
    const std::string before = Users();
    const std::string file = dir.path + "/work/u.ini";
    // Password " " is named with a lowercase "password" while an over-long password names
    // "Password", so each row's text is the one its message holds.
    const struct {
        std::string key, value, named; // named: in the error line
    } cases[] = {
        {"Quota", "0x10", "Quota"},
        {"Quota", "-1", "Quota"},
        {"Quota", "+5", "Quota"},
        {"Quota", "$10", "Quota"},
        {"Quota", "8796093022208", "Quota"},
        {"Quota", "99999999999999999999", "Quota"},
        {"Quota", "05", "Quota"},
        {"Quota", " 5", "Quota"},
        {"Quota", "5\t", "Quota"},
        {"SpeedLimit", "2147483648", "SpeedLimit"},
        {"CanRead", "2", "CanRead"},
        {"CanRead", "-1", "CanRead"},
        {"NumAliases", "0x1", "NumAliases"},
        {"NumAliases", "-1", "NumAliases"},
        {"NumAliases", "+1", "NumAliases"},
        {"NumAliases", "999999999999", "NumAliases"},
        {"Password", " ", "password"},
        {"Password", "\xC2\xA0", "password"},
        {"Password", std::string(256, 'p'), "Password"},
        {"Fullname", std::string(1025, 'n'), "Full name"},
        {"Fullname", "Bob\xC2\x85", "Full name"},
        {"Phone", "555\xE2\x80\xA8", "Phone"},
        {"EmailAddress", "b\xFFob", "E-mail address"},
        {"HomeDir", "/srv/" + std::string(4100, 'h'), "Home folder"},
        {"ActiveProfiles", "0", "Active profiles"},
        {"ActiveProfiles", "101", "Active profiles"},
        {"ActiveProfiles", "1;2", "Active profiles"},
        {"[Alias_1]Link", "/srv/" + std::string(4100, 'a'), "Alias target"},
        {"[Alias_1]Alias", "", "Alias name"},
    };
    for (const auto& c : cases) {
        for (const std::string request : {"/AddUser", "/ChangeUser"}) {
            // Values run up to thousands of characters, so the trace shows only their first 20.
            SCOPED_TRACE(request + " " + c.key + "=" + c.value.substr(0, 20));
            std::filesystem::remove(file);
            // Apart from the key under test, every value is valid, including one profile and one
            // existing alias target, so that key is the only cause of refusal.
            std::vector<IniWrite> w{{"UserData", "User", request == "/AddUser" ? "carl" : "bob"},
                                    {"UserData", "Password", "pw"},
                                    {"UserData", "ActiveProfiles", "1"},
                                    {"UserData", "NumAliases", "1"},
                                    {"Alias_1", "Link", dir.path + "/pub"},
                                    {"Alias_1", "Alias", "pub"}};
            const size_t close = c.key[0] == '[' ? c.key.find(']') : std::string::npos;
            if (close == std::string::npos)
                w.push_back({"UserData", c.key, c.value});
            else
                w.push_back({c.key.substr(1, close - 1), c.key.substr(close + 1), c.value});
            IniFile(file).WriteStrings(w);
            // Each bad value must fail both the addition of carl and the change of bob.
            EXPECT_EQ(Run({request, "/f:" + file}), 1);
            EXPECT_NE(ErrorLine().find(c.named), std::string::npos) << ErrorLine();
            EXPECT_EQ(Users(), before);
        }
    }
    // Logins the editor refuses, and a new account for every profile.
    const struct {
        // named is the text the error line must contain. profiles says whether the file lists an
        // active profile.
        std::string login, named;
        bool profiles;
    } logins[] = {
        {"carl\xE2\x80\xAE", "Login", true},
        {"\xE2\x80\x8B"
         "carl",
         "Login", true},
        {"carl\xC2\xA0", "Login", true},
        {std::string(10000, 'c'), "Login", true},
        {"c\xC2\x9B" "arl", "Login", true},
        // Blanks around it are the login's, not trimmed into another one.
        {"carl\t", "User", true},
        {" carl", "Login", true},
        {"carl ", "Login", true},
        {"carl", "Server Profile", false},
    };
    for (const auto& l : logins) {
        // The trace shows the login's length, not the login, since most logins here hold invisible
        // characters.
        SCOPED_TRACE(l.named + " " + std::to_string(l.login.size()));
        std::filesystem::remove(file);
        // Only User, Password and, when profiles is set, ActiveProfiles are written, so a refused
        // login or the missing profile list is the only fault.
        std::vector<IniWrite> w{{"UserData", "User", l.login}, {"UserData", "Password", "pw"}};
        if (l.profiles)
            w.push_back({"UserData", "ActiveProfiles", "1"});
        IniFile(file).WriteStrings(w);
        EXPECT_EQ(Run({"/AddUser", "/f:" + file}), 1);
        EXPECT_NE(ErrorLine().find(l.named), std::string::npos) << ErrorLine();
        EXPECT_EQ(Users(), before);
    }
    // A stored account for every profile keeps its empty list on a change.
    TUserProfile everyone = SampleUser(dir.path + "/pub");
    everyone.Login = "everyone";
    // An empty ActiveProfiles list is the stored form that the change below must keep.
    everyone.ActiveProfiles = "";
    everyone.AppendUser();
    std::filesystem::remove(file);
    // This file gives no ActiveProfiles key, so the change takes only the full name.
    IniFile(file).WriteStrings({{"UserData", "User", "everyone"}, {"UserData", "Fullname", "All"}});
    ASSERT_EQ(Run({"/ChangeUser", "/f:" + file}), 0) << output;
    TUserProfile got;
    got.LoadFromLine(FindUserLine("everyone"));
    EXPECT_EQ(got.Fullname, "All");
    EXPECT_EQ(got.ActiveProfiles, "");
}

TEST_F(KitFixture, ImportedFieldsAndDefaults)
{
    std::filesystem::create_directories(dir.path + "/pub");
    const std::string file = dir.path + "/work/u.ini";

    // A new account with aliases: an existing folder is a folder alias,
    // anything else a file alias.
    IniFile(file).WriteStrings({{"UserData", "User", "ann"},
                                {"UserData", "Password", "pw"},
                                {"UserData", "Address1", "Line 1"},
                                {"UserData", "Address2", "Line 2"},
                                {"UserData", "CanDele", "1"},
                                {"UserData", "Quota", "12"},
                                {"UserData", "ActiveProfiles", "2"},
                                {"UserData", "NumAliases", "2"},
                                {"Alias_1", "Alias", "pub"},
                                {"Alias_1", "Link", dir.path + "/pub"},
                                {"Alias_1", "Rights", "r--"},
                                {"Alias_2", "Alias", "gone"},
                                {"Alias_2", "Link", dir.path + "/missing.txt"},
                                {"Alias_2", "Rights", "rwd"}});
    ASSERT_EQ(Run({"/AddUser", "/f:" + file}), 0) << output;
    TUserProfile ann;
    ann.LoadFromLine(FindUserLine("ann"));
    EXPECT_EQ(ann.GetPassword(), "pw");
    // Address lines are joined with '\r'; two given lines give two stored lines.
    EXPECT_EQ(ann.Address, "Line 1\rLine 2");
    EXPECT_TRUE(ann.CanDele);
    EXPECT_EQ(ann.Quota, 12);
    // A new account gets the defaults of the keys the file lacks.
    EXPECT_EQ(ann.UserGroup, "_Manual");
    // AllowMultipleLogin defaults to true for a new account, while CanRead defaults to false.
    EXPECT_TRUE(ann.AllowMultipleLogin);
    EXPECT_FALSE(ann.CanRead);
    EXPECT_EQ(ann.HomeDir, kDefaultHome); // the login in the users' folder, as the web form makes it
    ASSERT_EQ(ann.AliasCount(), 2);
    // The existing pub folder makes alias 0 a folder alias; the missing .txt target makes alias 1
    // a file alias.
    EXPECT_FALSE(ann.GetAlias(0).IsFile);
    EXPECT_EQ(ann.GetAlias(0).RightsText(), "r--");
    EXPECT_TRUE(ann.GetAlias(1).IsFile);
    EXPECT_EQ(ann.GetAlias(1).RightsText(), "rwd");
}

TEST_F(KitFixture, ExportKeepsForeignKeysAndTightensTheMode)
{
    SampleUser(dir.path).AppendUser();
    const std::string file = dir.path + "/work/x.ini";
    // These are keys no field uses, in UserData and in another section; the export must keep both.
    IniFile(file).WriteStrings({{"UserData", "Note", "keep me"}, {"Other", "Key", "v"}});
    ::chmod(file.c_str(), 0644);
    ASSERT_EQ(Run({"/GetUser", "/u:bob", "/f:x.ini"}), 0) << output;
    struct stat st { };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    IniFile ini(file);
    EXPECT_EQ(ini.ReadString("UserData", "Note"), "keep me");
    EXPECT_EQ(ini.ReadString("Other", "Key"), "v");
    EXPECT_EQ(ini.ReadString("UserData", "NumAliases"), "2");

    // An unknown id leaves UserExists=0.
    EXPECT_EQ(Run({"/GetUser", "/u:nobody", "/f:x.ini"}), 1);
    EXPECT_EQ(IniFile(file).ReadString("UserData", "UserExists"), "0");
}

TEST_F(KitFixture, ExportRefusesLinksAndFilesOfOtherUsers)
{
    SampleUser(dir.path).AppendUser();
    const std::string victim = dir.path + "/victim.txt";
    struct Case {
        const char* what;
        // Giving a file to another owner takes root, so this case is skipped for other users.
        bool needsRoot;
        std::function<void(const std::string& file)> make;
    } cases[] = {
        {"a link to another file", false,
         [&](const std::string& file) { ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0); }},
        {"a dangling link", false,
         [&](const std::string& file) { ASSERT_EQ(::symlink((dir.path + "/nowhere.ini").c_str(), file.c_str()), 0); }},
        {"a file of another user", true,
         [&](const std::string& file) {
             WriteFileAtomic(file, "[UserData]\r\n", 0644, true);
             // The file is given to another owner, unlike the test's own files.
             ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        // The victim is rewritten with mode 0644 for each case, so every case checks a fresh,
        // known file.
        WriteFileAtomic(victim, "untouched", 0644, true);
        // Each case gets its own file name, so a link made for one case cannot stand in the way of
        // the next.
        const std::string name = "x" + std::to_string(++n) + ".ini";
        const std::string file = dir.path + "/work/" + name;
        c.make(file);
        struct stat before { };
        // lstat describes the link itself, so the inode, owner and mode compared afterwards belong
        // to the name and not to its target.
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        EXPECT_EQ(Run({"/GetUser", "/u:bob", "/f:" + name}), 1) << output;
        // Nothing was written, given away or made private through the name.
        struct stat after {
        }, v{};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        // The same inode shows that the name was not replaced by a new file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        ASSERT_EQ(::stat(victim.c_str(), &v), 0);
        EXPECT_EQ(v.st_mode & 0777, 0644u);
        EXPECT_EQ(ReadWholeFile(victim), "untouched");
        // The dangling link's target must not have been created through the link.
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/nowhere.ini"));
        // Only the file owned by another user is a regular file here, and it must not have
        // received the password.
        if (S_ISREG(after.st_mode))
            EXPECT_EQ(ReadWholeFile(file).value_or("").find("s3cret"), std::string::npos);
    }
}

TEST_F(KitFixture, ListUsersWritesEveryLoginInFileOrder)
{
    // The logins are added out of alphabetical order, so the list must follow file order and not
    // sort.
    for (const char* login : {"carl", "ann", "bob"}) {
        TUserProfile u;
        u.Login = login;
        u.AppendUser();
    }
    // A blank line and a damaged line each give an empty line.
    WriteFileAtomic(usersFile, Users() + "\r\nnot hex\r\n", 0600);
    ASSERT_EQ(Run({"/ListUsers", "/f:users.txt"}), 0) << output;
    EXPECT_EQ(ReadWholeFile(dir.path + "/work/users.txt").value_or("<missing>"), "carl\nann\nbob\n\n\n");

    // The list replaces what the file held.
    WriteFileAtomic(usersFile, "", 0600);
    ASSERT_EQ(Run({"/ListUsers", "/f:users.txt"}), 0);
    EXPECT_EQ(ReadWholeFile(dir.path + "/work/users.txt").value_or("<missing>"), "");
}

} // namespace

TEST_F(KitFixture, AdminPasswordIsSetFromStandardInputAndStoredScrambled)
{
    // The settings file sits in the settings folder that SetUp set as PELLOM_WINDIR, which is
    // where TFtpOptionsObject reads profile 2.
    const std::string file = dir.path + "/settings/PellomProfiles.dat";
    {
        IniFile ini(file);
        ini.WriteInteger("General", "NumServers", 2);
        ini.WriteString("FTP_2", "Port", "2121");
    }
    ::chmod(file.c_str(), 0644);
    // code is the expected return value. login is the stored login afterwards, and nullptr means
    // nothing may be stored.
    const struct {
        std::vector<std::string> params;
        std::string input;
        int code;
        const char* login; // the stored login afterwards; nullptr: nothing stored
    } cases[] = {
        {{"/AdminPassword"}, "n3w-Secret\n", kKitExitError, nullptr},         // no profile
        {{"/AdminPassword", "/p:3"}, "n3w-Secret\n", kKitExitError, nullptr}, // no such profile
        {{"/AdminPassword", "/p:2"}, "\n", kKitExitError, nullptr},           // empty
        {{"/AdminPassword", "/p:2"}, BuiltIns().DefaultAdminPassword + "\n", kKitExitError, nullptr},
        // Passwords nobody could see, and logins that are empty, have blanks
        // around them or hide characters.
        {{"/AdminPassword", "/p:2"}, " \n", kKitExitError, nullptr},
        {{"/AdminPassword", "/p:2"}, "\xE2\x81\xA0\n", kKitExitError, nullptr},         // U+2060
        {{"/AdminPassword", "/p:2"}, "\xCD\x8F\xC2\xAD\n", kKitExitError, nullptr},    // U+034F U+00AD
        {{"/AdminPassword", "/p:2"}, "\xE2\xA0\x80\xE3\x80\x80\n", kKitExitError, nullptr}, // U+2800 U+3000
        {{"/AdminPassword", "/p:2", "/l:\xC2\xA0kit admin"}, "n3w-Secret\n", kKitExitError, nullptr}, // U+00A0
        {{"/AdminPassword", "/p:2", "/l:"}, "n3w-Secret\n", kKitExitError, nullptr},
        {{"/AdminPassword", "/p:2", "/l:\xE2\x80\x8B"}, "n3w-Secret\n", kKitExitError, nullptr}, // U+200B
        {{"/AdminPassword", "/p:2", "/l:chief\xE2\x80\xAE"}, "n3w-Secret\n", kKitExitError, nullptr}, // U+202E
        {{"-adminpassword", "/p:2", "/l:chief"}, "n3w-Secret\r\n", kKitExitOk, "chief"},
    };
    // Reads the settings file's raw bytes, so a refused case can be proven to change nothing at
    // all.
    const auto content = [&] {
        std::ifstream f(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out, err;
        const std::string what = c.params.back() + " <- " + c.input;
        // A snapshot taken before each case; every refusal must leave these exact bytes.
        const std::string before = content();
        // Every row, including the failing ones, must be recognised as an admin password request.
        EXPECT_TRUE(IsAdminPasswordRequest(c.params)) << what;
        EXPECT_EQ(RunAdminPasswordRequest(c.params, in, out, err, false), c.code) << what << err.str();
        TFtpOptionsObject o;
        o.ReadOptions(2);
        if (!c.login) {
            EXPECT_FALSE(IniFile(file).ValueExists("FTP_2", "AdminPassword")) << what;
            EXPECT_EQ(content(), before) << what;
            // Every refusal writes some message to the error stream.
            EXPECT_FALSE(err.str().empty()) << what;
            continue;
        }
        EXPECT_EQ(o.GetAdminPassword(), "n3w-Secret");
        EXPECT_EQ(o.AdminLogin, c.login);
        // It names the login and where the administration will listen.
        EXPECT_NE(out.str().find("the login is \"" + std::string(c.login) + "\""), std::string::npos) << out.str();
        // The output must contain the administration address, recognised by the fragment ":8881/".
        EXPECT_NE(out.str().find(":8881/"), std::string::npos) << out.str();
        EXPECT_FALSE(o.AdminPasswordIsOpen());
        // Scrambled in the file, which now only its owner reads.
        EXPECT_EQ(IniFile(file).ReadString("FTP_2", "AdminPassword").find("n3w"), std::string::npos);
        EXPECT_EQ(IniFile(file).ReadString("FTP_2", "Port"), "2121");
        struct stat st { };
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A request that is not an admin password request is not routed to RunAdminPasswordRequest.
    EXPECT_FALSE(IsAdminPasswordRequest({"/ListUsers"}));
}
