// The layout process's loop (PlmLayout): requests come in on in, results
// go out on out (wire messages, layoutmodel.h). While it works on a
// request, a timer on the process's own processor time ends the process
// when the request's budget is spent (exit kLayoutExitBudget); waiting for
// a style sheet costs nothing. The end of in ends the process.
#pragma once

namespace pellom::html {

// Needs a QGuiApplication. Returns only when in ends or breaks.
int RunLayoutServer(int in, int out);

} // namespace pellom::html
