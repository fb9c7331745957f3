// Per-address counters shared by all profiles: failed logins lead to a
// temporary ban ("Data/BannCtrl.ini"), refused commands to a kick
// ("Data/KickCtrl.ini"). The counters live in memory; every change is
// written to its file in the background (atomically), so a burst of failed
// logins never waits on the disk. A file changed by another program (a ban
// lifted by hand) is read again when a call notices it: a small file at
// once, a long list in the background while calls answer from the values
// they had. Entries untouched for longer than the ban period are dropped,
// and temporary files left by a killed writer are removed when a file is
// first read.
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

// Failed logins are counted per address and per account: the address's
// count is the total over its accounts, and a success for one account
// (BanReset with that account) clears only that account's failures there.
void BanCountFailure(const std::string& Peer, const TBanOptions& Options, const std::string& Account = "");
bool BanRetriesExceeded(const std::string& Peer, const TBanOptions& Options);
// Bans Peer; false when a ban of it was in force already (nothing changes).
bool BanPeer(const std::string& Peer, const TBanOptions& Options);
bool IsPeerBanned(const std::string& Peer, const TBanOptions& Options);
void BanReset(const std::string& Peer, const TBanOptions& Options, const std::string& Account = "");

void KickCountAbuse(const std::string& Peer, const TBanOptions& Options);
bool KickLimitReached(const std::string& Peer, const TBanOptions& Options);
void KickReset(const std::string& Peer, const TBanOptions& Options);

// Starts reading both files in the background (at a server's start), so
// the first check after it need not wait for them.
void PreloadBanKickCounters();

// Waits until every change so far is in the files.
void FlushBanKickCounters();

} // namespace pellom
