/*
 * Passes each configuration-program command, with its timeout and callback, to askLocalChannel on
 * the channel named LvFTPCfg.
 */
#include "tools/plmtray/configchannel.h"

#include "platform/localchannel.h"

namespace pellom {

void TLocalConfigChannel::Ask(const QString& command, int timeoutMs, Done done)
{
    askLocalChannel(QStringLiteral("LvFTPCfg"), command, timeoutMs, std::move(done));
}

} // namespace pellom
