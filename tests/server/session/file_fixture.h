// A temporary folder and whole-file helpers shared by the file tests.
#pragma once

#include "tests/support/temp_folder.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace filefx {

// A fresh folder below the system temp folder, removed with its contents.
struct Tmp : pellom::testsupport::TempFolder {
    explicit Tmp(const std::string& prefix = "pellom-files") : TempFolder(prefix) { }
};

inline void Write(const std::string& p, const std::string& data)
{
    pellom::testsupport::WriteFile(p, data);
}
inline std::string Read(const std::string& p)
{
    return pellom::testsupport::ReadFile(p);
}

} // namespace filefx
