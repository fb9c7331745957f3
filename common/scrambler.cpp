/*
 * Scrambles bytes with a 16-bit feedback register. The register starts as ScrambleSeed of the
 * key's hex text. Each byte is XORed with the register's high byte, and the scrambled byte is fed
 * back through a multiply-add using the built-in constants. Both directions feed back the
 * scrambled byte, so UnscrambleText rebuilds the same register sequence and undoes ScrambleText
 * for the same key and constants. TextToHex and HexToText supply the printable form that
 * ScrambleToHex and UnscrambleFromHex use.
 */
#include "common/scrambler.h"

#include "common/builtin.h"

namespace pellom {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The sum is wrapped to 16 bits first, and the multiply is done in 32 bits so the product plus
// addend fits before the mask keeps the low 16 bits.
uint16_t Feed(uint16_t r, unsigned char scrambled, const ScrambleConstants& k)
{
    return static_cast<uint16_t>(
        (static_cast<uint32_t>(static_cast<uint16_t>(r + scrambled)) * k.multiplier + k.addend) & 0xFFFFu);
}

ScrambleConstants BuiltInConstants()
{
    const BuiltInDefaults& d = BuiltIns();
    return {d.ScrambleMultiplier, d.ScrambleAddend};
}

} // namespace

std::string KeyToHex(const std::string& key)
{
    return TextToHex(key);
}

uint16_t ScrambleSeed(const std::string& text)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Each byte is weighted by its 1-based position, wrapping at 16 bits: "AB" gives 0x41*1 +
        // 0x42*2 = 65 + 132 = 197.
        uint16_t product = static_cast<uint16_t>(static_cast<unsigned char>(text[i]) * static_cast<uint32_t>(i + 1));
        sum = static_cast<uint16_t>(sum + product);
    }
    return sum;
}

std::string ScrambleText(const std::string& text, const std::string& key, const ScrambleConstants& k)
{
    std::string out(text.size(), '\0');
    uint16_t r = ScrambleSeed(KeyToHex(key));
    for (size_t i = 0; i < text.size(); ++i) {
        // The output byte, not the input, is fed back, which is what lets UnscrambleText feed the
        // same value.
        unsigned char o = static_cast<unsigned char>(text[i]) ^ static_cast<unsigned char>(r >> 8);
        out[i] = static_cast<char>(o);
        r = Feed(r, o, k);
    }
    return out;
}

std::string UnscrambleText(const std::string& data, const std::string& key, const ScrambleConstants& k)
{
    std::string out(data.size(), '\0');
    uint16_t r = ScrambleSeed(KeyToHex(key));
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out[i] = static_cast<char>(c ^ static_cast<unsigned char>(r >> 8));
        // Feeding c, the scrambled input byte, keeps this register in step with the one
        // ScrambleText used.
        r = Feed(r, c, k);
    }
    return out;
}

std::string ScrambleText(const std::string& text, const std::string& key)
{
    return ScrambleText(text, key, BuiltInConstants());
}

std::string UnscrambleText(const std::string& data, const std::string& key)
{
    return UnscrambleText(data, key, BuiltInConstants());
}

std::string TextToHex(const std::string& s)
{
    std::string out;
    out.reserve(s.size() * 2);
    for (char ch : s) {
        unsigned char b = static_cast<unsigned char>(ch);
        // High nibble first, in upper case: 0x3C becomes "3C".
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
    }
    return out;
}

std::string HexToText(const std::string& hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    // A trailing odd digit is dropped without error: "41B" yields "A".
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        // The message quotes only the failing pair, such as "4G".
        if (hi < 0 || lo < 0)
            throw EConvertError("'" + hex.substr(i, 2) + "' is not a valid hexadecimal pair");
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string ScrambleToHex(const std::string& text, const std::string& key)
{
    return TextToHex(ScrambleText(text, key));
}

std::string UnscrambleFromHex(const std::string& hex, const std::string& key)
{
    return UnscrambleText(HexToText(hex), key);
}

const std::string& UserKey()
{
    return BuiltIns().UserKey;
}

const std::string& AdminKey()
{
    return BuiltIns().AdminKey;
}

} // namespace pellom
