/*
 * Tests for the server profile page and the helpers it uses. ProfilesTest writes a given number of
 * profiles, each with options, three data files and the count in the General section. It records
 * the page's combo and navigation callbacks as strings in calls, and sets a fixed DefaultLocalIP
 * that TearDown restores. Answer installs a dialog callback that fills the profile form and runs
 * the form's own OK check. The tests cover removal, which shifts higher sections, files and user
 * profile lists down by one, as well as adding, editing, the cap on the profile count and port
 * checks.
 */
#include "config_env.h"

#include "common/serverutils.h"
#include "lvftpcfg/profiles.h"
#include "lvftpcfg/users.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;

namespace {

struct ProfilesTest : ::testing::Test {
    DataModelEnv env;
    FakePrompter prompter;
    TfrmProfiles page;
    std::string oldLocalIP;
    std::vector<std::string> calls;

    void SetUp() override
    {
        // DefaultLocalIP is a global, so it is saved here and restored after each test.
        oldLocalIP = DefaultLocalIP;
        DefaultLocalIP = "192.0.2.7";
        // Each callback only records its call, so tests can compare the exact order of combo and
        // page actions.
        page.AddProfileToCombo = [this](const std::string& n) { calls.push_back("combo+" + n); };
        page.LoadProfileCombo = [this] { calls.push_back("combo"); };
        page.SetProfileComboIndex = [this](int i) { calls.push_back("index " + std::to_string(i)); };
        page.OpenOptionsPage = [this] { calls.push_back("options"); };
        page.OpenControlPage = [this] { calls.push_back("control"); };
    }
    void TearDown() override { DefaultLocalIP = oldLocalIP; }

    std::string Data(const std::string& name) const { return env.server + "/Data/" + name; }
    // Profile n gets name Pn, port 2000+n, address 10.0.0.n (also used as its admin address) and
    // admin port 8879+n. It also gets three data files whose text is their own name without
    // ".dat"; for example, Events_lst_2.dat holds "Events_lst_2".
    void Profiles(int count)
    {
        for (int n = 1; n <= count; ++n) {
            TFtpOptionsObject o;
            o.LoadOptions(n);
            o.ServerName = "P" + std::to_string(n);
            o.Port = 2000 + n;
            o.Addr = "10.0.0." + std::to_string(n);
            o.AdminAddr = o.Addr;
            o.AdminPort = 8879 + n;
            o.SaveOptions(n);
            for (const char* f : {"Events_", "Events_lst_", "Plugins_lst_"})
                WriteFileAtomic(Data(f + std::to_string(n) + ".dat"), f + std::to_string(n));
        }
        env.Ini().WriteInteger("General", "NumServers", count);
    }
    void User(const std::string& login, const std::string& profiles)
    {
        TUserProfile u;
        u.Login = login;
        u.ActiveProfiles = profiles;
        u.AppendUser();
    }
    std::string ProfilesOf(const std::string& login)
    {
        TUserProfile u;
        u.LoadFromLine(FindUserLine(login));
        return u.ActiveProfiles;
    }
    TFtpOptionsObject Options(int n)
    {
        TFtpOptionsObject o;
        o.LoadOptions(n);
        return o;
    }
    std::string File(const std::string& name) const { return ReadWholeFile(Data(name)).value_or("<none>"); }
    // Profile numbers are 1-based, so the list index is the number minus one.
    void Select(int number)
    {
        page.lvProfilesIndex = number - 1;
        page.lvProfilesChange();
    }
    // The dialog as the user fills it; OK goes through the dialog's check.
    void Answer(const std::string& name, const std::string& ip, const std::string& port)
    {
        // The strings are captured by value because the callback is stored and runs after Answer
        // returns. Calling btnOkClick makes a bad entry throw from inside the dialog.
        prompter.profileForm = [=](TfrmProfileProperties& f) {
            f.edtName = name;
            f.edtIp = ip;
            f.edtPort = port;
            f.btnOkClick();
            return true;
        };
    }
};

} // namespace

TEST(RemoveProfileFromUsers, ListsLoseTheProfileAndHigherNumbersMoveDown)
{
    DataModelEnv env;
    struct Case {
        const char* before;
        const char* after;
    };
    // Empty means every profile: a list that loses its last profile names
    // none ("0") instead.
    const Case cases[] = {{"1,2,3", "1,2"}, {"2", "0"},     {"3,1", "2,1"}, {"", ""},
                          {"1", "1"},       {"4,2,2", "3"}, {"2,2", "0"},   {"0", "0"}};
    // Worked results for removing profile 2: "3,1" becomes "2,1" because 3 moves down. "4,2,2"
    // drops both 2s, and 4 becomes 3. "2,2" loses everything and becomes "0". "1" and "0" stay as
    // they are.
    for (size_t i = 0; i < std::size(cases); ++i) {
        TUserProfile u;
        u.Login = "u" + std::to_string(i);
        u.ActiveProfiles = cases[i].before;
        u.AppendUser();
    }
    // A blank line is added at the end of the users file so that the last check can see the file's
    // ending survive the rewrite.
    env.WriteUsers(env.UsersText() + "\r\n"); // a blank line stays
    RemoveProfileFromUsers(2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].before);
        TUserProfile u;
        u.LoadFromLine(FindUserLine("u" + std::to_string(i)));
        EXPECT_EQ(u.ActiveProfiles, cases[i].after);
    }
    EXPECT_EQ(env.UsersText().substr(env.UsersText().size() - 4), "\r\n\r\n");

    // A list holding a non-number changes nothing at all.
    TUserProfile bad;
    bad.Login = "bad";
    bad.ActiveProfiles = "1,x";
    bad.AppendUser();
    const std::string before = env.UsersText();
    // Even the users written before "bad" keep their lists, since the file text must be identical
    // afterwards.
    EXPECT_THROW(RemoveProfileFromUsers(1), std::exception);
    EXPECT_EQ(env.UsersText(), before);
}

// The removal question names its profile on a line of its own, whatever
// bytes another program put into the name.
TEST(RemovalQuestionLine, NamesTheProfileOnOneLine)
{
    const struct {
        const char* name;
        const char* line;
    } cases[] = {
        {"Main", "Profile 3: Main"},
        {"", "Profile 3: "},
        {"\rYes\r\nSure", "Profile 3:  Yes  Sure"},
        {"a\x1b[2Jb\x7f", "Profile 3: a [2Jb "},
        {"tab\tend\x01", "Profile 3: tab end "},
        {"caf\xc3\xa9", "Profile 3: caf\xc3\xa9"},
    };
    // Carriage return, line feed, tab, ESC, DEL and the other control bytes each become a space,
    // while UTF-8 bytes pass through. "\rYes\r\nSure" becomes " Yes  Sure".
    for (const auto& c : cases)
        EXPECT_EQ(RemovalQuestionLine(3, c.name), c.line) << c.name;
}

TEST_F(ProfilesTest, RemovingProfileOneOfThreeShiftsSectionsFilesAndUserLists)
{
    Profiles(3);
    User("a", "1,3");
    User("b", "2");
    User("c", "1");
    User("d", "");
    page.InitPage();
    ASSERT_EQ(page.lvProfiles.size(), 3u);
    EXPECT_EQ(page.lvProfiles[1].name, "P2");
    EXPECT_EQ(page.lvProfiles[1].port, "2002");
    Select(1);
    // The yes answers are queued before the click; the removal question joins the profile line to
    // its first line with a carriage return.
    prompter.yesNo = {true, true};
    page.btnRemoveClick();
    EXPECT_EQ(prompter.asked.front(), "Are you sure you want to remove the Server Profile ?\rProfile 1: P1");

    EXPECT_EQ(page.Count(), 2);
    EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), 2);
    EXPECT_EQ(Options(1).ServerName, "P2");
    EXPECT_EQ(Options(1).Port, 2002);
    EXPECT_EQ(Options(2).ServerName, "P3");
    EXPECT_FALSE(env.Ini().SectionExists("FTP_3")); // beyond the count: no stale copy stays
    for (const char* f : {"Events_", "Events_lst_", "Plugins_lst_"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(File(f + std::string("1.dat")), f + std::string("2"));
        EXPECT_EQ(File(f + std::string("2.dat")), f + std::string("3"));
        EXPECT_FALSE(std::filesystem::exists(Data(f + std::string("3.dat"))));
    }
    // User a goes from "1,3" to "2", and b from "2" to "1". User c lost its only profile, and d's
    // empty list stays empty.
    EXPECT_EQ(ProfilesOf("a"), "2");
    EXPECT_EQ(ProfilesOf("b"), "1");
    EXPECT_EQ(ProfilesOf("c"), "0"); // allowed on none, as before on none of the others
    EXPECT_EQ(ProfilesOf("d"), "");
    ASSERT_EQ(page.lvProfiles.size(), 2u);
    EXPECT_EQ(page.lvProfiles[0].name, "P2");
    // No offer of a manual restart: with a running server the main window
    // restarts it (MainTest, LiveProfilesTest).
    EXPECT_EQ(calls, (std::vector<std::string>{"combo"}));
}

TEST_F(ProfilesTest, RemovingTheLastOfThreeOnlyDeletesItsFiles)
{
    Profiles(3);
    page.InitPage();
    Select(3);
    // Removing the highest profile shifts nothing: lower files stay as they were, and only profile
    // 3's files go.
    prompter.yesNo = {true, false};
    page.btnRemoveClick();
    EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), 2);
    EXPECT_FALSE(env.Ini().SectionExists("FTP_3"));
    EXPECT_EQ(Options(2).ServerName, "P2");
    EXPECT_EQ(File("Events_lst_2.dat"), "Events_lst_2");
    EXPECT_EQ(File("Plugins_lst_2.dat"), "Plugins_lst_2");
    EXPECT_FALSE(std::filesystem::exists(Data("Events_lst_3.dat")));
    EXPECT_FALSE(std::filesystem::exists(Data("Plugins_lst_3.dat")));
    EXPECT_EQ(calls, (std::vector<std::string>{"combo"})); // No: no Control page
}

TEST_F(ProfilesTest, RemoveAskedNoOrOnTheLastProfileChangesNothing)
{
    Profiles(2);
    page.InitPage();
    Select(1);
    prompter.yesNo = {false};
    page.btnRemoveClick();
    EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), 2);
    EXPECT_EQ(File("Events_lst_1.dat"), "Events_lst_1");

    // With a single profile left, Remove throws before asking anything and deletes nothing.
    env.Ini().WriteInteger("General", "NumServers", 1);
    page.InitPage();
    Select(1);
    prompter.asked.clear();
    prompter.yesNo = {true, true};
    EXPECT_THROW(page.btnRemoveClick(), std::runtime_error);
    EXPECT_TRUE(prompter.asked.empty());
    EXPECT_EQ(File("Events_lst_1.dat"), "Events_lst_1");
    EXPECT_EQ(Options(1).ServerName, "P1");
}

// A profile count the program can't show in reasonable time (each profile
// is loaded) is capped, said, and never written back by an add or removal.
TEST_F(ProfilesTest, ProfileCountIsCappedAndThenNeitherAddedToNorRemoved)
{
    Profiles(2);
    // NumServers is stored as a value above kMaxProfiles; ConfiguredProfileCount returns the cap
    // and sets the flag.
    env.Ini().WriteString("General", "NumServers", "100000");
    bool capped = false;
    EXPECT_EQ(ConfiguredProfileCount(&capped), kMaxProfiles);
    EXPECT_TRUE(capped);
    page.InitPage();
    EXPECT_TRUE(page.Capped());
    EXPECT_EQ(page.lvProfiles.size(), size_t(kMaxProfiles));
    Select(2);
    prompter.yesNo = {true, true};
    // Both Add and Remove are refused with a message that quotes the stored count, and no question
    // is asked first.
    for (auto click : {&TfrmProfiles::btnAddClick, &TfrmProfiles::btnRemoveClick}) {
        try {
            (page.*click)();
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("100000"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(prompter.asked.empty());
    EXPECT_EQ(env.Ini().ReadString("General", "NumServers"), "100000");
    // At the cap itself nothing more is added.
    env.Ini().WriteInteger("General", "NumServers", kMaxProfiles);
    page.InitPage();
    // At exactly kMaxProfiles the count is not capped, yet Add is still refused and the count
    // stays the same.
    EXPECT_FALSE(page.Capped());
    EXPECT_THROW(page.btnAddClick(), std::runtime_error);
    EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), kMaxProfiles);
}

TEST_F(ProfilesTest, AddTakesProfileOnesOptionsAndTheNextNumber)
{
    Profiles(2);
    TFtpOptionsObject p1 = Options(1);
    p1.MaxConnections = 77;
    p1.SaveOptions(1);
    page.InitPage();
    page.btnAddClick(); // cancelled: no dialog answer
    EXPECT_EQ(page.Count(), 2);
    EXPECT_FALSE(env.Ini().SectionExists("FTP_3"));

    // The new profile copies profile 1's options (MaxConnections 77) and takes number 3. Its admin
    // address comes from DefaultLocalIP, and its admin port 8882 equals 8879+3, matching the
    // pattern of the other profiles.
    Answer("Third", "0.0.0.0", "2121");
    prompter.yesNo = {true};
    page.btnAddClick();
    EXPECT_EQ(page.Count(), 3);
    EXPECT_EQ(env.Ini().ReadInteger("General", "NumServers", 0), 3);
    TFtpOptionsObject o = Options(3);
    EXPECT_EQ(o.ServerName, "Third");
    EXPECT_EQ(o.Addr, "0.0.0.0");
    EXPECT_EQ(o.AdminAddr, "192.0.2.7");
    EXPECT_EQ(o.Port, 2121);
    EXPECT_EQ(o.AdminPort, 8882);
    EXPECT_EQ(o.MaxConnections, 77);
    EXPECT_EQ(page.lvProfiles.size(), 3u);
    // Adding calls back to add the name to the combo and then to open the options page, in that
    // order.
    EXPECT_EQ(calls, (std::vector<std::string>{"combo+Third", "options"}));
}

TEST_F(ProfilesTest, EditKeepsACustomAdminAddressAndPort)
{
    Profiles(3);
    TFtpOptionsObject p2 = Options(2);
    p2.AdminAddr = "127.0.0.1";
    p2.AdminPort = 9999;
    p2.SaveOptions(2);
    page.InitPage();

    Select(2);
    Answer("Two", "10.1.1.1", "2100");
    page.btnEditClick();
    TFtpOptionsObject o = Options(2);
    EXPECT_EQ(o.ServerName, "Two");
    EXPECT_EQ(o.Addr, "10.1.1.1");
    EXPECT_EQ(o.AdminAddr, "127.0.0.1");
    EXPECT_EQ(o.AdminPort, 9999);
    EXPECT_EQ(page.lvProfiles[1].name, "Two");

    // An admin address that followed the FTP address keeps following it.
    Select(1);
    Answer("One", "0.0.0.0", "21");
    page.btnEditClick();
    EXPECT_EQ(Options(1).Addr, "0.0.0.0");
    EXPECT_EQ(Options(1).AdminAddr, "192.0.2.7");
    EXPECT_EQ(Options(1).AdminPort, 8880);

    // Cancel stores nothing.
    prompter.profileForm = nullptr;
    Select(3);
    page.btnEditClick();
    EXPECT_EQ(Options(3).ServerName, "P3");
}

TEST_F(ProfilesTest, PropertiesDialogRefusesPortsOutside1To65535)
{
    TfrmProfileProperties f;
    f.LocalAddresses = [] { return std::vector<std::string>{"10.9.9.9"}; };
    f.FormShow();
    EXPECT_EQ(f.edtIpItems, (std::vector<std::string>{"0.0.0.0", "10.9.9.9"}));
    // The refused ports are zero, one above 65535, negative, empty, non-numeric, and one too large
    // for a 32-bit integer.
    for (const char* port : {"0", "65536", "-1", "", "abc", "99999999999"}) {
        SCOPED_TRACE(port);
        f.edtPort = port;
        EXPECT_THROW(f.btnOkClick(), std::runtime_error);
    }
    for (const char* port : {"1", "21", "65535"}) {
        f.edtPort = port;
        EXPECT_NO_THROW(f.btnOkClick());
    }
}

TEST_F(ProfilesTest, OpenOptionsSelectsTheProfileInTheCombo)
{
    Profiles(3);
    page.InitPage();
    page.btnEditOptionsClick(); // no selection: nothing
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(page.btnEditEnabled);
    Select(3);
    EXPECT_TRUE(page.btnEditEnabled && page.btnRemoveEnabled && page.btnEditOptionsEnabled);
    page.btnEditOptionsClick();
    // Profile 3 is index 2 in the combo, and the index is set before the options page opens.
    EXPECT_EQ(calls, (std::vector<std::string>{"index 2", "options"}));
}
