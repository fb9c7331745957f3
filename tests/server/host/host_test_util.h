// Shared helpers of the host tests: a temporary folder and file helpers.
#pragma once
#include "tests/support/temp_folder.h"

#include <QDateTime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace pellom::test {

// The shared temporary folder, with the host tests' accessors.
class TempDir {
public:
    const std::string& path() const { return folder_.path; }
    std::string operator/(const std::string& name) const { return folder_.File(name); }

private:
    testsupport::TempFolder folder_{"pellom-host"};
};

using testsupport::ReadFile;
using testsupport::WriteFile;

inline void SetModified(const std::string& path, const QDateTime& t)
{
    const auto since = std::chrono::seconds(t.toSecsSinceEpoch());
    const auto tp =
        std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::seconds>(since));
    std::filesystem::last_write_time(path, tp);
}

} // namespace pellom::test
