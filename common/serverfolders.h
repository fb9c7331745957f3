// The folders of the server's own files, which no account's home or alias
// target may hold or lie in: an account with the write right there could
// rewrite the accounts, the settings or the pages of the administration.
#pragma once
#include <string>
#include <vector>

namespace pellom {

// A folder no home may hold (nor, when Within, lie in). A Path with
// %%User%% parts names one folder per login (each part any one name):
// none may be held or lain in, but Own's, the login's own.
struct TProtectedFolder {
    std::string Path;
    std::string What; // "the server's folder", ...
    bool Within = true;
    std::string Own = {};
};
// The server's folder, its Data/, Admin/ and Temp/, the settings, log and
// programs' folders and the message channel's folder.
std::vector<TProtectedFolder> ServerFolders();

// Lexically normalised absolute path, links resolved where they exist.
std::string CanonicalPath(const std::string& p);
// Whether path is folder or lies below it (both made canonical first).
bool InsideFolder(const std::string& path, const std::string& folder);

// Why folder can't be a home or an alias target: it holds one of folders,
// or lies in one whose Within is set ("holds the server's Data folder");
// empty when it can.
std::string ProtectedFolderRefusal(const std::string& folder, const std::vector<TProtectedFolder>& folders);

} // namespace pellom
