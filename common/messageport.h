// The message channel's port: 8701, unless PELLOM_MESSAGE_PORT moves it for
// one run (tests, a second server folder on one machine).
#pragma once
#include <cstdlib>
#include <optional>

namespace pellom {

inline constexpr int kDefaultMessagePort = 8701;

// The environment's port, when it names a valid one.
inline std::optional<int> MessagePortOverride()
{
    if (const char* p = std::getenv("PELLOM_MESSAGE_PORT")) {
        const int v = std::atoi(p);
        if (v > 0 && v < 65536)
            return v;
    }
    return std::nullopt;
}

inline int ConfiguredMessagePort()
{
    return MessagePortOverride().value_or(kDefaultMessagePort);
}

} // namespace pellom
