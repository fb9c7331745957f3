// Import of the older product version's user file ("Users.dat": one plain
// line per user, fields separated by the byte 0xB7). Each login not yet in
// the current user file is appended as a new account; nothing else changes.
#pragma once
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellom {

// The older version's password substitution: three groups (90, 8 and 2
// characters) of a plain alphabet and the alphabet it was stored as.
struct LegacyPasswordAlphabets {
    std::array<std::string, 3> plain;
    std::array<std::string, 3> stored;
};
// Read once from the built-in defaults file ([BuiltIn] LegacyPasswordPlain1-3
// and LegacyPasswordStored1-3, hex). Throws std::runtime_error when missing
// or when a stored alphabet is not a reordering of its plain one.
const LegacyPasswordAlphabets& LegacyAlphabets();
LegacyPasswordAlphabets LoadLegacyAlphabets(const std::string& defaultsFile);

class TfrmImportPellom {
public:
    // ---- Controls ----
    std::string edtPath = "/opt/Lorvantic Ltd/Pellom";
    // The profile the accounts are imported into (the main window's chosen
    // one): the older file names none.
    int Profile = 1;
    bool btnImportEnabled = true;
    struct Row {
        std::string login, fullName, status;
    };
    std::vector<Row> lvList;

    // ---- Handlers ----
    // Throws std::runtime_error with the text to show.
    void btnImportClick() { ImportUsers(); }
    void ImportUsers();
    void AddResultRow(const std::string& login, const std::string& fullName, const std::string& status);

    static std::string RestoreOldPassword(const std::string& stored);
    static std::string RestoreOldPassword(const std::string& stored, const LegacyPasswordAlphabets& a);
};

} // namespace pellom
