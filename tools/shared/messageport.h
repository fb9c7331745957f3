// The message channel's port as the server uses it.
#pragma once
#include "common/messageport.h"

namespace pellom {

inline int ToolMessagePort()
{
    return ConfiguredMessagePort();
}

} // namespace pellom
