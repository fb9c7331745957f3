// The tests' short name for the shared temporary folder.
#pragma once
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <string>

using TempDir = pellom::testsupport::TempFolder;
