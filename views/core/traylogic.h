// The behaviour of the notification-area icon apart from the icon itself:
// how mouse actions become events and menu actions, the tip, icon cycling,
// and whether the application is shown. The tray widget feeds it what the
// desktop reports and carries out what it asks for.
#pragma once
#include <functional>
#include <string>

namespace pellom {

enum class TTrayButton { Left, Right, Middle };
enum class TTrayMouse { Move, LeftDown, LeftUp, LeftDoubleClick, RightDown, RightUp, MiddleDown, MiddleUp };

struct TTrayShift {
    bool shift = false, alt = false, ctrl = false;
    bool left = false, right = false, middle = false;
};

class TTrayLogic {
public:
    static constexpr int MaxTipLength = 63;

    // Properties.
    bool Enabled = true;
    std::string Hint;
    bool ShowHint = false;
    bool LeftPopup = false;
    bool StartMinimized = false;
    bool MinimizeToTray = false;
    bool PopupMenuSet = false; // a menu with automatic popup is attached

    // Events (any may be empty).
    std::function<void()> OnClick;
    std::function<void()> OnDblClick;
    std::function<void(TTrayButton, TTrayShift, int x, int y)> OnMouseDown;
    std::function<void(TTrayButton, TTrayShift, int x, int y)> OnMouseUp;
    std::function<void(TTrayShift, int x, int y)> OnMouseMove;
    std::function<void(int index)> OnCycle;
    // What the widget carries out.
    std::function<void()> PopupAtCursor;
    std::function<void()> ClickDefaultItem;

    // The tip shown: empty unless ShowHint, else Hint cut to 63 characters
    // (never in the middle of a UTF-8 character).
    std::string TipText() const;

    // One mouse action on the icon; nothing when not Enabled.
    void Mouse(TTrayMouse what, TTrayShift shift = {}, int x = 0, int y = 0);

    // Cycling: the index of the icon to show now (of count), advancing and
    // wrapping; -1 when there are no icons.
    int CycleTick(int count);
    void RestartCycle() { cycleIndex_ = 0; }

private:
    bool clicked_ = false;
    int cycleIndex_ = 0;
};

} // namespace pellom
