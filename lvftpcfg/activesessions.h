// Behaviour of the "Open Sessions" page: the FTP sessions of a profile, read
// from its web administration ("sendraw" after the administrator login),
// the details of one session over the message channel, and closing one.
#pragma once
#include "lvftpcfg/serverlink.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellom {

class TfrmServerMain;

// Rows of a session list text: one '|'-separated line per session (login,
// full name, online since, session id), sorted without regard to case.
struct SessionRow {
    std::string User, FullName, OnlineSince, ID;
};
std::vector<SessionRow> ParseSessionList(const std::string& text);

class TfrmActiveSessions : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kRequesting = "Requesting Status...";

    explicit TfrmActiveSessions(TfrmServerMain& main, QObject* parent = nullptr);

    // ---- Controls ----
    std::vector<SessionRow> lvSessions;
    int lvSessionsIndex = -1;
    bool btnRefreshInfoEnabled = false;
    bool lvSessionsEnabled = true;
    std::string Details;    // the details pane (TfrmStatusHint)
    std::string StatusText; // a refused login, an unreadable reply, a refused close

    // Where "Admin/result.txt" goes (the program's folder).
    std::string OwnFolder;
    // Milliseconds of a monotonic clock (the 100 ms rule of the selection).
    std::function<int64_t()> Now;

    int Profile() const { return profile_; }
    const std::string& CurrentID() const { return current_; }
    bool Busy() const { return busy_ > 0; }

    void SetProfile(int n);
    void RefreshSessions();
    void LoadSessionList(const std::string& text);
    void RequestSessionStatus();

    void btnRefreshClick();
    void btnRefreshInfoClick() { RequestSessionStatus(); }
    // The selection changed to row (-1: none).
    void lvSessionsChange(int row);
    void Closesession1Click();

signals:
    void Changed();

private:
    TfrmServerMain& main_;
    int profile_ = 0;
    std::string current_;
    TAdminSession session_;
    bool detailsBusy_ = false;
    int busy_ = 0;
    int64_t lastChange_ = -1000000;
};

} // namespace pellom
