// The platform tests' temporary folder, shared.
#pragma once
#include "tests/platform/tempdir.h"
