// The folder-sharing tool: which links Apply writes and removes, the
// window's enabled states, and the real server following the links.
#include "tools_env.h"

#include "lvftpcfg/widgets/dxfcheckbox.h"
#include "platform/shelllink.h"
#include "tools/dirlend/dirlend.h"
#include "tools/dirlend/dirlendview.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Two profiles, Main and Second, each with its own users and anonymous base folders. Four users
// differ in ActiveProfiles and groups, and every one of them reaches the data folder through an
// alias.
struct DirlendTest : ::testing::Test {
    DataModelEnv env;
    std::string shared;

    DirlendTest()
    {
        toolstest::App();
        // The shared folder lies inside the data folder every user and both groups reach by alias,
        // so it is reachable from every tree.
        shared = env.dir.path + "/data/Pub";
        fs::create_directories(shared);
        // Writes go through to the fixture's settings file; the profile folders themselves are not
        // created here.
        pellom::IniFile ini = env.Ini();
        ini.WriteString("General", "NumServers", "2");
        for (int n : {1, 2}) {
            const std::string sec = "FTP_" + std::to_string(n);
            ini.WriteString(sec, "Servername", n == 1 ? "Main" : "Second");
            ini.WriteString(sec, "DefaultDirectory", Users(n));
            ini.WriteString(sec, "AnonymousDirectory", Anon(n));
        }
        // The shared folder lies in every tree: through the accounts' own
        // alias, and through their groups' (an active group's aliases take
        // the place of the member's).
        const std::string data = Data() + "*data*0*r--";
        // Both group rows carry the same data alias text.
        WriteFileAtomic(env.groupsFile, "_Anonymous|1|1|||0000010000|0|0|1|0|0|" + data + "|10\r\n" +
                                            "Staff|0|1|||1111111111|500|0|1|0|0|" + data + "|10\r\n");
        // Alice serves profile 2 only. Bob serves 1 and 3, and no profile 3 exists. Carol's empty
        // list means every profile. Dave serves 1 and 2 and names Guests, a group not in the
        // groups file, besides Staff.
        AddUser("alice", "2", "");
        AddUser("bob", "1,3", "");
        AddUser("carol", "", "");
        AddUser("dave", "1,2", "Guests;Staff");
    }
    std::string Users(int n) const { return env.dir.path + "/users" + std::to_string(n); }
    std::string Anon(int n) const { return env.dir.path + "/anon" + std::to_string(n); }
    std::string Home(int n, const std::string& login) const { return Users(n) + "/" + login; }
    std::string Data() const { return env.dir.path + "/data"; }
    void AddUser(const std::string& login, const std::string& profiles, const std::string& groups) const
    {
        TUserProfile u;
        u.Login = login;
        u.SetPassword("secret");
        // Expanded per profile; for profile 1 alice's home becomes Home(1, "alice").
        u.HomeDir = "%%basedir%%/%%User%%";
        u.Fullname = login + " Example";
        u.ActiveProfiles = profiles;
        u.UserGroup = groups;
        u.CanRead = true;
        // A read-only alias named data onto the folder that holds Pub.
        u.AddAlias(Data(), "data", false, "r--");
        u.AppendUser();
    }
    // A profile of -1 leaves none chosen. Otherwise the index is set and the change handler fired,
    // as the window's combo box would do. Index 0 is all profiles.
    std::unique_ptr<TDirlend> Open(int profile, const std::string& folder = {})
    {
        auto d = std::make_unique<TDirlend>(env.server, folder.empty() ? shared : folder);
        d->FormCreate();
        if (profile >= 0) {
            d->edtFTPProfileIndex = profile;
            d->edtFTPProfileChange();
        }
        return d;
    }
    // True only for a Pub.lnk whose target is the shared folder; a link to anywhere else does not
    // count.
    bool LinkIn(const std::string& folder) const
    {
        const std::string path = folder + "/Pub.lnk";
        if (!fs::exists(path))
            return false;
        return ReadShellLinkFile(path).Target() == shared;
    }
    // Plants a Pub.lnk pointing elsewhere, which Apply must neither remove nor overwrite.
    void ForeignLink(const std::string& folder) const
    {
        fs::create_directories(folder);
        fs::create_directories(env.dir.path + "/elsewhere");
        WriteShellLinkFile(folder + "/Pub.lnk", MakeShellLink(env.dir.path + "/elsewhere"));
    }
    bool IsForeign(const std::string& folder) const
    {
        return ReadShellLinkFile(folder + "/Pub.lnk").Target() == env.dir.path + "/elsewhere";
    }
};

TEST_F(DirlendTest, StartShowsTheShareNameAndProfilesAndKeepsEverythingOffUntilAProfileIsChosen)
{
    struct Case {
        std::string folder, share;
    } cases[] = {{"/srv/data/Pub", "Pub"}, {"/srv/data/Pub/", "Pub"}, {"/", ""}};
    for (const Case& c : cases) {
        TDirlend d(env.server, c.folder);
        d.FormCreate();
        EXPECT_EQ(d.edtShareAs, c.share) << c.folder;
    }
    auto d = Open(-1);
    // Entry 0 stands for all profiles, so index n picks profile n.
    EXPECT_EQ(d->edtFTPProfileItems, (std::vector<std::string>{"<ALL PROFILES>", "Main", "Second"}));
    EXPECT_EQ(d->Groups(), (std::vector<std::string>{"_Anonymous", "Staff"}));
    EXPECT_FALSE(d->btnApplyEnabled || d->boxesEnabled || d->btnSpecifyEnabled);

    d->edtFTPProfileIndex = 2;
    d->edtFTPProfileChange();
    EXPECT_TRUE(d->btnApplyEnabled && d->boxesEnabled && d->btnSpecifyEnabled);
    // An empty share name turns every control off again, as if no profile were chosen.
    d->edtShareAs.clear();
    d->edtShareAsChange();
    EXPECT_FALSE(d->btnApplyEnabled || d->boxesEnabled || d->btnSpecifyEnabled);

    // At most one of authenticated and specified.
    d->edtShareAs = "Pub";
    d->edtShareAsChange();
    d->cbxAuthenticated = true;
    d->cbxAuthenticatedClick();
    d->cbxSpecified = true;
    d->cbxSpecifiedClick();
    // Checking one of the two boxes clears the other.
    EXPECT_FALSE(d->cbxAuthenticated);
    d->cbxAuthenticated = true;
    d->cbxAuthenticatedClick();
    EXPECT_FALSE(d->cbxSpecified);
    // Nothing here touches the server's folders.
    EXPECT_FALSE(fs::exists(Users(2)) || fs::exists(Anon(2)));
}

TEST_F(DirlendTest, AuthenticatedLinksGoToTheUsersOfTheProfileAndUncheckingRemovesOnlyOurLinks)
{
    auto d = Open(2);
    d->cbxAuthenticated = true;
    d->cbxAuthenticatedClick();
    d->btnApplyClick();
    // Profile 2's folder; an empty list means every profile; 1,3 is not 2.
    const std::map<std::string, bool> expected = {{"alice", true}, {"bob", false}, {"carol", true}, {"dave", true}};
    for (const auto& [login, has] : expected)
        EXPECT_EQ(LinkIn(Home(2, login)), has) << login;
    // Profile 1's tree is not touched, and Apply disables itself until something changes.
    EXPECT_FALSE(fs::exists(Users(1)));
    EXPECT_FALSE(d->btnApplyEnabled);
    EXPECT_EQ(ReadShellLinkFile(Home(2, "alice") + "/Pub.lnk").Name, "Pub");

    // Carol meanwhile has a Pub.lnk of her own, and dave a plain file of that name.
    ForeignLink(Home(2, "carol"));
    std::ofstream(Home(2, "dave") + "/Pub.lnk") << "not a link";
    // Unchecking and applying removes only links that point at the shared folder; carol's foreign
    // link and dave's plain file stay.
    d->cbxAuthenticated = false;
    d->cbxAuthenticatedClick();
    d->btnApplyClick();
    EXPECT_FALSE(fs::exists(Home(2, "alice") + "/Pub.lnk"));
    EXPECT_TRUE(IsForeign(Home(2, "carol")));
    EXPECT_TRUE(fs::exists(Home(2, "dave") + "/Pub.lnk"));

    // Checking again leaves the foreign files as they are and says so.
    d->cbxAuthenticated = true;
    d->cbxAuthenticatedClick();
    d->btnApplyClick();
    EXPECT_TRUE(IsForeign(Home(2, "carol")));
    // Both files that already held the name are listed, in this order, and left untouched.
    EXPECT_EQ(d->Skipped(), (std::vector<std::string>{Home(2, "carol") + "/Pub.lnk", Home(2, "dave") + "/Pub.lnk"}));
    EXPECT_TRUE(LinkIn(Home(2, "alice")));
}

TEST_F(DirlendTest, AnonymousLinkGoesToTheChosenProfilesAnonymousFolders)
{
    struct Case {
        int profile;
        bool sameFolder;
        std::vector<int> folders;
    } cases[] = {{2, false, {2}}, {0, false, {1, 2}}, {0, true, {1}}};
    for (const Case& c : cases) {
        fs::remove_all(Anon(1));
        fs::remove_all(Anon(2));
        // Changed before Open, which reads the profile's folders.
        env.Ini().WriteString("FTP_2", "AnonymousDirectory", c.sameFolder ? Anon(1) : Anon(2));
        auto d = Open(c.profile);
        d->cbxAnonymous = true;
        d->cbxAnonymousClick();
        d->btnApplyClick();
        for (int n : {1, 2}) {
            const bool want = std::find(c.folders.begin(), c.folders.end(), n) != c.folders.end();
            EXPECT_EQ(LinkIn(Anon(n)), want) << "profile " << c.profile << " folder " << n;
        }
        EXPECT_TRUE(d->Skipped().empty());
        d->cbxAnonymous = false;
        d->cbxAnonymousClick();
        d->btnApplyClick();
        // Unchecking and applying removes the links again from every folder.
        EXPECT_FALSE(LinkIn(Anon(1)) || LinkIn(Anon(2)));
    }
}

TEST_F(DirlendTest, NoLinkLeadsOutOfTheTreeItsUserCanReach)
{
    // Profile 2 serves alice, carol and dave; the anonymous folder reaches
    // the data folder through its group's alias.
    const std::string outside = env.dir.path + "/other/Pub";
    const std::string inAlices = Home(2, "alice") + "/Pub";
    struct Case {
        std::string folder;
        std::vector<std::string> linked;      // homes (logins) and "anon" that get the link
        std::vector<std::string> unreachable; // as Apply names them
    } cases[] = {
        {shared, {"alice", "carol", "dave", "anon"}, {}},
        {outside, {}, {"anonymous (" + Anon(2) + ")", "alice", "carol", "dave"}},
        {inAlices, {"alice"}, {"anonymous (" + Anon(2) + ")", "carol", "dave"}},
    };
    for (const Case& c : cases) {
        // Both trees are cleared before the folder is created, so in the last case alice's home is
        // recreated as the share.
        fs::remove_all(Users(2));
        fs::remove_all(Anon(2));
        fs::create_directories(c.folder);
        auto d = Open(2, c.folder);
        d->cbxAnonymous = d->cbxAuthenticated = true;
        d->cbxAuthenticatedClick();
        d->btnApplyClick();
        for (const std::string who : {"alice", "carol", "dave", "anon"}) {
            const std::string link = (who == "anon" ? Anon(2) : Home(2, who)) + "/Pub.lnk";
            const bool want = std::find(c.linked.begin(), c.linked.end(), who) != c.linked.end();
            EXPECT_EQ(fs::exists(link), want) << c.folder << ": " << who;
        }
        EXPECT_EQ(d->Unreachable(), c.unreachable) << c.folder;
    }
}

TEST_F(DirlendTest, FoldersMadeByRootBelongToTheOwnerOfTheTree)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    fs::create_directories(Users(2));
    // The tree belongs to uid 4242 and gid 4343; the home and link Apply creates must take that
    // owner rather than root.
    ASSERT_EQ(::chown(Users(2).c_str(), 4242, 4343), 0);
    auto d = Open(2);
    d->cbxAuthenticated = true;
    d->cbxAuthenticatedClick();
    d->btnApplyClick();
    for (const std::string& path : {Home(2, "alice"), Home(2, "alice") + "/Pub.lnk"}) {
        struct stat st { };
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 4242u) << path;
        EXPECT_EQ(st.st_gid, 4343u) << path;
    }
}

TEST_F(DirlendTest, AllProfilesGivesEachUserTheLinkInEveryHomeOfTheirProfiles)
{
    auto d = Open(0);
    d->cbxAuthenticated = true;
    d->cbxAuthenticatedClick();
    d->btnApplyClick();
    const std::map<std::string, std::pair<bool, bool>> expected = {
        {"alice", {false, true}}, {"bob", {true, false}}, {"carol", {true, true}}, {"dave", {true, true}}};
    for (const auto& [login, has] : expected) {
        EXPECT_EQ(LinkIn(Home(1, login)), has.first) << login;
        EXPECT_EQ(LinkIn(Home(2, login)), has.second) << login;
    }
}

TEST_F(DirlendTest, SpecifiedUsersComeFromThePickerByLoginAndGroup)
{
    auto d = Open(2);
    d->cbxSpecified = true;
    d->cbxSpecifiedClick();
    EXPECT_TRUE(d->btnSpecifyEnabled);
    d->btnSpecifyClick();
    std::vector<std::string> rows;
    for (const auto& r : d->SelectUsers.lbUsers)
        rows.push_back(r.text);
    // Profile 2's users only, shown as "login  [full name]"; bob is not among them.
    EXPECT_EQ(rows,
              (std::vector<std::string>{"alice  [alice Example]", "carol  [carol Example]", "dave  [dave Example]"}));
    // A group shows its members (dave is in two groups).
    d->SelectUsers.cbxGroupIndex = 2; // Staff
    d->btnSpecifyClick();
    ASSERT_EQ(d->SelectUsers.lbUsers.size(), 1u);
    EXPECT_EQ(d->SelectUsers.lbUsers[0].login, "dave");
    // Back to every user, all ticked, then carol, the second row, unticked.
    d->SelectUsers.cbxGroupIndex = 0;
    d->btnSpecifyClick();
    d->SelectUsers.SelectAll();
    d->SelectUsers.lbUsers[1].checked = false; // carol
    // Editing the share name doesn't reload the users; the ticks stay.
    d->edtShareAs = "Pub";
    d->edtShareAsChange();
    d->btnApplyClick();
    EXPECT_TRUE(LinkIn(Home(2, "alice")));
    // An unticked user's home is not even created.
    EXPECT_FALSE(fs::exists(Home(2, "carol")));
    EXPECT_TRUE(LinkIn(Home(2, "dave")));

    // Specified unchecked: the ticked users lose the link.
    d->SelectUsers.SelectNone();
    // Only alice is ticked; the box is then unchecked and applied.
    d->SelectUsers.lbUsers[0].checked = true; // alice
    d->cbxSpecified = false;
    d->cbxSpecifiedClick();
    d->btnApplyClick();
    EXPECT_FALSE(LinkIn(Home(2, "alice")));
    EXPECT_FALSE(LinkIn(Home(2, "dave"))); // with both unchecked, every user of the profile
}

TEST_F(DirlendTest, PickerWithAllProfilesChosenFirstListsEveryUser)
{
    auto d = Open(0); // no single profile was ever chosen
    d->cbxSpecified = true;
    d->cbxSpecifiedClick();
    d->btnSpecifyClick();
    // With all profiles chosen first, the picker lists all four users, bob included.
    ASSERT_EQ(d->SelectUsers.lbUsers.size(), 4u);
    for (auto& r : d->SelectUsers.lbUsers)
        r.checked = r.login == "alice" || r.login == "bob";
    d->btnApplyClick();
    // Each ticked user gets the link in the homes of the profiles they serve.
    EXPECT_TRUE(LinkIn(Home(2, "alice")));
    EXPECT_TRUE(LinkIn(Home(1, "bob")));
    EXPECT_FALSE(fs::exists(Home(1, "alice")) || fs::exists(Home(2, "bob")));
    EXPECT_FALSE(fs::exists(Home(1, "carol")) || fs::exists(Home(2, "carol")));
}

TEST_F(DirlendTest, UsersAreLoadedOncePerProfileChoice)
{
    auto d = Open(2);
    // Users() holds every user of the file, not just those serving the profile, with homes
    // expanded for the chosen profile.
    ASSERT_EQ(d->Users().size(), 4u);
    // Erin is added to the file; editing the share name must not reload, so the count stays at 4.
    AddUser("erin", "2", "");
    d->edtShareAs = "Pub2";
    d->edtShareAsChange();
    EXPECT_EQ(d->Users().size(), 4u);
    d->edtFTPProfileIndex = 1;
    d->edtFTPProfileChange();
    // Choosing a profile reloads, so erin appears and alice's home now uses profile 1's base.
    EXPECT_EQ(d->Users().size(), 5u);
    EXPECT_EQ(d->Users()[0].HomeDir, Home(1, "alice"));
}

TEST_F(DirlendTest, ShareNamesThatLeaveTheFolderAreRefused)
{
    // Path separators of both kinds, "..", any ".." inside a name, a blank, and control characters
    // each make Apply throw.
    for (const std::string name : {"../Pub", "a/b", "a\\b", "..", "x..y", " ", "a\nb", "a\x7f", "a\tb"}) {
        auto d = Open(2);
        d->edtShareAs = name;
        d->edtShareAsChange();
        d->cbxAnonymous = true;
        d->cbxAnonymousClick();
        EXPECT_THROW(d->btnApplyClick(), std::runtime_error) << name;
    }
    // None of the refused names wrote a link or made a folder.
    EXPECT_FALSE(fs::exists(Anon(2)));
    EXPECT_FALSE(fs::exists(env.dir.path + "/Pub.lnk"));
    // Inner spaces and single dots are accepted.
    EXPECT_TRUE(IsValidShareName("Pub share.1"));
}

TEST_F(DirlendTest, AMissingUserFileIsAnError)
{
    fs::remove(env.usersFile);
    auto d = Open(-1);
    d->edtFTPProfileIndex = 1;
    // Choosing a profile loads the users, so a missing user file throws here.
    EXPECT_THROW(d->edtFTPProfileChange(), std::runtime_error);

    // In the window: the error is shown and the picker stays closed.
    auto all = Open(0);
    TDirlendWindow w(*all);
    std::vector<QString> errors;
    w.ShowError = [&](const QString& t) { errors.push_back(t); };
    // With all profiles chosen, the picker needs the user file. The window reports the error once
    // through ShowError and keeps the picker closed.
    w.btnSpecify->click();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(w.SelectUsers->isVisible());
}

TEST_F(DirlendTest, WindowFollowsTheLogicAndIsPictured)
{
    auto d = Open(-1);
    TDirlendWindow w(*d);
    std::vector<QString> errors;
    w.ShowError = [&](const QString& t) { errors.push_back(t); };
    w.show();
    EXPECT_EQ(w.windowTitle(), "Pellom Folder Sharing");
    EXPECT_EQ(w.edtShareAs->text(), "Pub");
    EXPECT_FALSE(w.btnApply->isEnabled());
    EXPECT_FALSE(w.cbxAnonymous->isEnabled());
    // Index 2 of the combo box is profile 2, which enables Apply and the boxes.
    w.edtFTPProfile->setCurrentIndex(2);
    EXPECT_TRUE(w.btnApply->isEnabled());
    EXPECT_TRUE(w.cbxAnonymous->isEnabled());
    // Setting the state alone does not run the handler, so clicked is emitted as a user's click
    // would.
    w.cbxAnonymous->SetChecked(true);
    emit w.cbxAnonymous->clicked();
    w.cbxSpecified->SetChecked(true);
    emit w.cbxSpecified->clicked();
    w.btnSpecify->click();
    // Profile 2's three users: alice, carol and dave.
    EXPECT_EQ(w.SelectUsers->lbUsers->count(), 3);
    w.SelectUsers->lbUsers->item(0)->setCheckState(Qt::Checked);
    // Lets queued events run so the tick reaches the picker before the pictures and Apply.
    toolstest::App().processEvents();
    if (const char* dir = std::getenv("PELLOM_SHOTS")) {
        w.grab().save(QString(dir) + "/dirlend.png");
        w.SelectUsers->grab().save(QString(dir) + "/dirlend-select-users.png");
    }
    w.SelectUsers->accept();
    w.btnApply->click();
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(LinkIn(Anon(2)));
    EXPECT_TRUE(LinkIn(Home(2, "alice")));
    // Dave was not ticked, so specified users gives him no link.
    EXPECT_FALSE(LinkIn(Home(2, "dave")));
    EXPECT_FALSE(w.btnApply->isEnabled());

    // textEdited is emitted by hand because setText does not emit it. The refused name must reach
    // the user as an error mentioning "..".
    w.edtShareAs->setText("../x");
    emit w.edtShareAs->textEdited("../x");
    w.btnApply->click();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains(".."));
}

} // namespace

namespace {

// What ftplib sees of a share: for each login, the LIST of its root and the
// names inside "Pub" after a CWD there.
const char* kFtpScript = R"PY(
import ftplib, json, sys
port = int(sys.argv[1])
out = {}
for user, password in (("anonymous", "guest@example.org"), ("alice", "secret"), ("bob", "secret")):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=20)
    f.login(user, password)
    lines = []
    f.retrlines("LIST", lines.append)
    entry = {"list": lines}
    try:
        f.cwd("Pub")
        entry["pwd"] = f.pwd()
        entry["inside"] = f.nlst()
    except ftplib.all_errors as e:
        entry["error"] = str(e)
    f.quit()
    out[user] = entry
print(json.dumps(out))
)PY";

TEST(DirlendServer, TheServerFollowsEveryWrittenLink)
{
    toolstest::App();
    DataModelEnv env;
    const int ftpPort = toolstest::FreePort();
    // The anonymous root holds the share, and the accounts reach it through their anon alias.
    const std::string users = env.dir.path + "/ftproot/users", anon = env.dir.path + "/ftproot/anonymous";
    // The shared folder lies in the anonymous tree, which the accounts reach
    // through an alias: the server follows links only into a user's roots.
    const std::string shared = anon + "/files/Pub";
    fs::create_directories(shared);
    std::ofstream(shared + "/hello.txt") << "hello\n";
    pellom::IniFile ini = env.Ini();
    // A single profile on a free loopback port, remote administration off and anonymous logins on.
    // Both flags are set so nothing is converted when the server starts.
    ini.WriteStrings({{"GeneralRegistry", "EventToFile", "1"},
                      {"General", "NumServers", "1"},
                      {"Global", "4.8.0.0-USR", "1"},
                      {"Global", "4.8.0.0-PROF", "1"},
                      {"FTP_1", "Port", std::to_string(ftpPort)},
                      {"FTP_1", "Addr", "127.0.0.1"},
                      {"FTP_1", "AdminAddr", "127.0.0.1"},
                      {"FTP_1", "AdminPort", std::to_string(toolstest::FreePort())},
                      {"FTP_1", "RemoteAdmin", "0"},
                      {"FTP_1", "Anonymous", "1"},
                      {"FTP_1", "DefaultDirectory", users},
                      {"FTP_1", "AnonymousDirectory", anon},
                      {"FTP_1", "Servername", "Main"}});
    // The anonymous group has no alias; the anonymous user's own root already holds the share.
    WriteFileAtomic(env.groupsFile, "_Anonymous|1|1|||0000010000|0|0|1|0|0||10\r\n");
    for (const std::string login : {"alice", "bob", "carol"}) {
        TUserProfile u;
        u.Login = login;
        u.SetPassword("secret");
        u.HomeDir = "%%basedir%%/%%User%%";
        u.Fullname = login;
        // Carol serves only profile 2, which this setup does not have, so she gets no link.
        u.ActiveProfiles = login == "carol" ? "2" : "";
        u.CanRead = true;
        u.AllowMultipleLogin = true;
        u.MaxConnections = 10;
        u.AddAlias(anon, "anon", false, "r--");
        u.AppendUser();
        // Each home exists before Apply writes into it.
        fs::create_directories(users + "/" + login);
    }

    TDirlend d(env.server, shared);
    d.FormCreate();
    d.edtFTPProfileIndex = 1;
    d.edtFTPProfileChange();
    d.cbxAnonymous = true;
    d.cbxAnonymousClick();
    d.cbxAuthenticated = true;
    d.cbxAuthenticatedClick();
    // Writes Pub.lnk into the anonymous root and into the homes of alice and bob.
    d.btnApplyClick();
    for (const std::string& folder : {anon, users + "/alice", users + "/bob"})
        ASSERT_TRUE(fs::exists(folder + "/Pub.lnk")) << folder;
    EXPECT_FALSE(fs::exists(users + "/carol/Pub.lnk"));

    // The real server is started on these settings. Its output is attached to failures for
    // diagnosis.
    toolstest::LiveServer server(env);
    ASSERT_TRUE(server.WaitReady()) << server.Output();
    QProcess py;
    // The script gets the FTP port as its only argument and prints one JSON object keyed by login.
    py.start("python3", {"-c", kFtpScript, QString::number(ftpPort)});
    ASSERT_TRUE(py.waitForFinished(120000));
    const QByteArray out = py.readAllStandardOutput();
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString() << server.Output();
    const QJsonObject all = QJsonDocument::fromJson(out).object();
    for (const QString user : {"anonymous", "alice", "bob"}) {
        const QJsonObject e = all.value(user).toObject();
        bool listed = false;
        // The link must be listed as a folder: the line starts with 'd' and ends in " Pub", or
        // shows the " Pub->" form.
        for (const QJsonValue& line : e.value("list").toArray())
            listed = listed || (line.toString().startsWith('d') &&
                                (line.toString().endsWith(" Pub") || line.toString().contains(" Pub->")));
        EXPECT_TRUE(listed) << user.toStdString() << ": " << out.toStdString();
        EXPECT_EQ(e.value("error").toString(), "") << user.toStdString();
        // After CWD into Pub, the working directory is reported under /Pub, not under the link's
        // target, and the shared file is listed inside.
        EXPECT_TRUE(e.value("pwd").toString().startsWith("/Pub")) << user.toStdString();
        EXPECT_TRUE(e.value("inside").toArray().contains(QJsonValue("hello.txt"))) << out.toStdString();
    }
}

} // namespace
