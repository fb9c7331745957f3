// LIST and NLST: the listing text built from the mapped folder, the view
// rights and the user's aliases.
#include "platform/pathparts.h"
#include "server/session/handlers.h"

#include "common/fields.h"
#include "common/groups.h"
#include "common/listing.h"
#include "common/serverutils.h"
#include "common/users.h"
#include "server/engine/ftpserver.h"
#include "server/engine/ftpstream.h"
#include "server/session/connection.h"
#include "server/session/virtual_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_set>

namespace pellom {

namespace {

std::vector<std::string> Words(const std::string& s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        if (i >= s.size())
            break;
        size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool MatchesMask(const std::string& name, const std::string& mask)
{
    if (mask.empty() || mask == "*" || mask == "*.*")
        return true;
    return MatchFileMasks(name, mask);
}

std::string ParentOf(const std::string& p)
{
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string JoinedPath(const std::string& folder, const char* name)
{
    return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

// A listing that ran short of descriptors or memory on the way is sent
// not at all: the command fails with the reason instead of a list with
// entries missing or shown wrong.
void ThrowIfShort()
{
    if (const int err = errno; OutOfResources(err))
        throw TResourceShortage(err);
}

// What a shortcut entry of the listed folder (Dir) shows: read only when it
// is a file of the folder itself (never through a link, which may lead
// anywhere), and its target looked at only beneath the session's roots.
// A target outside them shows its name, but neither its size nor its kind.
std::optional<TShortcutTarget> ShortcutShown(const TConfinedFs& files, int dir, const std::string& folder,
                                             const std::string& name)
{
    struct stat own { };
    if (::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(own.st_mode))
        return std::nullopt;
    errno = 0;
    const std::optional<std::string> path = ShortcutTarget(files, JoinedPath(folder, name.c_str()));
    if (!path) {
        ThrowIfShort();
        return std::nullopt;
    }
    TShortcutTarget shown;
    shown.Path = *path;
    struct stat st { };
    if (files.Stat(*path, st, true)) {
        shown.Folder = S_ISDIR(st.st_mode);
        shown.Size = shown.Folder ? 0 : static_cast<int64_t>(st.st_size);
    } else {
        ThrowIfShort();
    }
    return shown;
}

} // namespace

std::string TActivityHandlers::BuildListing(TMyFtpConnection* conn, const std::string& Directory, bool Detailed)
{
    if (!conn || !conn->UserObject)
        throw std::runtime_error("Not logged in");
    SetListingDateToday();
    const TUserProfile& user = *conn->UserObject;

    // The argument: a path and an option word ("-latr", "-lhid", "-lsys").
    std::string arg = Directory;
    while (arg.find("  ") != std::string::npos)
        arg = ReplaceAllText(arg, "  ", " ");
    std::string path = arg, option;
    const std::vector<std::string> w = Words(arg);
    if ((arg.size() >= 2 && arg[0] == '-' && (arg[1] == 'l' || arg[1] == 'L')) || w.size() > 1) {
        const std::string first = w.size() > 0 ? w[0] : "";
        const std::string second = w.size() > 1 ? w[1] : "";
        if (!first.empty() && first[0] != '-' && !second.empty() && second[0] == '-') {
            option = second;
            path = first;
        } else if (!first.empty() && first[0] == '-') {
            option = first;
            path = second;
        }
    }
    bool showHidden = false, showSystem = false;
    if (!option.empty()) {
        std::string o = option.substr(1);
        if (!o.empty() && (o[0] == 'l' || o[0] == 'L'))
            o.erase(0, 1);
        o = AsciiLower(o);
        if (o == "atr") {
            showHidden = user.CanReadHiddenFiles;
            showSystem = user.CanReadSystemFiles;
        } else if (o == "hid") {
            showHidden = user.CanReadHiddenFiles;
        } else if (o == "sys") {
            showSystem = user.CanReadSystemFiles;
        }
    }

    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string folder, mask = "*.*";
    if (path.empty()) {
        folder = conn->LocalDirectory();
    } else {
        conn->SetWorkFilenameInvalidate(path);
        const std::string mapped = conn->WorkFilename;
        struct stat st { };
        if (!HasWildcards(mapped) && conn->Fs()->Stat(mapped, st, true) && S_ISDIR(st.st_mode)) {
            folder = mapped;
        } else {
            folder = ParentOf(mapped);
            mask = FileNamePart(mapped);
        }
    }
    folder = StripTrailingSlashes(folder);
    // Inside an alias a listing needs its read right: a write-only drop
    // box shows nobody what the others uploaded.
    if (const int alias =
            FindAliasForPath(user, StripTrailingSlashes(conn->HomeDirectory), conn->PhysicalDirectory, folder);
        alias >= 0 && !user.GetAlias(alias).CanRead)
        throw EPathError("Access Denied.");

    // One folder never yields a name twice, so entries need no look-up;
    // only the aliases are checked against what was listed.
    const bool withAliases = folder == StripTrailingSlashes(conn->HomeDirectory) && user.AliasCount() > 0;
    std::string out;
    std::vector<std::string> names;
    // The folder is opened beneath the session's roots and read from that
    // descriptor; a link in it shows what it leads to only inside the roots
    // (else it is listed as a dangling link is).
    const TConfinedFs& files = *conn->Fs();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(files.OpenDir(folder), ::closedir);
    if (!dir)
        ThrowIfShort();
    DIR* opened = dir.get();
    auto followLink = [&](const char* name, struct stat& st) {
        TFd target(files.Open(JoinedPath(folder, name), O_PATH));
        if (!target)
            ThrowIfShort();
        return target && ::fstat(target.get(), &st) == 0;
    };
    if (opened)
        EnumerateFolder(
            opened,
            [&](const TMySearchDir& e) {
                if (e.Name == "." || e.Name == "..")
                    return true;
                if ((e.Attr & faHidden) && !showHidden)
                    return true;
                if ((e.Attr & faSysFile) && !showSystem)
                    return true;
                if (!MatchesMask(e.Name, mask))
                    return true;
                if (Detailed) {
                    const size_t before = out.size();
                    if (IsShortcutName(e.Name) && !(e.Attr & faDirectory))
                        AppendShortcutListLine(out, e, ShortcutShown(files, ::dirfd(opened), folder, e.Name));
                    else
                        AppendListLine(out, folder, e);
                    if (out.size() == before)
                        return true;
                } else {
                    AppendShownName(out, e.Name);
                    out += "\r\n";
                }
                if (withAliases)
                    names.push_back(e.Name);
                return true;
            },
            followLink);
    dir.reset();

    // The user's aliases are entries of the home folder only; an alias
    // named like an entry (names of aliases ignore case) is not repeated.
    if (withAliases) {
        std::unordered_set<std::string> listed;
        for (const std::string& n : names)
            listed.insert(AsciiLower(n));
        for (int i = 0; i < user.AliasCount(); ++i) {
            const TAliasObject& a = user.GetAlias(i);
            if (a.Alias.empty() || !MatchesMask(a.Alias, mask) || !listed.insert(AsciiLower(a.Alias)).second)
                continue;
            TMySearchDir entry;
            entry.Name = a.Alias;
            // The target as the session holds it open.
            struct stat st { };
            const bool found = files.Stat(a.Link, st, true);
            if (!found)
                ThrowIfShort();
            entry.Attr = a.IsFile ? faArchive : faDirectory;
            entry.Size = a.IsFile && found ? static_cast<int64_t>(st.st_size) : 0;
            entry.Time = found ? static_cast<int64_t>(st.st_mtime) : 0;
            out += Detailed ? FormatListLineDir(folder, entry) : ShownName(a.Alias) + "\r\n";
        }
    }
    return out;
}

void TActivityHandlers::FtpServerBuildDirectory(TFtpServer*, TFtpCtrlSocket* Client, std::string& Directory,
                                                bool Detailed)
{
    auto* conn = dynamic_cast<TMyFtpConnection*>(Client);
    std::string text = BuildListing(conn, Directory, Detailed);
    Client->FreeDataStream();
    Client->DataStream = new TMemoryStream(std::move(text));
    Client->OwnsTransferStream = true;
}

void TActivityHandlers::FtpServerAlterDirectory(TFtpServer*, TFtpCtrlSocket*, std::string& Directory, bool)
{
    Directory.clear();
}

} // namespace pellom
