// Window placement kept in an INI file: "_WindowState" (1 minimized,
// 2 normal, 3 maximized) and, for a normal window, "_WindowTop",
// "_WindowLeft", "_WindowWidth", "_WindowHeight" in pixels. The window side
// is reached through FormPlacementTarget so this stays free of widgets
// (common/widgetplacement.h adapts a QWidget).
#pragma once
#include <string>

namespace pellom {

class FormPlacementTarget {
public:
    virtual ~FormPlacementTarget() = default;
    virtual int WindowState() const = 0; // 1 minimized, 2 normal, 3 maximized
    virtual int Top() const = 0;
    virtual int Left() const = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual void SetTop(int v) = 0;
    virtual void SetLeft(int v) = 0;
    virtual void SetWidth(int v) = 0;
    virtual void SetHeight(int v) = 0;
    virtual void MinimizeApplication() = 0;
    virtual void RestoreApplication() = 0;
    virtual void MaximizeForm() = 0;
};

// iniFile: a bare name lives in the settings folder, a path is used as is.
void SaveFormPlacement(const std::string& iniFile, const std::string& section, const FormPlacementTarget& form);
// Applies the position keys that are present, then the state (default 2).
void RestoreFormPlacement(const std::string& iniFile, const std::string& section, FormPlacementTarget& form);

} // namespace pellom
