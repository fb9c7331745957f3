// The event rules of a profile page: its rules (TEvents), the folder
// monitors of its folder rules, the result lines of finished runs and the
// session and options each fired event carries.
#pragma once
#include <memory>
#include <string>

#include "server/host/activity.h"
#include "server/host/eventactions.h"
#include "server/host/monitorfiles.h"

namespace pellom {

class TPageEventRules : public IEventRules {
public:
    explicit TPageEventRules(TfrmActivity& page);
    ~TPageEventRules() override;

    // New rules of the profile (a rule line that can't be read is logged and
    // skipped) and a monitor for each watched folder.
    void Load(int profile) override;
    void FireEvent(int Kind, TMyFtpConnection* Connection, const std::string& Text) override;
    void FireSessionEvent(int Kind, const TEventSession* Session, const std::string& Text) override;

    TEvents* Rules() const { return events_.get(); }

    // Makes every profile page use these rules.
    static void Install();

private:
    TfrmActivity& page_;
    std::unique_ptr<TEvents> events_;
    TEventRunner runner_;
    TFolderMonitors monitors_;
};

} // namespace pellom
