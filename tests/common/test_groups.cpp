/*
 * Tests aliases, user groups and how groups shape a user profile. TAliasList keeps aliases as
 * "link*name*isfile*rights" items joined by '?'. TUserGroups loads and saves group lines of 13
 * '|'-separated fields and adds the built-in _Anonymous group when no group has that exact name.
 * ApplyGroupSettings and ApplyAccountGroups merge the groups listed in the ';'-separated UserGroup
 * into a TUserProfile, but only those with Mode 1, the controlling ones. FindAliasForPath resolves
 * a path to an alias index or -1.
 */
#include "datamodel_env.h"
#include "tests/support/user_field_samples.h"

#include "common/fields.h"
#include "common/groupfields.h"
#include "common/groups.h"
#include "common/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace pellom;

TEST(Alias, ItemTextAndRights)
{
    struct Case {
        std::string rights;
        bool r, w, d;
        std::string text;
    };
    // Rights are read by place from "rwd": the lower-case letter in its place grants that right
    // and anything else, upper case included, denies it; ToText writes '-' for each denied place.
    const Case cases[] = {
        {"r--", true, false, false, "r--"}, {"rwd", true, true, true, "rwd"}, {"RWD", false, false, false, "---"},
        {"rw", true, true, false, "rw-"},   {"", false, false, false, "---"}, {"-wx", false, true, false, "-w-"},
    };
    for (const Case& c : cases) {
        TAliasList l;
        const TAliasObject& a = l.AddAlias("/data/pub", "Public", false, c.rights);
        EXPECT_EQ(a.CanRead, c.r) << c.rights;
        EXPECT_EQ(a.CanWrite, c.w) << c.rights;
        EXPECT_EQ(a.CanDelete, c.d) << c.rights;
        EXPECT_EQ(a.ToText(), "/data/pub*Public*0*" + c.text);
    }
    TAliasList l;
    // Items are split on '?', trimmed, and empty items dropped; the fields inside an item are
    // split on '*'.
    l.AliasesFromText(" ? /a*A*1*r--?"
                      "?/b*B*0*rw- ?");
    ASSERT_EQ(l.AliasCount(), 2);
    EXPECT_TRUE(l.GetAlias(0).IsFile);
    EXPECT_EQ(l.AliasesToText(), "/a*A*1*r--?/b*B*0*rw-");
    EXPECT_NE(l.FindAliasByLink("/b"), nullptr);
    EXPECT_EQ(l.FindAliasByLink("/B"), nullptr); // physical paths compare exactly
}

TEST(Groups, MissingFileGetsTheBuiltInGroup)
{
    DataModelEnv env;
    // With no groups file, loading writes one holding only the built-in group line.
    TUserGroups g(env.groupsFile);
    ASSERT_EQ(g.Count(), 1);
    const TGroupItem& a = g.GetGroup(0);
    EXPECT_EQ(a.Name, "_Anonymous");
    EXPECT_TRUE(a.BuiltIn);
    EXPECT_EQ(a.Mode, 1);
    EXPECT_EQ(a.RightsToString(), "0000010000");
    EXPECT_TRUE(a.AllowMultipleLogin);
    EXPECT_EQ(a.MaxConnections, 10);
    EXPECT_EQ(env.dir.path.empty(), false);
    EXPECT_EQ(ReadWholeFile(env.groupsFile).value_or(""), std::string(kBuiltInGroupLine) + "\r\n");
}

TEST(Groups, LowerCaseAnonymousGainsTheBuiltInOne)
{
    DataModelEnv env;
    // The file's lower-case group is kept, and the built-in one is appended because that check is
    // case-sensitive, while FindGroup ignores case and returns the first match.
    WriteFileAtomic(env.groupsFile, "_anonymous|0|0|||1|0|0|0|0|0||5\r\n\r\n");
    TUserGroups g(env.groupsFile);
    ASSERT_EQ(g.Count(), 2);
    EXPECT_EQ(g.GetGroup(1).Name, "_Anonymous");
    EXPECT_EQ(g.FindGroup("_ANONYMOUS"), &g.GetGroup(0));
    // On save the short rights field "1" is padded to ten places and the empty line is dropped.
    EXPECT_EQ(ReadWholeFile(env.groupsFile).value_or(""),
              "_anonymous|0|0|||1000000000|0|0|0|0|0||5\r\n" + std::string(kBuiltInGroupLine) + "\r\n");
    // Loading again adds nothing.
    TUserGroups again(env.groupsFile);
    EXPECT_EQ(again.Count(), 2);
}

TEST(Groups, GroupLineRoundTrip)
{
    DataModelEnv env;
    TUserGroups g(env.groupsFile);
    TGroupItem& s = g.AddGroup("Staff");
    s.Mode = 1;
    // The CRLF and the '|' are both written as 0xFA, so the line keeps 13 fields.
    s.Greeting = "Line one\r\nLine two|three";
    s.Goodbye = "Bye";
    s.CanRead = s.CanWrite = s.CanExec = true;
    s.Quota = 200;
    s.SpeedLimit = 5000;
    s.CanReadHiddenFiles = true;
    s.MaxConnections = 0;
    s.AddAlias("/data/pub", "Pub", false, "rw-");
    const std::string line = TUserGroups::GroupToLine(s);
    EXPECT_EQ(CountFields(line, '|'), 13);
    EXPECT_EQ(GetField(line, 4, '|'), "Line one\xFALine two\xFAthree");
    g.SaveToFile();

    TUserGroups back(env.groupsFile);
    ASSERT_EQ(back.Count(), 2);
    const TGroupItem* b = back.FindGroup("staff");
    ASSERT_NE(b, nullptr);
    TGroupItem expected = s;
    // On reload each 0xFA in a message comes back as '|', so the CRLF is not restored.
    expected.Greeting = "Line one|Line two|three";
    EXPECT_TRUE(*b == expected);
}

// Each field of the group table, set alone, changes its own place of the
// line only and is back after a reload; an empty place reads as the row's
// default.
TEST(Groups, EachTableFieldTravelsInItsOwnPlaceOfTheLine)
{
    // Every place from 1 to kGroupLineFields has a row; place 6 has one row per user right because
    // all rights share that field.
    std::map<int, int> rowsAt;
    for (const TGroupField& f : GroupFields())
        ++rowsAt[f.position];
    ASSERT_EQ(rowsAt.size(), size_t(kGroupLineFields));
    EXPECT_EQ(rowsAt.rbegin()->first, kGroupLineFields);
    for (const auto& [position, rows] : rowsAt)
        EXPECT_EQ(rows, position == 6 ? kUserRightsCount : 1) << position;

    TGroupItem base;
    base.Name = "Staff";
    base.MaxConnections = 10;
    const std::string baseLine = TUserGroups::GroupToLine(base);
    // Each field is set alone to a sample value; only its own place may change, and parsing the
    // line must give back the same group.
    for (const TGroupField& f : GroupFields()) {
        SCOPED_TRACE(f.key);
        TGroupItem g = base;
        SetSampleGroupField(g, f);
        const std::string line = TUserGroups::GroupToLine(g);
        ASSERT_EQ(CountFields(line, '|'), kGroupLineFields);
        for (int i = 1; i <= kGroupLineFields; ++i)
            EXPECT_EQ(GetField(line, i, '|') != GetField(baseLine, i, '|'), i == f.position) << "place " << i;
        TGroupItem back;
        TUserGroups::ParseGroupLine(line, back);
        EXPECT_TRUE(back == g);
    }

    TGroupItem empty;
    // A line holding just a name leaves the other places empty; each must then read as its row's
    // lineDefault, and rows with an empty default are skipped.
    TUserGroups::ParseGroupLine("Staff", empty);
    for (const TGroupField& f : GroupFields()) {
        if (*f.lineDefault) {
            EXPECT_EQ(GroupFieldText(empty, f), f.lineDefault) << f.key;
        }
    }
}

TEST(Groups, NamesWithSeparatorsAreRefused)
{
    TUserGroups g;
    // Names with '|', ';' or CR, and empty or blank names, throw ERecordError and leave the list
    // unchanged.
    for (const char* bad : {"a|b", "a;b", "", "  ", "a\rb"})
        EXPECT_THROW(g.AddGroup(bad), ERecordError) << bad;
    EXPECT_EQ(g.Count(), 0);
    TGroupItem& ok = g.AddGroup("ok");
    ok.AddAlias("/x", "a?b", false, "r--");
    // An alias name with '?' would split the alias list, so writing the line throws.
    EXPECT_THROW(TUserGroups::GroupToLine(ok), ERecordError);
}

// An older file's name with ';' survives a save; a rename can't make one.
TEST(Groups, RenameCannotWriteASeparator)
{
    TempDir dir;
    const std::string file = dir.File("UserGrps.dat");
    {
        std::ofstream f(file, std::ios::binary);
        // Written straight to the file, the name bypasses AddGroup's check, so a name with ';' can
        // exist on disk.
        f << "Old;Name|0|0|||0000010000|0|0|1|0|0||10\r\n" << kBuiltInGroupLine << "\r\n";
    }
    TUserGroups g(file);
    ASSERT_NE(g.FindGroup("Old;Name"), nullptr);
    // A name read from the file is saved as it stands.
    EXPECT_NO_THROW(g.SaveToFile());
    g.AddGroup("Plain");
    g.FindGroup("Plain")->Name = "Re;named";
    // A rename is a plain field assignment, so a ';' in it is only caught when saving.
    EXPECT_THROW(g.SaveToFile(), ERecordError);
    g.FindGroup("Re;named")->Name = "Renamed";
    EXPECT_NO_THROW(g.SaveToFile());
    TUserGroups again(file);
    EXPECT_NE(again.FindGroup("Old;Name"), nullptr);
    EXPECT_NE(again.FindGroup("Renamed"), nullptr);
}

namespace {

// Builds three groups: PerUser with Mode 0, which does not control, and the controlling Ctl and
// Ctl2 with different limits, messages and aliases.
TUserGroups SampleGroups()
{
    TUserGroups g;
    TGroupItem& perUser = g.AddGroup("PerUser");
    perUser.Mode = 0;
    perUser.CanZip = true;
    perUser.AddAlias("/perUser", "P", false, "r--");
    TGroupItem& ctl = g.AddGroup("Ctl");
    ctl.Mode = 1;
    ctl.CanRead = ctl.CanCopy = true;
    ctl.Quota = 200;
    ctl.SpeedLimit = 5000;
    ctl.MaxConnections = 0;
    ctl.Greeting = "Group hello";
    ctl.Goodbye = "Group bye";
    ctl.AllowMultipleLogin = true;
    ctl.AddAlias("/srv/a", "A", false, "r--");
    ctl.AddAlias("/srv/a", "A2", false, "rwd"); // same target: added once
    ctl.AddAlias("/srv/b", "B", true, "rw-");
    TGroupItem& ctl2 = g.AddGroup("Ctl2");
    ctl2.Mode = 1;
    ctl2.MaxConnections = 7;
    ctl2.Quota = 50;
    ctl2.AddAlias("/srv/c", "C", false, "r--");
    return g;
}

} // namespace

TEST(Groups, ApplyGroupSettings)
{
    const TUserGroups groups = SampleGroups();
    struct Case {
        const char* what;
        std::string userGroup;
        std::function<void(TUserProfile&)> prepare;
        std::function<void(const TUserProfile&)> check;
    };
    // Within a controlling group, an alias whose target is already present is not added again.
    // Rights are only added. A group message replaces the member's only when the member's is
    // non-empty. The last controlling group's aliases replace earlier ones. Blank and unknown
    // group names are skipped. With "Ctl; ;Nope;Ctl2" the member ends with Ctl2's alias and 7
    // connections, and keeps Ctl's quota of 200 over Ctl2's 50.
    const Case cases[] = {
        {"only the controlling group counts", "PerUser;Ctl", nullptr,
         [](const TUserProfile& u) {
             EXPECT_EQ(u.RightsToString(), "0010010000");
             ASSERT_EQ(u.AliasCount(), 2);
             EXPECT_EQ(u.GetAlias(0).Alias, "A");
             EXPECT_EQ(u.GetAlias(1).Alias, "B");
         }},
        {"limits", "ctl",
         [](TUserProfile& u) {
             u.Quota = 0;
             u.SpeedLimit = 0;
             u.MaxConnections = 10;
         },
         [](const TUserProfile& u) {
             EXPECT_EQ(u.Quota, 200);
             EXPECT_EQ(u.SpeedLimit, 0);
             EXPECT_EQ(u.MaxConnections, 0);
             EXPECT_TRUE(u.AllowMultipleLogin);
         }},
        {"lower limits win", "Ctl",
         [](TUserProfile& u) {
             u.Quota = 300;
             u.SpeedLimit = 9000;
         },
         [](const TUserProfile& u) {
             EXPECT_EQ(u.Quota, 300);
             EXPECT_EQ(u.SpeedLimit, 5000);
         }},
        {"a group without a limit leaves the member's", "Ctl2", [](TUserProfile& u) { u.SpeedLimit = 200000; },
         [](const TUserProfile& u) { EXPECT_EQ(u.SpeedLimit, 200000); }},
        {"rights are only added", "Ctl", [](TUserProfile& u) { u.CanRmd = true; },
         [](const TUserProfile& u) { EXPECT_EQ(u.RightsToString(), "0010010001"); }},
        {"messages replace only non-empty ones", "Ctl", [](TUserProfile& u) { u.Greeting = "mine"; },
         [](const TUserProfile& u) {
             EXPECT_EQ(u.Greeting, "Group hello");
             EXPECT_EQ(u.Goodbye, "");
         }},
        {"the last controlling group's aliases stay", "Ctl; ;Nope;Ctl2",
         [](TUserProfile& u) { u.AddAlias("/own", "Own", false, "rwd"); },
         [](const TUserProfile& u) {
             ASSERT_EQ(u.AliasCount(), 1);
             EXPECT_EQ(u.GetAlias(0).Alias, "C");
             EXPECT_EQ(u.MaxConnections, 7);
             EXPECT_EQ(u.Quota, 200);
         }},
        {"no controlling group changes nothing", "PerUser;Unknown",
         [](TUserProfile& u) { u.AddAlias("/own", "Own", false, "rwd"); },
         [](const TUserProfile& u) {
             EXPECT_EQ(u.RightsToString(), "0000000000");
             ASSERT_EQ(u.AliasCount(), 1);
         }},
        {"empty group list", "", nullptr, [](const TUserProfile& u) { EXPECT_EQ(u.Quota, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TUserProfile u;
        u.Login = "bob";
        u.UserGroup = c.userGroup;
        if (c.prepare)
            c.prepare(u);
        // The profile is rebuilt for every case, so no case sees another's changes.
        ApplyGroupSettings(u, groups);
        c.check(u);
    }
}

TEST(Groups, StoredAccountControlledByItsGroupsHasTheirRightsOnly)
{
    const TUserGroups groups = SampleGroups();
    const struct {
        const char* userGroup;
        const char* ownRights;
        const char* rights;
        bool hidden;
    } cases[] = {
        {"Ctl", "0000011111", "0010010000", false}, // upload, folders, delete taken away
        {"Ctl;Ctl2;Nope", "1111111111", "0010010000", false},
        {"PerUser;Ctl", "0000001001", "0010011001", true}, // own settings count: group rights added
        {"Unknown", "0000001000", "0000001000", true},
        {"", "0000001000", "0000001000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userGroup);
        TUserProfile u;
        u.UserGroup = c.userGroup;
        u.RightsFromString(c.ownRights);
        u.CanReadHiddenFiles = true;
        // With only controlling groups listed, the stored rights become theirs and
        // CanReadHiddenFiles is cleared. With a non-controlling group such as PerUser also listed,
        // the group rights are added to the account's own and the flag stays. With no known group,
        // nothing changes.
        ApplyAccountGroups(u, groups);
        EXPECT_EQ(u.RightsToString(), c.rights);
        EXPECT_EQ(u.CanReadHiddenFiles, c.hidden);
    }
}

TEST(Groups, FindAliasForPath)
{
    TUserProfile u;
    u.AddAlias("/data/pub", "Public", false, "r--");             // 0
    u.AddAlias("/data/pub/deep", "Pub", false, "r--");           // 1
    u.AddAlias("/data/files/readme.txt", "ReadMe", true, "r--"); // 2
    u.AddAlias("/other", "Publicity", false, "r--");             // 3
    struct Case {
        std::string home, current, path;
        int expected;
    };
    // One pass matches alias names below the home folder, ignoring case in the name but not in the
    // home part; the name must end at '/' or at the end of the path. Another pass matches physical
    // targets exactly, and the longest target wins. A relative path is taken from the current
    // folder.
    const Case cases[] = {
        {"/home/bob", "/home/bob/", "Public/x.txt", 0},
        {"/home/bob/", "/home/bob", "/home/bob/Public/x.txt", 0},
        {"/home/bob", "/home/bob", "/home/bob/public", 0},      // alias names ignore case
        {"/home/bob", "/home/bob", "/home/Bob/Public/x", -1},   // the home part compares exactly
        {"/home/bob", "/home/bob", "/home/bob/Publicity/x", 3}, // a name ends at a separator
        {"/home/bob", "/home/bob", "/home/bob/Pu/x", -1},
        {"/home/bob", "/home/bob", "/data/pub/x.txt", 0},  // second pass: inside a target
        {"/home/bob", "/home/bob", "/data/pub/deep/y", 1}, // the longest target wins
        {"/home/bob", "/home/bob", "/data/PUB/x.txt", -1},
        {"/home/bob", "/home/bob", "/data/public", -1},
        {"/home/bob", "/data/pub", "x.txt", 0}, // relative to the current folder
        {"/home/bob", "/home/bob", "/data/files/readme.txt", 2},
        {"/home/bob", "/home/bob", "/home/bob/other", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindAliasForPath(u, c.home, c.current, c.path), c.expected)
            << c.home << " " << c.current << " " << c.path;
    TUserProfile none;
    // A user with no aliases gets -1 for any path.
    EXPECT_EQ(FindAliasForPath(none, "/home/bob", "/home/bob", "/home/bob/x"), -1);
}
