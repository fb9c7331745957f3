#include "common/builtin.h"
#include "common/scrambler.h"

#include <gtest/gtest.h>
#include <random>

using namespace pellom;

// Pinned outputs of the shipped keys and constants: a change here means files
// written before can no longer be read.
TEST(Scrambler, GoldenVectors)
{
    const std::string record("bob|secret|\xFA\r\n\0end", 18);
    EXPECT_EQ(ScrambleSeed(KeyToHex(UserKey())), 35852);
    EXPECT_EQ(ScrambleSeed(KeyToHex(AdminKey())), 12781);
    EXPECT_EQ(ScrambleToHex("Quorbelvantix", UserKey()), "DDBB665ED031FA475699E7741F");
    EXPECT_EQ(ScrambleToHex(record, UserKey()), "EE0403462EF924CDAB4ACC84AEBBE141DE04");
    EXPECT_EQ(ScrambleToHex("Quorbelvantix", AdminKey()), "60D2BDB6E820102621560870DD");
    EXPECT_EQ(ScrambleToHex(record, AdminKey()), "5350B618D910C6CB5E9100299CBC4AF3FFB5");
}

TEST(Scrambler, SeedWrapsAt16Bits)
{
    EXPECT_EQ(ScrambleSeed(""), 0);
    EXPECT_EQ(ScrambleSeed("AB"), 65 * 1 + 66 * 2);
    EXPECT_EQ(ScrambleSeed(std::string(600, '\xFF')), (255u * 600u * 601u / 2u) % 65536u);
    EXPECT_EQ(KeyToHex("a\x01"), "6101");
}

TEST(Scrambler, RoundTripOverRandomBytesWithBothKeys)
{
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 300);
    for (const std::string* key : {&UserKey(), &AdminKey()}) {
        for (int i = 0; i < 200; ++i) {
            std::string text(static_cast<size_t>(len(rng)), '\0');
            for (char& c : text)
                c = static_cast<char>(byte(rng));
            if (i == 0)
                text = std::string("\0\r\n|\xFA", 5);
            const std::string hex = ScrambleToHex(text, *key);
            ASSERT_EQ(hex.size(), text.size() * 2);
            ASSERT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
            ASSERT_EQ(UnscrambleFromHex(hex, *key), text);
            ASSERT_EQ(UnscrambleText(ScrambleText(text, *key), *key), text);
        }
    }
}

TEST(Scrambler, ChainingAndKeys)
{
    const std::string plain = "abcdefgh";
    const std::string s = ScrambleText(plain, UserKey());
    const uint16_t seed = ScrambleSeed(KeyToHex(UserKey()));
    EXPECT_EQ(static_cast<unsigned char>(s[0]), static_cast<unsigned char>('a' ^ (seed >> 8)));

    // One changed byte changes its own byte and (through the running value)
    // the bytes after it, never the ones before.
    std::string changed = plain;
    changed[3] = 'X';
    const std::string s2 = ScrambleText(changed, UserKey());
    EXPECT_EQ(s.substr(0, 3), s2.substr(0, 3));
    EXPECT_NE(s[3], s2[3]);
    EXPECT_NE(s.substr(4), s2.substr(4));

    // Unscrambling with the other key gives other bytes of the same length.
    const std::string wrong = UnscrambleFromHex(ScrambleToHex(plain, UserKey()), AdminKey());
    EXPECT_EQ(wrong.size(), plain.size());
    EXPECT_NE(wrong, plain);

    EXPECT_EQ(ScrambleToHex("", UserKey()), "");
    EXPECT_EQ(ScrambleToHex("same line", UserKey()), ScrambleToHex("same line", UserKey()));

    // Explicit constants make the scrambler usable without the defaults file.
    const ScrambleConstants k{52475, 64099};
    EXPECT_EQ(ScrambleText(plain, UserKey(), k), s);
    EXPECT_NE(ScrambleText(plain, UserKey(), ScrambleConstants{1, 2}).substr(1), s.substr(1));
}

TEST(Scrambler, HexForms)
{
    EXPECT_EQ(TextToHex(std::string("\x00\x0F\xFA J", 5)), "000FFA204A");
    EXPECT_EQ(HexToText(""), "");
    EXPECT_EQ(HexToText("4a"), "J");
    EXPECT_EQ(HexToText("4A"), "J");
    EXPECT_EQ(HexToText("4A4"), "J"); // odd trailing digit dropped
    EXPECT_EQ(HexToText("fFa0"), std::string("\xFF\xA0", 2));
    for (const char* bad : {"4G", "zz", " 4", "4 ", "+1", "-1", "0x", "hello"})
        EXPECT_THROW(HexToText(bad), EConvertError) << bad;
    // A plain (unscrambled) line handed to the unscrambler fails.
    EXPECT_THROW(UnscrambleFromHex("bob|secret", UserKey()), EConvertError);
}
