// User groups ("<server folder>/Data/UserGrps.dat", one group line per line)
// and the merging of controlling groups into an account.
#pragma once
#include "common/alias.h"
#include "common/users.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pellom {

class TGroupItem : public TAliasList {
public:
    std::string Name;
    bool BuiltIn = false;
    int Mode = 0;                  // 0 "Per user settings", 1 "Settings are controlled by group"
    std::string Greeting, Goodbye; // '|' stands for a line break
    bool CanZip = false, CanUnzip = false, CanCopy = false, CanExec = false, CanChangePass = false;
    bool CanRead = false, CanWrite = false, CanMkd = false, CanDele = false, CanRmd = false;
    int64_t Quota = 0;
    int64_t SpeedLimit = 0;
    bool AllowMultipleLogin = false, CanReadHiddenFiles = false, CanReadSystemFiles = false;
    int64_t MaxConnections = 0;

    std::string RightsToString() const;
    void RightsFromString(const std::string& rights);

    bool operator==(const TGroupItem&) const = default;
};

constexpr const char* kBuiltInGroupLine = "_Anonymous|1|1|||0000010000|0|0|1|0|0||10";

// A group name is stored in the group line and in ';'-separated lists: no
// '|', ';', line breaks or 0xFA.
void CheckGroupName(const std::string& name);

class TUserGroups {
public:
    // An empty list bound to no file (SaveToFile then does nothing).
    TUserGroups() = default;
    // Binds to FileName and loads it.
    explicit TUserGroups(std::string fileName);
    // The default group file below the server folder.
    static std::string DefaultFileName();

    const std::string& FileName() const { return fileName_; }

    // Loads the file; adds and saves the built-in group when no group is
    // named exactly "_Anonymous".
    void LoadFromFile();
    // One atomic, locked rewrite. Throws on write errors and for names or
    // aliases that can't be stored.
    void SaveToFile() const;

    // Appends a new empty group; throws ERecordError for an invalid name.
    TGroupItem& AddGroup(const std::string& name);
    static void ParseGroupLine(const std::string& line, TGroupItem& group);
    static std::string GroupToLine(const TGroupItem& group);

    int Count() const { return static_cast<int>(groups_.size()); }
    TGroupItem& GetGroup(int index) { return groups_.at(static_cast<size_t>(index)); }
    const TGroupItem& GetGroup(int index) const { return groups_.at(static_cast<size_t>(index)); }
    // First group whose name equals Name without regard to case, or null.
    const TGroupItem* FindGroup(const std::string& name) const;
    TGroupItem* FindGroup(const std::string& name);
    void Clear() { groups_.clear(); }

private:
    std::string fileName_;
    std::vector<TGroupItem> groups_;
};

// Index of the alias of Profile that Path lies in, or -1. Paths are POSIX:
// a Path starting with '/' is a physical path, any other is taken relative
// to CurrentDir. Folder parts compare exactly, alias names without regard
// to case.
int FindAliasForPath(const TUserProfile& profile, const std::string& homeDir, const std::string& currentDir,
                     const std::string& path);

// Whether Profile's settings are controlled by its groups: it names at
// least one controlling group and no group of per-user settings.
bool ControlledByGroups(const TUserProfile& profile, const TUserGroups& groups);
// Merges the controlling groups named in Profile.UserGroup into Profile.
void ApplyGroupSettings(TUserProfile& profile, const TUserGroups& groups);
// The same for a stored account: one controlled by its groups has their
// rights only (its own are hidden in the editors and may be stale).
void ApplyAccountGroups(TUserProfile& profile, const TUserGroups& groups);

} // namespace pellom
