// INI files with Windows private-profile semantics: section and key names
// match without regard to (ASCII) case, values are taken as written, key
// order is kept, every write reaches the file at once (atomic rewrite under
// an advisory lock), a missing file reads as empty.
#pragma once
#include "platform/text.h" // ParseIniInteger, the integers of INI values

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellom {

// One write of a batch (IniFile::WriteStrings).
struct IniWrite {
    std::string section, key, value;
};

class IniFile {
public:
    explicit IniFile(std::string path);
    // createMode applies when a write creates the file (0600 for files that
    // hold secrets); an existing file keeps its mode.
    IniFile(std::string path, mode_t createMode);
    const std::string& FileName() const { return path_; }

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def = {}) const;
    // The value as written: blanks around it kept, and a CR before the line
    // feed in a file whose lines end in LF alone; nullopt when absent.
    std::optional<std::string> ReadRawString(const std::string& section, const std::string& key) const;
    // Non-integer text reads as the default.
    int64_t ReadInteger(const std::string& section, const std::string& key, int64_t def) const;
    // True for any integer other than 0; a non-integer reads as the default.
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;

    // Throws std::runtime_error when the file can't be written, and when a
    // name or value would break the line structure (line break in any of
    // them, ']' in a section name, '=' in a key name).
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int64_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value); // "1"/"0"
    // Several writes in one atomic, locked rewrite, applied in order with the
    // rules of WriteString; all names and values are checked first.
    void WriteStrings(const std::vector<IniWrite>& writes);
    // The same, once check has run under the file's lock (it may read the
    // file, and throws to refuse: then nothing is written).
    void WriteStrings(const std::vector<IniWrite>& writes, const std::function<void()>& check);

    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::vector<std::string> ReadSections() const;
    std::vector<std::string> ReadSection(const std::string& section) const; // key names
    // "key=value" pairs in file order.
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& section) const;
    void EraseSection(const std::string& section);
    void DeleteKey(const std::string& section, const std::string& key);

private:
    std::string path_;
    mode_t mode_ = 0644;
};

} // namespace pellom
