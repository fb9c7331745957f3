/*
 * Computes the browser window's start geometry and fits a saved geometry into the screen's
 * available area.
 */
#include "browser/windowstate.h"

#include <algorithm>

namespace pellom::browser {

QRect InitialWindowGeometry(const QRect& designed, int screenWidth, int screenHeight)
{
    // Example: a designed top of 100 becomes 50; on an 800 x 600 screen the size becomes 720 x
    // 525.
    QRect r = designed;
    r.moveTop(designed.top() / 2);
    if (screenWidth > 800) {
        r.setSize(QSize(850, 600));
    } else {
        r.moveLeft(designed.left() / 2);
        r.setSize(QSize(screenWidth * 9 / 10, screenHeight * 7 / 8));
    }
    return r;
}

QRect ClampToScreen(const QRect& window, const QRect& available)
{
    if (available.isEmpty())
        return window;
    QRect r = window;
    r.setWidth(std::clamp(r.width(), 1, available.width()));
    r.setHeight(std::clamp(r.height(), 1, available.height()));
    // right() is left + width - 1, hence the + 1: with 1920 pixels available from 0 and a width of
    // 850, the left edge is kept within 0..1070.
    r.moveLeft(std::clamp(r.left(), available.left(), available.right() - r.width() + 1));
    r.moveTop(std::clamp(r.top(), available.top(), available.bottom() - r.height() + 1));
    return r;
}

} // namespace pellom::browser
