/*
 * Turns raw mouse actions into tray events and popup requests, trims the tip text, and steps
 * through icons. clicked_ and cycleIndex_ carry state between calls.
 */
#include "views/core/traylogic.h"

namespace pellom {

std::string TTrayLogic::TipText() const
{
    if (!ShowHint)
        return {};
    if (Hint.size() <= MaxTipLength)
        return Hint;
    size_t cut = MaxTipLength;
    // Hint has more than 63 bytes, so Hint[63] exists. The cut backs off over UTF-8 continuation
    // bytes (10xxxxxx) until it lands on the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(Hint[cut]) & 0xC0) == 0x80)
        --cut;
    return Hint.substr(0, cut);
}

void TTrayLogic::Mouse(TTrayMouse what, TTrayShift shift, int x, int y)
{
    if (!Enabled)
        return;
    auto down = [&](TTrayButton b) {
        if (OnMouseDown)
            OnMouseDown(b, shift, x, y);
    };
    auto up = [&](TTrayButton b) {
        if (OnMouseUp)
            OnMouseUp(b, shift, x, y);
    };
    switch (what) {
    case TTrayMouse::Move:
        if (OnMouseMove)
            OnMouseMove(shift, x, y);
        break;
    case TTrayMouse::LeftDown:
        shift.left = true;
        down(TTrayButton::Left);
        // OnClick fires only on a LeftUp that follows a LeftDown seen while enabled, and it fires
        // before OnMouseUp.
        clicked_ = true;
        if (LeftPopup && PopupMenuSet && PopupAtCursor)
            PopupAtCursor();
        break;
    case TTrayMouse::LeftUp:
        shift.left = true;
        if (clicked_) {
            clicked_ = false;
            if (OnClick)
                OnClick();
        }
        up(TTrayButton::Left);
        break;
    case TTrayMouse::LeftDoubleClick:
        if (OnDblClick)
            OnDblClick();
        // A double click runs the default menu item only when the left button is not used for the
        // popup.
        if (PopupMenuSet && !LeftPopup && ClickDefaultItem)
            ClickDefaultItem();
        break;
    case TTrayMouse::RightDown:
        shift.right = true;
        down(TTrayButton::Right);
        if (PopupMenuSet && PopupAtCursor)
            PopupAtCursor();
        break;
    case TTrayMouse::RightUp:
        shift.right = true;
        up(TTrayButton::Right);
        break;
    case TTrayMouse::MiddleDown:
        shift.middle = true;
        down(TTrayButton::Middle);
        break;
    case TTrayMouse::MiddleUp:
        shift.middle = true;
        up(TTrayButton::Middle);
        break;
    }
}

int TTrayLogic::CycleTick(int count)
{
    if (count <= 0)
        return -1;
    // Handles a count that shrank since the last tick.
    if (cycleIndex_ >= count)
        cycleIndex_ = 0;
    const int index = cycleIndex_;
    if (OnCycle)
        OnCycle(index);
    cycleIndex_ = (cycleIndex_ + 1) % count;
    return index;
}

} // namespace pellom
