// Lines of the HTTP trace ("Monitor.txt"): cookie values never reach it.
#pragma once
#include <QString>

namespace pellom::browser {

// Set-Cookie and Cookie lines keep only the cookie names ("id=..."); other
// lines stay as they are.
QString RedactHeaderLine(const QString& headerLine);

} // namespace pellom::browser
