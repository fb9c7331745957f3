/*
 * Tests AccountRefusal, the check an account must pass before it is written, and
 * HasControlOrHidingCharacters for names a client sends. Each case starts from the Fine account,
 * changes one field through Set, and expects a refusal naming that field's key and label. When a
 * stored copy is passed as the second argument, a stored value left unchanged is accepted even if
 * a new account could not hold it. TextFields lists the text fields, Filler makes an acceptable
 * value of an exact byte length, and Limit gives the byte cap that value is measured against.
 */
#include "common/accountrules.h"
#include "common/profile_options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace pellom;

namespace {

// A baseline account that AccountRefusal accepts (asserted first in the bad-characters test). It
// holds exactly one alias, the one Set rewrites for the two alias entries.
TUserProfile Fine()
{
    TUserProfile u;
    u.Login = "bob";
    u.SetPassword("pw");
    u.HomeDir = "/srv/ftp/bob";
    u.ActiveProfiles = "1";
    u.UserGroup = "staff";
    u.MaxConnections = 3;
    u.AddAlias("/srv/pub", "pub", false, "r--");
    return u;
}

// The text fields of the account, and the aliases' two (key "Aliases").
struct TextField {
    // Key is what a refusal reports in its Key. Label is the name its text uses, and for the two
    // alias entries it is what tells them apart.
    std::string key, label;
    TUserFieldKind kind;
};

std::vector<TextField> TextFields()
{
    using K = TUserFieldKind;
    std::vector<TextField> v;
    // Keeps only the string-valued kinds, since Set writes them as std::string members. Both alias
    // entries share the key "Aliases".
    for (const TUserField& f : UserFields())
        if (f.kind == K::Login || f.kind == K::Password || f.kind == K::Text || f.kind == K::Path ||
            f.kind == K::Address || f.kind == K::Message)
            v.push_back({f.key, f.label, f.kind});
    v.push_back({"Aliases", "Alias target", K::Path});
    v.push_back({"Aliases", "Alias name", K::Path});
    return v;
}

// A password goes through SetPassword. An alias part is changed by copying alias 0, clearing the
// list and adding it back with that one part replaced, keeping IsFile and the rights. Any other
// field is written through the member found by its key, which must exist.
void Set(TUserProfile& u, const TextField& f, const std::string& text)
{
    if (f.kind == TUserFieldKind::Password)
        u.SetPassword(text);
    else if (f.label == "Alias target" || f.label == "Alias name") {
        const TAliasObject a = u.GetAlias(0);
        u.ClearAliases();
        u.AddAlias(f.label == "Alias target" ? text : a.Link, f.label == "Alias name" ? text : a.Alias, a.IsFile,
                   a.RightsText());
    } else
        UserMember<std::string>(u, *FindUserField(f.key)) = text;
}

// A value of the field that is fine, of Bytes bytes (at least 3).
std::string Filler(const TextField& f, size_t bytes)
{
    // Grows "1,1,…" two bytes at a time; if it ends one byte short, the leading "1" becomes "10".
    // For 6 bytes: "1,1,1" is 5, so the result is "10,1,1".
    if (f.key == "ActiveProfiles") {
        std::string s = "1";
        while (s.size() + 2 <= bytes)
            s += ",1";
        return s.size() < bytes ? "10" + s.substr(1) : s;
    }
    // Path values start with "/" so they stay absolute; the alias name is not a path and is all
    // x's.
    return f.kind == TUserFieldKind::Path && f.label != "Alias name" ? "/" + std::string(bytes - 1, 'x')
                                                                     : std::string(bytes, 'x');
}

// Alias parts have no field of their own, so their caps come from the path and login byte limits.
size_t Limit(const TextField& f)
{
    if (f.label == "Alias target")
        return kMaxPathBytes;
    if (f.label == "Alias name")
        return kMaxLoginBytes;
    return AccountTextLimit(*FindUserField(f.key));
}

} // namespace

// Every text field refuses every byte that no account text may hold,
// wherever it stands, with the field named and the value not shown.
TEST(AccountRule, BadCharactersAnywhereInAnyTextAreRefusedNamingTheField)
{
    ASSERT_FALSE(AccountRefusal(Fine()));
    const struct {
        const char* what;
        std::string bytes;
        // Texts other than the login may hold these; only the login refuses them.
        bool loginOnly; // other texts may hold it
    } bad[] = {
        {"NUL", std::string(1, '\0'), false},
        {"a control byte", "\x01", false},
        {"escape", "\x1B", false},
        {"DEL", "\x7F", false},
        {"a C1 control", "\xC2\x85", false},
        {"another C1 control", "\xC2\x9B", false},
        {"a line separator", "\xE2\x80\xA8", false},
        {"a paragraph separator", "\xE2\x80\xA9", false},
        {"a lone byte of Latin-1", "\xFC", false},
        {"the record's line break marker", "\xFA", false},
        {"an overlong slash", "\xC0\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"a cut sequence", "\xE2\x80", false},
        {"the field separator", "|", false},
        {"a right-to-left override", "\xE2\x80\xAE", true},
        {"a right-to-left mark", "\xE2\x80\x8F", true},
        {"a zero-width space", "\xE2\x80\x8B", true},
        {"a zero-width joiner", "\xE2\x80\x8D", true},
        {"a word joiner", "\xE2\x81\xA0", true},
        {"a soft hyphen", "\xC2\xAD", true},
        {"a byte order mark", "\xEF\xBB\xBF", true},
    };
    // Every text field meets every bad sequence at the start, after 3 bytes and at the end of a
    // 6-byte acceptable value.
    for (const TextField& f : TextFields()) {
        for (const auto& b : bad) {
            // The messages take '|' as a line break.
            if ((b.loginOnly && f.kind != TUserFieldKind::Login) ||
                (b.bytes == "|" && f.kind == TUserFieldKind::Message))
                continue;
            const std::string fine = Filler(f, 6);
            for (const std::string& text :
                 {b.bytes + fine, fine.substr(0, 3) + b.bytes + fine.substr(3), fine + b.bytes}) {
                SCOPED_TRACE(f.label + " with " + b.what + " at " + std::to_string(text.find(b.bytes)));
                TUserProfile u = Fine();
                Set(u, f, text);
                const std::optional<TAccountRefusal> r = AccountRefusal(u);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->Key, f.key);
                // The login's own refusal says "A login can't hold ...".
                EXPECT_NE(r->Text.find(f.key == "User" ? "ogin" : f.label), std::string::npos) << r->Text;
                // The refusal must not echo the entered value.
                EXPECT_EQ(r->Text.find(fine), std::string::npos) << r->Text;
                // An account changed to hold it is refused the same way.
                const TUserProfile before = Fine();
                // A stored copy does not excuse the text, because the value differs from what was
                // stored.
                EXPECT_TRUE(AccountRefusal(u, &before));
            }
        }
    }
}

TEST(AccountRule, WhatTextsMayHold)
{
    // Only the address and message take line breaks. A login may hold blanks inside but not at
    // either end. A password may not start with a blank or consist of blanks and invisible
    // characters alone. A home must be absolute or begin with %%BaseDir%%, with no "." or ".."
    // segment.
    const struct {
        const char* what;
        std::string key, text;
        bool refused;
    } cases[] = {
        {"an address of lines", "Address", "1 Road\rTown\r\nLand\n", false},
        {"a message of lines", "Greeting", "Hello\r\nthere|and|here", false},
        {"a line break in a name", "Fullname", "Ann\nSmith", true},
        {"a line break in the home", "HomeDir", "/srv/a\rb", true},
        {"a full name written right to left", "Fullname", "\xE2\x80\x8F\xD8\xB3\xD9\x85\xD9\x8A\xD8\xB1", false},
        {"a login in another script", "User", "\xD0\xB1\xD0\xBE\xD0\xB1", false},
        {"a login with a blank inside", "User", "ann smith", false},
        {"a login with a no-break space inside", "User", "ann\xC2\xA0smith", false},
        {"a login ending in a blank", "User", "bob ", true},
        {"a login ending in a no-break space", "User", "bob\xC2\xA0", true},
        {"a login beginning with an ideographic space", "User",
         "\xE3\x80\x80"
         "bob",
         true},
        {"a login ending in an em space", "User", "bob\xE2\x80\x83", true},
        {"a login beginning with a Hangul filler", "User",
         "\xE3\x85\xA4"
         "bob",
         true},
        {"a login of blanks", "User", " \xC2\xA0 ", true},
        {"a password of one blank", "Password", " ", true},
        {"a password of no-break spaces", "Password", "\xC2\xA0\xE3\x80\x80", true},
        {"a password of tabs", "Password", "\t\t", true},
        {"a password of a word joiner", "Password", "\xE2\x81\xA0", true},
        {"a password of a grapheme joiner and a soft hyphen", "Password", "\xCD\x8F\xC2\xAD", true},
        {"a password of a blank braille cell", "Password", "\xE2\xA0\x80", true},
        {"a password of a zero-width space", "Password", "\xE2\x80\x8B", true},
        {"a password of a byte order mark and an ideographic space", "Password", "\xEF\xBB\xBF\xE3\x80\x80",
         true},
        {"a password with a word joiner inside", "Password", "p\xE2\x81\xA0w", false},
        {"a login of a word joiner", "User", "\xE2\x81\xA0", true},
        {"a password beginning with a blank", "Password", " pw", true},
        {"a password with blanks inside", "Password", "p w d", false},
        {"a password ending in a no-break space", "Password", "pw\xC2\xA0", false},
        {"an empty home", "HomeDir", "", true},
        {"a blank home", "HomeDir", " \xC2\xA0", true},
        {"no profile list for a new account", "ActiveProfiles", "", true},
        {"the login in the users' folder", "HomeDir", "%%BaseDir%%/%%User%%", false},
        {"the users' folder", "HomeDir", "%%BaseDir%%", false},
        {"a relative home", "HomeDir", "srv/bob", true},
        {"a home behind the users' folder's name", "HomeDir", "x%%BaseDir%%", true},
        {"a home that climbs", "HomeDir", "/srv/ftp/../../etc", true},
        {"a home ending in a climb", "HomeDir", "%%BaseDir%%/..", true},
        {"a home of dots", "HomeDir", "/srv/./bob", true},
        {"a home with dots in names", "HomeDir", "/srv/.bob/..x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TUserProfile u = Fine();
        // The field's real label and kind are looked up so Set writes the right member.
        Set(u, {c.key, FindUserField(c.key)->label, FindUserField(c.key)->kind}, c.text);
        const std::optional<TAccountRefusal> r = AccountRefusal(u);
        EXPECT_EQ(bool(r), c.refused) << (r ? r->Text : "");
        if (r)
            EXPECT_EQ(r->Key, c.key);
        // A home an older writer stored, left as it is, stays (a control
        // byte never does).
        const std::string text = c.text;
        // Passing the account as its own stored copy means the home is unchanged. A home holding
        // no byte from 0x01 to 0x1F must then be accepted.
        if (c.key == "HomeDir" && std::none_of(text.begin(), text.end(), [](char ch) { return ch > 0 && ch < 0x20; }))
            EXPECT_FALSE(AccountRefusal(u, &u));
    }
}

// Every text has its byte limit; a text stored longer and left as it was
// stays (an older writer may have stored it), a changed one is refused.
// The names a client makes: UTF-8 controls and format characters anywhere
// are refused; bytes that are no UTF-8 (names in other code pages) are not.
TEST(AccountRule, NamesHoldingControlOrFormatCharacters)
{
    // Invalid UTF-8, such as names from other code pages or an overlong LF, is not refused, and
    // neither is the empty name.
    const std::pair<std::string, bool> cases[] = {
        {"\x01x", true},
        {"x\x7f", true},
        {"\xc2\x80x", true},
        {"x\xc2\x9f", true},
        {"a\xe2\x80\xae.exe", true}, // right-to-left override
        {"a\xe2\x81\xa6", true},     // left-to-right isolate
        {"\xe2\x80\x8bzw", true},    // zero-width space
        {"\xef\xbb\xbf" "bom", true},
        {"ls\xe2\x80\xa8", true},
        {"caf\xc3\xa9", false},
        {"nb\xc2\xa0sp", false},
        {"fa\xe2\x80\x8cx", false},                        // zero-width non-joiner (Persian)
        {"\xe2\x9d\xa4\xef\xb8\x8f.jpg", false},           // heart, emoji presentation
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", false}, // joined emoji
        {"soft\xc2\xadhyphen", true},
        {"dash\xe2\x80\x90", false},
        {"raw\x85\x9f\xff", false}, // no UTF-8: the bytes of another code page
        {"\xc0\x8a", false},        // an overlong LF is no LF
        {"", false},
    };
    for (const auto& [text, refused] : cases)
        EXPECT_EQ(HasControlOrHidingCharacters(text), refused) << text;
}

TEST(AccountRule, TextsAreLimitedButAStoredOneLeftAloneStays)
{
    for (const TextField& f : TextFields()) {
        SCOPED_TRACE(f.label);
        // A value of exactly the limit passes, one byte more is refused with the "may be at most N
        // bytes long." text, and so is a 10,000-byte value.
        const size_t limit = Limit(f);
        TUserProfile u = Fine();
        Set(u, f, Filler(f, limit));
        EXPECT_FALSE(AccountRefusal(u)) << AccountRefusal(u)->Text;
        Set(u, f, Filler(f, limit + 1));
        const std::optional<TAccountRefusal> r = AccountRefusal(u);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Key, f.key);
        EXPECT_NE(r->Text.find(f.label + " may be at most " + std::to_string(limit) + " bytes long."),
                  std::string::npos)
            << r->Text;
        // 10 000 characters, not only one too many.
        Set(u, f, Filler(f, 10000));
        EXPECT_TRUE(AccountRefusal(u));

        // The same long value, stored and unchanged, is accepted even when another field changes.
        // Changing it to another over-long value is refused.
        const TUserProfile stored = u;
        EXPECT_FALSE(AccountRefusal(u, &stored));
        // Fullname is left alone when it is the field under test, so its long value stays as
        // stored.
        u.Fullname = f.key == "Fullname" ? u.Fullname : "changed";
        EXPECT_FALSE(AccountRefusal(u, &stored)) << "another field changed";
        Set(u, f, Filler(f, 10001));
        EXPECT_TRUE(AccountRefusal(u, &stored)) << "changed to another long text";
    }
}

TEST(AccountRule, ProfileListsAreProfileNumbers)
{
    const struct {
        const char* list;
        bool refused;
    } cases[] = {
        {"1", false},   {"1,2,100", false}, {"100", false},        {"0", true},      {"101", true},
        {"01", true},   {"+1", true},       {"-1", true},          {" 1", true},     {"1 ", true},
        {"1,,2", true}, {"1,", true},       {",1", true},          {"1;2", true},    {"0x1", true},
        {"1e2", true},  {"x", true},        {"99999999999", true}, {"1,\x01", true}, {"\xEF\xBC\x91", true},
    };
    static_assert(kMaxProfiles == 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        TUserProfile u = Fine();
        u.ActiveProfiles = c.list;
        const std::optional<TAccountRefusal> r = AccountRefusal(u);
        EXPECT_EQ(bool(r), c.refused);
        if (r)
            EXPECT_EQ(r->Key, "ActiveProfiles");
        // A list stored so (an account on no profile is "0") and left
        // alone stays, unless it holds a control byte (no text keeps one).
        const TUserProfile stored = u;
        u.Fullname = "changed";
        // Only the list holding the control byte is refused once stored and left unchanged.
        EXPECT_EQ(bool(AccountRefusal(u, &stored)), std::string(c.list).find('\x01') != std::string::npos);
    }
    // An empty list (every profile) only where the account had one.
    TUserProfile everyone = Fine();
    everyone.ActiveProfiles = "";
    EXPECT_TRUE(AccountRefusal(everyone));
    // The account with an empty list is accepted when its stored copy also had one, but refused
    // when the stored copy named profiles.
    EXPECT_FALSE(AccountRefusal(everyone, &everyone));
    const TUserProfile named = Fine();
    EXPECT_TRUE(AccountRefusal(everyone, &named));
}

TEST(AccountRule, NumbersInTheFormsRange)
{
    for (const TUserField& f : UserFields()) {
        if (f.kind != TUserFieldKind::Number)
            continue;
        SCOPED_TRACE(f.key);
        // Each number field must lie within 0 to f.high inclusive. Values outside that range,
        // including both ends of int64_t, are refused with the field's label, unless stored so and
        // left unchanged.
        for (const int64_t v : {int64_t(-1), f.high + 1, INT64_MIN, INT64_MAX}) {
            TUserProfile u = Fine();
            UserMember<int64_t>(u, f) = v;
            const std::optional<TAccountRefusal> r = AccountRefusal(u);
            ASSERT_TRUE(r) << v;
            EXPECT_EQ(r->Key, f.key);
            EXPECT_NE(r->Text.find(f.label), std::string::npos);
            EXPECT_FALSE(AccountRefusal(u, &u)) << "stored so and left alone";
        }
        for (const int64_t v : {int64_t(0), f.high}) {
            TUserProfile u = Fine();
            UserMember<int64_t>(u, f) = v;
            EXPECT_FALSE(AccountRefusal(u)) << v;
        }
    }
}
