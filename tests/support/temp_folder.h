// A fresh temporary folder per test, removed with its contents, and
// whole-file helpers.
#pragma once
#include <string>

namespace pellom::testsupport {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "pellom-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path; // no trailing '/'; empty when it could not be made
    std::string File(const std::string& rel) const { return path + "/" + rel; }
    std::string operator()(const std::string& rel) const { return File(rel); }
};

// Writes a whole file, making its folder first.
void WriteFile(const std::string& path, const std::string& data);
// A whole file ("" when missing).
std::string ReadFile(const std::string& path);
// The file's inode number (0 when missing): every atomic rewrite of a file
// gives it a new one, so an unchanged number shows that nothing was written.
unsigned long long InodeOf(const std::string& path);

} // namespace pellom::testsupport
