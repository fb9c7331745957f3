/*
 * Tests the user editor form against a temporary data model: the sorted account list, the checks
 * OK runs before it writes anything, each field's round trip through its control, other programs
 * writing the user file meanwhile, rename, new, duplicate, remove, home-folder defaults, password
 * viewing and the group picker. The UsersTest fixture writes two groups and three accounts, then
 * loads the form. Its helpers select a list item by login, read back the listed logins, turn OK's
 * exception into its message and parse a stored line. FakePrompter answers the form's questions
 * from queued values and counts password prompts.
 */
#include "config_env.h"
#include "tests/support/user_field_samples.h"

#include "common/scrambler.h"
#include "common/userfields.h"
#include "lvftpcfg/users.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <filesystem>
#include <set>
#include <variant>

using namespace pellom;

namespace {

// Two groups in the group file's bar-separated layout; later tests expect _Anonymous's rights
// string "0000010000" on a new account and treat Staff as a group whose members get their own
// settings.
const char* kGroups = "_Anonymous|1|1|||0000010000|0|0|1|0|0||10\r\n"
                      "Staff|0|0|||1111111111|0|0|1|0|0||10\r\n";

struct UsersTest : ::testing::Test {
    DataModelEnv env;
    FakePrompter prompter;
    TfrmUsers form;

    void SetUp() override
    {
        // The groups file is written before any account is added; ForgetAdminPassword makes each
        // test start with no administrator password remembered.
        WriteFileAtomic(env.groupsFile, kGroups);
        ForgetAdminPassword();
        Add("carol", [](TUserProfile& u) {
            u.UserGroup = "Staff";
            u.CanRmd = u.CanDele = u.CanExec = true;
            // carol holds a line break in Address and a bar in Greeting, fields the editor must
            // convert on the way in and back on the way out.
            u.Address = "1 Road\r\nTown";
            u.Greeting = "Hi|there";
            u.Text6 = "kept";
            u.Date1 = 45000.5;
            u.AddAlias("/srv/pub", "pub", false, "r--");
        });
        Add("alice", [](TUserProfile&) {});
        Add("Bob", [](TUserProfile&) {});
        // InitEditor runs before LoadUserList here and everywhere else in these tests.
        form.InitEditor();
        form.LoadUserList();
    }
    // Each account gets the password login + "-pw", profile "1" and home "/home/" + login; the
    // lambda can override any of them before the line is appended to the user file.
    void Add(const std::string& login, const std::function<void(TUserProfile&)>& f)
    {
        TUserProfile u;
        u.Login = login;
        u.SetPassword(login + "-pw");
        u.ActiveProfiles = "1";
        u.HomeDir = "/home/" + login;
        f(u);
        u.AppendUser();
    }
    void Select(const std::string& login)
    {
        // Reset to -1 so that a login that isn't listed fails the assertion instead of keeping an
        // earlier selection; that ASSERT returns only from this helper, not from the calling test.
        form.lbUsersIndex = -1;
        for (size_t i = 0; i < form.lbUsers.size(); ++i)
            if (form.lbUsers[i].login == login)
                form.lbUsersIndex = static_cast<int>(i);
        ASSERT_GE(form.lbUsersIndex, 0) << login;
    }
    std::vector<std::string> Listed() const
    {
        std::vector<std::string> v;
        for (const auto& i : form.lbUsers)
            v.push_back(i.login);
        return v;
    }
    // Returns "" when OK succeeds and the exception's message otherwise; callers compare either
    // the whole text or a prefix.
    std::string OkError()
    {
        try {
            form.btnOkClick();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    // Parses the line FindUserLine returns for the login; the tests treat an empty line as a
    // missing account.
    TUserProfile Stored(const std::string& login)
    {
        TUserProfile u;
        u.LoadFromLine(FindUserLine(login));
        return u;
    }
};

} // namespace

TEST(UserStringHelpers, ReplaceRemoveAndWait)
{
    EXPECT_EQ(ReplaceChar("a|b|", '|', '\r'), "a\rb\r");
    EXPECT_EQ(ReplaceChar("", '|', '\r'), "");
    EXPECT_EQ(RemoveChar("abc", 'x'), "abc");
    EXPECT_EQ(RemoveChar("\na\n\nb\n", '\n'), "ab");
    TestApp();
    // No rounds at all: a round would run a posted call.
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    WaitSeconds(0);
    // A negative wait must return at once like a zero wait, without processing events either.
    WaitSeconds(-3);
    EXPECT_FALSE(ran);
}

TEST_F(UsersTest, ListIsSortedAndStopsAtALineThatIsNotHex)
{
    // The sort ignores case: "Bob" sits between "alice" and "carol", where a byte-order sort would
    // put it first.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"alice", "Bob", "carol"}));
    // Appends a line that isn't hex and then a second copy of alice; the list is unchanged, so
    // reading stopped at the bad line and never reached the copy.
    env.WriteUsers(env.UsersText() + "\r\nnot hex\r\n" + FindUserLine("alice") + "\r\n");
    form.LoadUserList();
    EXPECT_EQ(Listed(), (std::vector<std::string>{"alice", "Bob", "carol"}));
}

TEST_F(UsersTest, OkRefusalsStoreNothingAndKeepEditing)
{
    // Every refusal below must leave the user file byte for byte as it was.
    const std::string before = env.UsersText();
    struct Case {
        const char* what;
        bool edit; // edit carol, else a new account
        std::function<void(TfrmUsers&)> change;
        const char* error;
    };
    // Range cases are at the edges: 40000 is above the connection limit of 32000, and
    // 8796093022208 is one more than the largest quota the message allows. Each error is a prefix
    // of the full message.
    const Case cases[] = {
        {"new login that exists", false, [](TfrmUsers& f) { f.edtLogin = "alice"; }, "This user already exists."},
        {"rename onto another login", true, [](TfrmUsers& f) { f.edtLogin = "Bob"; }, "This user already exists."},
        {"empty login", false, [](TfrmUsers& f) { f.edtLogin = ""; }, "Please enter a login name."},
        {"blank login", true, [](TfrmUsers& f) { f.edtLogin = "  "; }, "Please enter a login name."},
        {"login with a bar", false, [](TfrmUsers& f) { f.edtLogin = "a|b"; }, "A login can't hold"},
        {"login with a slash", true, [](TfrmUsers& f) { f.edtLogin = "a/b"; }, "A login can't hold"},
        {"no profile", false, [](TfrmUsers& f) { f.edtProfiles = " "; },
         "The user is not assigned to any Server Profile..."},
        {"home with a bar", true, [](TfrmUsers& f) { f.edtHome = "/a|b"; }, "The user can't be stored: "},
        {"name with a line break", false, [](TfrmUsers& f) { f.edtFullname = "A\nB"; }, "The user can't be stored: "},
        {"new account without a password", false, [](TfrmUsers& f) { f.edtPassword.clear(); },
         "Please enter a password for this user."},
        {"password emptied", true, [](TfrmUsers& f) { f.edtPassword.clear(); },
         "Please enter a password for this user."},
        {"profiles emptied on an account that named some", true, [](TfrmUsers& f) { f.edtProfiles.clear(); },
         "The user is not assigned to any Server Profile..."},
        // A number's typing error must not become 0, which is unlimited.
        {"quota with a thousands separator", true, [](TfrmUsers& f) { f.edtQuota = "1,000"; },
         "Quota (MB, 0 = unlimited): please type a whole number from 0 to 8796093022207."},
        {"quota with a letter O", false, [](TfrmUsers& f) { f.edtQuota = "5O"; }, "Quota (MB, 0 = unlimited): "},
        {"quota too long for a number", true, [](TfrmUsers& f) { f.edtQuota = "99999999999999999999"; },
         "Quota (MB, 0 = unlimited): "},
        {"quota past the byte counters", true, [](TfrmUsers& f) { f.edtQuota = "8796093022208"; },
         "Quota (MB, 0 = unlimited): "},
        {"speed with a unit", false, [](TfrmUsers& f) { f.edtSpeed = "12k"; },
         "Speed limit (bytes/s, 0 = unlimited): please type a whole number from 0 to 2147483647."},
        {"negative speed", true, [](TfrmUsers& f) { f.edtSpeed = "-5"; }, "Speed limit (bytes/s, 0 = unlimited): "},
        {"empty speed", true, [](TfrmUsers& f) { f.edtSpeed = ""; }, "Speed limit (bytes/s, 0 = unlimited): "},
        {"connections past the range", true, [](TfrmUsers& f) { f.edtMaxClientConn = "40000"; },
         "Connections of this user: please type a whole number from 0 to 32000."},
        // The user file drops blanks at a field's ends: a blank password
        // would be stored as none at all.
        {"password of one blank", false, [](TfrmUsers& f) { f.edtPassword = " "; },
         "Please enter a password for this user."},
        {"password of blanks and tabs", true, [](TfrmUsers& f) { f.edtPassword = " \t "; },
         "Please enter a password for this user."},
        {"password of no-break spaces", false, [](TfrmUsers& f) { f.edtPassword = "\xC2\xA0\xE3\x80\x80"; },
         "Please enter a password for this user."},
        {"password ending in a blank", true, [](TfrmUsers& f) { f.edtPassword = "pw "; },
         "The user can't be stored: Password may not begin or end with a blank"},
        {"login with a control byte first", false, [](TfrmUsers& f) { f.edtLogin = "\x01bob"; },
         "The user can't be stored: Login may not contain control characters."},
        {"login with DEL last", true, [](TfrmUsers& f) { f.edtLogin = "bob\x7F"; },
         "The user can't be stored: Login may not contain control characters."},
        {"login with a C1 control", false, [](TfrmUsers& f) { f.edtLogin = "b\xC2\x85ob"; },
         "The user can't be stored: Login may not contain control characters."},
        {"login with a line separator", false, [](TfrmUsers& f) { f.edtLogin = "bob\xE2\x80\xA8"; },
         "The user can't be stored: Login may not contain control characters."},
        {"login with an overlong slash", false, [](TfrmUsers& f) { f.edtLogin = "a\xC0\xAFb"; },
         "The user can't be stored: Login must be UTF-8 text."},
        {"login past a folder name", false, [](TfrmUsers& f) { f.edtLogin = std::string(256, 'a'); },
         "The user can't be stored: Login may be at most 255 bytes long."},
        {"phone with a tab", true, [](TfrmUsers& f) { f.edtPhone = "555\t1"; },
         "The user can't be stored: Phone may not contain control characters."},
        {"name in Latin-1", false, [](TfrmUsers& f) { f.edtFullname = "J\xFCrgen"; },
         "The user can't be stored: Full name must be UTF-8 text."},
        {"full name of 10 000 characters", true, [](TfrmUsers& f) { f.edtFullname = std::string(10000, 'x'); },
         "The user can't be stored: Full name may be at most 1024 bytes long."},
        {"empty home", false, [](TfrmUsers& f) { f.edtHome = " "; },
         "The user can't be stored: Home folder may not be empty"},
    };
    // A new-account case first fills a valid login, profile and password, so only the case's own
    // change is wrong.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.edit) {
            Select("carol");
            form.btnEditClick();
        } else {
            form.btnNewClick();
            form.edtLogin = "newbie";
            form.edtProfiles = "1";
            form.edtPassword = "newbie-pw";
        }
        c.change(form);
        // rfind(prefix, 0) == 0 means the message starts with the case's text; the "" from a
        // successful OK fails this check.
        EXPECT_EQ(OkError().rfind(c.error, 0), 0u);
        // A refused OK keeps the form in edit mode, and Cancel then ends the edit so the next case
        // starts fresh.
        EXPECT_TRUE(form.Editing());
        EXPECT_EQ(env.UsersText(), before);
        EXPECT_EQ(Listed(), (std::vector<std::string>{"alice", "Bob", "carol"}));
        form.btnCancelClick();
    }
}

TEST_F(UsersTest, EditAndOkWithoutChangesKeepsTheStoredLine)
{
    // Edit followed by OK with nothing changed must write back exactly this line.
    const std::string carol = FindUserLine("carol");
    Select("carol");
    form.btnEditClick();
    EXPECT_EQ(form.pnlActivity, "  Editing User...");
    // The editor shows the decoded password, the address's stored CR LF as "\n", and the
    // greeting's bar as a line break.
    EXPECT_EQ(form.edtPassword, "carol-pw");
    EXPECT_EQ(form.edtAddress, "1 Road\nTown");
    EXPECT_EQ(form.memGreetings, "Hi\nthere");
    ASSERT_EQ(form.lvAliases.size(), 1u);
    EXPECT_EQ(form.lvAliases[0].rights, "r--");
    EXPECT_TRUE(form.tabVisible[TfrmUsers::pgRights]); // Staff is a per-user group
    ASSERT_EQ(OkError(), "");
    EXPECT_FALSE(form.Editing());
    EXPECT_EQ(FindUserLine("carol"), carol);

    // An account for every profile (an empty list) saves as it is, and so
    // do numbers typed back as they were.
    Add("everyone", [](TUserProfile& u) {
        // An empty profile list, which the later check says means every profile, and a quota of
        // 1000 to be typed back in with blanks around it.
        u.UserGroup = "Staff";
        u.ActiveProfiles = "";
        u.Quota = 1000;
    });
    const std::string everyone = FindUserLine("everyone");
    form.LoadUserList();
    Select("everyone");
    form.btnEditClick();
    EXPECT_EQ(form.edtProfiles, "");
    form.edtQuota = " 1000 ";
    ASSERT_EQ(OkError(), "");
    // The blanks around " 1000 " are ignored, so the stored line is unchanged.
    EXPECT_EQ(FindUserLine("everyone"), everyone);
}

// Every field of the account table has its control (the record's dates and
// field 6 pass through, the aliases have their list): what Edit shows of a
// stored field, typed into another account, is stored by OK.
TEST_F(UsersTest, EveryFieldHasAControlThatShowsAndStoresIt)
{
    // The set proves that each control key names a known field and that no key occurs twice, since
    // insert's second is false for a duplicate.
    std::set<std::string> controlled;
    for (const TUserControl& c : UserEditorControls())
        EXPECT_TRUE(FindUserField(c.key) && controlled.insert(c.key).second) << c.key;
    for (const TUserField& f : UserFields()) {
        // The pass-through kinds must have no control; every other field must have exactly one.
        const bool passesThrough = f.kind == TUserFieldKind::Date || f.kind == TUserFieldKind::Aliases ||
                                   std::string(f.key) == "Text6";
        EXPECT_EQ(controlled.count(f.key), passesThrough ? 0u : 1u) << f.key;
    }

    TUserProfile base;
    base.Login = "dora";
    base.SetPassword("dora-pw");
    base.ActiveProfiles = "1";
    base.HomeDir = "/home/dora";
    base.UserGroup = "Staff";
    base.Quota = 100;
    base.MaxConnections = 10;
    // Removes the user file so the given account is the only one, writes it, reloads the form and
    // opens that account for editing.
    auto editOnly = [&](const TUserProfile& u) {
        std::filesystem::remove(env.usersFile);
        u.AppendUser();
        form.InitEditor();
        form.LoadUserList();
        Select(u.Login);
        form.btnEditClick();
    };
    for (const TUserControl& c : UserEditorControls()) {
        SCOPED_TRACE(c.key);
        const TUserField& f = *FindUserField(c.key);
        TUserProfile changed = base;
        // Only field f of the copy gets a sample value; everything else stays as in base.
        SetSampleField(changed, f);
        editOnly(changed);
        // Captures what the control shows, as text or as a check state, through the pointer to
        // member held in the variant.
        const std::variant<std::string, bool> shown = std::visit(
            [&](auto control) -> std::variant<std::string, bool> { return form.*control; }, c.control);
        // OK with no change must store the changed account exactly as it was written.
        ASSERT_EQ(OkError(), "");
        EXPECT_TRUE(Stored(changed.Login) == changed);

        // Then base is opened and the captured value is typed into the same control; std::get<T>
        // picks the variant alternative that matches the control's type.
        editOnly(base);
        std::visit(
            [&](auto control) {
                using T = std::remove_reference_t<decltype(form.*control)>;
                form.*control = std::get<T>(shown);
            },
            c.control);
        ASSERT_EQ(OkError(), "");
        // Comparing the field's text first points to the field that differs; the whole record is
        // compared after it.
        EXPECT_EQ(UserFieldText(Stored(changed.Login), f), UserFieldText(changed, f));
        EXPECT_TRUE(Stored(changed.Login) == changed);
    }
}

// Another program writing the user file meanwhile: the web administration
// (UpdateUser, AppendUser, as its user form does) or a second configuration
// program (its own editor). Their accounts stay; a change to the account
// being edited is never written over; a login taken meanwhile stays theirs.
TEST_F(UsersTest, AnotherWritersChangesAreKeptOrRefusedNeverWrittenOver)
{
    // Stands in for the web administration: it reads the stored line, changes the full name and
    // writes it with UpdateUser.
    auto webAdminRenames = [](const std::string& login, const std::string& fullname) {
        TUserProfile u;
        u.LoadFromLine(FindUserLine(login));
        u.Fullname = fullname;
        ASSERT_TRUE(UpdateUser(login, &u));
    };
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        const char* error; // nullptr: stored
    };
    const Case cases[] = {
        {"the web administration adds an account", [&] { Add("dave", [](TUserProfile&) {}); }, nullptr},
        {"the web administration changes another account", [&] { webAdminRenames("Bob", "Robert"); }, nullptr},
        {"the web administration changes this account", [&] { webAdminRenames("alice", "Alice by web"); },
         "The user \"alice\" was changed or removed by another program since it was opened here."},
        {"another configuration program changes this account",
         [&] {
             TfrmUsers other;
             other.InitEditor();
             other.LoadUserList();
             for (size_t i = 0; i < other.lbUsers.size(); ++i)
                 if (other.lbUsers[i].login == "alice")
                     other.lbUsersIndex = int(i);
             other.btnEditClick();
             other.edtFullname = "Alice by the other";
             other.btnOkClick();
         },
         "The user \"alice\" was changed"},
        {"another program removes this account", [&] { DeleteUser("alice"); }, "The user \"alice\" was changed"},
    };
    // Each case opens alice, changes her phone and then lets another writer act before OK.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form.LoadUserList();
        Select("alice");
        form.btnEditClick();
        form.edtPhone = "555-0100";
        c.meanwhile();
        // Taken after the other writer, so a refusal must leave their change in place.
        const std::string after = env.UsersText();
        const std::string error = OkError();
        if (!c.error) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(Stored("alice").Phone, "555-0100");
            // dave comes from the first case and is checked again in the second successful case,
            // so the order of cases matters here.
            EXPECT_FALSE(FindUserLine("dave").empty());
        } else {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_TRUE(form.Editing());
            EXPECT_EQ(env.UsersText(), after); // theirs, untouched
            form.btnCancelClick();
        }
        // The removal case deletes alice; she is added back so that a later Select of her still
        // finds a line.
        if (FindUserLine("alice").empty())
            Add("alice", [](TUserProfile&) {});
    }
    EXPECT_EQ(Stored("Bob").Fullname, "Robert");

    // A new login another program took meanwhile stays theirs.
    form.btnNewClick();
    form.edtLogin = "erin";
    form.edtProfiles = "1";
    form.edtPassword = "erin-pw";
    // erin is added after the form's fields are filled, so only the check that OK runs can catch
    // the clash.
    Add("erin", [](TUserProfile& u) { u.Fullname = "Theirs"; });
    EXPECT_EQ(OkError(), "This user already exists.");
    EXPECT_EQ(Stored("erin").Fullname, "Theirs");
}

TEST_F(UsersTest, RenameMovesTheListItemAndReplacesTheLine)
{
    Select("alice");
    form.btnEditClick();
    // Renaming to "zed" moves the item to the end of the sorted list, and the selection follows it
    // to index 2.
    form.edtLogin = "zed";
    form.edtFullname = "Zed";
    ASSERT_EQ(OkError(), "");
    EXPECT_EQ(Listed(), (std::vector<std::string>{"Bob", "carol", "zed"}));
    EXPECT_EQ(form.lbUsersIndex, 2);
    EXPECT_TRUE(FindUserLine("alice").empty());
    EXPECT_EQ(Stored("zed").Fullname, "Zed");
    // The password carries over to the renamed line.
    EXPECT_EQ(Stored("zed").GetPassword(), "alice-pw");
}

TEST_F(UsersTest, NewAccountStartsFromFixedDefaultsNotTheLastOneShown)
{
    // A shown and cancelled carol comes first, so a new account that copied the last one shown
    // would get her group, aliases and rights.
    Select("carol");
    form.btnEditClick();
    form.btnCancelClick();
    form.btnNewClick();
    EXPECT_EQ(form.edtLogin, "");
    EXPECT_EQ(form.edtHome, "%%BaseDir%%/%%User%%");
    EXPECT_EQ(form.cbxGroups, "_Anonymous");
    EXPECT_TRUE(form.lvAliases.empty());
    EXPECT_TRUE(form.cbxCanRead && form.cbxCanWrite && form.cbxCanMkd && form.cbxMultiple);
    EXPECT_FALSE(form.cbxCanRmd || form.cbxCanDele || form.cbxCanExec || form.cbxHidden || form.cbxSystem);
    // _Anonymous is controlled by its group: the Login page only.
    for (int p = TfrmUsers::pgRights; p < TfrmUsers::pgCount; ++p)
        EXPECT_FALSE(form.tabVisible[static_cast<size_t>(p)]);
    form.edtLogin = "dave";
    form.edtProfiles = "1,2";
    form.edtPassword = "pw";
    ASSERT_EQ(OkError(), "");
    TUserProfile d = Stored("dave");
    EXPECT_EQ(d.Text6, "");
    EXPECT_EQ(d.Date1, 0);
    EXPECT_EQ(d.Address, "");
    EXPECT_EQ(d.AliasCount(), 0);
    // 10 connections is the default of a new account, not a copy of another account's value.
    EXPECT_EQ(d.MaxConnections, 10);
    EXPECT_EQ(d.GetPassword(), "pw");
    // Rights as its controlling group grants them, not the boxes it can't see.
    EXPECT_EQ(d.RightsToString(), "0000010000");
    EXPECT_TRUE(d.AllowMultipleLogin);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"alice", "Bob", "carol", "dave"}));
}

TEST_F(UsersTest, DuplicateCopiesSettingsUnderANewLogin)
{
    Select("carol");
    // Duplicate fills the editor from carol but with a placeholder login, no password and no login
    // being edited.
    form.btnDuplicateClick();
    EXPECT_EQ(form.edtLogin, "<New User>");
    EXPECT_EQ(form.edtPassword, "");
    // With no login being edited, OK stores the copy as a new account and doesn't replace carol's
    // line.
    EXPECT_EQ(form.EditingLogin(), "");
    form.edtLogin = "carol2";
    // The copy takes no password from the original, and none is no password.
    EXPECT_EQ(OkError(), "Please enter a password for this user.");
    EXPECT_TRUE(FindUserLine("carol2").empty());
    form.edtPassword = "carol2-pw";
    ASSERT_EQ(OkError(), "");
    TUserProfile c2 = Stored("carol2");
    EXPECT_TRUE(c2.CanRmd && c2.CanExec);
    EXPECT_EQ(c2.AliasCount(), 1);
    EXPECT_EQ(c2.UserGroup, "Staff");
    EXPECT_EQ(Stored("carol").GetPassword(), "carol-pw"); // the original is untouched
}

TEST_F(UsersTest, RemoveAsksAndDeletesOnlyThatLine)
{
    Select("Bob");
    // The first queued answer is No, so Bob must stay; the question text is checked exactly.
    prompter.yesNo = {false};
    form.btnRemoveClick();
    EXPECT_EQ(prompter.asked.back(), "Are you sure you want to remove this user: \"Bob\" ?");
    EXPECT_FALSE(FindUserLine("Bob").empty());
    prompter.yesNo = {true};
    form.btnRemoveClick();
    EXPECT_TRUE(FindUserLine("Bob").empty());
    EXPECT_FALSE(FindUserLine("alice").empty());
    EXPECT_FALSE(FindUserLine("carol").empty());
    EXPECT_EQ(Listed(), (std::vector<std::string>{"alice", "carol"}));

    // DeleteUser never matches without regard to case, and a line that is
    // not hex text stops it before anything is written.
    DeleteUser("ALICE");
    EXPECT_FALSE(FindUserLine("alice").empty());
    // Prepends a line that isn't hex text, which DeleteUser must reject before it writes anything.
    env.WriteUsers("zz\r\n" + env.UsersText());
    const std::string before = env.UsersText();
    EXPECT_THROW(DeleteUser("alice"), EConvertError);
    EXPECT_EQ(env.UsersText(), before);
}

TEST_F(UsersTest, HomeFolderFollowsTheLoginOnlyForANewAccountAtTheDefault)
{
    // Profile 1's default folder is set and saved, and the form is initialised again so it reads
    // the new value.
    TFtpOptionsObject p1;
    p1.LoadOptions(1);
    p1.DefaultDirectory = "/srv/ftp";
    p1.SaveOptions(1);
    form.InitEditor();
    form.LoadUserList();
    form.btnNewClick();
    form.edtHome = "/srv/ftp";
    form.edtLogin = "eve";
    // Leaving the login field adds the login to a home at the default folder; leaving it a second
    // time doesn't add it again.
    form.edtLoginExit();
    EXPECT_EQ(form.edtHome, "/srv/ftp/eve");
    form.edtLoginExit();
    EXPECT_EQ(form.edtHome, "/srv/ftp/eve");
    form.btnCancelClick();
    Select("alice");
    form.btnEditClick();
    // For an existing account, leaving the login field leaves the home folder as it is.
    form.edtHome = "/srv/ftp";
    form.edtLoginExit();
    EXPECT_EQ(form.edtHome, "/srv/ftp");
}

TEST_F(UsersTest, ShowingThePasswordNeedsTheAdministratorPassword)
{
    // No administrator password: no prompt.
    TFtpOptionsObject p1;
    // With an empty administrator password the password is shown without a prompt; the second
    // click hides it again.
    p1.LoadOptions(1);
    p1.SetAdminPassword("");
    p1.SaveOptions(1);
    form.InitEditor();
    form.btnViewPassClick();
    EXPECT_TRUE(form.passwordVisible);
    EXPECT_EQ(prompter.passwordPrompts, 0);
    form.btnViewPassClick();

    p1.SetAdminPassword("Admin");
    p1.SaveOptions(1);
    // Forgotten before each try so a wrong answer can't be held over; after "Admin" is accepted,
    // hiding and showing again asks nothing, which makes two prompts in all.
    ForgetAdminPassword();
    form.InitEditor();
    prompter.passwords = {"wrong"};
    form.btnViewPassClick();
    EXPECT_FALSE(form.passwordVisible);
    ForgetAdminPassword();
    prompter.passwords = {"Admin"};
    form.btnViewPassClick();
    EXPECT_TRUE(form.passwordVisible);
    form.btnViewPassClick();
    form.btnViewPassClick();
    EXPECT_TRUE(form.passwordVisible);
    EXPECT_EQ(prompter.passwordPrompts, 2);
}

TEST_F(UsersTest, GroupAndProfilePickersFillTheirFields)
{
    form.btnNewClick();
    // Replaces the group dialog: it checks only Staff and reports the dialog as accepted.
    prompter.groupsPicker = [](TfrmSelUserGroups& f) {
        for (auto& item : f.clbGroups)
            item.checked = item.name == "Staff";
        return true;
    };
    form.btnSelectGrpsClick();
    EXPECT_EQ(form.cbxGroups, "Staff");
    EXPECT_TRUE(form.tabVisible[TfrmUsers::pgAliases]);
    // With no group checked the form falls back to _Anonymous and hides the aliases page again.
    prompter.groupsPicker = [](TfrmSelUserGroups& f) {
        for (auto& item : f.clbGroups)
            item.checked = false;
        return true;
    };
    form.btnSelectGrpsClick();
    EXPECT_EQ(form.cbxGroups, "_Anonymous");
    EXPECT_FALSE(form.tabVisible[TfrmUsers::pgAliases]);
}
