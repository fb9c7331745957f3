// Aliases: a physical folder or file listed under a name at the top of a
// user's tree, with its own read, write and delete rights.
#pragma once
#include <string>
#include <vector>

namespace pellom {

class TAliasObject {
public:
    std::string Link;  // full POSIX path of the target
    std::string Alias; // name listed in the home folder
    bool CanRead = false;
    bool CanWrite = false;
    bool CanDelete = false;
    bool IsFile = false;

    // "rwd" with '-' for a missing right.
    std::string RightsText() const;
    // Link*Alias*IsFile*rights. Throws ERecordError when Link or Alias holds
    // '*', '?', '|', a line break or the 0xFA marker.
    std::string ToText() const;

    bool operator==(const TAliasObject&) const = default;
};

// The owned alias list of an account or a group.
class TAliasList {
public:
    // Rights: 'r', 'w', 'd' at positions 1, 2, 3 grant (lower case only).
    TAliasObject& AddAlias(const std::string& link, const std::string& alias, bool isFile, const std::string& rights);
    int AliasCount() const { return static_cast<int>(aliases_.size()); }
    TAliasObject& GetAlias(int index) { return aliases_.at(static_cast<size_t>(index)); }
    const TAliasObject& GetAlias(int index) const { return aliases_.at(static_cast<size_t>(index)); }
    void ClearAliases() { aliases_.clear(); }
    // Removes the Index-th alias (0-based); an index out of range does nothing.
    void DeleteAlias(int index)
    {
        if (index >= 0 && index < AliasCount())
            aliases_.erase(aliases_.begin() + index);
    }
    // Item texts joined by '?'.
    std::string AliasesToText() const;
    // Clears the list and adds one alias per non-blank '?'-separated item.
    void AliasesFromText(const std::string& text);
    // The alias whose Link equals Link (physical paths compare exactly), or null.
    const TAliasObject* FindAliasByLink(const std::string& link) const;
    TAliasObject* FindAliasByLink(const std::string& link);
    const std::vector<TAliasObject>& Aliases() const { return aliases_; }

    bool operator==(const TAliasList&) const = default;

private:
    std::vector<TAliasObject> aliases_;
};

} // namespace pellom
