// The maintenance console's user exchange file (an INI file of one account,
// [UserData] and [Alias_<i>]) and the list of account names. Every operation
// works on the user file that UsersFileName() names; errors are thrown as
// EKitError (or the file layer's std::runtime_error) with the text to show.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellom {

class EKitError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The exchange file carries the account fields that UserExchangeFields()
// names, in that order, under their keys; the address as four lines
// Address1 to Address4, the aliases as their count under this key and one
// [Alias_<n>] section each.
constexpr const char* kNumAliases = "NumAliases";
constexpr int kAddressLines = 4;
// The most aliases one exchange file gives.
constexpr int64_t kMaxExchangeAliases = 1000;

// Adds (adding) or changes the account described by File. Changing keeps
// the fields that the file does not carry and, when it has no Password key,
// the stored password. The user file is left alone on every error.
void ImportUserFromIni(bool adding, const std::string& file);

// Writes the account UserId to File (created 0600: it holds the plain
// password). Keys already in the file and not written stay. An unknown id
// writes UserExists=0 and throws.
void ExportUserToIni(const std::string& userId, const std::string& file);

// Writes every account's login, one per line, to File (created or emptied).
void ListUserIds(const std::string& file);

} // namespace pellom
