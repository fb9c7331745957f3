// A fresh folder per test, removed afterwards.
#pragma once
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <string>

using TempDir = pellom::testsupport::TempFolder;
