// The server utilities in one include.
#pragma once
#include "common/formplacement.h"
#include "common/ipmatch.h"
#include "common/listing.h"
#include "common/serverutils.h"
