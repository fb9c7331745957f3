// The message channel's port as the server uses it: 8701, unless
// PELLOM_MESSAGE_PORT moves it (tests, a second server folder).
#pragma once
#include <cstdlib>

namespace pellom {

inline int ToolMessagePort()
{
    if (const char* p = std::getenv("PELLOM_MESSAGE_PORT")) {
        const int v = std::atoi(p);
        if (v > 0 && v < 65536)
            return v;
    }
    return 8701;
}

} // namespace pellom
