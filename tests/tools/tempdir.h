// A fresh folder per test, removed afterwards.
#pragma once
#include "tests/support/temp_folder.h"

using TempDir = pellom::testsupport::TempFolder;
