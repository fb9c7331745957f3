#include "browser/windowstate.h"

namespace pellom::browser {

QRect InitialWindowGeometry(const QRect& designed, int screenWidth, int screenHeight)
{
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

} // namespace pellom::browser
