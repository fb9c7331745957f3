// Shared helpers of the host tests: a temporary folder and file helpers.
#pragma once
#include <QDateTime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace pellom::test {

// Creates a uniquely named folder under the system temp directory when constructed, and deletes it
// with everything inside when destroyed.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
        // buffer owned by a non-const string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "pellom-host-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing, so a failed
        // cleanup cannot throw out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    // Joins with a plain slash, so dir / "a.log" yields path_ + "/a.log".
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

inline void SetModified(const std::string& path, const QDateTime& t)
{
    // Only whole seconds are kept, and from_sys converts that system-clock instant to the file
    // clock that last_write_time expects.
    const auto since = std::chrono::seconds(t.toSecsSinceEpoch());
    const auto tp = std::filesystem::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::seconds>(since));
    std::filesystem::last_write_time(path, tp);
}

} // namespace pellom::test
