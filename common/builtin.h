// Built-in keys and default values, read from "PellomDefaults.ini" beside the
// programs (section [BuiltIn]). A missing file or key is a start-up error.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellom {

struct BuiltInDefaults {
    std::string UserKey;  // 30 printable characters
    std::string AdminKey; // 36 printable characters
    uint16_t ScrambleMultiplier = 0;
    uint16_t ScrambleAddend = 0;
    std::string DefaultAdminLogin;
    std::string DefaultAdminPassword;
};

class BuiltInDefaultsError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Loaded once from ProgramFolder()/PellomDefaults.ini, or from the file named
// by $PELLOM_DEFAULTS. Throws BuiltInDefaultsError when missing or incomplete.
const BuiltInDefaults& BuiltIns();
// The file BuiltIns() loads.
std::string BuiltInDefaultsPath();
// Loads a given file (tests, tools).
BuiltInDefaults LoadBuiltInDefaults(const std::string& path);

} // namespace pellom
