#include "common/serverfolders.h"

#include "common/fields.h"
#include "common/messageport.h"
#include "common/serverutils.h"
#include "platform/pathparts.h"
#include "platform/paths.h"

#include <filesystem>
#include <system_error>

namespace pellom {

namespace fs = std::filesystem;

std::vector<TProtectedFolder> ServerFolders()
{
    std::vector<TProtectedFolder> out = {{ServerDir, "the server's folder", false},
                                         {ServerPath + "Data", "the server's Data folder", true},
                                         {ServerPath + "Admin", "the administration's page folder", true},
                                         {ServerPath + "Temp", "the server's Temp folder", true},
                                         {SettingsFolder(), "the settings folder", true},
                                         {LogPath, "the log folder", true},
                                         {ProgramFolder(), "the programs' folder", false}};
    // Where the message channel's socket lies: whoever writes there answers
    // for the server.
    if (const std::string channel = MessageServerFolder(); !channel.empty())
        out.push_back({channel, "the message channel's folder", true});
    return out;
}

std::string CanonicalPath(const std::string& p)
{
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::path(p), ec);
    if (ec)
        r = fs::path(p).lexically_normal();
    return StripTrailingSlashes(r.string());
}

bool InsideFolder(const std::string& path, const std::string& folder)
{
    const std::string p = CanonicalPath(path);
    const std::string f = CanonicalPath(folder);
    if (f.empty() || p.empty() || p[0] != '/')
        return false;
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/'));
}

std::string ProtectedFolderRefusal(const std::string& folder, const std::vector<TProtectedFolder>& folders)
{
    const std::string real = CanonicalPath(folder);
    for (const TProtectedFolder& f : folders) {
        if (Trim(f.Path).empty())
            continue;
        if (InsideFolder(f.Path, real))
            return "holds " + f.What + ": an account could change the server's own files there.";
        if (f.Within && InsideFolder(real, f.Path))
            return "lies in " + f.What + ": an account could change the server's own files there.";
    }
    return {};
}

} // namespace pellom
