// The one rule for what an account may hold, applied by every writer of
// accounts (the configuration program's editor and its import, the
// maintenance console, the web administration) before the record line's
// own checks: a value one of them refuses, none of them stores.
#pragma once
#include "common/userfields.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellom {

// Limits of an account's texts, in bytes. A login becomes a folder name
// (%%User%%) and must fit one; a password must fit an FTP command line; a
// home folder and an alias target must fit a path.
constexpr size_t kMaxLoginBytes = 255;
constexpr size_t kMaxPasswordBytes = 255;
constexpr size_t kMaxTextBytes = 1024;
constexpr size_t kMaxPathBytes = 4095;
constexpr size_t kMaxMemoBytes = 4096;

// The next code point of UTF-8 text at i (advanced past it), or -1 for a
// byte sequence that is no valid UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included).
long NextCodePoint(std::string_view s, size_t& i);
// Control characters: C0, DEL, C1 and the line and paragraph separators.
bool IsControlCodePoint(long cp);
// Format characters: invisible, or turning the text's direction (marks,
// overrides, isolates, zero-width characters, the BOM), so that a name
// reads as another one in every list, log and reply.
bool IsFormatCodePoint(long cp);
// A control character, or one that turns the text's direction or is an
// invisible space or mark, anywhere in text (bytes that are no UTF-8 are
// neither): no name a client makes may hold one. The joiners and
// variation selectors that scripts and emoji are written with are let
// through: names need them, and they can't turn "txt.exe" into "exe.txt".
bool HasControlOrHidingCharacters(std::string_view text);

// Every character a blank or invisible (an empty text too): the bytes up
// to ' ' that the user file drops at a field's ends, the spaces of Unicode
// and the format characters (zero-width, joiners, direction marks), none
// of which anybody could see or type back.
bool IsBlankText(std::string_view s);

// Why Text can't be stored as field F (a login, password or text of the
// account), naming the field, never the value; empty when it can. Refused
// anywhere: text that is not UTF-8, control characters (C0, DEL, C1, line
// and paragraph separators; line breaks only in the address and the
// messages) and '|' outside the messages. A login may not begin or end
// with a blank of any kind nor hold a format character (direction marks
// and overrides, zero-width characters) anywhere; a password may not
// begin or end with a blank. Limit: the field's byte limit (0: none).
std::string AccountTextRefusal(const TUserField& f, std::string_view text, size_t limit);
// The field's byte limit above.
size_t AccountTextLimit(const TUserField& f);

// The rules above for a login or password kept outside the user file (a
// profile's administrator), refusals beginning "<label>:"; a blank text
// (see IsBlankText) is refused too.
std::string CredentialRefusal(TUserFieldKind kind, const std::string& label, std::string_view text);

// Why a home folder with its macros replaced can't be one: no full path
// (a login could not use it), or "." or ".." parts; empty when it can.
std::string HomePathRefusal(const std::string& expanded);

// A number of an account or an option as typed or posted: decimal digits
// only, no sign, blank or leading zero (but "0" itself), at most 18
// digits; nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

struct TAccountRefusal {
    std::string Key;  // the row of the account field table
    std::string Text; // what to show: names the field, never its value
};

// The first thing of U that no writer stores, in the editor's order: no
// profile list for a new account (empty means every profile), a blank
// login or password, a login the record can't hold, a text refused
// above, an empty home folder or one that is no full path (with the
// users' folder as "/"), an alias without a target or name, and
// numbers outside the range the forms store. Stored is the account as it
// was read when an existing one is changed: what it held and still holds
// (an empty profile list or home, a longer text, a number) stays.
std::optional<TAccountRefusal> AccountRefusal(const TUserProfile& u, const TUserProfile* stored = nullptr);

} // namespace pellom
