// A temporary folder and whole-file helpers shared by the file tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace filefx {

// A fresh folder below the system temp folder, removed with its contents.
struct Tmp {
    std::string path;
    explicit Tmp(const std::string& prefix = "pellom-files")
    {
        std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        path = ::mkdtemp(t.data()) ? t : std::string();
    }
    ~Tmp()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Tmp(const Tmp&) = delete;
    Tmp& operator=(const Tmp&) = delete;
    std::string operator()(const std::string& rel) const { return path + "/" + rel; }
};

inline void Write(const std::string& p, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

inline std::string Read(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace filefx
