// Keyed byte scrambler and its hex text form. Stored passwords, user record
// lines and event passwords go through ScrambleToHex / UnscrambleFromHex.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellom {

// Raised by HexToText when a pair is not two hex digits.
class EConvertError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string KeyToHex(const std::string& key);
uint16_t ScrambleSeed(const std::string& text);
std::string ScrambleText(const std::string& text, const std::string& key);
std::string UnscrambleText(const std::string& data, const std::string& key);
std::string TextToHex(const std::string& s);
std::string HexToText(const std::string& hex);
std::string ScrambleToHex(const std::string& text, const std::string& key);
std::string UnscrambleFromHex(const std::string& hex, const std::string& key);

// The scrambler's feedback constants; the overloads without them use the
// built-in ones.
struct ScrambleConstants {
    uint16_t multiplier = 0;
    uint16_t addend = 0;
};
std::string ScrambleText(const std::string& text, const std::string& key, const ScrambleConstants& k);
std::string UnscrambleText(const std::string& data, const std::string& key, const ScrambleConstants& k);

// The two keys of the suite (from the built-in defaults file).
const std::string& UserKey();
const std::string& AdminKey();

} // namespace pellom
