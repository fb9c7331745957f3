/*
 * Keeps the folder globals and helpers shared by the programs. The globals start from the
 * programs' own folder at static initialisation and are reset by SetServerFolders, which
 * InitServerGlobals calls with values from PellomProfiles.dat; LocateServerFolder runs that and
 * then checks that the folder exists. Errors, notes and sound go through two sinks and a
 * replaceable starter. All three are guarded by one mutex and copied out before use, so a callback
 * runs without the lock held. The rest are stateless path, folder and file-entry helpers.
 */
#include "common/serverutils.h"

#include "common/fields.h"
#include "common/listing.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"
#include "platform/localaddresses.h"
#include "platform/paths.h"
#include "platform/report.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace pellom {

namespace {

// An empty folder becomes "/".
std::string FolderWithSlash(const std::string& folder)
{
    return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

// A lone "/" is kept, so the root stays "/".
std::string WithoutSlash(const std::string& folderWithSlash)
{
    if (folderWithSlash.size() > 1 && folderWithSlash.back() == '/')
        return folderWithSlash.substr(0, folderWithSlash.size() - 1);
    return folderWithSlash;
}

// One mutex guards the error sink, the info sink and the sound starter.
std::mutex g_sinkMutex;
ErrorSink g_errorSink;
ErrorSink g_infoSink;
ProcessStarter g_soundStarter;

} // namespace

// ProgramFolder() keeps no state, so it is safe during static start-up.
std::string ServerPath = FolderWithSlash(ProgramFolder());
// Globals in one file are initialised in order of definition, so ServerPath is already set here
// and for LogPath.
std::string ServerDir = WithoutSlash(ServerPath);
std::string LogPath = ServerPath + "Log";
// Stays loopback until InitServerGlobals looks up the interfaces.
std::string DefaultLocalIP = "127.0.0.1";
// Data/ holds the suite's shared data files.
[[maybe_unused]] const bool g_dataKept = (KeepOwnersIn(ServerPath + "Data"), true);

void SetServerFolders(const std::string& serverLocation, const std::string& logFolder)
{
    std::string folder;
    // An absolute ServerLocation is taken as a file path and cut after its last '/':
    // "/srv/pellom/LvFTPSrv" gives "/srv/pellom/". An empty or relative value falls back to the
    // programs' folder.
    if (!serverLocation.empty() && serverLocation[0] == '/')
        folder = serverLocation.substr(0, serverLocation.rfind('/') + 1);
    else
        folder = FolderWithSlash(ProgramFolder());
    ServerPath = folder;
    ServerDir = WithoutSlash(folder);
    // Data/ moves with the server folder, so KeepOwnersIn runs again for the new one.
    KeepOwnersIn(ServerPath + "Data");
    // A given LogFolder is used as it stands, without a slash being added or removed.
    LogPath = logFolder.empty() ? ServerPath + "Log" : logFolder;
}

void InitServerGlobals()
{
    IniFile ini(SettingsFile("PellomProfiles.dat"));
    SetServerFolders(ini.ReadString("GeneralRegistry", "ServerLocation"),
                     ini.ReadString("GeneralRegistry", "LogFolder"));
    DefaultLocalIP = FirstLocalIPv4();
}

std::string LocateServerFolder()
{
    InitServerGlobals();
    std::error_code ec;
    // The error_code form gives false instead of throwing when the folder is missing or
    // unreadable.
    if (std::filesystem::is_directory(ServerDir, ec))
        return {};
    // The setting is read again so the message can quote it; an empty value shows as
    // "ServerLocation=".
    const std::string settings = SettingsFile("PellomProfiles.dat");
    const std::string location = IniFile(settings).ReadString("GeneralRegistry", "ServerLocation");
    return "The server folder " + ServerDir + " can't be found: [GeneralRegistry] ServerLocation=" + location + " in " +
           settings + " names it. Run LvInit from the server folder, or correct ServerLocation.";
}

std::string FirstLocalIPv4()
{
    // The address of the up, non-loopback interface with the lowest index.
    std::string best;
    unsigned bestIndex = UINT_MAX;
    // A failed lookup counts as no addresses, which ends in the loopback fallback.
    for (const TLocalAddress& a : LocalIPv4Addresses().value_or(std::vector<TLocalAddress>{})) {
        if (!a.Up || a.Loopback)
            continue;
        // Only a strictly lower index replaces the current choice, so among equal indexes the
        // first one seen stays. Indexes 3 then 2 choose 2.
        if (a.InterfaceIndex >= bestIndex && !best.empty())
            continue;
        best = a.Address;
        bestIndex = a.InterfaceIndex;
    }
    return best.empty() ? "127.0.0.1" : best;
}

void SetErrorSink(ErrorSink sink)
{
    std::lock_guard lock(g_sinkMutex);
    g_errorSink = std::move(sink);
}

namespace {
// The sink is copied under the lock and called after it is released. This lets a sink report again
// or replace a sink without deadlocking on the non-recursive mutex.
void Report(const ErrorSink& which, const std::string& text)
{
    ErrorSink sink;
    {
        std::lock_guard lock(g_sinkMutex);
        sink = which;
    }
    if (sink)
        sink(text);
    else
        std::cerr << text << std::endl;
}
} // namespace

void ReportError(const std::string& text)
{
    Report(g_errorSink, text);
}

void SetInfoSink(ErrorSink sink)
{
    std::lock_guard lock(g_sinkMutex);
    g_infoSink = std::move(sink);
}

void ReportInfo(const std::string& text)
{
    Report(g_infoSink, text);
}

std::string FixTrailingBackslash(const std::string& path, bool addSlash)
{
    std::string s = path;
    // Only one trailing backslash is removed, so "dir\\" keeps one.
    if (!s.empty() && s.back() == '\\')
        s.pop_back();
    if (addSlash)
        s.push_back('\\');
    return s;
}

std::string FixTrailingSlash(const std::string& path, bool addSlash)
{
    std::string s = path;
    if (!s.empty() && s.back() == '/')
        s.pop_back();
    if (addSlash)
        s.push_back('/');
    // FixTrailingSlash("/", false) would leave "", which becomes "/".
    return s.empty() ? "/" : s;
}

std::string SlashToBackslash(std::string s)
{
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return s;
}

std::string BackslashToSlash(std::string s)
{
    for (char& c : s)
        if (c == '\\')
            c = '/';
    return s;
}

std::string ExtractFileNameAny(const std::string& path)
{
    // Either separator counts; without one the whole path is the name.
    size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string ExtractFileExtAny(const std::string& path)
{
    std::string name = ExtractFileNameAny(path);
    // The dot is searched only in the name, so "a.b/c" gives "" and ".profile" gives ".profile".
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool DirectoryExistsEx(const std::string& path)
{
    // A drive root is accepted without touching the filesystem.
    if (path.size() == 3 && path[1] == ':' && path[2] == '\\')
        return true;
    struct stat st { };
    // stat follows links, so a link to a folder counts as a folder.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // A share root, "\\server\share": exactly three '\' in all.
    std::string back = SlashToBackslash(path);
    // The count is made on the backslash form, so "//srv/share" also qualifies, but the test uses
    // the path as given.
    if (back.rfind("\\\\", 0) == 0 && std::count(back.begin(), back.end(), '\\') == 3) {
        std::error_code ec;
        return std::filesystem::is_directory(path, ec);
    }
    return false;
}

bool ForceDirectoriesEx(const std::string& path, bool silent, const ErrorSink& sink)
{
    // Any exception from CreateFolders counts as a failure, so nothing escapes this function.
    bool ok = false;
    try {
        // Made by root in the server folder: the folder's owner's, as files.
        ok = CreateFolders(path);
    } catch (...) {
        ok = false;
    }
    if (!ok && !silent) {
        const std::string text =
            "Unable to create directory \"" + path + "\"\"...\r\rPlease manually create this directory!";
        // Exceptions thrown by the sink are caught and passed to ReportCaught, so reporting cannot
        // break the no-throw rule.
        try {
            if (sink)
                sink(text);
            else
                ReportError(text);
        } catch (...) {
            ReportCaught("showing a folder error");
        }
    }
    return ok;
}

int64_t GetFileSizeByName(const std::string& path)
{
    TMySearchDir e;
    if (!FindFirstEntry(path, e))
        return 0;
    return e.Size;
}

int64_t GetFileDateTime(const std::string& path)
{
    TMySearchDir e;
    // The current time is returned when no entry is found.
    if (!FindFirstEntry(path, e))
        return int64_t(std::time(nullptr));
    return e.Time;
}

std::string SafePathComponent(const std::string& name)
{
    // "." and ".." are replaced by as many underscores, so they cannot name the current or parent
    // folder.
    if (name == "." || name == "..")
        return std::string(name.size(), '_');
    std::string out = name;
    // Only separators and NUL are changed, which keeps the name a single path part.
    for (char& c : out)
        if (c == '/' || c == '\\' || c == '\0')
            c = '_';
    return out;
}

std::string ExpandPathMacros(const std::string& path, const std::string& baseDir, const std::string& userName)
{
    // %%basedir%% is replaced first. A %%User%% inside baseDir is therefore expanded too, while a
    // user name containing "%%basedir%%" stays literal.
    return ReplaceAllText(ReplaceAllText(path, "%%basedir%%", baseDir), "%%User%%", SafePathComponent(userName));
}

void SetSoundProcessStarter(ProcessStarter starter)
{
    std::lock_guard lock(g_sinkMutex);
    g_soundStarter = std::move(starter);
}

std::pair<std::string, std::vector<std::string>> SoundPlayerCommand(const std::string& fileName)
{
    // A sound server socket or an ALSA device counts as a sound device.
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // A PipeWire or PulseAudio socket under XDG_RUNTIME_DIR means a sound server; with the
    // variable unset there is none.
    bool server = runtime && (std::filesystem::exists(std::string(runtime) + "/pipewire-0", ec) ||
                              std::filesystem::exists(std::string(runtime) + "/pulse/native", ec));
    bool alsa = std::filesystem::exists("/dev/snd", ec);
    struct Player {
        const char* program;
        bool needsServer;
    };
    const Player players[] = {{"pw-play", true}, {"paplay", true}, {"aplay", false}};
    for (const Player& p : players) {
        // The server players need that socket, and aplay needs /dev/snd.
        if (p.needsServer ? !server : !alsa)
            continue;
        QString exe = QStandardPaths::findExecutable(QString::fromLatin1(p.program));
        if (exe.isEmpty())
            continue;
        std::vector<std::string> args;
        if (std::string(p.program) == "aplay")
            args.push_back("-q");
        // "--" ends the options, so a file name starting with '-' is not read as one.
        args.push_back("--");
        args.push_back(fileName);
        return {exe.toStdString(), args};
    }
    // An empty program tells PlaySoundFile that no player applies.
    return {};
}

void PlaySoundFile(const std::string& fileName)
{
    try {
        auto [program, args] = SoundPlayerCommand(fileName);
        if (program.empty()) {
            ReportInfo("No sound device or player; not playing " + fileName);
            return;
        }
        ProcessStarter starter;
        {
            std::lock_guard lock(g_sinkMutex);
            starter = g_soundStarter;
        }
        if (!starter) {
            // The default starts the player detached and does not wait for it.
            starter = [](const std::string& prog, const std::vector<std::string>& a) {
                QStringList list;
                for (const std::string& s : a)
                    list << QString::fromStdString(s);
                return QProcess::startDetached(QString::fromStdString(prog), list);
            };
        }
        if (!starter(program, args))
            ReportInfo("Could not start " + program + " for " + fileName);
    } catch (...) {
        // Any exception ends here, so playing never throws to the caller.
        ReportCaught("playing a sound");
    }
}

} // namespace pellom
