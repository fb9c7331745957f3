// Per-address counters shared by all profiles: failed logins lead to a
// temporary ban ("Data/BannCtrl.ini"), refused commands to a kick
// ("Data/KickCtrl.ini"). Every call opens the file, reads or writes, and
// closes it; nothing is cached, so other programs' edits count at once.
#pragma once
#include <string>

namespace pellom {

// The profile options that switch and tune the counters.
struct TBanOptions {
    bool BanningOn = true;
    int BanRetries = 3;
    int BanHours = 2;
    bool KickingOn = true;
    int KickRetries = 15;
};

// Folder holding the two files (with a trailing '/'). Defaults to the
// server folder's "Data/"; tests and tools may point it elsewhere.
std::string BanControlFolder();
void SetBanControlFolder(const std::string& folder);
std::string BannCtrlFileName();
std::string KickCtrlFileName();

void BanCountFailure(const std::string& Peer, const TBanOptions& Options);
bool BanRetriesExceeded(const std::string& Peer, const TBanOptions& Options);
void BanPeer(const std::string& Peer, const TBanOptions& Options);
bool IsPeerBanned(const std::string& Peer, const TBanOptions& Options);
void BanReset(const std::string& Peer, const TBanOptions& Options);

void KickCountAbuse(const std::string& Peer, const TBanOptions& Options);
bool KickLimitReached(const std::string& Peer, const TBanOptions& Options);
void KickReset(const std::string& Peer, const TBanOptions& Options);

} // namespace pellom
