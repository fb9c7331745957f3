#include "server/session/ban_kick_counters.h"

#include "platform/ini.h"
#include "common/serverutils.h"
#include "platform/datetime.h"

namespace pellom {

namespace {
const char kBanSection[] = "BannList";
const char kKickSection[] = "KickCtrlList";

std::string& FolderOverride()
{
    static std::string folder;
    return folder;
}
} // namespace

std::string BanControlFolder()
{
    if (!FolderOverride().empty())
        return FolderOverride();
    return ServerPath + "Data/";
}

void SetBanControlFolder(const std::string& folder)
{
    std::string f = folder;
    if (!f.empty() && f.back() != '/')
        f += '/';
    FolderOverride() = f;
}

std::string BannCtrlFileName() { return BanControlFolder() + "BannCtrl.ini"; }
std::string KickCtrlFileName() { return BanControlFolder() + "KickCtrl.ini"; }

void BanCountFailure(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn)
        return;
    IniFile ini(BannCtrlFileName());
    ini.WriteInteger(kBanSection, Peer + "-Cnt", ini.ReadInteger(kBanSection, Peer + "-Cnt", 0) + 1);
}

bool BanRetriesExceeded(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn)
        return false;
    IniFile ini(BannCtrlFileName());
    return ini.ReadInteger(kBanSection, Peer + "-Cnt", 0) > Options.BanRetries;
}

void BanPeer(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn)
        return;
    IniFile ini(BannCtrlFileName());
    ini.WriteBool(kBanSection, Peer + "-Bnd", true);
    ini.WriteString(kBanSection, Peer + "-Tim", DateTimeToFixedText(NowDateTime()));
}

bool IsPeerBanned(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn || Options.BanHours <= 0)
        return false;
    IniFile ini(BannCtrlFileName());
    if (!ini.ReadBool(kBanSection, Peer + "-Bnd", false))
        return false;
    const double now = NowDateTime();
    double when = now;  // a missing or unreadable time counts as now
    FixedTextToDateTime(ini.ReadString(kBanSection, Peer + "-Tim"), when);
    return Options.BanHours / 24.0 > now - when;
}

void BanReset(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn)
        return;
    IniFile ini(BannCtrlFileName());
    for (const char* suffix : {"-Cnt", "-Bnd", "-Tim"})
        if (ini.ValueExists(kBanSection, Peer + suffix))
            ini.DeleteKey(kBanSection, Peer + suffix);
}

void KickCountAbuse(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.KickingOn)
        return;
    IniFile ini(KickCtrlFileName());
    ini.WriteInteger(kKickSection, Peer + "-Cnt", ini.ReadInteger(kKickSection, Peer + "-Cnt", 0) + 1);
}

bool KickLimitReached(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.KickingOn)
        return false;
    IniFile ini(KickCtrlFileName());
    return ini.ReadInteger(kKickSection, Peer + "-Cnt", 0) > Options.KickRetries;
}

void KickReset(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.KickingOn)
        return;
    IniFile ini(KickCtrlFileName());
    if (ini.ValueExists(kKickSection, Peer + "-Cnt"))
        ini.DeleteKey(kKickSection, Peer + "-Cnt");
}

} // namespace pellom
