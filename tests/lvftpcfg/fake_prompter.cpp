/*
 * Scripts the port-occupied form: each call records its message and uses up one queued choice;
 * with an empty queue it picks fix now.
 */
#include "config_env.h"

#include "lvftpcfg/options.h"

void FakePrompter::RunPortOccupiedForm(pellom::TfrmPortOccupied& f)
{
    portMessages.push_back(f.lblMessage);
    bool later = !portLater.empty() && portLater.front();
    if (!portLater.empty())
        portLater.pop_front();
    f.rbLater = later;
    f.rbFixNow = !later;
}
