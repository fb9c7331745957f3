/*
 * Tests loading of the built-in defaults. The shipped file beside the program must give keys of
 * fixed lengths and the default admin login. A file written into a temp folder must either load or
 * throw BuiltInDefaultsError. Each broken variant differs from the loadable kGood text by a single
 * replacement.
 */
#include "common/builtin.h"
#include "tests/support/tempdir.h"

#include "platform/atomicfile.h"

#include <gtest/gtest.h>

using namespace pellom;

namespace {
// A complete defaults file with CRLF line ends; its key lengths match those the shipped file is
// expected to have, 30 and 36.
const char kGood[] = "[BuiltIn]\r\n"
                     "UserKey=abcdefghijklmnopqrstuvwxyz0123\r\n"
                     "AdminKey=abcdefghijklmnopqrstuvwxyz0123456789\r\n"
                     "ScrambleMultiplier=52475\r\n"
                     "ScrambleAddend=64099\r\n"
                     "DefaultAdminLogin=admin\r\n"
                     "DefaultAdminPassword=pw\r\n";

// Replaces only the first match; from must occur in s, since npos passed to replace throws
// std::out_of_range.
std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    s.replace(s.find(from), from.size(), to);
    return s;
}
} // namespace

TEST(BuiltIn, ShippedFileLoadsBesideTheProgram)
{
    const BuiltInDefaults& d = BuiltIns();
    EXPECT_EQ(d.UserKey.size(), 30u);
    EXPECT_EQ(d.AdminKey.size(), 36u);
    EXPECT_EQ(d.DefaultAdminLogin, "Quorbelvantix");
    EXPECT_EQ(d.DefaultAdminPassword, "Quorbelvantix");
}

TEST(BuiltIn, MissingOrIncompleteFileIsAnError)
{
    TempDir t;
    const std::string f = t.File("PellomDefaults.ini");
    // Neither a file that does not exist yet nor a folder path can be loaded.
    EXPECT_THROW(LoadBuiltInDefaults(f), BuiltInDefaultsError);
    EXPECT_THROW(LoadBuiltInDefaults(t.path), BuiltInDefaultsError);

    WriteFileAtomic(f, kGood);
    BuiltInDefaults d = LoadBuiltInDefaults(f);
    EXPECT_EQ(d.ScrambleMultiplier, 52475);
    EXPECT_EQ(d.ScrambleAddend, 64099);
    EXPECT_EQ(d.DefaultAdminLogin, "admin");

    // Each pair is text to find in kGood and its replacement: a short key, a control byte in a
    // key, a multiplier of 65536, a non-numeric addend, a dropped password line and the wrong
    // section name.
    const std::pair<const char*, const char*> broken[] = {
        {"UserKey=abcdefghijklmnopqrstuvwxyz0123", "UserKey=short"},
        {"AdminKey=abcdefghijklmnopqrstuvwxyz0123456789", "AdminKey=abcdefghijklmnopqrstuvwxyz012345678\x01"},
        {"ScrambleMultiplier=52475", "ScrambleMultiplier=65536"},
        {"ScrambleAddend=64099", "ScrambleAddend=x"},
        {"DefaultAdminPassword=pw\r\n", ""},
        {"[BuiltIn]", "[Other]"},
    };
    for (auto& [from, to] : broken) {
        WriteFileAtomic(f, Replace(kGood, from, to));
        // Streaming the replacement text names the failing case in the test output.
        EXPECT_THROW(LoadBuiltInDefaults(f), BuiltInDefaultsError) << to;
    }
}
