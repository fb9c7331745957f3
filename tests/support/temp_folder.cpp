/*
 * Makes a uniquely named folder under the system temp directory and removes it with its contents
 * when the owner is destroyed. Also reads, writes and stats whole files by path.
 */
#include "tests/support/temp_folder.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sstream>

namespace pellom::testsupport {

TempFolder::TempFolder(const std::string& prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six Xs in place. On failure path stays empty, and the destructor then
    // removes nothing.
    path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

TempFolder::~TempFolder()
{
    // Errors land in ec, so a failed removal never throws from the destructor.
    std::error_code ec;
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    std::ofstream(path, std::ios::binary) << data;
}

unsigned long long InodeOf(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace pellom::testsupport
