/*
 * Checks the table returned by UserFields against the '|'-separated user line. Each row owns one
 * place of the line, except that the rights rows share place 13 with one row per right index.
 * Keys, form names, form tags and exchange orders are unique, and exchange orders run without
 * gaps. Each field set alone with SetSampleField changes only its own place and survives a save, a
 * scramble and a reload. Empty places of a short line read back as the row's default text.
 */
#include "datamodel_env.h"
#include "tests/support/user_field_samples.h"

#include "common/fields.h"
#include "common/scrambler.h"
#include "common/userfields.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace pellom;

TEST(UserFieldTable, EveryPlaceOfTheLineHasItsRowsAndNamesAreUnique)
{
    std::map<int, std::set<int>> byPosition;
    std::set<std::string> keys, formNames, formTags;
    std::set<int> exchangeOrders;
    for (const TUserField& f : UserFields()) {
        SCOPED_TRACE(f.key);
        // Rows that are not rights carry a negative rightIndex (checked on the next lines), so
        // every place except 13 should end up with one entry.
        EXPECT_TRUE(byPosition[f.position].insert(f.rightIndex).second);
        EXPECT_TRUE(keys.insert(f.key).second);
        EXPECT_EQ(f.kind == TUserFieldKind::Right, f.rightIndex >= 0);
        if (*f.formName) {
            EXPECT_TRUE(formNames.insert(f.formName).second);
            EXPECT_TRUE(formTags.insert(f.formTag).second);
            EXPECT_NE(*f.formLabel, '\0');
        }
        // An exchange order of zero means the field has none, so it is left out of the uniqueness
        // check.
        if (f.exchangeOrder) {
            EXPECT_TRUE(exchangeOrders.insert(f.exchangeOrder).second);
        }
        if (f.kind == TUserFieldKind::Number) {
            EXPECT_GT(f.high, 0);
            // The default of a number field must itself parse as an INI integer.
            EXPECT_TRUE(ParseIniInteger(f.lineDefault).has_value());
        }
    }
    ASSERT_EQ(byPosition.size(), size_t(kUserLineFields));
    EXPECT_EQ(byPosition.begin()->first, 1);
    for (const auto& [position, rights] : byPosition)
        EXPECT_EQ(rights.size(), position == 13 ? size_t(kUserRightsCount) : size_t(1)) << position;
    // The rights indexes are distinct and non-negative, and their count is checked above, so a
    // highest index of kUserRightsCount - 1 means they cover 0 through that value.
    EXPECT_EQ(*byPosition[13].rbegin(), kUserRightsCount - 1);
    // Exchange keys are numbered without gaps.
    EXPECT_EQ(exchangeOrders.size(), size_t(*exchangeOrders.rbegin()));
}

// Each field, set alone, changes its own place of the line only and is back
// after a reload.
TEST(UserFieldTable, EachFieldTravelsInItsOwnPlaceOfTheLine)
{
    DataModelEnv env;
    // The base record fills the fields a line needs, so the only difference between the two lines
    // comes from the sample field.
    TUserProfile base;
    base.Login = "bob";
    base.SetPassword("pw");
    base.HomeDir = "/srv/ftp/bob";
    base.UserGroup = "staff";
    base.Quota = 100;
    base.MaxConnections = 10;
    const std::string baseLine = base.SaveToLine();
    for (const TUserField& f : UserFields()) {
        SCOPED_TRACE(f.key);
        TUserProfile u = base;
        SetSampleField(u, f);
        const std::string line = u.SaveToLine();
        ASSERT_EQ(CountFields(line, '|'), kUserLineFields);
        for (int i = 1; i <= kUserLineFields; ++i)
            EXPECT_EQ(GetField(line, i, '|') != GetField(baseLine, i, '|'), i == f.position) << "place " << i;
        if (f.kind == TUserFieldKind::Right) {
            // The right's flag is the character at its index within the rights string of place 13.
            EXPECT_EQ(GetField(line, 13, '|')[size_t(f.rightIndex)], '1');
        }
        TUserProfile back;
        // LoadFromLine expects the stored form, so the line is scrambled to hex with UserKey
        // first.
        back.LoadFromLine(ScrambleToHex(line, UserKey()));
        EXPECT_TRUE(back == u);
        EXPECT_EQ(UserFieldText(back, f), UserFieldText(u, f));
    }
}

// An empty field of the line reads as the row's default.
TEST(UserFieldTable, EmptyFieldsReadAsTheRowDefault)
{
    DataModelEnv env;
    TUserProfile u;
    // LoadFromPlainLine reads an unscrambled line; only the login and password are given, so every
    // other place is empty.
    u.LoadFromPlainLine("bob|pw");
    for (const TUserField& f : UserFields()) {
        if (!*f.lineDefault)
            continue;
        SCOPED_TRACE(f.key);
        EXPECT_EQ(UserFieldText(u, f), f.lineDefault);
    }
}
