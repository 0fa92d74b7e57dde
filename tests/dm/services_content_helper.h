// Shared pieces of the content-path tests of the data-manager services.
#pragma once

#include <string>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "support/error.h"

// A depot row; map and extra as given.
void AddDepotRow(Dm &dm, const char *name, int type, const char *map, const char *extra = "");
