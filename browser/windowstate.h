// Where the browser window starts and how its state is kept between runs
// (Registry.ini in the settings folder stands in for the registry).
#pragma once
#include <QRect>
#include <QString>

namespace pellom::browser {

// The registry key and section of the window state, as one INI section.
constexpr const char* kWindowStateFile = "Registry.ini";
constexpr const char* kWindowStateSection = "Software\\Lorvantic Ltd\\Pellom\\Browser\\MainForm\\TfrmMain";

// Start geometry from the designed one: half the top; on screens wider than
// 800 pixels 850 x 600, otherwise half the left and 9/10 x 7/8 of the screen.
QRect InitialWindowGeometry(const QRect& designed, int screenWidth, int screenHeight);

// The window's geometry made to fit the screen's available area: no larger
// than it, and moved inside it. A page whose frames want more room never
// leaves a window larger than the screen for the next start.
QRect ClampToScreen(const QRect& window, const QRect& available);

} // namespace pellom::browser
