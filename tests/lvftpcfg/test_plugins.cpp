/*
 * Tests for the plug-in list page and the data files written by the configuration program.
 * PluginPageTest drives a TfrmPlugins page over the list file of profile 2 and reads the file back
 * after each action. Each change is written to the file when it is made, so leaving the page must
 * write nothing. Other tests check that a list that failed to load is left as it was, and that two
 * pages editing the same file keep each other's entries. When run as root, they also check that
 * new files and folders under the server folder go to that folder's owner.
 */
#include "config_env.h"
#include "tests/support/temp_folder.h"

#include "lvftpcfg/mainflags.h"
#include "lvftpcfg/plugins.h"
#include "platform/atomicfile.h"
#include "common/eventrules.h"
#include "common/serverutils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// The page and listFile both refer to profile 2. SetUp clears the global ServerDataChanged so that
// a test can see whether an action set it.
struct PluginPageTest : ::testing::Test {
    DataModelEnv env;
    FakePrompter prompter;
    TfrmPlugins page;
    std::string listFile;

    void SetUp() override
    {
        listFile = env.server + "/Data/Plugins_lst_2.dat";
        ServerDataChanged = false;
    }
    void Write(const std::string& s) { WriteFileAtomic(listFile, s); }
    std::string Read() const { return ReadWholeFile(listFile).value_or("<none>"); }
    // Runs the OK handler and returns its exception message, or an empty string on success, so
    // that cases can compare the start of the message.
    std::string OkError()
    {
        try {
            page.btnOkClick();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    // Row names in the order the list box shows them, taken from the page rather than from the
    // file.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> n;
        for (const auto& r : page.lbPlugins)
            n.push_back(r.name);
        return n;
    }
};

// Bar-separated lines. As the checks on the second entry show, the fields are the inactive flag,
// number, name, hook type, library and procedure. A blank line sits between the first two entries,
// and the second path is quoted because it holds a space.
const char* kThree = "0|4|Audit|0|/opt/p/audit.so|OnLogin\r\n"
                     "\r\n"
                     "1|7|Mirror|3|\"/opt/p dir/mirror.so\"|AfterGet\r\n"
                     "0|9|Last|16|/opt/p/last.so|Any\r\n";

} // namespace

TEST_F(PluginPageTest, ListLoadsBlankLinesAwayAndQuotesOffAndSavesTheSameEntries)
{
    Write(kThree);
    page.InitPage(2);
    ASSERT_EQ(page.LoadError, "");
    // The blank line yields no row, and the quotes around Mirror's path are removed on load.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Audit", "Mirror", "Last"}));
    TPluginItem& m = page.List()->GetItem(1);
    EXPECT_TRUE(m.Inactive);
    EXPECT_EQ(m.Number, 7);
    EXPECT_EQ(m.HookType, 3);
    EXPECT_EQ(m.DllFile, "/opt/p dir/mirror.so");
    // Leaving the page writes nothing: every change was written when made.
    page.SavePluginPage();
    // The file still equals kThree byte for byte, blank line and quotes included.
    EXPECT_EQ(Read(), kThree);
    // Profile 2's list only: nothing else was created.
    EXPECT_FALSE(std::filesystem::exists(env.server + "/Data/Plugins_lst_1.dat"));
}

TEST_F(PluginPageTest, NewPluginWithQuotedPathIsWrittenAsTypedAndReadBackBare)
{
    page.InitPage(2);
    // A new entry starts with a placeholder name, and the list is disabled while the edit panel is
    // open.
    page.btnNewClick();
    EXPECT_EQ(page.edName, "<New Plugin>");
    EXPECT_FALSE(page.lbPluginsEnabled);
    page.edName = "Zip";
    page.cbxPluginType = 5;
    // The quoted path is stored with its quotes; a fresh TPlugins load returns it without them.
    page.edDLLFile = "\"/opt/my plugins/zip.so\"";
    page.edProcName = "AfterPut";
    EXPECT_EQ(OkError(), "");
    EXPECT_TRUE(ServerDataChanged);
    // A new entry is written with inactive flag 0 and number 0.
    EXPECT_EQ(Read(), "0|0|Zip|5|\"/opt/my plugins/zip.so\"|AfterPut\r\n");
    EXPECT_TRUE(page.lbPluginsEnabled);
    EXPECT_FALSE(page.pnlEditsVisible);
    // A separate load of the file, independent of the page, to check what was stored.
    TPlugins again(2, env.server + "/");
    ASSERT_EQ(again.Count(), 1);
    EXPECT_EQ(again.GetItem(0).DllFile, "/opt/my plugins/zip.so");
}

TEST_F(PluginPageTest, OkRefusesWhatTheLineCantHoldAndStoresNothing)
{
    Write(kThree);
    page.InitPage(2);
    const std::string before = Read();
    struct Case {
        const char* what;
        std::function<void(TfrmPlugins&)> edit;
        const char* error; // start of the message
    };
    // Each case makes one field invalid: no type (-1), or a bar or line break that would break the
    // bar-separated line. Only the start of each message is compared.
    const Case cases[] = {
        {"no type", [](TfrmPlugins& p) { p.cbxPluginType = -1; }, "Please provide the Plugin Type property."},
        {"bar in name", [](TfrmPlugins& p) { p.edName = "a|b"; }, "The plug-in name"},
        {"line break in path", [](TfrmPlugins& p) { p.edDLLFile = "/x\n/y"; }, "The plug-in library"},
        {"bar in procedure", [](TfrmPlugins& p) { p.edProcName = "P|1"; }, "The plug-in procedure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round edits the first row; the cancel at the end of the round closes the panel for
        // the next case.
        page.lbPluginsIndex = 0;
        page.btnEditClick();
        c.edit(page);
        // rfind from position 0 succeeds only when the message starts with the expected text.
        EXPECT_EQ(OkError().rfind(c.error, 0), 0u);
        EXPECT_TRUE(page.pnlEditsVisible); // still editing
        EXPECT_EQ(page.List()->GetItem(0).Name, "Audit");
        EXPECT_EQ(Read(), before);
        page.btnCancelClick();
    }
    // No refused OK marks the server data as changed.
    EXPECT_FALSE(ServerDataChanged);
}

TEST_F(PluginPageTest, ListThatFailedToLoadIsNeverWrittenOver)
{
    // The number field "x" is not a number, so loading fails even though the second line is valid.
    const std::string bad = "0|x|Broken|0|/a.so|P\r\n0|1|Fine|0|/b.so|P\r\n";
    Write(bad);
    page.InitPage(2);
    EXPECT_NE(page.LoadError, "");
    // After a failed load, the list is empty and New is disabled. Clicking New opens no editor,
    // and leaving the page keeps the file as it was.
    EXPECT_TRUE(page.lbPlugins.empty());
    EXPECT_FALSE(page.btnNewEnabled);
    page.btnNewClick();
    EXPECT_FALSE(page.pnlEditsVisible);
    page.SavePluginPage();
    EXPECT_EQ(Read(), bad);
    // Loading the same file directly throws EPluginListError.
    EXPECT_THROW(TPlugins(2, env.server + "/"), EPluginListError);
}

TEST_F(PluginPageTest, RemoveAsksThenReloadsAndSelectsTheNeighbour)
{
    Write(kThree);
    page.InitPage(2);
    page.lbPluginsIndex = 2;
    page.lbPluginsClick();
    // The first answer is No. The question names the selected plug-in, and ServerDataChanged is
    // already true, yet nothing is removed.
    prompter.yesNo = {false};
    page.btnRemoveClick();
    EXPECT_EQ(prompter.asked.back(), "Are you sure you want to remove the Plugin \"Last\" ?");
    EXPECT_TRUE(ServerDataChanged); // set before the question
    EXPECT_EQ(Names().size(), 3u);

    prompter.yesNo = {true};
    page.btnRemoveClick();
    // After a removal the list is reloaded. Index 2 is past the end of two rows, so the last row,
    // 1, is selected.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Audit", "Mirror"}));
    EXPECT_EQ(page.lbPluginsIndex, 1); // past the end: the last row
    page.lbPluginsIndex = 0;
    // Removing row 0 of two keeps index 0, the neighbour that moved up; removing the only row left
    // gives index -1.
    prompter.yesNo = {true, true};
    page.btnRemoveClick();
    EXPECT_EQ(page.lbPluginsIndex, 0);
    page.btnRemoveClick();
    EXPECT_EQ(page.lbPluginsIndex, -1);
    EXPECT_EQ(Read(), ""); // an empty list writes an empty file
}

TEST_F(PluginPageTest, MovingSwapsNeighboursAndDoesNothingAtTheEnds)
{
    Write(kThree);
    page.InitPage(2);
    // The test relies on each write giving the file a new inode. An unchanged inode therefore
    // shows that none of the three moves at the ends wrote the file.
    const auto inode = testsupport::InodeOf(listFile);
    page.lbPluginsIndex = 0;
    page.SpeedButton1Click(); // first row up
    page.lbPluginsIndex = 2;
    page.SpeedButton2Click(); // last row down
    // Index -1 means no selection; moving then does nothing either.
    page.lbPluginsIndex = -1;
    page.SpeedButton2Click();
    EXPECT_EQ(testsupport::InodeOf(listFile), inode); // nothing written

    page.lbPluginsIndex = 0;
    // Moving row 0 down swaps it with row 1, and the selection follows to index 1.
    page.SpeedButton2Click();
    EXPECT_EQ(Names(), (std::vector<std::string>{"Mirror", "Audit", "Last"}));
    EXPECT_EQ(page.lbPluginsIndex, 1);
    page.lbPluginsIndex = 2;
    page.SpeedButton1Click();
    EXPECT_EQ(Names(), (std::vector<std::string>{"Mirror", "Last", "Audit"}));
    // The rewrite drops the blank line and writes Mirror's path without quotes.
    EXPECT_EQ(Read(), "1|7|Mirror|3|/opt/p dir/mirror.so|AfterGet\r\n"
                      "0|9|Last|16|/opt/p/last.so|Any\r\n"
                      "0|4|Audit|0|/opt/p/audit.so|OnLogin\r\n");
}

// LvFTPCfg run by root in an installed server folder: the rule and plug-in
// files it creates there go to the folder's owner, the service user that
// reads them; a file that exists keeps its owner.
TEST(DataFilesOfRoot, NewFilesTakeTheFolderOwnerAndTheServiceUserReadsThem)
{
    // chown and setuid need root, so the test is skipped for other users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root creates files for another user";
    // A fixed non-root uid, also used as the gid, that plays the service user.
    constexpr uid_t kService = 65534;
    DataModelEnv env;
    // The service user can reach the folder; Data/ is its own.
    for (const std::string& p : {env.dir.path, env.server, env.server + "/Data"})
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    // Data/ belongs to the service user; this is the owner that new files in it must take.
    ASSERT_EQ(::chown((env.server + "/Data").c_str(), kService, kService), 0);
    const std::string kept = env.server + "/Data/Events_2.dat";
    // Written as root with mode 0600 before the rule is set, so this file already exists when
    // profile 2's properties are saved later and must stay root's.
    pellom::WriteFileAtomic(kept, "[Properties]\r\n", 0600); // root's, before the rule
    // Until the empty path below resets it, files created under this server folder take the owner
    // of their folder.
    SetNewFilesTakeFolderOwner(env.server + "/");

    // Profile 1 creates Events_lst_1, Events_1 and Plugins_lst_1. Profile 2's properties go into
    // the existing Events_2.dat.
    TEvents events(1, env.server + "/");
    events.Add().Name = "On upload";
    events.SaveList();
    events.SMTPServer = "mail.example.org";
    events.SaveProperties();
    TPlugins plugins(1, env.server + "/");
    plugins.LoadList();
    plugins.SaveList();
    TEvents(2, env.server + "/").SaveProperties();
    SetNewFilesTakeFolderOwner("");

    const auto ownerOf = [](const std::string& f) {
        struct stat st { };
        EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
        return st.st_uid;
    };
    EXPECT_EQ(ownerOf(kept), 0u);
    for (const char* name : {"Events_lst_1.dat", "Events_1.dat", "Plugins_lst_1.dat"}) {
        const std::string f = env.server + "/Data/" + name;
        SCOPED_TRACE(name);
        EXPECT_EQ(ownerOf(f), kService);
        // A child process drops to the service uid and opens the file for reading. Exit 2 means
        // the uid drop failed, and exit 1 means the open failed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(kService) != 0 || ::setuid(kService) != 0)
                ::_exit(2);
            const int fd = ::open(f.c_str(), O_RDONLY);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service user can't read it";
    }
}

// The folders made on the way take the same rule: the users' main folder,
// ftproot/users, ftproot/anonymous (made by loading the options), Help and
// a folder anonymous users may write to; the service user can then make
// home folders there. A folder outside the server folder, and one that
// exists, keep their owner.
TEST(DataFilesOfRoot, NewFoldersTakeTheFolderOwnerAndTheServiceUserWritesInThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root creates folders for another user";
    constexpr uid_t kService = 65534;
    DataModelEnv env;
    for (const std::string& p : {env.dir.path, env.server})
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    ASSERT_EQ(::chown(env.server.c_str(), kService, kService), 0);
    // ftproot is removed so that loading the options has to create it again.
    fs::remove_all(env.server + "/ftproot");
    SetNewFilesTakeFolderOwner(env.server + "/");
    TFtpOptionsObject options;
    options.LoadOptions(1); // makes the default folders
    ASSERT_TRUE(CreateFolders(env.server + "/Help"));
    // Creates two folders below ftproot/anonymous at once; both must take the service owner.
    ASSERT_TRUE(ForceDirectoriesEx(env.server + "/ftproot/anonymous/incoming/new", true));
    // This path is outside the server folder, so these folders must stay root's.
    ASSERT_TRUE(CreateFolders(env.dir.path + "/outside/deep"));
    SetNewFilesTakeFolderOwner("");

    const auto ownerOf = [](const std::string& f) {
        struct stat st { };
        EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
        return st.st_uid;
    };
    for (const char* folder : {"ftproot", "ftproot/users", "ftproot/anonymous", "ftproot/anonymous/incoming",
                               "ftproot/anonymous/incoming/new", "Help"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(ownerOf(env.server + "/" + folder), kService);
    }
    EXPECT_EQ(ownerOf(env.server + "/Data"), 0u); // was there before
    EXPECT_EQ(ownerOf(env.dir.path + "/outside"), 0u);
    EXPECT_EQ(ownerOf(env.dir.path + "/outside/deep"), 0u);

    // The server, running as the service user, makes a home folder there.
    const std::string home = env.server + "/ftproot/users/newcomer";
    // As in the file test, a child running as the service uid must be able to mkdir in
    // ftproot/users; exit 2 again means the uid drop failed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kService) != 0 || ::setuid(kService) != 0)
            ::_exit(2);
        ::_exit(::mkdir(home.c_str(), 0755) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service user can't make a home folder";
}

// Two writers of a plug-in list: a second configuration program's page.
// Its entries stay, also when this page is left; an edit of an entry it
// changed meanwhile is refused and its version kept.
TEST_F(PluginPageTest, AnotherPagesEntriesStayAndItsChangesAreNotWrittenOver)
{
    // Selects the row whose name matches, then runs the click handler that loads that row into the
    // edits.
    auto select = [](TfrmPlugins& p, const std::string& name) {
        for (size_t i = 0; i < p.lbPlugins.size(); ++i)
            if (p.lbPlugins[i].name == name)
                p.lbPluginsIndex = int(i);
        p.lbPluginsClick();
    };
    Write(kThree);
    page.InitPage(2);
    // A second page on the same file stands for another program; it adds "Theirs" after this page
    // has loaded.
    TfrmPlugins other;
    other.InitPage(2);
    other.btnNewClick();
    other.edName = "Theirs";
    other.cbxPluginType = 1;
    other.btnOkClick();

    select(page, "Audit");
    page.btnEditClick();
    page.edProcName = "OnLogin2";
    // Editing Audit still succeeds. The other page's addition does not conflict with it, and the
    // file ends up holding both changes, with Theirs as the fourth entry.
    EXPECT_EQ(OkError(), "");
    page.SavePluginPage(); // leaving writes nothing over
    TPlugins now(2, env.server + "/");
    ASSERT_EQ(now.Count(), 4);
    EXPECT_EQ(now.GetItem(0).ProcName, "OnLogin2");
    EXPECT_EQ(now.GetItem(3).Name, "Theirs");

    // Both pages reload and both start editing Mirror, but the other page saves first.
    page.InitPage(2);
    other.InitPage(2);
    select(page, "Mirror");
    page.btnEditClick();
    page.edName = "Ours";
    select(other, "Mirror");
    other.btnEditClick();
    other.edName = "Theirs too";
    other.btnOkClick();
    const std::string theirs = Read();
    // This page's OK is refused with the conflict message, and the file keeps the other page's
    // version.
    EXPECT_EQ(OkError().rfind("The plug-in entry was changed or removed by another program", 0), 0u);
    EXPECT_EQ(Read(), theirs);
    page.btnCancelClick();
    // After cancel, the list shows the file's entries, including the other page's rename and
    // addition.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Audit", "Theirs too", "Last", "Theirs"}));
}
