// User accounts and the user file "<server folder>/Data/Users.dat": one
// account per line, each the scrambled hex text (user key) of its record
// line, CR LF after each.
#pragma once
#include "common/alias.h"

#include <cstdint>
#include <functional>
#include <string>

namespace pellom {

// Date-times as days since 1899-12-30 with the time as the fraction (local
// time); 0 means "never". Stored as "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS".
using TDateTime = double;
TDateTime DateTimeNow();
std::string FormatRecordDateTime(TDateTime t);
// 0 for text that does not parse.
TDateTime ParseRecordDateTime(const std::string& text);

constexpr int kUserRightsCount = 10;
// Rights held by an empty rights field: read, write, make folder.
constexpr const char* kDefaultRightsText = "0000011100";
// The home folder of an account made without one: the users' folder and the login.
constexpr const char* kDefaultHome = "%%BaseDir%%/%%User%%";

// The largest values the forms store in an account's number fields (quota
// in megabytes: see kMaxQuotaMB of the options).
constexpr int64_t kMaxSpeedLimit = 2147483647; // bytes per second
constexpr int64_t kMaxUserConnections = 32000;

class TUserProfile : public TAliasList {
public:
    std::string Login;          // 1: found by it, case matters
    std::string Password;       // 2: scrambled hex text in memory, plain in the line
    TDateTime Date1 = 0;        // 3
    TDateTime Date2 = 0;        // 4
    std::string HomeDir;        // 5
    std::string Text6;          // 6: carried through
    std::string Fullname;       // 7
    std::string Phone;          // 8
    std::string Fax;            // 9
    std::string Address;        // 10: may hold line breaks
    std::string ActiveProfiles; // 11: ','-separated profile numbers, empty = all
    bool Blocked = false;       // 12
    // 13: the rights string
    bool CanZip = false, CanUnzip = false, CanCopy = false, CanExec = false, CanChangePass = false;
    bool CanRead = false, CanWrite = false, CanMkd = false, CanDele = false, CanRmd = false;
    int64_t Quota = 0;               // 14: megabytes, 0 unlimited
    std::string Greeting;            // 15: '|' stands for a line break
    std::string Goodbye;             // 16
    int64_t SpeedLimit = 0;          // 17: bytes per second, 0 unlimited
    std::string EmailAddress;        // 18
    std::string UserGroup;           // 19: ';'-separated group names
    bool AllowMultipleLogin = false; // 20
    bool CanReadHiddenFiles = false; // 21
    bool CanReadSystemFiles = false; // 22
    // 23: the aliases (TAliasList)
    int64_t MaxConnections = 0; // 24
    bool Transient = false;     // a system-account login; never written
    uintptr_t LogonToken = 0;   // its logon handle, or 0
    bool BuiltInAnonymous = false; // the profile's anonymous login, not a stored account; never written

    void SetPassword(const std::string& plain);
    std::string GetPassword() const;

    std::string RightsToString() const;
    void RightsFromString(const std::string& rights);

    // The plain record line. Throws ERecordError for a value that would
    // break the line: '|' outside Greeting and Goodbye, line breaks outside
    // Address, Greeting and Goodbye, the 0xFA marker anywhere, or an invalid
    // login (see CheckLogin).
    std::string SaveToLine() const;
    // Fills every field from a stored (scrambled hex) line. Throws
    // EConvertError when the line is not hex text.
    void LoadFromLine(const std::string& storedLine);
    // The same from a plain record line.
    void LoadFromPlainLine(const std::string& line);

    // Adds the account as a new line (nothing for a transient account).
    void AppendUser() const;
    // The same, under the file's lock only while no account has the login
    // (exact match); false, writing nothing, when one has.
    bool AppendNewUser() const;

    bool operator==(const TUserProfile&) const = default;
};

// Path of the user file: ServerPath + "Data/Users.dat" unless set; tools
// that keep their data beside themselves, and tests, set their own.
std::string UsersFileName();
void SetUsersFileName(const std::string& path);

// Where the user file's problems (a corrupt line) are logged; stderr when
// unset.
void SetUserFileLog(std::function<void(const std::string&)> log);

// The stored line of Login (exact match), or empty. Lines that are not hex
// text are skipped and logged.
std::string FindUserLine(const std::string& login);

// Replaces the first line of Login by Profile's line in one atomic, locked
// rewrite; no match (or a null or transient Profile) leaves the file alone.
// Returns true when a line was replaced.
bool UpdateUser(const std::string& login, const TUserProfile* profile);
// The same for an editor that read the account as storedLine (FindUserLine):
// when the stored line is another now, another program changed the account
// meanwhile and EChangedMeanwhile is thrown, writing nothing.
bool UpdateUser(const std::string& login, const TUserProfile* profile, const std::string& storedLine);

// Start-up: sets the server folder globals (InitServerGlobals) unless a
// file name was set, creates the Data folder and an empty file, and
// scrambles a user file of plain lines once.
void MigrateUsersFile();

// One-time filling of empty ActiveProfiles ("4800" only).
void UpgradeUserServerLists(const std::string& version);

} // namespace pellom
