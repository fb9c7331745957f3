/*
 * Tests for the alias-name filter, the alias editor, the server-profile and user-group check
 * lists, and the remembered admin password check. Each test sets up a DataModelEnv for files and
 * settings and a FakePrompter whose callbacks stand in for a user filling the dialog. The test
 * then calls the free function that shows the dialog. It checks both the return value and the
 * in/out arguments. The callbacks get the form itself, so a test can read what the form was loaded
 * with and also change what it returns.
 */
#include "config_env.h"

#include "common/groups.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;
namespace fs = std::filesystem;

TEST(AliasName, FilterKeepsOnlyNameCharacters)
{
    // Each case pairs typed input with what the filter keeps. Spaces, slashes, colons, quotes,
    // control bytes and the characters *+<=>?| are dropped, while the listed punctuation survives.
    // The two bytes of the UTF-8 letter are dropped as well, so the last case keeps only "caf".
    const struct {
        std::string typed, kept;
    } cases[] = {
        {"Public", "Public"},         {"my files", "myfiles"}, {"a\\b/c:d", "abcd"},
        {"\"q'u`o", "quo"},           {"*+<=>?|", ""},         {"!#$%&(),-.;[]^_{}~@", "!#$%&(),-.;[]^_{}~@"},
        {"tab\there\x01", "tabhere"}, {"caf\xC3\xA9", "caf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilterAliasName(c.typed), c.kept) << c.typed;

    // edtAliasChange returns true when it had to rewrite the field. It returns false on a second
    // call, because the name is then already filtered.
    TfrmAliases form;
    form.edtAlias = "ok name";
    EXPECT_TRUE(form.edtAliasChange());
    EXPECT_EQ(form.edtAlias, "okname");
    EXPECT_FALSE(form.edtAliasChange());
}

TEST(AliasEditor, ConfirmsOnlyExistingTargets)
{
    DataModelEnv env;
    FakePrompter p;
    // A real folder and a real file give two existing targets; a missing path and the empty path
    // must both be refused.
    fs::create_directories(env.dir.path + "/pub");
    const std::string file = env.dir.path + "/readme.txt";
    pellom::WriteFileAtomic(file, "x");

    struct Case {
        std::string link;
        bool accepted;
        bool folder;
    };
    for (const Case& c :
         {Case{env.dir.path + "/pub", true, true}, Case{env.dir.path + "/pub/", true, true}, Case{file, true, false},
          Case{env.dir.path + "/nothing", false, false}, Case{"", false, false}}) {
        SCOPED_TRACE(c.link);
        // The fake dialog sets the target and runs the alias field's enter handler. The expected
        // names show that this handler takes the alias from the last path element, even when the
        // path ends in a slash. Clearing write turns rights "rwd" into "r-d".
        p.aliasForm = [&](TfrmAliases& f) {
            f.edtLinkedTo = c.link;
            f.edtAliasEnter();
            f.cbxWrite = false;
            return true;
        };
        // Starting values that differ from every expected result show whether EditAlias wrote its
        // out parameters.
        std::string link = "old", name = "Old", rights = "rwd";
        bool isFolder = false;
        if (c.accepted) {
            EXPECT_TRUE(EditAlias(link, name, rights, isFolder));
            EXPECT_EQ(link, c.link);
            EXPECT_EQ(name, c.folder ? "pub" : "readme.txt");
            EXPECT_EQ(rights, "r-d");
            EXPECT_EQ(isFolder, c.folder);
        } else {
            // A refused target throws with exactly this message and must leave link, name and
            // rights untouched.
            try {
                EditAlias(link, name, rights, isFolder);
                ADD_FAILURE() << "accepted a missing target";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "File or Folder does not exist!");
            }
            EXPECT_EQ(link + name + rights, "oldOldrwd");
        }
    }

    // Cancel leaves everything as it was.
    p.aliasForm = [](TfrmAliases& f) {
        f.edtLinkedTo = "/";
        return false;
    };
    std::string link = "a", name = "b", rights = "r--";
    bool isFolder = true;
    EXPECT_FALSE(EditAlias(link, name, rights, isFolder));
    EXPECT_EQ(link + name + rights, "abr--");
}

TEST(AliasEditor, RefusesNamesThatAreNoEntry)
{
    DataModelEnv env;
    FakePrompter p;
    fs::create_directories(env.dir.path + "/pub");
    // Only "..." and "pub" are accepted as names. Empty, "." and ".." throw and leave link and
    // alias as they were.
    for (const char* name : {"", ".", "..", "...", "pub"}) {
        SCOPED_TRACE(name);
        const bool entry = std::string(name) == "..." || std::string(name) == "pub";
        p.aliasForm = [&](TfrmAliases& f) {
            f.edtLinkedTo = env.dir.path + "/pub";
            f.edtAlias = name;
            return true;
        };
        std::string link = "old", alias = "Old", rights = "rwd";
        bool isFolder = false;
        if (entry) {
            EXPECT_TRUE(EditAlias(link, alias, rights, isFolder));
            EXPECT_EQ(alias, name);
        } else {
            EXPECT_THROW(EditAlias(link, alias, rights, isFolder), std::runtime_error);
            EXPECT_EQ(link + alias, "oldOld");
        }
    }
}

TEST(AliasEditor, BrowsingSetsLinkAndName)
{
    FakePrompter p;
    TfrmAliases form;
    // Load takes link, name and rights; rights "r" checks read and leaves write unchecked.
    form.Load("", "", "r");
    EXPECT_TRUE(form.cbxRead);
    EXPECT_FALSE(form.cbxWrite);
    // Browsing for a folder stores the link as returned, trailing slash included. The alias is the
    // filtered last element, so "My Music" becomes "MyMusic".
    p.folder = "/srv/ftp/My Music/";
    form.SpeedButton1Click();
    EXPECT_EQ(form.edtLinkedTo, "/srv/ftp/My Music/");
    EXPECT_EQ(form.edtAlias, "MyMusic");
    p.file = std::nullopt; // cancelled: nothing changes
    form.SpeedButton2Click();
    EXPECT_EQ(form.edtAlias, "MyMusic");
}

TEST(ProfilePicker, ChecksCurrentProfilesAndReturnsTheChecked)
{
    DataModelEnv env;
    FakePrompter p;
    env.Ini().WriteString("General", "NumServers", "3");
    env.Ini().WriteString("FTP_2", "Servername", "Second");
    env.Ini().WriteString("FTP_2", "Addr", "10.0.0.2");

    std::vector<TfrmSelProfiles::Item> seen;
    p.profilesForm = [&](TfrmSelProfiles& f) { seen = f.clbProfiles; };
    // The spaced list "1, 3" checks rows 1 and 3, and the result comes back without the space.
    EXPECT_EQ(SelectServerProfiles("1, 3"), "1,3");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].checked);
    EXPECT_FALSE(seen[1].checked);
    EXPECT_TRUE(seen[2].checked);
    EXPECT_EQ(seen[1].text, "Second (10.0.0.2)");

    // Unchecking every row yields an empty string rather than a list.
    p.profilesForm = [](TfrmSelProfiles& f) {
        for (auto& i : f.clbProfiles)
            i.checked = false;
    };
    EXPECT_EQ(SelectServerProfiles("1,2,3"), "");
}

TEST(GroupPicker, ChecksNamesWithoutRegardToCase)
{
    DataModelEnv env;
    FakePrompter p;
    // Two group lines with CRLF endings, stored in lower and mixed case as "zeta" and "Alpha".
    pellom::WriteFileAtomic(env.groupsFile, "zeta|0|1|||0000011100|0|0|1|0|0||10\r\n"
                                            "Alpha|0|0|||0000011100|0|0|1|0|0||10\r\n");
    // "ZETA" must match "zeta" regardless of case, and "nobody" matches no group, so it is missing
    // from the result. Rows come out as _Anonymous, then Alpha, then zeta, not in file order, and
    // the returned name uses the stored case "zeta".
    std::vector<std::string> names = {"ZETA", "nobody"};
    std::vector<TfrmSelUserGroups::Item> seen;
    p.groupsPicker = [&](TfrmSelUserGroups& f) {
        seen = f.clbGroups;
        f.clbGroups[0].checked = true; // _Anonymous
        return true;
    };
    EXPECT_TRUE(SelectUserGroups(names));
    ASSERT_EQ(seen.size(), 3u); // the built-in group joins the file
    EXPECT_EQ(seen[0].name, "_Anonymous");
    EXPECT_EQ(seen[1].name, "Alpha");
    EXPECT_EQ(seen[2].name, "zeta");
    EXPECT_TRUE(seen[2].checked);
    EXPECT_EQ(names, (std::vector<std::string>{"_Anonymous", "zeta"}));

    // When the picker returns false, the row checked inside it is ignored and names stays as it
    // was.
    p.groupsPicker = [](TfrmSelUserGroups& f) {
        f.clbGroups[1].checked = true;
        return false;
    };
    EXPECT_FALSE(SelectUserGroups(names));
    EXPECT_EQ(names, (std::vector<std::string>{"_Anonymous", "zeta"}));
}

TEST(AdminPasswordPrompt, AsksUntilKnownThenNeverAgain)
{
    DataModelEnv env;
    FakePrompter p;
    // Clears any password remembered by an earlier test, so that the prompt count starts from
    // zero.
    ForgetAdminPassword();
    TFtpOptionsObject o;
    o.SetAdminPassword("Secret");

    // Answers are handed out in order. "secret" fails on case and "Secret" succeeds. The third
    // check then needs no prompt, so "wrong" stays queued.
    p.passwords = {"secret", "Secret", "wrong"};
    EXPECT_FALSE(CheckAdminPassword(o)); // case matters
    EXPECT_TRUE(CheckAdminPassword(o));
    EXPECT_TRUE(CheckAdminPassword(o));
    EXPECT_EQ(p.passwordPrompts, 2);

    // Another password is asked for; a wrong answer is remembered as well.
    o.SetAdminPassword("Other");
    // After the password changes, the next check prompts again and takes the queued "wrong".
    EXPECT_FALSE(CheckAdminPassword(o));
    EXPECT_EQ(p.passwordPrompts, 3);

    ForgetAdminPassword();
    // With an empty admin password, the check passes without asking.
    o.SetAdminPassword("");
    EXPECT_TRUE(CheckAdminPassword(o));
    EXPECT_EQ(p.passwordPrompts, 3);
}
