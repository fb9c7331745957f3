// The platform tests' temporary folder, shared.
#pragma once
#include "../platform/tempdir.h"
