// State the configuration program's main window reads when a page is left:
// set by the pages that change what the running server must read again.
#pragma once

namespace pellom {

// A page stored or removed something the server reads at "reinitialize".
extern bool ServerDataChanged;

} // namespace pellom
