/*
 * Validates a user profile before it is stored, and credentials on their own, returning the first
 * refusal as text tied to a field. A small UTF-8 decoder, NextCodePoint, feeds every character
 * check; blank, format, control and hiding classes of code points decide which characters a text
 * may hold and where. AccountRefusal checks profiles, login and password first, then walks
 * UserFields and the aliases, letting a value unchanged from the stored profile skip the length
 * limit and, for numbers, every check.
 */
#include "common/accountrules.h"

#include "common/fields.h"
#include "common/profile_options.h"
#include "common/records.h"
#include "common/serverutils.h"
#include "platform/pathparts.h"

#include <algorithm>

namespace pellom {

namespace {

// The prefix of refusals that are reported as a failure to store the user.
const std::string kCantStore = "The user can't be stored: ";

// A blank, or a control byte up to ' ': what the user file drops at a
// field's ends, and the spaces of Unicode (the Hangul fillers and the
// blank braille cell show as one).
bool IsBlankCodePoint(long cp)
{
    return cp <= ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF ||
           cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 || cp == 0x2800;
}

// The code points at the text's ends (-1 when empty or not UTF-8 there).
long FirstCodePoint(std::string_view s)
{
    size_t i = 0;
    return s.empty() ? -1 : NextCodePoint(s, i);
}

long LastCodePoint(std::string_view s)
{
    if (s.empty())
        return -1;
    size_t start = s.size() - 1;
    // Steps back over continuation bytes (10xxxxxx) to the last lead byte; for the two bytes C3
    // A9, start goes from 1 to 0.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    size_t i = start;
    return NextCodePoint(s, i);
}

std::string ProfileListRefusal(const std::string& list)
{
    // Split here, not with the trimming field reader: " 1" is no number.
    for (size_t start = 0; start <= list.size();) {
        // Because the loop runs while start <= size, a field after a trailing comma, or an empty
        // list, is also checked and refused as empty.
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string f = list.substr(start, comma - start);
        start = comma + 1;
        // At most three digits with no leading zero, so "0" and "07" fail and std::stoi can't
        // overflow; the value must then be at most kMaxProfiles.
        const bool plain =
            !f.empty() && f.size() <= 3 && f[0] != '0' && f.find_first_not_of("0123456789") == std::string::npos;
        if (!plain || std::stoi(f) > kMaxProfiles)
            return kCantStore + "Active profiles must be profile numbers from 1 to " + std::to_string(kMaxProfiles) +
                   " separated by ','.";
    }
    return {};
}

} // namespace

// Precondition: i < s.size(). Decodes one code point at i and moves i past it; on a bad byte or
// sequence it returns -1 and leaves i unchanged, so callers must step on themselves.
long NextCodePoint(std::string_view s, size_t& i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t more;
    long cp;
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, are refused; E0 and F0
    // overlongs are caught by the value checks below.
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        cp = c & 0x07;
    } else {
        return -1;
    }
    for (size_t k = 1; k <= more; ++k) {
        if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80)
            return -1;
        // Example: E2 82 AC gives 2, then 2 << 6 | 2 = 0x82, then 0x82 << 6 | 0x2C = 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses 3-byte values under 0x800, 4-byte values outside 0x10000..0x10FFFF, and UTF-16
    // surrogates.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    i += more + 1;
    return cp;
}

bool IsFormatCodePoint(long cp)
{
    return cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x8E2 ||
           cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x110BD || cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F) ||
           (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 ||
           (cp >= 0xE0020 && cp <= 0xE007F) || cp == 0x34F || (cp >= 0xFE00 && cp <= 0xFE0F) ||
           (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool IsControlCodePoint(long cp)
{
    // C0 controls, DEL, C1 controls, and the line and paragraph separators.
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

namespace {
// Format characters that change the direction of what follows, or stand
// for nothing visible between two letters (soft hyphen, zero-width space,
// word joiner, invisible operators, BOM).
bool IsHidingCodePoint(long cp)
{
    return cp == 0xAD || cp == 0x61C || cp == 0x180E || cp == 0x200B || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
           cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}
} // namespace

bool HasControlOrHidingCharacters(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const long cp = NextCodePoint(text, i);
        // Invalid bytes are stepped over one at a time and are not reported here.
        if (cp < 0)
            ++i;
        else if (IsControlCodePoint(cp) || IsHidingCodePoint(cp))
            return true;
    }
    return false;
}

bool IsBlankText(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const long cp = NextCodePoint(s, i);
        // Empty text counts as blank; text with invalid UTF-8 never does.
        if (cp < 0 || !(IsBlankCodePoint(cp) || IsFormatCodePoint(cp)))
            return false;
    }
    return true;
}

std::optional<int64_t> ParseDecimal(std::string_view text)
{
    // At most eighteen digits keeps v below 10^18, inside int64_t; a leading zero is refused
    // except in "0" itself, and signs or blanks fail the digit test.
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t v = 0;
    for (const char c : text)
        v = v * 10 + (c - '0');
    return v;
}

std::string HomePathRefusal(const std::string& expanded)
{
    if (expanded.empty() || expanded[0] != '/')
        return "is no full path (one that starts with / or %%BaseDir%%): a login could not use it.";
    // Each segment between slashes is checked; empty segments from a doubled or trailing slash
    // pass, while "/a/../b" and "/a/." are refused.
    for (size_t start = 0; start <= expanded.size();) {
        const size_t slash = std::min(expanded.find('/', start), expanded.size());
        const std::string_view part = std::string_view(expanded).substr(start, slash - start);
        if (part == "." || part == "..")
            return "holds \".\" or \"..\": give the folder itself.";
        start = slash + 1;
    }
    return {};
}

// Address and Message share the memo limit; every kind not named here gets the text limit.
size_t AccountTextLimit(const TUserField& f)
{
    using K = TUserFieldKind;
    switch (f.kind) {
    case K::Login: return kMaxLoginBytes;
    case K::Password: return kMaxPasswordBytes;
    case K::Path: return kMaxPathBytes;
    case K::Address:
    case K::Message: return kMaxMemoBytes;
    default: return kMaxTextBytes;
    }
}

namespace {

// The text rules of a field of this kind; name begins every refusal.
std::string KindTextRefusal(TUserFieldKind kind, const std::string& name, std::string_view text, size_t limit)
{
    using K = TUserFieldKind;
    // Address and Message may hold CR and LF; for all other kinds these count as control
    // characters.
    const bool memo = kind == K::Address || kind == K::Message;
    for (size_t i = 0; i < text.size();) {
        const long cp = NextCodePoint(text, i);
        if (cp < 0)
            return name + " must be UTF-8 text.";
        if (memo && (cp == '\r' || cp == '\n'))
            continue;
        if (IsControlCodePoint(cp))
            return name + " may not contain control characters.";
        // Only Message may hold '|'.
        if (cp == '|' && kind != K::Message)
            return name + " may not contain '|' (it separates the user file's fields).";
        if (kind == K::Login && IsFormatCodePoint(cp))
            return name + " may not contain invisible or direction-changing characters.";
    }
    // Ends are tested after the character loop: a login refuses any blank code point at either
    // end, a password only the space.
    if (kind == K::Login || kind == K::Password) {
        const long first = FirstCodePoint(text), last = LastCodePoint(text);
        const auto blank = [&](long cp) { return kind == K::Login ? IsBlankCodePoint(cp) : cp == ' '; };
        if (!text.empty() && (blank(first) || blank(last)))
            return name + " may not begin or end with a blank (the user file keeps none there).";
    }
    // A limit of 0 turns the length check off; the length is counted in bytes, not characters.
    if (limit && text.size() > limit)
        return name + " may be at most " + std::to_string(limit) + " bytes long.";
    return {};
}

} // namespace

std::string AccountTextRefusal(const TUserField& f, std::string_view text, size_t limit)
{
    return KindTextRefusal(f.kind, kCantStore + f.label, text, limit);
}

std::string CredentialRefusal(TUserFieldKind kind, const std::string& label, std::string_view text)
{
    // Blank text, empty included, is refused before the kind rules; the limit here is fixed by
    // kind.
    if (IsBlankText(text))
        return label + ": may not be empty nor only blanks or invisible characters.";
    return KindTextRefusal(kind, label + ":", text,
                           kind == TUserFieldKind::Login ? kMaxLoginBytes : kMaxPasswordBytes);
}

std::optional<TAccountRefusal> AccountRefusal(const TUserProfile& u, const TUserProfile* stored)
{
    using K = TUserFieldKind;
    // In the order the editor always asked: profiles, login, password.
    if (Trim(u.ActiveProfiles).empty()) {
        // An empty profile list is refused for a new user or one whose stored list wasn't empty; a
        // stored user that already had none may keep it that way.
        if (!stored || !Trim(stored->ActiveProfiles).empty())
            return TAccountRefusal{"ActiveProfiles", "The user is not assigned to any Server Profile..."};
    } else if (!stored || u.ActiveProfiles != stored->ActiveProfiles) {
        // A non-empty list is checked only when the user is new or the list changed, so an
        // unchanged stored list stays as it is.
        if (std::string why = ProfileListRefusal(u.ActiveProfiles); !why.empty())
            return TAccountRefusal{"ActiveProfiles", why};
    }
    if (IsBlankText(u.Login))
        return TAccountRefusal{"User", "Please enter a login name."};
    // Control bytes are named by the field loop below, with the other texts.
    if (!IsValidLogin(u.Login) && !HasControlBytes(u.Login))
        return TAccountRefusal{
            "User", "A login can't hold the characters | / \\ : or line breaks, and can't be \".\" or \"..\"."};
    const std::string password = u.GetPassword();
    if (IsBlankText(password))
        return TAccountRefusal{"Password", "Please enter a password for this user."};

    for (const TUserField& f : UserFields()) {
        if (f.kind == K::Number) {
            // A number equal to the stored one is skipped, even if it lies out of range; otherwise
            // it must be within 0..f.high.
            const int64_t v = UserMember<int64_t>(u, f);
            if (stored && v == UserMember<int64_t>(*stored, f))
                continue; // not changed here: stays as stored
            if (v < 0 || v > f.high)
                return TAccountRefusal{f.key, kCantStore + f.label + " must be a whole number from 0 to " +
                                                  std::to_string(f.high) + "."};
            continue;
        }
        // Only the text kinds get the text rules; other kinds pass unchecked.
        if (f.kind != K::Login && f.kind != K::Password && f.kind != K::Text && f.kind != K::Path &&
            f.kind != K::Address && f.kind != K::Message)
            continue;
        // Login and password come from their own members, every other text from UserMember.
        const auto value = [&](const TUserProfile& a) {
            return f.kind == K::Login      ? a.Login
                   : f.kind == K::Password ? a.GetPassword()
                                           : UserMember<std::string>(a, f);
        };
        const std::string text = value(u);
        // A text stored longer than today's limit, and left as it was, stays.
        const bool kept = stored && text == value(*stored);
        // A kept value gets limit 0, so only the character rules apply to it.
        if (std::string why = AccountTextRefusal(f, text, kept ? 0 : AccountTextLimit(f)); !why.empty())
            return TAccountRefusal{f.key, why};
        // Emptiness is checked after the text rules, and only for changed paths.
        if (f.kind == K::Path && !kept && IsBlankText(text))
            return TAccountRefusal{f.key, kCantStore + f.label +
                                              " may not be empty (%%BaseDir%%/%%User%% is the login's folder in the "
                                              "users' folder)."};
        // Any users' folder is a full path: "/" stands for it.
        if (f.kind == K::Path && !kept)
            if (std::string why = HomePathRefusal(StripTrailingSlashes(ExpandPathMacros(text, "/", u.Login)));
                !why.empty())
                return TAccountRefusal{f.key, kCantStore + f.label + " " + why};
    }
    // Each alias is paired with the stored alias of the same link, and it counts as kept only when
    // its name is unchanged too.
    for (const TAliasObject& a : u.Aliases()) {
        const TAliasObject* was = stored ? stored->FindAliasByLink(a.Link) : nullptr;
        const bool kept = was && was->Alias == a.Alias;
        const struct {
            const std::string& text;
            const char* label;
            size_t limit;
        } parts[] = {{a.Link, "Alias target", kMaxPathBytes}, {a.Alias, "Alias name", kMaxLoginBytes}};
        for (const auto& [text, label, limit] : parts) {
            // Both parts run as Path-kind text, so '|' and control characters are refused while
            // format characters are allowed.
            TUserField row{.key = "Aliases", .kind = K::Path, .position = 23, .label = label};
            if (std::string why = AccountTextRefusal(row, text, kept ? 0 : limit); !why.empty())
                return TAccountRefusal{"Aliases", why};
            // Unless kept, neither the target nor the name may be blank.
            if (!kept && IsBlankText(text))
                return TAccountRefusal{"Aliases", kCantStore + label + " may not be empty."};
        }
    }
    // Every check passed.
    return std::nullopt;
}

} // namespace pellom
