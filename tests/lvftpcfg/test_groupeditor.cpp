/*
 * Exercises the group editor TfrmGroups against the group file that TUserGroups reads. The tests
 * cover the control for every field, the list's order, removal, the built-in group, name clashes,
 * defaults for new groups, aliases, the check-all buttons and a second editor writing the same
 * file. Before each test the fixture writes kGroupFile and then calls InitEditor and LoadGroupList
 * in that order. Tests pick a row by name with Select and then call the editor's click handlers.
 * OkError turns an exception from OK into its message, so an empty string means the group was
 * stored.
 */
#include "config_env.h"
#include "tests/support/user_field_samples.h"

#include "common/groupfields.h"
#include "common/groups.h"
#include "lvftpcfg/groupeditor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <variant>

using namespace pellom;

namespace {

// Four groups in the file order _Anonymous, Staff, Guests, Bots, with an empty line and a
// spaces-only line between them that the editor must skip.
const char* kGroupFile = "_Anonymous|1|1|||0000010000|0|0|1|0|0||10\r\n"
                         "\r\n"
                         "Staff|0|1|||1111111111|0|0|1|0|0||10\r\n"
                         "   \r\n"
                         "Guests|0|0|||0000011100|0|0|1|0|0||10\r\n"
                         "Bots|0|1|||0000011100|0|0|1|0|0||10\r\n";

struct GroupEditorTest : ::testing::Test {
    DataModelEnv env;
    FakePrompter prompter;
    TfrmGroups form;

    void SetUp() override
    {
        pellom::WriteFileAtomic(env.groupsFile, kGroupFile);
        form.InitEditor();
        form.LoadGroupList();
    }
    // The index is reset to -1 first, so a missing name fails the assertion instead of keeping the
    // previous selection; the ASSERT ends only this helper.
    void Select(const std::string& name)
    {
        form.lbGroupsIndex = -1;
        for (size_t i = 0; i < form.lbGroups.size(); ++i)
            if (form.lbGroups[i].name == name)
                form.lbGroupsIndex = static_cast<int>(i);
        ASSERT_GE(form.lbGroupsIndex, 0) << name;
    }
    // Names in file order, read back through a separate TUserGroups, not the editor's sorted list.
    std::vector<std::string> FileNames() const
    {
        TUserGroups g(env.groupsFile);
        std::vector<std::string> names;
        for (int i = 0; i < g.Count(); ++i)
            names.push_back(g.GetGroup(i).Name);
        return names;
    }
    std::string OkError()
    {
        try {
            form.btnOkClick();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
};

} // namespace

// Every field of the group table has its control (the built-in mark passes
// through, the mode is the authentication type, the aliases have their
// list): what Edit shows of a stored field, typed into another group, is
// stored by OK.
TEST_F(GroupEditorTest, EveryFieldHasAControlThatShowsAndStoresIt)
{
    // Each control's key must name a known group field and appear only once in the control table.
    std::set<std::string> controlled;
    for (const TGroupControl& c : GroupEditorControls())
        EXPECT_TRUE(FindGroupField(c.key) && controlled.insert(c.key).second) << c.key;
    for (const TGroupField& f : GroupFields()) {
        // BuiltIn, Mode and the aliases field have no entry in the control table; every other
        // field has exactly one.
        const bool own = std::string(f.key) == "BuiltIn" || std::string(f.key) == "Mode" ||
                         f.kind == TUserFieldKind::Aliases;
        EXPECT_EQ(controlled.count(f.key), own ? 0u : 1u) << f.key;
    }

    TGroupItem base;
    base.Name = "Team";
    base.MaxConnections = 10;
    // Puts the group's line ahead of the fixture groups, reloads the editor, selects the group and
    // opens Edit.
    auto editOnly = [&](const TGroupItem& g) {
        pellom::WriteFileAtomic(env.groupsFile, TUserGroups::GroupToLine(g) + "\r\n" + kGroupFile);
        form.InitEditor();
        form.LoadGroupList();
        Select(g.Name);
        form.btnEditClick();
    };
    // A missing group yields a default TGroupItem, so the comparison fails instead of
    // dereferencing null.
    auto stored = [&](const std::string& name) {
        const TUserGroups groups(env.groupsFile);
        const TGroupItem* g = groups.FindGroup(name);
        return g ? *g : TGroupItem();
    };
    // Two passes per control: OK on the unchanged sample group must store it as it was, and typing
    // the shown value into the base group must store the same field text and an equal group.
    for (const TGroupControl& c : GroupEditorControls()) {
        SCOPED_TRACE(c.key);
        const TGroupField& f = *FindGroupField(c.key);
        TGroupItem changed = base;
        SetSampleGroupField(changed, f);
        editOnly(changed);
        const std::variant<std::string, bool> shown = std::visit(
            [&](auto control) -> std::variant<std::string, bool> { return form.*control; }, c.control);
        ASSERT_EQ(OkError(), "");
        EXPECT_TRUE(stored(changed.Name) == changed);

        editOnly(base);
        std::visit(
            [&](auto control) {
                using T = std::remove_reference_t<decltype(form.*control)>;
                // T is the member's type, so std::get takes the alternative that was read from
                // that same control.
                form.*control = std::get<T>(shown);
            },
            c.control);
        ASSERT_EQ(OkError(), "");
        EXPECT_EQ(GroupFieldText(stored(changed.Name), f), GroupFieldText(changed, f));
        EXPECT_TRUE(stored(changed.Name) == changed);
    }
}

// Blank and spaces-only lines produce no rows; the list order differs from the file order.
TEST_F(GroupEditorTest, ListShowsGroupsSortedAndNoBlankLines)
{
    std::vector<std::string> names;
    for (const auto& i : form.lbGroups)
        names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"_Anonymous", "Bots", "Guests", "Staff"}));
}

// Rows are chosen by name in the sorted list, while the blank lines sit in the file, so each
// removal must still hit the named group.
TEST_F(GroupEditorTest, RemovalInFileWithBlankLinesRemovesTheChosenGroup)
{
    for (const char* name : {"Guests", "Bots"}) {
        Select(name);
        prompter.yesNo = {true};
        form.btnRemoveClick();
        EXPECT_EQ(prompter.asked.back(), std::string("Are you sure you want to remove this group: \"") + name + "\" ?");
    }
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"_Anonymous", "Staff"}));
    EXPECT_EQ(form.lbGroups.size(), 2u);

    // No keeps the group.
    Select("Staff");
    prompter.yesNo = {false};
    form.btnRemoveClick();
    EXPECT_EQ(FileNames().size(), 2u);
}

// Removing the built-in group throws before any prompt; editing it works with the name disabled,
// and after OK the name edit is enabled again.
TEST_F(GroupEditorTest, BuiltInGroupIsEditableButNotRenamableOrRemovable)
{
    Select("_Anonymous");
    try {
        form.btnRemoveClick();
        ADD_FAILURE() << "built-in group removed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "This is a \"System Group\" and cannot be removed.");
    }
    EXPECT_TRUE(prompter.asked.empty());

    form.btnEditClick();
    EXPECT_FALSE(form.edtNameEnabled);
    EXPECT_EQ(form.pnlActivity, "  Editing Group...");
    form.cbxCanWrite = true;
    form.edtQuota = "250";
    EXPECT_EQ(OkError(), "");
    const TUserGroups saved(env.groupsFile);
    const TGroupItem* g = saved.FindGroup("_Anonymous");
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->BuiltIn);
    EXPECT_TRUE(g->CanWrite);
    EXPECT_EQ(g->Quota, 250);
    EXPECT_TRUE(form.edtNameEnabled); // idle again

    // A name typed past the disabled field still doesn't rename it.
    form.btnEditClick();
    form.edtName = "Visitors";
    EXPECT_NE(OkError(), "");
    EXPECT_TRUE(form.Editing());
    EXPECT_EQ(FileNames()[0], "_Anonymous");
}

// Names compare without regard to case: STAFF and guests clash, and a name containing '|' is
// refused, all without touching the file.
TEST_F(GroupEditorTest, NamesOfOtherGroupsAreRefusedInAnyCase)
{
    const std::string before = *pellom::ReadWholeFile(env.groupsFile);
    // A new group named like an existing one.
    form.btnNewClick();
    form.edtName = "STAFF";
    EXPECT_EQ(OkError(), "This group already exists.");
    EXPECT_TRUE(form.Editing());
    // A rename onto another group.
    form.btnCancelClick();
    Select("Bots");
    form.btnEditClick();
    form.edtName = "guests";
    EXPECT_EQ(OkError(), "This group already exists.");
    // A name the group line can't hold.
    form.edtName = "a|b";
    EXPECT_NE(OkError(), "");
    EXPECT_EQ(*pellom::ReadWholeFile(env.groupsFile), before);

    // Its own name in another case is a rename.
    form.edtName = "BOTS";
    EXPECT_EQ(OkError(), "");
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"_Anonymous", "Staff", "Guests", "BOTS"}));
}

// With group type -1 OK fails, and neither the list nor the in-memory groups gain "Fresh".
TEST_F(GroupEditorTest, InvalidGroupTypeLeavesNoPhantomGroup)
{
    const std::string before = *pellom::ReadWholeFile(env.groupsFile);
    form.btnNewClick();
    form.edtName = "Fresh";
    form.cbxGroups = -1;
    EXPECT_EQ(OkError(), "Invalid Group type");
    EXPECT_EQ(form.lbGroups.size(), 4u);
    EXPECT_EQ(form.Groups().FindGroup("Fresh"), nullptr);
    // A later save writes no phantom either.
    form.btnCancelClick();
    Select("Staff");
    form.btnEditClick();
    // The later save drops the blank lines of the file but writes no "Fresh" line.
    EXPECT_EQ(OkError(), "");
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"_Anonymous", "Staff", "Guests", "Bots"}));
    EXPECT_NE(*pellom::ReadWholeFile(env.groupsFile), before); // blank lines gone, nothing else
}

// A new group starts as type 1 with the aliases page shown; greeting lines are stored joined by
// '|'.
TEST_F(GroupEditorTest, NewGroupGetsItsDefaultsAndPages)
{
    form.btnNewClick();
    EXPECT_EQ(form.pnlActivity, "  New Group...");
    EXPECT_EQ(form.cbxGroups, 1);
    EXPECT_TRUE(form.tabVisible[TfrmGroups::pgAliases]);
    form.edtName = "Uploaders";
    form.memGreetings = "Hello\nthere";
    // A number field's typing error is refused, never stored as 0
    // (unlimited); the editor keeps its state and nothing is written.
    form.edtSpeed = "fast";
    EXPECT_EQ(OkError(), "Speed limit (bytes/s, 0 = unlimited): please type a whole number from 0 to 2147483647.");
    EXPECT_TRUE(form.Editing());
    EXPECT_FALSE(TUserGroups(env.groupsFile).FindGroup("Uploaders"));
    form.edtSpeed = "0";
    EXPECT_EQ(OkError(), "");
    const TUserGroups saved(env.groupsFile);
    const TGroupItem* g = saved.FindGroup("Uploaders");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->BuiltIn);
    EXPECT_EQ(g->Mode, 1);
    EXPECT_TRUE(g->CanRead && g->CanWrite && g->CanMkd);
    EXPECT_FALSE(g->CanRmd || g->CanDele || g->CanZip);
    EXPECT_EQ(g->SpeedLimit, 0);
    EXPECT_EQ(g->MaxConnections, 10);
    EXPECT_EQ(g->Greeting, "Hello|there");

    // A per-user group shows only its first page.
    Select("Guests");
    form.btnEditClick();
    for (int p = TfrmGroups::pgRights; p < TfrmGroups::pgCount; ++p)
        EXPECT_FALSE(form.tabVisible[p]) << p;
    EXPECT_TRUE(form.tabVisible[TfrmGroups::pgAuthentication]);
}

// Duplicating the built-in group enables the name with a placeholder; the stored copy is not
// built-in, and the original stays built-in, making 5 groups.
TEST_F(GroupEditorTest, CopyOfBuiltInGroupCanBeNamed)
{
    Select("_Anonymous");
    form.btnDuplicateClick();
    EXPECT_TRUE(form.edtNameEnabled);
    EXPECT_EQ(form.edtName, "<New Group>");
    form.edtName = "Visitors";
    EXPECT_EQ(OkError(), "");
    TUserGroups g(env.groupsFile);
    ASSERT_TRUE(g.FindGroup("Visitors"));
    EXPECT_FALSE(g.FindGroup("Visitors")->BuiltIn);
    EXPECT_TRUE(g.FindGroup("_Anonymous")->BuiltIn);
    EXPECT_EQ(g.Count(), 5);
}

// prompter.aliasForm fills the alias dialog and returns true for OK; the alias row shows kind and
// rights, but the file is untouched until the group's OK.
TEST_F(GroupEditorTest, AliasesReachTheFileOnlyOnOk)
{
    std::filesystem::create_directories(env.dir.path + "/pub");
    Select("Staff");
    form.btnEditClick();
    prompter.aliasForm = [&](TfrmAliases& f) {
        f.edtLinkedTo = env.dir.path + "/pub";
        f.edtAlias = "Public";
        return true;
    };
    form.btnAliasNewClick();
    ASSERT_EQ(form.lvAliases.size(), 1u);
    EXPECT_EQ(form.lvAliases[0].kind, "<Dir>");
    EXPECT_EQ(form.lvAliases[0].rights, "rwd");
    EXPECT_EQ(TUserGroups(env.groupsFile).FindGroup("Staff")->AliasCount(), 0);

    // Clearing delete in the dialog turns the rights from "rwd" into "rw-".
    prompter.aliasForm = [&](TfrmAliases& f) {
        f.cbxDelete = false;
        f.edtAlias = "Pub";
        return true;
    };
    form.lvAliasesIndex = 0;
    form.btnAliasEditClick();
    EXPECT_EQ(form.lvAliases[0].alias, "Pub");
    EXPECT_EQ(form.lvAliases[0].rights, "rw-");
    EXPECT_EQ(OkError(), "");
    const TUserGroups saved(env.groupsFile);
    const TGroupItem* g = saved.FindGroup("Staff");
    ASSERT_EQ(g->AliasCount(), 1);
    EXPECT_EQ(g->GetAlias(0).Alias, "Pub");

    // Deleting and cancelling stores nothing.
    form.btnEditClick();
    form.lvAliasesIndex = 0;
    form.btnAliasDeleteClick();
    EXPECT_TRUE(form.lvAliases.empty());
    form.btnCancelClick();
    EXPECT_EQ(TUserGroups(env.groupsFile).FindGroup("Staff")->AliasCount(), 1);
}

// BitBtn1 checks the boxes of one rights page and BitBtn4 clears those of another, so each button
// leaves the other page's boxes alone.
TEST_F(GroupEditorTest, CheckAllButtons)
{
    form.btnNewClick();
    form.BitBtn1Click();
    EXPECT_TRUE(form.cbxCanZip && form.cbxCanUnzip && form.cbxCanCopy && form.cbxCanExec && form.cbxCanChangePAss);
    form.BitBtn4Click();
    EXPECT_FALSE(form.cbxCanRead || form.cbxCanWrite || form.cbxCanMkd || form.cbxCanRmd || form.cbxCanDele ||
                 form.cbxMultiple || form.cbxHidden || form.cbxSystem);
    EXPECT_TRUE(form.cbxCanZip); // the other page is left alone
}

// The file holds only a hand-made "_anonymous"; the loader adds the built-in group after it,
// giving two rows.
TEST(GroupEditorNames, GroupsNamedAlikeAreToldApart)
{
    DataModelEnv env;
    FakePrompter prompter;
    // A hand-made group named like the built-in one in another case: the
    // loader adds the built-in group after it.
    pellom::WriteFileAtomic(env.groupsFile, "_anonymous|0|0|||0000011100|0|0|1|0|0||10\r\n");
    TfrmGroups form;
    form.InitEditor();
    form.LoadGroupList();
    ASSERT_EQ(form.lbGroups.size(), 2u);
    for (size_t i = 0; i < form.lbGroups.size(); ++i)
        if (form.lbGroups[i].name == "_anonymous")
            form.lbGroupsIndex = static_cast<int>(i);
    form.btnEditClick();
    // The row named "_anonymous" opens the hand-made group, so its name is enabled; removing it
    // leaves only the built-in group.
    EXPECT_TRUE(form.edtNameEnabled); // the hand-made one, not the built-in one
    form.btnCancelClick();
    prompter.yesNo = {true};
    form.btnRemoveClick();
    TUserGroups g(env.groupsFile);
    ASSERT_EQ(g.Count(), 1);
    EXPECT_EQ(g.GetGroup(0).Name, "_Anonymous");
    EXPECT_TRUE(g.GetGroup(0).BuiltIn);
}

// Two writers of the group file: a second configuration program (or the
// wizard) with its own editor. Groups the other one stored meanwhile stay;
// a change to a group the other one changed or removed is refused, and the
// file keeps the other one's version.
TEST_F(GroupEditorTest, AnotherEditorsGroupsStayAndItsChangesAreNotWrittenOver)
{
    // Loads a second editor from the current file, runs the action and then discards the editor.
    auto other = [](const std::function<void(TfrmGroups&)>& act) {
        TfrmGroups second;
        second.InitEditor();
        second.LoadGroupList();
        act(second);
    };
    auto select = [](TfrmGroups& f, const std::string& name) {
        for (size_t i = 0; i < f.lbGroups.size(); ++i)
            if (f.lbGroups[i].name == name)
                f.lbGroupsIndex = int(i);
    };
    struct Case {
        const char* what;
        std::function<void(TfrmGroups&)> meanwhile;
        // Expected prefix of the refusal message, or null when our change must be stored.
        const char* error; // nullptr: stored
    };
    const Case cases[] = {
        {"adds a group",
         [](TfrmGroups& f) {
             f.btnNewClick();
             f.edtName = "Night";
             f.btnOkClick();
         },
         nullptr},
        {"changes another group",
         [&](TfrmGroups& f) {
             select(f, "Bots");
             f.btnEditClick();
             f.cbxCanZip = true;
             f.btnOkClick();
         },
         nullptr},
        {"changes this group",
         [&](TfrmGroups& f) {
             select(f, "Guests");
             f.btnEditClick();
             f.memGoodbye = "Theirs";
             f.btnOkClick();
         },
         "The group \"Guests\" was changed by another program"},
        {"removes this group",
         [&](TfrmGroups& f) {
             select(f, "Guests");
             f.btnRemoveClick();
         },
         "The group \"Guests\" was removed by another program"},
    };
    // Each case resets the file, starts our edit of Guests, lets the other editor act, then tries
    // our OK.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pellom::WriteFileAtomic(env.groupsFile, kGroupFile);
        form.InitEditor();
        form.LoadGroupList();
        Select("Guests");
        form.btnEditClick();
        form.memGreetings = "Ours";
        prompter.yesNo = {true};
        other(c.meanwhile);
        const std::string theirs = ReadWholeFile(env.groupsFile).value_or("");
        const std::string error = OkError();
        TUserGroups now(env.groupsFile);
        if (!c.error) {
            EXPECT_EQ(error, "");
            ASSERT_TRUE(now.FindGroup("Guests"));
            EXPECT_EQ(now.FindGroup("Guests")->Greeting, "Ours");
            // In the two stored cases the other editor's change (Night added or Bots allowed to
            // zip) must also stay.
            EXPECT_TRUE(now.FindGroup("Night") || now.FindGroup("Bots")->CanZip);
        } else {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_EQ(ReadWholeFile(env.groupsFile).value_or(""), theirs);
            EXPECT_TRUE(form.Editing());
            // Cancel shows the groups as they are now.
            form.btnCancelClick();
            // After Cancel the editor holds as many groups as the file now does.
            EXPECT_EQ(form.Groups().Count(), now.Count());
        }
    }

    // A name the other one took meanwhile stays theirs; a group it changed
    // is not removed over its change.
    pellom::WriteFileAtomic(env.groupsFile, kGroupFile);
    form.InitEditor();
    form.LoadGroupList();
    // Our new "Night" is still unsaved when the other editor stores "NIGHT", so our OK hits the
    // case-insensitive clash.
    form.btnNewClick();
    form.edtName = "Night";
    other([](TfrmGroups& f) {
        f.btnNewClick();
        f.edtName = "NIGHT";
        f.btnOkClick();
    });
    EXPECT_EQ(OkError(), "This group already exists.");
    EXPECT_EQ(FileNames(), (std::vector<std::string>{"_Anonymous", "Staff", "Guests", "Bots", "NIGHT"}));
    form.btnCancelClick();
    other([&](TfrmGroups& f) {
        select(f, "Bots");
        f.btnEditClick();
        f.cbxCanZip = true;
        f.btnOkClick();
    });
    Select("Bots");
    prompter.yesNo = {true};
    // The other editor changed Bots after our load, so our removal throws and Bots keeps CanZip.
    EXPECT_THROW(form.btnRemoveClick(), std::runtime_error);
    EXPECT_TRUE(TUserGroups(env.groupsFile).FindGroup("Bots")->CanZip);
}
