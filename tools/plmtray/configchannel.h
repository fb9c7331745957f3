// The configuration program's channel as the tray monitor asks it.
#pragma once
#include "tools/plmtray/traycore.h"

namespace pellom {

class TLocalConfigChannel : public TConfigChannel {
public:
    void Ask(const QString& command, int timeoutMs, Done done) override;
};

} // namespace pellom
