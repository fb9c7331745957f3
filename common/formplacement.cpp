/*
 * Saves and restores a window's state and its normal-state geometry through an INI file, reaching
 * the window only through FormPlacementTarget. Saving writes all keys in one WriteStrings call.
 * Restoring applies each position key that reads as an integer, then switches the state.
 */
#include "common/formplacement.h"

#include "platform/ini.h"
#include "platform/paths.h"

#include <string>
#include <vector>

namespace pellom {

namespace {

// A name with no '/' anywhere, such as "main.ini", goes to the settings folder; "./main.ini" or
// "/etc/x.ini" is used unchanged.
std::string PlacementFile(const std::string& iniFile)
{
    return iniFile.find('/') == std::string::npos ? SettingsFile(iniFile) : iniFile;
}

// False for a missing or empty key and for text that isn't an integer in int range (a leading '+'
// is refused); in each of these cases Out keeps its old value.
bool ReadPresent(const IniFile& ini, const std::string& section, const char* key, int& out)
{
    const std::string v = ini.ReadString(section, key);
    if (v.empty())
        return false;
    const auto n = ParseInteger(v, IntegerSyntax{.plus = false}.In(INT32_MIN, INT32_MAX));
    if (n)
        out = static_cast<int>(*n);
    return n.has_value();
}

} // namespace

void SaveFormPlacement(const std::string& iniFile, const std::string& section, const FormPlacementTarget& form)
{
    const int state = form.WindowState();
    std::vector<IniWrite> keys = {{section, "_WindowState", std::to_string(state)}};
    // Geometry is written only for a normal window, so saving a minimized or maximized one stores
    // its state alone.
    if (state == 2) {
        keys.push_back({section, "_WindowTop", std::to_string(form.Top())});
        keys.push_back({section, "_WindowLeft", std::to_string(form.Left())});
        keys.push_back({section, "_WindowWidth", std::to_string(form.Width())});
        keys.push_back({section, "_WindowHeight", std::to_string(form.Height())});
    }
    IniFile(PlacementFile(iniFile)).WriteStrings(keys);
}

void RestoreFormPlacement(const std::string& iniFile, const std::string& section, FormPlacementTarget& form)
{
    IniFile ini(PlacementFile(iniFile));
    int v = 0;
    if (ReadPresent(ini, section, "_WindowTop", v))
        form.SetTop(v);
    if (ReadPresent(ini, section, "_WindowLeft", v))
        form.SetLeft(v);
    if (ReadPresent(ini, section, "_WindowWidth", v))
        form.SetWidth(v);
    if (ReadPresent(ini, section, "_WindowHeight", v))
        form.SetHeight(v);
    // A missing state reads as 2, so the window is restored. Any value other than 1, 2 or 3 leaves
    // the state untouched.
    switch (ini.ReadInteger(section, "_WindowState", 2)) {
    case 1: form.MinimizeApplication(); break;
    case 2: form.RestoreApplication(); break;
    case 3: form.MaximizeForm(); break;
    default: break;
    }
}

} // namespace pellom
