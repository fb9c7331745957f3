// Failures caught so that one client or one handler can't stop the server's
// loop are not dropped silently: they go to the program's warning log.
#pragma once

namespace pellom {

// Call inside a catch block: writes where it happened and the message of
// the exception being handled as a warning.
void ReportCaught(const char* where);

} // namespace pellom
